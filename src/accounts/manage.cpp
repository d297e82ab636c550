#include "accounts/manage.hpp"

#include "auth/mod.hpp"
#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "email/imap/pool.hpp"
#include "files.hpp"
#include "mail_services.hpp"
#include "utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace lw::accounts {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::accounts";

namespace fs = std::filesystem;
using storage::config::AccountConfig;

// Two accounts added at once never choose the same folder: the choice and
// its entry in the folder map happen under this lock.
std::mutex choosing_folder;

bool exists_on_disk(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

std::string choose_folder(const storage::StorageManager& storage, std::string_view name) {
    const std::string base = storage::folder_name_for(name);
    std::set<std::string> taken;
    for (const auto& [id, folder] : storage.folders()) taken.insert(ascii::lower(folder));
    std::string candidate = base;
    for (unsigned n = 2; taken.count(ascii::lower(candidate)) != 0 || exists_on_disk(storage.accounts_folder() / candidate);
         ++n)
        candidate = base + "-" + std::to_string(n);
    return candidate;
}

// The folder remove_account may delete for `id`: the one the folder map
// names, a plain name directly inside the accounts folder, named for no
// other account and not holding another account's settings. Nothing
// otherwise.
std::optional<fs::path> own_folder(const storage::StorageManager& storage, const std::string& id) {
    auto mapped = storage.mapped_folder(id);
    if (!mapped) return std::nullopt;
    const fs::path name(*mapped);
    if (name.empty() || name.has_parent_path() || name == "." || name == ".." || name.is_absolute()) {
        LW_WARN("Account {} names the folder {}, which is not inside the accounts folder; left in place", id, *mapped);
        return std::nullopt;
    }
    for (const auto& [other, folder] : storage.folders()) {
        if (other != id && ascii::iequals(folder, *mapped)) {
            LW_WARN("Account {} names the folder of account {}; left in place", id, other);
            return std::nullopt;
        }
    }
    fs::path dir = storage.accounts_folder() / name;
    auto settings = storage::config::ConfigManager::load_account(dir);
    if (settings.ok() && settings->id != id) {
        LW_WARN("The folder {} of account {} holds account {}; left in place", *mapped, id, settings->id);
        return std::nullopt;
    }
    return dir;
}

// Work of the account that is still ending (a check that has just announced
// new mail, the body download) may write into its folder while the folder is
// removed, and a file made after the removal listed its folder leaves that
// folder not empty. So the folder is first moved aside under a name no
// account folder has: whatever opens the account's files by path finds
// nothing from then on. A write that still lands in the moved folder
// through a file it already had open is outlived by removing it again.
Result<void> delete_folder(const fs::path& dir) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(dir, ec);
    if (status.type() == fs::file_type::not_found) return {};
    // A link is removed as a link: what it points at is not the account's.
    if (status.type() == fs::file_type::symlink) {
        fs::remove(dir, ec);
        if (ec) return Error::format("Could not remove {}: {}", dir.string(), ec.message());
        return {};
    }
    fs::path doomed = dir.parent_path() / fmt::format(".{}.removing-{}-{}", dir.filename().string(), ::getpid(),
                                                      std::chrono::steady_clock::now().time_since_epoch().count());
    fs::rename(dir, doomed, ec);
    if (ec) doomed = dir;
    for (int attempt = 1;; ++attempt) {
        fs::remove_all(doomed, ec);
        if (!ec || attempt == 5) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    }
    if (ec) return Error::format("Could not remove {}: {}", dir.string(), ec.message());
    return {};
}

