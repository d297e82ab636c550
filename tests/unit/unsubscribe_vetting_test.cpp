/*
 * Checks which IP addresses is_public accepts as reachable on the public internet, with neighbours
 * on both sides of several range borders and with IPv6 addresses that carry an IPv4 address
 * inside.
 */
#include "http/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lw::http {
namespace {

struct AddressCase {
    std::string address;
    bool expected;
};

TEST(IsPublic, Addresses) {
    const AddressCase cases[] = {
        {"93.184.216.34", true},
        {"8.8.8.8", true},
        {"0.0.0.0", false},
        {"0.1.2.3", false},
        {"10.1.2.3", false},
        {"100.64.0.1", false},
        {"100.127.255.255", false},
        {"100.128.0.1", true},
        {"127.0.0.1", false},
        {"127.255.0.9", false},
        {"169.254.169.254", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"192.0.0.8", false},
        {"192.0.2.1", false},
        {"192.0.3.1", true},
        {"192.168.1.1", false},
        {"198.18.0.1", false},
        {"198.19.255.255", false},
        {"198.20.0.1", true},
        {"198.51.100.7", false},
        {"203.0.113.7", false},
        {"224.0.0.1", false},
        {"239.255.255.250", false},
        {"240.0.0.1", false},
        {"255.255.255.255", false},
        {"2606:2800:220:1::1", true},
        {"::", false},
        {"::1", false},
        {"fc00::1", false},
        {"fdff::1", false},
        {"fe80::1", false},
        {"febf::1", false},
        {"fec0::1", false},
        {"feff::1", false},
        {"ff02::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::ffff:8.8.8.8", true},
        {"::127.0.0.1", false},
        {"::8.8.8.8", true},
        {"64:ff9b::192.168.0.1", false},
        {"64:ff9b::8.8.8.8", true},
        {"2002:7f00:1::1", false},
        {"2002:0a00:0001::1", false},
        {"2002:0808:0808::1", true},
    };
    // make_address throws on malformed text, so a typing error in the table fails the test instead
    // of passing as "not public".
    for (const auto& c : cases) EXPECT_EQ(is_public(asio::ip::make_address(c.address)), c.expected) << c.address;
}

}  // namespace
}  // namespace lw::http
