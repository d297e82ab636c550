// SyncGuard: one running sync per account, released however the sync ends.
#include "sync_guard.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace lw {
namespace {

// A poisoned set gives false here, the same as an id that is absent.
bool held(const std::shared_ptr<SyncingSet>& set, const std::string& id) {
    auto locked = set->lock();
    return locked.ok() && locked->get().contains(id);
}

TEST(SyncGuard, ASecondClaimOfTheSameAccountFailsUntilTheFirstIsReleased) {
    auto syncing = std::make_shared<SyncingSet>();
    {
        auto first = SyncGuard::claim(syncing, "acct-1");
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->account_id(), "acct-1");
        // The failed claim must also leave the set alone: the check of "acct-1" below would fail
        // if it released the first guard's entry.
        EXPECT_FALSE(SyncGuard::claim(syncing, "acct-1").has_value());
        // Ids compare byte for byte.
        EXPECT_TRUE(SyncGuard::claim(syncing, "Acct-1").has_value());
        EXPECT_TRUE(held(syncing, "acct-1"));
    }
    EXPECT_FALSE(held(syncing, "acct-1"));
    EXPECT_TRUE(SyncGuard::claim(syncing, "acct-1").has_value());
}

TEST(SyncGuard, TheClaimIsReleasedWhenTheSyncThrows) {
    auto syncing = std::make_shared<SyncingSet>();
    auto sync = [&] {
        // The guard is a local of the lambda, so unwinding destroys it before EXPECT_THROW sees
        // the exception.
        auto guard = SyncGuard::claim(syncing, "acct-1");
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("connection reset");
    };
    EXPECT_THROW(sync(), std::runtime_error);
    // The exception was thrown while the set was not locked. Releasing the claim during unwinding
    // must not mark the set as poisoned, or every later sync would be refused.
    EXPECT_FALSE(syncing->is_poisoned());
    EXPECT_TRUE(SyncGuard::claim(syncing, "acct-1").has_value());
}

TEST(SyncGuard, AMovedGuardKeepsOneClaimAndReleasesItOnce) {
    auto syncing = std::make_shared<SyncingSet>();
    auto first = SyncGuard::claim(syncing, "a");
    ASSERT_TRUE(first.has_value());
    // From here both optionals hold a guard, but only `moved` owns the claim.
    std::optional<SyncGuard> moved(std::move(*first));
    first.reset();  // the moved-from guard releases nothing
    EXPECT_TRUE(held(syncing, "a"));
    moved.reset();
    EXPECT_FALSE(held(syncing, "a"));
}

TEST(SyncGuard, APoisonedSetCountsAsBusy) {
    auto syncing = std::make_shared<SyncingSet>();
    auto poison = [&] {
        // `locked` is still alive at the throw, so the lock is released by unwinding, which is
        // what poisons the set.
        auto locked = syncing->lock();
        throw std::runtime_error("failed while holding the set");
    };
    EXPECT_THROW(poison(), std::runtime_error);
    ASSERT_TRUE(syncing->is_poisoned());
    // The account is not in the set, but its contents can no longer be relied on, so the claim is
    // refused.
    EXPECT_FALSE(SyncGuard::claim(syncing, "acct-1").has_value());
}

}  // namespace
}  // namespace lw
