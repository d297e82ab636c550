/*
 * Keeps the settings in memory in step with config.toml, which other processes may also write, and
 * reads and writes the account files. `config` holds the live settings, `disk_` the contents last
 * read from or written to the file, and `disk_stamp_` how the file looked then; what differs
 * between the first two is this process's unsaved change. A save or update takes the file lock,
 * merges in what others wrote, makes the text and only then writes. The setters all go through
 * `update`, so they share its handling of locks and failures.
 */
#include "storage/config/manager.hpp"

#include "base/log.hpp"
#include "files.hpp"
#include "utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

namespace lw::storage::config {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::storage::config";

Error could_not(std::string_view action, const std::filesystem::path& path, const Error& cause) {
    return cause.context(fmt::format("Could not {} {}", action, path.string()));
}

// The stamp of the file at `path`; an absent file has a stamp too.
template <typename Stamp>
Result<Stamp> stamp_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return Stamp{};
        return Error(std::strerror(errno));
    }
    return Stamp{true, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

// `base` with every top-level key where `mine` differs from `was` taken from `mine`.
AppConfig laid_over(AppConfig base, const AppConfig& was, const AppConfig& mine) {
    // A three-way merge by whole top-level keys. With `was` {a=1, b=1}, `mine` {a=2, b=1} and
    // `base` {a=1, b=3} the result is {a=2, b=3}. A key that is itself a map or list is not merged
    // inside: if `mine` changed one entry, its whole value is taken.
    std::apply(
        [&](const auto&... field) {
            auto take = [&](const auto& f) {
                if (!(mine.*(f.member) == was.*(f.member))) base.*(f.member) = mine.*(f.member);
            };
            (take(field), ...);
        },
        fields_of<AppConfig>.fields);
    return base;
}

}  // namespace

bool ConfigManager::Stamp::operator==(const Stamp& other) const {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    // Two absent files count as the same, whatever the other members hold; an absent and a present
    // one never do.
    if (!exists || !other.exists) return exists == other.exists;
    return device == other.device && inode == other.inode && size == other.size && same(modified, other.modified) &&
           same(changed, other.changed);
}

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
        return could_not("read", manager.config_path_, Error(std::strerror(errno)));
    }
    // The stamp is taken before the text is read. If the file changes in between, the older stamp
    // makes the next `catch_up` read it again; the other order could pair a new stamp with old
    // text and hide the change.
    auto stamp = stamp_of<Stamp>(manager.config_path_);
    auto text = files::read_file(manager.config_path_);
    if (!text.ok()) return could_not("read", manager.config_path_, text.error());
    auto parsed = parse_config_toml(*text);
    if (!parsed.ok()) return could_not("read", manager.config_path_, parsed.error());
    manager.config = std::move(*parsed);
    // This copy is the base that later merges compare with. Without it, values just loaded would
    // look like changes made here and override what other processes write.
    manager.disk_ = manager.config;
    if (stamp.ok()) manager.disk_stamp_ = *stamp;
    return manager;
}

Result<void> ConfigManager::catch_up(const std::filesystem::path& target) {
    auto stamp = stamp_of<Stamp>(target);
    if (!stamp.ok()) return could_not("read", target, stamp.error());
    // An unchanged stamp means the file still holds `disk_`, so there is nothing to merge. An
    // empty `disk_stamp_` forces a read.
    if (disk_stamp_ && *disk_stamp_ == *stamp) return {};
    if (!stamp->exists) {
        // A removed file tells nothing of other processes' settings: the
        // next write gives it back whole from `config`.
        disk_stamp_ = *stamp;
        return {};
    }
    auto text = files::read_file(target);
    if (!text.ok()) return could_not("read", target, text.error());
    auto parsed = parse_config_toml(*text);
    // Another hand made the file unreadable: it stays for the user to mend.
    if (!parsed.ok()) return could_not("read", target, parsed.error());
    AppConfig now = std::move(*parsed);
    // The merge needs the old `disk_` to tell which keys were changed here, so `disk_` may be
    // replaced only afterwards. `now` is copied into the merge because it becomes the new base,
    // free of the unsaved changes.
    config = laid_over(now, disk_, config);
    disk_ = std::move(now);
    disk_stamp_ = *stamp;
    return {};
}

