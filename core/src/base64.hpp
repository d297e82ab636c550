// Base64 with the standard alphabet, as MIME writes and reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lw::base64 {

// Padded base64 of the bytes, on one line.
std::string encode(std::string_view bytes);

// base64url of the bytes without padding (RFC 4648 section 5), as tokens
// and URL parameters carry it.
std::string encode_url(std::string_view bytes);

// Appends the bytes as MIME body lines: 76 characters a line (the last may be
// shorter), each followed by CRLF. Nothing for no bytes. Input given in
// pieces whose sizes are multiples of `kLineBytes` gives the same lines as
// the whole input at once.
void append_lines(std::string& out, std::string_view bytes);
inline constexpr size_t kLineBytes = 57;  // one 76-character line
// The size `append_lines` adds for `n` bytes.
size_t lines_size(size_t n);

// Strict decoding: length a multiple of four, canonical "=" padding, zero
// trailing bits, nothing outside the alphabet. Nothing on any fault.
std::optional<std::string> decode_strict(std::string_view text);

// Lenient decoding, as mail readers decode a body: every character outside
// the alphabet is skipped, decoding ends at the first "=", and the bits of a
// last group too short for a byte are dropped.
std::string decode_lenient(std::string_view text);

// The value 0..63 of one alphabet character, or -1.
int value_of(char c);

}  // namespace lw::base64
