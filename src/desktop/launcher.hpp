// How the program names itself to the desktop: the desktop file the
// launcher badge and the notifications point at, found once per run among
// the installed ones, and the object path a launcher entry is sent from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::desktop {

// The product name, as the desktop file and the notifications spell it.
inline constexpr std::string_view kProductName = "Larkwhistle";

// Where the desktop file is looked for and under which names.
struct DesktopFileSearch {
    // "Larkwhistle.desktop", then the running executable's name + ".desktop".
    std::vector<std::string> candidates;
    // The user's data folder (~/.local/share) when known, then the entries of
    // XDG_DATA_DIRS; each is searched in its "applications" folder.
    std::vector<std::string> data_dirs;
};

// The search as this process sees it. `xdg_data_dirs` is the variable's
// value (nothing when unset); empty entries are skipped, and an unset or
// empty variable means "/usr/local/share:/usr/share".
DesktopFileSearch desktop_file_search(std::optional<std::string> user_data_dir, std::optional<std::string> executable,
                                      std::optional<std::string> xdg_data_dirs);

// The first candidate present as a regular file (links followed) in the
// first folder that has one, else the first candidate; logs which.
std::string find_desktop_file_id(const DesktopFileSearch& search);

// The desktop file id of this run ("Larkwhistle.desktop"), searched once.
const std::string& desktop_file_id();
// The id without its ".desktop" endings ("Larkwhistle").
std::string desktop_entry_name();
std::string desktop_entry_name(std::string_view desktop_file_id);

// GLib's string hash (djb2 over signed bytes), the number in a launcher
// entry's object path.
std::uint32_t launcher_hash(std::string_view text);
// "/com/canonical/unity/launcherentry/<hash of the application URI>".
std::string launcher_object_path(std::string_view application_uri);

}  // namespace lw::desktop
