// Importing a mail archive into a mailbox of an IMAP account.
#pragma once

#include "ipc/command_table.hpp"

namespace lw::commands::import_archive {

// import_mailbox {accountId, mailboxPath}: the user picks an mbox, .eml,
// PST or OST file in an open-file dialog; {imported, failed, errors}, or
// null when the dialog is cancelled.
runtime::Task<Result<Json>> import_mailbox(const ipc::Call& call);

}  // namespace lw::commands::import_archive
