/*
 * Turns the raw bytes of a message into plain text, and joins hard-wrapped lines. The bytes are
 * parsed into a MIME tree; the header lines are written first, then the body that a depth-first
 * search of the tree finds. That body may go through the line joining before its end is trimmed
 * and one LF closes the result. Nothing is kept between calls.
 */
#include "base/ascii.hpp"
#include "gmime_init.hpp"
#include "html_text.hpp"
#include "mail.hpp"
#include "part_text.hpp"
#include "save.hpp"
#include "utf8.hpp"

#include <gmime/gmime.h>

#include <optional>
#include <vector>

namespace lw::save {
namespace {

using gmime::Ref;

// The root is depth 0, so a part at depth 64 is still looked at and one at 65 is not; this bounds
// the recursion.
constexpr unsigned kMaxPartDepth = 64;
constexpr size_t kShortLine = 54;

// A leaf's body as UTF-8 text: the transfer encoding undone and, for a text
// part, converted from its charset. Nothing when it has no content.
std::optional<std::string> body_text(GMimePart* part) {
    if (g_mime_part_get_content(part) == nullptr) return std::nullopt;
    return mail::part_text(part);
}

bool is_type(GMimeObject* part, std::string_view type) {
    GMimeContentType* content_type = g_mime_object_get_content_type(part);
    if (content_type == nullptr) return false;
    // GMime allocates this string, so it is freed here, after the comparison has read it.
    char* text = g_mime_content_type_get_mime_type(content_type);
    bool same = text != nullptr && ascii::iequals(text, type);
    g_free(text);
    return same;
}

// A prefix test, because parameters may follow the value: "Attachment; filename=a.txt" counts,
// "inline" or a missing header does not.
bool marked_attachment(GMimeObject* part) {
    const char* value = g_mime_object_get_header(part, "Content-Disposition");
    return value != nullptr && ascii::lower(ascii::trim(value)).starts_with("attachment");
}

// The decoded body of the first part of `type`, depth first, in document
// order; parts marked as attachments are passed over.
std::optional<std::string> find_part(GMimeObject* part, std::string_view type, unsigned depth) {
    if (part == nullptr || depth > kMaxPartDepth) return std::nullopt;
    if (GMIME_IS_PART(part) && is_type(part, type) && !marked_attachment(part)) return body_text(GMIME_PART(part));
    // Only multiparts are entered, so the text of a forwarded message is not taken for this
    // message's body.
    if (GMIME_IS_MULTIPART(part)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(part);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            if (auto found = find_part(g_mime_multipart_get_part(multipart, i), type, depth + 1)) return found;
    }
    return std::nullopt;
}

bool blank(std::string_view line) { return utf8::trim(line).empty(); }

// Keeps leading white space. utf8::trim returns a view into the same bytes, so the pointer
// difference is the length of the leading space: "  ab " gives 2, plus 2 for "ab", which leaves "
// ab".
std::string_view trim_end(std::string_view text) {
    std::string_view trimmed = utf8::trim(text);
    if (trimmed.empty()) return trimmed;
    return text.substr(0, size_t(trimmed.data() - text.data()) + trimmed.size());
}

size_t scalar_count(std::string_view text) {
    size_t count = 0;
    for (size_t pos = 0; pos < text.size(); ++count) utf8::next(text, pos);
    return count;
}

// The space after the mark is required: "10. x" is two digits and then ". ", so an item; "3.5 x"
// is not.
bool starts_list_item(std::string_view line) {
    line = utf8::trim_start(line);
    if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("\u2022 ")) return true;
    size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits == 0) return false;
    std::string_view rest = line.substr(digits);
    return rest.starts_with(". ") || rest.starts_with(") ");
}

// Length is counted in code points without trailing white space: 54 characters and a space still
// keep their break, 55 may run on.
bool ends_paragraph_line(std::string_view line, std::string_view next) {
    return blank(line) || blank(next) || utf8::trim_start(line).starts_with('>') ||
           utf8::trim_start(next).starts_with('>') || next.starts_with('\t') || next.starts_with(' ') ||
           starts_list_item(next) || scalar_count(trim_end(line)) <= kShortLine;
}

// Runs of spaces: one stays a space, two or more become a TAB, a run at
// the end of the line goes.
void append_cleaned(std::string& out, std::string_view line) {
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] != ' ') {
            out += line[i++];
            continue;
        }
        size_t run = line.find_first_not_of(' ', i);
        if (run == std::string_view::npos) break;
        out += run - i == 1 ? ' ' : '\t';
        i = run;
    }
}

}  // namespace

std::string reflow_text(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Left in place, the CR would hide the spaces before it from append_cleaned, which drops a
        // run only at the line's end.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        append_cleaned(out, lines[i]);
        if (i + 1 < lines.size()) out += ends_paragraph_line(lines[i], lines[i + 1]) ? '\n' : ' ';
    }
    return out;
}

std::string message_to_text(std::string_view raw, bool reflow) {
    Ref<GMimeMessage> message = mail::parse_message(raw);
    if (!message) return utf8::lossy(raw);
    GMimeObject* root = g_mime_message_get_mime_part(message.get());

    // What the parser read as headers only: the bytes as they are.
    if (root == nullptr || GMIME_IS_PART(root)) {
        std::optional<std::string> body = root != nullptr ? body_text(GMIME_PART(root)) : std::nullopt;
        // White space alone is not worth giving back, so such input goes on and, if it parsed,
        // comes out as a single LF.
        if ((!body || blank(*body)) && raw.find_first_not_of("\t\n\f\r ") != std::string_view::npos)
            return utf8::lossy(raw);
    }

    std::string out;
    for (const char* name : {"Date", "From", "To", "Cc", "Subject"}) {
        const char* value = g_mime_object_get_header(GMIME_OBJECT(message.get()), name);
        if (value == nullptr) continue;
        // The trimmed view points into the temporary that lossy returns, so it has to be copied
        // within this statement.
        std::string text(utf8::trim(utf8::lossy(value)));
        if (!text.empty()) out += std::string(name) + ": " + text + "\n";
    }
    if (!out.empty()) out += '\n';

    std::string body;
    // Plain text anywhere in the tree wins, even after an HTML part; HTML is searched only when
    // this finds nothing.
    if (auto plain = find_part(root, "text/plain", 0))
        body = std::move(*plain);
    else if (auto html = find_part(root, "text/html", 0))
        body = mail::strip_html_tags(*html);
    if (reflow) body = reflow_text(body);
    out += trim_end(body);
    out += '\n';
    return out;
}

}  // namespace lw::save
