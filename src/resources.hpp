// The texts installed with the program: its notice and licence, shown at
// first start, and the notices of the components it is built with.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"

#include <filesystem>
#include <string>

namespace lw::resources {

inline constexpr const char* kNotice = "NOTICE.txt";
inline constexpr const char* kLicense = "LICENSE";
inline constexpr const char* kThirdPartyNotices = "THIRD-PARTY-NOTICES.txt";

// One file of `folder` as UTF-8 text: "Could not read {} ({}): {}".
Result<std::string> read_text(const std::filesystem::path& folder, const std::string& name);

struct LicenseTexts {
    std::string notice;
    std::string license;
};

// Both texts or an error.
Result<LicenseTexts> license_texts(const std::filesystem::path& folder);

// Opens the notices file of `folder` with the desktop's default viewer.
Result<void> open_third_party_notices(AppHandle& app, const std::filesystem::path& folder);

}  // namespace lw::resources
