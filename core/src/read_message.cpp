/*
 * Turns a parsed GMime message into a ReadMessage of plain C++ values. The overload for raw bytes
 * parses first and hands over to the one for a parsed message, which reads the headers, walks the
 * MIME tree and then derives a missing body from the other. The walk fills the same ReadMessage
 * through a reference, so it must end before either body is derived. What is read from GMime is
 * put into strings of the result, which therefore doesn't depend on the message afterwards.
 */
#include "read_message.hpp"

#include "base/ascii.hpp"
#include "html_text.hpp"
#include "mail.hpp"
#include "part_name.hpp"
#include "part_text.hpp"
#include "utf8.hpp"

#include <gmime/gmime.h>

namespace lw::mail {
namespace {

using gmime::Ref;

// Nested multiparts deeper than this are not looked into (their leaves are
// neither bodies nor attachments); real messages stay far above it.
constexpr unsigned kMaxPartDepth = 64;

// Keeps a missing value apart from an empty one: null gives nullopt, "" gives an empty string.
std::optional<std::string> text_of(const char* value) {
    if (value == nullptr) return std::nullopt;
    return utf8::lossy(value);
}

MailboxAddress mailbox_of(InternetAddress* address) {
    MailboxAddress out;
    const char* name = internet_address_get_name(address);
    // An empty display name counts as none, so `name` stays unset rather than holding "".
    if (name != nullptr && *name != '\0') out.name = utf8::lossy(name);
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
        if (addr != nullptr) out.address = utf8::lossy(addr);
    }
    return out;
}

// Flattens groups by recursion, keeping the order: a list of A, a group of B and C, then D gives
// A, B, C, D. A null list gives no mailboxes.
std::vector<MailboxAddress> mailboxes_of(InternetAddressList* list) {
    std::vector<MailboxAddress> out;
    if (list == nullptr) return out;
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            auto members = mailboxes_of(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)));
            out.insert(out.end(), members.begin(), members.end());
        } else {
            out.push_back(mailbox_of(address));
        }
    }
    return out;
}

// A header GMime finds no address in, such as "MAILER DAEMON <>": one
// mailbox with the header's text as its name and no address.
std::vector<MailboxAddress> nameless_mailbox(std::string_view value) {
    std::string_view text = utf8::trim(value);
    // "MAILER DAEMON <>" loses its last two characters, and the second trim takes the space left
    // before them, giving "MAILER DAEMON".
    if (text.ends_with("<>")) text = utf8::trim(text.substr(0, text.size() - 2));
    // The size test keeps a lone quote mark, which is both front and back, from being cut as a
    // pair.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    if (text.empty()) return {};
    return {MailboxAddress{utf8::lossy(text), ""}};
}

// The raw header decides whether there is a value at all, the parsed list what it holds. `type`
// and `name` must therefore mean the same header. A header that is present but has no address
// still gives a value, possibly an empty list of mailboxes.
std::optional<AddressHeader> address_header(GMimeMessage* message, GMimeAddressType type, const char* name) {
    const char* value = g_mime_object_get_header(GMIME_OBJECT(message), name);
    if (value == nullptr) return std::nullopt;
    InternetAddressList* list = g_mime_message_get_addresses(message, type);
    if (list == nullptr || internet_address_list_length(list) == 0) return AddressHeader(nameless_mailbox(value));
    bool grouped = false;
    for (int i = 0; i < internet_address_list_length(list); ++i)
        grouped = grouped || INTERNET_ADDRESS_IS_GROUP(internet_address_list_get_address(list, i));
    // A single group anywhere switches the whole header to the grouped form, so the list has to be
    // scanned to its end before a form is chosen.
    if (!grouped) return AddressHeader(mailboxes_of(list));

    std::vector<AddressGroup> groups;
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            // AddressGroup holds mailboxes only, so a group nested in this one is flattened into
            // its members.
            groups.push_back({text_of(internet_address_get_name(address)).value_or(""),
                              mailboxes_of(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)))});
        } else {
            groups.push_back({"", {mailbox_of(address)}});
        }
    }
    return AddressHeader(std::move(groups));
}

