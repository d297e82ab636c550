#include "pool_work.hpp"
#include "runtime.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lw::runtime {
namespace {

TEST(ForEachIndex, CallsEveryIndexOnce) {
    struct Case {
        size_t count;
        size_t helpers;
    };
    const Case cases[] = {{0, 3}, {1, 3}, {2, 0}, {5, 1}, {50, 3}, {1000, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " indexes, " << c.helpers << " helpers");
        std::vector<std::atomic<int>> calls(c.count);
        for_each_index(c.count, c.helpers, [&](size_t i) { calls[i].fetch_add(1); });
        for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(calls[i].load(), 1) << "index " << i;
    }
}

TEST(ForEachIndex, RunsSeveralAtOnce) {
    // Four calls that each wait for all four to have started: done only
    // when they run side by side.
    std::atomic<int> started{0};
    std::atomic<bool> met{true};
    for_each_index(4, 3, [&](size_t) {
        started.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (started.load() < 4)
            if (std::chrono::steady_clock::now() > until) {
                met = false;
                return;
            }
    });
    EXPECT_TRUE(met.load()) << "the calls ran one after another";
}

TEST(ForEachIndex, ThrowsTheFailureOnceEveryCallIsDone) {
    std::atomic<int> finished{0};
    auto spread = [&] {
        for_each_index(20, 3, [&](size_t i) {
            if (i == 7) throw std::runtime_error("bad part");
            finished.fetch_add(1);
        });
    };
    EXPECT_THROW(spread(), std::runtime_error);
    EXPECT_EQ(finished.load(), 19);
}

TEST(ForEachIndex, FinishesOnAPoolWhoseThreadsAreAllBusy) {
    // Every other thread of the pool is held until the spread work is done:
    // the caller must then do it all itself rather than wait for helpers.
    // What the pool's threads touch is owned with them, never the test's
    // frame: a holder handed its turn may run only after the test is over.
    struct Holding {
        std::mutex mutex;
        std::condition_variable changed;
        unsigned count = 0;
    };
    auto holding = std::make_shared<Holding>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const unsigned others = std::max(4u, usable_processors()) - 1;
    for (unsigned n = 0; n < others; ++n)
        asio::post(blocking_pool(), [released, holding] {
            {
                std::lock_guard lock(holding->mutex);
                ++holding->count;
            }
            holding->changed.notify_all();
            released.wait();
        });
    {
        std::unique_lock lock(holding->mutex);
        const bool held =
            holding->changed.wait_for(lock, std::chrono::seconds(20), [&] { return holding->count == others; });
        if (!held) {
            lock.unlock();
            release.set_value();
            FAIL() << "only " << holding->count << " of the pool's other " << others << " threads were held";
        }
    }
    std::promise<int> result;
    auto got = result.get_future();
    asio::post(blocking_pool(), [result = std::move(result)]() mutable {
        std::atomic<int> sum{0};
        for_each_index(100, 3, [&](size_t i) { sum.fetch_add(int(i)); });
        result.set_value(sum.load());
    });
    const bool in_time = got.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(in_time) << "the spread work waited for helpers that could not start";
    EXPECT_EQ(got.get(), 4950);
}

// A pool thread that did batch work runs as before once it is done, even
// when the work threw, and a thread already on another policy keeps it.
TEST(AsBatchWork, PutsTheThreadsPolicyBack) {
    ASSERT_EQ(::sched_getscheduler(0), SCHED_OTHER);
    {
        AsBatchWork batch_work;
        EXPECT_EQ(::sched_getscheduler(0), SCHED_BATCH);
        {
            AsBatchWork nested;
            EXPECT_EQ(::sched_getscheduler(0), SCHED_BATCH);
        }
        EXPECT_EQ(::sched_getscheduler(0), SCHED_BATCH);
    }
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
    try {
        AsBatchWork batch_work;
        throw std::runtime_error("stored nothing");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace
}  // namespace lw::runtime
