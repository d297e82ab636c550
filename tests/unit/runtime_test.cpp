#include "base/error.hpp"
#include "runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace lw::runtime {
namespace {

Task<int> add_on_pool(int a, int b) {
    auto caller = std::this_thread::get_id();
    int sum = co_await spawn_blocking([a, b, caller] {
        // Blocking work runs off the runtime's worker threads.
        EXPECT_NE(std::this_thread::get_id(), caller);
        return a + b;
    });
    co_return sum;
}

TEST(Runtime, BlockOnAndBlockingPool) {
    EXPECT_EQ(block_on(add_on_pool(2, 3)), 5);
    block_on([]() -> Task<void> { co_await spawn_blocking([] {}); }());
}

TEST(Runtime, ExceptionsReachTheWaiter) {
    auto failing = []() -> Task<int> {
        co_await spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
        co_return 1;
    };
    EXPECT_THROW(block_on(failing()), std::runtime_error);
}

TEST(Runtime, ResultWithoutDefaultConstructor) {
    auto r = block_on([]() -> Task<Result<int>> {
        co_return co_await spawn_blocking([]() -> Result<int> { return Error("no"); });
    }());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "no");
}

// Counts its live copies: a copy destroyed twice drives the count below zero.
struct Counted {
    static inline std::atomic<int> live{0};
    Counted() { ++live; }
    Counted(const Counted&) { ++live; }
    Counted(Counted&&) noexcept { ++live; }
    ~Counted() { --live; }
};

TEST(Runtime, BlockingWorkReleasesWhatItOwnsOnce) {
    block_on([]() -> Task<void> {
        Counted owned;
        auto value = [owned] { return 7; };
        int got = co_await spawn_blocking(std::move(value));
        EXPECT_EQ(got, 7);
        auto nothing = [owned] {};
        co_await spawn_blocking(std::move(nothing));
        auto failing = [owned]() -> int { throw std::runtime_error("disk gone"); };
        bool threw = false;
        try {
            co_await spawn_blocking(std::move(failing));
        } catch (const std::runtime_error&) {
            threw = true;
        }
        EXPECT_TRUE(threw);
    }());
    EXPECT_EQ(Counted::live.load(), 0);
}

TEST(Runtime, UncaughtTaskFailureIsReportedAndProgramGoesOn) {
    std::promise<std::string> reported;
    auto previous = set_panic_hook([&](const PanicInfo& info) { reported.set_value(info.message); });
    spawn([]() -> Task<void> {
        co_await sleep(std::chrono::milliseconds(1));
        throw std::runtime_error("task failed");
    }(), "sync");
    auto future = reported.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), "task failed (task sync)");
    set_panic_hook(previous);
    EXPECT_EQ(block_on(add_on_pool(1, 1)), 2);
}

}  // namespace
}  // namespace lw::runtime

namespace lw::runtime {
namespace {

// Operations of one task share its strand, so a read and the timer that
// limits it never run at the same time on the multi-threaded runtime.
TEST(Runtime, TasksRunOnTheirOwnStrand) {
    bool on_strand = block_on([]() -> Task<bool> {
        auto ex = co_await asio::this_coro::executor;
        co_return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
    }());
    EXPECT_TRUE(on_strand);
}

}  // namespace
}  // namespace lw::runtime