// `stream` must be a memory stream. The copy goes by length, so zero bytes in the content survive,
// and it outlasts the stream's own buffer.
std::string stream_bytes(GMimeStream* stream) {
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    if (bytes == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string written_message(GMimeMessage* message) {
    Ref<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, stream.get());
    return stream_bytes(stream.get());
}

std::string mime_type_of(GMimeObject* part) {
    // Asking for the header first keeps a content type that was not written in the message from
    // being reported as if it were.
    if (g_mime_object_get_header(part, "Content-Type") == nullptr) return {};
    GMimeContentType* type = g_mime_object_get_content_type(part);
    if (type == nullptr) return {};
    std::string out = text_of(g_mime_content_type_get_media_type(type)).value_or("");
    std::string subtype = text_of(g_mime_content_type_get_media_subtype(type)).value_or("");
    if (!subtype.empty()) out += "/" + subtype;
    return out;
}

std::optional<std::string> disposition_of(GMimeObject* part) {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
    if (disposition == nullptr) return std::nullopt;
    return text_of(g_mime_content_disposition_get_disposition(disposition));
}

// "Content-Type: text" without a subtype, which GMime reads as
// application/octet-stream; it is plain text.
bool lacks_subtype(GMimeObject* part) {
    const char* value = g_mime_object_get_header(part, "Content-Type");
    if (value == nullptr) return false;
    std::string_view media(value);
    // Without a ';' find gives npos and substr keeps the whole value. "text; charset=utf-8" is cut
    // to "text" and matches, "text/plain" does not.
    media = utf8::trim(media.substr(0, media.find(';')));
    return ascii::iequals(media, "text");
}

struct Walk {
    ReadMessage& out;

    void leaf(GMimeObject* object) {
        AttachmentPart part;
        part.mime_type = mime_type_of(object);
        part.disposition = disposition_of(object);
        part.content_id = text_of(g_mime_object_get_content_id(object));

        // This has to come before the GMIME_IS_PART test, which a message part does not pass; it
        // would be dropped there. With no inner message the attachment is still listed, with empty
        // contents.
        if (GMIME_IS_MESSAGE_PART(object)) {
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
            if (inner != nullptr) part.contents = written_message(inner);
            part.name = part_file_name(object);
            out.attachments.push_back(std::move(part));
            return;
        }
        if (!GMIME_IS_PART(object)) return;
        GMimePart* mime_part = GMIME_PART(object);

        // A missing disposition, or any other than "attachment", leaves the part free to become a
        // body.
        bool attachment = part.disposition && ascii::iequals(*part.disposition, "attachment");
        if (!attachment) {
            GMimeContentType* type = g_mime_object_get_content_type(object);
            bool plain = g_mime_content_type_is_type(type, "text", "plain") || lacks_subtype(object);
            bool html = g_mime_content_type_is_type(type, "text", "html");
            // Only the first leaf of each kind is taken. A second text/plain leaf falls through
            // and is kept as an attachment, even when it is marked inline.
            if (plain && !out.text_body) {
                out.text_body = part_text(mime_part);
                return;
            }
            if (html && !out.html_body) {
                out.html_body = part_text(mime_part);
                return;
            }
        }
        part.name = part_file_name(object);
        part.contents = part_bytes(mime_part);
        out.attachments.push_back(std::move(part));
    }

    void visit(GMimeObject* object, unsigned depth) {
        // Bounds the recursion. The root has depth 0, so an object at depth 64 is still read,
        // while one at 65 is dropped with all beneath it.
        if (object == nullptr || depth > kMaxPartDepth) return;
        if (GMIME_IS_MULTIPART(object)) {
            GMimeMultipart* multipart = GMIME_MULTIPART(object);
            for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
                visit(g_mime_multipart_get_part(multipart, i), depth + 1);
            return;
        }
        leaf(object);
    }
};

}  // namespace

// Returns nothing only when parsing fails; a message without headers or bodies still gives a
// ReadMessage with those fields unset.
std::optional<ReadMessage> read_message(std::string_view raw, TextFromHtml text_from_html) {
    Ref<GMimeMessage> message = parse_message(raw);
    if (!message) return std::nullopt;
    return read_message(*message, text_from_html);
}

ReadMessage read_message(GMimeMessage& message, TextFromHtml text_from_html) {
    ReadMessage out;
    out.from = address_header(&message, GMIME_ADDRESS_TYPE_FROM, "From");
    out.to = address_header(&message, GMIME_ADDRESS_TYPE_TO, "To");
    out.cc = address_header(&message, GMIME_ADDRESS_TYPE_CC, "Cc");
    out.bcc = address_header(&message, GMIME_ADDRESS_TYPE_BCC, "Bcc");
    out.reply_to = address_header(&message, GMIME_ADDRESS_TYPE_REPLY_TO, "Reply-To");
    out.subject = text_of(g_mime_message_get_subject(&message));
    // The date is kept as text and not parsed. One of white space alone counts as missing.
    if (const char* date = g_mime_object_get_header(GMIME_OBJECT(&message), "Date"))
        if (std::string_view trimmed = utf8::trim(date); !trimmed.empty()) out.date = utf8::lossy(trimmed);

    Walk{out}.visit(g_mime_message_get_mime_part(&message), 0);

    // At most one of these two steps acts, since each needs one body present and the other absent.
    // With Skip, a message with only HTML keeps `text_body` unset; one with neither body gets
    // none.
    if (out.html_body && !out.text_body && text_from_html == TextFromHtml::Make)
        out.text_body = html_to_plain(*out.html_body);
    if (out.text_body && !out.html_body) out.html_body = plain_to_html(*out.text_body);
    return out;
}

}  // namespace lw::mail
