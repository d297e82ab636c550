// libFuzzer target over the IMAP response reader. The first input byte picks
// the size of the pieces the rest is fed in, so framing across piece
// boundaries is exercised as well as the parse of each response.
#include "email/imap/parser.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = size_t(data[0] % 64) + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    lw::email::imap::Limits limits;
    limits.max_line = 4096;
    limits.max_literal = 64 * 1024;
    limits.max_response = 128 * 1024;
    lw::email::imap::Parser parser(limits);
    for (size_t at = 0; at < bytes.size(); at += step) {
        parser.feed(bytes.substr(at, step));
        while (true) {
            auto next = parser.next();
            if (!next.ok()) return 0;  // the stream is unreadable from here on
            if (!*next) break;
        }
    }
    return 0;
}
