// The local store: account folders and mailbox file names.
//
// Layout under the data folder:
//   accounts/<folder>/account.toml     the account's settings; its id names the account
//   accounts/<folder>/messages.db      the message database
//   accounts/<folder>/mailboxes.json   the mailbox list with cached counts
//   accounts/<folder>/mailboxes/       one mbox file per mailbox
//   accounts/<folder>/attachments/     saved attachment files
#pragma once

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "storage/config/manager.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace lw::storage {

// Account id -> name of its folder under `accounts`.
using FolderMap = std::map<std::string, std::string>;

// Reads the id of the account kept in an account folder (from its
// account.toml); an error when the settings cannot be parsed.
using AccountIdReader = std::function<Result<std::string>(const std::filesystem::path& account_dir)>;

// A mailbox id: "<accountId>:<server path>", or an account id alone for
// the account's INBOX.
struct MailboxId {
    std::string account;
    std::string path;

    friend bool operator==(const MailboxId&, const MailboxId&) = default;
};
MailboxId parse_mailbox_id(std::string_view mailbox_id);

// A file-system-safe folder name for an account id: lower-case ASCII
// letters and digits with "-" between runs of anything else, at most 48
// characters, never empty ("account") nor a reserved device name
// ("account-con").
std::string folder_name_for(std::string_view account_id);

// The mbox file name of a mailbox's server path. A path without ".", "/",
// ":", "\\", NUL and without "_" at either end keeps its name ("INBOX" ->
// "INBOX.mbox", "Sent Items" -> "Sent Items.mbox"). Otherwise each of those
// characters is written as "." and two upper-case hex digits ("a/b" ->
// "a.2Fb.mbox", "_x_" -> ".5Fx.5F.mbox"), so no two paths share a file: a
// "." before ".mbox" appears only in escaped names and decodes uniquely.
// An empty path is the INBOX. Names too long for the file system keep their
// first part and end in a digest of the whole path.
std::string mbox_file_name(std::string_view mailbox_path);

// Maps account ids to folders by reading every account folder under
// `accounts_folder` with `read_id`. Never fails: folders without a readable
// account.toml are skipped silently, ones whose settings do not parse and
// duplicates of an id already found are skipped with a warning.
FolderMap scan_account_folders(const std::filesystem::path& accounts_folder, const AccountIdReader& read_id);

class CachedDatabase;
class DatabaseCache;

// Knows the program's folders and where each account's files lie, and holds
// the configuration behind the configuration lock.
class StorageManager {
public:
    StorageManager(std::filesystem::path config_folder, std::filesystem::path data_folder,
                   config::ConfigManager config, FolderMap folders = {});

    // The configuration lock: held for a whole read-change-write of
    // config.toml or an account.toml, never across a co_await, and taken
    // before the folder map's lock when both are needed.
    Guarded<config::ConfigManager> config;

    const std::filesystem::path& config_folder() const { return config_folder_; }
    const std::filesystem::path& data_folder() const { return data_folder_; }
    std::filesystem::path accounts_folder() const { return data_folder_ / "accounts"; }

    // Where the account's files lie. Pure: nothing is created or checked.
    std::filesystem::path account_dir(std::string_view account_id) const;
    std::filesystem::path database_path(std::string_view account_id) const;
    // The account's message database, for one operation: a connection kept
    // from an earlier operation or a newly opened one; dropping it gives it
    // back. An id without an account folder fails with "Unknown account: <id>".
    Result<CachedDatabase> open_database(std::string_view account_id) const;
    // Closes the account's kept database connections (before its files are
    // removed); ones held now are closed when dropped.
    void close_database(std::string_view account_id) const;
    std::filesystem::path mailbox_dir(std::string_view account_id) const;
    // The mbox file of one mailbox of the account.
    std::filesystem::path mbox_path(std::string_view account_id, std::string_view mailbox_path) const;
    // The mbox file of a mailbox id ("<accountId>:<path>" or an account id).
    std::filesystem::path mbox_path(std::string_view mailbox_id) const;

    // The settings of the account with this id, read from its folder. An id
    // without a folder, and a folder whose settings belong to another
    // account (an account's folder name given as its id), fail as "Unknown
    // account: <id>", so that no command ever acts on one account under
    // another's name. The caller holds the configuration lock where it
    // needs one.
    Result<config::AccountConfig> load_account(std::string_view account_id) const;

    // The folder map, for the account commands. Removing an entry closes
    // the account's kept database connections.
    std::optional<std::string> mapped_folder(std::string_view account_id) const;
    void insert_folder(std::string account_id, std::string folder);
    void remove_folder(std::string_view account_id);
    FolderMap folders() const;

private:
    std::filesystem::path config_folder_;
    std::filesystem::path data_folder_;
    mutable std::shared_mutex folders_mutex_;
    FolderMap folders_;
    std::shared_ptr<DatabaseCache> databases_;
};

}  // namespace lw::storage
