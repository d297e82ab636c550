/*
 * Tries mail server settings over real connections, in three stages. The saved account is looked
 * up when the settings name one, the credentials of each side are then chosen without any input or
 * output, and the chosen plan is carried out against the servers. A TestPlan is all that passes
 * from the choosing stage to the connecting stage, so the rule on where a stored secret may go is
 * settled before a socket opens. A server that fails is reported inside the result; the Result
 * around it fails only when the account cannot be loaded.
 */
#include "accounts/connection_test.hpp"

#include "accounts/manage.hpp"
#include "auth/mod.hpp"
#include "storage/config/record_form.hpp"
#include "base/ascii.hpp"
#include "base/log.hpp"
#include "email/imap/login.hpp"
#include "email/pop3/session.hpp"
#include "email/session.hpp"
#include "email/security.hpp"
#include "email/smtp/session.hpp"
#include "mail_services.hpp"
#include "utf8.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace lw::accounts {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::accounts";

using Sign = SidePlan::Sign;
using storage::config::ServerConfig;

// The limit holds for each step separately, so a slow server that answers every step just in time
// can keep a test running well beyond kTestStepLimit.
email::Limits test_limits() {
    email::Limits limits;
    limits.connect = kTestStepLimit;
    limits.handshake = kTestStepLimit;
    limits.reply = kTestStepLimit;
    limits.transfer = kTestStepLimit;
    limits.final_reply = kTestStepLimit;
    return limits;
}

// The same server as saved: the one a stored secret belongs to.
bool same_server(const ServerConfig& tried, const std::string& tried_login, const ServerConfig& saved,
                 const std::string& saved_login) {
    // All four parts have to match. The login names are compared exactly, so "Ann" and "ann" count
    // as different even on the same host and port.
    return tried.host == saved.host && tried.port == saved.port && tried.security == saved.security &&
           tried_login == saved_login;
}

// Signs in to one server as the plan says and leaves: `leave` ends a
// signed-in session politely, `connect_only` tries the server without
// signing in.
template <typename Client, typename Leave, typename ConnectOnly>
runtime::Task<Result<void>> try_server(const Client& client, const SidePlan& plan, Leave leave,
                                       ConnectOnly connect_only) {
    // Callers must deal with Sign::Refused before they get here: the default branch would treat it
    // like ConnectOnly and reach the server.
    switch (plan.sign) {
    case Sign::Password: {
        LW_CO_TRY(auto session, co_await client.connect_password(plan.login, plan.secret));
        // What `leave` returns becomes the result of the side, so an error while ending the
        // session fails the test even though the sign-in worked.
        co_return co_await leave(std::move(session));
    }
    case Sign::Token: {
        LW_CO_TRY(auto session, co_await client.connect_oauth2(plan.login, plan.secret));
        co_return co_await leave(std::move(session));
    }
    default:
        co_return co_await connect_only(client);
    }
}

runtime::Task<Result<void>> test_incoming(const ConnectionConfig& config, const SidePlan& plan) {
    const ServerConfig& server = config.incoming;
    // Checked first, so a refused side reports this text even if its security setting could not be
    // parsed either.
    if (plan.sign == Sign::Refused) co_return Error(std::string(kStoredSecretElsewhere));
    LW_CO_TRY(email::SecurityMode security, email::parse_security_mode(server.security));
    // The protocol is matched without regard to case, and any value other than "pop3" is tried as
    // IMAP.
    if (ascii::iequals(config.protocol, "pop3")) {
        // The client lives in this coroutine's frame, which stays suspended until try_server is
        // done, so the references passed on remain valid.
        const email::pop3::Pop3Client client{server.host, server.port, security, test_limits()};
        co_return co_await try_server(
            client, plan,
            [](email::pop3::Pop3Session session) -> runtime::Task<Result<void>> { co_return co_await session.quit(); },
            [](const email::pop3::Pop3Client& c) -> runtime::Task<Result<void>> {
                // Dropping the session closes it without QUIT.
                LW_CO_TRY(auto session, co_await c.connect());
                co_return Result<void>();
            });
    }
    const email::imap::ImapClient client{server.host, server.port, security, test_limits()};
    co_return co_await try_server(
        client, plan,
        [](email::imap::ImapSession session) -> runtime::Task<Result<void>> {
            co_return co_await email::imap::ImapSession::logout(std::move(session));
        },
        [](const email::imap::ImapClient& c) -> runtime::Task<Result<void>> { co_return co_await c.test_connection(); });
}

