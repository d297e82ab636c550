// UTF-8 text helpers shared by the mail-format code: turning arbitrary bytes
// into valid text, walking code points, and Unicode white space.
#pragma once

#include <string>
#include <string_view>

namespace lw::utf8 {

// The byte-order mark some programs write at the start of a UTF-8 file.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The text without a byte-order mark at its start.
inline std::string_view without_byte_order_mark(std::string_view text) {
    return text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text;
}

// The bytes as valid UTF-8, every invalid sequence replaced by U+FFFD (one
// replacement per maximal invalid subpart, as the Unicode standard advises).
std::string lossy(std::string_view bytes);
// The same, appended to `out`.
void append_lossy(std::string& out, std::string_view bytes);

// Whether the bytes are valid UTF-8 as they stand.
bool valid(std::string_view bytes);

// The bytes as UTF-8 where they are valid UTF-8, each other byte read as
// windows-1252 (U+FFFD for the five bytes it leaves unassigned): text a
// label calls ASCII or UTF-8 but that a Western program wrote in its own
// charset reads right, and valid UTF-8 in it stays as it is.
std::string or_windows_1252(std::string_view bytes);
// One byte of windows-1252 as UTF-8, appended to `out`.
void append_windows_1252(std::string& out, unsigned char byte);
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
// The same without a copy where lower-casing changes nothing (ASCII without
// capitals, text that is not UTF-8): the text itself, else the lowered text
// in `buffer` (its room kept), for callers that lower-case many texts.
std::string_view to_lower_full(std::string_view text, std::string& buffer);
// Full Unicode upper-casing ("ß" becomes "SS").
std::string to_upper_full(std::string_view text);

}  // namespace lw::utf8
