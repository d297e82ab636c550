// A desktop program run to its end for its output (gsettings, gdbus), with
// a time limit: one that hangs is killed, never waited for.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lw::desktop {

struct ChildOutput {
    std::string output;    // standard output, as bytes
    bool success = false;  // ended by itself with status 0
};

// Runs `argv` (argv[0] found on the search path, standard error dropped).
// Nothing when it could not start or was still running after `limit`.
std::optional<ChildOutput> run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace lw::desktop
