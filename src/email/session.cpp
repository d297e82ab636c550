#include "email/session.hpp"

#include "auth/mod.hpp"
#include "email/security.hpp"

namespace lw::email::session {

OutgoingSignIn outgoing_sign_in(const storage::config::AccountConfig& account) {
    email::session::OutgoingSignIn sign_in;
    sign_in.host = account.outgoing.host;
    sign_in.port = account.outgoing.port;
    sign_in.security = account.outgoing.security;
    sign_in.auth = account.outgoing.auth;
    sign_in.login = account.outgoing.login_name(account.email);
    sign_in.read_secret = [id = account.id]() -> runtime::Task<Result<std::optional<std::string>>> {
        // The keyring is reached over D-Bus, which blocks.
        co_return co_await runtime::spawn_blocking([&id] { return auth::read_secret(id); });
    };
    return sign_in;
}

runtime::Task<Result<smtp::SmtpSession>> connect_smtp(OutgoingSignIn account) {
    LW_CO_TRY(auto security, parse_security_mode(account.security));
    smtp::SmtpClient client{account.host, account.port, security, account.limits};
    if (!account.read_secret) co_return Error("No secret store to read the account's credentials from");
    LW_CO_TRY(auto secret, co_await account.read_secret());

    if (account.auth != "oauth2") {
        if (!secret) co_return Error("No password stored for account");
        co_return co_await client.connect_password(account.login, std::move(*secret));
    }

    // No refresh is tried when no token is stored at all.
    if (!secret) co_return Error("No OAuth2 access token stored for account");
    auto first = co_await client.connect_oauth2(account.login, std::move(*secret));
    if (first || !account.refresh_access_token) co_return first;
    LW_CO_TRY(auto token, co_await account.refresh_access_token());
    co_return co_await client.connect_oauth2(account.login, std::move(token));
}

}  // namespace lw::email::session
