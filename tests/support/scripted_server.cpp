/*
 * Plays a list of steps to the first client that connects, then records whatever else it sends
 * until the connection ends. The constructor listens at once and spawns a coroutine on a strand of
 * the runtime's I/O context. The test's thread shares only the recorded lines and the finished
 * flag with it, both under one mutex. The coroutine and the destructor's posted handler each hold
 * the state by shared pointer, so it can outlive the server object.
 */
#include "scripted_server.hpp"

#include "runtime.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <condition_variable>
#include <mutex>

namespace lw::test {

struct ScriptedServer::State {
    // Every socket call runs on one strand, so closing at the end never
    // races with the script's own operations.
    explicit State(asio::io_context& io)
        : strand(asio::make_strand(io)), acceptor(strand, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    // Declared before the acceptor, which is constructed from it; the accepted socket inherits
    // this executor too.
    asio::strand<asio::io_context::executor_type> strand;
    asio::ip::tcp::acceptor acceptor;
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    std::vector<std::string> lines;
    std::shared_ptr<asio::ip::tcp::socket> socket;

    void record(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    void finish() {
        std::lock_guard lock(mutex);
        finished = true;
        finished_cv.notify_all();
    }
};

namespace {

using runtime::Task;
using Tcp = asio::ip::tcp;

Task<void> play(std::shared_ptr<ScriptedServer::State> state, std::vector<Step> script) {
    auto [accept_ec, accepted] = co_await state->acceptor.async_accept(runtime::use_tuple);
    // Closing the acceptor before a client came ends the wait with an error; finishing here still
    // wakes a waiting received().
    if (accept_ec) {
        state->finish();
        co_return;
    }
    auto socket = std::make_shared<Tcp::socket>(std::move(accepted));
    // Kept in the state so the destructor can close it, which ends a pending read or write.
    state->socket = socket;
    std::string buffer;
    auto read_to = [&](std::string_view delimiter) -> Task<std::optional<std::string>> {
        auto [ec, n] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(buffer), delimiter, runtime::use_tuple);
        if (ec) co_return std::nullopt;
        // One read may bring more than asked for, and the surplus stays buffered for the next
        // step. If "A\r\nB\r\n" arrived at once, n is 3: "A\r\n" is returned and "B\r\n" waits.
        std::string got = buffer.substr(0, n);
        buffer.erase(0, n);
        co_return got;
    };
    auto strip = [](std::string line) {
        if (line.ends_with("\r\n")) line.resize(line.size() - 2);
        return line;
    };

    for (const Step& step : script) {
        switch (step.kind) {
            case Step::Kind::Send:
                co_await asio::async_write(*socket, asio::buffer(step.text), runtime::use_tuple);
                break;
            case Step::Kind::Read: {
                auto line = co_await read_to("\n");
                if (!line) goto done;
                state->record(strip(std::move(*line)));
                break;
            }
            case Step::Kind::ReadData: {
                auto data = co_await read_to("\r\n.\r\n");
                if (!data) goto done;
                state->record(std::move(*data));
                break;
            }
            case Step::Kind::Flood:
            case Step::Kind::FloodLines: {
                co_await asio::async_write(*socket, asio::buffer(step.text), runtime::use_tuple);
                std::string chunk(64 * 1024, 'x');
                // Each line is 78 "x" plus CR LF, 80 bytes. A chunk of 65,536 bytes holds 819 of
                // them; the 16 "x" left over run into the next chunk's first line.
                if (step.kind == Step::Kind::FloodLines)
                    for (size_t at = 78; at + 1 < chunk.size(); at += 80) chunk.replace(at, 2, "\r\n");
                for (;;) {
                    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(chunk), runtime::use_tuple);
                    if (ec) goto done;
                }
                break;
            }
            case Step::Kind::Hold: {
                // Waiting on a timer suspends only this coroutine, so the strand stays free for
                // the destructor's close.
                asio::steady_timer timer(socket->get_executor(), std::chrono::milliseconds(std::stoi(step.text)));
                co_await timer.async_wait(runtime::use_tuple);
                break;
            }
            case Step::Kind::Close:
                socket->close();
                goto done;
        }
    }
    // Record the rest until the client closes.
    for (;;) {
        auto line = co_await read_to("\n");
        if (!line) break;
        state->record(strip(std::move(*line)));
    }
done:
    state->finish();
}

}  // namespace

ScriptedServer::ScriptedServer(std::vector<Step> script) : state_(std::make_shared<State>(runtime::io())) {
    // Port 0 let the system pick a free port. The acceptor already listens, so a client may
    // connect before the coroutine runs.
    port_ = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->strand, play(state_, std::move(script)), asio::detached);
}

ScriptedServer::~ScriptedServer() {
    // Posted because the sockets are used only on the strand; the destructor does not wait for the
    // closing.
    asio::post(state_->strand, [state = state_] {
        std::error_code ec;
        state->acceptor.close(ec);
        if (state->socket) state->socket->close(ec);
    });
}

std::vector<std::string> ScriptedServer::received(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    // The predicate covers a script that finished before this call. On a timeout the lines
    // recorded so far are returned.
    state_->finished_cv.wait_for(lock, limit, [&] { return state_->finished; });
    return state_->lines;
}

}  // namespace lw::test
