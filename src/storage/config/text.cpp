#include "storage/config/text.hpp"

#include <glib.h>

#include <cstdint>
#include <memory>

namespace lw::storage::config {
namespace {

bool is_whitespace(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the character that starts at `i`; returns its length, or 0 when
// the bytes there are not valid UTF-8.
size_t decode_at(std::string_view s, size_t i, uint32_t& c) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    return len;
}

// Start of the character that ends just before `end`.
size_t previous_start(std::string_view s, size_t end) {
    size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
    size_t begin = 0;
    uint32_t c = 0;
    while (begin < text.size()) {
        size_t len = decode_at(text, begin, c);
        if (len == 0 || !is_whitespace(c)) break;
        begin += len;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = previous_start(text, end);
        if (decode_at(text, start, c) != end - start || !is_whitespace(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string lowercase(std::string_view text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
    std::unique_ptr<gchar, decltype(&g_free)> lower(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())),
                                                     &g_free);
    return std::string(lower.get());
}

}  // namespace lw::storage::config
