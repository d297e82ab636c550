// Opening a received message for OpenPGP before it is shown. For now every
// message is shown as it was received: decryption and signature checks are
// not part of this build, so no message reports either outcome.
#pragma once

#include "crypto/gpg.hpp"
#include "email/opened.hpp"

#include <optional>
#include <string>

namespace lw::crypto::pgp {

struct Opened {
    std::string bytes;  // what the reader shows
    std::optional<email::types::EncryptionInfo> encryption;
    std::optional<email::types::SignatureInfo> signature;
};

// Never fails.
Opened open(const gpg::GpgKeyManager& keys, std::string raw);

}  // namespace lw::crypto::pgp
