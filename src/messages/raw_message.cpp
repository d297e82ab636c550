/*
 * Turns the raw bytes of a message into a ReadMessage, and that into a database row and a search
 * index document. read_message takes out bodies it can do without and hands the rest to
 * read_whole_message, which parses with GMime, reads addresses, ids, date and headers, then walks
 * the parts to choose one body text and gather attachment names. downloaded_record makes the row,
 * and downloaded_index_doc needs that row, so it comes second. The GMime pointers used on the way
 * are borrowed from the parsed message and hold only while it lives.
 */
#include "messages/raw_message.hpp"

#include "base/ascii.hpp"
#include "html_text.hpp"
#include "mail.hpp"
#include "part_name.hpp"
#include "part_text.hpp"
#include "messages/header_rows.hpp"
#include "utf8.hpp"

#include <gmime/gmime.h>

#include <cctype>

namespace lw::messages {
namespace {

constexpr size_t kSnippetChars = 200;

// Flattens the list in order: a group's members take its place and its name is lost. The top list
// is depth 0 and depth 4 is still read, so groups nested deeper than that are dropped and the
// recursion stays bounded.
void add_addresses(InternetAddressList* list, std::vector<email::types::Address>& out, unsigned depth = 0) {
    if (list == nullptr || depth > 4) return;
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            add_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out, depth + 1);
            continue;
        }
        if (!INTERNET_ADDRESS_IS_MAILBOX(address)) continue;
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
        // An entry without an address is left out even when it has a name.
        if (addr == nullptr || *addr == '\0') continue;
        email::types::Address a;
        a.email = utf8::lossy(addr);
        // An empty name stays unset, which lets sender_text fall back to the address.
        if (const char* name = internet_address_get_name(address); name != nullptr && *name != '\0')
            a.name = utf8::lossy(name);
        out.push_back(std::move(a));
    }
}

// A run of white space is only remembered, and written as one space when another character
// follows. Leading runs are forgotten because out is still empty, and trailing ones are never
// written: " a\r\n\t b " gives "a b".
std::string collapse_white_space(std::string_view text) {
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

bool has_type(GMimeObject* part, const char* type, const char* subtype) {
    GMimeContentType* content = g_mime_object_get_content_type(part);
    return content != nullptr && g_mime_content_type_is_type(content, type, subtype);
}

// The first text/plain and text/html parts that are not attachments, read
// once they are chosen: the HTML only when there is no plain text.
struct Walk {
    // Both pointers are borrowed from the message being walked; they must not be used once it is
    // released.
    GMimePart* plain = nullptr;
    GMimePart* html = nullptr;
    std::vector<std::string> names;
    bool attachment = false;
};

// A part after the second of a multipart/encrypted: nothing encrypted it,
// and the reader shows it as an attachment.
bool outside_encryption(GMimeObject* parent, GMimeObject* part) {
    // In a multipart/encrypted, index 0 is the control part and index 1 the encrypted data, so
    // anything from 2 on stands outside. Only direct children are tested, and a part not found has
    // index -1 and gives false.
    if (parent == nullptr || !GMIME_IS_MULTIPART(parent) || !has_type(parent, "multipart", "encrypted")) return false;
    return g_mime_multipart_index_of(GMIME_MULTIPART(parent), part) >= 2;
}

// Called by GMime for the parts of the message, with the Walk passed through data. Multiparts and
// embedded messages are not GMimePart objects and are passed over.
void visit(GMimeObject* parent, GMimeObject* part, gpointer data) {
    auto& walk = *static_cast<Walk*>(data);
    if (!GMIME_IS_PART(part)) return;
    // Tested before the text types, so that a text part added after the encrypted data is never
    // taken for the body.
    if (outside_encryption(parent, part)) {
        if (auto name = mail::part_file_name(part)) walk.names.push_back(std::move(*name));
        return;
    }
    // The flag is set even when the part has no file name, so names may be empty while the flag is
    // true. Returning here keeps an attached text file from becoming the body.
    if (g_mime_part_is_attachment(GMIME_PART(part))) {
        walk.attachment = true;
        if (auto name = mail::part_file_name(part)) walk.names.push_back(std::move(*name));
        return;
    }
    const bool plain = has_type(part, "text", "plain");
    const bool html = has_type(part, "text", "html");
    // The first part of each type wins; a second text/plain or text/html, and any other type,
    // changes nothing.
    if ((plain && walk.plain) || (html && walk.html) || (!plain && !html)) return;
    (plain ? walk.plain : walk.html) = GMIME_PART(part);
}

// The time in the topmost Received header, the one the last server added:
// what follows its last ";".
std::optional<time::ZonedInstant> received_date(GMimeMessage* message) {
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    if (headers == nullptr) return std::nullopt;
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* name = g_mime_header_get_name(header);
        // The first Received header decides: when it has no value, no semicolon or no readable
        // date, the result is nothing. Going on to an older one would give the time of an earlier
        // server.
        if (name == nullptr || !ascii::iequals(name, "Received")) continue;
        const char* value = g_mime_header_get_value(header);
        if (value == nullptr) return std::nullopt;
        std::string_view text(value);
        // Searched from the end because comments in the header may hold semicolons too: in "from a
        // (x; y) by b; DATE" only DATE is read.
        const size_t semicolon = text.rfind(';');
        if (semicolon == std::string_view::npos) return std::nullopt;
        auto read = time::parse_mail_date(utf8::trim(text.substr(semicolon + 1)));
        if (!read.ok()) return std::nullopt;
        return *read;
    }
    return std::nullopt;
}

