#include "pgp_mime.hpp"

#include "base64.hpp"
#include "gmime_init.hpp"
#include "mail.hpp"

#include <fmt/format.h>
#include <gmime/gmime.h>

#include <algorithm>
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

// The entity as GMime writes it.
std::string written(GMimeObject* object) {
    Ref<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(object, nullptr, stream.get());
    return stream_bytes(stream.get());
}

// A boundary that no line of the texts begins with.
std::string fresh_boundary(const std::vector<std::string_view>& texts) {
    for (unsigned n = 0;; ++n) {
        std::string candidate = boundary(fmt::format("outside{}", n));
        const std::string line = "--" + candidate;
        if (std::none_of(texts.begin(), texts.end(), [&](std::string_view t) { return t.find(line) != t.npos; }))
            return candidate;
    }
}

// Nested multipart/mixed parts deeper than this are not searched for a
// signed part.
constexpr unsigned kMaxMixedDepth = 8;

// A stretch of the raw message: [begin, end).
struct Span {
    size_t begin = 0;
    size_t end = 0;
};

// The next line of raw[at, end): its text without the line end, and where
// the line after it begins.
std::string_view line_at(std::string_view raw, size_t at, size_t end, size_t& next) {
    size_t lf = raw.substr(0, end).find('\n', at);
    next = lf == std::string_view::npos ? end : lf + 1;
    std::string_view text = raw.substr(at, (lf == std::string_view::npos ? end : lf) - at);
    if (text.ends_with('\r')) text.remove_suffix(1);
    return text;
}

// The entity marked as an attachment: the type of its Content-Disposition
// made "attachment", its parameters (the file name) kept; a disposition
// header added when it has none.
std::string as_attachment(std::string_view entity) {
    constexpr std::string_view kName = "content-disposition:";
    for (size_t at = 0; at < entity.size();) {
        size_t next = 0;
        const std::string_view line = line_at(entity, at, entity.size(), next);
        if (line.empty()) break;
        if (line.size() >= kName.size() && subpart_type(line.substr(0, kName.size())) == kName) {
            // The type runs from after the colon to the first ";" or the
            // end of the header's first line.
            size_t type = at + kName.size();
            size_t end = type;
            while (end < entity.size() && entity[end] != ';' && entity[end] != '\r' && entity[end] != '\n') ++end;
            return std::string(entity.substr(0, type)) + " attachment" + std::string(entity.substr(end));
        }
        at = next;
    }
    return "Content-Disposition: attachment\r\n" + std::string(entity);
}

// Where the body of the entity raw[span] begins: past the empty line that
// ends its header block, or the end of the span when there is none.
size_t body_start(std::string_view raw, Span span) {
    for (size_t at = span.begin, next = 0; at < span.end; at = next)
        if (line_at(raw, at, span.end, next).empty()) return next;
    return span.end;
}

// The parts of the multipart whose body is raw[body], cut at its delimiter
// lines: each from the byte after one delimiter line up to the first byte of
// the next (so the line break in front of that line is still in it). The
// close delimiter ends the last; without one it runs to the end of the body.
std::vector<Span> raw_subparts(std::string_view raw, Span body, std::string_view boundary) {
    std::vector<Span> parts;
    std::optional<size_t> open;
    for (size_t at = body.begin, next = 0; at < body.end; at = next) {
        std::string_view text = line_at(raw, at, body.end, next);
        bool close = mail::is_boundary_line(text, boundary, true);
        if (!close && !mail::is_boundary_line(text, boundary, false)) continue;
        if (open) parts.push_back({*open, at});
        if (close) return parts;
        open = next;
    }
    if (open) parts.push_back({*open, body.end});
    return parts;
}

// A multipart/signed part and the raw span of its body; `alone` when
// nothing in the message stands beside it.
struct SignedPlace {
    GMimeMultipart* multipart = nullptr;
    Span body;
    bool alone = true;
};

// Whether GMime finds a multipart/signed at `object` or inside its
// multipart/mixed parts: most mail holds none, and its bytes are then not
// walked at all.
bool holds_signed(GMimeObject* object, unsigned depth) {
    if (object == nullptr || !GMIME_IS_MULTIPART(object)) return false;
    const std::string type = media_type(object);
    if (type == "multipart/signed") return true;
    if (type != "multipart/mixed" || depth >= kMaxMixedDepth) return false;
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
        if (holds_signed(g_mime_multipart_get_part(multipart, i), depth + 1)) return true;
    return false;
}

