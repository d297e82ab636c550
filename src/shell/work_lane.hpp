// Work handed to the GUI thread from any thread, run by the GLib loop in
// slices so that a long queue never holds the loop for long at a time.
#pragma once

#include <glib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

namespace lw::shell {

class WorkLane {
public:
    // The lane runs at `prompt` whenever it starts from empty; work still
    // queued when a slice is over waits at `backlog`. A backlog below
    // GTK's redraw lets frames and input through a flood, while the first
    // answer after a quiet moment is not held behind a frame.
    struct Priorities {
        int prompt = G_PRIORITY_DEFAULT;
        int backlog = G_PRIORITY_DEFAULT;
    };
    static constexpr std::chrono::milliseconds kSlice{4};

    explicit WorkLane(Priorities priorities, GMainContext* context = nullptr);
    ~WorkLane();
    WorkLane(const WorkLane&) = delete;
    WorkLane& operator=(const WorkLane&) = delete;

    // Queues `job`; any thread. False once stopped.
    bool post(std::function<void()> job);
    // Refuses every later post; what is queued still runs.
    void stop();

private:
    static gboolean run(gpointer data);
    void schedule(int priority);  // with mutex_ held

    Priorities priorities_;
    GMainContext* context_;
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    GSource* source_ = nullptr;
    bool stopped_ = false;
};

}  // namespace lw::shell
