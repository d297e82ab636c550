// From launch to the first painted frame of the main window (its loading
// screen) and to the first frame of the real page after start-up, a fresh
// profile each time, beside a raw reference in the same run: the same window
// shell showing a one-line page. Each launch is a process of its own
// (this program run again with --child), timed from before the launch to the
// frame the page marks once it has drawn after start-up.
// Needs a display: without one it runs itself again under run-with-display.
// With LW_STARTUP_PHASES=1 each launch also writes to stderr where its time
// went: the shell's set-up, the page's fetches, parse and paint entries.
#include "context/app_context.hpp"
#include "lib/startup.hpp"
#include "shell/shell.hpp"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace lw;
using Clock = std::chrono::steady_clock;

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

class BlankPage : public context::AssetSource {
public:
    std::optional<std::string> read(std::string_view key) const override {
        if (key == "/index.html")
            return "<!doctype html><title>Larkwhistle</title><script type=\"module\" src=\"/mark.js\"></script>"
                   "<body><p>Larkwhistle</p></body>";
        if (key == "/mark.js") return "requestAnimationFrame(() => performance.mark('larkwhistle-ready'));";
        return std::nullopt;
    }
};

double since_launch_ms(int64_t launched) {
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch() - Clock::duration(launched))
        .count();
}

// The page's own timings (milliseconds after its time origin, a wall-clock
// time) moved onto the launch's steady clock.
constexpr std::string_view kPhasesScript = R"(
const out = [];
const nav = performance.getEntriesByType('navigation')[0];
if (nav)
  for (const key of ['fetchStart', 'responseStart', 'responseEnd', 'domInteractive',
                     'domContentLoadedEventStart', 'loadEventStart'])
    out.push(['navigation ' + key, nav[key]]);
for (const e of performance.getEntriesByType('resource'))
  out.push([e.name.replace(location.origin, '') + ' fetched', e.responseEnd]);
for (const e of performance.getEntriesByType('paint')) out.push(['paint ' + e.name, e.startTime]);
for (const e of performance.getEntriesByType('mark')) out.push(['mark ' + e.name, e.startTime]);
return JSON.stringify({origin: performance.timeOrigin, phases: out});
)";

void print_phases(shell::Shell& shell, int64_t launched) {
    auto answer = shell.evaluate("main", kPhasesScript, std::chrono::seconds(5));
    if (!answer.ok() || !answer->is_string()) return;
    Json page = Json::parse(answer->get<std::string>(), nullptr, false);
    if (!page.is_object()) return;
    // The page's origin on the steady clock: the wall clock's offset now.
    double wall_now = std::chrono::duration<double, std::milli>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    double origin = page["origin"].get<double>() - wall_now + since_launch_ms(launched);
    for (const Json& phase : page["phases"])
        if (phase[1].is_number())
            std::fprintf(stderr, "  %8.1f ms  %s\n", origin + phase[1].get<double>(),
                         phase[0].get<std::string>().c_str());
}

// In the child: runs the shell and waits for the page's frame; prints the
// milliseconds since `launched` (steady clock ticks, shared by processes).
int child(const std::string& kind, int64_t launched) {
    char folder[] = "/tmp/larkwhistle-startup-XXXXXX";
    if (!mkdtemp(folder)) return 3;
    std::string home = folder;
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    setenv("LARKWHISTLE_LOG", "error", 1);

    shell::ShellConfig config;
    // Both pages mark the first frame drawn after their start-up; the
    // program also marks its very first frame (the loading screen).
    const std::string mark = kind == "program-first" ? "larkwhistle-first-frame" : "larkwhistle-ready";
    const std::string probe = "return performance.getEntriesByName('" + mark + "').length > 0;";
    if (kind.starts_with("program")) {
        config = program_shell_config({"larkwhistle"});
    } else {
        config.context = context::build_context();
        config.context.assets = std::make_shared<BlankPage>();
    }
    const bool phases = std::getenv("LW_STARTUP_PHASES") != nullptr;
    if (phases) std::fprintf(stderr, "%s:\n  %8.1f ms  shell configured\n", kind.c_str(), since_launch_ms(launched));
    auto* shell = new shell::Shell(std::move(config));
    std::thread([shell] { shell->run({"larkwhistle"}); }).detach();
    shell->wait_until_ready(std::chrono::seconds(60));
    if (phases) std::fprintf(stderr, "  %8.1f ms  windows opened, pages loading\n", since_launch_ms(launched));
    double elapsed = -1;
    for (int i = 0; i < 6000; ++i) {
        auto ready = shell->evaluate("main", probe, std::chrono::seconds(5));
        if (ready.ok() && *ready == Json(true)) {
            elapsed = since_launch_ms(launched);
            if (phases) print_phases(*shell, launched);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::printf("%f\n", elapsed);
    std::fflush(stdout);
    std::filesystem::remove_all(home);
    _exit(elapsed < 0 ? 1 : 0);
}

double launch(const char* kind) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    int64_t launched = Clock::now().time_since_epoch().count();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        close(pipe_fds[0]);
        std::string self = self_path(), which = std::string("--child=") + kind, at = std::to_string(launched);
        execl(self.c_str(), self.c_str(), which.c_str(), at.c_str(), nullptr);
        _exit(127);
    }
    close(pipe_fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out.empty() ? -1 : std::atof(out.c_str());
}

void run(benchmark::State& state, const char* kind) {
    double worst = 0;
    for (auto _ : state) {
        double ms = launch(kind);
        if (ms < 0) {
            state.SkipWithError("the window did not paint");
            return;
        }
        worst = std::max(worst, ms);
        state.SetIterationTime(ms / 1000);
    }
    state.counters["worst_ms"] = worst;
}

void BM_StartupToFirstFrame_Program(benchmark::State& state) { run(state, "program-first"); }
void BM_StartupToReadyFrame_Program(benchmark::State& state) { run(state, "program"); }
void BM_StartupToFirstFrame_BlankPageReference(benchmark::State& state) { run(state, "blank"); }

BENCHMARK(BM_StartupToFirstFrame_BlankPageReference)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupToFirstFrame_Program)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupToReadyFrame_Program)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]).starts_with("--child="))
        return child(std::string(argv[1]).substr(8), std::atoll(argv[2]));
    const char* display = std::getenv("DISPLAY");
    if (!(display && *display) && !std::getenv("LW_BENCH_WRAPPED")) {
        setenv("LW_BENCH_WRAPPED", "1", 1);
        std::string self = self_path();
        std::string wrapper = std::string(LW_SOURCE_DIR) + "/tests/gui/run-with-display";
        std::vector<char*> args = {wrapper.data(), self.data()};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(wrapper.c_str(), args.data());
        return 127;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
