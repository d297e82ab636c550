/*
 * Parses a received message with GMime and writes a new one as text: a fresh header block first,
 * then the old body and attachments. The builder appends to one string, so the order of its
 * statements is the order of the output. walk sorts the parsed parts into an Original, whose
 * contents decide the shape: a single part, multipart/related for images the HTML shows, or
 * multipart/mixed around either. The functions at the end work on raw header text without GMime
 * and recognise the marker the builder writes, so that a caller can break a forwarding loop.
 */
#include "email/smtp/redirect.hpp"

#include "base/ascii.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "base64.hpp"
#include "email/smtp/attachments.hpp"
#include "email/smtp/body.hpp"
#include "email/smtp/headers.hpp"
#include "gmime_init.hpp"
#include "mail.hpp"
#include "part_text.hpp"
#include "pgp_mime.hpp"
#include "utf8.hpp"

#include <gmime/gmime.h>
#include <fmt/format.h>

#include <algorithm>

namespace lw::email::smtp {

namespace {

using gmime::Ref;

// One part that is not a body, already reduced to what the output needs. The strings are copies,
// so they outlive the parsed message. walk fills it by position, so the order of the fields
// matters there.
struct Attachment {
    std::string content_type;
    std::string file_name;
    std::string data;
    // A forwarded message (message/rfc822 and its kind): its text with CR LF
    // line ends, which travels as it is, never base64-encoded (RFC 2046).
    bool message = false;
    // The Content-ID without its angle brackets, when it has one fit for a header.
    std::optional<std::string> content_id;
};

// What walk gathers from the MIME tree. An unset body means that no part of that kind was found,
// while a set but empty one is a body without text.
struct Original {
    std::optional<std::string> html;  // first HTML body
    std::optional<std::string> text;  // first text body
    std::vector<Attachment> attachments;
};

// Copies the bytes out, because the array belongs to the stream and goes away with it.
std::string bytes_of(GMimeStream* stream) {
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

// Writing the wrapper to a stream undoes the part's transfer encoding, so the result is the raw
// file. A part without content gives an empty string.
std::string decoded_content(GMimePart* part) {
    Ref<GMimeStream> stream(g_mime_stream_mem_new());
    if (GMimeDataWrapper* content = g_mime_part_get_content(part))
        g_mime_data_wrapper_write_to_stream(content, stream.get());
    return bytes_of(stream.get());
}

std::string text_of(GMimePart* part) { return mail::part_text(part); }

// The parser's HTML form of a plain-text body.
std::string text_to_html(std::string_view text) {
    // Text written to `filtered` passes through the HTML filter and lands in `mem`, which is where
    // the result is read from.
    Ref<GMimeStream> mem(g_mime_stream_mem_new());
    Ref<GMimeStream> filtered(g_mime_stream_filter_new(mem.get()));
    Ref<GMimeFilter> html(g_mime_filter_html_new(
        GMIME_FILTER_HTML_CONVERT_NL | GMIME_FILTER_HTML_CONVERT_SPACES | GMIME_FILTER_HTML_CONVERT_URLS, 0));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), html.get());
    // The filter knows only line feeds; a carriage return would become "&#13;".
    std::string lf;
    lf.reserve(text.size());
    // Drops a carriage return only directly before a line feed: "a\r\nb" becomes "a\nb", while a
    // lone "\r" stays.
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf += text[i];
    g_mime_stream_write(filtered.get(), lf.data(), lf.size());
    // The filter may hold back the end of its input until it is flushed, so `mem` is complete only
    // after this.
    g_mime_stream_flush(filtered.get());
    return bytes_of(mem.get());
}

// A token in the sense of MIME headers: printable ASCII without spaces or the listed separators.
// Going through unsigned char makes bytes from 0x80 up compare as large values instead of negative
// ones, so they are refused as well.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos)
            return false;
    }
    return true;
}

