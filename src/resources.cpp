/*
 * Reads the installed texts and hands the third-party notices to the desktop. Failures come back
 * as errors naming the file or its path, ready to be shown. The folder is passed in by the caller,
 * so nothing here decides where the texts are.
 */
#include "resources.hpp"

#include "base/log.hpp"
#include "utf8.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace lw::resources {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::resources";

}  // namespace

Result<std::string> read_text(const std::filesystem::path& folder, const std::string& name) {
    std::filesystem::path path = folder / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error::format("Could not read {} ({}): {}", name, path.string(), std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file sets a failure flag on `text`, not on `in`, so it passes as an empty string.
    if (in.bad()) return Error::format("Could not read {} ({}): {}", name, path.string(), std::strerror(errno));
    std::string content = text.str();
    // Text that the lossy conversion would alter is refused instead of being returned changed.
    if (utf8::lossy(content) != content)
        return Error::format("Could not read {} ({}): stream did not contain valid UTF-8", name, path.string());
    return content;
}

Result<LicenseTexts> license_texts(const std::filesystem::path& folder) {
    // The notice is read first, so its error is the one reported when both files are missing.
    LW_TRY(std::string notice, read_text(folder, kNotice));
    LW_TRY(std::string license, read_text(folder, kLicense));
    return LicenseTexts{std::move(notice), std::move(license)};
}

Result<void> open_third_party_notices(AppHandle& app, const std::filesystem::path& folder) {
    std::filesystem::path path = folder / kThirdPartyNotices;
    std::error_code error;
    // With an error code given, a failed lookup does not throw; it yields false and is reported as
    // a missing file.
    if (!std::filesystem::exists(path, error))
        return Error::format("The notices file is missing from this build ({}).", path.string());
    LW_INFO("Opening the third-party notices");
    if (auto opened = app.open_path(path); !opened.ok())
        return Error::format("Could not open the notices: {}", opened.error().full());
    return {};
}

}  // namespace lw::resources
