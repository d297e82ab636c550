/*
 * Buffers what a server sends and hands it out as lines or raw bytes, with time limits on the
 * waiting. The bytes from `begin_` up to `end_` have been received but not yet consumed, and reads
 * hand those out first. `read_line` alternates between `take_buffered` and `fill`, `read_into`
 * goes past an empty buffer straight into the caller's memory, and `unread` puts bytes back in
 * front. The end of the stream is remembered in `eof_` and reported as a result, not an error.
 */
#include "email/line_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace lw::email {
namespace {

bool is_end_of_stream(const std::error_code& ec) {
    // A TLS peer that closes without a close notification ends the stream the same way.
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

std::string describe_duration(Clock::duration duration) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    if (ms % 1000 != 0) return fmt::format("{} ms", ms);
    if (ms == 1000) return "1 second";
    return fmt::format("{} seconds", ms / 1000);
}

LineStream::LineStream(std::string protocol, TcpSocket socket)
    : protocol_(std::move(protocol)), stream_(std::move(socket)), buffer_(std::make_unique<char[]>(kBufferSize)) {}

LineStream::~LineStream() = default;

runtime::Task<Result<void>> LineStream::start_tls(std::string host, Clock::duration limit) {
    // Bytes buffered before the handshake came outside TLS, so they are dropped rather than read
    // as part of the encrypted stream.
    begin_ = end_ = 0;
    eof_ = false;
    co_return co_await stream_.start_tls(host, limit);
}

runtime::Task<Result<bool>> LineStream::fill(Deadline deadline) {
    if (eof_) co_return false;
    auto now = Clock::now();
    // The shorter limit wins: 30 s idle with 10 s left until the deadline waits 10 s, and a
    // deadline already past gives zero.
    auto wait = std::min(deadline.idle, deadline.until - std::min(deadline.until, now));
    auto timed_out = [&] { return Error::format("The {} server did not answer within {}", protocol_, describe_duration(deadline.idle)); };
    if (wait <= Clock::duration::zero()) co_return timed_out();

    // What is still buffered moves to the front; the new bytes go after it.
    size_t kept = end_ - begin_;
    if (kept > 0 && begin_ > 0) std::memmove(buffer_.get(), buffer_.get() + begin_, kept);
    begin_ = 0;
    end_ = kept;
    // Without room a read could take nothing, so a full buffer counts as having data.
    if (kept == capacity_) co_return true;
    auto [ec, n] = co_await stream_.read_some_until(asio::buffer(buffer_.get() + kept, capacity_ - kept), now + wait);
    if (ec == asio::error::timed_out) co_return timed_out();
    end_ = kept + n;
    if (n > 0) co_return true;
    if (is_end_of_stream(ec)) {
        eof_ = true;
        co_return false;
    }
    if (ec) co_return Error(ec.message());
    co_return true;
}

runtime::Task<Result<size_t>> LineStream::read_into(asio::mutable_buffer into, Deadline deadline, size_t at_least,
                                                   Clock::duration patience) {
    low_water_ran_out_ = false;
    // Buffered bytes are older than those on the socket and go first; they are returned at once,
    // even when fewer than `at_least`.
    if (begin_ < end_) {
        const size_t n = std::min(end_ - begin_, into.size());
        std::memcpy(into.data(), buffer_.get() + begin_, n);
        begin_ += n;
        co_return n;
    }
    begin_ = end_ = 0;
    // The pause allowed starts now, whatever waits it is made of.
    const auto started = Clock::now();
    // Capping the idle time at what the clock can still represent keeps the sum from overflowing
    // when `idle` is huge.
    const auto end = std::min(deadline.until, started + std::min(deadline.idle, Clock::time_point::max() - started));
    for (;;) {
        if (eof_) co_return size_t(0);
        auto now = Clock::now();
        if (now >= end)
            co_return Error::format("The {} server did not answer within {}", protocol_, describe_duration(deadline.idle));
        // The wait for the bytes on their way is the shorter one.
        const bool low_water = at_least > 0 && patience > Clock::duration::zero() && now + patience < end;
        // With 30 s idle and 2 s patience, the first wait lasts up to 2 s for `at_least` bytes and
        // the next up to 28 s for any; `end` is fixed, so retrying adds no time.
        const auto until = low_water ? now + patience : end;
        auto [ec, n] = co_await stream_.read_some_until(into, until, low_water ? at_least : 0);
        if (low_water && n < at_least && Clock::now() >= until) low_water_ran_out_ = true;
        if (ec == asio::error::timed_out && low_water) {
            // Nothing came in that time: the rest of the wait is for any byte.
            at_least = 0;
            continue;
        }
        if (ec == asio::error::timed_out)
            co_return Error::format("The {} server did not answer within {}", protocol_, describe_duration(deadline.idle));
        if (n > 0) co_return n;
        if (is_end_of_stream(ec)) {
            eof_ = true;
            co_return size_t(0);
        }
        if (ec) co_return Error(ec.message());
    }
}

// Puts `bytes` in front of what is still buffered: 5 bytes returned ahead of 3 kept leave 8. The
// kept bytes move first, since the copy would overwrite them, so `bytes` must not point into this
// buffer.
void LineStream::unread(std::string_view bytes) {
    const size_t kept = end_ - begin_;
    if (bytes.size() + kept > capacity_) {
        // Rare: only a reader that read far past its answer gets here.
        auto larger = std::make_unique<char[]>(bytes.size() + kept);
        std::memcpy(larger.get() + bytes.size(), buffer_.get() + begin_, kept);
        buffer_ = std::move(larger);
        capacity_ = bytes.size() + kept;
    } else if (kept > 0) {
        std::memmove(buffer_.get() + bytes.size(), buffer_.get() + begin_, kept);
    }
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    begin_ = 0;
    end_ = bytes.size() + kept;
}

LineStream::Take LineStream::take_buffered(std::string& out, size_t cap, size_t& length) {
    if (begin_ >= end_) return Take::Partial;
    const char* start = buffer_.get() + begin_;
    size_t available = end_ - begin_;
    const void* lf = std::memchr(start, '\n', available);
    size_t take = lf ? static_cast<const char*>(lf) - start + 1 : available;
    // `length` runs across calls, so the cap covers the whole line with its LF: 8 bytes taken and
    // 3 more exceed a cap of 10. The refused piece stays buffered.
    if (length + take > cap) return Take::TooLong;
    out.append(start, take);
    begin_ += take;
    length += take;
    return lf ? Take::Line : Take::Partial;
}

Error LineStream::too_long(size_t cap) const {
    return Error::format("The {} server sent a line longer than {} bytes", protocol_, cap);
}

// Appends to `out` without clearing it. A stream that ends mid-line gives the bytes so far with no
// LF, and 0 means it ended before any came.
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
    auto ec = co_await stream_.write_all_within(asio::buffer(bytes), idle);
    if (ec == asio::error::timed_out)
        co_return Error::format("The {} server did not take the data within {}", protocol_, describe_duration(idle));
    if (ec) co_return Error(ec.message());
    co_return ok();
}

void LineStream::close() { stream_.close(); }

}  // namespace lw::email
