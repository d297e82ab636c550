// Trying server settings before (or without) saving them: the incoming
// server (IMAP or POP3), then the outgoing one (SMTP). With credentials each
// side signs in and out again; without, it only connects (TLS included)
// and, where the protocol has one, reads the greeting. Nothing is written.
//
// A stored secret (password or access token) goes only to the servers it
// was saved for: a side whose host, port, security and login name differ
// from the account's saved server needs a typed password, and without one
// it is refused before anything connects.
#pragma once

#include "accounts/records.hpp"
#include "runtime.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace lw {
struct MailServices;
}

namespace lw::accounts {

// Which servers a test tries: both, or one of them alone (the set-up
// wizard tries the two at once and shows each answer as it comes).
enum class TestSide { Both, Incoming, Outgoing };

// Every step of a test (name lookup and connecting, the TLS handshake, each
// reply) gives up after this long: a server that accepts the connection and
// never answers does not hold the test up for minutes.
inline constexpr std::chrono::seconds kTestStepLimit{15};

struct ConnectionTestResult {
    bool incoming = false;
    bool outgoing = false;
    std::optional<std::string> error;  // "Incoming: {}" and "Outgoing: {}", joined by "\n"
    bool authenticated = false;        // the sides had credentials and signed in
    TestSide side = TestSide::Both;    // an untried side is null in the record

    friend bool operator==(const ConnectionTestResult&, const ConnectionTestResult&) = default;
};
// The outcome as the account screens read it: a side not tried is null.
struct ConnectionTestReport {
    std::optional<bool> incoming;
    std::optional<bool> outgoing;
    std::optional<std::string> error;
    bool authenticated = false;
};
ConnectionTestReport report_of(const ConnectionTestResult& result);
// The report's JSON, as the command answers it.
nlohmann::ordered_json to_json(const ConnectionTestResult& result);

// How one side is tried.
struct SidePlan {
    enum class Sign { ConnectOnly, Password, Token, Refused };
    Sign sign = Sign::ConnectOnly;
    std::string login;
    std::string secret;  // the password or access token
};

struct TestPlan {
    SidePlan incoming;
    SidePlan outgoing;
    bool authenticated = false;
};

// The account named by `accountId` as saved, with its stored secret.
struct SavedAccount {
    storage::config::AccountConfig config;
    std::optional<std::string> secret;
};

// The text of a side refused because it would take a stored secret elsewhere.
inline constexpr std::string_view kStoredSecretElsewhere =
    "The saved password is only sent to the account's saved server; type the password to test these settings";

// Chooses the credentials and login names. `saved` is the account of
// `accountId` when the config names one that exists.
TestPlan plan_test(const ConnectionConfig& config, const std::optional<SavedAccount>& saved);

// Runs the plan: the incoming side and the outgoing side at once, or the one
// side asked for.
runtime::Task<ConnectionTestResult> run_test(ConnectionConfig config, TestPlan plan, TestSide side = TestSide::Both);

// The whole test: reads the account of `accountId` and its secret when
// they are needed, plans and runs. An `accountId` that names no account
// (none configured, or its folder gone) fails as "Unknown account: <id>"
// before any server is reached.
runtime::Task<Result<ConnectionTestResult>> test_connection(MailServices& state, ConnectionConfig config,
                                                            TestSide side = TestSide::Both);

}  // namespace lw::accounts

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<accounts::ConnectionTestReport> = record("ConnectionTestReport",
    optional("incoming", &accounts::ConnectionTestReport::incoming),
    optional("outgoing", &accounts::ConnectionTestReport::outgoing),
    optional("error", &accounts::ConnectionTestReport::error),
    required("authenticated", &accounts::ConnectionTestReport::authenticated));

}  // namespace lw::storage::config
