// Decoding of RFC 2047 encoded words in received header values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lw::rfc2047 {

// The display text of one raw header value: bytes that are not UTF-8 are
// read as windows-1252 (utf8::or_windows_1252), encoded words are decoded
// in their own charset (charset_to_utf8), and white space between two
// adjacent encoded words disappears. Never fails: malformed words stay as
// written.
std::string decode_header_value(std::string_view raw);

// The word-by-word scan inside decode_header_value, for text that is already
// valid UTF-8.
std::string decode_rfc2047_words(std::string_view text);

// The bytes read in the named charset, as valid UTF-8, no character lost
// without a trace. Labels wrong as often as not are read for what the
// bytes are: no charset, ASCII, UTF-8 and charsets iconv does not know as
// utf8::or_windows_1252, ISO-8859-1 as windows-1252 (its superset, which
// the programs that write the label mean, as browsers take it). Bytes any
// other charset rejects make the text read as UTF-8 when it is valid
// UTF-8, else in that charset with U+FFFD for each byte it rejects.
std::string charset_to_utf8(std::string_view charset, std::string_view bytes);
// The same, also saying whether the text is what GMime's charset filter
// makes of the bytes in that label (or, without a label, the bytes as they
// are): true only where both readings are known to be one, so that a reader
// of GMime's text may take this one instead.
std::string charset_to_utf8(std::string_view charset, std::string_view bytes, bool& plain_reading);

// The text with each run of encoded words (adjacent words of one charset)
// that a reading in its own label would give other than charset_to_utf8
// does (bytes the label cannot hold, a wrong ASCII or UTF-8 label) written
// again as one UTF-8 word of charset_to_utf8's text; nothing when no run
// needs it. A parser that takes labels at their word then reads what
// decode_header_value reads.
std::optional<std::string> reencode_misread_words(std::string_view text);

// How many charset converters the calling thread has opened. Each thread
// keeps the converters it opens (a bounded number) and resets them between
// uses, so decoding more text in charsets it has met opens none.
size_t converters_opened();

}  // namespace lw::rfc2047