// Gives "type/subtype" without parameters. The header itself is asked for too, because GMime can
// supply a default type for a part that names none, and such a part should go out as octet-stream.
std::string attachment_type(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (g_mime_object_get_header(object, "Content-Type") == nullptr || type == nullptr)
        return "application/octet-stream";
    const char* media = g_mime_content_type_get_media_type(type);
    const char* sub = g_mime_content_type_get_media_subtype(type);
    std::string_view m = media ? media : "", s = sub ? sub : "";
    // Anything that is not a plain token could carry more than a type into the header.
    if (!is_token(m)) return "application/octet-stream";
    // A bad subtype alone keeps the main type: "image" with an unusable subtype becomes
    // "image/octet-stream".
    return fmt::format("{}/{}", m, is_token(s) ? s : "octet-stream");
}

// Only plain or HTML text can be the body. A text part marked as an attachment, or one that has a
// file name, counts as a file even when it stands first.
bool is_body_candidate(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (!g_mime_content_type_is_type(type, "text", "plain") && !g_mime_content_type_is_type(type, "text", "html"))
        return false;
    if (GMIME_IS_PART(object) && g_mime_part_is_attachment(GMIME_PART(object))) return false;
    return !(GMIME_IS_PART(object) && g_mime_part_get_filename(GMIME_PART(object)) != nullptr);
}

// Gives nothing for an absent, empty or unfit identifier. The image then still travels, but as an
// ordinary attachment, since the builder matches images to the HTML by this value.
std::optional<std::string> header_content_id(GMimeObject* object) {
    const char* id = g_mime_object_get_content_id(object);
    if (id == nullptr || *id == '\0') return std::nullopt;
    std::string text = utf8::lossy(id);
    // Written back between angle brackets: nothing that could end them or the line.
    if (!refuse_controls("The Content-ID", text).ok() || text.find_first_of("<> ") != std::string::npos)
        return std::nullopt;
    return text;
}

// Visits the tree depth first, so "first body" means first in message order and attachments keep
// their order. Multiparts are flattened: their own types and boundaries are not recorded.
void walk(GMimeObject* object, Original& out) {
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            walk(g_mime_multipart_get_part(multipart, i), out);
        return;
    }
    // A forwarded message is not descended into. Otherwise its text could be taken for the body of
    // the outer message, and its files would be torn out of it.
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        Ref<GMimeStream> stream(g_mime_stream_mem_new());
        if (inner != nullptr) g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, stream.get());
        const char* name = g_mime_object_get_content_disposition_parameter(object, "filename");
        out.attachments.push_back({attachment_type(object), name ? utf8::lossy(name) : "attachment",
                                   pgp_mime::normalize_newlines(bytes_of(stream.get())) + "\r\n", true,
                                   std::nullopt});
        return;
    }
    if (!GMIME_IS_PART(object)) return;
    GMimePart* part = GMIME_PART(object);
    if (is_body_candidate(object)) {
        bool html = g_mime_content_type_is_type(g_mime_object_get_content_type(object), "text", "html");
        auto& slot = html ? out.html : out.text;
        // Only the first body of each kind is kept. With text/plain and text/html alternatives
        // both slots fill, and the builder then uses the HTML one.
        if (!slot) slot = text_of(part);
        return;
    }
    const char* name = g_mime_part_get_filename(part);
    out.attachments.push_back({attachment_type(object), name ? utf8::lossy(name) : "attachment", decoded_content(part),
                               false, header_content_id(object)});
}

