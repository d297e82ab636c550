// The two PGP/MIME (RFC 3156) forms: finding them in a received message and
// framing an outgoing one. Nothing else about OpenPGP lives here.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

typedef struct _GMimeMessage GMimeMessage;

namespace lw::pgp_mime {

struct NotPgp {
    friend bool operator==(const NotPgp&, const NotPgp&) = default;
};
// The OpenPGP message of a multipart/encrypted message, transfer decoding undone.
struct Encrypted {
    std::string payload;
    // The parts after the second, which nothing encrypted: each as the
    // message holds it (its header lines, the blank line and its body),
    // less the line break that belongs to the next boundary line.
    std::vector<std::string> outside;
    // With parts outside: the multipart/encrypted entity without them (its
    // Content-Type header and its first two parts), what the reader shows
    // of a message it cannot decrypt.
    std::string sealed;
    friend bool operator==(const Encrypted&, const Encrypted&) = default;
};
// The first part of a multipart/signed message byte for byte (less the line
// break that belongs to the next boundary line), and its decoded signature.
struct Signed {
    std::string entity;
    std::string signature;
    // False when the message holds more than the signed entity: parts after
    // the signature part, or parts beside the signed one in a
    // multipart/mixed. A signature then speaks for part of the message only.
    bool whole = true;
    friend bool operator==(const Signed&, const Signed&) = default;
};
using PgpStructure = std::variant<NotPgp, Encrypted, Signed>;

// What a parsed message is; `raw` is the text it was parsed from, which the
// signed entity is cut out of. Encryption counts at the top level only; a
// signed part also inside multipart/mixed parts. Incomplete or undecodable
// forms are NotPgp.
PgpStructure inspect(GMimeMessage* message, std::string_view raw);

// ASCII letters lower-cased, every other byte kept.
std::string subpart_type(std::string_view type);

// Without one trailing CR LF or LF.
std::string_view strip_boundary_crlf(std::string_view bytes);

// "=_larkwhistle_" and the first 32 ASCII letters and digits of the seed.
std::string boundary(std::string_view seed);

// Every CRLF made a line feed, line feeds at the end removed, then every line
// feed written as CRLF.
std::string normalize_newlines(std::string_view text);

// A multipart/mixed entity of `entity` followed by `parts` (MIME entities
// as a message holds them), each of those made an attachment: its
// Content-Disposition type replaced, or the header added. The boundary is
// one that none of them holds.
std::string with_parts_attached(std::string_view entity, const std::vector<std::string>& parts);

// The multipart/signed entity: the signed entity exactly as given, then the
// detached signature.
std::string signed_message(std::string_view entity, std::string_view signature, std::string_view micalg,
                           std::string_view boundary);

}  // namespace lw::pgp_mime
