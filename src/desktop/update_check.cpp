/*
 * Fetches a small JSON manifest, compares its version with the built-in one and reports the
 * outcome as one UpdateAnswer or an error. A check starts from a Source, normally the one
 * default_source builds, and check_for_updates carries it through the request, the reading of the
 * manifest, the version comparison and the scan of the package sources. The only shared state is
 * the automation flag. It is read while a Source is being built, so set_automation has to run
 * before default_source to have an effect.
 */
#include "desktop/update_check.hpp"

#include "base/log.hpp"
#include "files.hpp"
#include "http/client.hpp"
#include "desktop/links.hpp"
#include "utf8.hpp"

#include <atomic>
#include <optional>
#include <cstdlib>
#include <system_error>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::desktop::update {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::desktop::update";

std::atomic<bool> automation_mode{false};

// Fills UpdateAnswer by position, so the order here must follow the order of its fields; the
// literal true is `is_linux`.
UpdateAnswer answer(std::string latest, bool available, std::string url, std::optional<std::string> notes, bool flatpak,
                    bool via_repo) {
    return UpdateAnswer{std::string(kCurrentVersion), std::move(latest), available, std::move(url), std::move(notes),
                        flatpak, true, via_repo};
}

// Text that changes under lossy decoding is not valid UTF-8 and counts as not naming the maker, as
// does a file that cannot be read. The search runs on lowercased text, so the word looked for must
// stay in lower case.
bool names_maker(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return false;
    auto text = files::read_file(file);
    if (!text.ok() || utf8::lossy(*text) != *text) return false;
    return utf8::to_lower(*text).find("quorvanta") != std::string::npos;
}

}  // namespace

void set_automation(bool automation) { automation_mode.store(automation); }

Source default_source() {
    std::string manifest(kManifestUrl);
    // With the variable unset the address becomes empty, which check_for_updates turns into an
    // error before it builds a client.
    if (automation_mode.load()) {
        const char* given = std::getenv(std::string(kAutomationManifest).c_str());
        manifest = given != nullptr ? given : "";
    }
    return Source{.manifest_url = std::move(manifest),
                  .limit = std::chrono::milliseconds(10000),
                  .package_sources = {std::filesystem::path("/etc/apt/sources.list"),
                                      std::filesystem::path("/etc/apt/sources.list.d"),
                                      std::filesystem::path("/etc/yum.repos.d")}};
}

bool is_flatpak() {
    std::error_code error;
    if (std::filesystem::exists("/.flatpak-info", error)) return true;
    // An empty FLATPAK_ID still counts as set: only a null pointer or invalid UTF-8 is turned
    // down.
    const char* id = std::getenv("FLATPAK_ID");
    return id != nullptr && utf8::lossy(id) == id;
}

std::vector<std::uint64_t> version_parts(std::string_view text) {
    text = utf8::trim(text);
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    std::vector<std::uint64_t> parts;
    // Each round reads one piece between dots. A doubled or trailing dot leaves an empty piece
    // that reads 0, so "1..2" gives 1, 0, 2, and an empty text gives a single 0; the result is
    // never empty.
    for (size_t start = 0;;) {
        size_t dot = text.find('.', start);
        std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        std::uint64_t value = 0;
        bool fits = true;
        size_t digits = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') break;
            ++digits;
            std::uint64_t digit = std::uint64_t(c - '0');
            // Tested before multiplying: value * 10 + digit fits exactly when value is at most
            // (UINT64_MAX - digit) / 10. The loop may go on with a wrapped value, but `fits` stays
            // false and the piece reads 0.
            if (value > (UINT64_MAX - digit) / 10) fits = false;
            value = value * 10 + digit;
        }
        parts.push_back(digits > 0 && fits ? value : 0);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool is_newer(std::string_view latest, std::string_view current) {
    auto l = version_parts(latest), c = version_parts(current);
    for (size_t i = 0; i < l.size() && i < c.size(); ++i)
        if (l[i] != c[i]) return l[i] > c[i];
    return l.size() > c.size();
}

bool sources_name_maker(const std::vector<std::filesystem::path>& files_and_folders) {
    for (const auto& path : files_and_folders) {
        std::error_code error;
        // Folders are searched one level deep, since names_maker accepts regular files only. A
        // missing path is no directory either and ends in the same refusal below, without an
        // exception.
        if (std::filesystem::is_directory(path, error)) {
            std::filesystem::directory_iterator entries(path, error);
            if (error) continue;
            for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
                if (error) break;
                if (names_maker(it->path())) return true;
            }
        } else if (names_maker(path)) {
            return true;
        }
    }
    return false;
}

