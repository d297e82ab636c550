#include "json_text.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace lw::json_writing {
namespace {

// How many bytes each byte's escape adds: one for the short escapes
// (\" \\ \b \t \n \f \r), five for the other control characters (\u00XX).
constexpr std::array<unsigned char, 256> kExtra = [] {
    std::array<unsigned char, 256> extra{};
    for (int c = 0; c < 0x20; ++c) extra[c] = 5;
    for (unsigned char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) extra[c] = 1;
    return extra;
}();

constexpr std::uint64_t kOneBits = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t eight_at(const unsigned char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// Whether any of eight bytes needs an escape: one below 0x20 (the sum
// borrows into the high bit of such a byte only), a quotation mark or a
// reverse solidus (a byte that the exclusive or makes zero).
bool any_to_escape(std::uint64_t word) {
    const std::uint64_t quote = word ^ (kOneBits * '"');
    const std::uint64_t backslash = word ^ (kOneBits * '\\');
    const std::uint64_t below_space = (word - kOneBits * 0x20) & ~word;
    const std::uint64_t zero_quote = (quote - kOneBits) & ~quote;
    const std::uint64_t zero_backslash = (backslash - kOneBits) & ~backslash;
    return ((below_space | zero_quote | zero_backslash) & kHighBits) != 0;
}

char* write_escape(char* at, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    *at++ = '\\';
    switch (c) {
        case '"': *at++ = '"'; break;
        case '\\': *at++ = '\\'; break;
        case '\b': *at++ = 'b'; break;
        case '\t': *at++ = 't'; break;
        case '\n': *at++ = 'n'; break;
        case '\f': *at++ = 'f'; break;
        case '\r': *at++ = 'r'; break;
        default:
            *at++ = 'u';
            *at++ = '0';
            *at++ = '0';
            *at++ = kHex[c >> 4];
            *at++ = kHex[c & 0x0F];
    }
    return at;
}

}  // namespace

bool append_string(std::string& out, std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    // The written length first, so the text is written in place once.
    std::size_t extra = 0;
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t word = eight_at(bytes + i);
        high |= word;
        if (any_to_escape(word))
            for (std::size_t k = i; k < i + 8; ++k) extra += kExtra[bytes[k]];
    }
    for (; i < size; ++i) {
        extra += kExtra[bytes[i]];
        high |= bytes[i];
    }
    if ((high & kHighBits) != 0 && !utf8::valid(text)) return false;

    const std::size_t start = out.size();
    out.resize(start + size + extra + 2);
    char* at = out.data() + start;
    *at++ = '"';
    // Bytes that need no escape are copied a run at a time.
    std::size_t run = 0;
    i = 0;
    while (extra != 0 && i < size) {
        if (i + 8 <= size && !any_to_escape(eight_at(bytes + i))) {
            i += 8;
            continue;
        }
        for (const std::size_t end = std::min(size, i + 8); i < end; ++i) {
            if (kExtra[bytes[i]] == 0) continue;
            std::memcpy(at, text.data() + run, i - run);
            at += i - run;
            at = write_escape(at, bytes[i]);
            run = i + 1;
        }
    }
    std::memcpy(at, text.data() + run, size - run);
    at += size - run;
    *at = '"';
    return true;
}

}  // namespace lw::json_writing
