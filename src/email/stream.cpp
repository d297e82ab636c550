#include "email/stream.hpp"

#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <mutex>

namespace lw::email {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kWritePiece = 256 * 1024;

long long whole_seconds(Stream::Duration d) {
    return std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(d).count());
}

TcpSocket& lowest(std::variant<TcpSocket, TlsSocket>& socket) {
    if (auto* tls = std::get_if<TlsSocket>(&socket)) return tls->next_layer();
    return std::get<TcpSocket>(socket);
}

const TcpSocket& next_or_self(const TcpSocket& socket) { return socket; }
const TcpSocket& next_or_self(const TlsSocket& socket) { return socket.next_layer(); }

runtime::Task<std::tuple<std::error_code, size_t>> read_from(TcpSocket& socket, asio::mutable_buffer into,
                                                             size_t at_least, size_t& low_water) {
    // A read that finds bytes there returns them at once; only a wait is
    // for this many.
    set_read_low_water(socket, std::min(at_least, into.size()), low_water);
    return socket.async_read_some(into, runtime::use_tuple);
}
runtime::Task<std::tuple<std::error_code, size_t>> read_from(TlsSocket& socket, asio::mutable_buffer into,
                                                             size_t at_least, size_t&) {
    return socket.read_some(into, at_least);
}

runtime::Task<std::tuple<std::error_code, size_t>> write_to(TcpSocket& socket, asio::const_buffer data) {
    return asio::async_write(socket, data, runtime::use_tuple);
}
runtime::Task<std::tuple<std::error_code, size_t>> write_to(TlsSocket& socket, asio::const_buffer data) {
    size_t written = 0;
    while (written < data.size()) {
        auto [ec, n] = co_await socket.write_some(data + written);
        written += n;
        if (ec) co_return std::make_tuple(ec, written);
    }
    co_return std::make_tuple(std::error_code(), written);
}

}  // namespace

// The time limit of the operation in progress. One timer per connection is
// armed only when it is idle and re-armed when it fires early, so a read
// costs two uncontended locks rather than a timer set and cancelled: at the
// rate of a bulk transfer that difference is a good part of the cost.
struct Stream::Watchdog : std::enable_shared_from_this<Watchdog> {
    explicit Watchdog(const asio::any_io_executor& executor) : timer(executor) {}

    // Watches an operation that must end by `until`.
    void start(Clock::time_point until) {
        std::lock_guard lock(mutex);
        deadline = until;
        fired = false;
        // A timer set for a later time (a longer limit before) is brought forward.
        if (!armed || timer.expiry() > until) arm(until);
    }
    // The operation has ended; true when it was ended by the watchdog.
    bool finish() {
        std::lock_guard lock(mutex);
        deadline = Clock::time_point::max();
        return fired;
    }
    // The socket to cancel on expiry; nullptr stops the watchdog for good.
    void watch(TcpSocket* target) {
        std::lock_guard lock(mutex);
        socket = target;
        if (!target) {
            ++generation;
            timer.cancel();
        }
    }

    asio::steady_timer timer;
    std::mutex mutex;
    TcpSocket* socket = nullptr;
    Clock::time_point deadline = Clock::time_point::max();
    bool armed = false;
    bool fired = false;
    uint64_t generation = 0;  // of the wait in progress; older waits ended by re-arming are ignored

private:
    void arm(Clock::time_point at) {
        armed = true;
        timer.expires_at(at);
        timer.async_wait([self = shared_from_this(), wait = ++generation](std::error_code) { self->expired(wait); });
    }
    void expired(uint64_t wait) {
        std::lock_guard lock(mutex);
        if (wait != generation) return;
        armed = false;
        if (!socket || deadline == Clock::time_point::max()) return;
        if (Clock::now() < deadline) {
            arm(deadline);
            return;
        }
        fired = true;
        std::error_code ignored;
        socket->cancel(ignored);
    }
};

Error stream_error(const std::error_code& ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset)
        return Error("Connection closed by the server");
    return Error(ec.message());
}

Stream::Stream(TcpSocket socket)
    : socket_(std::make_unique<Socket>(std::in_place_type<TcpSocket>, std::move(socket))),
      watchdog_(std::make_shared<Watchdog>(lowest(*socket_).get_executor())) {
    watchdog_->watch(&lowest(*socket_));
}

Stream::Stream(Stream&&) noexcept = default;

Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        if (watchdog_) watchdog_->watch(nullptr);
        socket_ = std::move(other.socket_);
        context_ = std::move(other.context_);
        watchdog_ = std::move(other.watchdog_);
        timed_out_ = other.timed_out_;
        low_water_ = other.low_water_;
    }
    return *this;
}

