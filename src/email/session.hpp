// Opening an account's signed-in connections from its server settings.
#pragma once

#include "base/error.hpp"
#include "email/line_stream.hpp"
#include "email/smtp/session.hpp"
#include "runtime.hpp"
#include "storage/config/account.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace lw::email::session {

// What signing in to an account's outgoing server needs: its settings as
// written in the account, and the account's entries in the secret store.
struct OutgoingSignIn {
    std::string host;
    uint16_t port = 0;
    std::string security;  // "tls", "starttls" or "none"
    std::string auth;      // "oauth2"; anything else signs in with the password
    std::string login;     // the server's user name, else the account's address
    // The account's stored secret: its password, or for OAuth2 its access
    // token; none when nothing is stored.
    std::function<runtime::Task<Result<std::optional<std::string>>>()> read_secret;
    // Obtains a new OAuth2 access token with the stored refresh token and
    // stores it.
    std::function<runtime::Task<Result<std::string>>()> refresh_access_token;
    Limits limits;
};

// The account's outgoing server settings with its password or access token
// read from the secret store (under the account id). No token refresh yet:
// OAuth2 sign-in comes with the account commands.
OutgoingSignIn outgoing_sign_in(const storage::config::AccountConfig& account);

// A new, authenticated SMTP session on the account's outgoing server. With
// OAuth2, a failed sign-in refreshes the access token once and tries again,
// returning that second outcome. Errors are the failing step's text:
// "Unknown security mode: {}", "No password stored for account",
// "No OAuth2 access token stored for account", the refresh's error, or the
// SMTP client's.
runtime::Task<Result<smtp::SmtpSession>> connect_smtp(OutgoingSignIn account);

}  // namespace lw::email::session
