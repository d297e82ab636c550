// What the sync works with: the mail services it shares with the rest of
// the back end, and what only the syncs, the body downloads and the
// new-mail watchers keep between them. The application state is one of
// these and hands itself down as this view; nothing in the sync needs the
// rest of it.
#pragma once

#include "base/guarded.hpp"
#include "mail_services.hpp"
#include "sync/watchers.hpp"
#include "sync_guard.hpp"

#include <map>
#include <memory>
#include <string>

namespace lw::sync {

// The running body downloads, at most one per account.
struct BodyDownloads {
    // Whether a download of the account runs.
    bool downloading(const std::string& account_id) {
        auto registry = running.lock();
        return registry.ok() && registry->get().contains(account_id);
    }
    // Whether any download runs (an unreadable registry counts as none).
    bool any() {
        auto registry = running.lock();
        return registry.ok() && !registry->get().empty();
    }

    // Account id -> whether another round was asked for while it ran.
    Guarded<std::map<std::string, bool>> running;
};

struct SyncServices : MailServices {
    explicit SyncServices(MailServices::Parts parts)
        : MailServices(std::move(parts)), syncing(std::make_shared<SyncingSet>()) {}

    // The accounts whose sync runs now.
    std::shared_ptr<SyncingSet> syncing;
    BodyDownloads body_downloads;
    Watchers watchers;
};

}  // namespace lw::sync