Result<void> ConfigManager::write(const std::filesystem::path& target, const std::string& text) {
    if (auto written = files::write_atomic(target, text); !written) return could_not("write", target, written.error());
    // Set only once the write has succeeded: after a failure the changed keys must still differ
    // from `disk_`, or the next merge would drop them. `text` must have been made from the present
    // `config`.
    disk_ = config;
    // The new stamp keeps the next `catch_up` from reading back this very write. If it can't be
    // had, the stamp is cleared and the file is read again.
    auto stamp = stamp_of<Stamp>(target);
    if (stamp.ok()) disk_stamp_ = *stamp;
    else disk_stamp_.reset();
    return {};
}

Result<ConfigManager::Locked> ConfigManager::lock_and_catch_up() {
    // Links are resolved first, so that the lock, the stamp and the write all concern the real
    // file and not a link to it.
    auto target = files::follow_links(config_path_);
    if (!target.ok()) return could_not("write", config_path_, target.error());
    auto lock = files::FileLock::lock(*target);
    if (!lock.ok()) return could_not("lock", *target, lock.error());
    LW_TRY_VOID(catch_up(*target));
    // The lock moves into the result, so it is held for as long as the caller keeps that, which
    // has to be until the write is done.
    return Locked{std::move(*target), std::move(*lock)};
}

Result<void> ConfigManager::save() {
    auto locked = lock_and_catch_up();
    // Made after catching up, since that may have brought other processes' values into `config`. A
    // failed lock is reported further down, so that values that can't be written are dropped from
    // memory even then.
    auto text = config_toml(config);
    if (!text.ok()) {
        // Keep each changed key that can still be written; the others go
        // back to the file's values.
        AppConfig kept = disk_;
        std::apply(
            [&](const auto&... field) {
                auto keep = [&](const auto& f) {
                    if (config.*(f.member) == disk_.*(f.member)) return;
                    // Each changed key is tried on top of those already accepted, so one bad value
                    // doesn't take the good ones with it. Nothing is written on this path; the
                    // accepted changes stay in `config` for a later save.
                    AppConfig trial = kept;
                    trial.*(f.member) = config.*(f.member);
                    if (config_toml(trial).ok()) kept = std::move(trial);
                };
                (keep(field), ...);
            },
            fields_of<AppConfig>.fields);
        config = std::move(kept);
        return std::move(text).error();
    }
    if (!locked.ok()) return std::move(locked).error();
    return write(locked->target, *text);
}

Result<void> ConfigManager::update(const std::function<Result<void>(AppConfig&)>& change) {
    auto locked = lock_and_catch_up();
    // The change works on a copy, so if it fails, or its result can't be written as TOML, `config`
    // keeps none of it.
    AppConfig next = config;
    LW_TRY_VOID(change(next));
    LW_TRY(std::string text, config_toml(next));
    // Written or not, the change is in memory now: a failed write leaves it
    // for the next save.
    config = std::move(next);
    if (!locked.ok()) return std::move(locked).error();
    return write(locked->target, text);
}

// Takes no lock itself, which lets `update_account` use it as the start of `write_account`, where
// the lock is already held.
Result<AccountConfig> ConfigManager::load_account(const std::filesystem::path& account_folder) {
    std::filesystem::path path = account_folder / "account.toml";
    auto text = files::read_file(path);
    if (!text.ok()) return could_not("read", path, text.error());
    return parse_account_toml(*text);
}

namespace {

// Writes account.toml under the lock beside it, `change` applied to what
// `start` gives (read under the same lock).
Result<AccountConfig> write_account(const std::filesystem::path& account_folder,
                                    const std::function<Result<AccountConfig>()>& start,
                                    const std::function<Result<void>(AccountConfig&)>& change) {
    LW_TRY_VOID(files::create_private_folder(account_folder));
    const std::filesystem::path path = account_folder / "account.toml";
    auto target = files::follow_links(path);
    if (!target.ok()) return could_not("write", path, target.error());
    auto lock = files::FileLock::lock(*target);
    if (!lock.ok()) return could_not("lock", *target, lock.error());
    // Read only once the lock is held; otherwise two processes could start from the same old file
    // and the later write would undo the earlier one.
    LW_TRY(AccountConfig account, start());
    LW_TRY_VOID(change(account));
    LW_TRY(std::string text, account_toml(account));
    if (auto written = files::write_atomic(*target, text); !written) return could_not("write", *target, written.error());
    return account;
}

}  // namespace

