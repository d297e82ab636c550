/*
 * Trims and lowercases UTF-8 text by passing the work to the utf8 helpers and GLib.
 */
#include "storage/config/text.hpp"

#include "utf8.hpp"

#include <glib.h>

#include <cstdint>
#include <memory>

namespace lw::storage::config {
std::string_view trim_whitespace(std::string_view text) { return utf8::trim(text); }

std::string lowercase(std::string_view text) {
    // With a length given, GLib also rejects an embedded NUL, so such text stays unchanged too.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
    std::unique_ptr<gchar, decltype(&g_free)> lower(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())),
                                                     &g_free);
    return std::string(lower.get());
}

}  // namespace lw::storage::config
