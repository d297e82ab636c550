#include "crypto/open.hpp"

#include "auth/mod.hpp"
#include "base/ascii.hpp"
#include "base/log.hpp"
#include "mail.hpp"
#include "mend.hpp"
#include "pgp_mime.hpp"
#include "read_message.hpp"
#include "utf8.hpp"

#include <gmime/gmime.h>

#include <algorithm>

namespace lw::crypto::pgp {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::email::pgp";

using email::types::EncryptionInfo;
using email::types::LockedKey;
using email::types::SignatureInfo;

void add_mailboxes(InternetAddressList* list, std::vector<std::string>& out) {
    if (list == nullptr) return;
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            add_mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
            out.push_back(addr != nullptr ? utf8::to_lower_full(utf8::trim(addr)) : std::string());
        }
    }
}

// Every mailbox of every From header of the message, lower-cased: the
// senders the reader shows. A From header that names no mailbox adds an
// empty text, which no key carries.
std::vector<std::string> senders_of(GMimeMessage* message) {
    std::vector<std::string> out;
    if (message == nullptr) return out;
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    for (int i = 0; headers != nullptr && i < g_mime_header_list_get_count(headers); ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* name = g_mime_header_get_name(header);
        if (name == nullptr || !ascii::iequals(name, "From")) continue;
        const size_t before = out.size();
        const char* value = g_mime_header_get_raw_value(header);
        gmime::Ref<InternetAddressList> list(value != nullptr ? internet_address_list_parse(nullptr, value) : nullptr);
        add_mailboxes(list.get(), out);
        if (out.size() == before) out.emplace_back();
    }
    return out;
}

std::vector<std::string> senders_of(std::string_view shown) {
    auto message = mail::parse_message(shown);
    return senders_of(message.get());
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

// The bytes as the reader reads them: parse_message mends them so first
// (mail::mended_before_parsing), and the checks start from the same bytes.
std::string mended(std::string bytes) {
    if (auto fixed = mail::mended_before_parsing(bytes)) return std::move(*fixed);
    return bytes;
}

Result<gpg::VerificationResult> verified(const gpg::GpgKeyManager& keys, std::string_view entity,
                                         std::string_view signature) {
    auto first = gpg::verify_detached_with(keys.dir(), entity, signature, rnp::Policy{false});
    if (first.ok() && !first->valid) {
        // A signer whose own key is bound with SHA-1 self-signatures counts
        // only when the user accepted SHA-1 for that key.
        auto second = gpg::verify_detached_with(keys.dir(), entity, signature, rnp::Policy{true});
        if (second.ok() && second->valid && second->fingerprint && keys.sha1_accepted(*second->fingerprint))
            return second;
    }
    return first;
}

// A verification as the reader is told it: a good signature counts only
// for a message it wholly covers and whose every sender its key carries.
SignatureInfo report(const Result<gpg::VerificationResult>& verification, const std::vector<std::string>& senders,
                     bool whole) {
    SignatureInfo out;
    if (!verification.ok()) {
        out.error = verification.error().message();
        return out;
    }
    const gpg::VerificationResult& result = *verification;
    out.valid = result.valid;
    out.signer_email = result.signer_email;
    out.error = result.error;
    out.unknown_key = result.unknown_key;
    if (result.signed_at) out.signed_at = time::rfc3339(*result.signed_at);
    if (!out.valid) return out;

    const std::string signer = result.signer_email.value_or(result.fingerprint.value_or("an unnamed key"));
    auto carried = [&](const std::string& address) {
        return !address.empty() &&
               std::find(result.signer_addresses.begin(), result.signer_addresses.end(), address) !=
                   result.signer_addresses.end();
    };
    auto stranger = std::find_if_not(senders.begin(), senders.end(), carried);
    if (senders.empty()) {
        out.valid = false;
        out.error = fmt::format("Signed by {}, but the message names no sender to compare it with", signer);
    } else if (stranger != senders.end()) {
        out.valid = false;
        out.not_sender = true;
        out.error = stranger->empty()
                        ? fmt::format("Signed by {}, but one of the message's senders has no address to compare "
                                      "it with",
                                      signer)
                        : fmt::format("Signed by {}, whose key does not carry the sender's address {}", signer,
                                      *stranger);
    }
    if (!whole) {
        out.valid = false;
        out.partial = true;
        if (!out.error)
            out.error = fmt::format("Signed by {}, but the signature covers only part of this message: the rest "
                                    "was not signed",
                                    signer);
    }
    return out;
}

// A PGP/MIME signed message (`message`, as the reader reads it) opened:
// a signature over the whole message is shown over exactly what it
// signed, the outer headers and the signed entity; one over part of it
// leaves the message as it is and never counts.
Opened opened_signed(const gpg::GpgKeyManager& keys, std::string message, const pgp_mime::Signed& part,
                     std::optional<EncryptionInfo> encryption) {
    auto verification = verified(keys, part.entity, part.signature);
    std::string shown = part.whole ? mended(rebuild_clear_message(message, part.entity)) : std::move(message);
    SignatureInfo info = report(verification, senders_of(shown), part.whole);
    return Opened{std::move(shown), std::move(encryption), std::move(info)};
}

// What the reader shows of an encrypted message: `entity` (the decrypted
// one, or the encrypted one it could not open), and the parts a sender or
// anyone on the way put beside the ciphertext, as attachments, so that
// none of them passes for the message's text.
std::string with_outside(std::string_view entity, const pgp_mime::Encrypted& encrypted) {
    if (encrypted.outside.empty()) return std::string(entity);
    return pgp_mime::with_parts_attached(entity, encrypted.outside);
}

}  // namespace