// A Date header that is there but does not parse is treated like a missing one: both fall back to
// the Received time.
std::optional<time::ZonedInstant> date_of(GMimeMessage* message) {
    if (const char* date = g_mime_object_get_header(GMIME_OBJECT(message), "Date"))
        if (auto read = time::parse_mail_date(date); read.ok()) return *read;
    return received_date(message);
}

// Counts characters, not bytes, so the cut falls between characters and the result may be longer
// than chars bytes. The min guards against a last character whose length runs past the end of the
// text.
std::string first_chars(std::string_view text, size_t chars) {
    size_t pos = 0;
    for (size_t n = 0; n < chars && pos < text.size(); ++n) pos += mail::char_len(text, pos);
    return std::string(text.substr(0, std::min(pos, text.size())));
}

}  // namespace

std::optional<std::string> message_ids(std::string_view value) {
    // The ids: each "<...>" group (its inner brackets taken off below), or
    // the words of a value written without brackets.
    std::vector<std::string_view> ids;
    if (value.find('<') != std::string_view::npos) {
        // Text between the groups is dropped and an unclosed last group runs to the end: "<a> text
        // <b" gives "<a>" and "<b", which come out as "<a> <b>".
        for (size_t at = value.find('<'); at != std::string_view::npos; at = value.find('<', at)) {
            const size_t close = value.find('>', at);
            ids.push_back(value.substr(at, close == std::string_view::npos ? std::string_view::npos : close - at + 1));
            // Without this break, close + 1 would wrap round to 0 and the search would start again
            // from the beginning without end.
            if (close == std::string_view::npos) break;
            at = close + 1;
        }
    } else {
        for (size_t at = 0; at < value.size();) {
            while (at < value.size() && std::isspace(static_cast<unsigned char>(value[at]))) ++at;
            size_t end = at;
            while (end < value.size() && !std::isspace(static_cast<unsigned char>(value[end]))) ++end;
            if (end > at) ids.push_back(value.substr(at, end - at));
            at = end;
        }
    }
    std::string out;
    for (std::string_view v : ids) {
        // The second trim is needed for space inside the brackets: "< a >" loses its brackets,
        // then its spaces, and is written as "<a>". An id with nothing inside, such as "<>", is
        // skipped.
        v = utf8::trim(v);
        while (!v.empty() && v.front() == '<') v.remove_prefix(1);
        while (!v.empty() && v.back() == '>') v.remove_suffix(1);
        v = utf8::trim(v);
        if (v.empty()) continue;
        if (!out.empty()) out += ' ';
        out += '<';
        out += v;
        out += '>';
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> raw_header(GMimeMessage* message, std::string_view name) {
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    if (headers == nullptr) return std::nullopt;
    std::optional<std::string> found;
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* header_name = g_mime_header_get_name(header);
        if (header_name == nullptr || !ascii::iequals(header_name, name)) continue;
        const char* raw = g_mime_header_get_raw_value(header);
        // The loop does not stop at a match, so a later header replaces an earlier one, even when
        // the later one has no raw value and leaves nothing.
        found = raw != nullptr ? std::optional<std::string>(raw) : std::nullopt;
    }
    // utf8::lossy changes only text that is not valid UTF-8, so a difference means the value is
    // refused rather than stored altered.
    if (!found || utf8::lossy(*found) != *found) return std::nullopt;
    std::string collapsed = collapse_white_space(*found);
    if (collapsed.empty()) return std::nullopt;
    return collapsed;
}

std::optional<ReadMessage> read_message(std::string_view raw) {
    // Nothing of a message is read from the contents of its images and
    // documents, which are most of its bytes: the parser is spared them.
    const std::optional<std::string> lighter = mail::without_binary_bodies(raw);
    // lighter owns the bytes the view points to, so it has to live until this call returns. When
    // it is empty, the original bytes are parsed.
    return read_whole_message(lighter ? std::string_view(*lighter) : raw);
}

std::optional<ReadMessage> read_whole_message(std::string_view raw) {
    // parsed owns the GMime tree; message, the parts in walk and the ReadPart below all point into
    // it, so it must stay alive to the end of the function.
    gmime::Ref<GMimeMessage> parsed = mail::parse_message(raw);
    if (!parsed) return std::nullopt;
    GMimeMessage* message = parsed.get();
    ReadMessage m;
    email::types::MessageHeader& h = m.header;
    add_addresses(g_mime_message_get_from(message), h.from);
    add_addresses(g_mime_message_get_to(message), h.to);
    add_addresses(g_mime_message_get_cc(message), h.cc);
    if (const char* subject = g_mime_message_get_subject(message)) h.subject = utf8::lossy(subject);
    if (const char* id = g_mime_message_get_message_id(message); id != nullptr && *id != '\0')
        m.message_id = utf8::lossy(id);
    if (const char* v = g_mime_object_get_header(GMIME_OBJECT(message), "In-Reply-To")) h.in_reply_to = message_ids(v);
    if (const char* v = g_mime_object_get_header(GMIME_OBJECT(message), "References")) h.references = message_ids(v);
    // Read as the IMAP path reads it, so that both store the same instant;
    // without a Date that reads, the time the message reached its last
    // server, and without that the date stays unknown.
    auto when = date_of(message);
    // The text date and the timestamp are set together or not at all, from one instant: the text
    // keeps the sender's offset, the timestamp counts seconds without it.
    if (when) {
        h.date = time::rfc2822(when->instant, when->offset_minutes);
        m.date_timestamp = time::unix_seconds(when->instant);
    }
    Walk walk;
    g_mime_message_foreach(message, visit, &walk);
    // The part the row's text comes from is read once: the index takes the
    // same text where GMime's own reading of it is the same.
    std::string text;
    std::optional<search::ReadPart> read;
    // Plain text is preferred; the HTML part is decoded only when there is no plain one.
    if (GMimePart* part = walk.plain ? walk.plain : walk.html) {
        bool same = false;
        text = mail::part_text(part, same);
        if (same) read = search::ReadPart{GMIME_OBJECT(part), text};
    }
    // The span holds one part or none. This runs while text is still whole, before it is moved
    // into m.text or rendered from HTML below.
    m.indexed = search::message_text(message, std::span<const search::ReadPart>(read ? &*read : nullptr, read ? 1 : 0));
    if (walk.plain)
        m.text = std::move(text);
    else if (walk.html)
        m.text = mail::html_to_plain(text);
    m.attachment_names = std::move(walk.names);
    h.has_attachments = walk.attachment;
    h.list_id = raw_header(message, "List-Id");
    h.list_unsubscribe = raw_header(message, "List-Unsubscribe");
    h.delivered_to = raw_header(message, "Delivered-To");
    // The fallback also applies when Delivered-To is present but raw_header refused it as empty or
    // not UTF-8.
    if (!h.delivered_to) h.delivered_to = raw_header(message, "X-Original-To");
    h.authentication_results = raw_header(message, "Authentication-Results");
    h.return_path = raw_header(message, "Return-Path");
    return m;
}

storage::MessageRecord downloaded_record(const ReadMessage& m, std::string_view account_id, int64_t uid, size_t size,
                                         mbox::Location at, std::string_view mailbox_path) {
    const std::string inbox = fmt::format("{}:{}", account_id, mailbox_path);
    // A copy, since m stays untouched for downloaded_index_doc. The id and snippet must be set on
    // it before header_record builds the row; the fields set on r afterwards do not come from the
    // header.
    email::types::MessageHeader h = m.header;
    h.id = storage::message_id_for(inbox, uid);
    h.snippet = first_chars(m.text, kSnippetChars);
    storage::MessageRecord r = header_record(h, account_id, inbox);
    r.message_id = m.message_id;
    r.date_timestamp = m.date_timestamp;
    r.size = int64_t(size);
    r.mbox_offset = int64_t(at.offset);
    r.mbox_length = int64_t(at.length);
    return r;
}

// Both arguments must describe the same message; nothing here checks it. The To and Cc lists are
// taken from m, not from the row.
search::IndexDoc downloaded_index_doc(const ReadMessage& m, const storage::MessageRecord& row) {
    return search::record_to_index_doc(row, m.indexed, m.header.to, m.header.cc);
}

std::string sender_text(const std::vector<email::types::Address>& from) {
    if (from.empty()) return "(unknown sender)";
    return from.front().name ? *from.front().name : from.front().email;
}

}  // namespace lw::messages
