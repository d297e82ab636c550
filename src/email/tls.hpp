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
#include <string>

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

}  // namespace lw::email
