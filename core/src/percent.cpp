/*
 * Decodes and encodes in single passes over bytes; UTF-8 is checked only after the escapes are
 * joined, so a character spread over several escapes stays whole.
 */
#include "percent.hpp"

#include "utf8.hpp"

namespace lw::percent {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string decode_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // In "%4" i + 2 equals the size, so the "%" is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += char(high * 16 + low);
                // Skipping the digits keeps decoded output from being decoded again: "%2541" gives
                // "%41".
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string decode(std::string_view text) { return utf8::lossy(decode_bytes(text)); }

std::string form_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // Unsigned, so the shift below cannot give a negative index: 0xE9 becomes "%E9".
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        }
    }
    return out;
}

std::string form_decode(std::string_view value) {
    std::string spaced(value);
    // Done before the escapes are decoded, so "%2B" still yields "+".
    for (char& c : spaced)
        if (c == '+') c = ' ';
    return decode(spaced);
}

}  // namespace lw::percent
