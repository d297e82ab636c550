#include "runtime.hpp"

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <sched.h>

#include <asio/executor_work_guard.hpp>

namespace lw::runtime {
namespace {

struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
    asio::thread_pool blocking{std::max(4u, usable_processors())};
    std::vector<std::thread> workers;

    Runtime() {
        unsigned count = std::clamp(usable_processors(), 2u, 8u);
        for (unsigned i = 0; i < count; ++i) {
            workers.emplace_back([this, i] {
                set_thread_name("runtime-" + std::to_string(i));
                io.run();
            });
            // The runtime lives as long as the process: the threads are never joined.
            workers.back().detach();
        }
    }
};

Runtime& instance() {
    // Never destroyed: tasks may still be running while static objects go away at exit.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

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

asio::io_context& io() { return instance().io; }
asio::io_context::executor_type executor() { return instance().io.get_executor(); }
asio::thread_pool& blocking_pool() { return instance().blocking; }

asio::strand<asio::io_context::executor_type> task_executor() { return asio::make_strand(executor()); }

void spawn(Task<void> task, std::string name) {
    asio::co_spawn(task_executor(), std::move(task), [name = std::move(name)](std::exception_ptr failure) {
        if (failure) report_uncaught(failure, name);
    });
}

Task<void> sleep(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace lw::runtime
