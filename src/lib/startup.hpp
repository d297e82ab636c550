// Process start-up and setup.
#pragma once

#include "ipc/command_table.hpp"
#include "shell/shell.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lw {

class AppState;

// Builds and runs the window shell; given by the executable, which alone
// links the GTK side.
using ShellRunner = std::function<int(shell::ShellConfig config, const std::vector<std::string>& arguments)>;

// The window shell as the program configures it: the application context,
// the single-instance hand-over, the setup hook and the invoke handler.
// `arguments` are the process's (program path first).
shell::ShellConfig program_shell_config(const std::vector<std::string>& arguments);

// The invoke handler while the application state is being built: calls of
// the table are held until `open`, then handed on in the order they came.
class StartupGate {
public:
    explicit StartupGate(const ipc::CommandTable& table) : table_(table) {}

    // False when the name is not in the table (the shell answers "not found").
    bool dispatch(AppHandle& app, Invocation invocation);
    // Hands on every held call; later calls go straight to the table.
    void open(AppHandle& app);

private:
    const ipc::CommandTable& table_;
    std::mutex mutex_;
    bool open_ = false;
    std::deque<Invocation> held_;
};

// Setup, once, from the GUI thread: the application state is built on a
// thread of its own while the windows load, then the start-up work runs
// (spell checking, the re-index check, the new-mail watchers, the badge, a
// command-line mailto: link), then on the GUI thread the menu language and
// the menu bar are set and `gate` lets the held calls through. When the state
// cannot be built every window is closed and `run` returns 1.
void setup_in_background(AppHandle& app, const std::vector<std::string>& arguments,
                         std::shared_ptr<StartupGate> gate);

// Gives `app` the application state, for the command layer, and hands the
// desktop integration the parts of it that it reads.
void manage_state(AppHandle& app, const std::shared_ptr<AppState>& state);

// Finds the data folder, starts the log, configures the window shell and
// runs it until the last window has closed. Returns the exit status.
int run(int argc, char** argv, const ShellRunner& run_shell);

}  // namespace lw
