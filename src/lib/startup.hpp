// Process start-up and setup.
#pragma once

#include "shell/shell.hpp"

#include <functional>
#include <string>
#include <vector>

namespace lw {

// Builds and runs the window shell; given by the executable, which alone
// links the GTK side.
using ShellRunner = std::function<int(shell::ShellConfig config, const std::vector<std::string>& arguments)>;

// The window shell as the program configures it: the application context,
// the single-instance hand-over, the setup hook and the invoke handler.
// `arguments` are the process's (program path first).
shell::ShellConfig program_shell_config(const std::vector<std::string>& arguments);

// Setup, once, on the GUI thread: builds the application state, hands it to
// the shell and starts the start-up work (spell checking, the re-index
// check, a command-line mailto: link, the menu language and the menu bar).
// Fails only when the application state cannot be built.
Result<void> setup(AppHandle& app, const std::vector<std::string>& arguments);

// Finds the data folder, starts the log, configures the window shell and
// runs it until the last window has closed. Returns the exit status.
int run(int argc, char** argv, const ShellRunner& run_shell);

}  // namespace lw
