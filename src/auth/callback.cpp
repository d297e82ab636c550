/*
 * Waits on a loopback port for the browser redirect that ends an OAuth2 sign-in and returns its
 * code and state. start_callback_server binds the port and runs the accept loop under a time
 * limit; the loop starts one serve coroutine per connection, so a silent connection does not hold
 * up the next. They share one Listening record: the first request that belongs to the pending
 * sign-in settles its outcome, and closing the acceptor then wakes the loop. Other requests are
 * turned away and the waiting goes on.
 */
#include "auth/callback.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "percent.hpp"
#include "utf8.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <memory>
#include <optional>
#include <vector>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::auth::oauth2 {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::auth::callback";

// The longest request line read; a longer one belongs to no sign-in.
constexpr size_t kLineLimit = 8192;
// How long a browser may take to close its side once its page is sent.
constexpr std::chrono::seconds kCloseLimit{2};

// No Content-Length is sent: the page ends where the sending side of the connection is shut down,
// which answer does right after the write.
constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";
constexpr std::string_view kSuccessPage =
    "<html><body><h1>Authorization successful!</h1><p>You can close this window and return to "
    "Larkwhistle.</p></body></html>";
constexpr std::string_view kFailurePage =
    "<html><body><h1>Authorization failed.</h1><p>Please return to Larkwhistle and try again.</p></body></html>";

constexpr std::string_view kMismatch = "OAuth2 state mismatch \u2014 possible CSRF; aborting";
constexpr std::string_view kNoState = "No state in OAuth2 callback";

using asio::ip::tcp;
using Socket = std::shared_ptr<tcp::socket>;

// What the listener and its connections share; all of it is touched only on
// the strand of the task that listens.
struct Listening {
    Listening(const asio::any_io_executor& executor, std::function<bool(std::string_view)> check)
        : acceptor(executor), pending(std::move(check)) {}

    tcp::acceptor acceptor;
    std::function<bool(std::string_view)> pending;
    // Sockets stay listed after serve has closed them; closing one again in close_all only yields
    // an ignored error.
    std::vector<Socket> open;
    bool closed = false;                    // the listening is over; late reads are dropped
    bool claimed = false;                   // a request of the pending sign-in is being answered
    std::optional<Result<Callback>> outcome;  // set once, ends the listening
    std::optional<std::string> refusal;       // what a callback of no pending sign-in meant

    // The first result stands and later ones are dropped. Closing the acceptor makes the waiting
    // async_accept complete, so the loop gets to see the outcome.
    void decide(Result<Callback> result) {
        if (outcome) return;
        outcome = std::move(result);
        asio::error_code ignored;
        acceptor.close(ignored);
    }
    // Needed after a timeout as well, when no outcome is set: `closed` then tells a serve whose
    // read completes late to stop. Closing the sockets ends the reads and writes still in flight.
    void close_all() {
        closed = true;
        asio::error_code ignored;
        acceptor.close(ignored);
        for (const Socket& socket : open) socket->close(ignored);
        open.clear();
    }
};

// Sends `text`, then closes gracefully: the browser reads the page before
// the connection goes, even with the rest of its request unread.
runtime::Task<asio::error_code> answer(tcp::socket& socket, std::string_view text) {
    auto [written, n] = co_await asio::async_write(socket, asio::buffer(text.data(), text.size()), runtime::use_tuple);
    (void)n;
    if (written) co_return written;
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Closing a socket with unread input can make TCP reset the connection and lose the page on
    // its way, so the rest of the request is read and thrown away until the browser closes.
    auto drain = [](tcp::socket& s) -> runtime::Task<bool> {
        char sink[1024];
        for (;;) {
            auto [ec, got] = co_await s.async_read_some(asio::buffer(sink), runtime::use_tuple);
            if (ec || got == 0) co_return true;
        }
    };
    // Running out of time here is no failure: the text has been written by then.
    co_await runtime::with_timeout(drain(socket), kCloseLimit);
    co_return asio::error_code();
}

