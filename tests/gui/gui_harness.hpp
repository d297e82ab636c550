// One real window shell per test process, on a GUI thread of its own, with
// test pages on the program's origin, test commands and test schemes.
#pragma once

#include "ipc/command_table.hpp"
#include "shell/shell.hpp"
#include "temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lw::test {

// Pages served from a map instead of the embedded table.
class MapAssets : public context::AssetSource {
public:
    explicit MapAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
    std::optional<std::string> read(std::string_view key) const override {
        auto it = files_.find(std::string(key));
        if (it == files_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<std::string, std::string> files_;
};

struct SchemeRecord {
    std::string uri;
    bool user_navigation = false;
};

// Runs a shell's loop on a thread of its own. Dropping it (or `stop`) quits
// the loop and waits for it to end, so that nothing the loop writes (the
// windows' remembered geometry, the web view's stores) lands in a test's home
// after the home is gone.
class ShellLoop {
public:
    ShellLoop(shell::Shell& shell, std::vector<std::string> arguments);
    ~ShellLoop() { stop(); }
    ShellLoop(const ShellLoop&) = delete;
    ShellLoop& operator=(const ShellLoop&) = delete;

    // Whether the loop has ended, by itself or through `stop`.
    bool ended() const;
    // Quits the loop unless it has ended and waits up to `limit` for it;
    // false when it is still running then.
    bool stop(std::chrono::seconds limit = std::chrono::seconds(30));

private:
    struct State;
    shell::Shell& shell_;
    std::shared_ptr<State> state_;
};

class GuiShell {
public:
    // Starts the shell on first use; it lives until the process ends.
    static GuiShell& get();

    shell::Shell& shell() { return *shell_; }
    const TempDir& home() const { return home_; }

    // Opens a window on a test page and waits until its bridge is ready.
    void open(const std::string& label, const std::string& page = "/index.html");
    // Runs `body` in the page (see Shell::evaluate); fails the test on error.
    // The result compares by value, whatever the order of object keys.
    nlohmann::json eval(const std::string& label, const std::string& body);
    // Polls `body` until it returns true or `limit` passes.
    bool eventually(const std::string& label, const std::string& body,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

    std::atomic<int> frame_probe_calls{0};
    std::atomic<bool> slow_answered_off_gui{false};

    std::mutex mutex;
    std::vector<SchemeRecord> navigations;
    std::vector<std::pair<std::vector<std::string>, std::string>> second_launches;

    // The policy the test pages are served under.
    static std::string test_policy();

private:
    GuiShell();

    TempDir home_;
    ipc::CommandTable commands_;
    std::unique_ptr<shell::Shell> shell_;
    std::unique_ptr<ShellLoop> loop_;

    friend void remove_shell_home();
};

// Ends the shared shell's loop, if a test made the shell, and removes its
// home: the shell is never destroyed and the process ends without
// destructors (see main.cpp).
void remove_shell_home();

// Runs the program given as the first of `arguments` in `folder`; its exit
// status, -2 when a signal ended it, or -1 when it did not end in time.
int run_program(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                std::chrono::seconds limit);

// Whether `body`, run in the page of window `label` again and again, answers
// true within `limit`.
bool eventually(shell::Shell& shell, const std::string& label, const std::string& body,
                std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace lw::test
