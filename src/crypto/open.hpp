// Opening a received message for OpenPGP before it is shown: a PGP/MIME
// encrypted message is decrypted with the stored keys and passphrases and
// rebuilt as a clear message, and a PGP/MIME signature is checked. Every
// outcome is part of the result; nothing is written anywhere.
#pragma once

#include "crypto/gpg.hpp"
#include "crypto/verify.hpp"
#include "email/opened.hpp"
#include "gmime_init.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GMimeMessage GMimeMessage;

namespace lw::crypto::pgp {

struct Opened {
    // What the reader shows. A signature that covers the whole message is
    // reported over these very bytes: the outer headers and the signed
    // entity, nothing else of the message.
    std::string bytes;
    std::optional<email::types::EncryptionInfo> encryption;
    std::optional<email::types::SignatureInfo> signature;
    // GMime's parse of `bytes` when opening made one of them (a message
    // neither signed nor encrypted), so the reader need not parse again.
    gmime::Ref<GMimeMessage> parsed;
};

// Never fails.
Opened open(const gpg::GpgKeyManager& keys, std::string raw, const gpg::DecryptionLimits& limits = {});

// The report on one detached signature over `entity`. A good signature
// counts for the message only when it covers the whole of it (`whole`) and
// the signer's key carries every address of `senders` (the From mailboxes
// shown, lower-cased; an empty text for one that names no address);
// otherwise the report names the signer and says why it does not count.
email::types::SignatureInfo check(const gpg::GpgKeyManager& keys, std::string_view entity, std::string_view signature,
                                  const std::vector<std::string>& senders, bool whole = true);

// The outer headers of `raw` without its Content-* and MIME-Version
// headers, "MIME-Version: 1.0", then the decrypted entity.
std::string rebuild_clear_message(std::string_view raw, std::string_view plaintext);

}  // namespace lw::crypto::pgp
