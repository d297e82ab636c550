// The configuration manager: the one reader and writer of config.toml and
// of every account's account.toml.
//
// The application state keeps the one ConfigManager behind the
// configuration lock (a lw::Guarded, a blocking mutex). Every reader and
// writer holds that lock for a whole read-change-write sequence, file input
// and output included, and never across a co_await. When the account-folder
// map of the StorageManager is also needed, the configuration lock comes
// first.
#pragma once

#include "base/error.hpp"
#include "storage/config/account.hpp"
#include "storage/config/app_config.hpp"
#include "storage/config/lists.hpp"
#include "storage/config/ui.hpp"

#include <filesystem>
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
    // a rename. On failure the file keeps its old content and `config` its
    // change, which the next successful save writes.
    Result<void> save() const;

    // Reads `<account_folder>/account.toml`. Touches no state of the manager.
    static Result<AccountConfig> load_account(const std::filesystem::path& account_folder);

    // Writes `<account_folder>/account.toml` (creating the folder), then, if
    // the account's id is not yet in `config.accounts`, appends it and saves.
    Result<void> save_account(const std::filesystem::path& account_folder, const AccountConfig& account);

    // Gives a message one label (a blank or absent label removes its entry); saves.
    Result<void> set_message_label(const std::string& message_id, const std::optional<std::string>& label_id);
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
    // configuration lock, then call save().
    AppConfig config;

private:
    explicit ConfigManager(std::filesystem::path config_path) : config_path_(std::move(config_path)) {}

    std::filesystem::path config_path_;
};

}  // namespace lw::storage::config
