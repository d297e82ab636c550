#include "storage/config/manager.hpp"

#include "base/log.hpp"
#include "files.hpp"
#include "storage/config/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lw::storage::config {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::storage::config";

}  // namespace

Result<ConfigManager> ConfigManager::open(const std::filesystem::path& config_folder) {
    ConfigManager manager(config_folder / "config.toml");
    struct stat info {};
    if (::stat(manager.config_path_.c_str(), &info) != 0) {
        // Only a file known to be missing means a first start. Any other
        // failure may hide a real file, which defaults would later replace.
        if (errno == ENOENT || errno == ENOTDIR) {
            LW_INFO("No {} yet; using the default settings", manager.config_path_.string());
            return manager;
        }
        return Error(std::strerror(errno));
    }
    LW_TRY(std::string text, files::read_file(manager.config_path_));
    LW_TRY(manager.config, parse_config_toml(text));
    return manager;
}

Result<void> ConfigManager::save() const {
    LW_TRY(std::string text, config_toml(config));
    return files::write_atomic(config_path_, text);
}

Result<AccountConfig> ConfigManager::load_account(const std::filesystem::path& account_folder) {
    std::filesystem::path path = account_folder / "account.toml";
    LW_TRY(std::string text, files::read_file(path));
    return parse_account_toml(text);
}

Result<void> ConfigManager::save_account(const std::filesystem::path& account_folder, const AccountConfig& account) {
    LW_TRY_VOID(files::create_private_folder(account_folder));
    LW_TRY(std::string text, account_toml(account));
    LW_TRY_VOID(files::write_atomic(account_folder / "account.toml", text));
    if (std::find(config.accounts.begin(), config.accounts.end(), account.id) != config.accounts.end()) return {};
    config.accounts.push_back(account.id);
    return save();
}

Result<void> ConfigManager::set_message_label(const std::string& message_id,
                                              const std::optional<std::string>& label_id) {
    if (label_id && has_non_whitespace(*label_id))
        config.message_labels[message_id] = {*label_id};
    else
        config.message_labels.erase(message_id);
    return save();
}

Result<void> ConfigManager::set_message_personality(const std::string& message_id, const std::string& personality) {
    if (has_non_whitespace(personality))
        config.message_personalities[message_id] = personality;
    else
        config.message_personalities.erase(message_id);
    return save();
}

Result<void> ConfigManager::set_saved_searches(std::vector<SavedSearchRecord> searches) {
    config.saved_searches = std::move(searches);
    return save();
}

Result<void> ConfigManager::set_attachment_folder(std::optional<std::string> folder) {
    if (folder && !has_non_whitespace(*folder)) folder.reset();
    config.attachment_folder = std::move(folder);
    return save();
}

Result<void> ConfigManager::record_link_visit(LinkVisit visit) {
    auto& history = config.link_history;
    std::erase_if(history, [&](const LinkVisit& v) { return v.url == visit.url; });
    history.push_back(std::move(visit));
    if (history.size() > kLinkHistoryLimit)
        history.erase(history.begin(), history.begin() + std::ptrdiff_t(history.size() - kLinkHistoryLimit));
    return save();
}

std::string ConfigManager::auto_reply_key(std::string_view filter_id, std::string_view sender) {
    std::string key(filter_id);
    key += '\x01';
    key += lowercase(trim_whitespace(sender));
    return key;
}

}  // namespace lw::storage::config
