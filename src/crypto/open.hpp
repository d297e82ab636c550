// Opening a received message for OpenPGP before it is shown: a PGP/MIME
// encrypted message is decrypted with the stored keys and passphrases and
// rebuilt as a clear message, and a PGP/MIME signature is checked. Every
// outcome is part of the result; nothing is written anywhere.
#pragma once

#include "crypto/gpg.hpp"
#include "crypto/verify.hpp"
#include "email/opened.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace lw::crypto::pgp {

struct Opened {
    std::string bytes;  // what the reader shows
    std::optional<email::types::EncryptionInfo> encryption;
    std::optional<email::types::SignatureInfo> signature;
};

// Never fails.
Opened open(const gpg::GpgKeyManager& keys, std::string raw);

// The report on one detached signature over `entity`. A good signature
// counts for the message only when the signer's key carries `sender` (the
// From address); otherwise the report names the signer and says so.
email::types::SignatureInfo check(const gpg::GpgKeyManager& keys, std::string_view entity, std::string_view signature,
                                  std::string_view sender);

// The outer headers of `raw` without its Content-* and MIME-Version
// headers, "MIME-Version: 1.0", then the decrypted entity.
std::string rebuild_clear_message(std::string_view raw, std::string_view plaintext);

// A verification result as the reader is told it, judged against the sender.
email::types::SignatureInfo signature_info(const gpg::VerificationResult& result, std::string_view sender);

}  // namespace lw::crypto::pgp
