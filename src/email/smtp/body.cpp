/*
 * Writes the body of a message as a MIME entity: text in quoted-printable, HTML in base64. The
 * body kind picks the shape: plain text is a single part, while Markdown and HTML become a plain
 * and an HTML alternative, wrapped in an outer multipart/related when images were extracted from
 * the HTML. Markdown is rendered to HTML first and from there takes the same path as HTML.
 * Boundaries come from the message's uuid, with a different prefix for each nesting level, so an
 * inner delimiter is not mistaken for an outer one.
 */
#include "email/smtp/body.hpp"

#include "base64.hpp"
#include "html_text.hpp"
#include "inline.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace lw::email::smtp {

namespace {

// Both header blocks end with the blank line that closes them, so the encoded content must follow
// directly.
constexpr std::string_view kPlainHeaders =
    "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
constexpr std::string_view kHtmlHeaders =
    "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";

}  // namespace

std::string encode_quoted_printable(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8 + 16);
    size_t count = 0;
    // Writes a token whole, so an escape such as "=C3" is never split by a soft line break. With
    // 72 characters on the line a three-character escape still fits, making 75; with 73 it moves
    // to the next line. The "=" of the soft break brings a line to 76 at most, the limit of
    // quoted-printable.
    auto write = [&](std::string_view token) {
        if (count + token.size() > 75) {
            out += "=\r\n";
            count = 0;
        }
        out += token;
        count += token.size();
    };
    auto encoded = [](unsigned char c) {
        return std::string{'=', kHex[c >> 4], kHex[c & 0x0F]};
    };
    for (size_t i = 0; i < bytes.size(); ++i) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r' || c == '\n') {
            // CR LF is taken as one line break; without this skip it would be written as two.
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
            out += "\r\n";
            count = 0;
            continue;
        }
        // Just the last blank of a run needs encoding: "a", two spaces and a line break become "a
        // =20". A blank before a soft break is protected by the "=" that follows it.
        if (c == ' ' || c == '\t') {
            // Encoded at the end of a line or of the text: transports strip it there.
            bool at_line_end = i + 1 == bytes.size() || bytes[i + 1] == '\r' || bytes[i + 1] == '\n';
            if (at_line_end) write(encoded(c));
            else write(std::string_view(&bytes[i], 1));
            continue;
        }
        // The equals sign starts an escape, so a literal one is written as "=3D". Characters
        // outside ASCII are escaped byte by byte.
        if (c >= 0x20 && c <= 0x7E && c != '=') write(std::string_view(&bytes[i], 1));
        else write(encoded(c));
    }
    return out;
}

void append_plain_part(std::string& out, std::string_view text) {
    out += kPlainHeaders;
    out += encode_quoted_printable(text);
}

void append_alternative(std::string& out, BodyKind kind, std::string_view body, std::string_view html,
                        std::string_view message_uuid) {
    std::string boundary = fmt::format("----=_Alt_{}", message_uuid);
    // The Markdown source is readable as it is and serves as the plain version; for HTML the plain
    // version is derived from the markup.
    std::string plain = kind == BodyKind::Markdown ? std::string(body) : mail::html_to_plain(html);
    out += fmt::format("Content-Type: multipart/alternative;\r\n\tboundary=\"{}\"\r\n\r\n", boundary);
    out += fmt::format("--{}\r\n", boundary);
    // The plain part comes first because multipart/alternative runs from the least to the most
    // preferred version, and mail readers show the last one they can handle.
    append_plain_part(out, plain);
    out += fmt::format("\r\n--{}\r\n", boundary);
    out += kHtmlHeaders;
    base64::append_lines(out, html);
    out += fmt::format("\r\n--{}--\r\n", boundary);
}

void build_body_part(std::string& out, std::string_view body, BodyKind kind, std::string_view message_uuid) {
    if (kind == BodyKind::Text) {
        append_plain_part(out, body);
        return;
    }
    std::string html;
    if (kind == BodyKind::Markdown) {
        html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>";
        html += markdown_to_html_fragment(body);
        html += "</body></html>";
    } else {
        html = std::string(body);
    }
    auto extracted = inline_images::extract_inline_images(html, message_uuid);
    // Without images the HTML goes out as it was before extraction, and no outer multipart is
    // needed.
    if (extracted.images.empty()) {
        append_alternative(out, kind, body, html, message_uuid);
        return;
    }
    std::string related = fmt::format("----=_Rel_{}", message_uuid);
    out += fmt::format(
        "Content-Type: multipart/related;\r\n\ttype=\"multipart/alternative\";\r\n\tboundary=\"{}\"\r\n\r\n", related);
    out += fmt::format("--{}\r\n", related);
    // The alternative must be the first part: it is the root of the multipart/related, the one its
    // type parameter names. The images after it are found through their Content-ID.
    append_alternative(out, kind, body, extracted.html, message_uuid);
    for (const auto& image : extracted.images) {
        out += fmt::format("\r\n--{}\r\n", related);
        out += fmt::format("Content-Type: {}\r\n", image.media_type);
        out += "Content-Transfer-Encoding: base64\r\n";
        out += fmt::format("Content-ID: <{}>\r\n", image.content_id);
        out += fmt::format("Content-Disposition: inline; filename=\"{}\"\r\n\r\n", inline_images::file_name(image));
        base64::append_lines(out, image.data);
    }
    out += fmt::format("\r\n--{}--\r\n", related);
}

std::string markdown_to_html_fragment(std::string_view markdown) {
    static std::once_flag registered;
    // Registration changes state shared by the whole process, so it runs once even when several
    // threads render at the same time.
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    // Without this option cmark leaves out raw HTML and some link targets.
    constexpr int kOptions = CMARK_OPT_UNSAFE;
    // The parser must outlive the rendering below, which uses the extension list the parser owns.
    std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(kOptions),
                                                                       &cmark_parser_free);
    for (const char* name : {"table", "strikethrough", "tasklist"})
        if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), ext);
    cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
    std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(cmark_parser_finish(parser.get()), &cmark_node_free);
    char* rendered = cmark_render_html(doc.get(), kOptions, cmark_parser_get_syntax_extensions(parser.get()));
    std::string html(rendered);
    // The buffer comes from cmark's allocator and has to go back to it, after its text was copied.
    cmark_get_default_mem_allocator()->free(rendered);
    return html;
}

}  // namespace lw::email::smtp
