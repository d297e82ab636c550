#include "email/pop3/line_stream.hpp"

#include <asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace lw::email {
namespace {

constexpr size_t kWritePiece = 256 * 1024;

bool is_end_of_stream(const std::error_code& ec) {
    // A TLS peer that closes without a close notification ends the stream the same way.
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// The time limit of the operation in progress. One timer per connection is
// armed only when it is idle and re-armed when it fires early, so a read
// costs two uncontended locks rather than a timer set and cancelled: at the
// rate of a bulk transfer that difference is a good part of the cost.
struct LineStream::Watchdog : std::enable_shared_from_this<Watchdog> {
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

template <typename Operation>
runtime::Task<std::optional<std::pair<std::error_code, size_t>>> LineStream::watched(Clock::time_point until, Operation operation) {
    watchdog_->start(until);
    auto [ec, n] = co_await operation();
    if (watchdog_->finish()) co_return std::nullopt;
    co_return std::pair{ec, n};
}

std::string describe_duration(Clock::duration duration) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    if (ms % 1000 != 0) return fmt::format("{} ms", ms);
    if (ms == 1000) return "1 second";
    return fmt::format("{} seconds", ms / 1000);
}

LineStream::LineStream(std::string protocol, TcpSocket socket)
    : protocol_(std::move(protocol)),
      watchdog_(std::make_shared<Watchdog>(socket.get_executor())),
      tcp_(std::make_unique<TcpSocket>(std::move(socket))),
      buffer_(std::make_unique<char[]>(kBufferSize)) {
    watchdog_->watch(tcp_.get());
}

LineStream::~LineStream() {
    if (watchdog_) watchdog_->watch(nullptr);
    close();
}

runtime::Task<Result<void>> LineStream::start_tls(asio::ssl::context context, std::string host, Clock::duration limit) {
    if (!tcp_) co_return Error("The connection is already encrypted");
    begin_ = end_ = 0;
    eof_ = false;
    context_ = std::make_unique<asio::ssl::context>(std::move(context));
    tls_ = std::make_unique<TlsStream>(std::move(*tcp_), *context_);
    watchdog_->watch(&tls_->next_layer());
    tcp_.reset();
    co_return co_await tls_handshake(*tls_, host, limit);
}

runtime::Task<Result<bool>> LineStream::fill(Deadline deadline) {
    if (eof_ || (!tcp_ && !tls_)) co_return false;
    auto now = Clock::now();
    auto wait = std::min(deadline.idle, deadline.until - std::min(deadline.until, now));
    auto timed_out = [&] { return Error::format("The {} server did not answer within {}", protocol_, describe_duration(deadline.idle)); };
    if (wait <= Clock::duration::zero()) co_return timed_out();

    auto buffer = asio::buffer(buffer_.get(), kBufferSize);
    auto outcome = co_await watched(now + wait, [&] {
        return tls_ ? tls_->async_read_some(buffer, runtime::use_tuple) : tcp_->async_read_some(buffer, runtime::use_tuple);
    });
    if (!outcome) co_return timed_out();
    auto [ec, n] = *outcome;
    begin_ = 0;
    end_ = n;
    if (n > 0) co_return true;
    if (is_end_of_stream(ec)) {
        eof_ = true;
        co_return false;
    }
    if (ec) co_return Error(ec.message());
    co_return true;
}

LineStream::Take LineStream::take_buffered(std::string& out, size_t cap, size_t& length) {
    if (begin_ >= end_) return Take::Partial;
    const char* start = buffer_.get() + begin_;
    size_t available = end_ - begin_;
    const void* lf = std::memchr(start, '\n', available);
    size_t take = lf ? static_cast<const char*>(lf) - start + 1 : available;
    if (length + take > cap) return Take::TooLong;
    out.append(start, take);
    begin_ += take;
    length += take;
    return lf ? Take::Line : Take::Partial;
}

Error LineStream::too_long(size_t cap) const {
    return Error::format("The {} server sent a line longer than {} bytes", protocol_, cap);
}

runtime::Task<Result<size_t>> LineStream::read_line(std::string& out, size_t cap, Deadline deadline) {
    size_t length = 0;
    for (;;) {
        switch (take_buffered(out, cap, length)) {
            case Take::Line: co_return length;
            case Take::TooLong: co_return too_long(cap);
            case Take::Partial: break;
        }
        LW_CO_TRY(bool more, co_await fill(deadline));
        if (!more) co_return length;
    }
}

runtime::Task<Result<void>> LineStream::write(std::string_view bytes, Clock::duration idle) {
    if (!tcp_ && !tls_) co_return Error("The connection is closed");
    while (!bytes.empty()) {
        auto piece = asio::buffer(bytes.substr(0, kWritePiece));
        auto outcome = co_await watched(Clock::now() + idle, [&] {
            return tls_ ? asio::async_write(*tls_, piece, runtime::use_tuple) : asio::async_write(*tcp_, piece, runtime::use_tuple);
        });
        if (!outcome)
            co_return Error::format("The {} server did not take the data within {}", protocol_, describe_duration(idle));
        if (outcome->first) co_return Error(outcome->first.message());
        bytes.remove_prefix(piece.size());
    }
    co_return ok();
}

void LineStream::close() {
    std::error_code ignored;
    if (tls_) tls_->lowest_layer().close(ignored);
    if (tcp_) tcp_->close(ignored);
}

}  // namespace lw::email
