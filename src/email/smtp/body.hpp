// Body entities of outgoing messages: plain text, Markdown and HTML with
// their alternatives and inline images, and the transfer encodings.
#pragma once

#include "email/smtp/draft.hpp"

#include <string>
#include <string_view>

namespace lw::email::smtp {

// Appends the body entity, starting with its Content-Type line and ending
// with its last body line.
void build_body_part(std::string& out, std::string_view body, BodyKind kind, std::string_view message_uuid);

// Appends a text/plain part in quoted-printable.
void append_plain_part(std::string& out, std::string_view text);

// Appends a multipart/alternative entity: the plain text (the Markdown source,
// or the HTML made plain) and the HTML in base64.
void append_alternative(std::string& out, BodyKind kind, std::string_view body, std::string_view html,
                        std::string_view message_uuid);

// Quoted-printable for text. Every line break (CRLF, LF or CR) is written as
// CRLF, and white space at the end of a line is encoded, so the text arrives
// exactly as signed whatever the transport does to line ends.
std::string encode_quoted_printable(std::string_view bytes);

// CommonMark with the table, strikethrough and task-list extensions; raw HTML
// passes through unsanitised.
std::string markdown_to_html_fragment(std::string_view markdown);

}  // namespace lw::email::smtp
