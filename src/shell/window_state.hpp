// Saved window geometry: ".window-state.json" in the shell's configuration
// folder, one entry per window label.
#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace lw::shell {

inline constexpr const char* kWindowStateFile = ".window-state.json";

struct WindowGeometry {
    std::optional<int> x;
    std::optional<int> y;
    int width = 0;
    int height = 0;
    bool maximized = false;
    bool fullscreen = false;
    bool visible = true;
    bool decorated = true;
};

using WindowStates = std::map<std::string, WindowGeometry>;

// Entries that cannot be read are skipped; a missing or broken file gives none.
WindowStates load_window_states(const std::filesystem::path& file);
Result<void> save_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace lw::shell
