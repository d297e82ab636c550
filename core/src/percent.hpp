// Percent-decoding (RFC 3986) of the parts of links and request paths.
#pragma once

#include <string>
#include <string_view>

namespace lw::percent {

// Each "%" followed by two hex digits becomes that byte; a "%" that starts
// no escape stays, and "+" stays "+". The bytes are not checked as text.
std::string decode_bytes(std::string_view text);

// `decode_bytes` read as UTF-8: invalid sequences become U+FFFD.
std::string decode(std::string_view text);

// A value of an application/x-www-form-urlencoded query or body: ASCII
// letters, digits and "*-._" stay, a space becomes "+", every other byte
// becomes "%XX" (upper-case hex).
std::string form_encode(std::string_view value);

// The reverse, as a form value is read: "+" becomes a space, then `decode`.
std::string form_decode(std::string_view value);

}  // namespace lw::percent
