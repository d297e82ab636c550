#include "read_message.hpp"

#include "base/ascii.hpp"
#include "html_text.hpp"
#include "mail.hpp"
#include "part_name.hpp"
#include "utf8.hpp"

#include <gmime/gmime.h>

namespace lw::mail {
namespace {

using gmime::Ref;

// Nested multiparts deeper than this are not looked into (their leaves are
// neither bodies nor attachments); real messages stay far above it.
constexpr unsigned kMaxPartDepth = 64;

std::optional<std::string> text_of(const char* value) {
    if (value == nullptr) return std::nullopt;
    return utf8::lossy(value);
}

MailboxAddress mailbox_of(InternetAddress* address) {
    MailboxAddress out;
    const char* name = internet_address_get_name(address);
    if (name != nullptr && *name != '\0') out.name = utf8::lossy(name);
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
        if (addr != nullptr) out.address = utf8::lossy(addr);
    }
    return out;
}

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
    if (text.ends_with("<>")) text = utf8::trim(text.substr(0, text.size() - 2));
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    if (text.empty()) return {};
    return {MailboxAddress{utf8::lossy(text), ""}};
}

std::optional<AddressHeader> address_header(GMimeMessage* message, GMimeAddressType type, const char* name) {
    const char* value = g_mime_object_get_header(GMIME_OBJECT(message), name);
    if (value == nullptr) return std::nullopt;
    InternetAddressList* list = g_mime_message_get_addresses(message, type);
    if (list == nullptr || internet_address_list_length(list) == 0) return AddressHeader(nameless_mailbox(value));
    bool grouped = false;
    for (int i = 0; i < internet_address_list_length(list); ++i)
        grouped = grouped || INTERNET_ADDRESS_IS_GROUP(internet_address_list_get_address(list, i));
    if (!grouped) return AddressHeader(mailboxes_of(list));

    std::vector<AddressGroup> groups;
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            groups.push_back({text_of(internet_address_get_name(address)).value_or(""),
                              mailboxes_of(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)))});
        } else {
            groups.push_back({"", {mailbox_of(address)}});
        }
    }
    return AddressHeader(std::move(groups));
}

std::string stream_bytes(GMimeStream* stream) {
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    if (bytes == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// The part's contents with the transfer encoding undone.
std::string decoded_contents(GMimePart* part) {
    GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
    if (wrapper == nullptr) return {};
    Ref<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(wrapper, stream.get());
    return stream_bytes(stream.get());
}

std::string written_message(GMimeMessage* message) {
    Ref<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, stream.get());
    return stream_bytes(stream.get());
}

std::string mime_type_of(GMimeObject* part) {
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

// Text converted from the part's charset; bytes that cannot be converted
// are kept as far as they are UTF-8.
std::string text_contents(GMimePart* part) {
    if (GMIME_IS_TEXT_PART(part)) {
        if (char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part))) {
            std::string out = utf8::lossy(text);
            g_free(text);
            return out;
        }
    }
    return utf8::lossy(decoded_contents(part));
}

// "Content-Type: text" without a subtype, which GMime reads as
// application/octet-stream; it is plain text.
bool lacks_subtype(GMimeObject* part) {
    const char* value = g_mime_object_get_header(part, "Content-Type");
    if (value == nullptr) return false;
    std::string_view media(value);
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

        if (GMIME_IS_MESSAGE_PART(object)) {
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
            if (inner != nullptr) part.contents = written_message(inner);
            part.name = part_file_name(object);
            out.attachments.push_back(std::move(part));
            return;
        }
        if (!GMIME_IS_PART(object)) return;
        GMimePart* mime_part = GMIME_PART(object);

        bool attachment = part.disposition && ascii::iequals(*part.disposition, "attachment");
        if (!attachment && GMIME_IS_TEXT_PART(object)) {
            GMimeContentType* type = g_mime_object_get_content_type(object);
            bool plain = g_mime_content_type_is_type(type, "text", "plain") || lacks_subtype(object);
            bool html = g_mime_content_type_is_type(type, "text", "html");
            if (plain && !out.text_body) {
                out.text_body = text_contents(mime_part);
                return;
            }
            if (html && !out.html_body) {
                out.html_body = text_contents(mime_part);
                return;
            }
        }
        part.name = part_file_name(object);
        part.contents = decoded_contents(mime_part);
        out.attachments.push_back(std::move(part));
    }

    void visit(GMimeObject* object, unsigned depth) {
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

bool is_header_line(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (char c : line.substr(0, colon))
        if (c < 33 || c > 126) return false;
    return true;
}

// Where the header block ends early: the offset of the first line before
// the empty line that is neither a header field nor the continuation of
// one (a message without headers, or one whose header block runs straight
// into its body). npos when the block is well formed.
size_t stray_line(std::string_view raw) {
    size_t pos = 0;
    bool first = true;
    while (pos < raw.size()) {
        size_t eol = raw.find('\n', pos);
        std::string_view line = raw.substr(pos, (eol == std::string_view::npos ? raw.size() : eol) - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) return std::string_view::npos;
        bool continuation = !first && (line[0] == ' ' || line[0] == '\t');
        bool mbox_separator = first && line.starts_with("From ");
        if (!continuation && !mbox_separator && !is_header_line(line)) return pos;
        if (eol == std::string_view::npos) return std::string_view::npos;
        pos = eol + 1;
        first = false;
    }
    return std::string_view::npos;
}

}  // namespace

std::optional<std::string> mended_header_block(std::string_view raw) {
    size_t at = stray_line(raw);
    if (at == std::string_view::npos) return std::nullopt;
    bool crlf = raw.find("\r\n") != std::string_view::npos;
    std::string mended;
    mended.reserve(raw.size() + 2);
    mended.append(raw.substr(0, at)).append(crlf ? "\r\n" : "\n").append(raw.substr(at));
    return mended;
}

std::optional<ReadMessage> read_message(std::string_view raw) {
    std::optional<std::string> mended = mended_header_block(raw);
    if (mended) raw = *mended;
    Ref<GMimeMessage> message = parse_message(raw);
    if (!message) return std::nullopt;

    ReadMessage out;
    out.from = address_header(message.get(), GMIME_ADDRESS_TYPE_FROM, "From");
    out.to = address_header(message.get(), GMIME_ADDRESS_TYPE_TO, "To");
    out.cc = address_header(message.get(), GMIME_ADDRESS_TYPE_CC, "Cc");
    out.bcc = address_header(message.get(), GMIME_ADDRESS_TYPE_BCC, "Bcc");
    out.reply_to = address_header(message.get(), GMIME_ADDRESS_TYPE_REPLY_TO, "Reply-To");

    Walk{out}.visit(g_mime_message_get_mime_part(message.get()), 0);

    if (out.html_body && !out.text_body) out.text_body = html_to_plain(*out.html_body);
    if (out.text_body && !out.html_body) out.html_body = plain_to_html(*out.text_body);
    return out;
}

}  // namespace lw::mail
