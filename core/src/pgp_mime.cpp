#include "pgp_mime.hpp"

#include <fmt/format.h>

namespace lw::pgp_mime {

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
