// The one application state of the back end, built once at start-up and
// kept until the process ends. Commands and background work reach it by
// type through the shell (`app.state<AppState>()`, `call.state<AppState>()`).
// Every member with changing contents carries its own lock.
#pragma once

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "contacts/book.hpp"
#include "crypto/gpg.hpp"
#include "lib/sync_guard.hpp"
#include "runtime.hpp"
#include "search/engine.hpp"
#include "storage/mod.hpp"
#include "system_contacts/cache.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lw::auth::oauth2 {
class OAuth2Manager;
}
namespace lw::email::imap {
class SessionPool;
}

namespace lw {

// A pane of the front end that the native Window menu lists.
struct InnerWindow {
    std::string id;
    std::string title;

    friend bool operator==(const InnerWindow&, const InnerWindow&) = default;
};

// Tells a long-lived task (an account's IDLE watcher) to stop, or to wake
// and re-read its account. A wake given while the task is not waiting is
// kept until it next looks (`take_wake`).
class StopSignal {
public:
    void stop() { stopped_.store(true, std::memory_order_release); }
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    void wake() { woken_.store(true, std::memory_order_release); }
    bool take_wake() { return woken_.exchange(false, std::memory_order_acq_rel); }

private:
    std::atomic<bool> stopped_{false};
    std::atomic<bool> woken_{false};
};

// The program's two folders.
struct AppFolders {
    std::filesystem::path config;
    std::filesystem::path data;

    // $XDG_CONFIG_HOME/larkwhistle and $XDG_DATA_HOME/larkwhistle, with the
    // usual fallbacks.
    static AppFolders from_environment();
};

class AppState {
public:
    // Creates the folders (configuration, data, accounts, search; keys
    // owner-only), loads config.toml, maps the account folders, opens the
    // full-text index and loads contacts.toml. The first failing step ends
    // the construction with its error; files on disk are left as they are.
    static runtime::Task<Result<std::shared_ptr<AppState>>> build(AppFolders folders);

    storage::StorageManager storage;
    std::unique_ptr<search::SearchEngine> search;
    Guarded<contacts::AppContactProvider> contacts;
    std::shared_ptr<system_contacts::SystemContactsCache> system_contacts;
    Guarded<std::vector<InnerWindow>> inner_windows;
    crypto::gpg::GpgKeyManager gpg;
    std::shared_ptr<SyncingSet> syncing;
    // OAuth2 providers with the registration of <config>/oauth.toml, the
    // pending sign-ins, and the token refresh.
    std::shared_ptr<auth::oauth2::OAuth2Manager> oauth2;
    // The pooled IMAP connections of the message commands.
    std::shared_ptr<email::imap::SessionPool> sessions;
    // Account id -> whether another round of body downloads was asked for.
    Guarded<std::map<std::string, bool>> body_downloads;
    Guarded<std::map<std::string, std::shared_ptr<StopSignal>>> idle_watchers;

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

private:
    struct Parts;
    static Result<Parts> gather(AppFolders folders);
    explicit AppState(Parts parts);
};

}  // namespace lw
