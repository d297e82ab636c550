#include "base/error.hpp"
#include "runtime.hpp"

#include <gtest/gtest.h>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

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

using LocalSocket = asio::local::stream_protocol::socket;

// One kind of wait a task does, and the thread it went on on.
struct Step {
    const char* name;
    Task<void> (*wait)(LocalSocket& mine, LocalSocket& theirs);
};

Task<void> await_timer(LocalSocket&, LocalSocket&) { co_await sleep(std::chrono::milliseconds(1)); }

// Bytes the other end writes from a thread of its own, a little later, so
// that the read is waited for in the reactor and not done at once.
Task<void> await_read(LocalSocket& mine, LocalSocket& theirs) {
    std::thread([&theirs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::error_code ignored;
        asio::write(theirs, asio::buffer("x", 1), ignored);
    }).detach();
    char byte = 0;
    auto [ec, n] = co_await asio::async_read(mine, asio::buffer(&byte, 1), use_tuple);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, 1u);
}

Task<void> await_blocking_work(LocalSocket&, LocalSocket&) {
    co_await spawn_blocking([] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
}

Task<void> await_timeout(LocalSocket& mine, LocalSocket&) {
    auto never = [](LocalSocket& socket) -> Task<int> {
        char byte = 0;
        co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
        co_return 1;
    };
    auto outcome = co_await with_timeout(never(mine), std::chrono::milliseconds(1));
    EXPECT_FALSE(outcome.has_value());
}

Task<void> await_inner_task(LocalSocket&, LocalSocket&) {
    // Started on the task's own strand, as a task starts the parts it waits for.
    auto ex = co_await asio::this_coro::executor;
    auto inner = []() -> Task<void> { co_await sleep(std::chrono::milliseconds(1)); };
    co_await asio::co_spawn(ex, inner(), asio::use_awaitable);
}

// The thread that waits for a task's completions runs them: a task does not
// move from thread to thread as its reads, timers and blocking work end,
// and I/O objects it makes with io() wait on that same thread.
TEST(Runtime, ATaskStaysOnItsThreadAcrossItsWaits) {
    const std::vector<Step> steps = {{"timer", await_timer},
                                     {"socket read", await_read},
                                     {"blocking work", await_blocking_work},
                                     {"time limit", await_timeout},
                                     {"inner task", await_inner_task}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        auto moves = block_on([](const Step& step) -> Task<int> {
            EXPECT_TRUE(on_runtime_thread());
            LocalSocket mine(io()), theirs(io());
            asio::local::connect_pair(mine, theirs);
            const auto start = std::this_thread::get_id();
            int moved = 0;
            for (int round = 0; round < 20; ++round) {
                co_await step.wait(mine, theirs);
                if (std::this_thread::get_id() != start) ++moved;
            }
            co_return moved;
        }(step));
        EXPECT_EQ(moves, 0);
    }
    EXPECT_FALSE(on_runtime_thread());
}

// Parts of one task started on its strand take turns, whatever they wait
// for in between: no two of them ever run at once.
TEST(Runtime, PartsOfOneTaskNeverRunAtOnce) {
    const int overlaps = block_on([]() -> Task<int> {
        auto ex = co_await asio::this_coro::executor;
        auto inside = std::make_shared<std::atomic<int>>(0);
        auto overlapped = std::make_shared<std::atomic<int>>(0);
        auto part = [](std::shared_ptr<std::atomic<int>> inside, std::shared_ptr<std::atomic<int>> overlapped,
                       int kind) -> Task<void> {
            for (int round = 0; round < 50; ++round) {
                if (inside->fetch_add(1) != 0) ++*overlapped;
                // Long enough for another thread to come in, were it let.
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
                while (std::chrono::steady_clock::now() < until) {
                }
                inside->fetch_sub(1);
                if (kind == 0) co_await sleep(std::chrono::microseconds(10));
                if (kind == 1) co_await spawn_blocking([] {});
                if (kind == 2) {
                    auto ex = co_await asio::this_coro::executor;
                    co_await asio::post(ex, asio::use_awaitable);
                }
            }
        };
        std::vector<std::future<void>> parts;
        for (int i = 0; i < 6; ++i)
            parts.push_back(asio::co_spawn(ex, part(inside, overlapped, i % 3), asio::use_future));
        // Waited for off the strand, so that the parts get it.
        co_await spawn_blocking([&parts] {
            for (auto& p : parts) p.get();
        });
        co_return overlapped->load();
    }());
    EXPECT_EQ(overlaps, 0);
}

// Tasks started apart are spread over the workers: two of them can be on
// their threads at the same time, so a task that holds its thread a while
// does not hold up every other. Each task here holds its thread until tasks
// on two threads have been seen at once (or a few seconds pass).
TEST(Runtime, TasksStartedApartRunAtTheSameTime) {
    ASSERT_GE(worker_count(), 2u);
    struct Seen {
        std::mutex mutex;
        std::set<std::thread::id> holding;
        bool together = false;
    };
    auto seen = std::make_shared<Seen>();
    constexpr int kTasks = 32;
    std::vector<std::future<void>> ended;
    for (int i = 0; i < kTasks; ++i) {
        auto hold = [](std::shared_ptr<Seen> seen) -> Task<void> {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            {
                std::lock_guard lock(seen->mutex);
                seen->holding.insert(std::this_thread::get_id());
                if (seen->holding.size() >= 2) seen->together = true;
            }
            while (std::chrono::steady_clock::now() < until) {
                {
                    std::lock_guard lock(seen->mutex);
                    if (seen->together) break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            co_return;
        };
        std::promise<void> done;
        ended.push_back(done.get_future());
        spawn([](Task<void> inner, std::promise<void> done) -> Task<void> {
            co_await std::move(inner);
            done.set_value();
        }(hold(seen), std::move(done)), "holding");
    }
    for (auto& e : ended) ASSERT_EQ(e.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::lock_guard lock(seen->mutex);
    EXPECT_TRUE(seen->together);
}

// A time limit that runs out cancels the operation it waits for, and one
// that does not leaves the result alone; around the moment both end
// together, the operation still always ends (a lost cancellation would
// leave the read waiting for good).
struct LimitCase {
    const char* name;
    std::chrono::microseconds write_after;  // negative: never written
    std::chrono::microseconds limit;
    std::optional<bool> in_time;            // empty: either, the race
};

// One read of a byte under `c.limit`: whether it came in time, and how the
// read itself ended (`would_block` if it never did).
Task<std::pair<bool, std::error_code>> read_under_limit(const LimitCase& c) {
    LocalSocket mine(io()), theirs(io());
    asio::local::connect_pair(mine, theirs);
    std::thread writer;
    if (c.write_after.count() >= 0)
        writer = std::thread([&theirs, after = c.write_after] {
            std::this_thread::sleep_for(after);
            std::error_code ignored;
            asio::write(theirs, asio::buffer("y", 1), ignored);
        });
    std::error_code ended = asio::error::would_block;
    auto read = [](LocalSocket& socket, std::error_code& ended) -> Task<int> {
        char byte = 0;
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
        ended = ec;
        co_return int(n);
    };
    auto outcome = co_await with_timeout(read(mine, ended), c.limit);
    co_await spawn_blocking([&writer] {
        if (writer.joinable()) writer.join();
    });
    if (outcome) EXPECT_EQ(*outcome, 1);
    co_return std::make_pair(outcome.has_value(), ended);
}

TEST(Runtime, TimeLimitsCancelOrLetThrough) {
    using std::chrono::microseconds;
    const std::vector<LimitCase> cases = {
        {"answer well before the limit", microseconds(0), std::chrono::seconds(5), true},
        {"no answer", microseconds(-1), microseconds(2000), false},
        {"answer at the limit", microseconds(1000), microseconds(1000), std::nullopt},
        {"answer just after the limit", microseconds(1050), microseconds(1000), std::nullopt},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto rounds = std::async(std::launch::async, [&c] {
            std::vector<std::pair<bool, std::error_code>> out;
            for (int round = 0; round < 100; ++round) out.push_back(block_on(read_under_limit(c)));
            return out;
        });
        ASSERT_EQ(rounds.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a read was never ended";
        for (const auto& [in_time, ended] : rounds.get()) {
            if (c.in_time) EXPECT_EQ(in_time, *c.in_time);
            EXPECT_NE(ended, asio::error::would_block) << "the read had not ended when the limit returned";
            if (in_time) EXPECT_FALSE(ended) << ended.message();
            // Cut short, or it had its byte just as the time ran out.
            if (!in_time) EXPECT_TRUE(ended == asio::error::operation_aborted || !ended) << ended.message();
            if (c.in_time == false) EXPECT_EQ(ended, asio::error::operation_aborted);
        }
    }
}

// block_on from many threads at once, none of them the runtime's.
TEST(Runtime, BlockOnFromManyThreadsAtOnce) {
    std::vector<std::future<int>> sums;
    for (int t = 0; t < 8; ++t)
        sums.push_back(std::async(std::launch::async, [t] {
            int total = 0;
            for (int i = 0; i < 50; ++i) total += block_on(add_on_pool(t, i));
            return total;
        }));
    for (int t = 0; t < 8; ++t) {
        ASSERT_EQ(sums[t].wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(sums[t].get(), 50 * t + 49 * 50 / 2);
    }
}

}  // namespace
}  // namespace lw::runtime
