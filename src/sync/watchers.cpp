/*
 * Wakes and ends long-lived tasks with a kept flag and a timer set never to expire, so that
 * cancelling the timer is the wake. A waker sets the flag under the mutex, takes the waiting timer
 * out and cancels it on its own executor; the waiter consumes the flag when it resumes. The
 * registry maps each account to one shared signal, and a task whose signal is no longer registered
 * there has been ended.
 */
#include "sync/watchers.hpp"

#include <utility>

namespace lw::sync {

void StopSignal::stop() {
    // Stored before the wake, so that the task it resumes already sees stopped() as true.
    stopped_.store(true, std::memory_order_release);
    wake();
}

void StopSignal::wake() {
    std::shared_ptr<asio::steady_timer> waiter;
    {
        std::lock_guard lock(mutex_);
        kept_ = true;
        waiter = std::move(waiter_);
    }
    // The waiting task's timer is touched only on its own executor.
    if (waiter) asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
}

bool StopSignal::take_wake() {
    std::lock_guard lock(mutex_);
    return std::exchange(kept_, false);
}

runtime::Task<void> StopSignal::wait() {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      std::chrono::steady_clock::time_point::max());
    {
        std::lock_guard lock(mutex_);
        // Checked under the same lock that publishes the timer: a wake either came before and is
        // found here, or comes later and finds the timer to cancel.
        if (std::exchange(kept_, false)) co_return;
        waiter_ = timer;
    }
    for (;;) {
        (void)co_await timer->async_wait(runtime::use_tuple);
        auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        std::lock_guard lock(mutex_);
        if (waiter_ == timer) waiter_.reset();
        if (cancelled != asio::cancellation_type::none) co_return;  // the wake stays kept
        if (std::exchange(kept_, false)) co_return;
        waiter_ = timer;  // a stray completion: wait on
        timer->expires_at(std::chrono::steady_clock::time_point::max());
    }
}

std::shared_ptr<StopSignal> Watchers::add(const std::string& account_id) {
    auto wake = std::make_shared<StopSignal>();
    auto watchers = signals.lock();
    if (!watchers.ok()) return nullptr;
    auto& map = watchers->get();
    if (map.contains(account_id)) return nullptr;
    map.emplace(account_id, wake);
    return wake;
}

bool Watchers::holds(const std::string& account_id, const std::shared_ptr<StopSignal>& wake) {
    auto watchers = signals.lock();
    if (!watchers.ok()) return false;
    auto& map = watchers->get();
    auto it = map.find(account_id);
    // Compares the signal, not just the account, so a watcher whose account was ended and then
    // registered again does not take the new entry for its own.
    return it != map.end() && it->second == wake;
}

void Watchers::wake(const std::string& account_id) {
    auto watchers = signals.lock();
    if (!watchers.ok()) return;
    auto& map = watchers->get();
    if (auto it = map.find(account_id); it != map.end()) it->second->wake();
}

// A woken watcher whose entry is gone ends.
void Watchers::end(const std::string& account_id) {
    std::shared_ptr<StopSignal> signal;
    {
        auto watchers = signals.lock();
        if (!watchers.ok()) return;
        auto& map = watchers->get();
        auto it = map.find(account_id);
        if (it == map.end()) return;
        signal = std::move(it->second);
        map.erase(it);
    }
    // Called once the entry is erased and the registry lock is released, so the woken task can
    // call holds() at once and gets false.
    signal->stop();
}

}  // namespace lw::sync
