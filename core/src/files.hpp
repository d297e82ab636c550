// Whole-file reads and writes, and owner-only folders: the few file-system
// steps every part of the program shares.
#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace lw::files {

// The whole content of a file; the error is the system's text.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes a whole file so that a reader sees either the old or the new
// content, never a mixture: the bytes go to ".<name>.tmp" beside the target,
// are synced to disk, and the temporary file is renamed over the target.
// Missing folders are created; new folders and files are owner-only.
// Errors are the system's text for the failing step.
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// Writes all of `bytes` to an open file, going on after interruptions.
Result<void> write_all(int fd, std::string_view bytes);

// Creates `folder` with its missing parents. Folders this call creates are
// owner-only (0700); existing ones are left as they are.
Result<void> create_private_folder(const std::filesystem::path& folder);

}  // namespace lw::files
