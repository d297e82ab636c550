// Where the program keeps its files.
#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <optional>

namespace lw::paths {

// The identifier the desktop knows the program by.
inline constexpr const char* kApplicationId = "org.larkwhistle.larkwhistle";

// $HOME when absolute, else the home folder of the user's passwd entry.
std::optional<std::filesystem::path> home_folder();

// $XDG_DATA_HOME/larkwhistle, else ~/.local/share/larkwhistle, else the
// relative ".local/share/larkwhistle" when no home directory is known.
std::filesystem::path data_folder();

// $XDG_CONFIG_HOME/larkwhistle, else ~/.config/larkwhistle, else the
// relative ".config/larkwhistle".
std::filesystem::path config_folder();

// $XDG_CONFIG_HOME (when absolute), else ~/.config, joined with the
// application identifier: the window shell's own folder, where it keeps the
// windows' places.
std::filesystem::path app_config_folder();

// $XDG_CACHE_HOME (when absolute), else ~/.cache, joined with the
// application identifier; "no home folder is known" without either.
Result<std::filesystem::path> cache_folder();

// The texts installed with the program (its licence and notices): the
// "resources" folder beside the executable, else share/larkwhistle beside
// the folder of the executable.
Result<std::filesystem::path> resource_folder();

}  // namespace lw::paths
