// TLS for the mail connections against a server on loopback that presents a
// certificate of the test CA for 127.0.0.1 and localhost: the name checks,
// and what a read and a write over TLS hand over (bytes intact whatever the
// buffer size, every record already there in one read, the end of the
// connection after its last bytes, time limits that lose nothing).
#include "email/stream.hpp"
#include "email/tls.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace lw::email {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

// What the server does once the handshake is done.
using Script = std::function<Task<void>(TlsStream&)>;

std::string pattern(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = char('a' + (i * 7 + i / 1000) % 26);
    return out;
}

Task<void> write_text(TlsStream& s, std::string text) {
    co_await asio::async_write(s, asio::buffer(text), runtime::use_tuple);
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string script = std::string(LW_SOURCE_DIR) + "/tests/peers/make-test-ca " + dir_.path().string();
        ASSERT_EQ(std::system(script.c_str()), 0);
        setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    // Accepts one connection and runs `script` after the handshake; without
    // a script it stays silent, not even answering the handshake.
    uint16_t start_server(Script script) {
        auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
            runtime::io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        context->use_certificate_chain_file((dir_ / "server-chain.pem").string());
        context->use_private_key_file((dir_ / "server.key").string(), asio::ssl::context::pem);
        runtime::spawn([](std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                          std::shared_ptr<asio::ssl::context> context, Script script) -> Task<void> {
            auto socket = co_await acceptor->async_accept(asio::use_awaitable);
            if (!script) {
                co_await runtime::sleep(5s);
                co_return;
            }
            TlsStream stream(std::move(socket), *context);
            auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, runtime::use_tuple);
            if (!ec) co_await script(stream);
        }(acceptor, context, std::move(script)));
        return acceptor->local_endpoint().port();
    }

    // A connection to the server above through the mail connections' own
    // TLS, the certificate checked for `name`.
    static Task<Result<Stream>> open(uint16_t port, std::string name) {
        LW_CO_TRY(auto socket, co_await connect_tcp("127.0.0.1", port, 5s));
        Stream stream(std::move(socket));
        LW_CO_TRY_VOID(co_await stream.start_tls(name, 500ms));
        co_return std::move(stream);
    }

    // Everything until the connection ends, read `chunk` bytes at a time,
    // and the error that ended it.
    static Result<std::pair<std::string, std::string>> read_to_end(uint16_t port, size_t chunk) {
        return runtime::block_on([](uint16_t port, size_t chunk) -> Task<Result<std::pair<std::string, std::string>>> {
            LW_CO_TRY(auto stream, co_await open(port, "localhost"));
            std::string got;
            std::vector<char> buffer(chunk);
            for (;;) {
                auto n = co_await stream.read_some(asio::buffer(buffer), 5s);
                if (!n.ok()) co_return std::pair{got, n.error().message()};
                got.append(buffer.data(), *n);
            }
        }(port, chunk));
    }

    test::TempDir dir_;
};

TEST_F(TlsTest, HandshakeChecksTheName) {
    struct Case {
        const char* name;
        bool ok;
    };
    for (const Case& c : {Case{"localhost", true}, Case{"127.0.0.1", true}, Case{"mail.example.test", false}}) {
        uint16_t port = start_server([](TlsStream& s) -> Task<void> {
            co_await write_text(s, "hi");
            co_await runtime::sleep(200ms);
        });
        auto got = runtime::block_on([](uint16_t port, std::string name) -> Task<Result<std::string>> {
            LW_CO_TRY(auto stream, co_await open(port, name));
            char buf[2];
            LW_CO_TRY(auto n, co_await stream.read_some(asio::buffer(buf), 5s));
            co_return std::string(buf, n);
        }(port, c.name));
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
    uint16_t port = start_server([](TlsStream& s) -> Task<void> { co_await write_text(s, "hi"); });
    auto got = runtime::block_on(open(port, "localhost"));
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find("certificate verify failed"), std::string::npos) << got.error().full();
}