// The message's own multipart/signed, or the first one inside its
// multipart/mixed parts, depth first.
std::optional<SignedPlace> find_signed(GMimeObject* object, std::string_view raw, Span body, bool alone,
                                       unsigned depth) {
    if (!holds_signed(object, depth)) return std::nullopt;
    const std::string type = media_type(object);
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    if (type == "multipart/signed") return SignedPlace{multipart, body, alone};
    const char* boundary = g_mime_multipart_get_boundary(multipart);
    if (boundary == nullptr) return std::nullopt;
    // The raw parts stand for GMime's only when both cut the body alike.
    std::vector<Span> parts = raw_subparts(raw, body, boundary);
    const int count = g_mime_multipart_get_count(multipart);
    if (parts.size() != size_t(count)) return std::nullopt;
    for (int i = 0; i < count; ++i) {
        Span inner{body_start(raw, parts[size_t(i)]), parts[size_t(i)].end};
        if (auto found = find_signed(g_mime_multipart_get_part(multipart, i), raw, inner, alone && count == 1,
                                     depth + 1))
            return found;
    }
    return std::nullopt;
}

PgpStructure signed_at(const SignedPlace& place, std::string_view raw) {
    GMimeMultipart* multipart = place.multipart;
    const int count = g_mime_multipart_get_count(multipart);
    if (count < 2) return NotPgp{};
    GMimeObject* second = g_mime_multipart_get_part(multipart, 1);
    if (media_type(second) != "application/pgp-signature") return NotPgp{};
    auto signature = decoded_body(second);
    if (!signature) return NotPgp{};
    const char* boundary = g_mime_multipart_get_boundary(multipart);
    if (boundary == nullptr) return NotPgp{};
    std::vector<Span> parts = raw_subparts(raw, place.body, boundary);
    if (parts.size() < 2) return NotPgp{};
    std::string_view entity = raw.substr(parts[0].begin, parts[0].end - parts[0].begin);
    bool whole = place.alone && parts.size() == 2 && count == 2;
    return Signed{std::string(strip_boundary_crlf(entity)), std::move(*signature), whole};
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
    const Span body{body_start(raw, Span{0, raw.size()}), raw.size()};
    if (type == "multipart/signed" || type == "multipart/mixed") {
        auto place = find_signed(top, raw, body, true, 0);
        return place ? signed_at(*place, raw) : PgpStructure(NotPgp{});
    }
    if (type != "multipart/encrypted") return NotPgp{};
    if (g_mime_multipart_get_count(multipart) < 2) return NotPgp{};
    GMimeObject* first = g_mime_multipart_get_part(multipart, 0);
    GMimeObject* second = g_mime_multipart_get_part(multipart, 1);
    if (media_type(first) != "application/pgp-encrypted") return NotPgp{};
    auto payload = decoded_body(second);
    if (!payload) return NotPgp{};
    Encrypted out{std::move(*payload)};
    const int count = g_mime_multipart_get_count(multipart);
    if (count > 2) {
        const char* boundary = g_mime_multipart_get_boundary(multipart);
        std::vector<Span> parts = boundary != nullptr ? raw_subparts(raw, body, boundary) : std::vector<Span>();
        // Each part as the message holds it where the raw cut and GMime's
        // agree, else as GMime writes it.
        auto part_bytes = [&](int i) {
            if (parts.size() == size_t(count))
                return std::string(strip_boundary_crlf(raw.substr(parts[size_t(i)].begin,
                                                                  parts[size_t(i)].end - parts[size_t(i)].begin)));
            return written(g_mime_multipart_get_part(multipart, i));
        };
        for (int i = 2; i < count; ++i) out.outside.push_back(part_bytes(i));
        const std::string own = boundary != nullptr ? boundary : fresh_boundary({part_bytes(0), part_bytes(1)});
        out.sealed = fmt::format("Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\";\r\n"
                                 "\tboundary=\"{0}\"\r\n\r\n--{0}\r\n{1}\r\n--{0}\r\n{2}\r\n--{0}--\r\n",
                                 own, part_bytes(0), part_bytes(1));
    }
    return out;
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

std::string with_parts_attached(std::string_view entity, const std::vector<std::string>& parts) {
    std::vector<std::string_view> all{entity};
    all.insert(all.end(), parts.begin(), parts.end());
    const std::string mixed = fresh_boundary(all);
    std::string out = fmt::format("Content-Type: multipart/mixed; boundary=\"{}\"\r\n\r\n", mixed);
    out += fmt::format("--{}\r\n", mixed);
    out += entity;
    for (const std::string& part : parts) {
        out += fmt::format("\r\n--{}\r\n", mixed);
        out += as_attachment(part);
    }
    out += fmt::format("\r\n--{}--\r\n", mixed);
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
