#include "email/tls.hpp"

#include "base/log.hpp"

#include <asio/connect.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace lw::email {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::email::tls";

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

// The TLS port that goes with a plain one, for the hint below.
std::string_view tls_port_for(uint16_t port) {
    switch (port) {
    case 143: return "port 993";
    case 110: return "port 995";
    case 25:
    case 587: return "port 465";
    default: return "the server's TLS port (993 for IMAP, 995 for POP3, 465 for SMTP)";
    }
}

// The port a socket is connected to, or 0.
template <typename Socket>
uint16_t peer_port(const Socket& socket) {
    std::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

// Whether a handshake failed because the other side answered in plain text:
// a server that expects STARTTLS, or no TLS at all, on this port.
bool plain_text_answer(const std::error_code& ec) {
    if (ec.category() != asio::error::get_ssl_category()) return false;
    const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
           reason == SSL_R_UNKNOWN_PROTOCOL;
}

// The handshake error with the verification detail when that is what failed;
// a plain-text answer says what to change.
std::string handshake_error_text(SSL* ssl, const std::error_code& ec, uint16_t port) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
        return fmt::format("{} ({})", ec.message(), X509_verify_cert_error_string(verify));
    if (plain_text_answer(ec))
        return fmt::format("{} does not speak TLS; try STARTTLS or {} ({})",
                           port ? fmt::format("Port {}", port) : std::string("This port"), tls_port_for(port),
                           ec.message());
    return ec.message();
}

// A failed name lookup or connection, with what to check.
Error connect_error(std::string_view host, uint16_t port, const std::error_code& ec, bool resolving) {
    if (resolving && (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again))
        return Error::format("The server name {} was not found; check its spelling and the network ({})", host,
                             ec.message());
    if (ec == asio::error::connection_refused)
        return Error::format(
            "{} refused the connection on port {}: the server is not running, or the port is not its mail port; "
            "check the server name and port ({})",
            host, port, ec.message());
    if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable)
        return Error::format("{} cannot be reached from here; check the network ({})", host, ec.message());
    return Error(ec.message());
}

// The socket's bytes are taken in pieces of up to this many by one recv
// into the connection's own buffer, from which OpenSSL takes each record's
// header and body as it asks for them. OpenSSL's own read-ahead would fill
// its buffer as far, but it moves what is left in it to the buffer's start
// before every record it reads: with a large buffer that moved each byte
// many times over, as much work as decrypting it.
constexpr size_t kReadBuffer = 256 * 1024;
// What OpenSSL may hold of the socket's bytes when it asks for more while
// it says it holds some: less than one whole record (16 KiB of data and
// its overhead), since it decrypts every whole one first. A wait for the
// rest of a literal is shortened by this much then.
constexpr size_t kRecordSlack = 17 * 1024;
// Waits for fewer bytes than this wake at the first byte; larger ones are
// rounded down to whole pages and capped, so a long run of reads sets the
// socket option seldom.
constexpr size_t kLowWaterFrom = 16 * 1024;
constexpr size_t kLowWaterMost = 256 * 1024;

// The error of a failed TLS call, in the terms asio's TLS stream uses.
// Must run on the thread of the call, before anything else touches
// OpenSSL's error queue.
std::error_code tls_call_error(int kind, int saved_errno) {
    switch (kind) {
    case SSL_ERROR_ZERO_RETURN:
        return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
        unsigned long code = ERR_get_error();
        ERR_clear_error();
        if (code != 0) return {static_cast<int>(code), asio::error::get_ssl_category()};
        if (saved_errno != 0) return {saved_errno, asio::error::get_system_category()};
        return asio::ssl::error::stream_truncated;
    }
    default: {
        unsigned long code = ERR_get_error();
        ERR_clear_error();
        if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return asio::ssl::error::stream_truncated;
        if (code == 0) return asio::ssl::error::unspecified_system_error;
        return {static_cast<int>(code), asio::error::get_ssl_category()};
    }
    }
}

// What a TLS call that did not finish waits for, or its error.
struct Outcome {
    std::error_code error;
    asio::socket_base::wait_type wait = asio::socket_base::wait_read;
    bool waits = false;
};

Outcome outcome_of(SSL* ssl, int result) {
    int saved_errno = errno;
    int kind = SSL_get_error(ssl, result);
    if (kind == SSL_ERROR_WANT_READ) return {{}, asio::socket_base::wait_read, true};
    if (kind == SSL_ERROR_WANT_WRITE) return {{}, asio::socket_base::wait_write, true};
    return {tls_call_error(kind, saved_errno)};
}

}  // namespace

// The socket under a TlsSocket, as OpenSSL sees it: recv into `buffer` when
// it is empty and served from there, and send with MSG_NOSIGNAL so that
// writing to a connection the server has closed is an error (EPIPE) rather
// than a signal that ends the program. OpenSSL asks for more only when
// the buffer is empty, so a wait for the socket never leaves bytes here.
struct TlsSocket::Inbound {
    int fd = -1;
    std::unique_ptr<char[]> buffer;
    size_t begin = 0;
    size_t end = 0;

