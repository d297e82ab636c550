/*
 * Cuts binary OpenPGP key data into packets and joins them again. split walks the data once,
 * reading old- and new-format headers, and refuses it all if one packet is malformed.
 * with_public_subkeys runs split over a key's secret and public forms, then appends to the secret
 * form the subkeys only the public one has. new_header writes the length forms that split reads
 * back.
 */
#include "crypto/packets.hpp"

namespace lw::crypto::packets {
namespace {

constexpr uint8_t TAG_SIGNATURE = 2, TAG_SECRET_SUBKEY = 7, TAG_PUBLIC_SUBKEY = 14;

std::string be(uint64_t value, int octets) {
    std::string out;
    for (int i = octets - 1; i >= 0; --i) out += char((value >> (8 * i)) & 0xFF);
    return out;
}

}  // namespace

Result<std::vector<Packet>> split(std::string_view data) {
    std::vector<Packet> out;
    size_t at = 0;
    auto byte = [&](size_t i) { return uint8_t(data[i]); };
    while (at < data.size()) {
        size_t start = at;
        uint8_t head = byte(at++);
        // Armoured text ends here: its leading '-' is 0x2D, with the top bit clear.
        if ((head & 0x80) == 0) return Error("not an OpenPGP packet header");
        Packet p;
        size_t length = 0;
        if (head & 0x40) {
            p.tag = head & 0x3F;
            if (at >= data.size()) return Error("a packet header is cut short");
            uint8_t first = byte(at++);
            if (first < 192) {
                length = first;
            } else if (first < 224) {
                if (at >= data.size()) return Error("a packet header is cut short");
                // For octets 193 and 10: (1 << 8) + 10 + 192 = 458.
                length = ((size_t(first) - 192) << 8) + byte(at++) + 192;
            } else if (first == 255) {
                if (at + 4 > data.size()) return Error("a packet header is cut short");
                for (int i = 0; i < 4; ++i) length = (length << 8) | byte(at++);
            } else {
                return Error("partial packet lengths do not occur in keys");
            }
        } else {
            // Old format: 0x99 gives tag 6, and its low bits 01 a two-octet length.
            p.tag = (head >> 2) & 0x0F;
            int size = (head & 3) == 0 ? 1 : (head & 3) == 1 ? 2 : (head & 3) == 2 ? 4 : 0;
            if (size == 0) return Error("packets of indeterminate length do not occur in keys");
            if (at + size > data.size()) return Error("a packet header is cut short");
            for (int i = 0; i < size; ++i) length = (length << 8) | byte(at++);
        }
        // A body may end exactly where the data does; this check keeps the substr below from
        // silently returning less.
        if (at + length > data.size()) return Error("a packet is cut short");
        p.header = std::string(data.substr(start, at - start));
        p.body = std::string(data.substr(at, length));
        at += length;
        out.push_back(std::move(p));
    }
    return out;
}

std::string new_header(uint8_t tag, size_t length) {
    std::string out(1, char(0xC0 | tag));
    if (length < 192) {
        out += char(length);
    } else if (length < 8384) {
        // The inverse of split: 458 - 192 = 266 gives octets 193 and 10. The limit 8384 keeps the
        // first octet at 223 or below.
        out += char(((length - 192) >> 8) + 192);
        out += char((length - 192) & 0xFF);
    } else {
        out += char(255);
        out += be(length, 4);
    }
    return out;
}

Result<std::string> with_public_subkeys(std::string_view secret, std::string_view with_all) {
    LW_TRY(std::vector<Packet> held, split(secret));
    LW_TRY(std::vector<Packet> all, split(with_all));
    // A secret subkey packet begins with the public subkey it belongs to.
    auto present = [&](const std::string& public_body) {
        for (const Packet& p : held)
            if (p.tag == TAG_SECRET_SUBKEY && p.body.compare(0, public_body.size(), public_body) == 0) return true;
        return false;
    };
    std::string out(secret);
    bool copying = false;
    for (const Packet& p : all) {
        // Signatures follow the subkey they bind, so they inherit its decision; those before the
        // first subkey belong to the primary key and are already in `secret`.
        if (p.tag == TAG_PUBLIC_SUBKEY) copying = !present(p.body);
        else if (p.tag != TAG_SIGNATURE) copying = false;
        if (copying) out += p.header + p.body;
    }
    return out;
}

}  // namespace lw::crypto::packets
