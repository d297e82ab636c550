/*
 * Turns raw message bytes into plain C++ values that outlive the GMime objects they came from. The
 * parse function copies addresses, subject and headers out of the message, then walk descends the
 * part tree and appends the leaf parts it finds. The lookup methods search only those copies, so
 * they work after the GMime objects are released.
 */
#include "mime_reader.hpp"

#include "gmime_init.hpp"

#include <gmime/gmime.h>

namespace lw::test {

namespace {

using gmime::Ref;

std::vector<email::types::Address> addresses(InternetAddressList* list) {
    std::vector<email::types::Address> out;
    if (list == nullptr) return out;
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        // A group has no address of its own, so it is skipped together with its members.
        if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
        const char* name = internet_address_get_name(a);
        // An empty display name is stored as no name, so tests see one form for both.
        out.push_back({name && *name ? std::optional<std::string>(name) : std::nullopt,
                       internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))});
    }
    return out;
}

// Multiparts and enclosed messages add no entry of their own; passing the same `out` down keeps
// the leaves in message order. A mixed part holding (alternative(plain, html), pdf) gives plain,
// html, pdf.
void walk(GMimeObject* object, ParsedMessage& out) {
    if (GMIME_IS_MULTIPART(object)) {
        for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(object)); ++i)
            walk(g_mime_multipart_get_part(GMIME_MULTIPART(object), i), out);
        return;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
        // A forwarded message: its leaves count as leaves of this one.
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        // An enclosed message that is missing or has no body adds no leaf.
        if (GMimeObject* root = inner != nullptr ? g_mime_message_get_mime_part(inner) : nullptr) walk(root, out);
        return;
    }
    if (!GMIME_IS_PART(object)) return;
    GMimePart* part = GMIME_PART(object);
    ParsedPart p;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    p.content_type = std::string(g_mime_content_type_get_media_type(type)) + "/" +
                     g_mime_content_type_get_media_subtype(type);
    if (const char* name = g_mime_part_get_filename(part)) p.file_name = name;
    if (const char* id = g_mime_part_get_content_id(part)) p.content_id = id;
    if (GMIME_IS_TEXT_PART(part)) {
        // The text is newly allocated and owned by the caller, hence the g_free after copying. A
        // null result becomes empty data.
        char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
        p.data = text ? text : "";
        g_free(text);
    } else {
        Ref<GMimeStream> mem(g_mime_stream_mem_new());
        // Writing the wrapper out decodes it, so a base64 attachment arrives as its raw bytes.
        g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(part), mem.get());
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
        // The byte array belongs to the stream, so it is copied before `mem` goes. Passing the
        // length keeps zero bytes inside binary data.
        p.data.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    }
    out.leaves.push_back(std::move(p));
}

}  // namespace

std::optional<std::string> ParsedMessage::header(std::string_view name) const {
    // Header names match without regard to ASCII case, so "subject" finds "Subject". The view is
    // copied because g_ascii_strcasecmp needs a terminated string.
    for (const auto& [n, v] : headers)
        if (g_ascii_strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    return std::nullopt;
}

const ParsedPart* ParsedMessage::first(std::string_view content_type) const {
    for (const auto& leaf : leaves)
        if (leaf.content_type == content_type) return &leaf;
    return nullptr;
}

std::optional<ParsedMessage> parse_with_gmime(std::string_view bytes) {
    gmime::ensure_initialized();
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message) return std::nullopt;
    ParsedMessage out;
    out.from = addresses(g_mime_message_get_from(message.get()));
    out.to = addresses(g_mime_message_get_to(message.get()));
    out.cc = addresses(g_mime_message_get_cc(message.get()));
    out.bcc = addresses(g_mime_message_get_bcc(message.get()));
    out.reply_to = addresses(g_mime_message_get_reply_to(message.get()));
    if (const char* s = g_mime_message_get_subject(message.get())) out.subject = s;
    if (const char* id = g_mime_message_get_message_id(message.get())) out.message_id = id;
    GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
    for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        const char* value = g_mime_header_get_value(h);
        // A header without a value is kept with an empty one, so header() can still tell it from
        // an absent header.
        out.headers.emplace_back(g_mime_header_get_name(h), value ? value : "");
    }
    if (GMimeObject* body = g_mime_message_get_mime_part(message.get())) {
        GMimeContentType* type = g_mime_object_get_content_type(body);
        out.top_type = std::string(g_mime_content_type_get_media_type(type)) + "/" +
                       g_mime_content_type_get_media_subtype(type);
        walk(body, out);
    }
    return out;
}

}  // namespace lw::test
