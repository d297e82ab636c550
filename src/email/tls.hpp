// TCP connections and the TLS connector shared by the IMAP, SMTP and POP3
// clients: TLS 1.2 or later, Server Name Indication, the certificate chain
// checked against the system's trusted roots (OpenSSL's default paths, so
// SSL_CERT_FILE and SSL_CERT_DIR apply) and the host name checked.
#pragma once

#include "base/error.hpp"
#include "runtime.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>

typedef struct ssl_st SSL;

namespace lw::email {

using TcpSocket = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<TcpSocket>;

// A TLS client context with the settings above. Each connection builds its own.
Result<asio::ssl::context> secure_tls();

// Resolves `host` and connects to the first address that answers, within
// `limit` for the whole attempt. Errors: "Connection to {host}:{port} timed
// out" or the system's text.
runtime::Task<Result<TcpSocket>> connect_tcp(std::string host, uint16_t port, std::chrono::steady_clock::duration limit);

// Runs the client handshake on `stream` for `host` (SNI for names, the
// certificate checked against the name or IP address), within `limit`.
// Errors carry the TLS library's text unchanged, or "TLS handshake with {host} timed out".
runtime::Task<Result<void>> tls_handshake(TlsStream& stream, const std::string& host,
                                          std::chrono::steady_clock::duration limit);

// The client side of TLS on a TCP socket, OpenSSL working on the socket's
// descriptor itself (non-blocking) and waiting on the socket only when it
// has nothing buffered. Unlike a stream that feeds OpenSSL through a memory
// pipe one record at a time, a read hands over every record that has
// arrived, up to the size of the caller's buffer, and OpenSSL takes the
// socket's bytes in large pieces (one recv of up to 256 KiB at a time).
//
// Errors are those of asio's TLS stream: asio::error::eof after the peer's
// close_notify, asio::ssl::error::stream_truncated when the connection ends
// without one, the TLS library's code in asio::error::get_ssl_category(),
// or the system's error. A read, a write and the handshake may each be
// cancelled (the socket's cancel() or the caller's cancellation slot) while
// they wait, without losing data. One read and one write may be in progress
// at a time, on one strand.
class TlsSocket {
public:
    // For a connection made by secure_tls' context (or any client context).
    TlsSocket(TcpSocket socket, asio::ssl::context& context);
    TlsSocket(TlsSocket&&) noexcept;
    TlsSocket& operator=(TlsSocket&&) noexcept;
    ~TlsSocket();

    TcpSocket& next_layer() { return socket_; }
    const TcpSocket& next_layer() const { return socket_; }
    SSL* native_handle() { return ssl_.get(); }

    // The client handshake; the caller sets the name checks and SNI first.
    runtime::Task<std::error_code> handshake();
    // At least one byte, and as many more as are already there, up to the
    // size of `into`. With `at_least`, the bytes the caller cannot do
    // without (the rest of a literal), it goes on until that many have
    // come, and waits for the socket only once most of them are there:
    // one wake-up for many records rather than one for each.
    runtime::Task<std::tuple<std::error_code, size_t>> read_some(asio::mutable_buffer into, size_t at_least = 0);
    // At least one byte of `data` (whole records, as many as the socket takes).
    runtime::Task<std::tuple<std::error_code, size_t>> write_some(asio::const_buffer data);

    struct Inbound;

private:
    struct FreeSsl {
        void operator()(SSL* ssl) const;
    };
    TcpSocket socket_;
    // The bytes received and not yet taken by OpenSSL; on the heap, where
    // OpenSSL's view of the socket finds it after a move. Declared before
    // the SSL object, which refers to it, so that it goes after it.
    std::unique_ptr<Inbound> inbound_;
    std::unique_ptr<SSL, FreeSsl> ssl_;
    // An error met after a read had already taken some bytes; the next read reports it.
    std::error_code deferred_;
    size_t low_water_ = 1;  // the socket's SO_RCVLOWAT
};

// Makes `socket` readable for a wait only once `bytes` have arrived, or
// at the first byte for small counts, by SO_RCVLOWAT. `current` is the
// value set before; the call is skipped when it would not change. A read
// that does not wait is never held back by it.
void set_read_low_water(TcpSocket& socket, size_t bytes, size_t& current);

// Sets SNI and the certificate's name check (or IP address check) for `host`.
Result<void> expect_peer(SSL* ssl, const std::string& host);

// The handshake on a TlsSocket, like tls_handshake.
runtime::Task<Result<void>> tls_handshake(TlsSocket& socket, const std::string& host,
                                          std::chrono::steady_clock::duration limit);

}  // namespace lw::email
