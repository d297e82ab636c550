#include "mail.hpp"

#include "base/ascii.hpp"
#include "mend.hpp"
#include "part_text.hpp"
#include "rfc2047.hpp"
#include "utf8.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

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

// The Content-Type of one part, as far as the structure needs it.
struct PartType {
    std::string type;     // lower case, "text" when the part names none
    std::string subtype;  // lower case
    std::string boundary;
    std::string charset;
};

bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Reads a Content-Type value: type/subtype, then parameters as tokens or
// quoted strings. Nothing for any form whose reading is not plain: a
// comment, RFC 2231 or encoded-word parameters, a stray character.
std::optional<PartType> read_part_type(std::string_view value) {
    if (value.find("=?") != std::string_view::npos) return std::nullopt;
    PartType out;
    size_t i = 0;
    auto skip_space = [&] {
        while (i < value.size() && ascii::is_space(value[i])) ++i;
    };
    auto token = [&] {
        size_t start = i;
        while (i < value.size() && is_token_char(value[i])) ++i;
        return value.substr(start, i - start);
    };
    skip_space();
    std::string_view type = token();
    skip_space();
    if (type.empty() || i >= value.size() || value[i] != '/') return std::nullopt;
    ++i;
    skip_space();
    std::string_view subtype = token();
    if (subtype.empty()) return std::nullopt;
    out.type = ascii::lower(type);
    out.subtype = ascii::lower(subtype);
    bool have_boundary = false, have_charset = false;
    for (;;) {
        skip_space();
        if (i >= value.size()) break;
        if (value[i] != ';') return std::nullopt;
        ++i;
        skip_space();
        if (i >= value.size()) break;
        std::string_view name = token();
        skip_space();
        if (name.empty() || i >= value.size() || value[i] != '=') return std::nullopt;
        ++i;
        skip_space();
        std::string text;
        if (i < value.size() && value[i] == '"') {
            for (++i;; ++i) {
                if (i >= value.size()) return std::nullopt;
                if (value[i] == '"') break;
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                text += value[i];
            }
            ++i;
        } else {
            text = std::string(token());
            if (text.empty()) return std::nullopt;
        }
        if (ascii::iequals(name, "boundary")) {
            if (have_boundary) return std::nullopt;
            have_boundary = true;
            out.boundary = std::move(text);
        } else if (ascii::iequals(name, "charset")) {
            if (have_charset) return std::nullopt;
            have_charset = true;
            out.charset = std::move(text);
        }
    }
    return out;
}

// Whether a message carries an attachment, read from its header blocks
// and boundary lines alone: the full parse builds every part and decodes
// bodies, most of which the answer never needs. Boundaries are matched as
// the parser matches them (innermost first, a final one before a plain
// one, white space allowed after), so a line that ends an outer multipart
// ends the parts inside it too. The few HTML bodies are decoded only when
// an inline part with a file name and a Content-ID leaves the answer to
// their "cid:" references. Anything the scan cannot read with certainty
// (a line in a header block that is no header, a multipart without a
// boundary, encoded words in the headers it reads, a repeated type) makes
// it give up, and the caller parses the message whole.
class StructureScan {
public:
    explicit StructureScan(std::string_view raw) : raw_(raw) {}

    // Where the contents of the message's leaf parts that are neither text
    // nor a message lie, in message order: the bytes a reader of its text
    // and attachment names can go without. Nothing when only the full
    // parse can tell. Forwarded messages are left whole.
    std::optional<std::vector<std::pair<size_t, size_t>>> binary_bodies() {
        binary_ = std::vector<std::pair<size_t, size_t>>();
        entity(0, false, false);
        if (unsure_) return std::nullopt;
        return std::move(binary_);
    }

    // The answer, or nothing when only the full parse can tell.
    std::optional<bool> run() {
        entity(0, false, false);
        if (unsure_) return std::nullopt;
        if (found_) return true;
        if (candidates_.empty()) return false;
        ContentIds displayed;
        for (const HtmlBody& html : html_) add_references(utf8::to_lower(utf8::lossy(decoded(html))), displayed);
        return std::any_of(candidates_.begin(), candidates_.end(),
                           [&](const std::string& id) { return !displayed.contains(id); });
    }

private:
    // The header fields the structure depends on, unfolded.
    struct Fields {
        std::optional<std::string> type;
        std::optional<std::string> disposition;
        std::optional<std::string> content_id;
        std::optional<std::string> encoding;
        bool repeated_type = false;
    };
    struct HtmlBody {
        std::string_view content;
        std::string encoding;
        std::string charset;
    };
    enum class Kind { None, Separator, End };
    struct Boundary {
        Kind kind = Kind::None;
        size_t level = 0;  // index into bounds_
    };

    bool done() const { return (found_ && !binary_) || unsure_; }