    size_t held() const { return end - begin; }
};

namespace {

TlsSocket::Inbound& inbound_of(BIO* bio) { return *static_cast<TlsSocket::Inbound*>(BIO_get_data(bio)); }

int socket_write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(inbound_of(bio).fd, data, size_t(size), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int socket_read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    TlsSocket::Inbound& in = inbound_of(bio);
    if (size <= 0) return 0;
    if (in.held() == 0) {
        if (!in.buffer) in.buffer = std::make_unique<char[]>(kReadBuffer);
        in.begin = in.end = 0;
        ssize_t n = ::recv(in.fd, in.buffer.get(), kReadBuffer, 0);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
            return static_cast<int>(n);
        }
        in.end = size_t(n);
    }
    const size_t taken = std::min(in.held(), size_t(size));
    std::memcpy(data, in.buffer.get() + in.begin, taken);
    in.begin += taken;
    return static_cast<int>(taken);
}

long socket_ctrl(BIO* bio, int command, long, void*) {
    // OpenSSL flushes after writing; nothing is buffered on the way out.
    if (command == BIO_CTRL_FLUSH) return 1;
    if (command == BIO_CTRL_PENDING) return long(inbound_of(bio).held());
    return 0;
}

const BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "larkwhistle socket");
        if (m == nullptr) return m;
        BIO_meth_set_write(m, socket_write);
        BIO_meth_set_read(m, socket_read);
        BIO_meth_set_ctrl(m, socket_ctrl);
        return m;
    }();
    return method;
}

// The operations on a closed socket: OpenSSL must never reach its old
// descriptor number, which may already belong to another connection.
const std::error_code kClosed = asio::error::bad_descriptor;

}  // namespace

void TlsSocket::FreeSsl::operator()(SSL* ssl) const { SSL_free(ssl); }

void set_read_low_water(TcpSocket& socket, size_t bytes, size_t& current) {
    size_t value = bytes >= kLowWaterFrom ? std::min(bytes, kLowWaterMost) / 4096 * 4096 : 1;
    if (value == current || !socket.is_open()) return;
    int option = int(value);
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &option, sizeof option) == 0) current = value;
}

TlsSocket::TlsSocket(TcpSocket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), inbound_(std::make_unique<Inbound>()) {
    ssl_.reset(SSL_new(context.native_handle()));
    if (!ssl_) throw std::system_error(asio::ssl::error::unspecified_system_error, "SSL_new");
    std::error_code ec;
    socket_.native_non_blocking(true, ec);
    if (ec) throw std::system_error(ec, "non-blocking socket");
    const BIO_METHOD* method = socket_method();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) throw std::system_error(asio::ssl::error::unspecified_system_error, "BIO_new");
    inbound_->fd = socket_.native_handle();
    BIO_set_data(bio, inbound_.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_.get(), bio, bio);  // the SSL object owns it from here
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_connect_state(ssl_.get());
}

TlsSocket::TlsSocket(TlsSocket&&) noexcept = default;
TlsSocket& TlsSocket::operator=(TlsSocket&&) noexcept = default;
TlsSocket::~TlsSocket() = default;

runtime::Task<std::error_code> TlsSocket::handshake() {
    for (;;) {
        if (!socket_.is_open()) co_return kClosed;
        ERR_clear_error();
        int result = SSL_do_handshake(ssl_.get());
        if (result == 1) co_return std::error_code();
        Outcome outcome = outcome_of(ssl_.get(), result);
        if (!outcome.waits) co_return outcome.error;
        auto [ec] = co_await socket_.async_wait(outcome.wait, runtime::use_tuple);
        if (ec) co_return ec;
    }
}

