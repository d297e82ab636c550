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

}  // namespace lw::percent
