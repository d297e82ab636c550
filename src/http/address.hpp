// Which addresses the program may connect to when it fetches something on the
// user's behalf from a host named in mail (remote images, one-click
// unsubscribing).
#pragma once

#include <asio/ip/address.hpp>

namespace lw::http {

// Whether the address is publicly routable. Refused: for IPv4 0/8, 10/8,
// 100.64/10, 127/8, 169.254/16, 172.16/12, 192.0.0/24, 192.0.2/24, 192.168/16,
// 198.18/15, 198.51.100/24, 203.0.113/24, 224/4 and 240/4; for IPv6 the
// unspecified and loopback addresses, fc00::/7, fe80::/10, fec0::/10 and
// multicast, and the forms that carry an IPv4 address (mapped ::ffff:0:0/96,
// compatible ::/96, NAT64 64:ff9b::/96, 6to4 2002::/16) when that address is
// refused.
bool is_public(const asio::ip::address& address);

}  // namespace lw::http
