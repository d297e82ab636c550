#include "email/session.hpp"

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::email::session {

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
