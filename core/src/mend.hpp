// Damage real mail carries, mended the way common readers mend it, before
// and after GMime parses a message. parse_message applies both, so every
// reader of a message (the message view, the POP3 rows and the index, the
// filters, saving as text) sees the same message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

typedef struct _GMimeMessage GMimeMessage;

namespace lw::mail {

// The bytes of a message as every reader of it takes them, or nothing when
// they need no mending: without the UTF-8 byte-order mark some programs
// write at its start, and with CR LF line ends where it ends its lines with
// CR alone (it has no line feed but, perhaps, one at its very end). Readers
// of bare header blocks start from these bytes too.
std::optional<std::string> mended_bytes(std::string_view raw);

// The raw message as the parser should read it, or nothing when it needs
// no mending:
// - the mends of mended_bytes;
// - white space before the first header line is dropped (a header block
//   whose first line starts with a space is otherwise no header block);
// - a line of the header block that is neither a header field nor the
//   continuation of one ends the block, as the blank line would have
//   (GMime would otherwise drop it, or the whole message);
// - encoded words of the header block that GMime would read otherwise
//   than rfc2047::decode_header_value (a wrong ASCII or UTF-8 label, bytes
//   the label cannot hold) are written again in UTF-8.
std::optional<std::string> mended_before_parsing(std::string_view raw);

// Mends a parsed message's leaves in place:
// - a Content-Type that does not read as a type ("<html>") is text/plain;
// - a text part marked base64 whose lines are mostly not base64 (plain
//   text some relays label so) is read as it stands, unless skipping the
//   few characters outside the alphabet leaves base64 of text (a stray
//   space or character in a line of base64).
void mend_parsed(GMimeMessage* message);

// Whether most of the non-empty lines of a part's encoded text are made of
// the base64 alphabet alone.
bool looks_like_base64(std::string_view encoded);

// Whether the encoded text is base64 of text with a few characters outside
// the alphabet strewn in: at most one in 16 of its characters (line ends
// aside), and what the alphabet's characters decode to holds no control
// characters but tabs, line ends, form feeds and escapes, and is valid
// UTF-8 or has at most one byte in four above ASCII (base64 read from plain
// text decodes to about half).
bool base64_with_strays(std::string_view encoded);

// Whether a Content-Type value starts with a media type: a token, "/" and
// a token, or a token alone.
bool readable_media_type(std::string_view value);

}  // namespace lw::mail