bool is_configured(MailServices& state, const std::string& id) {
    auto config = state.storage.config.lock();
    if (!config.ok()) return false;
    const auto& ids = config->get().config.accounts;
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::string typed_password(std::string_view typed) { return std::string(utf8::trim(typed)); }

bool syncs_when_added(const AddAccountRequest& request) { return !ascii::iequals(request.incoming.auth, "oauth2"); }

Result<std::vector<Account>> list_accounts(MailServices& state) {
    LW_TRY(auto config, state.storage.config.lock());
    std::vector<Account> out;
    for (const std::string& id : config->config.accounts) {
        const fs::path dir = state.storage.account_dir(id);
        auto stored = storage::config::ConfigManager::load_account(dir);
        if (stored.ok()) out.push_back(account_from_config(*stored, dir));
    }
    return out;
}

Result<Account> add_account(MailServices& state, const AddAccountRequest& request) {
    const std::string id = new_uuid_v4();
    std::string folder;
    {
        std::lock_guard choosing(choosing_folder);
        folder = choose_folder(state.storage, request.name);
        state.storage.insert_folder(id, folder);
    }
    LW_INFO("Account {} will be stored in accounts/{}", id, folder);

    if (request.password) {
        if (auto stored = auth::write_secret(id, typed_password(*request.password)); !stored.ok())
            return std::move(stored).error().context("Failed to store password");
    }

    AccountConfig record;
    record.id = id;
    record.name = request.name;
    record.display_name = request.display_name;
    record.email = request.email;
    record.protocol = request.protocol;
    record.incoming = request.incoming;
    record.outgoing = request.outgoing;
    record.enabled = true;
    record.download_full_messages = request.download_full_messages;
    record.watch_for_new_mail = true;

    const fs::path dir = state.storage.account_dir(id);
    {
        LW_TRY(auto config, state.storage.config.lock());
        LW_TRY_VOID(config->save_account(dir, record));
    }
    for (const char* sub : {"mailboxes", "attachments"}) LW_TRY_VOID(files::make_private_folder(dir / sub));
    return account_from_config(record, dir);
}

Result<Account> update_account(MailServices& state, const std::string& id, const Account& updates) {
    state.sessions->forget(id);
    const fs::path dir = state.storage.account_dir(id);
    AccountConfig stored;
    {
        LW_TRY(auto config, state.storage.config.lock());
        // Without its folder the id names no account, and none is made for it.
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) return Error::format("Unknown account: {}", id).context("Failed to load account");
        auto written = storage::config::ConfigManager::update_account(dir, [&](AccountConfig& record) -> Result<void> {
            // Another account's folder name is not this account's id.
            if (record.id != id) return Error::format("Unknown account: {}", id);
            copy_editable_settings(updates, record);
            return {};
        });
        if (!written.ok()) return std::move(written).error().context("Failed to load account");
        stored = std::move(*written);
    }
    return account_from_config(stored, dir);
}

Result<void> remove_account(MailServices& state, const std::string& id) {
    // Only an account's own entries: an id that names no account must not
    // reach another entry of the keyring (a key passphrase, say).
    const bool known = is_configured(state, id) || state.storage.mapped_folder(id).has_value();
    if (!known) return Error::format("Unknown account: {}", id);
    for (const std::string& key : {id, id + "_oauth2_refresh"}) {
        if (auto removed = auth::remove_secret(key); !removed.ok())
            LW_WARN("Could not remove a keyring entry of account {}: {}", id, removed.error().full());
    }
    state.sessions->forget(id);
    {
        LW_TRY(auto config, state.storage.config.lock());
        LW_TRY_VOID(config->update([&](storage::config::AppConfig& next) -> Result<void> {
            auto& ids = next.accounts;
            ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
            return {};
        }));
    }
    state.storage.close_database(id);
    if (auto dir = own_folder(state.storage, id)) LW_TRY_VOID(delete_folder(*dir));
    state.storage.remove_folder(id);
    LW_INFO("Removed account {}", id);
    return {};
}

Result<void> store_account_password(MailServices& state, const std::string& id, std::string_view password) {
    if (!is_configured(state, id) || !state.storage.load_account(id).ok())
        return Error::format("Unknown account: {}", id).context("Failed to store password");
    if (auto stored = auth::write_secret(id, typed_password(password)); !stored.ok())
        return std::move(stored).error().context("Failed to store password");
    return {};
}

}  // namespace lw::accounts