// The source is taken by value so that the coroutine's frame owns it while the request is under
// way.
runtime::Task<Result<UpdateAnswer>> check_for_updates(Source source) {
    if (is_flatpak())
        co_return answer(std::string(kCurrentVersion), false, "", std::nullopt, true, false);
    if (source.manifest_url.empty())
        co_return Error("Could not reach the update server: no update server is set while a test drives the program");
    auto client = http::Client::build(http::ClientOptions{.total_limit = source.limit});
    if (!client.ok()) co_return Error::format("Could not build an HTTP client: {}", client.error().full());
    http::Request request{.url = source.manifest_url,
                          .headers = {{"User-Agent", fmt::format("Larkwhistle/{}", kCurrentVersion)}}};
    // The status of the last answer whose head arrived: a failure after it
    // is one of reading that answer, not of reaching the server.
    std::optional<long> answered;
    // Only records the status. `answered` lives in this coroutine's frame, so the reference stays
    // valid while send is awaited.
    request.check_head = [&answered](long status, const http::Headers&) -> std::optional<std::string> {
        answered = status;
        return std::nullopt;
    };
    auto response = co_await client->send(std::move(request));
    if (!response.ok()) {
        // A 2xx head means the body failed. A 3xx status matches neither test and ends as
        // unreachable, since the redirect led to no final answer: 302 and then a failed connection
        // gives "updateUnreachable", 503 and then a broken body gives "updateRefused".
        if (answered && *answered >= 200 && *answered <= 299)
            co_return Error::coded("updateResponseUnreadable", "Could not read the update response: {detail}",
                                   {{"detail", response.error().full()}});
        if (answered && (*answered < 300 || *answered > 399))
            co_return Error::coded("updateRefused", "The update server answered {status}.",
                                   {{"status", std::to_string(*answered)}});
        co_return Error::coded("updateUnreachable", "Could not reach the update server: {detail}",
                               {{"detail", response.error().full()}});
    }
    if (response->status < 200 || response->status > 299)
        co_return Error::coded("updateRefused", "The update server answered {status}.",
                               {{"status", response->status_text()}});
    if (utf8::lossy(response->body) != response->body)
        co_return Error::coded("updateNotText", "Could not read the update response: the body is not UTF-8 text");
    Json manifest = Json::parse(response->body, nullptr, false);
    // The first parse fails without throwing but keeps no reason; the text is parsed again only to
    // get the parser's message for the error.
    if (manifest.is_discarded()) {
        try {
            (void)Json::parse(response->body);
        } catch (const Json::parse_error& e) {
            co_return Error::coded("updateUnreadable", "The update manifest could not be read: {detail}",
                                   {{"detail", e.what()}});
        }
    }
    if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string())
        co_return Error::coded("updateNoVersion", "The update manifest names no version.");
    std::string latest = manifest["version"].get<std::string>();
    // Only a web page is offered; the front end opens it in the browser.
    std::string url = std::string(kProductPage);
    // A missing `url`, or one that is not a string, leaves the product page in place without a log
    // line; only an address the link check turns down is logged.
    if (manifest.contains("url") && manifest["url"].is_string()) {
        std::string given = manifest["url"].get<std::string>();
        if (links::link_may_be_opened(given))
            url = given;
        else
            LW_WARN("The update manifest's download address is no web page; offering the product page instead");
    }
    std::optional<std::string> notes;
    if (manifest.contains("notes") && manifest["notes"].is_string()) notes = manifest["notes"].get<std::string>();
    // Must come before the return below, which moves `latest` away.
    bool available = is_newer(latest, kCurrentVersion);
    bool via_repo = sources_name_maker(source.package_sources);
    co_return answer(std::move(latest), available, std::move(url), std::move(notes), false, via_repo);
}

}  // namespace lw::desktop::update
