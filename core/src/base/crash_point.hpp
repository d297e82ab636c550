// Named places where a test may have the process die, as a crash or a
// power cut would: when the environment variable LARKWHISTLE_CRASH_AT
// names the place, the process sends itself SIGKILL there. Without the
// variable (every ordinary run) a crash point does nothing. Tests that
// check what a killed process leaves behind set it for a process of their
// own; nothing else may.
#pragma once

#include <string_view>

namespace lw {

inline constexpr const char* kCrashAtVariable = "LARKWHISTLE_CRASH_AT";

void crash_point(std::string_view place);

}  // namespace lw
