// Signing and encrypting outgoing mail: choosing the sender's signing key
// and the recipients' encryption keys, and the sealer the message builder
// frames as PGP/MIME.
#pragma once

#include "crypto/gpg.hpp"
#include "email/smtp/sealer.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw::crypto::pgp {

class GpgSealer final : public email::smtp::PgpSealer {
public:
    using Signing = std::pair<std::string, std::optional<std::string>>;  // fingerprint, stored passphrase

    GpgSealer(const gpg::GpgKeyManager& manager, std::vector<std::string> encrypt_to, std::optional<Signing> signing)
        : encrypt_to_(std::move(encrypt_to)), signing_(std::move(signing)), manager_(&manager) {}

    Result<std::string> sign(std::string_view entity) override;
    Result<std::string> encrypt(std::string_view data) override;
    std::string micalg() const override { return "pgp-sha512"; }

    const std::vector<std::string>& encrypt_to() const { return encrypt_to_; }
    const std::optional<Signing>& signing() const { return signing_; }

private:
    std::vector<std::string> encrypt_to_;
    std::optional<Signing> signing_;
    const gpg::GpgKeyManager* manager_;
};

// Picks the keys for a message from `sender` to `recipients` (To, then Cc;
// never Bcc). The error is a sentence for the person sending.
Result<GpgSealer> prepare(const gpg::GpgKeyManager& manager, std::string_view sender,
                          const std::vector<std::string>& recipients, bool sign, bool encrypt);

}  // namespace lw::crypto::pgp