runtime::Task<Result<void>> test_outgoing(const ConnectionConfig& config, const SidePlan& plan) {
    const ServerConfig& server = config.outgoing;
    if (plan.sign == Sign::Refused) co_return Error(std::string(kStoredSecretElsewhere));
    LW_CO_TRY(email::SecurityMode security, email::parse_security_mode(server.security));
    const email::smtp::SmtpClient client{server.host, server.port, security, test_limits()};
    co_return co_await try_server(
        client, plan,
        [](email::smtp::SmtpSession session) -> runtime::Task<Result<void>> { co_return co_await session.quit(); },
        [](const email::smtp::SmtpClient& c) -> runtime::Task<Result<void>> { co_return co_await c.test_connection(); });
}

// The account of `accountId` as saved, with its secret when `with_secret`:
// an id that names no configured account, or one whose settings cannot be
// read, fails as the storage says ("Unknown account: <id>" for one
// without a folder).
Result<SavedAccount> saved_account(MailServices& state, const std::string& id, bool with_secret) {
    {
        // The inner scope gives the configuration lock back before the account's settings and the
        // keyring are read.
        LW_TRY(auto config, state.storage.config.lock());
        const auto& ids = config->config.accounts;
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) return Error::format("Unknown account: {}", id);
    }
    LW_TRY(auto stored, state.storage.load_account(id));
    SavedAccount saved{std::move(stored), std::nullopt};
    if (!with_secret) return saved;
    // A keyring that cannot be read means no credentials, without a word.
    if (auto secret = auth::read_secret(id); secret.ok()) saved.secret = std::move(*secret);
    return saved;
}

}  // namespace

// For a test of the incoming side alone, `outgoing` stays null here, although the result holds
// false for it.
ConnectionTestReport report_of(const ConnectionTestResult& result) {
    ConnectionTestReport out;
    if (result.side != TestSide::Outgoing) out.incoming = result.incoming;
    if (result.side != TestSide::Incoming) out.outgoing = result.outgoing;
    out.error = result.error;
    out.authenticated = result.authenticated;
    return out;
}

// Goes through the report because the plain bools of the result cannot tell an untried side from a
// failed one.
nlohmann::ordered_json to_json(const ConnectionTestResult& result) {
    return storage::config::json_with_nulls(report_of(result));
}

TestPlan plan_test(const ConnectionConfig& config, const std::optional<SavedAccount>& saved) {
    const std::string typed = typed_password(config.password.value_or(""));
    const bool oauth = email::session::uses_oauth2(config.incoming.auth) || email::session::uses_oauth2(config.outgoing.auth);
    // An empty stored secret counts as none, so the test then only connects instead of signing in
    // with an empty password.
    const std::optional<std::string> stored =
        saved && saved->secret && !saved->secret->empty() ? saved->secret : std::nullopt;

    // With OAuth2 on either side only a stored access token counts.
    Sign sign = Sign::ConnectOnly;
    std::string secret;
    bool from_store = false;
    // A typed password wins over the stored one, but is ignored as soon as either side uses
    // OAuth2. The choice is made once for both sides: with OAuth2 on the incoming server alone,
    // the outgoing one is given the token too.
    if (!oauth && !typed.empty()) {
        sign = Sign::Password;
        secret = typed;
    } else if (stored) {
        sign = oauth ? Sign::Token : Sign::Password;
        secret = *stored;
        from_store = true;
    }

    const std::string address(utf8::trim(config.email.value_or("")));
    TestPlan plan;
    plan.incoming.login = config.incoming.login_name(address);
    plan.outgoing.login = config.outgoing.login_name(address);
    // One login name is enough to keep the sign-in for both sides; only when both are empty does
    // the test fall back to connecting.
    if (plan.incoming.login.empty() && plan.outgoing.login.empty()) sign = Sign::ConnectOnly;
    // Says that a sign-in was planned, not that it worked: it is set before the sides are checked
    // for refusal and stays true if a server rejects the login.
    plan.authenticated = sign != Sign::ConnectOnly;

    // Reads `out.login`, so the login names must be filled in first. `saved` is dereferenced only
    // when `from_store` is set, which implies an account. If port 993 was saved and 143 is tried,
    // that side is refused while the other may still sign in.
    auto side = [&](SidePlan& out, const ServerConfig& tried, const ServerConfig& saved_server) {
        out.sign = sign;
        out.secret = secret;
        if (from_store && sign != Sign::ConnectOnly &&
            !same_server(tried, out.login, saved_server, saved_server.login_name(saved->config.email))) {
            out.sign = Sign::Refused;
            out.secret.clear();
        }
    };
    // The empty ServerConfig is never compared, since without a saved account no secret comes from
    // the store.
    side(plan.incoming, config.incoming, saved ? saved->config.incoming : ServerConfig{});
    side(plan.outgoing, config.outgoing, saved ? saved->config.outgoing : ServerConfig{});
    return plan;
}

