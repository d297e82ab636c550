// STARTTLS against a scripted server of the test CA: what a man in the
// middle could slip in before the handshake must not count.
#include "email/imap/client.hpp"
#include "peers.hpp"

#include <gtest/gtest.h>

#include <asio/read_until.hpp>
#include <asio/write.hpp>

namespace lw::email::imap {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

// Reads one line from `stream` into `buffer`, returning it without CRLF.
template <typename S>
Task<std::string> read_line(S& stream, std::string& buffer) {
    // The read may take in more than one line; n counts only up to and including the first CRLF,
    // and the rest stays in buffer for the next call. For "A1 X\r\n" n is 6 and the line is 4
    // characters. A failed read gives an empty string.
    auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n", runtime::use_tuple);
    if (ec) co_return std::string();
    std::string line = buffer.substr(0, n - 2);
    buffer.erase(0, n);
    co_return line;
}

TEST(ImapStarttls, WhatCameBeforeTheHandshakeIsDropped) {
    test::UseTestCa ca;
    // Port 0 lets the system pick a free port, read back below for the client. Shared ownership
    // keeps the acceptor alive for the spawned task as well as the test.
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        runtime::io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    context->use_certificate_chain_file(test::test_ca().server_chain.string());
    context->use_private_key_file(test::test_ca().server_key.string(), asio::ssl::context::pem);
    runtime::spawn([](auto acceptor, auto context) -> Task<void> {
        auto [ec, socket] = co_await acceptor->async_accept(runtime::use_tuple);
        if (ec) co_return;
        std::string buffer;
        std::string greeting = "* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n";
        co_await asio::async_write(socket, asio::buffer(greeting), runtime::use_tuple);
        std::string line = co_await read_line(socket, buffer);
        std::string tag = line.substr(0, line.find(' '));
        // The OK and an injected answer in one write, as an attacker would add it.
        std::string reply = tag + " OK Begin TLS\r\n* CAPABILITY IMAP4rev1 INJECTED\r\nA0002 OK CAPABILITY done\r\n";
        // Sending both in one write lets the injected lines reach the client together with the OK,
        // before its handshake starts.
        co_await asio::async_write(socket, asio::buffer(reply), runtime::use_tuple);
        TlsStream tls(std::move(socket), *context);
        auto [hs] = co_await tls.async_handshake(asio::ssl::stream_base::server, runtime::use_tuple);
        if (hs) co_return;
        // Drops leftover plain bytes, so the next line can only come from the TLS stream.
        buffer.clear();
        line = co_await read_line(tls, buffer);
        tag = line.substr(0, line.find(' '));
        std::string caps = "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" + tag + " OK done\r\n";
        co_await asio::async_write(tls, asio::buffer(caps), runtime::use_tuple);
        // Keeps the connection open a moment so the client can finish before the stream is
        // destroyed.
        co_await runtime::sleep(200ms);
    }(acceptor, context));

    Options options;
    options.host = "localhost";
    options.port = acceptor->local_endpoint().port();
    options.security = SecurityMode::StartTls;
    options.connect_timeout = 10s;
    options.response_timeout = 10s;
    auto result = runtime::block_on([](Options options) -> Task<Result<std::vector<std::string>>> {
        LW_CO_TRY(auto client, co_await Client::connect(options));
        EXPECT_TRUE(client.is_tls());
        co_return client.capabilities();
    }(options));
    ASSERT_TRUE(result.ok()) << result.error().full();
    // The exact list matters: INJECTED would show that the plain answer was used, and STARTTLS
    // that the greeting's list was kept.
    EXPECT_EQ(*result, (std::vector<std::string>{"IMAP4rev1", "AUTH=PLAIN"}));
}

}  // namespace
}  // namespace lw::email::imap
