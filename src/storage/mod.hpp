// The local store: account folders and atomic file writes.
#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <string_view>

namespace lw::storage {

// Writes a whole file so that a reader sees either the old or the new
// content, never a mixture: the bytes go to ".<name>.tmp" beside the target,
// are synced to disk, and the temporary file is renamed over the target.
// Missing folders are created; new folders and files are owner-only.
// Errors are the system's text for the failing step.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace lw::storage
