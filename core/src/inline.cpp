/*
 * Moves base64 images out of HTML in one left-to-right pass, copying the text between them
 * unchanged. Each candidate URI is bounded first, then its media type is checked, then its payload
 * decoded; a failure at either check puts the URI back as it was. Images taken out are numbered in
 * order of appearance, and the same content id links the HTML to the image and later gives its
 * file name.
 */
#include "inline.hpp"

#include "base/ascii.hpp"
#include "base64.hpp"

#include <fmt/format.h>

#include <optional>

namespace lw::inline_images {

namespace {

// An RFC 2045 token character: the media type ends up in a header line.
bool is_token_char(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// The part after the first semicolon must be exactly "base64", so "image/png;charset=x;base64" is
// refused, while "image/PNG;base64" gives "image/png".
std::optional<std::string> media_type_of(std::string_view header) {
    size_t semi = header.find(';');
    if (semi == std::string_view::npos || !ascii::iequals(header.substr(semi + 1), "base64")) return std::nullopt;
    std::string_view type = header.substr(0, semi);
    if (type.size() < 6 || type.size() > 100 || type.substr(0, 6) != "image/") return std::nullopt;
    std::string_view subtype = type.substr(6);
    if (subtype.empty()) return std::nullopt;
    for (char c : subtype)
        if (!is_token_char(c)) return std::nullopt;
    return ascii::lower(type);
}

// Lenient about white space, strict about everything else: decoding stops at
// the first "=", a last group of one character or any foreign character fails.
std::optional<std::string> decode_payload(std::string_view payload) {
    std::string out;
    unsigned acc = 0;
    int group = 0;
    for (char c : payload) {
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
        if (c == '=') break;
        int v = base64::value_of(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | unsigned(v);
        if (++group == 4) {
            out += char((acc >> 16) & 0xFF);
            out += char((acc >> 8) & 0xFF);
            out += char(acc & 0xFF);
            acc = 0;
            group = 0;
        }
    }
    if (group == 1) return std::nullopt;
    // Two characters hold 12 bits, of which the low four are padding: "TQ==" gives 19 * 64 + 16 =
    // 1232, and 1232 >> 4 is 77, "M".
    if (group == 2) out += char((acc >> 4) & 0xFF);
    if (group == 3) {
        // Three characters hold 18 bits: two bytes, then two bits of padding.
        out += char((acc >> 10) & 0xFF);
        out += char((acc >> 2) & 0xFF);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// A space, ">" or ")" ends the URI only when no quote follows, so a quoted payload may hold the
// white space that decode_payload skips.
size_t uri_end(std::string_view html, size_t start) {
    size_t quote = html.find_first_of("\"'", start);
    if (quote != std::string_view::npos) return quote;
    size_t other = html.find_first_of(" >)", start);
    return other != std::string_view::npos ? other : html.size();
}

}  // namespace

Extracted extract_inline_images(std::string_view html, std::string_view message_uuid) {
    Extracted result;
    size_t pos = 0;
    while (true) {
        size_t start = html.find("data:image/", pos);
        if (start == std::string_view::npos) break;
        result.html.append(html.substr(pos, start - pos));
        size_t end = uri_end(html, start);
        std::string_view uri = html.substr(start, end - start);
        // Set before the checks, so a URI that is refused is not searched again.
        pos = end;

        std::string_view after = uri.substr(5);  // past "data:"
        size_t comma = after.find(',');
        std::optional<std::string> type, data;
        if (comma != std::string_view::npos) type = media_type_of(after.substr(0, comma));
        if (type) data = decode_payload(after.substr(comma + 1));
        if (!data) {
            result.html.append(uri);
            continue;
        }
        // The number comes from the images already stored, so refused URIs leave no gap.
        InlineImage image{fmt::format("img{}@{}", result.images.size() + 1, message_uuid), std::move(*type),
                          std::move(*data)};
        result.html += "cid:";
        result.html += image.content_id;
        result.images.push_back(std::move(image));
    }
    result.html.append(html.substr(pos));
    return result;
}

std::string file_name(const InlineImage& image) {
    std::string_view id = image.content_id;
    std::string_view local = id.substr(0, id.find('@'));
    std::string_view type = image.media_type;
    std::string_view subtype = type.substr(type.rfind('/') + 1);
    // A subtype such as "svg+xml" fails this test and gives "img2.bin".
    bool plain = !subtype.empty();
    for (char c : subtype)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    return fmt::format("{}.{}", local, plain ? subtype : "bin");
}

}  // namespace lw::inline_images
