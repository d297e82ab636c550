/*
 * Makes a UUID from 16 random bytes, overwriting the version and variant bits before writing each
 * byte as two hex digits.
 */
#include "base/uuid.hpp"

#include "base/random.hpp"

#include <array>
#include <cstdint>

namespace lw {

std::string new_uuid_v4() {
    const std::string random = random_bytes(16);
    std::array<uint8_t, 16> b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(random[i]);
    b[6] = uint8_t((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = uint8_t((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < b.size(); ++i) {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0f];
    }
    return out;
}

}  // namespace lw
