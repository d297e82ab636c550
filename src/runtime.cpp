#include "runtime.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <sched.h>

#include <asio/executor_work_guard.hpp>

namespace lw::runtime {
namespace detail {

// One thread and the io_context only it runs. The context is told it has
// one thread: a completion its reactor sees is handled right there, where
// a context shared by several threads wakes another one to take the reactor
// over for every completion.
struct Worker {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
    std::atomic<size_t> tasks{0};
};

}  // namespace detail

namespace {

using detail::Worker;

thread_local Worker* current_worker = nullptr;

struct Runtime {
    asio::thread_pool blocking{std::max(4u, usable_processors())};
    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<size_t> turn{0};

    Runtime() {
        const unsigned count = std::clamp(usable_processors(), 2u, 8u);
        for (unsigned i = 0; i < count; ++i) workers.push_back(std::make_unique<Worker>());
        for (unsigned i = 0; i < count; ++i) {
            Worker* worker = workers[i].get();
            // The runtime lives as long as the process: the threads are never joined.
            std::thread([worker, i] {
                set_thread_name("runtime-" + std::to_string(i));
                current_worker = worker;
                worker->io.run();
            }).detach();
        }
    }

    // The worker with the fewest tasks; among equals, each in turn.
    Worker& least_busy() {
        const size_t count = workers.size();
        const size_t first = turn.fetch_add(1, std::memory_order_relaxed);
        Worker* best = nullptr;
        size_t fewest = 0;
        for (size_t i = 0; i < count; ++i) {
            Worker* worker = workers[(first + i) % count].get();
            const size_t tasks = worker->tasks.load(std::memory_order_relaxed);
            if (best == nullptr || tasks < fewest) {
                best = worker;
                fewest = tasks;
            }
        }
        return *best;
    }
};

Runtime& instance() {
    // Never destroyed: tasks may still be running while static objects go away at exit.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

Worker& here_or_least_busy() { return current_worker != nullptr ? *current_worker : instance().least_busy(); }

}  // namespace

// More threads than processors only take turns on the same processors, and
// every hand-over from one to another costs a switch.
unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return unsigned(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned worker_count() { return unsigned(instance().workers.size()); }

asio::io_context& io() { return here_or_least_busy().io; }
asio::io_context::executor_type executor() { return io().get_executor(); }
asio::thread_pool& blocking_pool() { return instance().blocking; }
bool on_runtime_thread() { return current_worker != nullptr; }

asio::strand<asio::io_context::executor_type> task_executor() {
    return asio::make_strand(instance().least_busy().io.get_executor());
}

namespace detail {

Placement::Placement() : worker_(&instance().least_busy()) {
    worker_->tasks.fetch_add(1, std::memory_order_relaxed);
}

Placement::~Placement() {
    if (worker_ != nullptr) worker_->tasks.fetch_sub(1, std::memory_order_relaxed);
}

asio::strand<asio::io_context::executor_type> Placement::executor() const {
    return asio::make_strand(worker_->io.get_executor());
}

}  // namespace detail

void spawn(Task<void> task, std::string name) {
    detail::Placement placement;
    auto executor = placement.executor();
    // The placement lives in the task's frame, and is given up as the task ends.
    auto placed = [](Task<void> inner, detail::Placement) -> Task<void> { co_await std::move(inner); };
    asio::co_spawn(executor, placed(std::move(task), std::move(placement)),
                   [name = std::move(name)](std::exception_ptr failure) {
                       if (failure) report_uncaught(failure, name);
                   });
}

Task<void> sleep(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace lw::runtime
