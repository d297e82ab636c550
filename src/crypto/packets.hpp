// OpenPGP packets as bytes: the few steps the key store does below the
// library, on key data that the library itself wrote or read.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lw::crypto::packets {

struct Packet {
    uint8_t tag = 0;
    std::string header;  // the packet's own header, kept for packets left alone
    std::string body;
};

// The packets of binary OpenPGP data, in order.
Result<std::vector<Packet>> split(std::string_view data);

// A new-format header for a packet of `tag` with a body of `length` octets.
std::string new_header(uint8_t tag, size_t length);

// A transferable secret key as the library writes it (`secret`: only the
// subkeys that carry secret material) completed with the subkeys of the same
// key's public form (`with_all`) that it left out, each with its signatures.
Result<std::string> with_public_subkeys(std::string_view secret, std::string_view with_all);

}  // namespace lw::crypto::packets
