// The mailbox commands of the front end's mailbox tree and account
// settings. The work itself is in src/mailboxes.
#pragma once

#include "ipc/command_table.hpp"
#include "mailboxes/compact.hpp"
#include "mailboxes/list.hpp"
#include "mailboxes/special.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lw::commands::mailboxes {

struct AccountArgs {
    std::string account_id;
};
struct SpecialFolderArgs {
    std::string account_id;
    std::string role;
    std::optional<std::string> path;
};
struct CreateArgs {
    std::string account_id;
    std::string name;
};
struct MailboxArgs {
    std::string mailbox_id;
};
struct RenameArgs {
    std::string mailbox_id;
    std::string new_name;
};
struct TrashEmptied {
    std::uint64_t removed = 0;
};

// get_mailboxes {accountId}: the cached list (mailboxes.json), no server contact.
runtime::Task<Result<std::vector<lw::mailboxes::Mailbox>>> get_mailboxes(const ipc::Call& call, AccountArgs args);
// get_special_folders {accountId}: five {role, path, chosen} rows.
runtime::Task<Result<std::vector<lw::mailboxes::SpecialFolderChoice>>> get_special_folders(const ipc::Call& call,
                                                                                         AccountArgs args);
// set_special_folder {accountId, role, path?}: stores or clears the choice.
runtime::Task<Result<std::nullptr_t>> set_special_folder(const ipc::Call& call, SpecialFolderArgs args);
// create_mailbox {accountId, name}: the new Mailbox.
runtime::Task<Result<lw::mailboxes::Mailbox>> create_mailbox(const ipc::Call& call, CreateArgs args);
// delete_mailbox {mailboxId}: null.
runtime::Task<Result<std::nullptr_t>> delete_mailbox(const ipc::Call& call, MailboxArgs args);
// rename_mailbox {mailboxId, newName}: null.
runtime::Task<Result<std::nullptr_t>> rename_mailbox(const ipc::Call& call, RenameArgs args);
// empty_trash {accountId}: {removed}.
runtime::Task<Result<TrashEmptied>> empty_trash(const ipc::Call& call, AccountArgs args);
// compact_mailboxes {accountId}: the CompactReport.
runtime::Task<Result<lw::mailboxes::CompactReport>> compact_mailboxes(const ipc::Call& call, AccountArgs args);

}  // namespace lw::commands::mailboxes

namespace lw::storage::config {

namespace mailbox_commands = commands::mailboxes;

template <>
inline constexpr auto fields_of<mailbox_commands::AccountArgs> =
    record("AccountArgs", required("accountId", &mailbox_commands::AccountArgs::account_id));
template <>
inline constexpr auto fields_of<mailbox_commands::SpecialFolderArgs> = record("SpecialFolderArgs",
    required("accountId", &mailbox_commands::SpecialFolderArgs::account_id),
    required("role", &mailbox_commands::SpecialFolderArgs::role),
    optional("path", &mailbox_commands::SpecialFolderArgs::path));
template <>
inline constexpr auto fields_of<mailbox_commands::CreateArgs> = record("CreateArgs",
    required("accountId", &mailbox_commands::CreateArgs::account_id),
    required("name", &mailbox_commands::CreateArgs::name));
template <>
inline constexpr auto fields_of<mailbox_commands::MailboxArgs> =
    record("MailboxArgs", required("mailboxId", &mailbox_commands::MailboxArgs::mailbox_id));
template <>
inline constexpr auto fields_of<mailbox_commands::RenameArgs> = record("RenameArgs",
    required("mailboxId", &mailbox_commands::RenameArgs::mailbox_id),
    required("newName", &mailbox_commands::RenameArgs::new_name));
template <>
inline constexpr auto fields_of<mailbox_commands::TrashEmptied> =
    record("TrashEmptied", required("removed", &mailbox_commands::TrashEmptied::removed));

}  // namespace lw::storage::config
