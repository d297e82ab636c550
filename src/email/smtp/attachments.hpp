// Attachment parts of outgoing messages.
#pragma once

#include "base/error.hpp"
#include "email/smtp/draft.hpp"

#include <string>
#include <string_view>

namespace lw::email::smtp {

// The content type for a file name, by its lower-cased extension (the text
// after the last dot, or the whole name when it has none).
std::string content_type_for_name(std::string_view name);

// Reads the file and appends its part: headers, blank line, base64 lines.
// Fails with "Failed to read attachment '<path>': <reason>", or when the
// explicit content type could add header lines.
Result<void> build_attachment_part(std::string& out, const DraftAttachment& attachment);

// Appends the headers of an attachment part, up to and with the blank line:
// Content-Type with the name, the transfer encoding (base64 unless told
// otherwise), Content-Disposition with the filename.
void append_attachment_headers(std::string& out, std::string_view content_type, std::string_view file_name,
                               std::string_view transfer_encoding = "base64");

}  // namespace lw::email::smtp
