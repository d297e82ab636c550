/*
 * Builds the application state on a test's folders, registers it with a headless app and runs
 * commands from the real table against it. Text arguments are checked first and then take the same
 * path as parsed ones. Destruction stops watchers and waits for background work, since that work
 * still uses the app handle.
 */
#include "app_twin.hpp"

#include "duplicate_keys.hpp"
#include "lib/commands.hpp"
#include "lib/startup.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lw::test {

AppFolders folders_under(const TempDir& home) {
    return AppFolders{home / "config" / "larkwhistle", home / "data" / "larkwhistle",
                      home / "config" / "org.larkwhistle.larkwhistle"};
}

AppTwin::AppTwin(const TempDir& home) : folders(folders_under(home)) {
    auto built = runtime::block_on(AppState::build(folders));
    if (!built.ok()) throw std::runtime_error("Failed to initialize app state: " + built.error().full());
    state = *built;
    manage_state(app, state);
}

AppTwin::~AppTwin() {
    // Detached work started through the twin (a new account's first sync,
    // body downloads, new-mail watchers) holds the twin's handle: end it
    // while the handle lives.
    // A first sync may start a watcher while this waits: end those too.
    auto end_watchers = [this] {
        // The signals are copied out and stopped only after the lock's scope has ended, so stop()
        // never runs with the registry locked.
        std::vector<std::shared_ptr<sync::StopSignal>> watchers;
        if (auto registry = state->watchers.signals.lock(); registry.ok()) {
            for (auto& [id, signal] : registry->get()) watchers.push_back(signal);
            registry->get().clear();
        }
        for (auto& signal : watchers) signal->stop();
    };
    auto busy = [this] {
        return state->background_jobs.load() > 0 || state->watchers.running.load() > 0 ||
               state->body_downloads.any();
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Watchers are ended once before the first look and again after each 20 ms pause, for at most
    // 120 seconds.
    for (end_watchers(); busy() && std::chrono::steady_clock::now() < until; end_watchers())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // _Exit runs no destructors, so the remaining work never meets a destroyed handle, and status
    // 1 fails the run.
    if (busy()) std::fputs("Background work of the application outlived its test; leaving the process\n", stderr), std::_Exit(1);
}

Result<Json> AppTwin::invoke(std::string name, Json args, std::string window_label) {
    return commands::table().call(app, std::move(name), std::move(args), std::move(window_label));
}

Result<Json> AppTwin::invoke_text(std::string name, std::string_view args, std::string window_label) {
    // With exceptions turned off, bad JSON comes back as a discarded value.
    Json parsed = Json::parse(args, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return Error("Malformed call");
    // Looks at the raw text, because the parsed object no longer shows that a key came twice.
    if (auto refused = ipc::duplicate_argument_field(name, args, 0)) return std::move(*refused);
    return invoke(std::move(name), std::move(parsed), std::move(window_label));
}

}  // namespace lw::test
