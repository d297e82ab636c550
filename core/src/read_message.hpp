// A received message read for display: its address headers, its first
// plain-text and HTML bodies and its attachment parts, as GMime sees them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

typedef struct _GMimeMessage GMimeMessage;

namespace lw::mail {

struct MailboxAddress {
    std::optional<std::string> name;  // decoded display name
    std::string address;              // empty when the header gave none
};

struct AddressGroup {
    std::string name;
    std::vector<MailboxAddress> members;
};

// One address header: a plain list of mailboxes, or, when the header holds
// a group, a list of groups (a mailbox outside any group becomes a group of
// its own without a name).
using AddressHeader = std::variant<std::vector<MailboxAddress>, std::vector<AddressGroup>>;

// A leaf that is not one of the two bodies.
struct AttachmentPart {
    // "<type>/<subtype>" as written, the type alone when there is no
    // subtype, empty when the part has no Content-Type header.
    std::string mime_type;
    std::optional<std::string> disposition;  // the Content-Disposition type as written ("inline")
    std::optional<std::string> content_id;   // without its angle brackets
    std::optional<std::string> name;         // disposition file name, else the Content-Type name
    std::string contents;                    // transfer encoding undone; a forwarded message as written
};

struct ReadMessage {
    std::optional<AddressHeader> from, to, cc, bcc, reply_to;
    // The decoded Subject, and the Date as written (unfolded, trimmed);
    // none when the message has none.
    std::optional<std::string> subject, date;
    // The first text/plain and text/html leaves not marked as attachments,
    // converted to UTF-8. When a message has only one kind, the other is
    // made from it: HTML as plain lines of text (unless TextFromHtml::Skip),
    // text as escaped HTML.
    std::optional<std::string> text_body;
    std::optional<std::string> html_body;
    // Every other leaf in the order of the message, depth first; a
    // forwarded message is one part and is not looked into.
    std::vector<AttachmentPart> attachments;
};

// Whether a message with an HTML body and no plain one gets the plain text
// made from its HTML. The reader's window, which shows the HTML, leaves it
// out: making it costs many times the parse of a large newsletter, and it
// would travel beside the HTML in every answer.
enum class TextFromHtml { Make, Skip };

// Nothing when the bytes do not make a message.
std::optional<ReadMessage> read_message(std::string_view raw, TextFromHtml text_from_html = TextFromHtml::Make);
// The same of a message parse_message has parsed.
ReadMessage read_message(GMimeMessage& message, TextFromHtml text_from_html = TextFromHtml::Make);

}  // namespace lw::mail
