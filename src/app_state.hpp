// The one application state of the back end, built once at start-up and
// kept until the process ends. Commands reach it by type through the shell
// (`call.state<AppState>()`) and hand the parts below them what those use:
// the mail services it is made of, or one of its members.
// Every member with changing contents carries its own lock.
#pragma once

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "desktop/services.hpp"
#include "mail_services.hpp"
#include "runtime.hpp"
#include "sync_guard.hpp"
#include "system_contacts/cache.hpp"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lw {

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

class AppState : public MailServices {
public:
    // Creates the folders (configuration, data, accounts, search; keys
    // owner-only), loads config.toml, maps the account folders, opens the
    // full-text index (and hands it the mailboxes an earlier run left it
    // behind on) and loads contacts.toml. The first failing step ends
    // the construction with its error; files on disk are left as they are.
    static runtime::Task<Result<std::shared_ptr<AppState>>> build(AppFolders folders);

    std::shared_ptr<system_contacts::SystemContactsCache> system_contacts;
    Guarded<std::vector<InnerWindow>> inner_windows;
    std::shared_ptr<SyncingSet> syncing;
    // Account id -> whether another round of body downloads was asked for.
    Guarded<std::map<std::string, bool>> body_downloads;
    Guarded<std::map<std::string, std::shared_ptr<StopSignal>>> idle_watchers;
    // New-mail watcher tasks started and not yet ended (they end when their
    // entry is gone).
    std::atomic<uint32_t> running_watchers{0};

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

private:
    static Result<MailServices::Parts> gather(AppFolders folders);
    explicit AppState(MailServices::Parts parts);
};

}  // namespace lw
