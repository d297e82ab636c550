// Decoding of RFC 2047 encoded words in received header values.
#pragma once

#include <string>
#include <string_view>

namespace lw::rfc2047 {

// The display text of one raw header value: invalid UTF-8 becomes U+FFFD,
// encoded words are decoded in their own charset, and white space between
// two adjacent encoded words disappears. Never fails: malformed words stay
// as written.
std::string decode_header_value(std::string_view raw);

// The word-by-word scan inside decode_header_value, for text that is already
// valid UTF-8.
std::string decode_rfc2047_words(std::string_view text);

// The bytes read in the named charset, as valid UTF-8. Unknown charsets are
// read as UTF-8; bytes the charset cannot hold become U+FFFD.
std::string charset_to_utf8(std::string_view charset, std::string_view bytes);

// How many charset converters the calling thread has opened. Each thread
// keeps the converters it opens (a bounded number) and resets them between
// uses, so decoding more text in charsets it has met opens none.
size_t converters_opened();

}  // namespace lw::rfc2047
