#include "app_state.hpp"

#include "base/log.hpp"
#include "files.hpp"
#include "mailboxes/compact.hpp"
#include "paths.hpp"
#include "sync/driver.hpp"

namespace lw {

namespace {

constexpr std::string_view log_target = "larkwhistle_lib::app_state";

// The temporary files of atomic writes a killed run left in the program's
// own folders: the configuration, the data folder and what it holds per
// account, the keys, the records of sends, renames and imports.
void remove_stale_temporaries(const AppFolders& folders) {
    std::vector<std::filesystem::path> places = {folders.config, folders.data, folders.data / "keys",
                                                 folders.data / "sent-copies"};
    std::error_code ec;
    for (const auto& account : std::filesystem::directory_iterator(folders.data / "accounts", ec)) {
        std::error_code item_ec;
        if (!account.is_directory(item_ec) || account.is_symlink(item_ec)) continue;
        places.push_back(account.path());
        places.push_back(account.path() / "renames");
        places.push_back(account.path() / "imports");
    }
    size_t removed = 0;
    for (const auto& place : places) removed += files::remove_stale_temporaries(place, std::chrono::seconds(60));
    if (removed > 0) LW_INFO("Removed {} temporary file(s) that an interrupted save left behind", removed);
}

// Sent as its server holds it, after a send filed a copy there.
runtime::Task<Result<void>> refresh_sent_mailbox(AppHandle& app, std::shared_ptr<AppState> state,
                                                 std::string account_id) {
    if (!state) co_return ok();
    LW_CO_TRY_VOID(co_await sync::sync_account_scoped(app, std::move(state), std::move(account_id),
                                                      sync::SyncScope::SentOnly));
    co_return ok();
}

}  // namespace

Result<MailServices::Parts> AppState::gather(AppFolders folders) {
    const std::filesystem::path accounts = folders.data / "accounts";
    for (const std::filesystem::path& folder : {folders.config, folders.data, accounts, folders.data / "search"})
        LW_TRY_VOID(files::create_private_folder(folder));

    remove_stale_temporaries(folders);
    LW_TRY(storage::config::ConfigManager config, storage::config::ConfigManager::open(folders.config));
    storage::FolderMap account_folders =
        storage::scan_account_folders(accounts, [](const std::filesystem::path& account_dir) -> Result<std::string> {
            LW_TRY(storage::config::AccountConfig account, storage::config::ConfigManager::load_account(account_dir));
            return account.id;
        });
    // Before anything reads a mailbox file: a compaction cut short by a crash.
    mailboxes::finish_interrupted_compactions(accounts);
    LW_TRY(std::unique_ptr<search::SearchEngine> search, search::SearchEngine::open(folders.data));
    LW_TRY(contacts::AppContactProvider contacts, contacts::AppContactProvider::load(folders.data / "contacts.toml"));

    crypto::gpg::enable_legacy_algorithms();
    std::filesystem::path keys = folders.data / "keys";
    LW_TRY_VOID(files::create_private_folder(keys));
    // An existing folder keeps its mode otherwise.
    crypto::gpg::restrict_to_owner(keys, 0700);

    return MailServices::Parts{std::move(folders.config), std::move(folders.data), std::move(config),
                               std::move(account_folders), std::move(search), std::move(contacts), std::move(keys)};
}

AppFolders AppFolders::from_environment() { return AppFolders{paths::config_folder(), paths::data_folder()}; }

AppState::AppState(MailServices::Parts parts)
    : SyncServices(std::move(parts)), system_contacts(std::make_shared<system_contacts::SystemContactsCache>()) {}

runtime::Task<Result<std::shared_ptr<AppState>>> AppState::build(AppFolders folders) {
    // File work: on the pool for blocking work, not on the runtime's threads.
    // The work is named before the co_await: g++ 12 destroys a lambda
    // temporary of a co_await expression twice.
    auto work = [folders = std::move(folders)] { return gather(folders); };
    auto parts = co_await runtime::spawn_blocking(std::move(work));
    if (!parts.ok()) co_return std::move(parts).error();
    auto state = std::shared_ptr<AppState>(new AppState(std::move(parts).value()));
    state->refresh_sent = [weak = std::weak_ptr<AppState>(state)](AppHandle& app, std::string account_id) {
        return refresh_sent_mailbox(app, weak.lock(), std::move(account_id));
    };
    // Reads the stored rows of marked mailboxes: blocking work too.
    auto resume = [state] { state->catch_up->resume_marked(); };
    co_await runtime::spawn_blocking(std::move(resume));
    co_return state;
}

}  // namespace lw
