// The configuration manager: the one reader and writer of config.toml and
// of every account's account.toml.
//
// The application state keeps the one ConfigManager behind the
// configuration lock (a lw::Guarded, a blocking mutex). Every reader and
// writer holds that lock for a whole read-change-write sequence, file input
// and output included, and never across a co_await. When the account-folder
// map of the StorageManager is also needed, the configuration lock comes
// first.
//
// Other processes of the program may save the same files at the same time.
// Every write of config.toml or an account.toml holds an advisory lock on a
// lock file beside it (files::FileLock) from reading the file again to
// renaming the new one in place, so no process's change is lost to another's
// stale copy. A file that is a symbolic link is written through: its target
// is replaced, the link stays.
#pragma once

#include "base/error.hpp"
#include "files.hpp"
#include "storage/config/account.hpp"
#include "storage/config/app_config.hpp"
#include "storage/config/lists.hpp"
#include "storage/config/ui.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::storage::config {

class ConfigManager {
public:
    // Loads `<config_folder>/config.toml`, or takes the default
    // configuration when the file does not exist. Writes nothing. An
    // unreadable or malformed file is an error, and is left as it is.
    static Result<ConfigManager> open(const std::filesystem::path& config_folder);

    const std::filesystem::path& config_path() const { return config_path_; }

    // Rewrites config.toml whole from `config`, through a temporary file and
    // a rename. Settings another process saved since this one last read or
    // wrote the file are kept, except under the top-level keys whose value
    // this process changed: those are written as `config` holds them, and
    // `config` then holds what was written. When the file cannot be read or
    // written it keeps its old content and `config` its change, which the
    // next successful save writes. A change the TOML writer cannot write (a
    // null inside a list, an integer beyond 64 bits) is refused: the keys
    // holding such values go back to what the file holds, so they never make
    // a later save fail. Errors name the file.
    Result<void> save();

    // Applies `change` to the settings as they are now (config.toml as
    // another process may have saved it, with this process's unsaved changes
    // laid over it) and writes the result, all under the lock beside the
    // file. `config` takes the result only when it can be written: a failed
    // `change` or a value the writer refuses changes nothing, and a file that
    // cannot be written keeps the change in `config` for the next save.
    Result<void> update(const std::function<Result<void>(AppConfig&)>& change);

    // Reads `<account_folder>/account.toml`. Touches no state of the manager.
    static Result<AccountConfig> load_account(const std::filesystem::path& account_folder);

    // Writes `<account_folder>/account.toml` (creating the folder), then, if
    // the account's id is not yet in `config.accounts`, appends it and saves.
    Result<void> save_account(const std::filesystem::path& account_folder, const AccountConfig& account);

    // Reads `<account_folder>/account.toml`, applies `change` and writes the
    // result, under the lock beside the file, so a change another process
    // makes at the same time is not lost. Returns the account as written;
    // a failed `change` or a refused value writes nothing, and a missing
    // account folder fails as load_account does (and is not made).
    static Result<AccountConfig> update_account(const std::filesystem::path& account_folder,
                                                const std::function<Result<void>(AccountConfig&)>& change);

    // Gives a message one label (a blank or absent label removes its entry); saves.
    Result<void> set_message_label(const std::string& message_id, const std::optional<std::string>& label_id);
    // The same for several messages in order, with one save.
    Result<void> set_message_labels(const std::vector<std::pair<std::string, std::optional<std::string>>>& labels);
    // Stores a message's personality (a blank one removes its entry); saves.
    Result<void> set_message_personality(const std::string& message_id, const std::string& personality);
    Result<void> set_saved_searches(std::vector<SavedSearchRecord> searches);
    // A blank or absent folder resets to the desktop's download folder; saves.
    Result<void> set_attachment_folder(std::optional<std::string> folder);
    // Moves the URL to the newest end of the link history, keeping at most
    // kLinkHistoryLimit entries; saves.
    Result<void> record_link_visit(LinkVisit visit);

    // "<filter id>\x01<sender trimmed and lowercased>".
    static std::string auto_reply_key(std::string_view filter_id, std::string_view sender);

    // The whole program configuration. Read and change it while holding the
    // configuration lock, then call save(), or change it through update().
    AppConfig config;

private:
    // What identifies one version of a file: a write through a rename makes
    // a new inode, and any change moves the times.
    struct Stamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        bool operator==(const Stamp& other) const;
    };

    explicit ConfigManager(std::filesystem::path config_path) : config_path_(std::move(config_path)) {}

    // Reads config.toml again when it is not the version last read or
    // written here, and lays this process's unsaved changes (the top-level
    // keys where `config` differs from `disk_`) over what it holds. Called
    // with the file lock held.
    Result<void> catch_up(const std::filesystem::path& target);
    // The file lock beside config.toml (followed through links), held, and
    // `config` caught up with the file.
    struct Locked {
        std::filesystem::path target;
        files::FileLock lock;
    };
    Result<Locked> lock_and_catch_up();
    // Writes `text` (made from `config`) as config.toml; on success `disk_` is `config`.
    Result<void> write(const std::filesystem::path& target, const std::string& text);

    std::filesystem::path config_path_;
    // config.toml as last read or written by this process, and its stamp
    // (none: not known, read it again).
    AppConfig disk_;
    std::optional<Stamp> disk_stamp_;
};

}  // namespace lw::storage::config
