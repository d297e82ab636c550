#include "email/pop3/protocol.hpp"

#include <charconv>
#include <limits>

namespace lw::email::pop3 {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The length of the valid UTF-8 sequence at the start of `bytes`, or 0 when
// there is none; `invalid_length` is then how many bytes form the maximal
// invalid prefix that one U+FFFD stands for.
size_t utf8_sequence(std::string_view bytes, size_t& invalid_length) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(0);
    invalid_length = 1;
    if (lead < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if (i >= bytes.size()) return 0;
        unsigned char b = byte(i);
        bool fits = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!fits) return 0;
        invalid_length = i + 1;
    }
    return length;
}

// An unsigned 32-bit decimal number with an optional leading "+".
bool parse_u32(std::string_view word, uint32_t& out) {
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty()) return false;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
    return ec == std::errc() && end == word.data() + word.size();
}

}  // namespace

bool is_terminator(std::string_view line) { return line == "." || line == ".\n" || line == ".\r\n"; }

std::string_view unstuff(std::string_view line) {
    if (line.size() > 1 && line[0] == '.' && line[1] == '.') line.remove_prefix(1);
    return line;
}

Listing parse_numbered_lines(std::string_view bytes) {
    std::string text = utf8_lossy(bytes);
    std::string_view rest = text;
    Listing pairs;
    while (!rest.empty()) {
        size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);

        auto next_word = [&line]() -> std::string_view {
            size_t start = 0;
            while (start < line.size() && is_space(line[start])) ++start;
            size_t end = start;
            while (end < line.size() && !is_space(line[end])) ++end;
            std::string_view word = line.substr(start, end - start);
            line.remove_prefix(end);
            return word;
        };
        uint32_t number;
        if (!parse_u32(next_word(), number)) continue;
        std::string_view second = next_word();
        if (second.empty()) continue;
        pairs.emplace_back(number, std::string(second));
    }
    return pairs;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    if (size_t left = bytes.size() - i; left > 0) {
        uint32_t v = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += left == 2 ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string xoauth2_payload(std::string_view user, std::string_view token) {
    std::string raw;
    raw.reserve(user.size() + token.size() + 20);
    raw.append("user=").append(user).append("\x01" "auth=Bearer ").append(token).append("\x01\x01");
    return base64_encode(raw);
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        size_t invalid;
        size_t length = utf8_sequence(bytes, invalid);
        if (length == 0) return false;
        bytes.remove_prefix(length);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        size_t invalid;
        size_t length = utf8_sequence(bytes, invalid);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(invalid);
        } else {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace lw::email::pop3
