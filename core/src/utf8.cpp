#include "utf8.hpp"

#include <glib.h>

#include <cstdint>
#include <cstring>

namespace lw::utf8 {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the
// number of bytes that form the maximal invalid subpart.
size_t valid_length(std::string_view s, size_t i, size_t& bad) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = at(i);
    if (b0 < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (in(b0, 0xC2, 0xDF)) need = 1;
    else if (b0 == 0xE0) need = 2, lo = 0xA0;
    else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) need = 2;
    else if (b0 == 0xED) need = 2, hi = 0x9F;
    else if (b0 == 0xF0) need = 3, lo = 0x90;
    else if (in(b0, 0xF1, 0xF3)) need = 3;
    else if (b0 == 0xF4) need = 3, hi = 0x8F;
    else {
        bad = 1;
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size() || !in(at(i + k), k == 1 ? lo : 0x80, k == 1 ? hi : 0xBF)) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

std::string from_latin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) append(out, char32_t(static_cast<unsigned char>(c)));
    return out;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    append_lossy(out, bytes);
    return out;
}

bool valid(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        // ASCII 32 bytes at a time, the bulk of most mail, then eight.
        if (std::uint64_t words[4]; i + 32 <= bytes.size() &&
                                    (std::memcpy(words, bytes.data() + i, 32),
                                     ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) == 0)) {
            i += 32;
            continue;
        }
        if (std::uint64_t word; i + 8 <= bytes.size() && (std::memcpy(&word, bytes.data() + i, 8), (word & 0x8080808080808080ULL) == 0)) {
            i += 8;
            continue;
        }
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t bad = 0;
        size_t n = valid_length(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

namespace {

// Appends the bytes to `out`, valid UTF-8 a run at a time, and for each
// invalid sequence calls `repair(out, at, bad)` (`bad` its maximal invalid
// length), which appends what stands for it and answers how many bytes it
// took.
template <typename Repair>
void append_repaired(std::string& out, std::string_view bytes, Repair&& repair) {
    out.reserve(out.size() + bytes.size());
    // Valid bytes are copied a run at a time, from `copied` up to the next
    // invalid sequence.
    size_t copied = 0;
    size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t bad = 0;
        size_t n = valid_length(bytes, i, bad);
        if (n == 0) {
            out.append(bytes.substr(copied, i - copied));
            i += repair(out, i, bad);
            copied = i;
        } else {
            i += n;
        }
    }
    out.append(bytes.substr(copied));
}

}  // namespace

void append_lossy(std::string& out, std::string_view bytes) {
    append_repaired(out, bytes, [](std::string& o, size_t, size_t bad) {
        o += kReplacement;
        return bad;
    });
}

void append_windows_1252(std::string& out, unsigned char byte) {
    // 0x80 to 0x9F; the Latin-1 code point for everything else.
    static constexpr char32_t kHigh[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    append(out, byte >= 0x80 && byte <= 0x9F ? kHigh[byte - 0x80] : char32_t(byte));
}

std::string or_windows_1252(std::string_view bytes) {
    std::string out;
    append_repaired(out, bytes, [&](std::string& o, size_t at, size_t) {
        append_windows_1252(o, static_cast<unsigned char>(bytes[at]));
        return size_t(1);
    });
    return out;
}

char32_t next(std::string_view t, size_t& pos) {
    auto b = [&](size_t k) { return char32_t(static_cast<unsigned char>(t[pos + k])); };
    char32_t c = b(0);
    size_t n = 1;
    if (c >= 0xF0 && pos + 3 < t.size()) c = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), n = 4;
    else if (c >= 0xE0 && pos + 2 < t.size()) c = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), n = 3;
    else if (c >= 0xC0 && pos + 1 < t.size()) c = ((c & 0x1F) << 6) | (b(1) & 0x3F), n = 2;
    pos += n;
    return c;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
        return;
    }
    // One append of the whole sequence: byte by byte costs a check of the
    // room each time.
    char bytes[4];
    size_t n;
    if (c < 0x800) {
        bytes[0] = char(0xC0 | (c >> 6));
        bytes[1] = char(0x80 | (c & 0x3F));
        n = 2;
    } else if (c < 0x10000) {
        bytes[0] = char(0xE0 | (c >> 12));
        bytes[1] = char(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = char(0x80 | (c & 0x3F));
        n = 3;
    } else {
        bytes[0] = char(0xF0 | (c >> 18));
        bytes[1] = char(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = char(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = char(0x80 | (c & 0x3F));
        n = 4;
    }
    out.append(bytes, n);
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

char32_t to_lower(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return char32_t(g_unichar_tolower(gunichar(c)));
}

namespace {

// Like next(), for text that may hold invalid bytes: an invalid sequence is
// read as one U+FFFD, so a stray byte such as 0x85 or 0xA0 never counts as
// white space.
char32_t next_checked(std::string_view t, size_t& pos) {
    auto lead = static_cast<unsigned char>(t[pos]);
    size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    bool valid = n > 0 && pos + n <= t.size();
    for (size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(t[pos + k]) & 0xC0) == 0x80;
    if (!valid) {
        ++pos;
        return 0xFFFD;
    }
    return next(t, pos);
}

}  // namespace

std::string_view trim_start(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t at = pos;
        if (!is_white_space(next_checked(text, pos))) {
            pos = at;
            break;
        }
    }
    return text.substr(pos);
}

std::string_view trim(std::string_view text) {
    text = trim_start(text);
    size_t end = 0, pos = 0;
    while (pos < text.size()) {
        char32_t c = next_checked(text, pos);
        if (!is_white_space(c)) end = pos;
    }
    return text.substr(0, end);
}

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) append(out, to_lower(next(text, pos)));
    return out;
}

