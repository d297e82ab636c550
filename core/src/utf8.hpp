// UTF-8 text helpers shared by the mail-format code: turning arbitrary bytes
// into valid text, walking code points, and Unicode white space.
#pragma once

#include <string>
#include <string_view>

namespace lw::utf8 {

// The bytes as valid UTF-8, every invalid sequence replaced by U+FFFD (one
// replacement per maximal invalid subpart, as the Unicode standard advises).
std::string lossy(std::string_view bytes);
// The same, appended to `out`.
void append_lossy(std::string& out, std::string_view bytes);

// Whether the bytes are valid UTF-8 throughout.
bool is_valid(std::string_view bytes);
// Latin-1 (ISO-8859-1) bytes as UTF-8: each byte is the code point of its value.
std::string from_latin1(std::string_view bytes);

// Decodes the code point at `pos` of valid UTF-8 text and moves `pos` past it.
char32_t next(std::string_view text, size_t& pos);

void append(std::string& out, char32_t c);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// Simple (one to one) Unicode lower-casing of one code point.
char32_t to_lower(char32_t c);

// The text without Unicode white space at either end; bytes that are not
// valid UTF-8 are never taken for white space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);

// The whole text lower-cased with `to_lower`.
std::string to_lower(std::string_view text);

// Full Unicode lower-casing, special casing included ("İ" becomes "i̇", two
// code points); text that is not valid UTF-8 comes back unchanged.
std::string to_lower_full(std::string_view text);
// Full Unicode upper-casing ("ß" becomes "SS").
std::string to_upper_full(std::string_view text);

}  // namespace lw::utf8
