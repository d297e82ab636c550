// One network connection for the mail protocols: plain TCP or TLS on TCP,
// where STARTTLS turns the first into the second on the same socket. Every
// read and write here waits at most the time limit it is given.
#pragma once

#include "base/error.hpp"
#include "email/tls.hpp"
#include "runtime.hpp"

#include <asio/buffer.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <variant>

namespace lw::email {

class Stream {
public:
    using Duration = std::chrono::steady_clock::duration;

    explicit Stream(TcpSocket socket);
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    // Connects to host:port and, with `tls`, runs the TLS handshake (host
    // name checked). Each step waits at most `limit`.
    static runtime::Task<Result<Stream>> connect(std::string host, uint16_t port, bool tls, Duration limit);

    // Runs the TLS handshake for `host` on the plain connection (STARTTLS).
    // The caller must drop whatever it read before: nothing sent in the clear
    // may be taken as coming from inside TLS.
    runtime::Task<Result<void>> start_tls(const std::string& host, Duration limit);

    bool is_tls() const { return std::holds_alternative<TlsStream>(stream_); }
    bool is_open() const;

    // Reads what is there (at least one byte). Errors: "Connection closed by
    // the server", "No answer from the server within {}s", or the system's text.
    runtime::Task<Result<size_t>> read_some(asio::mutable_buffer into, Duration limit);
    // Reads what is there, waiting until `deadline` at most. The error is
    // asio::error::timed_out when the deadline passed and operation_aborted
    // when the caller cancelled the read; neither loses data.
    runtime::Task<std::tuple<std::error_code, size_t>> read_some_until(asio::mutable_buffer into,
                                                                        std::chrono::steady_clock::time_point deadline);
    // Writes all of `data`, giving each 256 KiB piece at most `limit`.
    runtime::Task<Result<void>> write_all(asio::const_buffer data, Duration limit);

    // Runs `task` on this connection's strand. Every operation above does:
    // the runtime has several threads, and a read racing its timer (or a
    // caller's signal) must not complete and cancel on two threads at once.
    template <typename T>
    runtime::Task<T> serial(runtime::Task<T> task) {
        // co_spawn wants a default-constructible result; an optional is one.
        auto wrapped = [](runtime::Task<T> inner) -> runtime::Task<std::optional<T>> {
            co_return std::optional<T>(co_await std::move(inner));
        };
        co_return std::move(*co_await asio::co_spawn(strand_, wrapped(std::move(task)), asio::use_awaitable));
    }

    // Closes the socket at once, without a TLS close_notify.
    void close();

private:
    runtime::Task<Result<void>> start_tls_here(const std::string& host, Duration limit);
    runtime::Task<std::tuple<std::error_code, size_t>> read_some_raw(asio::mutable_buffer into);
    runtime::Task<std::tuple<std::error_code, size_t>> read_here(asio::mutable_buffer into,
                                                                  std::chrono::steady_clock::time_point deadline);
    runtime::Task<Result<void>> write_here(asio::const_buffer data, Duration limit);

    asio::strand<asio::any_io_executor> strand_;
    std::unique_ptr<asio::ssl::context> context_;
    std::variant<TcpSocket, TlsStream> stream_;
};

// The error texts of a failed read or write.
Error stream_error(const std::error_code& ec);

}  // namespace lw::email
