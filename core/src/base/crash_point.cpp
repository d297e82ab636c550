#include "base/crash_point.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace lw {

void crash_point(std::string_view place) {
    // Read once: the environment does not change under a running program.
    static const std::string chosen = [] {
        const char* value = std::getenv(kCrashAtVariable);
        return value == nullptr ? std::string() : std::string(value);
    }();
    if (chosen.empty() || chosen != place) return;
    ::kill(::getpid(), SIGKILL);
    // SIGKILL cannot be caught; nothing runs past it.
    std::_Exit(137);
}

}  // namespace lw
