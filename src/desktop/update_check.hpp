// Whether a newer version of the program exists: a small JSON manifest
// fetched over HTTPS and compared with our version. The answer only offers
// a link to the download; nothing fetched is ever run or installed. Under
// Flatpak the store manages updates and nothing is fetched.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "storage/config/fields.hpp"
#include "runtime.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::desktop::update {

inline constexpr std::string_view kCurrentVersion = "1.0.1";
inline constexpr std::string_view kManifestUrl = "https://download.quorvanta.com/larkwhistle/latest.json";
inline constexpr std::string_view kProductPage = "https://www.quorvanta.com/larkwhistle";

// "/.flatpak-info" exists, or FLATPAK_ID is set to valid UTF-8.
bool is_flatpak();

// The numbers of a version text: "v1.2.3" 1, 2, 3; "1.0.1-beta" 1, 0, 1;
// "2.x" 2, 0. A piece without leading digits, or too large, reads 0.
std::vector<std::uint64_t> version_parts(std::string_view text);
// The first differing number decides; with an equal prefix the longer is newer.
bool is_newer(std::string_view latest, std::string_view current);

// Whether a package-manager source file names the maker: the files given,
// each folder's entries in listing order; unreadable ones are skipped.
bool sources_name_maker(const std::vector<std::filesystem::path>& files_and_folders);

// While a test drives the program (its automation switch), the maker's host
// is never asked: the manifest comes from the address in this variable, and
// without one no check runs.
inline constexpr std::string_view kAutomationManifest = "LARKWHISTLE_AUTOMATION_UPDATE_MANIFEST";
void set_automation(bool automation);

struct Source {
    std::string manifest_url;
    std::chrono::milliseconds limit{10000};
    std::vector<std::filesystem::path> package_sources;
};
// The manifest on the maker's download host (under automation, the one in
// kAutomationManifest, or none) and this system's package sources.
Source default_source();

// What a check found; the front end reads it under these snake_case keys.
struct UpdateAnswer {
    std::string current_version;
    std::string latest_version;
    bool update_available = false;
    std::string download_url;
    std::optional<std::string> notes;
    bool managed_externally = false;  // the store manages updates (Flatpak)
    bool is_linux = true;
    bool via_repo = false;  // a package source names the maker
};

runtime::Task<Result<UpdateAnswer>> check_for_updates(Source source);

}  // namespace lw::desktop::update

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<desktop::update::UpdateAnswer> = record("UpdateAnswer",
    required("current_version", &desktop::update::UpdateAnswer::current_version),
    required("latest_version", &desktop::update::UpdateAnswer::latest_version),
    required("update_available", &desktop::update::UpdateAnswer::update_available),
    required("download_url", &desktop::update::UpdateAnswer::download_url),
    optional("notes", &desktop::update::UpdateAnswer::notes),
    required("managed_externally", &desktop::update::UpdateAnswer::managed_externally),
    required("is_linux", &desktop::update::UpdateAnswer::is_linux),
    required("via_repo", &desktop::update::UpdateAnswer::via_repo));

}  // namespace lw::storage::config
