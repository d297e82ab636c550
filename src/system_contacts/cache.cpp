/*
 * Keeps the contact list as an immutable shared snapshot: a successful read swaps in a new list
 * under the mutex, while readers keep the one they took.
 */
#include "system_contacts/cache.hpp"

#include "runtime.hpp"
#include "system_contacts/eds.hpp"

namespace lw::system_contacts {
namespace {

runtime::Task<void> fill(std::shared_ptr<SystemContactsCache> cache) {
    auto read = co_await eds::list_contacts(std::nullopt);
    if (read.ok()) cache->store(std::move(read).value());
}

}  // namespace

void SystemContactsCache::store(std::vector<contacts::Contact> contacts) {
    auto list = std::make_shared<const std::vector<contacts::Contact>>(std::move(contacts));
    std::lock_guard lock(mutex_);
    contacts_ = std::move(list);
}

std::shared_ptr<const std::vector<contacts::Contact>> SystemContactsCache::snapshot() const {
    std::lock_guard lock(mutex_);
    return contacts_;
}

void SystemContactsCache::fill_in_background() {
    // Tests and sets the flag in one step, so of two callers arriving together only one starts a
    // read.
    if (in_progress_.exchange(true)) return;
    auto self = shared_from_this();
    // The cache is a parameter, not a capture: parameters live in the coroutine's frame, while
    // captures would go with the lambda when this function returns.
    auto task = [](std::shared_ptr<SystemContactsCache> cache) -> runtime::Task<void> {
        co_await fill(cache);
        cache->in_progress_.store(false);
    };
    runtime::spawn(task(std::move(self)), "desktop contacts fill");
}

}  // namespace lw::system_contacts
