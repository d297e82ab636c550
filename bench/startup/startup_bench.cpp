// From launch to the first painted frame of the main window (its loading
// screen) and to the first frame of the real page after start-up, a fresh
// profile each time, beside a raw reference in the same run: the same window
// shell showing a one-line page. And from launch to the first frame that
// shows rows of a 100,000-message inbox, on a profile synced once with the
// benchmarks' filled Dovecot (which stays up, so each launch checks the
// account as a user's does), each launch alternating with one of the blank
// page. Each launch is a process of its own (this program run again with
// --child), timed from before the launch to the frame the page marks once it
// has drawn after start-up. Every launch is printed to stderr; a benchmark
// makes LW_STARTUP_LAUNCHES launches (20 unless told), after one untimed.
// Needs a display: without one it runs itself again under run-with-display.
// With LW_STARTUP_PHASES=1 each launch also writes to stderr where its time
// went: the shell's set-up, the page's fetches, parse and paint entries.
#include "context/app_context.hpp"
#include "filled_dovecot.hpp"
#include "invoke_run.hpp"
#include "keyring_peer.hpp"
#include "lib/startup.hpp"
#include "rounds.hpp"
#include "shell/shell.hpp"
#include "storage/config/manager.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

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

// The synced profile's launches: where the profile is and the bus of its
// keyring, handed from the benchmark to its children.
constexpr const char* kProfileVariable = "LW_STARTUP_PROFILE";
constexpr const char* kProfileBusVariable = "LW_STARTUP_PROFILE_BUS";

// Run at the start of the program's page: marks the first animation frame
// that has a message row to draw, whoever put it there.
constexpr std::string_view kRowsWatch = R"(
(() => {
  const look = () => {
    if (document.querySelector('.message-row[data-message-id]')) performance.mark('bench-rows-frame');
    else requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
})();
)";

// What a user who has used the program before has answered: the licence
// seen, no welcome card, no donation prompt. Kept in the profile's web data.
constexpr std::string_view kAnsweredOnce = R"(
localStorage.setItem('licenseSeenVersion', 'gpl-3.0');
localStorage.setItem('showWelcomeOnStart', 'false');
localStorage.setItem('donationSilenced', 'true');
return true;
)";