Stream::~Stream() {
    if (watchdog_) watchdog_->watch(nullptr);
}

runtime::Task<Result<Stream>> Stream::connect(std::string host, uint16_t port, bool tls, Duration limit) {
    LW_CO_TRY(auto socket, co_await connect_tcp(host, port, limit));
    Stream stream(std::move(socket));
    if (tls) LW_CO_TRY_VOID(co_await stream.start_tls(host, limit));
    co_return std::move(stream);
}

runtime::Task<Result<void>> Stream::start_tls(const std::string& host, Duration limit) {
    if (!socket_) co_return Error("The connection is closed");
    if (is_tls()) co_return Error("The connection is already encrypted");
    LW_CO_TRY(auto context, secure_tls());
    context_ = std::make_unique<asio::ssl::context>(std::move(context));
    auto executor = lowest(*socket_).get_executor();
    // The TLS layer keeps its own count of what it waits for.
    set_read_low_water(std::get<TcpSocket>(*socket_), 0, low_water_);
    TcpSocket plain = std::move(std::get<TcpSocket>(*socket_));
    try {
        socket_->emplace<TlsSocket>(std::move(plain), *context_);
    } catch (const std::system_error& e) {
        // The connection is gone with the failed setup; a closed socket stands in.
        socket_->emplace<TcpSocket>(executor);
        watchdog_->watch(&lowest(*socket_));
        co_return Error(e.what());
    }
    watchdog_->watch(&lowest(*socket_));
    co_return co_await tls_handshake(std::get<TlsSocket>(*socket_), host, limit);
}

bool Stream::is_tls() const { return socket_ && std::holds_alternative<TlsSocket>(*socket_); }

bool Stream::is_open() const {
    return socket_ && std::visit([](const auto& s) { return next_or_self(s).is_open(); }, *socket_);
}

runtime::Task<std::tuple<std::error_code, size_t>> Stream::read_some_until(asio::mutable_buffer into, TimePoint deadline,
                                                                           size_t at_least) {
    if (!socket_) co_return std::make_tuple(std::error_code(asio::error::not_connected), size_t(0));
    watchdog_->start(deadline);
    auto [ec, n] = co_await std::visit([&](auto& s) { return read_from(s, into, at_least, low_water_); }, *socket_);
    if (ec && n == 0 && low_water_ > 1) {
        // A wait for more bytes than came ends with those that did.
        if (auto* plain = std::get_if<TcpSocket>(socket_.get())) {
            std::error_code ignored;
            if (plain->available(ignored) > 0) n = plain->read_some(into, ignored);
        }
        if (n > 0) ec = {};
    }
    // Bytes that arrived as the time ran out are still handed over.
    if (watchdog_->finish() && n == 0) ec = asio::error::timed_out;
    co_return std::make_tuple(ec, n);
}

runtime::Task<Result<size_t>> Stream::read_some(asio::mutable_buffer into, Duration limit, size_t at_least) {
    auto [ec, n] = co_await read_some_until(into, Clock::now() + limit, at_least);
    timed_out_ = ec == asio::error::timed_out;
    if (timed_out_) co_return Error::format("No answer from the server within {}s", whole_seconds(limit));
    if (ec) co_return stream_error(ec);
    if (n == 0) co_return Error("Connection closed by the server");
    co_return n;
}

runtime::Task<std::error_code> Stream::write_all_within(asio::const_buffer data, Duration limit) {
    if (!socket_) co_return asio::error::not_connected;
    while (data.size() > 0) {
        asio::const_buffer piece(data.data(), std::min(data.size(), kWritePiece));
        watchdog_->start(Clock::now() + limit);
        auto [ec, n] = co_await std::visit([&](auto& s) { return write_to(s, piece); }, *socket_);
        if (watchdog_->finish()) co_return asio::error::timed_out;
        if (ec) co_return ec;
        data += n;
    }
    co_return std::error_code();
}

runtime::Task<Result<void>> Stream::write_all(asio::const_buffer data, Duration limit) {
    auto ec = co_await write_all_within(data, limit);
    if (ec == asio::error::timed_out) co_return Error::format("The server took no data for {}s", whole_seconds(limit));
    if (ec) co_return stream_error(ec);
    co_return Result<void>();
}

void Stream::close() {
    if (!socket_) return;
    std::error_code ignored;
    lowest(*socket_).close(ignored);
}

}  // namespace lw::email