runtime::Task<void> serve(std::shared_ptr<Listening> l, Socket socket) {
    std::string line;
    auto [read, n] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(line, kLineLimit), '\n',
                                                     runtime::use_tuple);
    asio::error_code ignored;
    // Another connection may have settled the sign-in, or the time may have run out, while this
    // one was being read.
    if (l->outcome || l->closed) {
        socket->close(ignored);
        co_return;
    }
    // not_found means the limit was reached without a newline; that request still gets the refusal
    // page. After other errors the socket is closed without an answer.
    if (read && read != asio::error::not_found) {
        socket->close(ignored);
        co_return;
    }
    // The read can take in bytes beyond the newline; n counts up to and including it, so the cut
    // drops any headers already received.
    line.resize(read ? 0 : n);
    std::map<std::string, std::string> query;
    // A line that changes under the lossy conversion is not valid UTF-8 and counts as having no
    // parameters.
    if (!line.empty() && utf8::lossy(line) == line) query = callback_parameters(line);
    auto state = query.find("state");

    // `claimed` comes first, so a repeat of the right redirect is refused while the first is still
    // being answered.
    if (l->claimed || state == query.end() || !l->pending(state->second)) {
        // A wrong state replaces an earlier refusal, a missing one only fills an empty place. A
        // request with none of the three parameters, such as one for an icon, leaves no trace.
        if (state != query.end())
            l->refusal = std::string(kMismatch);
        else if (!l->refusal && (query.contains("code") || query.contains("error")))
            l->refusal = std::string(kNoState);
        LW_INFO("The sign-in listener refused a request that belongs to no pending sign-in");
        co_await answer(*socket, unknown_request_response());
        socket->close(ignored);
        co_return;
    }

    // Set before the next co_await: between the check above and this line no other connection can
    // run.
    l->claimed = true;
    if (auto error = query.find("error"); error != query.end()) {
        co_await answer(*socket, callback_response(false));
        socket->close(ignored);
        // Decided only once the page is out, because the outcome leads to close_all, which would
        // cut this socket off in the middle of its answer.
        l->decide(Error::format("OAuth2 provider returned an error: {}", error->second));
        co_return;
    }
    auto code = query.find("code");
    if (code == query.end()) {
        socket->close(ignored);
        l->decide(Error("No authorization code in OAuth2 callback"));
        co_return;
    }
    asio::error_code written = co_await answer(*socket, callback_response(true));
    socket->close(ignored);
    // A failed write becomes the result of the sign-in, even though a code was received.
    if (written) {
        l->decide(Error(written.message()));
        co_return;
    }
    l->decide(Callback{code->second, state->second});
}

runtime::Task<Result<Callback>> accept_until_decided(std::shared_ptr<Listening> l) {
    auto executor = co_await asio::this_coro::executor;
    while (!l->outcome) {
        auto [ec, accepted] = co_await l->acceptor.async_accept(runtime::use_tuple);
        // Looked at before `ec`: decide closes the acceptor, and the error that causes must not
        // hide the real outcome.
        if (l->outcome) break;
        if (ec) co_return Error(ec.message());
        auto socket = std::make_shared<tcp::socket>(std::move(accepted));
        l->open.push_back(socket);
        // Nobody waits for serve; it keeps the shared record and its socket alive through its own
        // pointers, and runs on the loop's executor.
        asio::co_spawn(executor, serve(l, socket), asio::detached);
    }
    co_return std::move(*l->outcome);
}

}  // namespace

// Values are decoded, keys are taken as they stand, and the last of several equal keys wins. "GET
// /?code=a&code=b&state HTTP/1.1" gives code "b" and an empty state.
std::map<std::string, std::string> callback_parameters(std::string_view request_line) {
    std::map<std::string, std::string> out;
    // The second word of the line, words being runs of whitespace apart.
    size_t at = 0;
    std::string_view target;
    // The first pass leaves the method in `target`, the second the path with its query. A line of
    // one word ends with an empty target and so with no parameters.
    for (int word = 0; word < 2; ++word) {
        while (at < request_line.size() && ascii::is_space(request_line[at])) ++at;
        const size_t start = at;
        while (at < request_line.size() && !ascii::is_space(request_line[at])) ++at;
        target = request_line.substr(start, at - start);
    }
    const size_t question = target.find('?');
    if (target.empty() || question == std::string_view::npos) return out;
    std::string_view query = target.substr(question + 1);
    for (;;) {
        const size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        const size_t eq = piece.find('=');
        std::string key(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : percent::form_decode(piece.substr(eq + 1));
        out.insert_or_assign(std::move(key), std::move(value));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

std::string callback_response(bool success) {
    return std::string(kHead) + std::string(success ? kSuccessPage : kFailurePage);
}

std::string unknown_request_response() {
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
           "Larkwhistle is not waiting for this sign-in. Please return to Larkwhistle and try again.\n";
}

runtime::Task<Result<Callback>> start_callback_server(uint16_t port, std::chrono::steady_clock::duration limit,
                                                      std::function<bool(std::string_view state)> pending) {
    auto executor = co_await asio::this_coro::executor;
    auto l = std::make_shared<Listening>(executor, std::move(pending));
    // The loopback address only: nothing off this machine can reach it.
    const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    asio::error_code ec;
    l->acceptor.open(at.protocol(), ec);
    // Lets the port be bound again soon after an earlier sign-in whose closed connections the
    // system still remembers.
    if (!ec) l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) l->acceptor.bind(at, ec);
    if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return Error(ec.message());

    auto served = co_await runtime::with_timeout(accept_until_decided(l), limit);
    // Runs whether or not there was a result, so that connections still waiting for a request line
    // do not outlive the sign-in.
    l->close_all();
    if (served) co_return std::move(*served);
    // On a timeout the remembered refusal says more than the plain message: a redirect did arrive,
    // but for no pending sign-in.
    co_return Error(l->refusal.value_or("Timed out waiting for OAuth2 authorization"));
}

}  // namespace lw::auth::oauth2
