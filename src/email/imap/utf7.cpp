/*
 * Converts mailbox names between UTF-8 and modified UTF-7. Printable ASCII stands for itself, `&`
 * becomes `&-`, and a run of other characters becomes a shift: its UTF-16 units, high byte first,
 * in base64 digits between `&` and `-`. Encoding gathers units until an ASCII character or the end
 * of the name flushes them; decoding unpacks each shift and joins surrogate pairs. Either
 * direction answers malformed input with an error, never with a partial name.
 */
#include "email/imap/utf7.hpp"

#include "base64.hpp"
#include "utf8.hpp"

#include <cstdint>
#include <vector>

namespace lw::email::imap {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Base64 with "," in place of "/".
int alphabet_value(char c) {
    // `/` is refused here because ordinary base64 gives it the value 63, which belongs to `,` in
    // this alphabet.
    if (c == ',') return 63;
    return c == '/' ? -1 : base64::value_of(c);
}

// Reads one code point at `i`, advancing it; nothing on invalid UTF-8.
bool next_code_point(std::string_view s, size_t& i, uint32_t& cp) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    size_t length;
    uint32_t min;
    if (b < 0x80) {
        cp = b;
        ++i;
        return true;
    } else if ((b & 0xE0) == 0xC0) {
        length = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return false;
    }
    if (i + length > s.size()) return false;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Refuses overlong forms (C0 80 would give 0, below the minimum of 0x80), values past
    // U+10FFFF, and encoded surrogates, which UTF-16 needs for its pairs.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
    return true;
}

// Writes one whole shift. U+00E9 is the bits 000000 001110 1001, and two zero bits fill up the
// last digit, giving `&AOk-`.
void flush_shift(std::string& out, const std::vector<uint16_t>& units) {
    out.push_back('&');
    uint32_t bits = 0;
    int count = 0;
    for (uint16_t u : units) {
        bits = (bits << 16) | u;
        count += 16;
        while (count >= 6) {
            count -= 6;
            out.push_back(kAlphabet[(bits >> count) & 0x3F]);
        }
        // At most four bits are left over, so adding the next 16 never overflows `bits`.
        bits &= (1u << count) - 1;
    }
    if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
    out.push_back('-');
}

}  // namespace

Result<std::string> encode_mailbox_name(std::string_view utf8) {
    std::string out;
    std::vector<uint16_t> units;
    size_t i = 0;
    while (i < utf8.size()) {
        uint32_t cp;
        if (!next_code_point(utf8, i, cp)) return Error("Mailbox name is not valid UTF-8");
        if (cp >= 0x20 && cp <= 0x7E) {
            // Pending units must go out before the ASCII character to keep the order of the name.
            if (!units.empty()) {
                flush_shift(out, units);
                units.clear();
            }
            if (cp == '&') out += "&-";
            else out.push_back(char(cp));
            continue;
        }
        // UTF-16 needs a pair here: U+1F600 less 0x10000 is 0xF600, which gives D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units.push_back(uint16_t(0xD800 | (cp >> 10)));
            units.push_back(uint16_t(0xDC00 | (cp & 0x3FF)));
        } else {
            units.push_back(uint16_t(cp));
        }
    }
    if (!units.empty()) flush_shift(out, units);
    return out;
}

Result<std::string> decode_mailbox_name(std::string_view name) {
    std::string out;
    size_t i = 0;
    while (i < name.size()) {
        char c = name[i];
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return Error("Mailbox name holds a byte that modified UTF-7 does not allow");
        if (c != '&') {
            out.push_back(c);
            ++i;
            continue;
        }
        size_t close = name.find('-', i + 1);
        if (close == std::string_view::npos) return Error("Mailbox name has an unterminated '&' shift");
        if (close == i + 1) {
            out.push_back('&');
            i = close + 1;
            continue;
        }
        uint32_t bits = 0;
        int count = 0;
        uint32_t high = 0;  // a pending high surrogate
        for (size_t k = i + 1; k < close; ++k) {
            int v = alphabet_value(name[k]);
            if (v < 0) return Error("Mailbox name has a bad character in a '&' shift");
            bits = (bits << 6) | uint32_t(v);
            count += 6;
            // Fewer than 16 bits were waiting before this digit, so it completes at most one unit.
            if (count >= 16) {
                count -= 16;
                uint32_t unit = (bits >> count) & 0xFFFF;
                bits &= (1u << count) - 1;
                if (high != 0) {
                    if (unit < 0xDC00 || unit > 0xDFFF) return Error("Mailbox name has a lone surrogate");
                    utf8::append(out, char32_t(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00)));
                    high = 0;
                } else if (unit >= 0xD800 && unit <= 0xDBFF) {
                    high = unit;
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    return Error("Mailbox name has a lone surrogate");
                } else {
                    utf8::append(out, char32_t(unit));
                }
            }
        }
        if (high != 0) return Error("Mailbox name has a lone surrogate");
        // Only zero padding shorter than one digit may remain: `AOk` leaves two zero bits, while
        // `AOkA` leaves eight and is refused.
        if (count >= 6 || bits != 0) return Error("Mailbox name has a badly padded '&' shift");
        i = close + 1;
    }
    return out;
}

}  // namespace lw::email::imap
