/*
 * Turns an account's settings into a signed-in IMAP, SMTP or POP3 session. The incoming or
 * outgoing server becomes a ServerSignIn, which carries the connection details and two callbacks,
 * one reading the stored secret and one renewing the access token. The connect functions parse the
 * security mode, build their client and hand sign_in_with one lambda for passwords and one for
 * tokens, so that the choice between them and the single retry live in one place. The limits are
 * shared by the whole process and copied into a sign-in when it is built, so a later change
 * reaches only sign-ins built afterwards.
 */
#include "email/session.hpp"

#include "auth/mod.hpp"
#include "base/ascii.hpp"
#include "email/imap/login.hpp"
#include "email/pop3/sign_in.hpp"
#include "email/security.hpp"

#include <mutex>

namespace lw::email::session {
namespace {

// Guards limits_of_accounts, which is read and written only as a whole copy under this lock.
std::mutex limits_mutex;
Limits limits_of_accounts;

std::shared_ptr<const auth::oauth2::OAuth2Manager> or_standard(std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth) {
    if (oauth) return oauth;
    // Built on the first call without a manager and shared by later ones; initialization of a
    // local static runs once even when threads race to it.
    static const auto standard = std::make_shared<const auth::oauth2::OAuth2Manager>();
    return standard;
}

// The key is taken by value so that it lives in the coroutine frame while the blocking job runs;
// the lambda's reference to it depends on that.
runtime::Task<Result<std::optional<std::string>>> read_secret(std::string key) {
    // The keyring is reached over D-Bus, which blocks.
    co_return co_await runtime::spawn_blocking([&key] { return auth::read_secret(key); });
}

ServerSignIn sign_in_for(const storage::config::AccountConfig& account, const storage::config::ServerConfig& server,
                         std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth) {
    ServerSignIn sign_in;
    sign_in.host = server.host;
    sign_in.port = server.port;
    sign_in.security = server.security;
    sign_in.auth = server.auth;
    sign_in.login = server.login_name(account.email);
    sign_in.limits = account_limits();
    // Both callbacks own what they use, a copy of the id here and of the whole account below, so
    // the sign-in can outlive the configuration it was built from.
    sign_in.read_secret = [id = account.id] { return read_secret(id); };
    sign_in.refresh_access_token = [account, oauth = or_standard(std::move(oauth))] {
        return refresh_access_token(account, oauth);
    };
    return sign_in;
}

// The sign-in both protocols share: the secret, then one refresh and one
// more attempt when an OAuth2 attempt fails.
template <typename Session, typename WithPassword, typename WithToken>
runtime::Task<Result<Session>> sign_in_with(ServerSignIn& account, WithPassword with_password, WithToken with_token) {
    if (!account.read_secret) co_return Error("No secret store to read the account's credentials from");
    // A failing secret store ends the sign-in here with its own error, while a store that merely
    // holds no entry gives an empty optional, handled below.
    LW_CO_TRY(auto secret, co_await account.read_secret());

    if (!uses_oauth2(account.auth)) {
        if (!secret) co_return Error("No password stored for account");
        co_return co_await with_password(std::move(*secret));
    }
    // No refresh is tried when no token is stored at all.
    if (!secret) co_return Error("No OAuth2 access token stored for account");
    auto first = co_await with_token(std::move(*secret));
    // Whatever made the first attempt fail leads to the refresh, since the error's kind is not
    // examined. Without a refresh callback the first result stands; if the refresh itself fails,
    // its error is returned in place of the first.
    if (first || !account.refresh_access_token) co_return first;
    LW_CO_TRY(auto token, co_await account.refresh_access_token());
    co_return co_await with_token(std::move(token));
}

}  // namespace

// Case does not matter here, unlike in the security mode: "OAuth2" counts, and any other value
// means password sign-in.
bool uses_oauth2(std::string_view auth) { return ascii::iequals(auth, "oauth2"); }

Limits account_limits() {
    std::lock_guard lock(limits_mutex);
    return limits_of_accounts;
}

void set_account_limits(Limits limits) {
    std::lock_guard lock(limits_mutex);
    limits_of_accounts = limits;
}

ServerSignIn incoming_sign_in(const storage::config::AccountConfig& account,
                              std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth) {
    return sign_in_for(account, account.incoming, std::move(oauth));
}

ServerSignIn outgoing_sign_in(const storage::config::AccountConfig& account,
                              std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth) {
    return sign_in_for(account, account.outgoing, std::move(oauth));
}

// The access token sits under the bare account id, the same key from which sign_in_with reads a
// password. The refresh token has a key of its own: for the id "a1" it is read from
// "a1_oauth2_refresh".
runtime::Task<Result<std::string>> stored_access_token(std::string account_id) {
    LW_CO_TRY(auto token, co_await read_secret(std::move(account_id)));
    if (!token) co_return Error("No OAuth2 access token stored for account");
    co_return std::move(*token);
}

runtime::Task<Result<std::string>> refresh_access_token(storage::config::AccountConfig account,
                                                        std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth) {
    // The provider is checked before the keyring is read or a request is made, so an account
    // without a known one fails early.
    if (!account.oauth2_provider) co_return Error("Account has no OAuth2 provider recorded; cannot refresh");
    oauth = or_standard(std::move(oauth));
    auto provider = oauth->provider(*account.oauth2_provider);
    if (!provider) co_return Error::format("Unknown OAuth2 provider: {}", *account.oauth2_provider);
    LW_CO_TRY(auto refresh, co_await read_secret(account.id + "_oauth2_refresh"));
    if (!refresh) co_return Error("No OAuth2 refresh token stored; re-authorization required");
    LW_CO_TRY(auto tokens, co_await oauth->refresh_token(std::move(*provider), std::move(*refresh)));
    const std::string kept_refresh = tokens.refresh_token.value_or("");
    // The captures by reference hold because this coroutine, which owns the tokens, stays
    // suspended until the job ends. The access token is written first; if that fails, the refresh
    // token is not stored and the caller gets the error instead of the new token.
    LW_CO_TRY_VOID(co_await runtime::spawn_blocking([&]() -> Result<void> {
        // Each entry is written whole by the keyring; the old refresh token
        // stays when the provider sent no new one.
        LW_TRY_VOID(auth::write_secret(account.id, tokens.access_token));
        return auth::store_refresh_token(account.id, kept_refresh);
    }));
    co_return std::move(tokens.access_token);
}

runtime::Task<Result<imap::ImapSession>> connect_imap(ServerSignIn account) {
    // Parsed first, so that an unknown mode fails before any secret is read or connection opened.
    LW_CO_TRY(auto security, parse_security_mode(account.security));
    const imap::ImapClient client{account.host, account.port, security, account.limits};
    // The lambdas refer to the client and the account in this coroutine's frame, which lasts until
    // the awaited sign-in has finished.
    co_return co_await sign_in_with<imap::ImapSession>(
        account, [&](std::string password) { return client.connect_password(account.login, std::move(password)); },
        [&](std::string token) { return client.connect_oauth2(account.login, std::move(token)); });
}

runtime::Task<Result<imap::ImapSession>> connect_imap(const storage::config::AccountConfig& account,
                                                      std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth) {
    // The configuration is needed only while the sign-in is built; the connection then runs on the
    // copies inside it.
    co_return co_await connect_imap(incoming_sign_in(account, std::move(oauth)));
}

runtime::Task<Result<smtp::SmtpSession>> connect_smtp(ServerSignIn account) {
    LW_CO_TRY(auto security, parse_security_mode(account.security));
    smtp::SmtpClient client{account.host, account.port, security, account.limits};
    co_return co_await sign_in_with<smtp::SmtpSession>(
        account, [&](std::string password) { return client.connect_password(account.login, std::move(password)); },
        [&](std::string token) { return client.connect_oauth2(account.login, std::move(token)); });
}

runtime::Task<Result<pop3::Pop3Session>> connect_pop3(ServerSignIn account) {
    LW_CO_TRY(auto security, parse_security_mode(account.security));
    const pop3::Pop3Client client{account.host, account.port, security, account.limits};
    // The token lambda may run twice, so it passes the login as a copy; moving it out would leave
    // the second attempt without a user name.
    co_return co_await sign_in_with<pop3::Pop3Session>(
        account, [&](std::string password) { return client.connect_password(account.login, std::move(password)); },
        [&](std::string token) { return client.connect_oauth2(account.login, std::move(token)); });
}

runtime::Task<Result<pop3::Pop3Session>> connect_pop3(const storage::config::AccountConfig& account,
                                                      std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth) {
    co_return co_await connect_pop3(incoming_sign_in(account, std::move(oauth)));
}

}  // namespace lw::email::session
