/*
 * Decides whether a link may go to the desktop's browser and hands it over; open_link asks
 * link_may_be_opened first, so a refused link never reaches open_url.
 */
#include "links.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "utf8.hpp"

namespace lw::links {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::links";

}  // namespace

bool link_may_be_opened(std::string_view url) {
    std::string trimmed(utf8::trim(url));
    std::string lower = ascii::lower(trimmed);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) return false;
    if (trimmed.size() <= 8) return false;
    size_t pos = 0;
    std::string valid = utf8::lossy(trimmed);
    std::string_view text = valid;
    while (pos < text.size())
        if (utf8::is_white_space(utf8::next(text, pos))) return false;
    return true;
}

Result<void> open_link(AppHandle& app, std::string_view url) {
    if (!link_may_be_opened(url)) {
        size_t colon = url.find(':');
        std::string what = colon == std::string_view::npos ? "not a link" : std::string(url.substr(0, colon));
        return Error::format("Links in a message are opened only if they point at a web page. This one is {}.", what);
    }
    LW_INFO("Opening a link from a message");
    if (auto opened = app.open_url(url); !opened.ok())
        return Error::format("Could not open the link: {}", opened.error().full());
    return {};
}

}  // namespace lw::links
