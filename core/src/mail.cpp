#include "mail.hpp"

#include "base/ascii.hpp"
#include "utf8.hpp"

#include <gmime/gmime.h>

namespace lw::mail {
namespace {

using gmime::Ref;

bool has_mime_type(GMimeObject* part, std::string_view type) {
    GMimeContentType* content_type = g_mime_object_get_content_type(part);
    if (content_type == nullptr) return false;
    char* text = g_mime_content_type_get_mime_type(content_type);
    bool equal = text != nullptr && ascii::iequals(text, type);
    g_free(text);
    return equal;
}

std::string header(GMimeObject* part, const char* name) {
    const char* value = g_mime_object_get_header(part, name);
    return value != nullptr ? std::string(value) : std::string();
}

// Adds the "cid:" references of one lower-cased HTML body.
void add_references(std::string_view html, ContentIds& out) {
    constexpr std::string_view kScheme = "cid:";
    size_t pos = 0;
    while ((pos = html.find(kScheme, pos)) != std::string_view::npos) {
        size_t start = pos + kScheme.size();
        size_t end = html.find_first_of("\t\n\r \"')>", start);
        if (end == std::string_view::npos) end = html.size();
        if (end == start) {
            pos += 1;
            continue;
        }
        out.insert(normalize_content_id(html.substr(start, end - start)));
        pos = end;
    }
}

bool contains_ignoring_case(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (size_t i = 0; i + word.size() <= text.size(); ++i)
        if (ascii::iequals(text.substr(i, word.size()), word)) return true;
    return false;
}

// Whether the message's own header block already shows that it is a single
// part (no multipart or message type) without a Content-Disposition, which
// the full parse would never count as having an attachment. Anything this
// look is unsure of (a line that is no plain header, a type naming
// "multipart" or "message" anywhere, folded lines included) is left to the
// full parse. Most mail downloaded in bulk is such a single part, and
// parsing it whole just to learn this costs more than storing it.
bool plainly_single_part(std::string_view raw) {
    bool in_content_type = false;
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t end = raw.find('\n', pos);
        std::string_view line = raw.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? raw.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return true;  // the end of the header block
        if (line.front() == ' ' || line.front() == '\t') {
            if (line.find_first_not_of(" \t") == std::string_view::npos) return false;
            if (in_content_type && (contains_ignoring_case(line, "multipart") || contains_ignoring_case(line, "message")))
                return false;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        std::string_view name = line.substr(0, colon);
        for (char c : name)
            if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
        if (ascii::iequals(name, "content-disposition")) return false;
        in_content_type = ascii::iequals(name, "content-type");
        std::string_view value = line.substr(colon + 1);
        if (in_content_type && (contains_ignoring_case(value, "multipart") || contains_ignoring_case(value, "message")))
            return false;
    }
    return true;  // nothing but headers
}

}  // namespace

Ref<GMimeMessage> parse_message(std::string_view raw) {
    gmime::ensure_initialized();
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return Ref<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

bool has_attachment(std::string_view raw) {
    if (plainly_single_part(raw)) return false;
    Ref<GMimeMessage> message = parse_message(raw);
    if (!message) return false;
    GMimeObject* root = g_mime_message_get_mime_part(message.get());
    if (root == nullptr) return false;
    return part_or_subpart_is_attachment(root, 0, displayed_content_ids(root, 0));
}

ContentIds referenced_content_ids(std::string_view html) {
    ContentIds out;
    add_references(utf8::to_lower(utf8::lossy(html)), out);
    return out;
}

ContentIds displayed_content_ids(GMimeObject* part, unsigned depth) {
    ContentIds out;
    if (depth >= kMaxDepth) return out;
    if (GMIME_IS_TEXT_PART(part) && has_mime_type(part, "text/html")) {
        if (char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part))) {
            add_references(utf8::to_lower(utf8::lossy(text)), out);
            g_free(text);
        }
    }
    if (GMIME_IS_MULTIPART(part)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(part);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            out.merge(displayed_content_ids(g_mime_multipart_get_part(multipart, i), depth + 1));
    }
    return out;
}