Result<void> ConfigManager::save_account(const std::filesystem::path& account_folder, const AccountConfig& account) {
    // The account file comes first, so a failure here leaves no listed id without its file.
    LW_TRY_VOID(write_account(
        account_folder, [&]() -> Result<AccountConfig> { return account; }, [](AccountConfig&) -> Result<void> {
            return {};
        }));
    if (std::find(config.accounts.begin(), config.accounts.end(), account.id) != config.accounts.end()) return {};
    return update([&](AppConfig& next) -> Result<void> {
        // Looked up again because `update` may just have merged in a list from the file that
        // already has the id.
        if (std::find(next.accounts.begin(), next.accounts.end(), account.id) == next.accounts.end())
            next.accounts.push_back(account.id);
        return {};
    });
}

Result<AccountConfig> ConfigManager::update_account(const std::filesystem::path& account_folder,
                                                    const std::function<Result<void>(AccountConfig&)>& change) {
    // No folder is made for an account that is not there.
    std::error_code ec;
    // Here `change` is not called, and the caller gets whatever `load_account` returns.
    if (!std::filesystem::is_directory(account_folder, ec)) return load_account(account_folder);
    return write_account(account_folder, [&] { return load_account(account_folder); }, change);
}

Result<void> ConfigManager::set_message_label(const std::string& message_id,
                                              const std::optional<std::string>& label_id) {
    return update([&](AppConfig& next) -> Result<void> {
        // No label or a blank one removes the entry. Trimming serves only this test; the label is
        // stored as given.
        if (label_id && !utf8::trim(*label_id).empty())
            next.message_labels[message_id] = {*label_id};
        else
            next.message_labels.erase(message_id);
        return {};
    });
}

Result<void> ConfigManager::set_message_labels(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& labels) {
    return update([&](AppConfig& next) -> Result<void> {
        // One update covers the whole batch, so the file is locked and written once. Pairs apply
        // in order: for the same message, a later one wins.
        for (const auto& [message_id, label_id] : labels) {
            if (label_id && !utf8::trim(*label_id).empty())
                next.message_labels[message_id] = {*label_id};
            else
                next.message_labels.erase(message_id);
        }
        return {};
    });
}

Result<void> ConfigManager::set_message_personality(const std::string& message_id, const std::string& personality) {
    return update([&](AppConfig& next) -> Result<void> {
        if (!utf8::trim(personality).empty())
            next.message_personalities[message_id] = personality;
        else
            next.message_personalities.erase(message_id);
        return {};
    });
}

Result<void> ConfigManager::set_saved_searches(std::vector<SavedSearchRecord> searches) {
    return update([&](AppConfig& next) -> Result<void> {
        // Moving out of the captured list is fine only because `update` calls the change at most
        // once.
        next.saved_searches = std::move(searches);
        return {};
    });
}

Result<void> ConfigManager::set_attachment_folder(std::optional<std::string> folder) {
    // A blank folder is stored as no folder.
    if (folder && utf8::trim(*folder).empty()) folder.reset();
    return update([&](AppConfig& next) -> Result<void> {
        next.attachment_folder = std::move(folder);
        return {};
    });
}

Result<void> ConfigManager::record_link_visit(LinkVisit visit) {
    return update([&](AppConfig& next) -> Result<void> {
        auto& history = next.link_history;
        // Earlier visits to the same address go first, so a link is listed once, at the newest
        // end.
        std::erase_if(history, [&](const LinkVisit& v) { return v.url == visit.url; });
        history.push_back(std::move(visit));
        // The oldest entries are at the front. More than one may have to go if the file held a
        // longer list: two entries over the limit drop the first two.
        if (history.size() > kLinkHistoryLimit)
            history.erase(history.begin(), history.begin() + std::ptrdiff_t(history.size() - kLinkHistoryLimit));
        return {};
    });
}

std::string ConfigManager::auto_reply_key(std::string_view filter_id, std::string_view sender) {
    std::string key(filter_id);
    key += '\x01';
    key += utf8::to_lower_full(utf8::trim(sender));
    return key;
}

}  // namespace lw::storage::config
