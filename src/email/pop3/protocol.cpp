/*
 * Recognises the end of a multi-line POP3 answer, undoes dot-stuffing and parses numbered
 * listings, keeping no state between calls. A caller going line by line must test for the
 * terminator before unstuffing, since a stuffed "..\r\n" becomes ".\r\n", which looks like the
 * end.
 */
#include "email/pop3/protocol.hpp"

#include "base/ascii.hpp"
#include "utf8.hpp"

#include <charconv>
#include <limits>

namespace lw::email::pop3 {
namespace {

// An unsigned 32-bit decimal number with an optional leading "+".
bool parse_u32(std::string_view word, uint32_t& out) {
    // from_chars accepts no plus sign, so one is dropped first.
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty()) return false;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
    // The whole word must be a number that fits: "12x" stops early and 4294967296 overflows, so
    // both are refused.
    return ec == std::errc() && end == word.data() + word.size();
}

}  // namespace

bool is_terminator(std::string_view line) { return line == "." || line == ".\n" || line == ".\r\n"; }

std::string_view unstuff(std::string_view line) {
    if (line.size() > 1 && line[0] == '.' && line[1] == '.') line.remove_prefix(1);
    return line;
}

Listing parse_numbered_lines(std::string_view bytes) {
    std::string text = utf8::lossy(bytes);
    std::string_view rest = text;
    Listing pairs;
    while (!rest.empty()) {
        size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);

        // Takes words off the front of `line`: "2 340" gives "2", then "340", then an empty view.
        auto next_word = [&line]() -> std::string_view {
            size_t start = 0;
            while (start < line.size() && ascii::is_space(line[start])) ++start;
            size_t end = start;
            while (end < line.size() && !ascii::is_space(line[end])) ++end;
            std::string_view word = line.substr(start, end - start);
            line.remove_prefix(end);
            return word;
        };
        uint32_t number;
        if (!parse_u32(next_word(), number)) continue;
        std::string_view second = next_word();
        if (second.empty()) continue;
        // The word is copied because it points into `text`, which ends with this call.
        pairs.emplace_back(number, std::string(second));
    }
    return pairs;
}

}  // namespace lw::email::pop3
