// For profiling one phase of a benchmark: with LW_PERF_CTL naming the
// control fifo of `perf record -D -1 --control fifo:...` (or perf stat's),
// events are enabled while the phase that LW_PERF_PHASE names runs.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace lw::bench {

inline void perf_ctl(std::string_view phase, bool on) {
    const char* path = std::getenv("LW_PERF_CTL");
    const char* want = std::getenv("LW_PERF_PHASE");
    if (!path || !want || phase != want) return;
    std::ofstream(path) << (on ? "enable\n" : "disable\n") << std::flush;
}

}  // namespace lw::bench
