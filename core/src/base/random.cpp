/*
 * Collects random bytes from the kernel in a loop, because one getrandom call may deliver fewer
 * than asked or be interrupted by a signal.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace lw {

std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    size_t filled = 0;
    while (filled < n) {
        ssize_t got = getrandom(out.data() + filled, n - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("the system's random source failed");
        }
        filled += size_t(got);
    }
    return out;
}

}  // namespace lw
