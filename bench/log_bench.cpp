// What a log call costs the calling thread.
#include "base/log.hpp"
#include "logging.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr std::string_view log_target = "larkwhistle_lib::bench";

// Lines go to a queue whose writer discards them, so the measure is the
// caller's side: filter, formatting, the hand-over.
void install_queue_output() {
    static auto queue = std::make_shared<lw::logging::LineQueue>(lw::logging::kQueueCapacity, [](const std::string&) {});
    lw::log::install({std::make_shared<lw::logging::QueueOutput>(lw::log::Filter::default_filter(), queue)});
}

void BM_DisabledDebug(benchmark::State& state) {
    install_queue_output();
    int n = 0;
    for (auto _ : state) {
        LW_DEBUG("message {} of the sync", n);
        benchmark::DoNotOptimize(++n);
    }
}
BENCHMARK(BM_DisabledDebug);

void BM_EnabledInfo(benchmark::State& state) {
    install_queue_output();
    int n = 0;
    for (auto _ : state) {
        LW_INFO("Stored {} new messages in {}", n++, "INBOX");
    }
}
BENCHMARK(BM_EnabledInfo)->Threads(1)->Threads(4);

}  // namespace
