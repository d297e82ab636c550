/*
 * Builds the text of an IMAP command piece by piece and checks its arguments. A command is a list
 * of pieces, each some text and perhaps a literal that follows it; arguments are appended to the
 * last piece, and a literal closes that piece and opens an empty one. A bad argument adds nothing
 * but records an error, so calls can be chained and the error looked at afterwards. The free
 * functions quote strings, and check and count sequence sets.
 */
#include "email/imap/command.hpp"

#include <algorithm>

namespace lw::email::imap {
namespace {

// The explicit length 3 keeps the NUL in the search set; without it the view would end before it.
bool has_line_break_or_nul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

bool is_7bit(std::string_view s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test without the
    // cast.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

Result<std::string> quote(std::string_view value) {
    if (has_line_break_or_nul(value)) return Error("An IMAP argument cannot contain CR, LF or NUL");
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('"');
    for (char c : value) {
        // Backslash and quote get a backslash in front: a"b becomes "a\"b".
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

bool is_sequence_set(std::string_view set) {
    if (set.empty()) return false;
    // Each comma-separated element is a number or '*', or two of them joined by ':'.
    size_t start = 0;
    // `<=` gives a trailing comma one more round: "1," ends in an empty element, which is refused.
    while (start <= set.size()) {
        size_t comma = set.find(',', start);
        std::string_view element = set.substr(start, comma == std::string_view::npos ? set.npos : comma - start);
        size_t colon = element.find(':');
        auto number_or_star = [](std::string_view s) {
            if (s == "*") return true;
            return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        if (colon == std::string_view::npos) {
            if (!number_or_star(element)) return false;
        } else if (!number_or_star(element.substr(0, colon)) || !number_or_star(element.substr(colon + 1))) {
            return false;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return true;
}

// An upper bound, as overlaps count twice: "1:3,2" gives 4. A malformed set gives 0, and one with
// '*' the maximum, since its end is unknown.
uint64_t messages_named(std::string_view set) {
    if (!is_sequence_set(set)) return 0;
    uint64_t total = 0;
    size_t start = 0;
    while (true) {
        const size_t comma = set.find(',', start);
        const std::string_view element = set.substr(start, comma == std::string_view::npos ? set.npos : comma - start);
        if (element.find('*') != std::string_view::npos) return UINT64_MAX;
        const size_t colon = element.find(':');
        auto number = [](std::string_view s) {
            uint64_t n = 0;
            // Cannot overflow: is_sequence_set let through at most ten digits.
            for (char c : s) n = n * 10 + uint64_t(c - '0');
            return n;
        };
        const uint64_t a = number(element.substr(0, colon));
        const uint64_t b = colon == std::string_view::npos ? a : number(element.substr(colon + 1));
        // A range may run backwards: "5:3" names 3 messages, like "3:5".
        total += (a > b ? a - b : b - a) + 1;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return total;
}

Command::Command(std::string_view name) : name_(name) {
    pieces_.push_back({std::string(name), std::nullopt});
    if (has_line_break_or_nul(name)) refuse(Error("An IMAP command name cannot contain CR, LF or NUL"));
}

void Command::refuse(Error error) {
    // The first error wins; later ones are dropped.
    if (!refused_) refused_ = std::move(error);
}

void Command::space() { pieces_.back().text.push_back(' '); }

Command& Command::string(std::string_view value) {
    if (has_line_break_or_nul(value)) {
        refuse(Error("An IMAP argument cannot contain CR, LF or NUL"));
        return *this;
    }
    if (is_7bit(value)) {
        space();
        // Dereferenced unchecked because quote() fails only on the characters refused above.
        pieces_.back().text += *quote(value);
        return *this;
    }
    // Text with 8-bit bytes goes as a literal instead of a quoted string.
    owned_.emplace_back(value);
    return literal(owned_.back());
}

Command& Command::sequence_set(std::string_view set) {
    if (!is_sequence_set(set)) {
        refuse(Error::format("Not an IMAP sequence set: \"{}\"", set.substr(0, 40)));
        return *this;
    }
    space();
    pieces_.back().text += set;
    return *this;
}

Command& Command::raw(std::string_view text) {
    if (has_line_break_or_nul(text)) {
        refuse(Error("An IMAP command cannot contain CR, LF or NUL"));
        return *this;
    }
    space();
    pieces_.back().text += text;
    return *this;
}

// Unlike string(), this accepts CR and LF, since a literal is sent by its length.
Command& Command::literal(std::string_view data) {
    if (data.find('\0') != std::string_view::npos) {
        refuse(Error("IMAP cannot carry data with a NUL byte"));
        return *this;
    }
    space();
    pieces_.back().literal = data;
    // Keeps the last piece free of a literal, so the next argument's space and text land after the
    // data.
    pieces_.push_back({std::string(), std::nullopt});
    return *this;
}

}  // namespace lw::email::imap
