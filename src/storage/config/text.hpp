// Unicode-aware text helpers for settings values typed by the user.
#pragma once

#include <string>
#include <string_view>

namespace lw::storage::config {

// `text` without leading and trailing Unicode white space (the White_Space
// property: ASCII blanks and controls \t..\r, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_whitespace(std::string_view text);

// True when `text` holds at least one character that is not white space.
inline bool has_non_whitespace(std::string_view text) { return !trim_whitespace(text).empty(); }

// Full Unicode lowercasing of UTF-8 text (special casing included, so "İ"
// becomes "i̇"). Invalid UTF-8 is returned unchanged.
std::string lowercase(std::string_view text);

}  // namespace lw::storage::config
