// Work a sync pass hands to the pool for blocking work while it goes on
// talking to the server: jobs taken in the order given, one write at a
// time, their outcomes handed back in that order. The header pass writes
// its windows of rows through one (window_writer.hpp); a body download
// parses and appends its batches through one and records them through
// another (backfill.cpp). Private to src/sync.
#pragma once

#include "runtime.hpp"

#include <asio/experimental/concurrent_channel.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace lw::sync {

template <typename Job, typename Outcome>
class Pipeline {
public:
    // Writes the jobs taken together (in order, at least one) and gives
    // their outcomes, in order. Runs on the pool, never beside another
    // write of the same pipeline; whatever it uses must outlive the
    // pipeline.
    using Write = std::function<std::vector<Outcome>(std::vector<Job> jobs)>;

    // A write takes up to `per_write` of the waiting jobs, and starts once
    // `to_start` of them wait (or at drain).
    Pipeline(Write write, size_t per_write, size_t to_start)
        : shared_(std::make_shared<Shared>(std::move(write), per_write, to_start)) {}
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    // However the pass ends, what the writes use is not left to a write
    // still running.
    ~Pipeline() { wait(*shared_); }

    // Queues a job, and starts a write when none runs and enough wait.
    void add(Job job) {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->waiting.push_back(std::move(job));
            if (shared_->running || shared_->waiting.size() < shared_->to_start) return;
            shared_->running = true;
        }
        asio::post(runtime::blocking_pool(), [shared = shared_] { write(*shared); });
    }

    // The outcomes of the writes that have ended since the last call, in order.
    std::vector<Outcome> take_written() {
        std::lock_guard lock(shared_->mutex);
        return std::exchange(shared_->written, {});
    }

    // Whether a job waits, is being written, or has an outcome not yet taken.
    bool busy() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->running || !shared_->waiting.empty() || !shared_->written.empty();
    }

    // Waits until every queued job is written, without holding a thread.
    runtime::Task<void> drain() {
        bool start = false;
        bool running = false;
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->running && !shared_->waiting.empty()) start = shared_->running = true;
            running = shared_->drained_wanted = shared_->running;
        }
        if (start) asio::post(runtime::blocking_pool(), [shared = shared_] { write(*shared); });
        if (!running) co_return;
        auto [ec, drained] = co_await shared_->drained->async_receive(runtime::use_tuple);
        (void)ec;
        (void)drained;
    }

private:
    using Drained = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

    struct Shared {
        Shared(Write write, size_t per_write, size_t to_start)
            : write(std::move(write)), per_write(per_write), to_start(to_start) {}
        const Write write;
        const size_t per_write;
        const size_t to_start;
        // Told once the writes run out, when drain waits for that.
        const std::shared_ptr<Drained> drained = std::make_shared<Drained>(runtime::executor(), 1);
        mutable std::mutex mutex;
        std::condition_variable idle;
        std::deque<Job> waiting;
        std::vector<Outcome> written;
        bool running = false;
        bool drained_wanted = false;
    };

    // Moves up to per_write waiting jobs into `jobs`. Under the lock.
    static void take(Shared& shared, std::vector<Job>& jobs) {
        while (!shared.waiting.empty() && jobs.size() < shared.per_write) {
            jobs.push_back(std::move(shared.waiting.front()));
            shared.waiting.pop_front();
        }
    }

    // Runs while jobs wait. An outcome and, when no job is left, the end of
    // the run are made known together, so that a pass that has taken the
    // last outcome finds the pipeline free for its next job.
    static void write(Shared& shared) {
        std::vector<Job> jobs;
        std::vector<Outcome> outcomes;
        for (;;) {
            bool drained = false;
            {
                std::lock_guard lock(shared.mutex);
                for (Outcome& outcome : outcomes) shared.written.push_back(std::move(outcome));
                outcomes.clear();
                take(shared, jobs);
                if (jobs.empty()) {
                    shared.running = false;
                    shared.idle.notify_all();
                    drained = std::exchange(shared.drained_wanted, false);
                }
            }
            if (jobs.empty()) {
                // The channel outlives the pipeline: this worker holds it.
                if (drained) shared.drained->try_send(asio::error_code{}, true);
                return;
            }
            outcomes = shared.write(std::move(jobs));
            jobs = {};
        }
    }

    static void wait(Shared& shared) {
        std::unique_lock lock(shared.mutex);
        shared.idle.wait(lock, [&] { return !shared.running; });
    }

    std::shared_ptr<Shared> shared_;
};

}  // namespace lw::sync
