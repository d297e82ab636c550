/*
 * Shares numbered calls between the caller and pool threads through one atomic counter, and can
 * lower a thread's scheduling policy for a scope. The caller takes indexes as well, so the work
 * advances even when no helper gets a thread.
 */
#include "pool_work.hpp"

#include "runtime.hpp"

#include <asio/post.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace lw::runtime {

void for_each_index(size_t count, size_t helpers, const std::function<void(size_t)>& work) {
    if (count == 0) return;
    // Shared with the helpers: one that starts after every index was taken
    // finds nothing to do and never touches `work`, which may be gone.
    struct Shared {
        std::atomic<size_t> next{0};
        size_t count = 0;
        const std::function<void(size_t)>* work = nullptr;
        std::mutex mutex;
        std::condition_variable all_done;
        size_t done = 0;
        std::exception_ptr failure;
    };
    auto shared = std::make_shared<Shared>();
    shared->count = count;
    shared->work = &work;
    auto take_turns = [](Shared& s) {
        for (;;) {
            // Each index goes to one thread. The counter runs past the end: 3 calls shared by 3
            // threads leave it at 6.
            const size_t i = s.next.fetch_add(1);
            if (i >= s.count) return;
            std::exception_ptr failed;
            try {
                (*s.work)(i);
            } catch (...) {
                failed = std::current_exception();
            }
            std::lock_guard lock(s.mutex);
            // A failed call still counts as done below, or the caller would wait forever.
            if (failed && !s.failure) s.failure = failed;
            if (++s.done == s.count) s.all_done.notify_all();
        }
    };
    // The caller is one of the workers: 4 calls with 8 helpers allowed post only 3 jobs, and a
    // single call posts none.
    for (size_t h = 0; h < std::min(helpers, count - 1); ++h)
        asio::post(blocking_pool(), [shared, take_turns] { take_turns(*shared); });
    take_turns(*shared);
    std::unique_lock lock(shared->mutex);
    shared->all_done.wait(lock, [&] { return shared->done == shared->count; });
    if (shared->failure) std::rethrow_exception(shared->failure);
}

AsBatchWork::AsBatchWork() {
    // A thread already under another policy is left alone, so a nested object changes nothing and
    // restores nothing.
    if (::sched_getscheduler(0) != SCHED_OTHER) return;
    const sched_param none{};
    changed_ = ::sched_setscheduler(0, SCHED_BATCH, &none) == 0;
}

AsBatchWork::~AsBatchWork() {
    if (!changed_) return;
    // This acts on the thread running the destructor, which must be the one that constructed the
    // object.
    const sched_param none{};
    (void)::sched_setscheduler(0, SCHED_OTHER, &none);
}

}  // namespace lw::runtime
