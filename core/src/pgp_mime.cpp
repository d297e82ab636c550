#include "pgp_mime.hpp"

#include "base64.hpp"
#include "gmime_init.hpp"

#include <fmt/format.h>
#include <gmime/gmime.h>

#include <optional>
#include <vector>

namespace lw::pgp_mime {
namespace {

using gmime::Ref;

std::string media_type(GMimeObject* object) {
    GMimeContentType* type = object != nullptr ? g_mime_object_get_content_type(object) : nullptr;
    if (type == nullptr) return {};
    char* text = g_mime_content_type_get_mime_type(type);
    std::string out = text != nullptr ? subpart_type(text) : std::string();
    g_free(text);
    return out;
}

std::string stream_bytes(GMimeStream* stream) {
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    return bytes != nullptr ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
}

// The body of a leaf part with its transfer encoding undone; nothing when
// it is not a leaf or its base64 does not decode.
std::optional<std::string> decoded_body(GMimeObject* object) {
    if (object == nullptr || !GMIME_IS_PART(object)) return std::nullopt;
    GMimePart* part = GMIME_PART(object);
    GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
    if (wrapper == nullptr) return std::string();
    if (g_mime_part_get_content_encoding(part) == GMIME_CONTENT_ENCODING_BASE64) {
        // GMime's own decoder skips what it cannot read; a damaged signature
        // must not pass as a shorter one.
        GMimeStream* encoded = g_mime_data_wrapper_get_stream(wrapper);
        if (encoded == nullptr) return std::string();
        Ref<GMimeStream> copy(g_mime_stream_mem_new());
        g_mime_stream_reset(encoded);
        if (g_mime_stream_write_to_stream(encoded, copy.get()) < 0) return std::nullopt;
        std::string text;
        for (char c : stream_bytes(copy.get()))
            if (c != '\r' && c != '\n' && c != ' ' && c != '\t') text += c;
        return base64::decode_strict(text);
    }
    Ref<GMimeStream> stream(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(wrapper, stream.get()) < 0) return std::nullopt;
    return stream_bytes(stream.get());
}

// Where the header block of `raw` ends: the start of its blank line.
size_t body_start(std::string_view raw) {
    for (size_t at = 0; at < raw.size();) {
        size_t end = raw.find('\n', at);
        std::string_view line = raw.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at + 1);
        if (line == "\n" || line == "\r\n") return at + line.size();
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return raw.size();
}

// The raw bytes of the first sub-part of the multipart body of `raw`: after
// the opening boundary line up to the first byte of the next boundary line.
std::optional<std::string_view> first_raw_subpart(std::string_view raw, std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    std::optional<size_t> begin;
    for (size_t at = body_start(raw); at < raw.size();) {
        size_t end = raw.find('\n', at);
        if (raw.substr(at).starts_with(delimiter)) {
            if (begin) return raw.substr(*begin, at - *begin);
            if (end == std::string_view::npos) return std::nullopt;
            begin = end + 1;
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::string subpart_type(std::string_view type) {
    std::string out(type);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string_view strip_boundary_crlf(std::string_view bytes) {
    if (bytes.ends_with("\r\n")) return bytes.substr(0, bytes.size() - 2);
    if (bytes.ends_with('\n')) return bytes.substr(0, bytes.size() - 1);
    return bytes;
}

PgpStructure inspect(GMimeMessage* message, std::string_view raw) {
    if (message == nullptr) return NotPgp{};
    GMimeObject* top = g_mime_message_get_mime_part(message);
    const std::string type = media_type(top);
    if (type.empty() || !GMIME_IS_MULTIPART(top)) return NotPgp{};
    GMimeMultipart* multipart = GMIME_MULTIPART(top);
    if (type != "multipart/signed" && type != "multipart/encrypted") return NotPgp{};
    if (g_mime_multipart_get_count(multipart) < 2) return NotPgp{};
    GMimeObject* first = g_mime_multipart_get_part(multipart, 0);
    GMimeObject* second = g_mime_multipart_get_part(multipart, 1);
    if (type == "multipart/signed") {
        if (media_type(second) != "application/pgp-signature") return NotPgp{};
        auto signature = decoded_body(second);
        if (!signature) return NotPgp{};
        const char* boundary = g_mime_multipart_get_boundary(multipart);
        if (boundary == nullptr) return NotPgp{};
        auto entity = first_raw_subpart(raw, boundary);
        if (!entity) return NotPgp{};
        return Signed{std::string(strip_boundary_crlf(*entity)), std::move(*signature)};
    }
    if (media_type(first) != "application/pgp-encrypted") return NotPgp{};
    auto payload = decoded_body(second);
    if (!payload) return NotPgp{};
    return Encrypted{std::move(*payload)};
}

std::string boundary(std::string_view seed) {
    std::string out = "=_larkwhistle_";
    size_t taken = 0;
    for (char c : seed) {
        if (taken == 32) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += c;
            ++taken;
        }
    }
    return out;
}

std::string normalize_newlines(std::string_view text) {
    std::string lf;
    lf.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        lf += text[i];
    }
    while (!lf.empty() && lf.back() == '\n') lf.pop_back();
    std::string out;
    out.reserve(lf.size() + lf.size() / 32);
    for (char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string signed_message(std::string_view entity, std::string_view signature, std::string_view micalg,
                           std::string_view boundary) {
    constexpr std::string_view kSignatureType = "application/pgp-signature";
    std::string out;
    out.reserve(entity.size() + signature.size() + 512);
    out += fmt::format("Content-Type: multipart/signed; micalg={};\r\n\tprotocol=\"{}\";\r\n\tboundary=\"{}\"\r\n",
                       micalg, kSignatureType, boundary);
    out += "\r\n";
    out += "This is an OpenPGP/MIME signed message (RFC 3156).\r\n";
    out += fmt::format("\r\n--{}\r\n", boundary);
    out += entity;
    out += fmt::format("\r\n--{}\r\n", boundary);
    out += fmt::format("Content-Type: {}; name=\"signature.asc\"\r\n", kSignatureType);
    out += "Content-Description: OpenPGP digital signature\r\n";
    out += "Content-Disposition: attachment; filename=\"signature.asc\"\r\n";
    out += "\r\n";
    out += normalize_newlines(signature);
    out += fmt::format("\r\n--{}--\r\n", boundary);
    return out;
}

}  // namespace lw::pgp_mime
