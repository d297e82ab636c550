// The SMTP client against aiosmtpd: the three security modes, AUTH PLAIN
// and XOAUTH2, refusals, multi-line replies and messages that must arrive
// byte for byte.
#include "base64.hpp"
#include "email/session.hpp"
#include "email/sasl.hpp"
#include "email/smtp/session.hpp"
#include "peers.hpp"

#include <gtest/gtest.h>

namespace lw::email::smtp {
namespace {

using runtime::Task;
using test::SmtpPeer;
using Strings = std::vector<std::string>;

// Only implicit TLS has a port of its own. None and StartTls both dial the plain port, because
// STARTTLS begins as a clear connection and is upgraded there.
SmtpClient client_for(const SmtpPeer& peer, SecurityMode mode) {
    uint16_t port = mode == SecurityMode::Tls ? peer.smtps_port() : peer.smtp_port();
    return SmtpClient{test::peer_host, port, mode, {}};
}

enum class Auth { Password, OAuth2 };

// Signs in, sends one message and quits; any step's error is the result.
Result<void> send_one(SmtpClient client, Auth auth, std::string login, std::string secret, Strings recipients,
                      std::string message, std::string sender = "alice@example.test") {
    // The coroutine lambda captures nothing and takes everything by value, so its arguments live
    // in the coroutine frame rather than in the temporary closure. A capture would be reached
    // through the closure object, and would dangle if the task ever outlived it.
    return runtime::block_on([](SmtpClient client, Auth auth, std::string login, std::string secret, Strings recipients,
                                std::string message, std::string sender) -> Task<Result<void>> {
        // One co_await per statement: g++ 12 miscompiles co_await inside a conditional expression.
        auto connecting = auth == Auth::Password ? client.connect_password(login, secret) : client.connect_oauth2(login, secret);
        // The task has a name, so it must be moved into co_await. If signing in fails, the macro
        // returns its error here, and neither send nor quit runs.
        LW_CO_TRY(auto session, co_await std::move(connecting));
        LW_CO_TRY_VOID(co_await session.send(sender, std::move(recipients), message));
        // The result of quit is the result of the whole call, so a failing QUIT makes a case fail
        // even when the message was already accepted.
        co_return co_await session.quit();
    }(std::move(client), auth, std::move(login), std::move(secret), std::move(recipients), std::move(message), std::move(sender)));
}

class SmtpPeerTest : public ::testing::Test {
protected:
    // As a fixture member it is constructed before the test body and destroyed after it, so it is
    // in place for the whole life of the peer and clients that a test creates.
    test::UseTestCa ca_;
};

// OAuth2 without encryption is the one pairing left out here. The client refuses it, which
// SignInFailures checks.
TEST_F(SmtpPeerTest, SendsInEveryModeAndSignIn) {
    struct Case {
        SecurityMode mode;
        Auth auth;
        const char* tls;
        // Serves twice: as the login handed to send_one and as the user name the peer must have
        // recorded for the message.
        std::string user;
    };
    const Case cases[] = {
        {SecurityMode::None, Auth::Password, "none", SmtpPeer::user()},
        {SecurityMode::StartTls, Auth::Password, "starttls", SmtpPeer::user()},
        {SecurityMode::Tls, Auth::Password, "implicit", SmtpPeer::user()},
        {SecurityMode::StartTls, Auth::OAuth2, "starttls", SmtpPeer::token_user()},
        {SecurityMode::Tls, Auth::OAuth2, "implicit", SmtpPeer::token_user()},
    };
    // One peer serves all the cases, so its messages pile up and the newest is the one under test.
    SmtpPeer peer;
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tls + std::string(" ") + c.user);
        std::string secret = c.auth == Auth::Password ? SmtpPeer::password() : SmtpPeer::token();
        auto got = send_one(client_for(peer, c.mode), c.auth, c.user, secret, {"bob@example.test", "carol@example.test"},
                            "Subject: hello\r\n\r\nHi Bob.\r\n");
        ASSERT_TRUE(got.ok()) << got.error().full() << "\n" << peer.log();
        auto messages = peer.messages();
        // The increment sits inside the assertion: the first case expects 1 stored message, the
        // fifth expects 5. It is an ASSERT because back() on an empty or unchanged list would
        // check nothing, or the previous case's message.
        ASSERT_EQ(messages.size(), ++sent);
        const auto& m = messages.back();
        EXPECT_EQ(m.tls, c.tls);
        EXPECT_EQ(m.auth_user, c.user);
        EXPECT_EQ(m.helo, test::peer_host);
        EXPECT_EQ(m.mail_from, "alice@example.test");
        EXPECT_EQ(m.rcpt_to, (Strings{"bob@example.test", "carol@example.test"}));
        // No parameters such as SIZE or BODY may follow the address in MAIL FROM.
        EXPECT_TRUE(m.mail_options.empty());
        EXPECT_EQ(m.content, "Subject: hello\r\n\r\nHi Bob.\r\n");
    }
}

