// Bytes from the system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <string>

namespace lw {

// `n` random bytes from getrandom(2). Throws std::runtime_error when the
// source fails, which a working Linux system never does.
std::string random_bytes(size_t n);

}  // namespace lw
