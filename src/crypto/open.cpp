#include "crypto/open.hpp"

#include "auth/mod.hpp"
#include "base/log.hpp"
#include "mail.hpp"
#include "pgp_mime.hpp"
#include "utf8.hpp"

#include <gmime/gmime.h>

#include <algorithm>

namespace lw::crypto::pgp {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::email::pgp";

using email::types::EncryptionInfo;
using email::types::LockedKey;
using email::types::SignatureInfo;

// The first address of the From header, lower-cased; empty when there is none.
std::string sender_of(GMimeMessage* message) {
    InternetAddressList* from = message != nullptr ? g_mime_message_get_from(message) : nullptr;
    if (from == nullptr) return {};
    for (int i = 0; i < internet_address_list_length(from); ++i) {
        InternetAddress* address = internet_address_list_get_address(from, i);
        if (!INTERNET_ADDRESS_IS_MAILBOX(address)) continue;
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
        if (addr != nullptr && *addr != '\0') return utf8::to_lower_full(utf8::trim(addr));
    }
    return {};
}

bool starts_with_lower(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

SignatureInfo checked(const gpg::GpgKeyManager& keys, std::string_view entity, std::string_view signature,
                      std::string_view sender) {
    auto first = gpg::verify_detached_with(keys.dir(), entity, signature, rnp::Policy{false});
    if (!first.ok()) {
        SignatureInfo out;
        out.error = first.error().message();
        return out;
    }
    if (!first->valid) {
        // A signer whose own key is bound with SHA-1 self-signatures counts
        // only when the user accepted SHA-1 for that key.
        auto second = gpg::verify_detached_with(keys.dir(), entity, signature, rnp::Policy{true});
        if (second.ok() && second->valid && second->fingerprint && keys.sha1_accepted(*second->fingerprint))
            return signature_info(*second, sender);
    }
    return signature_info(*first, sender);
}

}  // namespace

SignatureInfo signature_info(const gpg::VerificationResult& result, std::string_view sender) {
    SignatureInfo out;
    out.valid = result.valid;
    out.signer_email = result.signer_email;
    out.error = result.error;
    out.unknown_key = result.unknown_key;
    if (result.signed_at) out.signed_at = time::rfc3339(*result.signed_at);
    if (out.valid) {
        const std::string wanted = utf8::to_lower_full(utf8::trim(sender));
        bool carries = !wanted.empty() && std::find(result.signer_addresses.begin(), result.signer_addresses.end(),
                                                    wanted) != result.signer_addresses.end();
        if (!carries) {
            out.valid = false;
            std::string signer = result.signer_email.value_or(result.fingerprint.value_or("an unnamed key"));
            out.error = wanted.empty()
                            ? fmt::format("Signed by {}, but the message names no sender to compare it with", signer)
                            : fmt::format("Signed by {}, whose key does not carry the sender's address {}", signer,
                                          wanted);
        }
    }
    return out;
}

SignatureInfo check(const gpg::GpgKeyManager& keys, std::string_view entity, std::string_view signature,
                    std::string_view sender) {
    return checked(keys, entity, signature, sender);
}

std::string rebuild_clear_message(std::string_view raw, std::string_view plaintext) {
    std::string out;
    out.reserve(raw.size() / 4 + plaintext.size() + 32);
    bool keep = true;
    for (size_t at = 0; at < raw.size();) {
        size_t end = raw.find('\n', at);
        size_t next = end == std::string_view::npos ? raw.size() : end + 1;
        std::string_view line = raw.substr(at, next - at);
        if (line == "\n" || line == "\r\n") break;
        if (line.front() == ' ' || line.front() == '\t') {
            if (keep) out += line;
        } else if (starts_with_lower(line, "content-") || starts_with_lower(line, "mime-version:")) {
            keep = false;
        } else {
            keep = true;
            out += line;
        }
        at = next;
    }
    out += "MIME-Version: 1.0\r\n";
    out += plaintext;
    return out;
}

Opened open(const gpg::GpgKeyManager& keys, std::string raw) {
    auto message = mail::parse_message(raw);
    if (!message) return Opened{std::move(raw), std::nullopt, std::nullopt};
    pgp_mime::PgpStructure structure = pgp_mime::inspect(message.get(), raw);
    const std::string sender = sender_of(message.get());
    if (auto* signed_part = std::get_if<pgp_mime::Signed>(&structure)) {
        SignatureInfo report = checked(keys, signed_part->entity, signed_part->signature, sender);
        return Opened{std::move(raw), std::nullopt, std::move(report)};
    }
    auto* encrypted = std::get_if<pgp_mime::Encrypted>(&structure);
    if (encrypted == nullptr) return Opened{std::move(raw), std::nullopt, std::nullopt};

    auto listed = keys.list_keys();
    std::vector<gpg::KeyInfo> stored = listed.ok() ? std::move(*listed) : std::vector<gpg::KeyInfo>();
    std::vector<std::string> passphrases;
    for (const gpg::KeyInfo& key : stored) {
        if (!key.has_secret) continue;
        auto passphrase = auth::get_key_passphrase(key.fingerprint);
        if (passphrase.ok() && passphrase->has_value()) passphrases.push_back(**passphrase);
    }

    auto decrypted = gpg::decrypt_message(keys.dir(), encrypted->payload, passphrases);
    std::fill(passphrases.begin(), passphrases.end(), std::string());
    if (!decrypted.ok()) {
        const std::string reason = decrypted.error().message();
        LW_WARN("Could not decrypt a message: {}", reason);
        EncryptionInfo info;
        info.encrypted = true;
        info.decrypted = false;
        info.error = reason;
        for (const gpg::KeyInfo& key : gpg::GpgKeyManager::locked_in(stored))
            info.locked_keys.push_back(LockedKey{key.fingerprint, key.user_id.value_or(key.fingerprint)});
        return Opened{std::move(raw), std::move(info), std::nullopt};
    }

    std::string clear = rebuild_clear_message(raw, decrypted->plaintext);
    std::optional<SignatureInfo> report;
    auto inner = mail::parse_message(clear);
    pgp_mime::PgpStructure inner_structure = inner ? pgp_mime::inspect(inner.get(), clear) : pgp_mime::NotPgp{};
    if (auto* signed_part = std::get_if<pgp_mime::Signed>(&inner_structure))
        report = checked(keys, signed_part->entity, signed_part->signature, sender);
    else if (decrypted->signature)
        report = signature_info(*decrypted->signature, sender);
    EncryptionInfo info;
    info.encrypted = true;
    info.decrypted = true;
    return Opened{std::move(clear), std::move(info), std::move(report)};
}

}  // namespace lw::crypto::pgp
