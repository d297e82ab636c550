// The claim that a sync of one account is running. At most one sync per
// account runs at a time; a second request is skipped, not queued.
#pragma once

#include "base/guarded.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace lw {

// The account ids whose sync is running, shared by the application state
// and every live guard.
using SyncingSet = Guarded<std::set<std::string, std::less<>>>;

class SyncGuard {
public:
    // A guard for `account_id`, or nothing when a sync of that account is
    // already running (ids compare byte for byte). A poisoned set counts as
    // busy.
    static std::optional<SyncGuard> claim(const std::shared_ptr<SyncingSet>& syncing, std::string account_id);

    SyncGuard(SyncGuard&& other) noexcept = default;
    SyncGuard& operator=(SyncGuard&& other) noexcept;
    SyncGuard(const SyncGuard&) = delete;
    SyncGuard& operator=(const SyncGuard&) = delete;
    // Releases the claim, also while an error or exception unwinds the sync.
    ~SyncGuard();

    const std::string& account_id() const { return account_id_; }

private:
    SyncGuard(std::shared_ptr<SyncingSet> syncing, std::string account_id)
        : syncing_(std::move(syncing)), account_id_(std::move(account_id)) {}
    void release() noexcept;

    std::shared_ptr<SyncingSet> syncing_;  // null once moved from
    std::string account_id_;
};

}  // namespace lw
