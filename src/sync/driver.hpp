// The account sync: one account's mailbox list, message headers, flags and
// deletions brought from its IMAP server into the local store. At most one
// sync of an account runs at a time; a second request while one runs is
// skipped and answers at once.
//
// The steps for each mailbox live in mailbox_pass.cpp (header_fetch,
// window_writer and reconcile beside it); what the sync reports is in
// reports.hpp, how it stores headers in persist.hpp.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "email/imap/session.hpp"
#include "runtime.hpp"
#include "storage/config/account.hpp"
#include "storage/mod.hpp"
#include "sync/summary.hpp"

#include <memory>
#include <optional>
#include <string>

namespace lw::auth::oauth2 {
class OAuth2Manager;
}
namespace lw::sync {
struct SyncServices;
}

namespace lw::sync {

// The sync itself. A summary; nothing when another sync of the account is
// running; or the error that ended it.
//
// With `lent`, a signed-in session of the account's server that the caller
// keeps: the sync runs on it instead of connecting (and does not log it
// out), and hands it back when done, replaced by a new one when the sync
// had to reconnect. The new-mail watcher lends its own connection so that
// collecting announced mail costs no sign-in.
runtime::Task<Result<std::optional<NewMailSummary>>> sync_account_inner(
    AppHandle& app, std::shared_ptr<SyncServices> services, std::string account_id, SyncScope scope,
    email::imap::ImapSession* lent = nullptr);

// sync_account_inner, then (unless it was skipped) the closing sync-progress
// event. What the command, the new-mail watcher and the sending path call.
runtime::Task<Result<std::optional<NewMailSummary>>> sync_account_scoped(
    AppHandle& app, std::shared_ptr<SyncServices> services, std::string account_id, SyncScope scope,
    email::imap::ImapSession* lent = nullptr);

// The account's settings, or nothing when the configuration lock is
// poisoned or the account cannot be loaded.
std::optional<storage::config::AccountConfig> load_account_config(storage::StorageManager& storage,
                                                                  std::string_view account_id);

// A new signed-in session with `path` selected (with CONDSTORE when
// `condstore`). Errors: "could not reconnect: {}", "could not reselect {}: {}".
runtime::Task<Result<email::imap::ImapSession>> reconnect(const storage::config::AccountConfig& account,
                                                          std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth,
                                                          std::string path, bool condstore);

// Replaces `session` with a new one from reconnect, after a LOGOUT on the
// old one when `log_out_first` (a planned rebuild). On failure the old
// session stays and the error is reconnect's.
runtime::Task<Result<void>> renew_session(email::imap::ImapSession& session,
                                          const storage::config::AccountConfig& account,
                                          std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth,
                                          std::string path, bool condstore, bool log_out_first);

// Writes learned_messages_per_connection into the account.
Result<void> remember_connection_limit(storage::StorageManager& storage, std::string_view account_id,
                                       uint32_t limit);

// Starts, without waiting, the first sync of a newly added password account
// (everything, as the sync_account command does) and then its new-mail
// watcher, also when the sync failed (logged).
void start_first_sync(AppHandle& app, std::shared_ptr<SyncServices> services, std::string account_id);

}  // namespace lw::sync