// Turns GMime's list into header texts by way of format_address_list, which refuses addresses that
// could break the header. A null list gives an empty result, not an error.
Result<std::vector<std::string>> received_addresses(InternetAddressList* list) {
    std::vector<types::Address> flat;
    // A lambda cannot call itself by name, so it receives itself as `self`.
    auto add = [&](auto& self, InternetAddressList* l) -> void {
        if (l == nullptr) return;
        for (int i = 0; i < internet_address_list_length(l); ++i) {
            InternetAddress* address = internet_address_list_get_address(l, i);
            if (INTERNET_ADDRESS_IS_GROUP(address)) {
                // Members of a group are added to the same flat list and the group's name is
                // dropped.
                self(self, internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)));
                continue;
            }
            const char* name = internet_address_get_name(address);
            const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
            // The parser gives "" for an address without a display name.
            bool named = name != nullptr && *name != '\0';
            flat.push_back({named ? std::optional<std::string>(utf8::lossy(name)) : std::nullopt,
                            addr ? utf8::lossy(addr) : std::string()});
        }
    };
    add(add, list);
    return format_address_list(flat);
}

// The last identifier of an In-Reply-To or References header.
std::optional<std::string> last_identifier(GMimeObject* message, const char* header) {
    // The identifier is copied before the parsed list is freed, since the list owns its strings. A
    // missing header or one without identifiers gives nothing.
    const char* raw = g_mime_object_get_header(message, header);
    if (raw == nullptr) return std::nullopt;
    GMimeReferences* refs = g_mime_references_parse(nullptr, raw);
    if (refs == nullptr) return std::nullopt;
    std::optional<std::string> last;
    if (int n = g_mime_references_length(refs); n > 0) last = utf8::lossy(g_mime_references_get_message_id(refs, n - 1));
    g_mime_references_free(refs);
    return last;
}

