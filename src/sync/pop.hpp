// The check of a POP3 account, which the account sync runs in place of its
// IMAP steps. The account's whole store is local: an INBOX and a Sent
// mailbox. A check downloads what it has not downloaded before (by UIDL),
// appends it to the INBOX's mbox file, writes its rows, its download
// history and its index documents, deletes from the server what the
// account's options say is done with, and rewrites mailboxes.json.
//
// Messages are stored in batches (50 messages or 64 MiB) as they arrive;
// once all are stored, one run of the incoming filters (pop_filters.hpp)
// goes over them. Before a new message is downloaded, rules with a
// "serverOptions" action may decide on its headers (TOP) to leave it on the
// server, delete it there unread, or fetch it whatever its size.
#pragma once

#include "base/error.hpp"
#include "runtime.hpp"
#include "storage/config/account.hpp"
#include "storage/mod.hpp"
#include "sync/summary.hpp"

#include <string>
#include <string_view>

namespace lw {
class AppState;
}

namespace lw::sync::pop {

runtime::Task<Result<NewMailSummary>> sync_pop_account(AppState& state, std::string account_id,
                                                       storage::config::AccountConfig account);

// The account's two-entry mailboxes.json (INBOX, then Sent) with their
// counts from the store (0 when it cannot be read). Errors: the folder's,
// "Failed to save the mailbox list: {}".
Result<void> write_mailboxes_json(const storage::StorageManager& storage, std::string_view account_id);

}  // namespace lw::sync::pop
