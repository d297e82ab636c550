/*
 * Encodes bytes to base64 as one run, in the URL alphabet or in CRLF-ended lines, and decodes it
 * strictly or leniently. The encoders work on groups of three bytes, each giving four characters;
 * encode_into also handles the shorter group at the end, and append_lines uses it for its last
 * line. Both decoders share value_of.
 */
#include "base64.hpp"

#include <algorithm>

namespace lw::base64 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends without clearing `out`. One leftover byte gives two characters and "==", two give three
// and "=".
void encode_into(std::string& out, std::string_view in) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = in.size() - i;
    if (rest == 1) {
        unsigned v = b(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
}
}  // namespace

// Gives -1 for characters outside the standard alphabet, including '=' and the '-' and '_' that
// encode_url writes.
int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    encode_into(out, bytes);
    return out;
}

std::string encode_url(std::string_view bytes) {
    std::string out = encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

// Counts the padded characters plus a CRLF for each started line of 76: 58 bytes make 80
// characters on two lines, so 84.
size_t lines_size(size_t n) {
    size_t chars = (n + 2) / 3 * 4;
    return chars + (chars + 75) / 76 * 2;
}

void append_lines(std::string& out, std::string_view bytes) {
    size_t start = out.size();
    size_t need = start + lines_size(bytes.size());
    // Growing by at least half keeps many small appends from reallocating each time.
    if (out.capacity() < need) out.reserve(std::max(need, out.capacity() + out.capacity() / 2));
    // The string gets its final size first and is then filled through `o`, so lines_size must
    // match exactly what is written below.
    out.resize(need);
    char* o = out.data() + start;
    auto b = [&](size_t k) { return unsigned(static_cast<unsigned char>(bytes[k])); };
    size_t i = 0;
    // Whole lines first: 19 groups of three bytes make 76 characters.
    for (; i + kLineBytes <= bytes.size(); i += kLineBytes) {
        for (size_t g = i; g < i + kLineBytes; g += 3) {
            unsigned v = (b(g) << 16) | (b(g + 1) << 8) | b(g + 2);
            *o++ = kAlphabet[(v >> 18) & 63];
            *o++ = kAlphabet[(v >> 12) & 63];
            *o++ = kAlphabet[(v >> 6) & 63];
            *o++ = kAlphabet[v & 63];
        }
        *o++ = '\r';
        *o++ = '\n';
    }
    if (i < bytes.size()) {
        std::string last;
        encode_into(last, bytes.substr(i));
        last += "\r\n";
        std::copy(last.begin(), last.end(), o);
    }
}

std::optional<std::string> decode_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        // Padding counts only in the last two places of the last group; elsewhere '=' is refused
        // by value_of.
        bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + size_t(k)];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            v[k] = value_of(c);
            if (v[k] < 0) return std::nullopt;
        }
        unsigned n = unsigned(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        out += char((n >> 16) & 0xFF);
        if (pad < 2) out += char((n >> 8) & 0xFF);
        if (pad < 1) out += char(n & 0xFF);
        // Canonical form: the bits the padding leaves over must be zero.
        if ((pad == 1 && (v[2] & 0x03) != 0) || (pad == 2 && (v[1] & 0x0F) != 0)) return std::nullopt;
    }
    return out;
}

// Skips characters outside the alphabet, such as line breaks, and stops at the first '='. Missing
// padding is no error: "TWE" gives "Ma", and the two bits left over are dropped.
std::string decode_lenient(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned bits = 0;
    int held = 0;
    for (char c : text) {
        if (c == '=') break;
        const int v = value_of(c);
        if (v < 0) continue;
        // Old bits run off the top of `bits`; only the lowest `held` ones still matter.
        bits = (bits << 6) | unsigned(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += char((bits >> held) & 0xFF);
        }
    }
    return out;
}

}  // namespace lw::base64