// An attachment part: its headers, then its contents.
void append_attachment(std::string& out, const Attachment& attachment) {
    if (!attachment.message) {
        append_attachment_headers(out, attachment.content_type, attachment.file_name);
        base64::append_lines(out, attachment.data);
        return;
    }
    // The label has to match the bytes, because the text is sent as it is: a single byte from 0x80
    // up makes it "8bit".
    bool eight_bit = std::any_of(attachment.data.begin(), attachment.data.end(),
                                 [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    append_attachment_headers(out, attachment.content_type, attachment.file_name, eight_bit ? "8bit" : "7bit");
    out += attachment.data;
}

// An image the HTML shows: it keeps its Content-ID inside multipart/related.
void append_inline_image(std::string& out, const Attachment& image) {
    // Needs content_id to be set, as it is dereferenced unchecked. The builder passes only images
    // from `related`, where is_shown has tested it.
    out += fmt::format("Content-Type: {}\r\n", image.content_type);
    out += "Content-Transfer-Encoding: base64\r\n";
    out += fmt::format("Content-ID: <{}>\r\n", *image.content_id);
    out += fmt::format("Content-Disposition: inline; filename=\"{}\"\r\n\r\n", quoted_parameter(image.file_name));
    base64::append_lines(out, image.data);
}

void append_html_part(std::string& out, std::string_view html) {
    // Base64 keeps long HTML lines and non-ASCII characters within what mail transport allows. The
    // empty line ends the part's headers.
    out += "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    base64::append_lines(out, html);
}

void append_text_part(std::string& out, std::string_view text) {
    out += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    out += encode_quoted_printable(text);
}

}  // namespace

// Parses, checks the new addresses, writes the headers, then picks the body's structure. An early
// error return discards the partly written text, so callers get a whole message or none.
Result<std::string> build_redirect_message(std::string_view original, std::string_view redirecting_address,
                                           const std::vector<types::Address>& recipients,
                                           const RedirectOptions& options) {
    // Called in a fixed order: for Resent-Message-ID, for Message-ID, then for the boundaries if
    // the message is multipart. A source that returns pinned values depends on that order.
    auto new_uuid = [&] { return options.new_uuid ? options.new_uuid() : new_uuid_v4(); };
    time::Instant now = options.now ? options.now() : time::now();

    // Has to come before the first GMime call below.
    gmime::ensure_initialized();
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(original.data(), original.size()));
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message) return Error("Failed to parse original message");
    GMimeObject* object = GMIME_OBJECT(message.get());

    // This address is written into Resent-From and Sender as it stands, so a line break in it
    // would start a new header line.
    LW_TRY_VOID(refuse_controls("The redirecting address", redirecting_address));
    LW_TRY(auto resent_to, format_address_list(recipients));
    std::string domain = message_id_domain(redirecting_address);

    std::string out;
    // Leaves room for base64, which adds about a third, and for the headers, so that the string
    // seldom has to grow.
    out.reserve(original.size() * 2 + 2048);
    out += fmt::format("Resent-From: {}\r\n", redirecting_address);
    out += fmt::format("Sender: {}\r\n", redirecting_address);
    out += address_header("Resent-To", resent_to);
    out += address_header("X-Forwarded-To", resent_to);
    out += fmt::format("Resent-Date: {}\r\n", time::rfc2822(now));
    out += fmt::format("Resent-Message-ID: <{}.resent@{}>\r\n", new_uuid(), domain);
    out += "X-Resent-By: Larkwhistle\r\n";

    // Writes nothing for an empty list, so a message without Cc gets no empty Cc line. A faulty
    // address in the original makes the whole redirect fail.
    auto address_line = [&](const char* field, InternetAddressList* list) -> Result<void> {
        LW_TRY(auto texts, received_addresses(list).context("Failed to redirect the message"));
        if (!texts.empty()) out += address_header(field, texts);
        return ok();
    };
    LW_TRY_VOID(address_line("From", g_mime_message_get_from(message.get())));
    LW_TRY_VOID(address_line("To", g_mime_message_get_to(message.get())));
    LW_TRY_VOID(address_line("Cc", g_mime_message_get_cc(message.get())));
    if (const char* subject = g_mime_message_get_subject(message.get()))
        out += unstructured_header("Subject", utf8::lossy(subject));
    // The date is parsed and written anew instead of being copied, keeping the sender's offset.
    // One that cannot be parsed is left out.
    if (const char* date = g_mime_object_get_header(object, "Date"))
        if (auto when = time::parse_rfc2822_zoned(date); when.ok())
            out += fmt::format("Date: {}\r\n", time::rfc2822(when->instant, when->offset_minutes));
    // The new message gets an identifier of its own; the original's is kept in
    // X-Original-Message-ID below.
    out += fmt::format("Message-ID: <{}@{}>\r\n", new_uuid(), domain);
    // Identifiers are copied into headers: one holding a control character is left out.
    auto identifier_line = [&](std::string_view field, const std::optional<std::string>& id) {
        if (id && refuse_controls(field, *id).ok()) out += fmt::format("{}: <{}>\r\n", field, *id);
    };
    const char* message_id = g_mime_message_get_message_id(message.get());
    identifier_line("X-Original-Message-ID",
                    message_id ? std::optional<std::string>(utf8::lossy(message_id)) : std::nullopt);
    out += fmt::format("X-Mailer: {}\r\n", kMailer);
    LW_TRY_VOID(address_line("Reply-To", g_mime_message_get_reply_to(message.get())));
    identifier_line("In-Reply-To", last_identifier(object, "In-Reply-To"));
    // Only the last identifier of the thread is carried over, which names the message directly
    // replied to.
    identifier_line("References", last_identifier(object, "References"));
    out += "MIME-Version: 1.0\r\n";

    Original parts;
    if (GMimeObject* body = g_mime_message_get_mime_part(message.get())) walk(body, parts);
    // A text-only message goes out as HTML. From here on `html` is set whenever walk found a body.
    if (!parts.html && parts.text) parts.html = text_to_html(*parts.text);

    // Images the HTML shows stay beside it, so that it still shows them.
    std::vector<Attachment> related;
    // `related` is filled only inside this block, so a non-empty `related` implies that `html` is
    // set. append_body relies on that.
    if (parts.html) {
        mail::ContentIds shown = mail::referenced_content_ids(*parts.html);
        auto is_shown = [&](const Attachment& a) {
            return a.content_id && shown.contains(mail::normalize_content_id(*a.content_id));
        };
        std::vector<Attachment> others;
        // Splits the attachments in two, keeping their order in each. Forwarded messages have no
        // content_id and therefore stay attachments.
        for (auto& a : parts.attachments) (is_shown(a) ? related : others).push_back(std::move(a));
        parts.attachments = std::move(others);
    }

    // With nothing but a body no multipart is needed: the part's own headers complete the header
    // block. A message without a body gets an empty text part, so that the blank line after the
    // headers is still written.
    if (parts.attachments.empty() && related.empty()) {
        if (parts.html) append_html_part(out, *parts.html);
        else if (parts.text) append_text_part(out, *parts.text);
        else out += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
        return out;
    }
    // Both boundaries share this UUID. Their prefixes differ, so the inner multipart's delimiters
    // are not mistaken for the outer one's.
    std::string uuid = new_uuid();
    // Begins with Content-Type in both of its forms, so it fits directly after the message headers
    // as well as after a multipart/mixed delimiter.
    auto append_body = [&] {
        if (related.empty()) {
            if (parts.html) append_html_part(out, *parts.html);
            else if (parts.text) append_text_part(out, *parts.text);
            return;
        }
        std::string boundary = fmt::format("----=_Rel_{}", uuid);
        out += fmt::format("Content-Type: multipart/related;\r\n\ttype=\"text/html\";\r\n\tboundary=\"{}\"\r\n\r\n",
                           boundary);
        out += fmt::format("--{}\r\n", boundary);
        append_html_part(out, *parts.html);
        for (const auto& image : related) {
            // The line break before the dashes belongs to the delimiter, not to the part above it.
            out += fmt::format("\r\n--{}\r\n", boundary);
            append_inline_image(out, image);
        }
        out += fmt::format("\r\n--{}--\r\n", boundary);
    };
    // With inline images but no other files, multipart/related itself is the type of the message.
    if (parts.attachments.empty()) {
        append_body();
        return out;
    }
    std::string mixed = fmt::format("----=_Redirect_{}", uuid);
    out += fmt::format("Content-Type: multipart/mixed;\r\n\tboundary=\"{}\"\r\n", mixed);
    out += "\r\n";
    out += "This is a multi-part message in MIME format.\r\n";
    out += fmt::format("\r\n--{}\r\n", mixed);
    append_body();
    for (const auto& attachment : parts.attachments) {
        out += fmt::format("\r\n--{}\r\n", mixed);
        append_attachment(out, attachment);
    }
    out += fmt::format("\r\n--{}--\r\n", mixed);
    return out;
}