SignatureInfo check(const gpg::GpgKeyManager& keys, std::string_view entity, std::string_view signature,
                    const std::vector<std::string>& senders, bool whole) {
    return report(verified(keys, entity, signature), senders, whole);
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

Opened open(const gpg::GpgKeyManager& keys, std::string raw, const gpg::DecryptionLimits& limits) {
    // The checks read the message exactly as the reader will.
    raw = mended(std::move(raw));
    auto message = mail::parse_message(raw);
    if (!message) return Opened{std::move(raw), std::nullopt, std::nullopt};
    pgp_mime::PgpStructure structure = pgp_mime::inspect(message.get(), raw);
    if (std::holds_alternative<pgp_mime::NotPgp>(structure))
        return Opened{std::move(raw), std::nullopt, std::nullopt, std::move(message)};
    message.reset();
    if (auto* signed_part = std::get_if<pgp_mime::Signed>(&structure))
        return opened_signed(keys, std::move(raw), *signed_part, std::nullopt);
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

    auto decrypted = gpg::decrypt_message(keys.dir(), encrypted->payload, passphrases, limits);
    std::fill(passphrases.begin(), passphrases.end(), std::string());
    if (!decrypted.ok()) {
        const std::string reason = decrypted.error().message();
        LW_WARN("Could not decrypt a message: {}", reason);
        EncryptionInfo info;
        info.encrypted = true;
        info.decrypted = false;
        info.error = reason;
        info.unencrypted_parts = std::uint32_t(encrypted->outside.size());
        for (const gpg::KeyInfo& key : gpg::GpgKeyManager::locked_in(stored))
            info.locked_keys.push_back(LockedKey{key.fingerprint, key.user_id.value_or(key.fingerprint)});
        if (encrypted->outside.empty()) return Opened{std::move(raw), std::move(info), std::nullopt};
        std::string shown = mended(rebuild_clear_message(raw, with_outside(encrypted->sealed, *encrypted)));
        return Opened{std::move(shown), std::move(info), std::nullopt};
    }
    // Only the message's own header lines go above the decrypted entity:
    // `raw` ends its header block where the reader does.
    std::string clear = mended(rebuild_clear_message(raw, with_outside(decrypted->plaintext, *encrypted)));
    decrypted->plaintext = std::string();
    EncryptionInfo info;
    info.encrypted = true;
    info.decrypted = true;
    info.unencrypted_parts = std::uint32_t(encrypted->outside.size());

    auto inner = mail::parse_message(clear);
    pgp_mime::PgpStructure inner_structure = inner ? pgp_mime::inspect(inner.get(), clear) : pgp_mime::NotPgp{};
    if (auto* signed_part = std::get_if<pgp_mime::Signed>(&inner_structure)) {
        inner.reset();
        return opened_signed(keys, std::move(clear), *signed_part, std::move(info));
    }
    std::optional<SignatureInfo> signature;
    // A signature inside the OpenPGP message covers the whole entity, and
    // none of the parts outside it.
    if (decrypted->signature)
        signature = report(*decrypted->signature, senders_of(inner.get()), encrypted->outside.empty());
    return Opened{std::move(clear), std::move(info), std::move(signature)};
}

}  // namespace lw::crypto::pgp
