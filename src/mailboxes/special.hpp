// Which mailbox of an account serves as its Sent, Drafts, Trash, Junk and
// Archive folder. Every part of the program that needs one of them (the
// message commands, the filters, emptying the trash) asks here, so they all
// agree: the folder the user chose in the account's settings; else the
// mailbox the server marks with the role's special-use attribute; else the
// first mailbox whose name is one of the role's known names. A mailbox whose
// name merely contains a known name ("Undeleted stuff") never serves.
#pragma once

#include "base/error.hpp"
#include "email/types.hpp"
#include "mailboxes/list.hpp"
#include "special_folders.hpp"
#include "storage/config/account.hpp"
#include "storage/mod.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::mailboxes {

using special_folders::SpecialFolder;

inline constexpr std::array<SpecialFolder, 5> kRoles = {SpecialFolder::Sent, SpecialFolder::Drafts, SpecialFolder::Trash,
                                                        SpecialFolder::Junk, SpecialFolder::Archive};

// "sent", "drafts", "trash", "junk", "archive": the keys of the account's
// special_folders settings and of the front end.
std::string_view role_key(SpecialFolder role);
// The role of a key in any letter case; none for anything else ("inbox").
std::optional<SpecialFolder> role_from_key(std::string_view key);

// The account's configured path for the role, when one is set (not blank).
std::optional<std::string> configured_path(const storage::config::AccountConfig& account, SpecialFolder role);

// The path of the mailbox that serves the role among `mailboxes` (in list
// order); none when nothing does.
std::optional<std::string> find_special_folder(const storage::config::AccountConfig& account, SpecialFolder role,
                                               const std::vector<Mailbox>& mailboxes);
// The same over a live server list.
std::optional<std::string> find_special_folder(const storage::config::AccountConfig& account, SpecialFolder role,
                                               const std::vector<email::types::Mailbox>& listed);

// The account's Trash from its cached mailbox list (load_mailboxes): the
// path, or none when no mailbox serves as the Trash. Errors are the list's.
Result<std::optional<std::string>> resolved_trash(const storage::StorageManager& storage,
                                                  const storage::config::AccountConfig& account);

// The folder of an account the program knows (one in the account map
// whose folder is there). Error: "Unknown account: {}" for any other id,
// whatever folder it might spell: no path is ever made from an id the page
// sent.
Result<std::filesystem::path> known_account_dir(const storage::StorageManager& storage, std::string_view account_id);

// The account's settings, read under the configuration lock (released
// before returning). Errors: "poisoned lock: another task failed inside",
// "Failed to load account: {}" (also for an id not in the account map).
Result<storage::config::AccountConfig> load_account(storage::StorageManager& storage, std::string_view account_id);

// One row of the special-folder answer: the role's key, the path that
// serves it (the role's default name when nothing does) and whether the
// user chose it in the settings.
struct SpecialFolderChoice {
    std::string role;
    std::string path;
    bool chosen = false;

    friend bool operator==(const SpecialFolderChoice&, const SpecialFolderChoice&) = default;
};
Json to_json(const SpecialFolderChoice& choice);

// The five roles in order, from the cached list.
Result<std::vector<SpecialFolderChoice>> special_folder_choices(storage::StorageManager& storage,
                                                                std::string_view account_id);

// Whether `path` names the account's inbox: "INBOX" in any letter case, or
// the mailbox the list types as the inbox.
bool is_inbox(std::string_view path, const std::vector<Mailbox>& mailboxes);

// Stores the path (trimmed) for the role, or forgets the choice when the
// path is absent or blank, in account.toml under the configuration lock.
// Errors: "There is no folder role called "{}"" (before anything is read),
// the lock's, "Failed to load account: {}", the mailbox list's, "This
// account has no mailbox "{}"" (a path the list does not hold), "Failed
// to save the account: {}".
// The Trash is emptied for good, so it can be neither the inbox ("The inbox
// cannot be the Trash") nor a mailbox serving another role (""{}" is
// already the {} folder and cannot be the Trash").
Result<void> set_special_folder(storage::StorageManager& storage, std::string_view account_id, std::string_view role,
                                const std::optional<std::string>& path);

}  // namespace lw::mailboxes

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<mailboxes::SpecialFolderChoice> = record("SpecialFolderChoice",
    required("role", &mailboxes::SpecialFolderChoice::role),
    required("path", &mailboxes::SpecialFolderChoice::path),
    required("chosen", &mailboxes::SpecialFolderChoice::chosen));

}  // namespace lw::storage::config
