// Opening an account's signed-in POP3 session, with the same settings and
// secrets as its IMAP connection (STARTTLS is STLS here).
#pragma once

#include "email/pop3/session.hpp"
#include "email/session.hpp"

namespace lw::email::session {

// A new, signed-in POP3 session on the account's incoming server. Errors as
// connect_imap's: the security mode, "No password stored for account", the
// token errors, or the POP3 client's.
runtime::Task<Result<pop3::Pop3Session>> connect_pop3(ServerSignIn account);
runtime::Task<Result<pop3::Pop3Session>> connect_pop3(const storage::config::AccountConfig& account,
                                                      std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth = {});

}  // namespace lw::email::session
