// The POP3 wire format as pure functions of bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw::email::pop3 {

// (message number, text) pairs in the server's order: the size for LIST,
// the unique-id for UIDL.
using Listing = std::vector<std::pair<uint32_t, std::string>>;

// Whether a line of a multi-line answer ends it: ".", ".\n" or ".\r\n".
bool is_terminator(std::string_view line);

// The line with one leading dot removed when it starts with two.
std::string_view unstuff(std::string_view line);

// The pairs of a LIST or UIDL answer; lines without a number and a second
// word are skipped.
Listing parse_numbered_lines(std::string_view bytes);

}  // namespace lw::email::pop3
