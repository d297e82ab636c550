/*
 * Builds the Base64 sign-in payloads and turns a server's Base64 challenge back into short
 * printable text.
 */
#include "email/sasl.hpp"

#include "base64.hpp"

namespace lw::email::sasl {

std::string plain_payload(std::string_view login, std::string_view password) {
    std::string raw;
    raw.reserve(login.size() + password.size() + 2);
    // Appended by count, because "\0" as a C string would append nothing.
    raw.append(1, '\0').append(login).append(1, '\0').append(password);
    return base64::encode(raw);
}

std::string xoauth2_payload(std::string_view user, std::string_view token) {
    std::string raw;
    raw.reserve(user.size() + token.size() + 20);
    // The literal is split after "\x01" because the hex escape would otherwise take in the "a" of
    // "auth".
    raw.append("user=").append(user).append("\x01" "auth=Bearer ").append(token).append("\x01\x01");
    return base64::encode(raw);
}

std::string challenge_text(std::string_view challenge) {
    if (challenge.size() > 4096) return {};
    auto decoded = base64::decode_strict(challenge);
    if (!decoded) return {};
    std::string out = std::move(*decoded);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    if (out.size() > 200) out.resize(200);
    return out;
}

}  // namespace lw::email::sasl