// Until the page has shown no progress bar for a second (the start-up
// check has ended), at most a minute.
void settle(shell::Shell& shell) {
    constexpr std::string_view busy = "return !!document.querySelector('[role=\"progressbar\"]');";
    const auto until = Clock::now() + std::chrono::minutes(1);
    auto quiet_since = Clock::now();
    while (Clock::now() < until && Clock::now() - quiet_since < std::chrono::seconds(1)) {
        auto answer = shell.evaluate("main", busy, std::chrono::seconds(5));
        if (!answer.ok() || *answer == Json(true)) quiet_since = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// In the child: runs the shell and waits for the page's frame; prints the
// milliseconds since `launched` (steady clock ticks, shared by processes).
int child(const std::string& kind, int64_t launched) {
    // The first launch on the synced profile answers the first-run
    // questions and is not timed.
    const bool first_run = kind == "program-rows-first-run";
    const bool synced = kind == "program-rows" || first_run;
    std::string home;
    if (synced) {
        const char* profile = std::getenv(kProfileVariable);
        const char* bus = std::getenv(kProfileBusVariable);
        if (!profile || !bus) return 3;
        home = profile;
        setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
    } else {
        char folder[] = "/tmp/larkwhistle-startup-XXXXXX";
        if (!mkdtemp(folder)) return 3;
        home = folder;
    }
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    setenv("LARKWHISTLE_LOG", "error", 1);

    shell::ShellConfig config;
    // Both pages mark the first frame drawn after their start-up; the
    // program also marks its very first frame (the loading screen).
    const std::string mark =
        synced ? "bench-rows-frame" : kind == "program-first" ? "larkwhistle-first-frame" : "larkwhistle-ready";
    const std::string probe = "return performance.getEntriesByName('" + mark + "').length > 0;";
    if (kind.starts_with("program")) {
        config = program_shell_config({"larkwhistle"});
        if (synced) config.page_script_for_tests = std::string(kRowsWatch);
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
    if (first_run) {
        (void)shell->evaluate("main", kAnsweredOnce, std::chrono::seconds(5));
        // The web view's storage writes its items a moment later.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    if (phases && synced) {
        auto answered = shell->evaluate("main", "return localStorage.getItem('licenseSeenVersion');");
        std::fprintf(stderr, "  licence seen: %s\n", answered.ok() ? answered->dump().c_str() : "?");
    }
    std::printf("%f\n", elapsed);
    std::fflush(stdout);
    // The synced profile is kept for the next launch, which must not find
    // the start-up check cut short: it is let end, then the loop.
    if (synced) {
        settle(*shell);
        shell->quit();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } else {
        std::filesystem::remove_all(home);
    }
    _exit(elapsed < 0 ? 1 : 0);
}

// `program`: this benchmark unless another build's is named.
double launch(const char* kind, const std::string& program = self_path()) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    int64_t launched = Clock::now().time_since_epoch().count();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        close(pipe_fds[0]);
        std::string which = std::string("--child=") + kind, at = std::to_string(launched);
        execl(program.c_str(), program.c_str(), which.c_str(), at.c_str(), nullptr);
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

int launches() {
    const char* told = std::getenv("LW_STARTUP_LAUNCHES");
    const int n = told ? std::atoi(told) : 20;
    return n > 0 ? n : 20;
}

void report(benchmark::State& state, const std::string& prefix, const lw::bench::Rounds& rounds) {
    state.counters[prefix + "best_ms"] = rounds.fastest();
    state.counters[prefix + "median_ms"] = rounds.median();
    state.counters[prefix + "worst_ms"] = *std::max_element(rounds.values.begin(), rounds.values.end());
}

void run(benchmark::State& state, const char* kind) {
    (void)launch(kind);  // untimed: the first launch after a build fills caches
    lw::bench::Rounds rounds;
    for (auto _ : state) {
        double ms = launch(kind);
        if (ms < 0) {
            state.SkipWithError("the window did not paint");
            return;
        }
        std::fprintf(stderr, "%s launch %zu: %.1f ms\n", kind, rounds.values.size() + 1, ms);
        rounds.add(ms);
        state.SetIterationTime(ms / 1000);
    }
    report(state, "", rounds);
}

void BM_StartupToFirstFrame_Program(benchmark::State& state) { run(state, "program-first"); }
void BM_StartupToReadyFrame_Program(benchmark::State& state) { run(state, "program"); }
void BM_StartupToFirstFrame_BlankPageReference(benchmark::State& state) { run(state, "blank"); }

// The benchmark's account on the filled Dovecot (plain TCP).
const std::string kAccount = "bench-startup";

// A profile whose one account has synced the filled INBOX, its password in
// a keyring of its own; made once per run. Throws lw::Failure or
// std::runtime_error when it cannot be made.
struct SyncedProfile {
    lw::test::KeyringPeer keyring{lw::test::KeyringPeer::Kind::Keyring};
    lw::test::TempDir home;

    SyncedProfile() {
        auto& peer = lw::bench::filled_dovecot();
        auto stored = keyring.run(fmt::format("printf %s '{}' | secret-tool store --label=bench service larkwhistle username {}",
                                              lw::test::DovecotPeer::password(), kAccount));
        if (stored.status != 0) throw std::runtime_error("could not store the password: " + stored.out);
        storage::config::AccountConfig account;
        account.id = kAccount;
        account.name = "Bench";
        account.email = "alice@example.test";
        account.protocol = "imap";
        account.incoming = {lw::test::peer_host, peer.imap_port(), "none", "password", lw::test::DovecotPeer::user()};
        account.outgoing = account.incoming;
        auto manager = storage::config::ConfigManager::open(home / "config" / "larkwhistle");
        if (!manager.ok()) throw std::runtime_error(manager.error().full());
        auto saved = manager->save_account(home / "data" / "larkwhistle" / "accounts" / kAccount, account);
        if (!saved.ok()) throw std::runtime_error(saved.error().full());
        const auto synced = lw::bench::run_invoke(home, keyring, "sync_account",
                                                  fmt::format(R"({{"accountId": "{}"}})", kAccount));
        if (!synced.ok) throw std::runtime_error("tools/invoke sync_account failed (see invoke.err in the profile)");
        std::fprintf(stderr, "synced %d messages into the profile in %.1f s\n", lw::bench::filled_mailbox_size(),
                     synced.seconds);
    }
};

// Launches on the synced profile, each beside a launch of the blank page
// and, when LW_STARTUP_COMPARE names another build's start-up benchmark (of
// the same profile format), beside a launch of that build on the same
// profile: a change is then measured against the program before it, launch
// for launch under the same load.
void BM_StartupToFirstRows_SyncedInbox(benchmark::State& state) {
    const char* compare = std::getenv("LW_STARTUP_COMPARE");
    std::unique_ptr<SyncedProfile> profile;
    try {
        profile = std::make_unique<SyncedProfile>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    setenv(kProfileVariable, profile->home.path().c_str(), 1);
    setenv(kProfileBusVariable, profile->keyring.bus_address().c_str(), 1);
    // Untimed: the first launch on the profile answers the first-run
    // questions, and both fill the caches of a fresh build.
    (void)launch("program-rows-first-run");
    (void)launch("blank");
    if (compare) (void)launch("program-rows", compare);
    lw::bench::Rounds rows, blank, other;
    for (auto _ : state) {
        const double reference = launch("blank");
        // The two builds take turns at going first.
        const bool other_first = compare && rows.values.size() % 2 == 1;
        const double early = other_first ? launch("program-rows", compare) : 0;
        const double ms = launch("program-rows");
        const double compared = other_first ? early : compare ? launch("program-rows", compare) : 0;
        if (ms < 0 || reference < 0 || compared < 0) {
            state.SkipWithError("a window did not paint its rows or its page");
            return;
        }
        std::fprintf(stderr, "launch %zu: rows %.1f ms, blank page %.1f ms", rows.values.size() + 1, ms, reference);
        if (compare) std::fprintf(stderr, ", compared build %.1f ms", compared);
        std::fputc('\n', stderr);
        rows.add(ms);
        blank.add(reference);
        if (compare) other.add(compared);
        state.SetIterationTime(ms / 1000);
    }
    report(state, "", rows);
    report(state, "blank_", blank);
    if (compare) {
        report(state, "compared_", other);
        state.counters["over_compared_median_ms"] = rows.median() - other.median();
    }
    state.counters["over_blank_median_ms"] = rows.median() - blank.median();
    state.counters["messages"] = double(lw::bench::filled_mailbox_size());
}

BENCHMARK(BM_StartupToFirstFrame_BlankPageReference)->Iterations(launches())->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupToFirstFrame_Program)->Iterations(launches())->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupToReadyFrame_Program)->Iterations(launches())->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupToFirstRows_SyncedInbox)->Iterations(launches())->UseManualTime()->Unit(benchmark::kMillisecond);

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
