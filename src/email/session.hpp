// Opening an account's signed-in connections from its server settings:
// IMAP for the incoming server, SMTP for the outgoing one. With OAuth2, a
// failed sign-in refreshes the access token once and tries again.
#pragma once

#include "auth/oauth2.hpp"
#include "base/error.hpp"
#include "email/imap/session.hpp"
#include "email/line_stream.hpp"
#include "email/smtp/session.hpp"
#include "runtime.hpp"
#include "storage/config/account.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lw::email::session {

// What signing in to one of an account's servers needs: its settings as
// written in the account, and the account's entries in the secret store.
struct ServerSignIn {
    std::string host;
    uint16_t port = 0;
    std::string security;  // "tls", "starttls" or "none"; anything else is refused
    std::string auth;      // "oauth2" in any letter case; anything else signs in with the password
    std::string login;     // the server's user name, else the account's address
    // The account's stored secret: its password, or for OAuth2 its access
    // token; none when nothing is stored.
    std::function<runtime::Task<Result<std::optional<std::string>>>()> read_secret;
    // Obtains a new OAuth2 access token with the stored refresh token and
    // stores it.
    std::function<runtime::Task<Result<std::string>>()> refresh_access_token;
    Limits limits;
};
using OutgoingSignIn = ServerSignIn;

// The time limits and length caps of every connection opened from an
// account's settings (the defaults of Limits unless set; tests shorten them).
Limits account_limits();
void set_account_limits(Limits limits);

// Whether a server's `auth` setting means OAuth2: "oauth2" in any ASCII
// letter case, so a token is never sent as a password.
bool uses_oauth2(std::string_view auth);

// The account's incoming (IMAP) or outgoing (SMTP) server settings, with its
// password or access token read from the secret store (under the account
// id) and, for OAuth2, the refresh through `oauth`.
ServerSignIn incoming_sign_in(const storage::config::AccountConfig& account,
                              std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth = {});
ServerSignIn outgoing_sign_in(const storage::config::AccountConfig& account,
                              std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth = {});

// The secret stored under the account id, as an access token.
// Error: "No OAuth2 access token stored for account", or the keyring's.
runtime::Task<Result<std::string>> stored_access_token(std::string account_id);

// A new access token for the account: the refresh-token grant at its
// provider, then the new access token and the refresh token (the new one,
// else the one used) written to the secret store. Errors: "Account has no
// OAuth2 provider recorded; cannot refresh", "Unknown OAuth2 provider: {}",
// "No OAuth2 refresh token stored; re-authorization required", the token
// endpoint's ("Token refresh failed: {}") or the keyring's.
runtime::Task<Result<std::string>> refresh_access_token(storage::config::AccountConfig account,
                                                        std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth);

// A new, signed-in IMAP session on the account's incoming server. Errors
// as connect_smtp's, or the IMAP client's (a refused LOGIN as advice).
runtime::Task<Result<imap::ImapSession>> connect_imap(ServerSignIn account);
runtime::Task<Result<imap::ImapSession>> connect_imap(const storage::config::AccountConfig& account,
                                                      std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth = {});

// A new, authenticated SMTP session on the account's outgoing server.
// Errors are the failing step's text: "Unknown security mode: {}",
// "No password stored for account", "No OAuth2 access token stored for
// account", the refresh's error, or the SMTP client's.
runtime::Task<Result<smtp::SmtpSession>> connect_smtp(ServerSignIn account);

}  // namespace lw::email::session
