#include "json_text.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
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

static_assert(std::endian::native == std::endian::little);

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Sixteen bytes at a time, as the compiler's vector operations give them
// (SSE2 on x86-64): a comparison makes each byte all ones where it holds.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

Bytes16 sixteen_at(const unsigned char* at) {
    Bytes16 v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// All ones in each byte that needs an escape: a control character, a
// quotation mark or a reverse solidus.
Bytes16 to_escape(Bytes16 v) { return Bytes16((v < 0x20) | (v == '"') | (v == '\\')); }

// All ones in each control character whose escape is the long \u00XX.
Bytes16 long_escapes(Bytes16 v) {
    return Bytes16((v < 0x20) & (v != '\b') & (v != '\t') & (v != '\n') & (v != '\f') & (v != '\r'));
}

// The bytes of `marked` that are all ones, as the high bit of each byte of
// two words, the first eight bytes in `low`.
void marks_of(Bytes16 marked, std::uint64_t& low, std::uint64_t& high) {
    std::uint64_t words[2];
    std::memcpy(words, &marked, sizeof words);
    low = words[0] & kHighBits;
    high = words[1] & kHighBits;
}

constexpr std::uint64_t kOneBits = 0x0101010101010101ULL;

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

// The place in its word of the first marked byte: the lowest bits are the
// first byte's on the little-endian machines this is built for.
std::size_t first_mark(std::uint64_t marks) { return std::size_t(__builtin_ctzll(marks)) / 8; }

inline __attribute__((always_inline)) char* write_escape(char* at, unsigned char c) {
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
    // The written length first, so the text is written in place once. Mail
    // has an escape every few words (line ends, attributes' quotes): they
    // are counted sixteen bytes at a time, each byte's count kept in a
    // vector that is added up before a byte of it can overflow.
    std::size_t extra = 0;
    std::uint64_t high_bits = 0;
    std::size_t i = 0;
    if (size >= 32) {
        Bytes16 high{};
        while (i + 16 <= size) {
            Bytes16 counts{};
            // Five at most a round: 51 rounds fill a byte.
            for (int rounds = 0; rounds < 51 && i + 16 <= size; ++rounds, i += 16) {
                const Bytes16 v = sixteen_at(bytes + i);
                high |= v;
                // Each escape adds one, a long one four more.
                counts += (to_escape(v) & 1) + (long_escapes(v) & 4);
            }
            std::uint64_t sums[2];
            std::memcpy(sums, &counts, sizeof sums);
            // Each byte's count added up in the top byte of the product.
            for (std::uint64_t sum : sums) {
                extra += std::size_t((((sum & 0x00FF00FF00FF00FFULL) * 0x0001000100010001ULL) >> 48) & 0xFFFF);
                extra += std::size_t(((((sum >> 8) & 0x00FF00FF00FF00FFULL) * 0x0001000100010001ULL) >> 48) & 0xFFFF);
            }
        }
        std::uint64_t words[2];
        std::memcpy(words, &high, sizeof words);
        high_bits = words[0] | words[1];
    }
    // Short texts (and the end of long ones) eight bytes at a time, counted
    // one by one only where one of them needs an escape.
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        high_bits |= word;
        if (any_to_escape(word))
            for (std::size_t k = i; k < i + 8; ++k) extra += kExtra[bytes[k]];
    }
    for (; i < size; ++i) {
        extra += kExtra[bytes[i]];
        high_bits |= bytes[i];
    }
    const bool any_high = (high_bits & kHighBits) != 0;
    if (any_high && !utf8::valid(text)) return false;

    // Sixteen bytes are stored at a time, past where the text ends too: the
    // room for them is taken back at the end.
    const std::size_t start = out.size();
    out.resize(start + size + extra + 2 + 16);
    char* at = out.data() + start;
    *at++ = '"';
    i = 0;
    if (extra != 0) {
        // Each word's bytes are stored whole, then again from after each
        // escape in it; a store of eight from inside a word reads into the
        // next one, so the last 16 bytes are written one by one.
        auto word_out = [&](std::uint64_t marks, std::size_t base) {
            std::size_t from = 0;
            for (; marks != 0; marks &= marks - 1) {
                const std::size_t k = first_mark(marks);
                std::memcpy(at, bytes + base + from, 8);
                at += k - from;
                at = write_escape(at, bytes[base + k]);
                from = k + 1;
            }
            std::memcpy(at, bytes + base + from, 8);
            at += 8 - from;
        };
        for (; i + 24 <= size; i += 16) {
            const Bytes16 v = sixteen_at(bytes + i);
            const Bytes16 marked = to_escape(v);
            std::uint64_t low = 0, high_marks = 0;
            marks_of(marked, low, high_marks);
            if ((low | high_marks) == 0) {
                std::memcpy(at, &v, 16);
                at += 16;
                continue;
            }
            word_out(low, i);
            word_out(high_marks, i + 8);
        }
        for (; i < size; ++i) {
            if (kExtra[bytes[i]] != 0) at = write_escape(at, bytes[i]);
            else *at++ = char(bytes[i]);
        }
    } else {
        std::memcpy(at, text.data(), size);
        at += size;
    }
    *at++ = '"';
    out.resize(std::size_t(at - out.data()));
    return true;
}

}  // namespace lw::json_writing