// Takes the config and plan by value, so the coroutine owns what both sides refer to while they
// run.
runtime::Task<ConnectionTestResult> run_test(ConnectionConfig config, TestPlan plan, TestSide side) {
    using namespace asio::experimental::awaitable_operators;
    ConnectionTestResult result;
    result.side = side;
    result.authenticated = plan.authenticated;
    // This text never reaches the user: errors are collected below only from sides that were
    // tried.
    Result<void> incoming = Error("not tried");
    Result<void> outgoing = Error("not tried");
    if (side == TestSide::Incoming) {
        incoming = co_await test_incoming(config, plan.incoming);
    } else if (side == TestSide::Outgoing) {
        outgoing = co_await test_outgoing(config, plan.outgoing);
    } else {
        // Waits for both sides. A server failure comes back as a Result, not an exception, so one
        // failing side does not cancel the other.
        auto [in, out] = co_await (test_incoming(config, plan.incoming) && test_outgoing(config, plan.outgoing));
        incoming = std::move(in);
        outgoing = std::move(out);
    }
    result.incoming = incoming.ok();
    result.outgoing = outgoing.ok();
    std::string error;
    if (side != TestSide::Outgoing && !incoming.ok()) error = "Incoming: " + incoming.error().message();
    // If both sides fail with "a" and "b", the text is "Incoming: a", a line break, then
    // "Outgoing: b"; if only the outgoing one fails, there is no leading break.
    if (side != TestSide::Incoming && !outgoing.ok())
        error += (error.empty() ? "" : "\n") + ("Outgoing: " + outgoing.error().message());
    if (!error.empty()) result.error = std::move(error);
    LW_INFO("Connection test of {}:{} and {}:{}: incoming {}, outgoing {}", config.incoming.host, config.incoming.port,
            config.outgoing.host, config.outgoing.port, result.incoming ? "passed" : "failed",
            result.outgoing ? "passed" : "failed");
    co_return result;
}

runtime::Task<Result<ConnectionTestResult>> test_connection(MailServices& state, ConnectionConfig config, TestSide side) {
    std::optional<SavedAccount> saved;
    if (config.account_id) {
        // The account's own credentials are read only when the typed
        // settings lack them; its settings must be there all the same.
        const bool oauth =
            email::session::uses_oauth2(config.incoming.auth) || email::session::uses_oauth2(config.outgoing.auth);
        const bool needed = oauth || typed_password(config.password.value_or("")).empty();
        const std::string id = *config.account_id;
        // Settings and keyring are read through spawn_blocking so that the coroutine's thread is
        // not held up. Capturing by reference works because this frame waits for the call to
        // finish.
        LW_CO_TRY(SavedAccount found,
                  co_await runtime::spawn_blocking([&] { return saved_account(state, id, needed); }));
        // An account loaded only to prove that it exists is dropped here, so a typed password is
        // planned without comparing servers.
        if (needed) saved = std::move(found);
    }
    // Has to come before `config` is moved into run_test.
    TestPlan plan = plan_test(config, saved);
    co_return co_await run_test(std::move(config), std::move(plan), side);
}

}  // namespace lw::accounts