TEST_F(TlsTest, SilentServerTimesOut) {
    auto got = runtime::block_on(open(start_server(nullptr), "localhost"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "TLS handshake with localhost timed out");
}

// The asio stream the test servers use keeps working with the connector too.
TEST_F(TlsTest, AsioStreamHandshake) {
    uint16_t port = start_server([](TlsStream& s) -> Task<void> {
        co_await write_text(s, "hi");
        co_await runtime::sleep(200ms);
    });
    auto got = runtime::block_on([](uint16_t port) -> Task<Result<std::string>> {
        LW_CO_TRY(auto socket, co_await connect_tcp("127.0.0.1", port, 5s));
        LW_CO_TRY(auto context, secure_tls());
        TlsStream stream(std::move(socket), context);
        LW_CO_TRY_VOID(co_await tls_handshake(stream, "localhost", 500ms));
        char buf[2];
        auto [ec, n] = co_await asio::async_read(stream, asio::buffer(buf), runtime::use_tuple);
        if (ec) co_return Error(ec.message());
        co_return std::string(buf, n);
    }(port));
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(*got, "hi");
}

// Every byte arrives in order whatever the reader's buffer, and the end of
// the connection shows only after the last of them, with or without the
// server's close_notify.
TEST_F(TlsTest, ReadsHandOverEveryByteThenTheEnd) {
    const std::string sent = pattern(300'000);
    for (bool close_notify : {true, false}) {
        for (size_t chunk : {size_t(1), size_t(1000), size_t(16'384), size_t(256 * 1024)}) {
            SCOPED_TRACE(fmt::format("chunk {} close_notify {}", chunk, close_notify));
            uint16_t port = start_server([&sent, close_notify](TlsStream& s) -> Task<void> {
                // Pieces of several sizes, some larger than a record.
                size_t at = 0;
                for (size_t piece : {size_t(10), size_t(40'000), size_t(3), size_t(100'000)}) {
                    co_await asio::async_write(s, asio::buffer(sent.data() + at, piece), runtime::use_tuple);
                    at += piece;
                }
                co_await asio::async_write(s, asio::buffer(sent.data() + at, sent.size() - at), runtime::use_tuple);
                if (close_notify) {
                    co_await s.async_shutdown(runtime::use_tuple);
                } else {
                    std::error_code ignored;
                    s.next_layer().close(ignored);
                }
            });
            auto got = read_to_end(port, chunk);
            ASSERT_TRUE(got.ok()) << got.error().full();
            EXPECT_EQ(got->first.size(), sent.size());
            EXPECT_TRUE(got->first == sent);
            EXPECT_EQ(got->second, "Connection closed by the server");
        }
    }
}

// The server's records cut anywhere on the way (in a header, inside a
// body, several records and part of the next in one piece, pieces larger
// than a read takes from the socket at once) still come out whole and in
// order, then the end of the connection.
TEST_F(TlsTest, RecordsCutAnywhereOnTheWayArriveWhole) {
    const std::string sent = pattern(700'000);
    struct Case {
        const char* name;
        std::vector<size_t> pieces;  // the sizes the relay passes on in turn, over and over
        size_t chunk;                // the reader's buffer
    };
    const Case cases[] = {
        {"single bytes and record headers cut", {1, 2, 3, 4, 5, 6, 7, 16'000}, 256 * 1024},
        {"a record and a bit, or a bit short of one", {16'389, 16'400, 16'380, 5}, 1000},
        {"runs of records", {70'000, 123'457}, 30'000},
        {"more than one read takes", {300'000, 600'001}, 256 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t server = start_server([&sent](TlsStream& s) -> Task<void> {
            co_await asio::async_write(s, asio::buffer(sent), runtime::use_tuple);
            co_await s.async_shutdown(runtime::use_tuple);
        });
        // Passes the client's bytes on as they come, and what came of the
        // server's cut in the case's pieces, one write each with a pause
        // after it.
        auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
            runtime::io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const uint16_t relay = acceptor->local_endpoint().port();
        runtime::spawn([](std::shared_ptr<asio::ip::tcp::acceptor> acceptor, uint16_t server,
                          std::vector<size_t> pieces) -> Task<void> {
            auto client = std::make_shared<TcpSocket>(co_await acceptor->async_accept(asio::use_awaitable));
            auto upstream = std::make_shared<TcpSocket>(runtime::io());
            auto [ec] = co_await upstream->async_connect(
                asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server), runtime::use_tuple);
            if (ec) co_return;
            runtime::spawn([](std::shared_ptr<TcpSocket> from, std::shared_ptr<TcpSocket> to) -> Task<void> {
                std::vector<char> buffer(64 * 1024);
                for (;;) {
                    auto [read_ec, n] = co_await from->async_read_some(asio::buffer(buffer), runtime::use_tuple);
                    if (read_ec) co_return;
                    co_await asio::async_write(*to, asio::buffer(buffer.data(), n), runtime::use_tuple);
                }
            }(client, upstream));
            std::vector<char> buffer(1 << 20);
            size_t turn = 0;
            for (;;) {
                auto [read_ec, n] = co_await upstream->async_read_some(asio::buffer(buffer), runtime::use_tuple);
                if (read_ec) break;
                for (size_t at = 0; at < n; ++turn) {
                    const size_t out = std::min(pieces[turn % pieces.size()], n - at);
                    co_await asio::async_write(*client, asio::buffer(buffer.data() + at, out), runtime::use_tuple);
                    at += out;
                    co_await runtime::sleep(1ms);
                }
            }
            std::error_code ignored;
            client->shutdown(asio::socket_base::shutdown_send, ignored);
            co_await runtime::sleep(1s);
        }(acceptor, server, c.pieces));
        auto got = read_to_end(relay, c.chunk);
        ASSERT_TRUE(got.ok()) << got.error().full();
        EXPECT_EQ(got->first.size(), sent.size());
        EXPECT_TRUE(got->first == sent);
        EXPECT_EQ(got->second, "Connection closed by the server");
    }
}

// Records that have all arrived come out of one read, as far as the
// buffer goes, rather than one record per read.
TEST_F(TlsTest, OneReadTakesEveryRecordThere) {
    const std::string sent = pattern(5 * 16'384 + 100);
    struct Case {
        size_t buffer;
        std::vector<size_t> reads;
    };
    for (const Case& c : {Case{256 * 1024, {sent.size()}}, Case{30'000, {30'000, 30'000, sent.size() - 60'000}}}) {
        SCOPED_TRACE(c.buffer);
        uint16_t port = start_server([&sent](TlsStream& s) -> Task<void> {
            co_await asio::async_write(s, asio::buffer(sent), runtime::use_tuple);
            co_await runtime::sleep(3s);
        });
        auto got = runtime::block_on([](uint16_t port, size_t expected, size_t size)
                                         -> Task<Result<std::pair<std::vector<size_t>, std::string>>> {
            LW_CO_TRY(auto socket, co_await connect_tcp("127.0.0.1", port, 5s));
            LW_CO_TRY(auto context, secure_tls());
            TlsSocket tls(std::move(socket), context);
            LW_CO_TRY_VOID(co_await tls_handshake(tls, "localhost", 2s));
            // Wait until every encrypted byte is in the socket: at least as
            // many as were sent, and no more coming.
            size_t there = 0;
            for (int i = 0; i < 500; ++i) {
                co_await runtime::sleep(10ms);
                size_t now = tls.next_layer().available();
                if (now >= expected && now == there) break;
                there = now;
            }
            std::vector<size_t> sizes;
            std::string all;
            std::vector<char> buffer(size);
            while (all.size() < expected) {
                auto [ec, n] = co_await tls.read_some(asio::buffer(buffer));
                if (ec) co_return Error(ec.message());
                sizes.push_back(n);
                all.append(buffer.data(), n);
            }
            co_return std::pair{sizes, all};
        }(port, sent.size(), c.buffer));
        ASSERT_TRUE(got.ok()) << got.error().full();
        EXPECT_EQ(got->first, c.reads);
        EXPECT_TRUE(got->second == sent);
    }
}

// A read that runs out of time hands over nothing and loses nothing: what
// comes later is read whole on the same connection.
TEST_F(TlsTest, ReadTimeLimitLosesNothing) {
    uint16_t port = start_server([](TlsStream& s) -> Task<void> {
        co_await runtime::sleep(600ms);
        co_await write_text(s, "late answer\r\n");
        co_await runtime::sleep(2s);
    });
    auto got = runtime::block_on([](uint16_t port) -> Task<Result<std::vector<std::string>>> {
        LW_CO_TRY(auto stream, co_await open(port, "localhost"));
        std::vector<std::string> seen;
        char buf[64];
        auto [ec, n] = co_await stream.read_some_until(asio::buffer(buf), std::chrono::steady_clock::now() + 100ms);
        seen.push_back(ec == asio::error::timed_out ? "timed out" : ec.message() + " " + std::to_string(n));
        auto short_limit = co_await stream.read_some(asio::buffer(buf), 200ms);
        seen.push_back(short_limit.ok() ? "read" : short_limit.error().message());
        std::string text;
        while (text.find("\r\n") == std::string::npos) {
            LW_CO_TRY(auto m, co_await stream.read_some(asio::buffer(buf), 5s));
            text.append(buf, m);
        }
        seen.push_back(text);
        co_return seen;
    }(port));
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(*got, (std::vector<std::string>{"timed out", "No answer from the server within 1s", "late answer\r\n"}));
}

// A read told how many bytes the caller cannot do without (the rest of a
// literal) waits for them across small records and pauses, over TLS and
// over plain TCP, and never for more than comes: the end of the
// connection, or the time limit when the server falls silent short of
// them, hands over what came, with nothing lost.
TEST_F(TlsTest, ReadsWaitingForTheRestOfALiteralGetEveryByte) {
    const std::string sent = pattern(200'000);
    struct Case {
        const char* name;
        bool tls;
        size_t extra;          // asked for beyond what is sent
        bool close_at_end;     // otherwise the server stays silent
    };
    const Case cases[] = {
        {"tls, exactly what is sent", true, 0, false},
        {"plain, exactly what is sent", false, 0, false},
        {"tls, more than is sent, then the end", true, 50'000, true},
        {"plain, more than is sent, then the end", false, 50'000, true},
        {"tls, more than is sent, then silence", true, 50'000, false},
        {"plain, more than is sent, then silence", false, 50'000, false},
    };
    // Small records and runs of them, with pauses between.
    auto trickle = [&sent](auto& s) -> Task<void> {
        size_t at = 0;
        for (size_t i = 0; at < sent.size(); ++i) {
            const size_t piece = std::min(sent.size() - at, i % 3 == 0 ? size_t(700) : size_t(4096 * (i % 5 + 1)));
            co_await asio::async_write(s, asio::buffer(sent.data() + at, piece), runtime::use_tuple);
            at += piece;
            if (i % 4 == 0) co_await runtime::sleep(2ms);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t port = 0;
        if (c.tls) {
            port = start_server([&trickle, c](TlsStream& s) -> Task<void> {
                co_await trickle(s);
                if (c.close_at_end) co_await s.async_shutdown(runtime::use_tuple);
                else co_await runtime::sleep(3s);
            });
        } else {
            auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
                runtime::io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            port = acceptor->local_endpoint().port();
            runtime::spawn([](std::shared_ptr<asio::ip::tcp::acceptor> acceptor, decltype(trickle)& trickle,
                              bool close_at_end) -> Task<void> {
                auto socket = co_await acceptor->async_accept(asio::use_awaitable);
                co_await trickle(socket);
                if (!close_at_end) co_await runtime::sleep(3s);
            }(acceptor, trickle, c.close_at_end));
        }
        const auto started = std::chrono::steady_clock::now();
        auto got = runtime::block_on([](uint16_t port, bool tls, size_t wanted) -> Task<Result<std::string>> {
            LW_CO_TRY(auto socket, co_await connect_tcp("127.0.0.1", port, 5s));
            Stream stream(std::move(socket));
            if (tls) LW_CO_TRY_VOID(co_await stream.start_tls("localhost", 2s));
            std::string all;
            std::vector<char> buffer(256 * 1024);
            while (all.size() < wanted) {
                auto n = co_await stream.read_some(asio::buffer(buffer), 1s, wanted - all.size());
                if (!n.ok()) co_return n.error().context(fmt::format("after {} bytes", all.size()));
                all.append(buffer.data(), *n);
            }
            co_return all;
        }(port, c.tls, sent.size() + c.extra));
        const auto took = std::chrono::steady_clock::now() - started;
        if (c.extra == 0) {
            ASSERT_TRUE(got.ok()) << got.error().full();
            EXPECT_TRUE(*got == sent);
            // Every wait ended when its bytes had come, not at a time limit.
            EXPECT_LT(took, 900ms);
        } else {
            // The bytes that came were handed over before the read failed.
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().full(),
                      fmt::format("after {} bytes: {}", sent.size(),
                                  c.close_at_end ? "Connection closed by the server"
                                                 : "No answer from the server within 1s"));
        }
    }
}

// Writes larger than the socket takes at once wait for room and arrive whole.
TEST_F(TlsTest, LargeWriteArrivesWhole) {
    const std::string sent = pattern(3 * 1024 * 1024 + 17);
    uint16_t port = start_server([&sent](TlsStream& s) -> Task<void> {
        // Let the client fill every buffer on the way before reading.
        co_await runtime::sleep(300ms);
        std::string got(sent.size(), '\0');
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(got), runtime::use_tuple);
        co_await write_text(s, !ec && got == sent ? "same\r\n" : "different\r\n");
        co_await runtime::sleep(1s);
    });
    auto got = runtime::block_on([](uint16_t port, std::string sent) -> Task<Result<std::string>> {
        LW_CO_TRY(auto stream, co_await open(port, "localhost"));
        LW_CO_TRY_VOID(co_await stream.write_all(asio::buffer(sent), 5s));
        std::string text;
        char buf[64];
        while (text.find("\r\n") == std::string::npos) {
            LW_CO_TRY(auto m, co_await stream.read_some(asio::buffer(buf), 5s));
            text.append(buf, m);
        }
        co_return text;
    }(port, sent));
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(*got, "same\r\n");
}

// The end of a connection, either side's: writing to a server that has gone
// is an error the caller sees (never a signal that ends the program), and
// after our own close nothing reads or writes on the old descriptor.
TEST_F(TlsTest, NothingGoesThroughAfterTheEnd) {
    for (bool server_closes : {true, false}) {
        SCOPED_TRACE(server_closes ? "server closes" : "we close");
        uint16_t port = start_server([](TlsStream& s) -> Task<void> {
            std::error_code ignored;
            s.next_layer().close(ignored);
            co_return;
        });
        auto got = runtime::block_on([](uint16_t port, bool server_closes) -> Task<Result<std::vector<std::string>>> {
            LW_CO_TRY(auto stream, co_await open(port, "localhost"));
            co_await runtime::sleep(200ms);
            if (!server_closes) stream.close();
            const std::string piece(256 * 1024, 'x');
            std::vector<std::string> seen;
            bool write_failed = false;
            for (int i = 0; i < 8 && !write_failed; ++i)
                write_failed = !(co_await stream.write_all(asio::buffer(piece), 2s)).ok();
            seen.push_back(write_failed ? "write failed" : "every write went out");
            char buf[16];
            auto read = co_await stream.read_some(asio::buffer(buf), 2s);
            seen.push_back(read.ok() ? "read" : "read failed");
            co_return seen;
        }(port, server_closes));
        ASSERT_TRUE(got.ok()) << got.error().full();
        EXPECT_EQ(*got, (std::vector<std::string>{"write failed", "read failed"}));
    }
}

}  // namespace
}  // namespace lw::email
