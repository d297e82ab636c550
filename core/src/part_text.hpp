// The contents of a leaf part as every reader takes them: the transfer
// encoding undone, and a text's bytes turned into UTF-8 from its charset
// with the fallbacks of rfc2047::charset_to_utf8, so that a mislabelled
// part loses no character.
#pragma once

#include <string>

typedef struct _GMimePart GMimePart;

namespace lw::mail {

// The part's bytes with its transfer encoding undone.
std::string part_bytes(GMimePart* part);

// The part's bytes read as text in its charset (none: ASCII).
std::string part_text(GMimePart* part);
// The same, also saying whether it is the text GMime gives of the part
// (g_mime_text_part_get_text), which the index reads: where it is, a
// caller that has it need not have GMime decode the part again.
std::string part_text(GMimePart* part, bool& gmime_reads_the_same);

}  // namespace lw::mail
