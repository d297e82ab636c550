#include "sync_guard.hpp"

namespace lw {

std::optional<SyncGuard> SyncGuard::claim(const std::shared_ptr<SyncingSet>& syncing, std::string account_id) {
    if (!syncing) return std::nullopt;
    auto set = syncing->lock();
    if (!set.ok()) return std::nullopt;
    if (!set->get().insert(account_id).second) return std::nullopt;
    return SyncGuard(syncing, std::move(account_id));
}

SyncGuard& SyncGuard::operator=(SyncGuard&& other) noexcept {
    if (this != &other) {
        release();
        syncing_ = std::move(other.syncing_);
        account_id_ = std::move(other.account_id_);
    }
    return *this;
}

SyncGuard::~SyncGuard() { release(); }

void SyncGuard::release() noexcept {
    if (!syncing_) return;
    // Released while an exception unwinds: the set itself was not being
    // changed, so it must not be poisoned by this holder.
    auto set = syncing_->lock();
    if (set.ok()) set->get().erase(account_id_);
    syncing_.reset();
}

}  // namespace lw