// SMTP ends the data at a line holding a single dot, so the client must double a leading dot and
// the server takes the extra one off. The "dots" case would arrive cut short, or with a dot too
// many, if either side were missed.
TEST_F(SmtpPeerTest, MessagesArriveByteForByte) {
    struct Case {
        const char* what;
        std::string message;
        // Differs from the message in two cases only: a missing final line end is added, and bare
        // line feeds become CRLF. Everything else, 8-bit bytes included, must come back as it went
        // in.
        std::string arrives;
    };
    const Case cases[] = {
        {"dots", "Subject: dots\r\n\r\n.\r\n.leading\r\n..two\r\nmid.dle\r\n", "Subject: dots\r\n\r\n.\r\n.leading\r\n..two\r\nmid.dle\r\n"},
        {"no final line end", "Subject: open\r\n\r\nlast line", "Subject: open\r\n\r\nlast line\r\n"},
        {"bare line feeds", "Subject: lf\n\nbody\n.\n", "Subject: lf\r\n\r\nbody\r\n.\r\n"},
        {"empty line at the end", "Subject: e\r\n\r\nx\r\n\r\n", "Subject: e\r\n\r\nx\r\n\r\n"},
        {"8-bit", "Subject: =?UTF-8?Q?caf=C3=A9?=\r\n\r\ncaf\xc3\xa9\r\n", "Subject: =?UTF-8?Q?caf=C3=A9?=\r\n\r\ncaf\xc3\xa9\r\n"},
    };
    SmtpPeer peer;
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = send_one(client_for(peer, SecurityMode::StartTls), Auth::Password, SmtpPeer::user(), SmtpPeer::password(),
                            {"bob@example.test"}, c.message);
        ASSERT_TRUE(got.ok()) << got.error().full();
        auto messages = peer.messages();
        ASSERT_EQ(messages.size(), ++sent);
        EXPECT_EQ(messages.back().content, c.arrives);
    }
}

TEST_F(SmtpPeerTest, SignInFailures) {
    struct Case {
        const char* what;
        SecurityMode mode;
        Auth auth;
        std::string user, secret;
        // Only the start is compared, since what follows can be the server's own wording.
        std::string error_start;
    };
    const Case cases[] = {
        {"wrong password", SecurityMode::StartTls, Auth::Password, SmtpPeer::user(), "wrong",
         "The server did not accept this username and password. "},
        {"unknown user", SecurityMode::Tls, Auth::Password, "mallory", "x", "The server did not accept this username and password. "},
        // The server's error details come as a 334 challenge, which is the failure.
        {"wrong token", SecurityMode::Tls, Auth::OAuth2, SmtpPeer::token_user(), "ya29.wrong", "AUTH XOAUTH2 failed: 334 "},
        {"OAuth2 in clear", SecurityMode::None, Auth::OAuth2, SmtpPeer::token_user(), SmtpPeer::token(),
         "OAuth2 needs an encrypted connection; set this account to SSL/TLS or STARTTLS"},
    };
    SmtpPeer peer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = send_one(client_for(peer, c.mode), c.auth, c.user, c.secret, {"bob@example.test"}, "x");
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(got.error().full().starts_with(c.error_start)) << got.error().full();
    }
    // Checked once after the loop: no case may have got as far as handing over its message.
    EXPECT_TRUE(peer.messages().empty());
}

