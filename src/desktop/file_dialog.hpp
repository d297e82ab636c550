// The desktop's native dialog for choosing one existing file to open, shown
// from a thread of the blocking pool so that other commands go on meanwhile.
#pragma once

#include "app_handle.hpp"
#include "runtime.hpp"

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace lw::desktop {

// A file-type filter for extensions given without their dot ("mbox"); each
// matches in any letter case, as the file's format is what is chosen.
FileFilter extension_filter(std::string name, std::initializer_list<std::string_view> extensions);

// The chosen local file, or nothing when the user cancelled or the dialog
// could not be shown. Only one file is ever chosen.
runtime::Task<std::optional<std::filesystem::path>> pick_open_file(AppHandle& app, OpenDialogOptions options);

}  // namespace lw::desktop
