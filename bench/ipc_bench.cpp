// Round trips of a trivial IPC command through the real window shell: one
// call at a time, and 1,000 calls in flight, while a probe measures how long
// work posted to the GUI thread waits (its worst wait is the worst stall).
// Needs a display: without one the benchmark program runs itself again under
// tests/gui/run-with-display.
#include "context/app_context.hpp"
#include "ipc/command_table.hpp"
#include "shell/shell.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

namespace {

using namespace lw;

// Runs during static initialisation, before main, so the exec replaces the process before any
// benchmark has started. LW_BENCH_WRAPPED is set first and survives the exec: the second start
// returns at once even if DISPLAY is still empty, and the program cannot wrap itself again and
// again.
[[maybe_unused]] const bool display_ready = [] {
    const char* display = std::getenv("DISPLAY");
    if ((display && *display) || std::getenv("LW_BENCH_WRAPPED")) return true;
    setenv("LW_BENCH_WRAPPED", "1", 1);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    // The kernel ends each argument with a zero byte, hence the delimiter. Argument 0 is read too
    // but skipped below, where the resolved path of the executable takes its place.
    for (std::string argument; std::getline(cmdline, argument, '\0');) arguments.push_back(argument);
    std::string wrapper = std::string(LW_SOURCE_DIR) + "/tests/gui/run-with-display";
    std::vector<char*> argv = {wrapper.data(), self.data()};
    for (size_t i = 1; i < arguments.size(); ++i) argv.push_back(arguments[i].data());
    argv.push_back(nullptr);
    execv(wrapper.c_str(), argv.data());
    return false;
}();

class Assets : public context::AssetSource {
public:
    std::optional<std::string> read(std::string_view key) const override {
        if (key == "/index.html") return "<!doctype html><title>bench</title><body></body>";
        return std::nullopt;
    }
};

// Latencies in the page, in microseconds: median, 99th percentile, largest.
const char* kRoundTrips = R"(
    const shell = window.__LARKWHISTLE__;
    const inFlight = %IN_FLIGHT%;
    const times = [];
    const one = async (i) => { const t = performance.now(); await shell.invoke('ping', { i }); times.push(performance.now() - t); };
    const started = performance.now();
    if (inFlight) {
      await Promise.all(Array.from({ length: 1000 }, (_, i) => one(i)));
    } else {
      for (let i = 0; i < 1000; i++) await one(i);
    }
    const total = performance.now() - started;
    times.sort((a, b) => a - b);
    const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))] * 1000;
    return { median: at(0.5), p99: at(0.99), max: times[times.length - 1] * 1000, total: total * 1000 };)";

// The one shell that both benchmarks share. It is built on first use, so its start and the page
// load happen before the measured loop.
struct Bench {
    ipc::CommandTable commands;
    std::unique_ptr<shell::Shell> shell;

    Bench() {
        // The reply is the arguments unchanged, so nearly all of a round trip is transport and
        // JSON work.
        commands.add("ping", [](const ipc::Call& call) -> runtime::Task<Result<Json>> { co_return call.args(); });
        shell::ShellConfig config;
        config.context = context::build_context();
        config.context.assets = std::make_shared<Assets>();
        config.context.identity.identifier = "org.larkwhistle.bench";
        config.single_instance = false;
        config.invoke = commands.handler();
        shell = std::make_unique<shell::Shell>(std::move(config));
        // The shell's loop needs a thread of its own, because the benchmark's thread goes on to
        // call evaluate and wait for the answers.
        std::thread([this] { shell->run({"ipc_bench"}); }).detach();
        shell->wait_until_ready(std::chrono::seconds(60));
        // A ready shell does not mean a loaded page, so the page is asked until the document is
        // complete and the bridge object exists: up to 400 tries 50 ms apart, 20 s of sleep in
        // all.
        for (int i = 0; i < 400; ++i) {
            auto ready = shell->evaluate("main", "return document.readyState === 'complete' && !!window.__LARKWHISTLE__;");
            if (ready.ok() && *ready == Json(true)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // The object is never deleted: the detached thread holds its address and uses the shell until
    // the process ends.
    static Bench& get() {
        static Bench* bench = new Bench();
        return *bench;
    }
};

void run_round_trips(benchmark::State& state, bool in_flight) {
    Bench& bench = Bench::get();
    std::string script = kRoundTrips;
    // 11 is the length of the placeholder, both percent signs included; renaming it means changing
    // this number too.
    script.replace(script.find("%IN_FLIGHT%"), 11, in_flight ? "true" : "false");
    double median = 0, p99 = 0, max = 0, total = 0, worst_stall = 0;
    for (auto _ : state) {
        // The probe: every millisecond a job is posted to the GUI thread and its wait measured.
        std::atomic<bool> stop{false};
        std::atomic<int64_t> worst{0};
        std::thread probe([&] {
            while (!stop) {
                auto posted = std::chrono::steady_clock::now();
                // The flag lives on the probe's stack and the job refers to it, so the loop must
                // wait for the job before it goes round. This also keeps at most one probe job
                // queued, so the probe adds little load itself.
                std::atomic<bool> done{false};
                bench.shell->post([&, posted] {
                    auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - posted).count();
                    int64_t seen = worst.load();
                    // A failed exchange loads the current worst into seen, so the loop ends either
                    // with this wait stored or with a larger one left in place.
                    while (waited > seen && !worst.compare_exchange_weak(seen, waited)) {}
                    done = true;
                });
                while (!done) std::this_thread::sleep_for(std::chrono::microseconds(100));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        auto result = bench.shell->evaluate("main", script, std::chrono::seconds(60));
        // The probe uses locals of this iteration and must be joined before they go. It happens
        // ahead of the error check, since returning with a joinable thread would terminate the
        // program.
        stop = true;
        probe.join();
        if (!result.ok()) {
            state.SkipWithError(result.error().full().c_str());
            return;
        }
        // These four are overwritten in each iteration, so the counters show the last batch; only
        // worst_stall keeps the largest value over all of them.
        median = (*result)["median"].get<double>();
        p99 = (*result)["p99"].get<double>();
        max = (*result)["max"].get<double>();
        total = (*result)["total"].get<double>();
        worst_stall = std::max(worst_stall, double(worst.load()));
    }
    // The page's clock counts whole milliseconds, so a single round trip
    // below 1 ms reads as 0 or 1000 us; the batch's mean is exact.
    state.counters["mean_us"] = total / 1000;
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    state.counters["max_us"] = max;
    // The total is in microseconds for 1,000 calls, so one quotient serves twice: 250,000 us is
    // 250 us per call and also 250 ms per batch.
    state.counters["batch_ms"] = total / 1000;
    state.counters["gui_worst_wait_us"] = worst_stall;
}

void BM_IpcRoundTripOneAtATime(benchmark::State& state) { run_round_trips(state, false); }
void BM_IpcRoundTrip1000InFlight(benchmark::State& state) { run_round_trips(state, true); }

// Real time is used because the work happens on other threads while this one waits, so its own CPU
// time would say little.
BENCHMARK(BM_IpcRoundTripOneAtATime)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IpcRoundTrip1000InFlight)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