namespace {

// Unicode's Cased property, from the general category.
bool is_cased(char32_t c) {
    return g_unichar_isupper(gunichar(c)) || g_unichar_islower(gunichar(c)) || g_unichar_istitle(gunichar(c));
}

// Unicode's Case_Ignorable property: marks, format characters, modifier
// letters and symbols, and the apostrophes and stops that may stand inside a
// word.
bool is_case_ignorable(char32_t c) {
    switch (c) {
        case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x5F4: case 0x2018: case 0x2019:
        case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
            return true;
        default:
            break;
    }
    switch (g_unichar_type(gunichar(c))) {
        case G_UNICODE_NON_SPACING_MARK:
        case G_UNICODE_ENCLOSING_MARK:
        case G_UNICODE_FORMAT:
        case G_UNICODE_MODIFIER_LETTER:
        case G_UNICODE_MODIFIER_SYMBOL:
            return true;
        default:
            return false;
    }
}

// The Final_Sigma condition for the capital sigma at `at` of `points`: a
// cased letter before it and none after it, case-ignorable characters
// skipped on both sides.
bool final_sigma(const std::u32string& points, size_t at) {
    size_t before = at;
    while (before > 0 && is_case_ignorable(points[before - 1])) --before;
    if (before == 0 || !is_cased(points[before - 1])) return false;
    size_t after = at + 1;
    while (after < points.size() && is_case_ignorable(points[after])) ++after;
    return after == points.size() || !is_cased(points[after]);
}

// Whether a text is ASCII, and has capitals: one pass the compiler can
// widen, with no early exit.
struct AsciiShape {
    bool ascii;
    bool capitals;
};
AsciiShape ascii_shape(std::string_view text) {
    unsigned char high = 0;
    unsigned char capitals = 0;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        high |= c;
        capitals |= static_cast<unsigned char>(static_cast<unsigned char>(c - 'A') < 26);
    }
    return {high < 0x80, capitals != 0};
}

}  // namespace

std::string to_lower_full(std::string_view text) {
    std::string out;
    const std::string_view lowered = to_lower_full(text, out);
    if (lowered.data() != out.data()) out.assign(lowered);
    return out;
}

std::string_view to_lower_full(std::string_view text, std::string& out) {
    // Plain ASCII, the common case of names and addresses, needs no tables.
    const AsciiShape shape = ascii_shape(text);
    if (shape.ascii) {
        if (!shape.capitals) return text;
        out.assign(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    // The same in every locale (never the Turkish or Lithuanian rules of the
    // user's language): the simple mapping, the one unconditional special
    // case and the final sigma. Only a capital sigma needs its neighbours,
    // so the code points are kept only for a text that has one.
    out.clear();
    out.reserve(text.size() + 4);
    if (text.find("\xCE\xA3") == std::string_view::npos) {
        for (size_t pos = 0; pos < text.size();) {
            const char32_t c = next(text, pos);
            if (c < 0x80) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            else if (c == 0x130) out += "i\xCC\x87";  // i and a combining dot above
            else append(out, to_lower(c));
        }
        return out;
    }
    std::u32string points;
    for (size_t pos = 0; pos < text.size();) points.push_back(next(text, pos));
    for (size_t at = 0; at < points.size(); ++at) {
        const char32_t c = points[at];
        if (c == 0x130) {
            out += "i\xCC\x87";
        } else if (c == 0x3A3) {
            append(out, final_sigma(points, at) ? 0x3C2 : 0x3C3);
        } else {
            append(out, to_lower(c));
        }
    }
    return out;
}

std::string to_upper_full(std::string_view text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
    gchar* upper = g_utf8_strup(text.data(), static_cast<gssize>(text.size()));
    std::string out(upper);
    g_free(upper);
    return out;
}

}  // namespace lw::utf8
