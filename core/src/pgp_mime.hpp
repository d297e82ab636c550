// The PGP/MIME (RFC 3156) framing of outgoing messages.
#pragma once

#include <string>
#include <string_view>

namespace lw::pgp_mime {

// "=_larkwhistle_" and the first 32 ASCII letters and digits of the seed.
std::string boundary(std::string_view seed);

// Every CRLF made a line feed, line feeds at the end removed, then every line
// feed written as CRLF.
std::string normalize_newlines(std::string_view text);

// The multipart/signed entity: the signed entity exactly as given, then the
// detached signature.
std::string signed_message(std::string_view entity, std::string_view signature, std::string_view micalg,
                           std::string_view boundary);

}  // namespace lw::pgp_mime
