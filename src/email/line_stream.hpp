// The connection under the SMTP and POP3 clients: a Stream read a line at a
// time through a 64 KiB buffer (large enough that a bulk transfer costs few
// wake-ups of the runtime). Every read and write has a time limit and every
// line a length cap, so a silent or endless server ends the conversation
// with a clear error naming the protocol.
#pragma once

#include "base/error.hpp"
#include "email/stream.hpp"
#include "runtime.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace lw::email {

using Clock = std::chrono::steady_clock;

// How long each network step may take and how long a line may grow.
struct Limits {
    Clock::duration connect = std::chrono::seconds(30);
    Clock::duration handshake = std::chrono::seconds(30);
    // The greeting and each reply or status line, from the command to its last byte.
    Clock::duration reply = std::chrono::seconds(120);
    // The longest pause inside a data transfer (a message read or written).
    Clock::duration transfer = std::chrono::seconds(120);
    // The whole of one multi-line POP3 answer, or of the answer to one IMAP
    // command, however steadily it trickles in.
    Clock::duration whole_answer = std::chrono::minutes(60);
    // The slowest pace an IMAP answer may keep: `answer_floor` bytes a
    // minute, fallen behind by `answer_slack` at most (imap::Options).
    Clock::duration answer_slack = std::chrono::seconds(120);
    size_t answer_floor = 1u << 20;
    // The SMTP reply after the end of the message, which servers may spend
    // scanning it.
    Clock::duration final_reply = std::chrono::seconds(600);
    // A status or reply line.
    size_t max_line = 64 * 1024;
    // A whole SMTP reply of several lines.
    size_t max_reply = 1024 * 1024;
    // One line of a message or listing, and a whole multi-line answer.
    size_t max_data_line = 32 * 1024 * 1024;
    size_t max_answer = 512 * 1024 * 1024;
};

// "3 seconds", "1 second", "250 ms".
std::string describe_duration(Clock::duration duration);

// When a line read must end: each wait for bytes lasts at most `idle`, and
// none goes past `until`.
struct Deadline {
    Clock::time_point until;
    Clock::duration idle;

    // The whole line or reply within `limit`.
    static Deadline within(Clock::duration limit) { return {Clock::now() + limit, limit}; }
    // No end, only a longest pause.
    static Deadline pauses_of(Clock::duration idle) { return {Clock::time_point::max(), idle}; }
};

class LineStream {
public:
    static constexpr size_t kBufferSize = 64 * 1024;

    // `protocol` names the peer in error texts ("SMTP", "POP3").
    LineStream(std::string protocol, TcpSocket socket);
    LineStream(LineStream&&) noexcept = default;
    LineStream& operator=(LineStream&&) = delete;
    ~LineStream();

    bool is_tls() const { return stream_.is_tls(); }

    // Runs the TLS client handshake for `host` over the TCP connection (see
    // Stream::start_tls). Whatever the buffer holds is dropped first, so
    // nothing the server sent in clear is read as if it came over TLS.
    runtime::Task<Result<void>> start_tls(std::string host, Clock::duration limit);

    // Appends the bytes up to and including the next LF (or up to the end of
    // the stream) to `out` and returns how many; 0 means the stream has ended.
    // Errors: "The {protocol} server sent a line longer than {cap} bytes",
    // "The {protocol} server did not answer within {limit}", or the system's text.
    runtime::Task<Result<size_t>> read_line(std::string& out, size_t cap, Deadline deadline);

    // The synchronous part of read_line, for loops that read many lines:
    // moves the buffered bytes of the current line into `out`, adding their
    // count to `length`, and says whether the line is complete. Refill the
    // buffer with `fill` when it is not.
    enum class Take { Line, Partial, TooLong };
    Take take_buffered(std::string& out, size_t cap, size_t& length);
    // Waits for more bytes; false when the stream has ended. Bytes still
    // buffered stay in front of the new ones.
    runtime::Task<Result<bool>> fill(Deadline deadline);
    // For readers that parse whole buffers: the bytes buffered and not yet
    // taken, and taking the first `n` of them.
    std::string_view buffered() const { return {buffer_.get() + begin_, end_ - begin_}; }
    void consume(size_t n) { begin_ += std::min(n, end_ - begin_); }
    // For readers that take a long answer into memory of their own: the
    // buffered bytes first, then whatever the connection has, read straight
    // into `into` without passing through the buffer. 0 means the stream
    // has ended. Errors as for fill.
    // `at_least` is how many bytes the caller knows are on their way (the
    // rest of an answer whose size was given): a wait may last until about
    // that many have come rather than wake for every piece, but for at most
    // `patience`; then it hands over what did come, or, when nothing did,
    // goes on waiting for any byte within `deadline`. A size that promised
    // too much thus costs one such wait, never the whole time limit.
    runtime::Task<Result<size_t>> read_into(asio::mutable_buffer into, Deadline deadline, size_t at_least = 0,
                                            Clock::duration patience = Clock::duration::zero());
    // Whether the last read_into with `at_least` ran out of patience before
    // that many bytes had come.
    bool low_water_ran_out() const { return low_water_ran_out_; }
    // Puts bytes such a reader took past the end of its answer back in
    // front of the buffer, which grows for them when it must (a reader that
    // sent its next command ahead may have taken some of the next answer).
    void unread(std::string_view bytes);
    // The error of a line that outgrew `cap`.
    Error too_long(size_t cap) const;

    // Writes all of `bytes`; each piece of at most 256 KiB must leave within `idle`.
    runtime::Task<Result<void>> write(std::string_view bytes, Clock::duration idle);

    // Closes the connection at once, without a TLS close notification.
    void close();

private:
    std::string protocol_;
    Stream stream_;
    std::unique_ptr<char[]> buffer_;
    size_t capacity_ = kBufferSize;
    size_t begin_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
    bool low_water_ran_out_ = false;
};

}  // namespace lw::email
