// What a person reads when a mail server cannot be reached as configured:
// each failure says what happened and what to try, with the library's own
// words after it. Against Dovecot on loopback, and a port nothing listens on.
#include "email/imap/login.hpp"
#include "email/pop3/session.hpp"
#include "email/smtp/session.hpp"
#include "peers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace lw::email {
namespace {

using test::DovecotPeer;

class ConnectionErrorsTest : public ::testing::Test {
protected:
    test::UseTestCa ca_;
};

TEST_F(ConnectionErrorsTest, SayWhatHappenedAndWhatToTry) {
    DovecotPeer peer;
    const std::string host = "127.0.0.1";
    struct Case {
        const char* what;
        std::function<runtime::Task<Result<void>>()> attempt;
        std::string starts;    // what the text begins with
        std::string detail;    // the library's words, after it
    };
    const Case cases[] = {
        {"TLS from the start on IMAP's plain port",
         [&]() -> runtime::Task<Result<void>> {
             const imap::ImapClient client{host, peer.imap_port(), SecurityMode::Tls, {}};
             co_return co_await client.test_connection();
         },
         fmt::format("Port {} does not speak TLS; try STARTTLS or ", peer.imap_port()), "(wrong version number"},
        {"TLS from the start on POP3's plain port",
         [&]() -> runtime::Task<Result<void>> {
             const pop3::Pop3Client client{host, peer.pop3_port(), SecurityMode::Tls, {}};
             auto session = co_await client.connect();
             if (!session.ok()) co_return std::move(session).error();
             co_return Result<void>();
         },
         fmt::format("Port {} does not speak TLS; try STARTTLS or ", peer.pop3_port()), "(wrong version number"},
        {"a port nothing listens on",
         [&]() -> runtime::Task<Result<void>> {
             const imap::ImapClient client{host, 1, SecurityMode::Tls, {}};
             co_return co_await client.test_connection();
         },
         "127.0.0.1 refused the connection on port 1: the server is not running, or the port is not its mail port",
         "(Connection refused)"},
        {"SMTP on a port nothing listens on",
         [&]() -> runtime::Task<Result<void>> {
             const smtp::SmtpClient client{host, 1, SecurityMode::StartTls, {}};
             co_return co_await client.test_connection();
         },
         "127.0.0.1 refused the connection on port 1: ", "(Connection refused)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = runtime::block_on(c.attempt());
        ASSERT_FALSE(got.ok());
        const std::string text = got.error().full();
        EXPECT_TRUE(text.starts_with(c.starts)) << text;
        EXPECT_NE(text.find(c.detail), std::string::npos) << text;
    }
    // On the TLS port itself the same settings connect.
    const imap::ImapClient tls_port{host, peer.imaps_port(), SecurityMode::Tls, {}};
    EXPECT_TRUE(runtime::block_on(tls_port.test_connection()).ok());
}

// A certificate the client does not trust, met after STARTTLS (or STLS):
// every protocol's own text names the reason, not only that the handshake
// failed.
TEST_F(ConnectionErrorsTest, AnUntrustedCertificateAfterStarttlsSaysWhy) {
    DovecotPeer dovecot;
    test::SmtpPeer smtp;
    test::TempDir other;
    const std::string script = std::string(LW_SOURCE_DIR) + "/tests/peers/make-test-ca " + other.path().string();
    ASSERT_EQ(std::system(script.c_str()), 0);
    test::UseTestCa untrusted(other / "ca.pem");
    const std::string host = "localhost";
    struct Case {
        const char* what;
        std::function<runtime::Task<Result<void>>()> attempt;
    };
    const Case cases[] = {
        {"IMAP",
         [&]() -> runtime::Task<Result<void>> {
             const imap::ImapClient client{host, dovecot.imap_port(), SecurityMode::StartTls, {}};
             co_return co_await client.test_connection();
         }},
        {"POP3",
         [&]() -> runtime::Task<Result<void>> {
             const pop3::Pop3Client client{host, dovecot.pop3_port(), SecurityMode::StartTls, {}};
             auto session = co_await client.connect();
             if (!session.ok()) co_return std::move(session).error();
             co_return Result<void>();
         }},
        {"SMTP",
         [&]() -> runtime::Task<Result<void>> {
             const smtp::SmtpClient client{host, smtp.smtp_port(), SecurityMode::StartTls, {}};
             co_return co_await client.test_connection();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = runtime::block_on(c.attempt());
        ASSERT_FALSE(got.ok());
        // The outermost text alone, as a status line shows it.
        EXPECT_NE(got.error().message().find("certificate verify failed"), std::string::npos) << got.error().full();
    }
}

}  // namespace
}  // namespace lw::email
