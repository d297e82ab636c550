// Creating, deleting and renaming an account's mailboxes, and emptying its
// Trash. The server changes first (a connection of its own, always logged
// out); only when it agreed does the local store follow: the mbox file the
// store reads for the mailbox id, its attachment folder, the message rows,
// the search index and mailboxes.json. A POP3 account's mailboxes are local
// only, so for it only the local steps run.
//
// Names that could lead a local file out of the account folder (".", ".."
// or a part of the name called so) are refused before any server or disk
// step, for every kind of account.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "email/types.hpp"
#include "mailboxes/list.hpp"
#include "runtime.hpp"
#include "storage/mod.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw {
struct MailServices;
}

namespace lw::mailboxes {

// The folder of a mailbox's saved attachments: the mbox file's name without
// ".mbox", in the account's attachments folder.
std::filesystem::path attachment_folder(const storage::StorageManager& storage, std::string_view account_id,
                                        std::string_view path);

// Refuses a mailbox path whose local file or attachment folder would not be
// a plain entry of the account's folders: ".", "..", or a "/"-separated part
// called so.
Result<void> check_local_name(const storage::StorageManager& storage, std::string_view account_id,
                              std::string_view path);

// Older versions named a mailbox's empty file and attachment folder by
// another rule than the store's (saved as the entry's `localPath`). Removes
// that file and folder of each given entry whose `localPath` is not the
// store's name for its path, when the file is empty, the folder holds
// nothing, and neither is the store's file or folder of a mailbox in
// `kept`.
void remove_stray_files(const storage::StorageManager& storage, std::string_view account_id,
                        const std::vector<Mailbox>& entries, const std::vector<std::string>& kept);

// The server path for a name the user typed, in the namespace the server
// listed: "/" in the name becomes the server's delimiter, and when every
// mailbox but the inbox lives under "INBOX" and the delimiter, the name
// goes there too ("Projects/2024" is "INBOX.Projects.2024"). A name already
// in that namespace is kept.
std::string server_path_for(std::string_view name, const std::vector<email::types::Mailbox>& listed);

// create_mailbox: the new entry (type "custom", zero counts).
runtime::Task<Result<Mailbox>> create_mailbox(MailServices& state, std::string account_id, std::string name);
// delete_mailbox: the mailbox leaves the server and the local store.
runtime::Task<Result<void>> delete_mailbox(MailServices& state, AppHandle* app, std::string mailbox_id);
// rename_mailbox: the mailbox gets the new name on the server; its rows,
// index documents, mbox file, attachment folder and entry follow.
runtime::Task<Result<void>> rename_mailbox(MailServices& state, AppHandle* app, std::string mailbox_id,
                                           std::string new_name);
// The local side of a rename the server made (no server step): the new
// entry, the rows, the mbox file, the attachment folder and the index
// documents move from `old_path` to `new_path`; `name` is the entry's name.
void move_local_mailbox(MailServices& state, const std::string& account_id, const std::string& old_path,
                        const std::string& new_path, const std::string& name);

// At a sync, with the mailboxes the server lists. A rename a stopped
// program left half done (noted before the server was asked) is finished
// when the server lists its new name and not its old one, and forgotten
// otherwise; renames this process is running are left to it. Then, with a
// list that is `complete`, the messages stored under a mailbox the server
// does not list leave the database and the index.
void settle_with_server_list(MailServices& state, const std::string& account_id,
                             const std::vector<email::types::Mailbox>& listed, bool complete);

// empty_trash: every message of the account's resolved Trash is removed on
// the server and locally; answers how many stored messages went.
runtime::Task<Result<std::uint64_t>> empty_trash(MailServices& state, std::string account_id);

}  // namespace lw::mailboxes
