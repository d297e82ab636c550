/*
 * Runs jobs queued from other threads inside a GLib idle source. A post into a lane without a
 * source attaches one, and its callback takes jobs from the front until the queue is empty or the
 * slice is used up. The mutex guards the queue, the stop flag and the source pointer, which is
 * non-null just while a source is pending.
 */
#include "shell/work_lane.hpp"

#include "base/log.hpp"

#include <exception>

namespace lw::shell {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::shell";

}  // namespace

WorkLane::WorkLane(Priorities priorities, GMainContext* context)
    : priorities_(priorities), context_(context ? g_main_context_ref(context) : nullptr) {}

WorkLane::~WorkLane() {
    std::lock_guard lock(mutex_);
    if (source_) {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    if (context_) g_main_context_unref(context_);
}

void WorkLane::schedule(int priority) {
    source_ = g_idle_source_new();
    g_source_set_priority(source_, priority);
    g_source_set_callback(source_, &WorkLane::run, this, nullptr);
    g_source_attach(source_, context_);
}

bool WorkLane::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    jobs_.push_back(std::move(job));
    if (!source_) schedule(priorities_.prompt);
    return true;
}

void WorkLane::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
}

gboolean WorkLane::run(gpointer data) {
    auto* lane = static_cast<WorkLane*>(data);
    auto until = std::chrono::steady_clock::now() + kSlice;
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(lane->mutex_);
            // Clearing the pointer lets the next post attach a new source; GLib drops the old one
            // on G_SOURCE_REMOVE.
            auto finish = [&] {
                g_source_unref(lane->source_);
                lane->source_ = nullptr;
                return G_SOURCE_REMOVE;
            };
            if (lane->jobs_.empty()) return finish();
            // Checked only between jobs, so a running job is never cut short: with 3 ms jobs, two
            // run and the third waits.
            if (std::chrono::steady_clock::now() >= until) {
                if (g_source_get_priority(lane->source_) == lane->priorities_.backlog) return G_SOURCE_CONTINUE;
                // The rest waits at the backlog's priority, in the same order.
                finish();
                lane->schedule(lane->priorities_.backlog);
                return G_SOURCE_REMOVE;
            }
            // Moved out so the job runs unlocked and may itself call post().
            job = std::move(lane->jobs_.front());
            lane->jobs_.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            LW_ERROR("Work posted to the GUI thread failed: {}", e.what());
        }
    }
}

}  // namespace lw::shell
