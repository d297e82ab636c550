// Process start-up.
#pragma once

#include "shell/shell.hpp"

#include <functional>
#include <string>
#include <vector>

namespace lw {

// Builds and runs the window shell; given by the executable, which alone
// links the GTK side.
using ShellRunner = std::function<int(shell::ShellConfig config, const std::vector<std::string>& arguments)>;

// Finds the data folder, starts the log, configures the window shell and
// runs it until the last window has closed. Returns the exit status.
int run(int argc, char** argv, const ShellRunner& run_shell);

}  // namespace lw
