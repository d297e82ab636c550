/*
 * Checks which credentials a connection test would use for the incoming and the outgoing server,
 * without opening a connection. A requested configuration and an optional saved account go into
 * plan_test, which yields one plan per side and a flag for whether credentials are in play. The
 * central rule is that a stored secret is used only where server, login and security match what
 * was saved, whereas a typed password follows the request. The last test covers the JSON form of a
 * finished result.
 */
#include "accounts/connection_test.hpp"

#include <gtest/gtest.h>

namespace lw::accounts {
namespace {

using Sign = SidePlan::Sign;
using storage::config::ServerConfig;

// Both helpers below use these servers, so a request matches the saved account until a case
// changes something.
const ServerConfig kImap{"imap.example.org", 993, "tls", "password", std::nullopt};
const ServerConfig kSmtp{"smtp.example.org", 587, "starttls", "password", std::nullopt};

// By default there is no account, and the address equals the saved one. Passing nullopt as the
// last argument leaves the address out altogether.
ConnectionConfig config(std::optional<std::string> password, std::optional<std::string> account = std::nullopt,
                        std::optional<std::string> email = "me@example.org") {
    ConnectionConfig c;
    c.incoming = kImap;
    c.outgoing = kSmtp;
    c.password = std::move(password);
    c.account_id = std::move(account);
    c.email = std::move(email);
    return c;
}

// Mirrors config() with the same address and servers; only the stored secret varies between cases.
SavedAccount saved(std::optional<std::string> secret) {
    SavedAccount s;
    s.config.id = "acc";
    s.config.email = "me@example.org";
    s.config.incoming = kImap;
    s.config.outgoing = kSmtp;
    s.secret = std::move(secret);
    return s;
}

// Flattens a plan into one string, so a single comparison covers the kind of sign-in, the login
// name and the secret, and a failure prints all three.
std::string describe(const SidePlan& side) {
    switch (side.sign) {
    case Sign::ConnectOnly: return "connect";
    case Sign::Password: return "password " + side.login + "/" + side.secret;
    case Sign::Token: return "token " + side.login + "/" + side.secret;
    case Sign::Refused: return "refused";
    }
    // Not reached for the four enumerators; it gives the function a return value on every path.
    return "?";
}

TEST(ConnectionTestPlan, CredentialsAndLoginNamesByTable) {
    struct Case {
        std::string what;
        ConnectionConfig config;
        std::optional<SavedAccount> saved;
        std::string incoming;
        std::string outgoing;
        bool authenticated;
    };
    // The configuration is taken by value, so a change stays within its own case.
    auto with = [](ConnectionConfig c, auto change) {
        change(c);
        return c;
    };
    // A refusal is decided per side: with incoming port 1993 against the saved 993, incoming is
    // refused while outgoing, still on 587, gets the stored password. Changing the address refuses
    // both, because neither side has a user name and both log in with the address. One side set to
    // oauth2 is enough to put both on the token. A refused side still counts as authenticated,
    // since a credential exists but is withheld.
    const Case cases[] = {
        {"typed password, trimmed", config(" pw \t"), std::nullopt, "password me@example.org/pw",
         "password me@example.org/pw", true},
        {"typed password wins over the stored one", config("typed", "acc"), saved("stored"),
         "password me@example.org/typed", "password me@example.org/typed", true},
        {"only spaces typed: the stored password", config("   ", "acc"), saved("stored"),
         "password me@example.org/stored", "password me@example.org/stored", true},
        {"nothing typed, no account", config(std::nullopt), std::nullopt, "connect", "connect", false},
        {"stored password empty", config(std::nullopt, "acc"), saved(""), "connect", "connect", false},
        {"user names trimmed, address trimmed",
         with(config("pw", std::nullopt, "  me@example.org "),
              [](ConnectionConfig& c) { c.outgoing.username = "  smtp-user "; }),
         std::nullopt, "password me@example.org/pw", "password smtp-user/pw", true},
        {"no address and no user names: no credentials", config("pw", std::nullopt, std::nullopt), std::nullopt,
         "connect", "connect", false},
        {"OAuth2 ignores a typed password without an account",
         with(config("pw"), [](ConnectionConfig& c) { c.incoming.auth = "oauth2"; }), std::nullopt, "connect",
         "connect", false},
        {"OAuth2 takes the stored token for both sides",
         with(config("pw", "acc"), [](ConnectionConfig& c) { c.outgoing.auth = "oauth2"; }), saved("tok"),
         "token me@example.org/tok", "token me@example.org/tok", true},
        {"another incoming port: the stored password stays home",
         with(config(std::nullopt, "acc"), [](ConnectionConfig& c) { c.incoming.port = 1993; }), saved("stored"),
         "refused", "password me@example.org/stored", true},
        {"another outgoing host", with(config(std::nullopt, "acc"), [](ConnectionConfig& c) { c.outgoing.host = "evil.example"; }),
         saved("stored"), "password me@example.org/stored", "refused", true},
        {"another security", with(config(std::nullopt, "acc"), [](ConnectionConfig& c) { c.incoming.security = "none"; }),
         saved("stored"), "refused", "password me@example.org/stored", true},
        {"another user name", with(config(std::nullopt, "acc"), [](ConnectionConfig& c) { c.incoming.username = "bob"; }),
         saved("stored"), "refused", "password me@example.org/stored", true},
        {"another address", config(std::nullopt, "acc", "bob@example.org"), saved("stored"), "refused", "refused", true},
        {"the token goes nowhere else either",
         with(config(std::nullopt, "acc"),
              [](ConnectionConfig& c) {
                  // Only incoming is changed, so outgoing receives the token although its own auth
                  // still says password.
                  c.incoming.auth = "oauth2";
                  c.incoming.host = "evil.example";
              }),
         saved("tok"), "refused", "token me@example.org/tok", true},
        {"a typed password may go anywhere",
         with(config("typed", "acc"), [](ConnectionConfig& c) { c.incoming.port = 1993; }), saved("stored"),
         "password me@example.org/typed", "password me@example.org/typed", true},
    };
    for (const Case& c : cases) {
        // A case without a saved account passes nullopt, so the plan can draw on typed values
        // only.
        TestPlan plan = plan_test(c.config, c.saved);
        EXPECT_EQ(describe(plan.incoming), c.incoming) << c.what;
        EXPECT_EQ(describe(plan.outgoing), c.outgoing) << c.what;
        EXPECT_EQ(plan.authenticated, c.authenticated) << c.what;
    }
}

TEST(ConnectionTestPlan, ResultIsWrittenWithItsKeysInOrder) {
    // The dumped text is compared rather than the parsed value, because only the text shows the
    // key order. The optional last argument names the side that was tried: with TestSide::Outgoing
    // the incoming false is written as null, so an untried side does not look like a failed one.
    EXPECT_EQ(to_json(ConnectionTestResult{true, false, "Outgoing: x", true}).dump(),
              R"({"incoming":true,"outgoing":false,"error":"Outgoing: x","authenticated":true})");
    EXPECT_EQ(to_json(ConnectionTestResult{true, true, std::nullopt, false}).dump(),
              R"({"incoming":true,"outgoing":true,"error":null,"authenticated":false})");
    // One side tried alone: the other is null.
    EXPECT_EQ(to_json(ConnectionTestResult{false, false, "Outgoing: x", true, TestSide::Outgoing}).dump(),
              R"({"incoming":null,"outgoing":false,"error":"Outgoing: x","authenticated":true})");
}

}  // namespace
}  // namespace lw::accounts
