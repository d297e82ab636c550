// The one application state of the back end, built once at start-up and
// kept until the process ends. Commands reach it by type through the shell
// (`call.state<AppState>()`) and hand the parts below them what those use:
// the sync's services it is made of (the mail services among them), or one
// of its members.
// Every member with changing contents carries its own lock.
#pragma once

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "desktop/services.hpp"
#include "runtime.hpp"
#include "sync/services.hpp"
#include "system_contacts/cache.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace lw {

// The program's folders.
struct AppFolders {
    std::filesystem::path config;
    std::filesystem::path data;
    // Where the window shell keeps the windows' places; empty without one.
    std::filesystem::path window_state;

    // $XDG_CONFIG_HOME/larkwhistle, $XDG_DATA_HOME/larkwhistle and the
    // shell's $XDG_CONFIG_HOME/<application id>, with the usual fallbacks.
    static AppFolders from_environment();
};

class AppState : public sync::SyncServices {
public:
    // Creates the folders (configuration, data, accounts, search; keys
    // owner-only), loads config.toml, maps the account folders, opens the
    // full-text index (and hands it the mailboxes an earlier run left it
    // behind on) and loads contacts.toml. The first failing step ends
    // the construction with its error; files on disk are left as they are.
    static runtime::Task<Result<std::shared_ptr<AppState>>> build(AppFolders folders);

    std::shared_ptr<system_contacts::SystemContactsCache> system_contacts;
    Guarded<std::vector<InnerWindow>> inner_windows;

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

private:
    static Result<MailServices::Parts> gather(AppFolders folders);
    explicit AppState(MailServices::Parts parts);
};

}  // namespace lw
