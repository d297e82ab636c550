// What appending to an mbox file and repairing it share: the file's write
// locks and how its end stands. Only the mbox module includes this.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace lw::mbox {

std::string system_text(int error);

// The process-wide write lock of one file. Plain mutexes: a holder that
// failed never makes them unusable.
std::shared_ptr<std::mutex> write_lock_for(const std::filesystem::path& path);

// Takes the file's advisory lock, waiting for it; released when the
// descriptor closes.
Result<void> lock_file(int fd);

// How many "\n" must go before the next From line so that it starts after
// a blank line. A file an interrupted append left without its final blank
// line needs one or two.
Result<std::string_view> padding_before_next(int fd, uint64_t end);

}  // namespace lw::mbox