    // The line at `pos_` without its line end, and where the next begins.
    std::string_view line(size_t& next) const {
        const void* lf = std::memchr(raw_.data() + pos_, '\n', raw_.size() - pos_);
        const size_t end = lf != nullptr ? size_t(static_cast<const char*>(lf) - raw_.data()) : raw_.size();
        next = lf != nullptr ? end + 1 : end;
        std::string_view text = raw_.substr(pos_, end - pos_);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        return text;
    }

    Boundary classify(std::string_view text) const {
        if (text.size() < 2 || text[0] != '-' || text[1] != '-') return {};
        for (size_t level = bounds_.size(); level-- > 0;) {
            if (is_boundary_line(text, bounds_[level], true)) return {Kind::End, level};
            if (is_boundary_line(text, bounds_[level], false)) return {Kind::Separator, level};
        }
        return {};
    }

    // The boundary line at `pos_`, or None at the end of the message.
    Boundary here() const {
        if (pos_ >= raw_.size()) return {};
        size_t next;
        return classify(line(next));
    }

    // Moves to the next line that is a boundary of an open multipart (or
    // the end), returning the bytes passed over.
    std::string_view skip_content() {
        const size_t start = pos_;
        while (pos_ < raw_.size()) {
            size_t next;
            if (classify(line(next)).kind != Kind::None) break;
            // Only a line that starts with "--" can be a boundary: the next
            // such line is found from the dashes, which are rare (and absent
            // from base64), without looking at the lines between.
            size_t look = pos_ + 1;
            pos_ = raw_.size();
            while (look < raw_.size()) {
                const void* dash = std::memchr(raw_.data() + look, '-', raw_.size() - look);
                if (dash == nullptr) break;
                const size_t d = size_t(static_cast<const char*>(dash) - raw_.data());
                if (raw_[d - 1] == '\n' && d + 1 < raw_.size() && raw_[d + 1] == '-') {
                    pos_ = d;
                    break;
                }
                look = d + 1;
            }
        }
        return raw_.substr(start, pos_ - start);
    }

    void skip_line() {
        size_t next;
        (void)line(next);
        pos_ = next;
    }

    // Reads a header block up to its blank line (or the end); false when a
    // line is no header.
    bool read_fields(Fields& fields) {
        std::string* current = nullptr;
        while (pos_ < raw_.size()) {
            size_t next;
            std::string_view text = line(next);
            if (text.empty()) {
                pos_ = next;
                return true;
            }
            if (text.front() == ' ' || text.front() == '\t') {
                if (text.find_first_not_of(" \t") == std::string_view::npos) return false;
                if (current != nullptr) *current += text;
                pos_ = next;
                continue;
            }
            const size_t colon = text.find(':');
            if (colon == std::string_view::npos || colon == 0) return false;
            const std::string_view name = text.substr(0, colon);
            for (char c : name)
                if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
            current = nullptr;
            auto take = [&](std::optional<std::string>& field) {
                if (field) return;
                field.emplace(text.substr(colon + 1));
                current = &*field;
            };
            if (ascii::iequals(name, "content-type")) {
                if (fields.type) fields.repeated_type = true;
                take(fields.type);
            } else if (ascii::iequals(name, "content-disposition")) {
                take(fields.disposition);
            } else if (ascii::iequals(name, "content-id")) {
                take(fields.content_id);
            } else if (ascii::iequals(name, "content-transfer-encoding")) {
                take(fields.encoding);
            }
            pos_ = next;
        }
        return true;
    }

    // One part (or message) from its header block at `pos_`, at `depth`;
    // `forwarded` inside a message/rfc822 part, whose HTML the outer one
    // does not show; `in_digest` for the parts of a multipart/digest, which
    // are messages unless they say otherwise. Leaves `pos_` at the boundary
    // line that ends it, or at the end.
    void entity(unsigned depth, bool forwarded, bool in_digest) {
        Fields fields;
        if (!read_fields(fields) || fields.repeated_type) {
            unsure_ = true;
            return;
        }
        PartType type{in_digest ? "message" : "text", in_digest ? "rfc822" : "plain", {}, {}};
        if (fields.type) {
            auto read = read_part_type(*fields.type);
            if (!read) {
                unsure_ = true;
                return;
            }
            type = std::move(*read);
        }
        if (depth <= kMaxDepth && fields.disposition && !binary_) {
            const std::string& raw_disposition = *fields.disposition;
            if (raw_disposition.find("=?") != std::string::npos ||
                (fields.content_id && fields.content_id->find("=?") != std::string::npos)) {
                unsure_ = true;
                return;
            }
            const std::string disposition = utf8::to_lower(utf8::lossy(ascii::trim(raw_disposition)));
            if (disposition.starts_with("attachment")) {
                found_ = true;
                return;
            }
            if (disposition.starts_with("inline") && disposition.find("filename") != std::string::npos) {
                if (!fields.content_id) {
                    found_ = true;
                    return;
                }
                candidates_.push_back(normalize_content_id(*fields.content_id));
            }
        }
        if (type.type == "multipart") {
            if (type.boundary.empty()) {
                unsure_ = true;
                return;
            }
            multipart(type, depth, forwarded);
            return;
        }
        if (type.type == "message" && type.subtype == "rfc822") {
            entity(depth + 1, true, false);
            return;
        }
        const size_t start = pos_;
        std::string_view content = skip_content();
        if (binary_ && !forwarded && type.type != "text" && type.type != "message" && !content.empty())
            binary_->emplace_back(start, pos_);
        if (type.type == "text" && type.subtype == "html" && !forwarded && depth < kMaxDepth)
            html_.push_back(HtmlBody{content, fields.encoding ? ascii::lower(ascii::trim(*fields.encoding)) : "",
                                     type.charset});
    }

