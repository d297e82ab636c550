// The one application state of the back end, built once at start-up and
// kept until the process ends. Commands and background work reach it by
// type through the shell (`app.state<AppState>()`, `call.state<AppState>()`).
// Every member with changing contents carries its own lock.
#pragma once

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "contacts/shared_book.hpp"
#include "crypto/gpg.hpp"
#include "sync_guard.hpp"
#include "runtime.hpp"
#include "search/catch_up.hpp"
#include "search/engine.hpp"
#include "storage/mod.hpp"
#include "system_contacts/cache.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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
// and re-read its account. A one-permit notification: a wake given while
// the task is not waiting is kept (never more than one) until the task next
// waits or looks (`take_wake`). Any thread may wake it.
class StopSignal {
public:
    // Marks the signal stopped and wakes the task.
    void stop();
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    void wake();
    // Takes a kept wake, if there is one.
    bool take_wake();
    // Waits for a wake and takes it. When the wait is cancelled (it lost an
    // `||` race) any wake stays for the next one.
    runtime::Task<void> wait();

private:
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    bool kept_ = false;
    std::shared_ptr<asio::steady_timer> waiter_;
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
    // full-text index (and hands it the mailboxes an earlier run left it
    // behind on) and loads contacts.toml. The first failing step ends
    // the construction with its error; files on disk are left as they are.
    static runtime::Task<Result<std::shared_ptr<AppState>>> build(AppFolders folders);

    storage::StorageManager storage;
    std::unique_ptr<search::SearchEngine> search;
    // Indexes what the syncs store, after they store it (dropped before the
    // engine whose writer it hands work to).
    std::unique_ptr<search::CatchUp> catch_up;
    // Changes under its lock; reads (search, expansion, listing) never wait on one.
    contacts::SharedBook contacts;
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
    // Detached jobs that end by themselves (a new account's first sync)
    // still running; a windowless tool waits for them before it exits.
    std::atomic<uint32_t> background_jobs{0};
    // New-mail watcher tasks started and not yet ended (they end when their
    // entry is gone).
    std::atomic<uint32_t> running_watchers{0};

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

private:
    struct Parts;
    static Result<Parts> gather(AppFolders folders);
    explicit AppState(Parts parts);
};

}  // namespace lw
