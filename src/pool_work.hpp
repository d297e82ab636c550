// Spreading one piece of blocking work over the blocking pool.
#pragma once

#include <cstddef>
#include <functional>

namespace lw::runtime {

// Calls work(i) for every i < count, on the calling thread and on up to
// `helpers` threads of the blocking pool beside it, and returns once every
// call has returned. The calls run in no set order and several at once, so
// each must touch only what is its own (the i-th slot of a result, say).
// Safe on a thread of the pool itself: it only ever waits for calls that
// have started, so a pool busy elsewhere makes it slower, never stuck. The
// first exception a call throws is thrown here once all calls are done.
void for_each_index(size_t count, size_t helpers, const std::function<void(size_t)>& work);

// While it lives, the calling thread runs as batch work: when it wakes it
// does not take the processor from a thread (of this program or another)
// that is running, and waits for a free processor or its next turn. For
// work on the blocking pool that follows something more urgent, such as
// storing what a download brought while the next downloads go on. The
// thread's policy is put back when it ends (no privilege is needed either
// way).
class AsBatchWork {
public:
    AsBatchWork();
    ~AsBatchWork();
    AsBatchWork(const AsBatchWork&) = delete;
    AsBatchWork& operator=(const AsBatchWork&) = delete;

private:
    bool changed_ = false;
};

}  // namespace lw::runtime