    void multipart(const PartType& type, unsigned depth, bool forwarded) {
        bounds_.push_back(type.boundary);
        const size_t level = bounds_.size() - 1;
        (void)skip_content();  // the preamble
        while (!done()) {
            const Boundary at = here();
            if (at.kind == Kind::None || at.level != level) break;  // the end, or an outer boundary
            skip_line();
            if (at.kind == Kind::End) {
                bounds_.pop_back();
                (void)skip_content();  // the epilogue
                return;
            }
            entity(depth + 1, forwarded, type.subtype == "digest");
        }
        bounds_.pop_back();
    }

    // An HTML body's text without its transfer encoding, in UTF-8.
    static std::string decoded(const HtmlBody& html) {
        const GMimeContentEncoding encoding =
            html.encoding.empty() ? GMIME_CONTENT_ENCODING_DEFAULT : g_mime_content_encoding_from_string(html.encoding.c_str());
        std::string bytes;
        if (encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
            encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
            GMimeEncoding state;
            g_mime_encoding_init_decode(&state, encoding);
            bytes.resize(g_mime_encoding_outlen(&state, html.content.size()));
            bytes.resize(g_mime_encoding_flush(&state, html.content.data(), html.content.size(), bytes.data()));
        } else {
            bytes = html.content;
        }
        return rfc2047::charset_to_utf8(html.charset, bytes);
    }

    std::string_view raw_;
    size_t pos_ = 0;
    std::vector<std::string> bounds_;
    bool found_ = false;
    bool unsure_ = false;
    std::vector<std::string> candidates_;  // Content-IDs of inline parts with a file name
    std::vector<HtmlBody> html_;
    std::optional<std::vector<std::pair<size_t, size_t>>> binary_;  // collected by binary_bodies
};

}  // namespace

bool is_boundary_line(std::string_view line, std::string_view boundary, bool close) {
    if (line.size() < 2 + boundary.size() + (close ? 2 : 0) || !line.starts_with("--") ||
        line.substr(2, boundary.size()) != boundary)
        return false;
    line.remove_prefix(2 + boundary.size());
    if (close) {
        if (!line.starts_with("--")) return false;
        line.remove_prefix(2);
    }
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

Ref<GMimeMessage> parse_message(std::string_view raw) {
    gmime::ensure_initialized();
    // Header text in no charset label that is not UTF-8 is what Western
    // programs write: windows-1252, a superset of the Latin-1 GMime assumes.
    static GMimeParserOptions* const options = [] {
        GMimeParserOptions* o = g_mime_parser_options_new();
        const char* charsets[] = {"UTF-8", "windows-1252", nullptr};
        g_mime_parser_options_set_fallback_charsets(o, charsets);
        return o;
    }();
    const std::optional<std::string> mended = mended_before_parsing(raw);
    if (mended) raw = *mended;
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options));
    mend_parsed(message.get());
    return message;
}

std::optional<bool> attachment_from_structure(std::string_view raw) { return StructureScan(raw).run(); }

std::optional<std::string> without_binary_bodies(std::string_view raw) {
    auto bodies = StructureScan(raw).binary_bodies();
    if (!bodies || bodies->empty()) return std::nullopt;
    std::string out;
    size_t left_out = 0;
    for (const auto& [from, to] : *bodies) left_out += to - from;
    out.reserve(raw.size() - left_out);
    size_t at = 0;
    for (const auto& [from, to] : *bodies) {
        out.append(raw.substr(at, from - at));
        at = to;
    }
    out.append(raw.substr(at));
    return out;
}

bool has_attachment(std::string_view raw) {
    if (plainly_single_part(raw)) return false;
    if (auto scanned = attachment_from_structure(raw)) return *scanned;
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
    if (GMIME_IS_PART(part) && has_mime_type(part, "text/html"))
        add_references(utf8::to_lower(part_text(GMIME_PART(part))), out);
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
