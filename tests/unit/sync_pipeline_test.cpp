/*
 * Checks that a pipeline groups queued jobs into bounded batches, holds back until enough are
 * waiting, and finishes a running write before it is destroyed. Each test passes a write function
 * with a batch limit and a start count, adds jobs, and collects the results with take_written(),
 * mostly after blocking on drain(). Where the order of threads matters, promises hold the write at
 * a known point while the test queues more jobs or leaves the scope.
 */
#include "runtime.hpp"
#include "sync/pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace lw::sync {
namespace {

using Batches = std::vector<std::vector<int>>;

// A write that hands back the jobs it took as one outcome, and holds its
// first call until `release` is set, having said on `entered` that it began.
struct GatedWrite {
    std::promise<void> entered;
    std::promise<void> release;
    // Declared after `release`, since members are built in order and this one draws its future
    // from it.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls = 0;

    std::vector<std::vector<int>> operator()(std::vector<int> jobs) {
        // Only the call that sees 0 sets `entered`; a second set_value() would throw.
        if (calls++ == 0) {
            entered.set_value();
            released.wait();
        }
        return {std::move(jobs)};
    }
};

TEST(SyncPipeline, JobsQueuedDuringAWriteAreTakenTogetherInOrderUpToTheLimit) {
    GatedWrite gate;
    Pipeline<int, std::vector<int>> pipeline([&](std::vector<int> jobs) { return gate(std::move(jobs)); }, 2, 1);
    pipeline.add(1);
    // Job 1 must already be taken here, or the later jobs could join its batch.
    gate.entered.get_future().wait();
    for (int job : {2, 3, 4, 5}) pipeline.add(job);
    EXPECT_TRUE(pipeline.busy());
    EXPECT_TRUE(pipeline.take_written().empty());
    gate.release.set_value();
    runtime::block_on(pipeline.drain());
    // With a limit of 2, the four jobs that queued up behind {1} split into {2, 3} and {4, 5}.
    EXPECT_EQ(pipeline.take_written(), (Batches{{1}, {2, 3}, {4, 5}}));
    EXPECT_FALSE(pipeline.busy());
}

TEST(SyncPipeline, AWriteWaitsForEnoughJobsUnlessDrained) {
    std::atomic<int> calls = 0;
    Pipeline<int, std::vector<int>> pipeline(
        [&](std::vector<int> jobs) {
            ++calls;
            return Batches{std::move(jobs)};
        },
        10, 3);
    pipeline.add(1);
    pipeline.add(2);
    // Nothing is posted below the start count, so no write can have run.
    EXPECT_EQ(calls, 0);
    runtime::block_on(pipeline.drain());
    EXPECT_EQ(pipeline.take_written(), (Batches{{1, 2}}));
    // Three jobs reach the start count and go out as one write, the second in all.
    for (int job : {3, 4, 5}) pipeline.add(job);
    runtime::block_on(pipeline.drain());
    EXPECT_EQ(pipeline.take_written(), (Batches{{3, 4, 5}}));
    EXPECT_EQ(calls, 2);
}

TEST(SyncPipeline, ItStaysBusyUntilItsOutcomeIsTakenAndDrainsAtOnceWhenIdle) {
    Pipeline<int, int> pipeline([](std::vector<int> jobs) { return jobs; }, 1, 1);
    EXPECT_FALSE(pipeline.busy());
    runtime::block_on(pipeline.drain());
    pipeline.add(7);
    runtime::block_on(pipeline.drain());
    EXPECT_TRUE(pipeline.busy());
    EXPECT_EQ(pipeline.take_written(), std::vector<int>{7});
    EXPECT_FALSE(pipeline.busy());
}

TEST(SyncPipeline, GoingAwayWaitsForTheWriteUnderWay) {
    GatedWrite gate;
    std::atomic<bool> finished = false;
    std::thread releaser;
    {
        Pipeline<int, std::vector<int>> pipeline(
            [&](std::vector<int> jobs) {
                auto out = gate(std::move(jobs));
                // Widens the gap after the release, so a destructor that did not wait would leave
                // `finished` false.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                finished = true;
                return out;
            },
            1, 1);
        pipeline.add(1);
        gate.entered.get_future().wait();
        // Released from another thread, so the destructor can already be waiting when the gate
        // opens.
        releaser = std::thread([&] { gate.release.set_value(); });
    }
    EXPECT_TRUE(finished);
    releaser.join();
}

}  // namespace
}  // namespace lw::sync
