/*
 * Builds the program's folder paths from environment variables, with the passwd entry as a second
 * source for the home folder. Nothing is created or remembered: each call reads its sources anew.
 * Data and config folders share one chain of fallbacks that ends in a relative path, while the
 * cache and resource folders can return an error.
 */
#include "paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace lw::paths {

std::optional<std::filesystem::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home);
    if (struct passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
        return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

namespace {

// XDG base directories must be absolute; a relative value is ignored.
std::filesystem::path base_folder(const char* variable, const char* home_relative) {
    // An empty value fails this test too, since its first character is the terminator.
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
        return std::filesystem::path(value);
    if (auto home = home_folder()) return *home / home_relative;
    return std::filesystem::path(home_relative);
}

}  // namespace

std::filesystem::path data_folder() { return base_folder("XDG_DATA_HOME", ".local/share") / "larkwhistle"; }

std::filesystem::path config_folder() { return base_folder("XDG_CONFIG_HOME", ".config") / "larkwhistle"; }

std::filesystem::path app_config_folder() { return base_folder("XDG_CONFIG_HOME", ".config") / kApplicationId; }

Result<std::filesystem::path> cache_folder() {
    if (const char* value = std::getenv("XDG_CACHE_HOME"); value != nullptr && value[0] == '/')
        return std::filesystem::path(value) / kApplicationId;
    // There is no relative fallback here, so a cache never lands in the working directory.
    if (auto home = home_folder()) return *home / ".cache" / kApplicationId;
    return Error("no home folder is known");
}

Result<std::filesystem::path> resource_folder() {
    std::error_code error;
    // Linux links this to the running binary, so neither the working directory nor argv[0]
    // matters.
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return Error::format("the program's own path is unknown ({})", error.message());
    std::filesystem::path beside = executable.parent_path() / "resources";
    if (std::filesystem::is_directory(beside, error)) return beside;
    // For /usr/bin/app this gives /usr/share/larkwhistle, returned without checking that it
    // exists.
    return executable.parent_path().parent_path() / "share" / "larkwhistle";
}

}  // namespace lw::paths
