// The one asynchronous runtime: a few worker threads, each running an
// io_context of its own, plus a thread pool for blocking work (SQLite,
// files, dialogs). Both are created on first use and live until the process
// ends.
//
// A task is placed on one worker when it starts and stays there: its reads,
// writes and timers are waited for and handled by that worker's thread, so
// an I/O completion never wakes a second thread to run its handler. Tasks
// started apart (two accounts' syncs, a command beside a download) go to the
// worker with the fewest tasks and run in parallel. A task that blocks its
// thread holds up the tasks placed beside it: blocking work goes to the
// pool (spawn_blocking), and a runtime thread never waits for another task.
#pragma once

#include "base/panic.hpp"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/dispatch.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace lw::runtime {

template <typename T>
using Task = asio::awaitable<T>;

// Completion token that yields (error_code, results...) instead of throwing.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// On a runtime thread, the io_context of its own worker; elsewhere, that of
// the worker with the fewest tasks.
asio::io_context& io();
asio::io_context::executor_type executor();
// The blocking pool has max(4, this) threads, the runtime this many workers
// clamped to 2..8: the processors this process may run on (fewer than the
// machine has when it is confined to some, by a container's CPU set or
// taskset).
unsigned usable_processors();
unsigned worker_count();
asio::thread_pool& blocking_pool();
// True on one of the runtime's worker threads.
bool on_runtime_thread();

// Every task runs on a strand of its own, on the worker with the fewest
// tasks: the operations inside one task (a read and the timer that limits
// it, the two sides of with_timeout) must never run at the same time, or a
// cancellation could be lost between them. Different tasks still run in
// parallel when they are on different workers.
asio::strand<asio::io_context::executor_type> task_executor();

namespace detail {

struct Worker;

// A task's place on a worker, counted there while the task lives, so that
// the next task started goes where fewest are.
class Placement {
public:
    Placement();
    ~Placement();
    Placement(Placement&& other) noexcept : worker_(std::exchange(other.worker_, nullptr)) {}
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;
    Placement& operator=(Placement&&) = delete;
    asio::strand<asio::io_context::executor_type> executor() const;

private:
    Worker* worker_;
};

}  // namespace detail

// Starts `task` on the runtime without waiting for it. An exception that
// leaves the task is logged like a panic; the program goes on.
void spawn(Task<void> task, std::string name = {});

// Runs `task` on the runtime and waits for it on the calling thread, which
// must not be a runtime thread (the task may be placed on the caller's own
// worker, which would then never run it). Exceptions are rethrown here.
template <typename T>
T block_on(Task<T> task) {
    detail::Placement placement;
    auto executor = placement.executor();
    if constexpr (std::is_void_v<T>) {
        // The placement lives in the task's frame, and is given up as the task ends.
        auto placed = [](Task<void> inner, detail::Placement) -> Task<void> { co_await std::move(inner); };
        asio::co_spawn(executor, placed(std::move(task), std::move(placement)), asio::use_future).get();
    } else {
        // co_spawn's future needs a default-constructible result; carry it in an optional.
        auto wrapped = [](Task<T> inner, detail::Placement) -> Task<std::optional<T>> {
            co_return std::optional<T>(co_await std::move(inner));
        };
        return std::move(
            *asio::co_spawn(executor, wrapped(std::move(task), std::move(placement)), asio::use_future).get());
    }
}

// Runs `work` on the blocking pool and resumes the caller on its own
// executor with the result (or the exception `work` threw).
template <typename F>
auto spawn_blocking(F work) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    // Named, not written inside the co_await: g++ 12 destroys a lambda
    // temporary of a co_await expression twice, and this one owns `work`.
    // Held by pointer so that moving it on leaves nothing behind to destroy.
    auto initiation = [work = std::make_unique<F>(std::move(work))](auto handler) mutable {
        asio::post(blocking_pool(), [work = std::move(work), handler = std::move(handler)]() mutable {
            std::exception_ptr failure;
            Slot slot{};
            try {
                if constexpr (std::is_void_v<R>) {
                    (*work)();
                    slot = true;
                } else {
                    slot.emplace((*work)());
                }
            } catch (...) {
                failure = std::current_exception();
            }
            // What the work owns is released before its caller resumes, not
            // whenever the pool drops this handler, which may be after the
            // caller has gone on.
            work.reset();
            auto resume = asio::get_associated_executor(handler);
            asio::dispatch(resume, [handler = std::move(handler), failure, slot = std::move(slot)]() mutable {
                std::move(handler)(failure, std::move(slot));
            });
        });
    };
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Slot)>(
        std::move(initiation), asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Waits `duration` on the runtime's timer.
Task<void> sleep(std::chrono::steady_clock::duration duration);

// Runs `task` for at most `limit`. When the time runs out first, the task is
// cancelled (its pending operation ends with operation_aborted) and the
// result is empty.
template <typename T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    // The operators need a default-constructible result; an optional is one.
    auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(inner)); };
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (wrapped(std::move(task)) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::nullopt;
}

}  // namespace lw::runtime