runtime::Task<std::tuple<std::error_code, size_t>> TlsSocket::read_some(asio::mutable_buffer into, size_t at_least) {
    if (deferred_) co_return std::make_tuple(std::exchange(deferred_, {}), size_t(0));
    if (into.size() == 0) co_return std::make_tuple(std::error_code(), size_t(0));
    auto* bytes = static_cast<char*>(into.data());
    const size_t wanted = std::max<size_t>(1, std::min(at_least, into.size()));
    size_t taken = 0;
    // OpenSSL's error queue is emptied before the first call and after each
    // wait, when other connections of this thread may have used it, not
    // before every record: a read that succeeds or waits adds nothing to
    // it, and a failure is taken off it where it is read.
    ERR_clear_error();
    for (;;) {
        if (!socket_.is_open()) co_return std::make_tuple(taken > 0 ? std::error_code() : kClosed, taken);
        size_t n = 0;
        int result = SSL_read_ex(ssl_.get(), bytes + taken, into.size() - taken, &n);
        if (result == 1) {
            taken += n;
            if (taken == into.size()) co_return std::make_tuple(std::error_code(), taken);
            continue;
        }
        Outcome outcome = outcome_of(ssl_.get(), result);
        if (taken > 0 && (!outcome.waits || taken >= wanted)) {
            // Hand over what came; an error waits for the next read.
            if (!outcome.waits) deferred_ = outcome.error;
            co_return std::make_tuple(std::error_code(), taken);
        }
        if (!outcome.waits) co_return std::make_tuple(outcome.error, size_t(0));
        // OpenSSL asks for more holding none of the socket's bytes, or part
        // of one record; either way the socket must bring the rest.
        const size_t missing = wanted - std::min(wanted, taken);
        const size_t held = SSL_has_pending(ssl_.get()) ? kRecordSlack : 0;
        set_read_low_water(socket_, outcome.wait == asio::socket_base::wait_read && missing > held ? missing - held : 1,
                           low_water_);
        auto [ec] = co_await socket_.async_wait(outcome.wait, runtime::use_tuple);
        ERR_clear_error();
        if (ec && taken == 0 && low_water_ > 1 && socket_.is_open()) {
            // Bytes short of what the wait was for may be there all the same.
            if (SSL_read_ex(ssl_.get(), bytes, into.size(), &n) == 1) taken = n;
        }
        // A wait ended by the time limit or the caller hands over what came.
        if (ec && taken > 0) co_return std::make_tuple(std::error_code(), taken);
        if (ec) co_return std::make_tuple(ec, size_t(0));
    }
}

runtime::Task<std::tuple<std::error_code, size_t>> TlsSocket::write_some(asio::const_buffer data) {
    if (data.size() == 0) co_return std::make_tuple(std::error_code(), size_t(0));
    for (;;) {
        if (!socket_.is_open()) co_return std::make_tuple(kClosed, size_t(0));
        ERR_clear_error();
        size_t n = 0;
        int result = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
        if (result == 1) co_return std::make_tuple(std::error_code(), n);
        Outcome outcome = outcome_of(ssl_.get(), result);
        if (!outcome.waits) co_return std::make_tuple(outcome.error, size_t(0));
        // A write that needs the peer's bytes waits for the first of them,
        // whatever the last read waited for.
        if (outcome.wait == asio::socket_base::wait_read) set_read_low_water(socket_, 0, low_water_);
        auto [ec] = co_await socket_.async_wait(outcome.wait, runtime::use_tuple);
        if (ec) co_return std::make_tuple(ec, size_t(0));
    }
}

Result<void> expect_peer(SSL* ssl, const std::string& host) {
    if (is_ip_literal(host)) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return Error(ssl_error_text());
    } else {
        if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return Error(ssl_error_text());
        if (SSL_set1_host(ssl, host.c_str()) != 1) return Error(ssl_error_text());
    }
    return Result<void>();
}

runtime::Task<Result<void>> tls_handshake(TlsSocket& socket, const std::string& host,
                                          std::chrono::steady_clock::duration limit) {
    LW_CO_TRY_VOID(expect_peer(socket.native_handle(), host));
    auto attempt = [](TlsSocket& s) -> runtime::Task<std::error_code> { co_return co_await s.handshake(); };
    auto outcome = co_await runtime::with_timeout(attempt(socket), limit);
    if (!outcome) co_return Error::format("TLS handshake with {} timed out", host);
    if (*outcome)
        co_return Error(handshake_error_text(socket.native_handle(), *outcome, peer_port(socket.next_layer())));
    LW_DEBUG("{} with {} using {}", SSL_get_version(socket.native_handle()), host,
             SSL_get_cipher_name(socket.native_handle()));
    co_return Result<void>();
}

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
        if (resolve_ec) co_return connect_error(host, port, resolve_ec, true);
        TcpSocket socket(ex);
        auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, runtime::use_tuple);
        if (connect_ec) co_return connect_error(host, port, connect_ec, false);
        socket.set_option(asio::ip::tcp::no_delay(true));
        co_return std::move(socket);
    };
    auto outcome = co_await runtime::with_timeout(attempt(executor, host, port), limit);
    if (!outcome) co_return Error::format("Connection to {}:{} timed out", host, port);
    co_return std::move(*outcome);
}

runtime::Task<Result<void>> tls_handshake(TlsStream& stream, const std::string& host,
                                          std::chrono::steady_clock::duration limit) {
    LW_CO_TRY_VOID(expect_peer(stream.native_handle(), host));
    auto attempt = [](TlsStream& s) -> runtime::Task<std::error_code> {
        auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client, runtime::use_tuple);
        co_return ec;
    };
    auto outcome = co_await runtime::with_timeout(attempt(stream), limit);
    if (!outcome) co_return Error::format("TLS handshake with {} timed out", host);
    if (*outcome)
        co_return Error(handshake_error_text(stream.native_handle(), *outcome, peer_port(stream.next_layer())));
    co_return Result<void>();
}

}  // namespace lw::email
