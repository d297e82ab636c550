/*
 * Decides whether an address is public by comparing its bits with refused ranges. IPv4 goes
 * straight to a table of networks. IPv6 is tested by its leading bytes, and the forms that carry
 * an IPv4 address are unpacked and judged by that same table, so a private IPv4 address gets the
 * same answer in either notation.
 */
#include "http/address.hpp"

#include <array>
#include <cstdint>

namespace lw::http {
namespace {

// The bits of network beyond the prefix must be zero, or the masked comparison can never match.
struct Range4 {
    uint32_t network;
    int prefix;
};

// The casts come before the shifts because a plain uint8_t would be promoted to int, where a first
// byte of 128 or more does not fit after shifting by 24.
constexpr uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d;
}

constexpr std::array<Range4, 14> kRefused4 = {{
    {ipv4(0, 0, 0, 0), 8},        // "this network"
    {ipv4(10, 0, 0, 0), 8},       // private
    {ipv4(100, 64, 0, 0), 10},    // carrier-grade NAT
    {ipv4(127, 0, 0, 0), 8},      // loopback
    {ipv4(169, 254, 0, 0), 16},   // link-local
    {ipv4(172, 16, 0, 0), 12},    // private
    {ipv4(192, 0, 0, 0), 24},     // protocol assignments
    {ipv4(192, 0, 2, 0), 24},     // documentation
    {ipv4(192, 168, 0, 0), 16},   // private
    {ipv4(198, 18, 0, 0), 15},    // benchmarking
    {ipv4(198, 51, 100, 0), 24},  // documentation
    {ipv4(203, 0, 113, 0), 24},   // documentation
    {ipv4(224, 0, 0, 0), 4},      // multicast
    {ipv4(240, 0, 0, 0), 4},      // reserved, broadcast included
}};

bool is_public_v4(uint32_t address) {
    for (const Range4& range : kRefused4) {
        uint32_t mask = range.prefix == 0 ? 0 : ~uint32_t(0) << (32 - range.prefix);
        if ((address & mask) == range.network) return false;
    }
    return true;
}

// Reads four bytes in network order, so at may be 12 at most. Offset 2 skips the 6to4 prefix:
// 2002:a00:1:: gives 10.0.0.1.
uint32_t embedded_v4(const asio::ip::address_v6::bytes_type& b, size_t at) {
    return ipv4(b[at], b[at + 1], b[at + 2], b[at + 3]);
}

bool is_public_v6(const asio::ip::address_v6& address) {
    auto b = address.to_bytes();
    // Tests the half-open range, so to itself is not looked at.
    auto zero = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            if (b[i] != 0) return false;
        return true;
    };
    if (address.is_unspecified() || address.is_loopback()) return false;
    if ((b[0] & 0xFE) == 0xFC) return false;                   // fc00::/7 unique local
    // A /10 covers the first byte and the top two bits of the second, so second bytes 0x80 to 0xBF
    // match here.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;   // fe80::/10 link-local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;   // fec0::/10 site-local
    if (b[0] == 0xFF) return false;                            // multicast
    // ::ffff:a.b.c.d and ::a.b.c.d
    if (zero(0, 10) && ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0)))
        return is_public_v4(embedded_v4(b, 12));
    // 64:ff9b::a.b.c.d (NAT64)
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zero(4, 12))
        return is_public_v4(embedded_v4(b, 12));
    // 2002:a.b.c.d::/48 (6to4)
    if (b[0] == 0x20 && b[1] == 0x02) return is_public_v4(embedded_v4(b, 2));
    return true;
}

}  // namespace

bool is_public(const asio::ip::address& address) {
    if (address.is_v4()) return is_public_v4(address.to_v4().to_uint());
    return is_public_v6(address.to_v6());
}

}  // namespace lw::http
