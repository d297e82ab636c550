// The new-mail watchers' registry: which accounts have a watcher task, the
// signal that wakes or ends each one, and how many of the tasks still run.
// The composition root holds one; the accounts commands wake or end an
// account's watcher through it, and the watcher (idle.hpp) runs while its
// entry holds its signal.
#pragma once

#include "base/guarded.hpp"
#include "runtime.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace lw::sync {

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

struct Watchers {
    // A new signal registered for the account; nothing when the account has
    // one already or the registry cannot be read.
    std::shared_ptr<StopSignal> add(const std::string& account_id);
    // Whether the account's entry is still `wake`.
    bool holds(const std::string& account_id, const std::shared_ptr<StopSignal>& wake);
    // The account's watcher re-reads its settings (after they changed).
    void wake(const std::string& account_id);
    // The account's watcher ends (its account is being removed): its entry
    // goes and its signal is stopped.
    void end(const std::string& account_id);

    // Account id -> the wake signal of its watcher.
    Guarded<std::map<std::string, std::shared_ptr<StopSignal>>> signals;
    // Watcher tasks started and not yet ended (they end when their entry is
    // gone).
    std::atomic<uint32_t> running{0};
};

}  // namespace lw::sync
