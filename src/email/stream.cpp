#include "email/stream.hpp"

#include <asio/write.hpp>

#include <algorithm>

namespace lw::email {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

long long whole_seconds(Stream::Duration d) {
    return std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(d).count());
}

}  // namespace

Error stream_error(const std::error_code& ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset)
        return Error("Connection closed by the server");
    return Error(ec.message());
}

Stream::Stream(TcpSocket socket)
    : strand_(asio::make_strand(socket.get_executor())), stream_(std::in_place_type<TcpSocket>, std::move(socket)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

runtime::Task<Result<Stream>> Stream::connect(std::string host, uint16_t port, bool tls, Duration limit) {
    // The connect races its timer too: keep it on a strand of its own.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto wrapped = [](std::string host, uint16_t port, Duration limit) -> runtime::Task<std::optional<Result<TcpSocket>>> {
        co_return std::optional<Result<TcpSocket>>(co_await connect_tcp(host, port, limit));
    };
    auto socket = std::move(*co_await asio::co_spawn(strand, wrapped(host, port, limit), asio::use_awaitable));
    if (!socket.ok()) co_return std::move(socket).error();
    Stream stream(std::move(*socket));
    if (tls) LW_CO_TRY_VOID(co_await stream.start_tls(host, limit));
    co_return std::move(stream);
}

runtime::Task<Result<void>> Stream::start_tls(const std::string& host, Duration limit) {
    co_return co_await serial(start_tls_here(host, limit));
}

runtime::Task<Result<void>> Stream::start_tls_here(const std::string& host, Duration limit) {
    if (is_tls()) co_return Error("The connection is already encrypted");
    LW_CO_TRY(auto context, secure_tls());
    context_ = std::make_unique<asio::ssl::context>(std::move(context));
    TcpSocket socket = std::move(std::get<TcpSocket>(stream_));
    stream_.emplace<TlsStream>(std::move(socket), *context_);
    co_return co_await tls_handshake(std::get<TlsStream>(stream_), host, limit);
}

bool Stream::is_open() const {
    return std::visit([](const auto& s) { return s.lowest_layer().is_open(); }, stream_);
}

runtime::Task<std::tuple<std::error_code, size_t>> Stream::read_some_raw(asio::mutable_buffer into) {
    co_return co_await std::visit([&](auto& s) { return s.async_read_some(into, runtime::use_tuple); }, stream_);
}

runtime::Task<std::tuple<std::error_code, size_t>> Stream::read_here(asio::mutable_buffer into, Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto outcome = co_await (read_some_raw(into) || timer.async_wait(runtime::use_tuple));
    if (outcome.index() == 1) {
        auto [ec] = std::get<1>(outcome);
        co_return std::make_tuple(ec ? ec : std::error_code(asio::error::timed_out), size_t(0));
    }
    co_return std::get<0>(outcome);
}

runtime::Task<std::tuple<std::error_code, size_t>> Stream::read_some_until(asio::mutable_buffer into,
                                                                            Clock::time_point deadline) {
    co_return co_await serial(read_here(into, deadline));
}

runtime::Task<Result<size_t>> Stream::read_some(asio::mutable_buffer into, Duration limit) {
    auto [ec, n] = co_await read_some_until(into, Clock::now() + limit);
    if (ec == asio::error::timed_out) co_return Error::format("No answer from the server within {}s", whole_seconds(limit));
    if (ec) co_return stream_error(ec);
    if (n == 0) co_return Error("Connection closed by the server");
    co_return n;
}

runtime::Task<Result<void>> Stream::write_all(asio::const_buffer data, Duration limit) {
    co_return co_await serial(write_here(data, limit));
}

runtime::Task<Result<void>> Stream::write_here(asio::const_buffer data, Duration limit) {
    constexpr size_t kPiece = 256 * 1024;
    auto executor = co_await asio::this_coro::executor;
    while (data.size() > 0) {
        asio::const_buffer piece(data.data(), std::min(data.size(), kPiece));
        asio::steady_timer timer(executor, limit);
        auto write = [this](asio::const_buffer piece) -> runtime::Task<std::tuple<std::error_code, size_t>> {
            co_return co_await std::visit(
                [&](auto& s) { return asio::async_write(s, piece, runtime::use_tuple); }, stream_);
        };
        auto outcome = co_await (write(piece) || timer.async_wait(runtime::use_tuple));
        if (outcome.index() == 1)
            co_return Error::format("The server took no data for {}s", whole_seconds(limit));
        auto [ec, n] = std::get<0>(outcome);
        if (ec) co_return stream_error(ec);
        data += n;
    }
    co_return Result<void>();
}

void Stream::close() {
    std::error_code ignored;
    std::visit([&](auto& s) { s.lowest_layer().close(ignored); }, stream_);
}

}  // namespace lw::email