bool part_or_subpart_is_attachment(GMimeObject* part, unsigned depth, const ContentIds& displayed) {
    std::string disposition = utf8::to_lower(utf8::lossy(header(part, "Content-Disposition")));
    if (disposition.starts_with("attachment")) return true;
    if (disposition.starts_with("inline") && disposition.find("filename") != std::string::npos) {
        const char* content_id = g_mime_object_get_header(part, "Content-ID");
        if (content_id == nullptr || !displayed.contains(normalize_content_id(content_id))) return true;
    }
    if (depth >= kMaxDepth) return false;

    if (has_mime_type(part, "message/rfc822")) {
        if (!GMIME_IS_MESSAGE_PART(part)) return false;
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        GMimeObject* inner_root = inner != nullptr ? g_mime_message_get_mime_part(inner) : nullptr;
        return inner_root != nullptr && part_or_subpart_is_attachment(inner_root, depth + 1, displayed);
    }
    if (GMIME_IS_MULTIPART(part)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(part);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            if (part_or_subpart_is_attachment(g_mime_multipart_get_part(multipart, i), depth + 1, displayed))
                return true;
    }
    return false;
}

std::string normalize_content_id(std::string_view id) {
    std::string_view text = utf8::trim(id);
    while (!text.empty() && text.front() == '<') text.remove_prefix(1);
    while (!text.empty() && text.back() == '>') text.remove_suffix(1);
    return utf8::to_lower(utf8::lossy(text));
}

std::string without_attribute(std::string_view html) {
    constexpr std::string_view kName = "data-lkw-signature";
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    auto skip_space = [&](size_t i) {
        while (i < html.size() && is_space(html[i])) ++i;
        return i;
    };

    std::string out;
    out.reserve(html.size());
    bool in_tag = false;
    size_t i = 0;
    while (i < html.size()) {
        size_t len = char_len(html, i);
        if (!in_tag) {
            out.append(html.substr(i, len));
            in_tag = html[i] == '<';
            i += len;
            continue;
        }
        if (html[i] == '>') {
            out += '>';
            in_tag = false;
            ++i;
            continue;
        }
        if (html.substr(i).starts_with(kName)) {
            size_t after = i + kName.size();
            if (after == html.size() || html[after] == ' ' || html[after] == '=' || html[after] == '>') {
                // Where copying resumes, or npos when the attribute is left as it is.
                size_t resume = std::string_view::npos;
                size_t next = skip_space(after);
                if (next < html.size() && html[next] == '=') {
                    size_t value = skip_space(next + 1);
                    if (value < html.size()) {
                        char quote = html[value];
                        if (quote == '"' || quote == '\'') {
                            size_t close = html.find(quote, value + 1);
                            if (close != std::string_view::npos) resume = close + 1;
                        } else {
                            size_t end = value;
                            while (end < html.size() && !is_space(html[end]) && html[end] != '>') ++end;
                            resume = end;
                        }
                    }
                } else {
                    resume = after;
                }
                if (resume != std::string_view::npos) {
                    while (!out.empty() && is_space(out.back())) out.pop_back();
                    i = resume;
                    continue;
                }
            }
        }
        out.append(html.substr(i, len));
        i += len;
    }
    return out;
}

size_t char_len(std::string_view text, size_t pos) {
    auto byte = static_cast<unsigned char>(text[pos]);
    size_t len = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : 4;
    // Never past the end, so a cut-off sequence at the end cannot overrun.
    return std::min(len, text.size() - pos);
}

std::string unescape_backslashes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

std::string tidy_display_name(std::string_view name) {
    std::string_view t = utf8::trim(name);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
        std::string inner = unescape_backslashes(t.substr(1, t.size() - 2));
        return std::string(utf8::trim(inner));
    }
    return std::string(t);
}

}  // namespace lw::mail