// Cuts before the line break that ends the last header line, so the result has no line end of its
// own.
std::string header_block(std::string_view message) {
    std::string text = utf8::lossy(message);
    size_t end = text.find("\r\n\r\n");
    if (end != std::string::npos) text.resize(end);
    return text;
}

// Goes line by line and accepts both CR LF and bare LF. Lines without a colon are skipped. The
// split is at the first colon, so a value may hold more of them: "Subject: Re: x" gives "Re: x".
std::optional<std::string> header_value(std::string_view header_section, std::string_view name) {
    size_t start = 0;
    while (start <= header_section.size()) {
        size_t end = header_section.find('\n', start);
        std::string_view line = header_section.substr(start, end == std::string_view::npos ? end : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (size_t colon = line.find(':'); colon != std::string_view::npos)
            if (ascii::iequals(utf8::trim(line.substr(0, colon)), name)) return std::string(utf8::trim(line.substr(colon + 1)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

bool is_automated_by_us(std::string_view message) {
    std::string headers = header_block(message);
    for (std::string_view name : {"X-Forwarded-By", "X-Resent-By", "X-Auto-Replied-By"}) {
        auto value = header_value(headers, name);
        // 11 is the length of "larkwhistle". The whole value has to match, so a longer one such as
        // "Larkwhistle 1.0.1" does not count.
        if (!value || value->size() != 11) continue;
        if (ascii::iequals(*value, "larkwhistle")) return true;
    }
    return false;
}

}  // namespace lw::email::smtp
