// The POP3 wire format as pure functions of bytes, and the XOAUTH2 payload
// the SMTP client shares with it.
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

// The Base64 initial response of SASL XOAUTH2:
// "user={user}\x01auth=Bearer {token}\x01\x01".
std::string xoauth2_payload(std::string_view user, std::string_view token);

}  // namespace lw::email::pop3
