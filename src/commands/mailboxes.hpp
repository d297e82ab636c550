// The mailbox commands of the front end's mailbox tree and account
// settings. The work itself is in src/mailboxes.
#pragma once

#include "ipc/command_table.hpp"

namespace lw::commands::mailboxes {

// get_mailboxes {accountId}: the cached list (mailboxes.json), no server contact.
runtime::Task<Result<Json>> get_mailboxes(const ipc::Call& call);
// get_special_folders {accountId}: five {role, path, chosen} rows.
runtime::Task<Result<Json>> get_special_folders(const ipc::Call& call);
// set_special_folder {accountId, role, path?}: stores or clears the choice.
runtime::Task<Result<Json>> set_special_folder(const ipc::Call& call);

// create_mailbox {accountId, name}: the new Mailbox.
runtime::Task<Result<Json>> create_mailbox(const ipc::Call& call);
// delete_mailbox {mailboxId}: null.
runtime::Task<Result<Json>> delete_mailbox(const ipc::Call& call);
// rename_mailbox {mailboxId, newName}: null.
runtime::Task<Result<Json>> rename_mailbox(const ipc::Call& call);
// empty_trash {accountId}: {removed}.
runtime::Task<Result<Json>> empty_trash(const ipc::Call& call);

// compact_mailboxes {accountId}: the CompactReport.
runtime::Task<Result<Json>> compact_mailboxes(const ipc::Call& call);

}  // namespace lw::commands::mailboxes
