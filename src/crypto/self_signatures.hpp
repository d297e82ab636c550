// Remaking the self-signatures of a key pair this program has just
// generated. The library binds subkeys only under a primary key that may
// sign, and gives an encryption subkey both encryption flags and no
// Features subpacket; the program's keys carry exactly what it intends:
// a certification-only primary key, an encryption subkey for
// communications, and SEIPD versions 1 and 2 announced.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace lw::crypto::self_signatures {

inline constexpr uint8_t PRIMARY_FLAGS = 0x01;     // certification only
inline constexpr uint8_t ENCRYPTION_FLAGS = 0x04;  // encryption of communications
inline constexpr uint8_t FEATURES = 0x09;          // SEIPD version 1 and version 2

// `packets`: an unprotected transferable secret key in binary form whose
// primary key is Ed25519 (the legacy EdDSA form). The user-id
// certifications are signed again with PRIMARY_FLAGS and FEATURES, and the
// binding of every ECDH subkey with ENCRYPTION_FLAGS; every other packet and
// subpacket stays as it was. Answers the new packets.
Result<std::string> remake(std::string_view packets);

}  // namespace lw::crypto::self_signatures
