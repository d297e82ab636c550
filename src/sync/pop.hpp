// The check of a POP3 account, which the account sync runs in place of its
// IMAP steps. The account's whole store is local: an INBOX and a Sent
// mailbox. A check downloads what it has not downloaded before (by UIDL),
// appends it to the INBOX's mbox file, writes its rows and its download
// history, hands their index documents to the index catch-up (which writes
// them off the check's way), deletes from the server what the account's
// options say is done with, and rewrites mailboxes.json.
//
// Messages are appended in batches (50 messages or 64 MiB), and every
// appended batch waiting is put on disk with one sync and recorded in one
// transaction; once the last batch is stored, the incoming filters
// (pop_filters.hpp) run over all of them. Server Options rules (which may leave a message on the server or
// delete it unread) are decided on each new message's headers, read with
// TOP, before it is downloaded; TOP is sent only when such a rule exists.
// Every new message's size is asked (LIST) before any download: an answer
// that runs far past its message's size is cut off there, whatever the
// account's options.
#pragma once

#include "base/error.hpp"
#include "runtime.hpp"
#include "storage/config/account.hpp"
#include "storage/mod.hpp"
#include "sync/summary.hpp"

#include <string>
#include <string_view>

namespace lw::sync {
struct SyncServices;
}

namespace lw::sync::pop {

runtime::Task<Result<NewMailSummary>> sync_pop_account(SyncServices& state, std::string account_id,
                                                       storage::config::AccountConfig account);

}  // namespace lw::sync::pop
