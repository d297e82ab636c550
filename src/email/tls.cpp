#include "email/tls.hpp"

#include <asio/connect.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace lw::email {
namespace {

std::string ssl_error_text() {
    unsigned long code = ERR_get_error();
    if (code == 0) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

bool is_ip_literal(const std::string& host) {
    std::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// The handshake error with the verification detail when that is what failed.
std::string handshake_error_text(TlsStream& stream, const std::error_code& ec) {
    long verify = SSL_get_verify_result(stream.native_handle());
    if (verify != X509_V_OK)
        return fmt::format("{} ({})", ec.message(), X509_verify_cert_error_string(verify));
    return ec.message();
}

}  // namespace

Result<asio::ssl::context> secure_tls() {
    try {
        asio::ssl::context context(asio::ssl::context::tls_client);
        if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1)
            return Error(ssl_error_text());
        context.set_default_verify_paths();
        context.set_verify_mode(asio::ssl::verify_peer);
        return context;
    } catch (const std::system_error& e) {
        return Error(e.what());
    }
}

runtime::Task<Result<TcpSocket>> connect_tcp(std::string host, uint16_t port, std::chrono::steady_clock::duration limit) {
    auto executor = co_await asio::this_coro::executor;
    auto attempt = [](asio::any_io_executor ex, std::string host, uint16_t port) -> runtime::Task<Result<TcpSocket>> {
        asio::ip::tcp::resolver resolver(ex);
        auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
            host, std::to_string(port), runtime::use_tuple);
        if (resolve_ec) co_return Error(resolve_ec.message());
        TcpSocket socket(ex);
        auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, runtime::use_tuple);
        if (connect_ec) co_return Error(connect_ec.message());
        socket.set_option(asio::ip::tcp::no_delay(true));
        co_return std::move(socket);
    };
    auto outcome = co_await runtime::with_timeout(attempt(executor, host, port), limit);
    if (!outcome) co_return Error::format("Connection to {}:{} timed out", host, port);
    co_return std::move(*outcome);
}

runtime::Task<Result<void>> tls_handshake(TlsStream& stream, const std::string& host,
                                          std::chrono::steady_clock::duration limit) {
    SSL* ssl = stream.native_handle();
    if (is_ip_literal(host)) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) co_return Error(ssl_error_text());
    } else {
        if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) co_return Error(ssl_error_text());
        if (SSL_set1_host(ssl, host.c_str()) != 1) co_return Error(ssl_error_text());
    }
    auto attempt = [](TlsStream& s) -> runtime::Task<std::error_code> {
        auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client, runtime::use_tuple);
        co_return ec;
    };
    auto outcome = co_await runtime::with_timeout(attempt(stream), limit);
    if (!outcome) co_return Error::format("TLS handshake with {} timed out", host);
    if (*outcome) co_return Error(handshake_error_text(stream, *outcome));
    co_return Result<void>();
}

}  // namespace lw::email
