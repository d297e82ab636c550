// The files this process handed to the page: what the user chose in a native
// dialog or what the program wrote for it. The page may later name such a
// file (to attach it, to show it), and nothing else of its own choosing.
#pragma once

#include <filesystem>

namespace lw::handed_out {

// Remembers the path, symbolic links resolved (or made absolute and normal
// when it does not exist yet).
void add(const std::filesystem::path& path);

// Whether this resolved path was handed out.
bool contains(const std::filesystem::path& canonical);

}  // namespace lw::handed_out
