// The SMTP session against a scripted server on loopback: the command
// order, each refusal with its text, and servers that fall silent or never
// end a line.
#include "email/sasl.hpp"
#include "email/smtp/session.hpp"
#include "scripted_server.hpp"

#include <gtest/gtest.h>

namespace lw::email::smtp {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using test::read;
using test::read_data;
using test::ScriptedServer;
using test::send;
using Strings = std::vector<std::string>;

// Connecting and the handshake get a generous 5 s, so a slow machine does not fail a test there.
// The three waits that the silent-server tests run into get 300 ms, which is where the "within 300
// ms" in the expected errors comes from. Limits not set here, such as the line length, keep their
// defaults.
Limits short_limits() {
    Limits limits;
    limits.connect = limits.handshake = 5s;
    limits.reply = limits.transfer = limits.final_reply = 300ms;
    return limits;
}

// The port comes from the running server, so the server must be constructed first and outlive each
// use of the client.
SmtpClient plain_client(const ScriptedServer& server) {
    return SmtpClient{"127.0.0.1", server.port(), SecurityMode::None, short_limits()};
}

// A greeting and an introduction that the server accepts.
std::vector<test::Step> greeted(std::vector<test::Step> rest) {
    // These steps use up the EHLO and AUTH commands, so the steps in `rest` start at the client's
    // next command, normally MAIL FROM. A test that needs another greeting or EHLO reply has to
    // write out its whole script.
    std::vector<test::Step> steps = {send("220 mail.test ESMTP\r\n"), read(), send("250-mail.test\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n"),
                                     read(), send("235 2.7.0 Authentication successful\r\n")};
    steps.insert(steps.end(), rest.begin(), rest.end());
    return steps;
}
const std::string kEhlo = "EHLO 127.0.0.1";
const std::string kAuth = "AUTH PLAIN AG1lAHNlY3JldA==";  // "\0me\0secret"

// Connects with a password, sends one message and quits.
Result<void> send_one(const SmtpClient& client, std::string sender, Strings recipients, std::string message) {
    // The lambda captures nothing and takes its values as parameters, because a coroutine keeps
    // its parameters in its own frame across suspensions, while captures stay in the lambda
    // object.
    return runtime::block_on([](SmtpClient client, std::string sender, Strings recipients, std::string message) -> Task<Result<void>> {
        // Each step returns its error at once, so after a failed connect or send no QUIT goes out.
        // That is why the refusal cases below expect none in what the server received.
        LW_CO_TRY(auto session, co_await client.connect_password("me", "secret"));
        LW_CO_TRY_VOID(co_await session.send(std::move(sender), std::move(recipients), message));
        co_return co_await session.quit();
    }(client, std::move(sender), std::move(recipients), std::move(message)));
}

// The second recipient is answered with 251 instead of 250, and both must count as accepted.
TEST(SmtpSession, SendsOneMessage) {
    ScriptedServer server(greeted({read(), send("250 2.1.0 Ok\r\n"), read(), send("250 2.1.5 Ok\r\n"), read(),
                                   send("251 2.1.5 will forward\r\n"), read(), send("354 End data with <CR><LF>.<CR><LF>\r\n"),
                                   read_data(), send("250 2.0.0 queued\r\n"), read(), send("221 Bye\r\n")}));
    auto got = send_one(plain_client(server), "me@example.org", {"you@example.org", "fwd@example.org"},
                        "Subject: hi\n\n.dot\nend");
    ASSERT_TRUE(got.ok()) << got.error().full();
    // Commands are recorded without their line ends, the message data with them. The body shows
    // the conversion: bare LF becomes CR LF, ".dot" gains a second dot, and "end" gets the line
    // end it lacked before the closing "." line.
    EXPECT_EQ(server.received(), (Strings{kEhlo, kAuth, "MAIL FROM:<me@example.org>", "RCPT TO:<you@example.org>",
                                          "RCPT TO:<fwd@example.org>", "DATA", "Subject: hi\r\n\r\n..dot\r\nend\r\n.\r\n", "QUIT"}));
}

// The server's words end each error without their line end: it would be
// kept in the outbox's stored error and shown.
TEST(SmtpSession, Refusals) {
    // `error` is compared with the full error text and `sent` with the complete list of received
    // commands, so a case also fails if the client goes on talking after the refusal.
    struct Case {
        const char* what;
        std::vector<test::Step> script;
        Strings recipients;
        std::string error;
        Strings sent;  // what the server received
    };
    // With no recipients the client goes from MAIL FROM straight to DATA and leaves the refusal to
    // the server. The control character case ends after AUTH because all addresses are checked
    // before MAIL FROM: the valid "a@x" ahead of the bad one is not announced either. A multi-line
    // refusal keeps its inner line break and loses only the last one.
    const Case cases[] = {
        {"greeting", {send("554 5.3.2 busy\r\n")}, {"a@x"}, "Unexpected greeting: 554 5.3.2 busy", {}},
        {"EHLO and HELO",
         {send("220 hi\r\n"), read(), send("502 no EHLO\r\n"), read(), send("502-not\r\n502 either\r\n")},
         {"a@x"},
         "HELO failed: 502-not\r\n502 either",
         {kEhlo, "HELO 127.0.0.1"}},
        {"AUTH", {send("220 hi\r\n"), read(), send("250 hi\r\n"), read(), send("535 5.7.8 bad credentials\r\n")}, {"a@x"},
         std::string(sasl::kRefusedCredentials) + " (the server said: AUTH PLAIN failed: 535 5.7.8 bad credentials)",
         {kEhlo, kAuth}},
        {"MAIL FROM", greeted({read(), send("553 no such sender\r\n")}), {"a@x"}, "MAIL FROM failed: 553 no such sender",
         {kEhlo, kAuth, "MAIL FROM:<me@example.org>"}},
        // 252 stops the send; the recipients after it are not tried.
        {"RCPT TO",
         greeted({read(), send("250 ok\r\n"), read(), send("250 ok\r\n"), read(), send("252 cannot verify\r\n")}),
         {"a@x", "b@x", "c@x"},
         "RCPT TO failed for b@x: 252 cannot verify",
         {kEhlo, kAuth, "MAIL FROM:<me@example.org>", "RCPT TO:<a@x>", "RCPT TO:<b@x>"}},
        {"no recipients", greeted({read(), send("250 ok\r\n"), read(), send("554 no valid recipients\r\n")}), {},
         "DATA failed: 554 no valid recipients", {kEhlo, kAuth, "MAIL FROM:<me@example.org>", "DATA"}},
        {"end of data",
         greeted({read(), send("250 ok\r\n"), read(), send("250 ok\r\n"), read(), send("354 go\r\n"), read_data(),
                  send("554 5.7.1 spam\r\n")}),
         {"a@x"},
         "Message rejected: 554 5.7.1 spam",
         {kEhlo, kAuth, "MAIL FROM:<me@example.org>", "RCPT TO:<a@x>", "DATA", "x\r\n.\r\n"}},
        {"control character", greeted({}), {"a@x", "b\n@x"}, "Recipient address contains a control character: \"b\\n@x\"",
         {kEhlo, kAuth}},
        {"closed while waiting", greeted({read(), test::close()}), {"a@x"}, "Invalid SMTP response",
         {kEhlo, kAuth, "MAIL FROM:<me@example.org>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A script plays from its start for one server, so each case needs a fresh one.
        ScriptedServer server(c.script);
        auto got = send_one(plain_client(server), "me@example.org", c.recipients, "x");
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().full(), c.error);
        EXPECT_EQ(server.received(), c.sent);
    }
}

// After HELO the server has listed no capabilities, yet the client still tries AUTH PLAIN. The 500
// answer to QUIT does not turn a finished session into an error; quit needs a reply, not a
// particular code.
TEST(SmtpSession, HeloAfterRefusedEhloAndAnyQuitReply) {
    ScriptedServer server({send("220 hi\r\n"), read(), send("502 no\r\n"), read(), send("250 hello\r\n"), read(),
                           send("235 ok\r\n"), read(), send("500 what\r\n")});
    auto got = runtime::block_on([](SmtpClient client) -> Task<Result<void>> {
        LW_CO_TRY(auto session, co_await client.connect_password("me", "secret"));
        co_return co_await session.quit();
    }(plain_client(server)));
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(server.received(), (Strings{kEhlo, "HELO 127.0.0.1", kAuth, "QUIT"}));
}

// The EHLO reply does not offer STARTTLS, but the client asks for it anyway, since the account
// demands it.
TEST(SmtpSession, StartTlsRefused) {
    ScriptedServer server({send("220 hi\r\n"), read(), send("250 hi\r\n"), read(), send("454 4.7.0 TLS not available\r\n")});
    SmtpClient client = plain_client(server);
    client.security = SecurityMode::StartTls;
    auto got = runtime::block_on(client.connect_password("me", "secret"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().full(), "The server would not start TLS: 454 4.7.0 TLS not available");
    // No AUTH follows the refusal: the client must not fall back to sending the password
    // unencrypted.
    EXPECT_EQ(server.received(), (Strings{kEhlo, "STARTTLS"}));
}

// The refusal depends on the client's security mode alone, and the token must not reach the
// server.
TEST(SmtpSession, OAuth2IsRefusedWithoutEncryption) {
    ScriptedServer server({send("220 hi\r\n")});
    auto got = runtime::block_on(plain_client(server).connect_oauth2("me", "token"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().full(), "OAuth2 needs an encrypted connection; set this account to SSL/TLS or STARTTLS");
    EXPECT_EQ(server.received(), Strings{});
}

// A 334 reply asks the client to continue the exchange. Here it counts as a refusal, and the
// single received command shows that the client does not answer it.
TEST(SmtpSession, Xoauth2ContinuationIsAFailure) {
    ScriptedServer server({read(), send("334 eyJzdGF0dXMiOiI0MDAifQ==\r\n")});
    // The session is built directly on a socket because connect_oauth2 refuses an unencrypted
    // client. This also skips the greeting and EHLO, so the script begins with a read.
    auto got = runtime::block_on([](uint16_t port) -> Task<Result<void>> {
        LW_CO_TRY(auto socket, co_await connect_tcp("127.0.0.1", port, 5s));
        SmtpSession session(LineStream("SMTP", std::move(socket)), short_limits());
        co_return co_await session.auth_xoauth2("me@example.org", "tok");
    }(server.port()));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().full(), "AUTH XOAUTH2 failed: 334 eyJzdGF0dXMiOiI0MDAifQ==");
    EXPECT_EQ(server.received(), Strings{"AUTH XOAUTH2 dXNlcj1tZUBleGFtcGxlLm9yZwFhdXRoPUJlYXJlciB0b2sBAQ=="});
}

// A server that stops answering or never ends a line ends the session
// within its limits instead of holding it.
TEST(SmtpSession, SilentAndEndlessServers) {
    struct Case {
        const char* what;
        std::vector<test::Step> script;
        std::string error;
    };
    // The first two cases run into the `reply` limit and the third into `final_reply`; both are
    // 300 ms here, so the text is the same. In the endless cases bytes keep arriving without a
    // line end, so the length limit has to stop them, whether the line belongs to the greeting or
    // to a later reply.
    const Case cases[] = {
        {"silent before the greeting", {}, "The SMTP server did not answer within 300 ms"},
        {"silent after EHLO", {send("220 hi\r\n"), read()}, "The SMTP server did not answer within 300 ms"},
        {"silent after the message",
         greeted({read(), send("250 ok\r\n"), read(), send("250 ok\r\n"), read(), send("354 go\r\n"), read_data()}),
         "The SMTP server did not answer within 300 ms"},
        {"endless greeting", {test::flood("220 ")}, "The SMTP server sent a line longer than 65536 bytes"},
        {"endless reply", {send("220 hi\r\n"), read(), test::flood("250-")}, "The SMTP server sent a line longer than 65536 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(c.script);
        auto got = send_one(plain_client(server), "me@example.org", {"a@x"}, "x");
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().full(), c.error);
    }
}

// The server accepts DATA and then reads nothing for 10 s. Once the buffers are full the client's
// write stalls, and the `transfer` limit ends it. The error differs from the one for a missing
// reply, so the two waits can be told apart.
TEST(SmtpSession, ServerThatStopsReadingTheMessage) {
    ScriptedServer server(greeted({read(), send("250 ok\r\n"), read(), send("250 ok\r\n"), read(), send("354 go\r\n"),
                                   test::hold(10'000)}));
    // Far more than the socket buffers of both ends hold.
    std::string message(64 * 1024 * 1024, 'x');
    auto got = send_one(plain_client(server), "me@example.org", {"a@x"}, message);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().full(), "The SMTP server did not take the data within 300 ms");
}

// After the long wait allowed for the end-of-data reply, the next reply has
// its own short limit again.
TEST(SmtpSession, EachReplyHasItsOwnLimit) {
    // The 600 ms pause before "250 queued" is longer than the 300 ms `reply` limit but well within
    // the 60 s set for the end-of-data reply, so the send succeeds. The script then reads QUIT and
    // never answers it.
    ScriptedServer server(greeted({read(), send("250 ok\r\n"), read(), send("250 ok\r\n"), read(), send("354 go\r\n"),
                                   test::read_data(), test::hold(600), send("250 queued\r\n"), read()}));
    SmtpClient client = plain_client(server);
    client.limits.final_reply = std::chrono::seconds(60);
    auto started = std::chrono::steady_clock::now();
    auto got = send_one(client, "me@example.org", {"a@x"}, "x");
    // The failure comes from quit, not from the message, which the server had already accepted.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().full(), "The SMTP server did not answer within 300 ms");
    // If QUIT inherited the 60 s limit, the test would run past this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(SmtpSession, EndlessMultiLineReply) {
    std::string lines;
    for (int i = 0; i < 5000; ++i) lines += "250-capability line that goes on\r\n";
    ScriptedServer server({send("220 hi\r\n"), read(), send(lines)});
    Limits limits = short_limits();
    limits.max_reply = 64 * 1024;
    auto got = runtime::block_on(SmtpClient{"127.0.0.1", server.port(), SecurityMode::None, limits}.connect_password("me", "secret"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().full(), "The SMTP server sent a reply longer than 65536 bytes");
}

}  // namespace
}  // namespace lw::email::smtp
