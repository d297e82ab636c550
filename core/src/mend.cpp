#include "mend.hpp"

#include "base/ascii.hpp"
#include "base64.hpp"
#include "gmime_init.hpp"
#include "rfc2047.hpp"
#include "utf8.hpp"

#include <gmime/gmime.h>

#include <algorithm>

namespace lw::mail {
namespace {

using gmime::Ref;

// How much of a base64 part's encoded text is looked at to tell.
constexpr size_t kBase64Sample = 64 * 1024;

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

// The length of the header block, up to its blank line (all of a text
// without one).
size_t header_block_length(std::string_view raw) {
    if (raw.starts_with("\n")) return 0;
    if (raw.starts_with("\r\n")) return 0;
    size_t lf = raw.find("\n\n");
    size_t crlf = raw.find("\n\r\n");
    size_t end = std::min(lf, crlf);
    return end == std::string_view::npos ? raw.size() : end + 1;
}

bool is_token_char(char c) {
    // RFC 2045: any printable ASCII but the tspecials.
    return c > 32 && c < 127 && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// The encoded text of a part as the message holds it, its first `limit` bytes.
std::string encoded_sample(GMimeDataWrapper* wrapper, size_t limit) {
    GMimeStream* stream = g_mime_data_wrapper_get_stream(wrapper);
    if (stream == nullptr) return {};
    std::string out;
    char buffer[4096];
    g_mime_stream_reset(stream);
    while (out.size() < limit) {
        const ssize_t n = g_mime_stream_read(stream, buffer, std::min(sizeof buffer, limit - out.size()));
        if (n <= 0) break;
        out.append(buffer, size_t(n));
    }
    g_mime_stream_reset(stream);
    return out;
}

bool base64_or_nearly(std::string_view encoded) {
    return looks_like_base64(encoded) || base64_with_strays(encoded);
}

void mend_leaf(GMimeObject*, GMimeObject* object, gpointer) {
    if (!GMIME_IS_PART(object)) return;
    GMimePart* part = GMIME_PART(object);
    if (const char* type = g_mime_object_get_header(object, "Content-Type"); type != nullptr && !readable_media_type(type)) {
        Ref<GMimeContentType> plain(g_mime_content_type_new("text", "plain"));
        g_mime_object_set_content_type(object, plain.get());
    }
    // Text is what such relays mislabel, and what a reader shows; other
    // parts keep what their label says.
    GMimeContentType* content = g_mime_object_get_content_type(object);
    if (content == nullptr || !g_mime_content_type_is_type(content, "text", "*")) return;
    GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
    if (wrapper != nullptr && g_mime_data_wrapper_get_encoding(wrapper) == GMIME_CONTENT_ENCODING_BASE64 &&
        !base64_or_nearly(encoded_sample(wrapper, kBase64Sample))) {
        g_mime_data_wrapper_set_encoding(wrapper, GMIME_CONTENT_ENCODING_DEFAULT);
        g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_8BIT);
    }
}

}  // namespace

std::optional<std::string> mended_bytes(std::string_view raw) {
    std::string_view text = utf8::without_byte_order_mark(raw);
    // A message written with CR alone ends its lines so; some servers add
    // one CR LF at its end.
    const size_t lf = text.find('\n');
    const bool cr_lines = (lf == std::string_view::npos || lf + 1 == text.size()) &&
                          text.find('\r') != std::string_view::npos;
    if (!cr_lines) {
        if (text.size() == raw.size()) return std::nullopt;
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) out += '\n';
    }
    return out;
}

std::optional<std::string> mended_before_parsing(std::string_view raw) {
    std::optional<std::string> mended = mended_bytes(raw);
    std::string_view text = mended ? std::string_view(*mended) : raw;
    // White space before the first header line.
    if (size_t lead = text.find_first_not_of(" \t"); lead > 0 && lead != std::string_view::npos) {
        std::string_view rest = text.substr(lead);
        // A first line of white space alone goes whole.
        if (rest.starts_with("\r\n")) rest.remove_prefix(2);
        else if (rest.starts_with("\n")) rest.remove_prefix(1);
        mended = std::string(rest);
        text = *mended;
    }
    if (size_t at = stray_line(text); at != std::string_view::npos) {
        const bool crlf = text.find("\r\n") != std::string_view::npos;
        std::string with_end;
        with_end.reserve(text.size() + 2);
        with_end.append(text.substr(0, at)).append(crlf ? "\r\n" : "\n").append(text.substr(at));
        mended = std::move(with_end);
        text = *mended;
    }
    const size_t block = header_block_length(text);
    if (text.substr(0, block).find("=?") != std::string_view::npos) {
        if (auto words = rfc2047::reencode_misread_words(text.substr(0, block))) {
            std::string whole = std::move(*words);
            whole.append(text.substr(block));
            mended = std::move(whole);
        }
    }
    return mended;
}

void mend_parsed(GMimeMessage* message) {
    if (message == nullptr) return;
    // Every part, the message's own first (a message of one part is its leaf).
    g_mime_message_foreach(message, mend_leaf, nullptr);
}

bool looks_like_base64(std::string_view encoded) {
    size_t lines = 0, foreign = 0;
    for (size_t pos = 0; pos < encoded.size();) {
        size_t eol = encoded.find('\n', pos);
        std::string_view line = encoded.substr(pos, (eol == std::string_view::npos ? encoded.size() : eol) - pos);
        pos = eol == std::string_view::npos ? encoded.size() : eol + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty()) continue;
        ++lines;
        const bool alphabet = std::all_of(line.begin(), line.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
                   c == '=';
        });
        if (!alphabet) ++foreign;
    }
    return foreign * 2 <= lines;
}

bool base64_with_strays(std::string_view encoded) {
    size_t alphabet = 0, strays = 0;
    for (char c : encoded) {
        if (c == '\r' || c == '\n') continue;
        if (c == '=' || base64::value_of(c) >= 0) ++alphabet;
        else ++strays;
    }
    if (alphabet == 0 || strays * 16 > alphabet) return false;
    const std::string decoded = base64::decode_lenient(encoded);
    size_t high = 0;
    for (char c : decoded) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\f' && byte != '\r' && byte != 0x1B) ||
            byte == 0x7F)
            return false;
        if (byte >= 0x80) ++high;
    }
    return utf8::valid(decoded) || high * 4 <= decoded.size();
}

bool readable_media_type(std::string_view value) {
    std::string_view media = ascii::trim(value.substr(0, value.find(';')));
    const size_t slash = media.find('/');
    std::string_view type = media.substr(0, slash);
    std::string_view subtype = slash == std::string_view::npos ? std::string_view("x") : media.substr(slash + 1);
    type = ascii::trim(type);
    subtype = ascii::trim(subtype);
    auto token = [](std::string_view t) { return !t.empty() && std::all_of(t.begin(), t.end(), is_token_char); };
    return token(type) && token(subtype);
}

}  // namespace lw::mail