TEST_F(SmtpPeerTest, ServerRefusals) {
    // The refusals are handed to the constructor, so they hold for every case below. The cases
    // that test something else use addresses outside both lists.
    test::SmtpOptions options;
    options.refuse_mail_from = {"banned@example.test"};
    options.refuse_rcpt = {"nobody@example.test"};
    SmtpPeer peer(options);
    struct Case {
        const char* what;
        std::string script;
        std::string sender;
        Strings recipients;
        std::string error;  // empty: sent
    };
    // In the "refused recipient" case the bad address stands between two good ones: a single
    // refusal must fail the whole send, name that address, and leave nothing stored for the other
    // two.
    const Case cases[] = {
        {"refused sender", "", "banned@example.test", {"bob@example.test"}, "MAIL FROM failed: 553 "},
        {"refused recipient", "", "alice@example.test", {"bob@example.test", "nobody@example.test", "carol@example.test"},
         "RCPT TO failed for nobody@example.test: 550 "},
        {"multi-line refusal", R"({"rules": [{"command": "RCPT", "reply": "550-5.1.1 No such user\r\n550 5.1.1 Try another"}]})",
         "alice@example.test", {"bob@example.test"},
         "RCPT TO failed for bob@example.test: 550-5.1.1 No such user\r\n550 5.1.1 Try another"},
        // The scripted reply stands in for the server's own, which would have stored the message.
        {"multi-line acceptance", R"({"rules": [{"command": "DATA", "reply": "250-2.0.0 Queued\r\n250 2.0.0 as 42"}]})",
         "alice@example.test", {"bob@example.test"}, ""},
        {"temporary failure after the data", R"({"rules": [{"command": "DATA", "reply": "451 4.3.0 Try again later"}]})",
         "alice@example.test", {"bob@example.test"}, "Message rejected: 451 4.3.0 Try again later"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set anew for every case, with an empty rule list where the case has no script. Otherwise
        // the scripted RCPT refusal would still answer in the cases after it.
        peer.set_script(c.script.empty() ? R"({"rules": []})" : c.script);
        // Counted per case because the peer is shared; a refused send must leave this number as it
        // was.
        size_t before = peer.messages().size();
        auto got = send_one(client_for(peer, SecurityMode::None), Auth::Password, SmtpPeer::user(), SmtpPeer::password(),
                            c.recipients, "Subject: x\r\n\r\ny\r\n", c.sender);
        if (c.error.empty()) {
            EXPECT_TRUE(got.ok()) << got.error().full();
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_TRUE(got.error().full().starts_with(c.error)) << got.error().full();
            EXPECT_EQ(peer.messages().size(), before);
        }
    }
}

TEST_F(SmtpPeerTest, UntrustedCertificateIsRefused) {
    SmtpPeer peer;
    // Constructed after the fixture's ca_ and destroyed before it, so the two nest. The path names
    // no real file, which leaves the client without the authority that signed the peer's
    // certificate.
    test::UseTestCa nobody("/nonexistent/ca.pem");
    struct Case {
        SecurityMode mode;
        // With STARTTLS the handshake comes in the middle of the session and the error names that
        // step. The check both modes share is the search for "certificate verify failed" below.
        std::string error_start;
    };
    for (const Case& c : {Case{SecurityMode::StartTls, "TLS handshake after STARTTLS failed: "}, Case{SecurityMode::Tls, ""}}) {
        auto got = send_one(client_for(peer, c.mode), Auth::Password, SmtpPeer::user(), SmtpPeer::password(), {"b@x.test"}, "x");
        ASSERT_FALSE(got.ok());
        std::string error = got.error().full();
        EXPECT_TRUE(error.starts_with(c.error_start)) << error;
        EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
    }
}

TEST_F(SmtpPeerTest, ConnectionTestWithoutSignIn) {
    SmtpPeer peer;
    for (SecurityMode mode : {SecurityMode::None, SecurityMode::StartTls, SecurityMode::Tls}) {
        // The client is a temporary, which lives until the end of the full expression, so it is
        // still there while block_on runs its task.
        auto got = runtime::block_on(client_for(peer, mode).test_connection());
        EXPECT_TRUE(got.ok()) << got.error().full();
    }
}

TEST_F(SmtpPeerTest, ConnectSmtpRefreshesAStaleTokenOnce) {
    SmtpPeer peer;
    // Shared ownership, because the callback holding the counter is copied along with the account
    // into the coroutine; every copy must count in the same place for the test to read it.
    auto refreshes = std::make_shared<int>(0);
    session::OutgoingSignIn account;
    account.host = test::peer_host;
    account.port = peer.smtps_port();
    account.security = "tls";
    account.auth = "oauth2";
    account.login = SmtpPeer::token_user();
    // The stored token is one the peer refuses, so the session can only come about through
    // refresh_access_token, which supplies the valid one.
    account.read_secret = []() -> Task<Result<std::optional<std::string>>> { co_return std::optional<std::string>("ya29.expired"); };
    account.refresh_access_token = [refreshes]() -> Task<Result<std::string>> {
        ++*refreshes;
        co_return SmtpPeer::token();
    };
    auto got = runtime::block_on([](session::OutgoingSignIn account, Strings recipients) -> Task<Result<void>> {
        LW_CO_TRY(auto session, co_await session::connect_smtp(std::move(account)));
        std::string message = "Subject: t\r\n\r\nt\r\n";
        LW_CO_TRY_VOID(co_await session.send("tokenuser@example.test", std::move(recipients), message));
        co_return co_await session.quit();
    }(account, {"bob@example.test"}));
    ASSERT_TRUE(got.ok()) << got.error().full();
    // Exactly one: zero would mean the stale token was accepted, and two that the refreshed one
    // was not used straight away.
    EXPECT_EQ(*refreshes, 1);
    ASSERT_EQ(peer.messages().size(), 1u);
    EXPECT_EQ(peer.messages()[0].auth_user, SmtpPeer::token_user());
}

// A server that quotes the refused AUTH line: the password or token it
// echoes, raw or in its Base64 payload, never reaches the error text.
TEST_F(SmtpPeerTest, EchoedSecretsNeverReachTheError) {
    struct Case {
        Auth auth;
        // The payload is the Base64 text that the AUTH line carries, built here independently of
        // the client so that the test can look for it in the error.
        std::string user, secret, payload;
        std::string error;
    };
    // PLAIN joins its parts with NUL bytes, which need std::string("\0", 1), since a bare literal
    // would end at the NUL. In the OAuth2 payload the literal is split after \x01, because the "a"
    // of "auth" would otherwise be read as another hex digit.
    const Case cases[] = {
        {Auth::Password, SmtpPeer::user(), SmtpPeer::password(),
         base64::encode(std::string("\0", 1) + SmtpPeer::user() + std::string("\0", 1) + SmtpPeer::password()),
         std::string(sasl::kRefusedCredentials) +
             " (the server said: AUTH PLAIN failed: 535 5.7.8 Refused AUTH PLAIN [redacted] for [redacted])"},
        {Auth::OAuth2, SmtpPeer::token_user(), SmtpPeer::token(),
         base64::encode("user=" + SmtpPeer::token_user() + "\x01" "auth=Bearer " + SmtpPeer::token() + "\x01\x01"),
         "AUTH XOAUTH2 failed: 535 5.7.8 Refused AUTH XOAUTH2 [redacted] for [redacted]"},
    };
    SmtpPeer peer;
    // Each case needs its own script, as the reply quotes that case's secret. Doubled braces are
    // fmt's escape, so {{arg}} reaches the peer as {arg}, its placeholder for the argument of the
    // AUTH line, while the single {} takes the secret.
    for (const Case& c : cases) {
        // The server echoes the line, and the secret decoded from it.
        peer.set_script(fmt::format(R"({{"rules": [{{"command": "AUTH", "reply": "535 5.7.8 Refused AUTH {{arg}} for {}"}}]}})",
                                    c.secret));
        auto got = send_one(client_for(peer, SecurityMode::StartTls), c.auth, c.user, c.secret, {"bob@example.test"},
                            "Subject: x\r\n\r\nx\r\n");
        ASSERT_FALSE(got.ok());
        std::string text = got.error().full();
        EXPECT_EQ(text, c.error);
        EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
        // Twelve Base64 characters stand for the first 9 bytes of the payload. Searching for this
        // prefix also catches an echo that was cut short or only partly redacted.
        EXPECT_EQ(text.find(c.payload.substr(0, 12)), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace lw::email::smtp
