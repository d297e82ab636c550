/*
 * Works out which desktop file stands for this program and derives the launcher badge's names from
 * it. desktop_file_search turns the process's surroundings into two ordered lists,
 * find_desktop_file_id walks them against the file system, and desktop_file_id keeps the answer in
 * a static for the rest of the run. The remaining functions are plain string work on an id or an
 * application URI.
 */
#include "desktop/launcher.hpp"

#include "base/log.hpp"
#include "utf8.hpp"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace lw::desktop {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::desktop::launcher";

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

std::optional<std::string> running_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    // A link that cannot be read just drops the second candidate; the search still has the
    // product's name.
    if (error || path.filename().empty()) return std::nullopt;
    return utf8::lossy(path.filename().string());
}

}  // namespace

DesktopFileSearch desktop_file_search(std::optional<std::string> user_data_dir, std::optional<std::string> executable,
                                      std::optional<std::string> xdg_data_dirs) {
    DesktopFileSearch search;
    search.candidates.push_back(std::string(kProductName) + ".desktop");
    if (executable) search.candidates.push_back(*executable + ".desktop");
    if (user_data_dir && !user_data_dir->empty()) search.data_dirs.push_back(*user_data_dir);
    // A value that lossy decoding would alter is not valid UTF-8, and is replaced by the default
    // as a whole.
    std::string dirs = xdg_data_dirs && !xdg_data_dirs->empty() && utf8::lossy(*xdg_data_dirs) == *xdg_data_dirs
                           ? *xdg_data_dirs
                           : std::string("/usr/local/share:/usr/share");
    // Running to dirs.size() inclusive lets the last entry end without a colon: "/a::/b" gives
    // "/a" and "/b", the empty middle being skipped.
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        if (end > start) search.data_dirs.push_back(dirs.substr(start, end - start));
        start = end + 1;
    }
    return search;
}

std::string find_desktop_file_id(const DesktopFileSearch& search) {
    for (const std::string& dir : search.data_dirs)
        for (const std::string& candidate : search.candidates) {
            std::error_code error;
            if (std::filesystem::is_regular_file(std::filesystem::path(dir) / "applications" / candidate, error)) {
                LW_INFO("Launcher badge will name {}", candidate);
                return candidate;
            }
        }
    LW_INFO("No installed desktop file found; the launcher badge will name {} and may go unread",
            search.candidates.front());
    return search.candidates.front();
}

const std::string& desktop_file_id() {
    static const std::string id = [] {
        const char* data_home = g_get_user_data_dir();
        return find_desktop_file_id(desktop_file_search(
            data_home ? std::optional<std::string>(data_home) : std::nullopt, running_executable(), env("XDG_DATA_DIRS")));
    }();
    return id;
}

std::string desktop_entry_name(std::string_view id) {
    while (id.ends_with(".desktop")) id.remove_suffix(std::string_view(".desktop").size());
    return std::string(id);
}

std::string desktop_entry_name() { return desktop_entry_name(desktop_file_id()); }

std::uint32_t launcher_hash(std::string_view text) {
    std::uint32_t hash = 5381;
    // The sign extension matters for bytes above 127: from 5381, "a" gives 5381 * 33 + 97 =
    // 177670, while the byte 0xE9 adds -23 and gives 177550. Overflow wraps modulo 2^32.
    for (char c : text) hash = hash * 33 + std::uint32_t(std::int32_t(static_cast<signed char>(c)));
    return hash;
}

std::string launcher_object_path(std::string_view application_uri) {
    return fmt::format("/com/canonical/unity/launcherentry/{}", launcher_hash(application_uri));
}

}  // namespace lw::desktop
