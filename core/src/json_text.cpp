#include "json_text.hpp"

#include "utf8.hpp"

#include <array>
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
    // The written length first, so the text is written in place once.
    std::size_t extra = 0;
    unsigned char high = 0;
    for (char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        extra += kExtra[c];
        high |= c;
    }
    if ((high & 0x80) != 0 && !utf8::valid(text)) return false;

    const std::size_t start = out.size();
    out.resize(start + text.size() + extra + 2);
    char* at = out.data() + start;
    *at++ = '"';
    if (extra == 0) {
        std::memcpy(at, text.data(), text.size());
        at += text.size();
    } else {
        // Bytes that need no escape are copied a run at a time.
        std::size_t run = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (kExtra[c] == 0) continue;
            std::memcpy(at, text.data() + run, i - run);
            at += i - run;
            at = write_escape(at, c);
            run = i + 1;
        }
        std::memcpy(at, text.data() + run, text.size() - run);
        at += text.size() - run;
    }
    *at = '"';
    return true;
}

}  // namespace lw::json_writing
