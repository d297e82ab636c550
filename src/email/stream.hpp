// One network connection for the mail protocols: plain TCP or TLS on TCP,
// where STARTTLS turns the first into the second on the same socket. Every
// read and write here waits at most the time limit it is given.
#pragma once

#include "base/error.hpp"
#include "email/tls.hpp"
#include "runtime.hpp"

#include <asio/buffer.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <variant>

namespace lw::email {

// Nothing here has a strand of its own: a connection belongs to one runtime
// task at a time, and the task's strand already keeps a read, its time limit
// and a caller's stop signal from running on two threads at once.
class Stream {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit Stream(TcpSocket socket);
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    // Connects to host:port and, with `tls`, runs the TLS handshake (host
    // name checked). Each step waits at most `limit`.
    static runtime::Task<Result<Stream>> connect(std::string host, uint16_t port, bool tls, Duration limit);

    // Runs the TLS handshake for `host` on the plain connection (STARTTLS),
    // with a connector made by secure_tls. The caller must drop whatever it
    // read before: nothing sent in the clear may be taken as coming from
    // inside TLS. Errors are those of secure_tls and tls_handshake.
    runtime::Task<Result<void>> start_tls(const std::string& host, Duration limit);

    bool is_tls() const;
    bool is_open() const;

    // Reads what is there (at least one byte). Errors: "Connection closed by
    // the server", "No answer from the server within {}s", or the system's text.
    // `at_least` is how many bytes the caller cannot do without (the rest of
    // a literal): the read may wait until about that many have come rather
    // than wake for every piece. It never waits for more.
    runtime::Task<Result<size_t>> read_some(asio::mutable_buffer into, Duration limit, size_t at_least = 0);
    // Reads what is there, waiting until `deadline` at most. The error is
    // asio::error::timed_out when the deadline passed and operation_aborted
    // when the caller cancelled the read; neither loses data.
    runtime::Task<std::tuple<std::error_code, size_t>> read_some_until(asio::mutable_buffer into, TimePoint deadline,
                                                                       size_t at_least = 0);
    // Writes all of `data`, giving each 256 KiB piece at most `limit`.
    // Errors: "The server took no data for {}s" or those of stream_error.
    runtime::Task<Result<void>> write_all(asio::const_buffer data, Duration limit);
    // The same with the bare error code: asio::error::timed_out when a piece
    // did not leave within `limit`.
    runtime::Task<std::error_code> write_all_within(asio::const_buffer data, Duration limit);

    // Closes the socket at once, without a TLS close_notify.
    void close();

    // Whether the last read through read_some ended because its time ran
    // out: the server fell silent rather than failed.
    bool timed_out() const { return timed_out_; }

    struct Watchdog;

private:
    using Socket = std::variant<TcpSocket, TlsSocket>;

    // On the heap, so the watchdog's view of the socket survives a move.
    std::unique_ptr<Socket> socket_;
    std::unique_ptr<asio::ssl::context> context_;
    std::shared_ptr<Watchdog> watchdog_;
    bool timed_out_ = false;
    size_t low_water_ = 1;  // SO_RCVLOWAT of the plain socket
};

// The error texts of a failed read or write.
Error stream_error(const std::error_code& ec);

}  // namespace lw::email
