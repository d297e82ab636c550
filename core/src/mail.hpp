// Small mail helpers several subsystems share: whether a stored message
// carries a real attachment, cleaning the composer's HTML, and tidying
// display names.
#pragma once

#include "gmime_init.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeObject GMimeObject;

namespace lw::mail {

// How deep into nested parts and forwarded messages the attachment checks
// look; the message itself is at depth 0.
inline constexpr unsigned kMaxDepth = 8;

// Normalised Content-IDs ("<Image001.PNG>" -> "image001.png").
using ContentIds = std::unordered_set<std::string>;

// The raw message parsed with every multipart level, or null.
gmime::Ref<GMimeMessage> parse_message(std::string_view raw);

// Whether `line` (without its line feed) is a delimiter line of `boundary`
// as RFC 2046 has it: "--", the boundary, "--" too when `close`, then
// nothing but white space. "--abcZ" is no delimiter of "abc".
bool is_boundary_line(std::string_view line, std::string_view boundary, bool close);

// Whether the raw message carries at least one attachment. Inline images
// that the HTML body shows through "cid:" do not count; bytes that do not
// parse carry none. Read from the header blocks and boundary lines; only a
// message shaped in a way that scan cannot read with certainty is parsed
// whole.
bool has_attachment(std::string_view raw);

// The same answer from the header blocks and boundary lines alone, or
// nothing when only the full parse can tell (a line in a header block that
// is no header, a multipart without a boundary, encoded words or RFC 2231
// parameters in the fields the scan reads, a repeated Content-Type).
std::optional<bool> attachment_from_structure(std::string_view raw);

// The message without the contents of its parts that are neither text, a
// multipart nor a message (images, documents, archives), read from the
// header blocks and boundary lines as attachment_from_structure reads
// them: parsed, it gives the same headers, parts, part headers and text
// bodies as the whole message, for a fraction of the work. Nothing when
// there is nothing to leave out or the scan cannot tell (the message is
// then parsed whole). Forwarded messages inside it are kept whole.
std::optional<std::string> without_binary_bodies(std::string_view raw);

// The Content-IDs that HTML parts at or below `part` reference with "cid:".
// Forwarded messages are not looked into.
ContentIds displayed_content_ids(GMimeObject* part, unsigned depth);

// The normalised Content-IDs that one HTML text references with "cid:".
ContentIds referenced_content_ids(std::string_view html);

// Whether `part` or a part below it is an attachment: disposition
// "attachment", or "inline" with a file name unless the HTML shows it.
// Forwarded messages are looked into; nothing below kMaxDepth is.
bool part_or_subpart_is_attachment(GMimeObject* part, unsigned depth, const ContentIds& displayed);

// Trimmed, without leading "<" and trailing ">", lower case.
std::string normalize_content_id(std::string_view id);

// The HTML without any "data-lkw-signature" attribute (the composer's
// signature marker), with its value and the white space before it.
std::string without_attribute(std::string_view html);

// The byte length of the UTF-8 character that begins at `pos` (< size).
size_t char_len(std::string_view text, size_t pos);

// A display name as people mean it: white space trimmed and, when the name
// is wrapped in double quotes, the quotes and backslash escapes removed
// (a backslash at the very end stays), then trimmed again.
std::string tidy_display_name(std::string_view name);

// Removes one level of backslash escaping: each backslash is dropped and
// the character after it taken literally; a backslash at the very end stays.
std::string unescape_backslashes(std::string_view text);

}  // namespace lw::mail
