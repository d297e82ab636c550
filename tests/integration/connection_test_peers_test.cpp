// test_connection through the command table against Dovecot (IMAP and
// POP3) and the SMTP peer, and the saved password kept to the saved servers.
#include "accounts/connection_test.hpp"
#include "app_twin.hpp"
#include "keyring_peer.hpp"
#include "peers.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lw {
namespace {

// One side of an account's configuration, as the command takes it. The security text is passed on
// unchanged, so a row can send a spelling the command refuses.
Json server(uint16_t port, const std::string& security, const std::string& auth = "password") {
    return {{"host", "localhost"}, {"port", port}, {"security", security}, {"auth", auth}};
}

// A TCP port on 127.0.0.1 that listens and tells whether anyone connected.
class Listener {
public:
    // The address is zeroed, so bind gets port 0 and the kernel picks a free port, which
    // getsockname then reads back. The kernel completes connections for a listening socket by
    // itself, so a client can connect although nothing has called accept; it then waits for a
    // greeting that doesn't come.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("no listening socket");
        port_ = ntohs(address.sin_port);
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Listener() { ::close(fd_); }
    uint16_t port() const { return port_; }
    bool connected() const {
        // The socket doesn't block, so accept fails at once when nobody is waiting. A success
        // takes that connection off the queue and closes it, so a second call reports on the next
        // client, not the same one.
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return false;
        ::close(client);
        return true;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A port nothing listens on.
uint16_t closed_port() {
    // The port number is copied before the destructor closes the socket, so the caller gets a port
    // that was free a moment ago and has lost its listener.
    Listener gone;
    return gone.port();
}

class ConnectionTestPeers : public ::testing::Test {
protected:
    // Sends no side, so both are tried. If the command itself fails, the result is a null Json;
    // looking up a member of that gives null, so the caller's checks fail without a crash.
    Json test(const Json& config) {
        auto answer = twin_.invoke("test_connection", {{"config", config}});
        EXPECT_TRUE(answer.ok()) << answer.error().full();
        return answer.ok() ? *answer : Json();
    }

    // Members are built in this order and destroyed in reverse. The test CA is set up before the
    // peers and outlives the application, and home_ has to exist before twin_ is built from it.
    test::UseTestCa ca_;
    test::DovecotPeer dovecot_;
    test::SmtpPeer smtp_;
    test::TempDir home_;
    test::AppTwin twin_{home_};
};

TEST_F(ConnectionTestPeers, SidesByTable) {
    const std::string user = test::DovecotPeer::user();
    const std::string password = test::DovecotPeer::password();
    const uint16_t nowhere = closed_port();
    struct Row {
        std::string what;
        Json config;
        bool incoming;
        bool outgoing;
        // Tells whether credentials were used, not whether they were accepted: the row with the
        // wrong password expects true here and false for both sides.
        bool authenticated;
        std::string error;  // the start of the error text; empty: null
    };
    auto config = [&](std::string protocol, Json incoming, Json outgoing, std::optional<std::string> typed) {
        Json c = {{"protocol", protocol}, {"incoming", incoming}, {"outgoing", outgoing}, {"email", user}};
        // Without a typed password the key is left out altogether. The row that types two spaces
        // does send the key, and still expects a test that only connects.
        if (typed) c["password"] = *typed;
        return c;
    };
    // The sides are judged separately: a row where one fails still expects the other's own result.
    // The row with POP3 on the IMAP port fails because an IMAP greeting starts with "* OK" and a
    // POP3 one with "+OK". It needs no password, as the greeting comes before any login.
    const Row rows[] = {
        {"IMAP and SMTP over TLS", config("imap", server(dovecot_.imaps_port(), "tls"), server(smtp_.smtps_port(), "tls"), password),
         true, true, true, ""},
        {"STARTTLS, typed password with spaces around it",
         config("imap", server(dovecot_.imap_port(), "starttls"), server(smtp_.smtp_port(), "starttls"), " " + password + "\n"),
         true, true, true, ""},
        {"plain", config("imap", server(dovecot_.imap_port(), "none"), server(smtp_.smtp_port(), "none"), password), true,
         true, true, ""},
        {"POP3 in capitals over TLS",
         config("POP3", server(dovecot_.pop3s_port(), "tls"), server(smtp_.smtps_port(), "tls"), password), true, true,
         true, ""},
        {"POP3 with STLS", config("pop3", server(dovecot_.pop3_port(), "starttls"), server(smtp_.smtp_port(), "none"), password),
         true, true, true, ""},
        {"\"pop\" is IMAP", config("pop", server(dovecot_.imaps_port(), "tls"), server(smtp_.smtps_port(), "tls"), password),
         true, true, true, ""},
        {"connect only, TLS", config("imap", server(dovecot_.imaps_port(), "tls"), server(smtp_.smtps_port(), "tls"), std::nullopt),
         true, true, false, ""},
        {"connect only, STARTTLS",
         config("imap", server(dovecot_.imap_port(), "starttls"), server(smtp_.smtp_port(), "starttls"), std::nullopt), true,
         true, false, ""},
        {"connect only, POP3 plain", config("pop3", server(dovecot_.pop3_port(), "none"), server(smtp_.smtp_port(), "none"), "  "),
         true, true, false, ""},
        {"connect only, POP3 on the IMAP port reads no POP3 greeting",
         config("pop3", server(dovecot_.imap_port(), "none"), server(smtp_.smtp_port(), "none"), std::nullopt), false, true,
         false, "Incoming: "},
        {"OAuth2 without an account: no credentials on either side",
         config("imap", server(dovecot_.imaps_port(), "tls", "oauth2"), server(smtp_.smtps_port(), "tls"), password), true,
         true, false, ""},
        {"wrong password: both sides fail",
         config("imap", server(dovecot_.imaps_port(), "tls"), server(smtp_.smtps_port(), "tls"), "wrong"), false, false,
         true, "Incoming: The server did not accept this username and password."},
        {"outgoing unreachable", config("imap", server(dovecot_.imaps_port(), "tls"), server(nowhere, "tls"), password),
         true, false, true, "Outgoing: "},
        {"security names are exact",
         config("imap", server(dovecot_.imaps_port(), "TLS"), server(smtp_.smtps_port(), "tls"), password), false, true,
         true, "Incoming: Unknown security mode: TLS"},
    };
    for (const Row& row : rows) {
        Json result = test(row.config);
        EXPECT_EQ(result["incoming"], row.incoming) << row.what << ": " << result.dump();
        EXPECT_EQ(result["outgoing"], row.outgoing) << row.what << ": " << result.dump();
        EXPECT_EQ(result["authenticated"], row.authenticated) << row.what;
        if (row.error.empty()) {
            EXPECT_TRUE(result["error"].is_null()) << row.what << ": " << result.dump();
        } else {
            // Stops the test here, because reading a null as a string on the next line would
            // throw.
            ASSERT_TRUE(result["error"].is_string()) << row.what;
            // rfind with position 0 looks at the start alone, so this is a prefix check; the rest
            // of the text may vary.
            EXPECT_EQ(result["error"].get<std::string>().rfind(row.error, 0), 0u) << row.what << ": " << result.dump();
        }
    }
    // Both sides failing: one line each, the incoming first.
    Json both = test(config("imap", server(nowhere, "tls"), server(nowhere, "none"), std::nullopt));
    const std::string error = both["error"];
    EXPECT_EQ(error.rfind("Incoming: ", 0), 0u) << error;
    EXPECT_NE(error.find("\nOutgoing: "), std::string::npos) << error;
}

// One side at a time, for a window that shows each answer as it comes: the
// other side is null and untried. A server that takes the connection and
// never says a word is given up within the step limit, not after minutes.
TEST_F(ConnectionTestPeers, OneSideAloneAndASilentServerGivenUp) {
    const std::string password = test::DovecotPeer::password();
    // With security "none" there is no TLS handshake to fail, so the client's wait is for the
    // server's first line.
    Listener silent;
    Json config = {{"protocol", "imap"},
                   {"incoming", server(dovecot_.imaps_port(), "tls")},
                   {"outgoing", server(silent.port(), "none")},
                   {"email", test::DovecotPeer::user()},
                   {"password", password}};
    // Both calls send the same configuration and differ only in the side, so a null must come from
    // the choice of side, not from a server left out.
    auto side = [&](const char* which) {
        auto answer = twin_.invoke("test_connection", {{"config", config}, {"side", which}});
        EXPECT_TRUE(answer.ok()) << answer.error().full();
        return answer.ok() ? *answer : Json();
    };
    Json incoming = side("incoming");
    EXPECT_EQ(incoming["incoming"], true) << incoming.dump();
    EXPECT_TRUE(incoming["outgoing"].is_null()) << incoming.dump();
    EXPECT_TRUE(incoming["error"].is_null()) << incoming.dump();
    // The configuration did name this port, so an empty queue shows that the outgoing server was
    // skipped rather than tried and left out of the answer.
    EXPECT_FALSE(silent.connected()) << "the outgoing side was not tried";

    const auto started = std::chrono::steady_clock::now();
    Json outgoing = side("outgoing");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(outgoing["incoming"].is_null()) << outgoing.dump();
    EXPECT_EQ(outgoing["outgoing"], false) << outgoing.dump();
    EXPECT_EQ(outgoing.value("error", "").rfind("Outgoing: ", 0), 0u) << outgoing.dump();
    // The lower bound shows that the step limit ended the wait, not an early failure such as a
    // refused connection; one second allows for timing differences. The upper bound leaves ten
    // seconds for a busy machine.
    EXPECT_GE(took, accounts::kTestStepLimit - std::chrono::seconds(1));
    EXPECT_LT(took, accounts::kTestStepLimit + std::chrono::seconds(10)) << "a silent server held the test up";

    // An unknown side fails the command itself, unlike an unreachable server, which gives a normal
    // answer with an error text inside.
    auto wrong = twin_.invoke("test_connection", {{"config", config}, {"side", "sideways"}});
    EXPECT_FALSE(wrong.ok());
}

TEST_F(ConnectionTestPeers, TheSavedPasswordGoesOnlyToTheSavedServers) {
    test::KeyringPeer::shared();
    // The same two values are saved with the account and sent in the first test, so host, port,
    // security and auth agree exactly.
    const Json incoming = server(dovecot_.imaps_port(), "tls");
    const Json outgoing = server(smtp_.smtps_port(), "tls");
    auto added = twin_.invoke("add_account", {{"account",
                                               {{"name", "Saved"},
                                                {"email", test::DovecotPeer::user()},
                                                {"protocol", "imap"},
                                                {"incoming", incoming},
                                                {"outgoing", outgoing},
                                                {"password", test::DovecotPeer::password()},
                                                {"enabled", true}}}});
    ASSERT_TRUE(added.ok()) << added.error().full();
    const Json id = (*added)["id"];

    // No password is sent, just the account's id, so the authenticated result below has to come
    // from the saved one.
    Json same = test({{"incoming", incoming}, {"outgoing", outgoing}, {"email", test::DovecotPeer::user()}, {"accountId", id}});
    // Comparing the whole object also catches a member that is missing or unexpected.
    EXPECT_EQ(same, (Json{{"incoming", true}, {"outgoing", true}, {"error", nullptr}, {"authenticated", true}}));

    Listener elsewhere;
    // Only the port differs from the saved incoming server; host and security are the same. That
    // alone must be enough to withhold the saved password.
    Json moved = test({{"incoming", server(elsewhere.port(), "tls")},
                       {"outgoing", outgoing},
                       {"email", test::DovecotPeer::user()},
                       {"accountId", id}});
    EXPECT_EQ(moved["incoming"], false);
    // The outgoing server is still the saved one, so it logs in as before: a changed server on one
    // side doesn't block the other.
    EXPECT_EQ(moved["outgoing"], true);
    EXPECT_EQ(moved["error"], "Incoming: " + std::string(accounts::kStoredSecretElsewhere));
    EXPECT_FALSE(elsewhere.connected()) << "refused before connecting";
}

}  // namespace
}  // namespace lw
