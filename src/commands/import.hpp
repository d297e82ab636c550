// Importing a mail archive into a mailbox of an IMAP account.
#pragma once

#include "import/mailbox_import.hpp"
#include "ipc/command_table.hpp"

#include <optional>
#include <string>

namespace lw::commands::import_archive {

struct ImportArgs {
    std::string account_id;
    std::string mailbox_path;
};

// import_mailbox {accountId, mailboxPath}: the user picks an mbox, .eml,
// PST or OST file in an open-file dialog; what the import did, or null when
// the dialog is cancelled.
runtime::Task<Result<std::optional<mailbox_import::ImportResult>>> import_mailbox(const ipc::Call& call,
                                                                                  ImportArgs args);

}  // namespace lw::commands::import_archive

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<commands::import_archive::ImportArgs> = record("ImportArgs",
    required("accountId", &commands::import_archive::ImportArgs::account_id),
    required("mailboxPath", &commands::import_archive::ImportArgs::mailbox_path));

}  // namespace lw::storage::config
