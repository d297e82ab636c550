// The TLS connector against a server on loopback that presents a
// certificate of the test CA for 127.0.0.1 and localhost.
#include "email/tls.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include <cstdlib>

namespace lw::email {
namespace {

using runtime::Task;

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string script = std::string(LW_SOURCE_DIR) + "/tests/peers/make-test-ca " + dir_.path().string();
        ASSERT_EQ(std::system(script.c_str()), 0);
        setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    // Accepts one connection, handshakes and writes "hi", or just stays silent.
    uint16_t start_server(bool silent) {
        auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
            runtime::io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        context->use_certificate_chain_file((dir_ / "server-chain.pem").string());
        context->use_private_key_file((dir_ / "server.key").string(), asio::ssl::context::pem);
        runtime::spawn([](auto acceptor, auto context, bool silent) -> Task<void> {
            auto socket = co_await acceptor->async_accept(asio::use_awaitable);
            if (silent) {
                co_await runtime::sleep(std::chrono::seconds(5));
                co_return;
            }
            TlsStream stream(std::move(socket), *context);
            auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, runtime::use_tuple);
            if (!ec) co_await asio::async_write(stream, asio::buffer("hi", 2), runtime::use_tuple);
            co_await runtime::sleep(std::chrono::milliseconds(200));
        }(acceptor, context, silent));
        return acceptor->local_endpoint().port();
    }

    Result<std::string> client(uint16_t port, std::string name) {
        return runtime::block_on([](uint16_t port, std::string name) -> Task<Result<std::string>> {
            LW_CO_TRY(auto socket, co_await connect_tcp("127.0.0.1", port, std::chrono::seconds(5)));
            LW_CO_TRY(auto context, secure_tls());
            TlsStream stream(std::move(socket), context);
            LW_CO_TRY_VOID(co_await tls_handshake(stream, name, std::chrono::milliseconds(500)));
            char buf[2];
            auto [ec, n] = co_await asio::async_read(stream, asio::buffer(buf), runtime::use_tuple);
            if (ec) co_return Error(ec.message());
            co_return std::string(buf, n);
        }(port, std::move(name)));
    }

    test::TempDir dir_;
};

TEST_F(TlsTest, HandshakeChecksTheName) {
    struct Case {
        const char* name;
        bool ok;
    };
    for (const Case& c : {Case{"localhost", true}, Case{"127.0.0.1", true}, Case{"mail.example.test", false}}) {
        auto got = client(start_server(false), c.name);
        EXPECT_EQ(got.ok(), c.ok) << c.name << ": " << (got.ok() ? *got : got.error().full());
        if (c.ok && got.ok()) {
            EXPECT_EQ(*got, "hi");
        }
        if (!c.ok && !got.ok()) {
            EXPECT_NE(got.error().message().find("certificate verify failed"), std::string::npos);
        }
    }
}

TEST_F(TlsTest, UnknownAuthorityIsRefused) {
    setenv("SSL_CERT_FILE", "/nonexistent", 1);
    auto got = client(start_server(false), "localhost");
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find("certificate verify failed"), std::string::npos) << got.error().full();
}

TEST_F(TlsTest, SilentServerTimesOut) {
    auto got = client(start_server(true), "localhost");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "TLS handshake with localhost timed out");
}

}  // namespace
}  // namespace lw::email
