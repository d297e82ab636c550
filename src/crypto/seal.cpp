/*
 * Seals outgoing mail with the OpenPGP library, from picking keys to returning armoured text. The
 * prepare step comes first: it turns the sender's and recipients' addresses into fingerprints and
 * puts them, with any stored passphrase, into a GpgSealer. The sealer's sign and encrypt then go
 * back to the key manager, which loads the certificates on each call and judges there which of
 * their keys may be used. The sealer holds only a pointer to the manager, so the manager has to
 * outlive it.
 */
#include "crypto/seal.hpp"

#include "auth/mod.hpp"
#include "utf8.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <rnp/rnp_err.h>

#include <algorithm>
#include <memory>

namespace lw::crypto {
namespace {

// Owners for the library's operation handles, so that an early return from a failed step still
// releases the operation.
struct SignDeleter {
    void operator()(rnp_op_sign_t op) const { rnp_op_sign_destroy(op); }
};
struct EncryptDeleter {
    void operator()(rnp_op_encrypt_t op) const { rnp_op_encrypt_destroy(op); }
};

Result<void> check(rnp_result_t code) {
    if (code != RNP_SUCCESS) return Error(rnp::describe(code));
    return {};
}

// Encryption here is of mail: a key flagged for storage alone does not count.
bool allows(rnp_key_handle_t key, const char* usage) {
    bool allowed = false;
    // A query that fails counts as a refusal.
    if (rnp_key_allows_usage(key, usage, &allowed) != RNP_SUCCESS || !allowed) return false;
    // Wrapped in a string_view because comparing the bare pointers would compare addresses, not
    // text.
    return std::string_view(usage) != "encrypt" || rnp::encrypts_communications(key);
}

bool supported_algorithm(const std::string& name) {
    bool supported = false;
    return rnp_supports_feature(RNP_FEATURE_PK_ALG, name.c_str(), &supported) == RNP_SUCCESS && supported;
}

// Validly bound under the certificate's policy, alive, not revoked, of an
// algorithm this build has, and flagged for `usage`.
bool usable_now(rnp_key_handle_t key, const char* usage) {
    return rnp::flag(key, rnp_key_is_valid) && !rnp::flag(key, rnp_key_is_revoked) && allows(key, usage) &&
           supported_algorithm(rnp::algorithm(key));
}

// Armour as the library writes it, with LF line ends: the builder makes
// them CR LF.
std::string with_lf(std::string text) {
    // The remove call shifts the kept characters forward and erase cuts off the leftover tail.
    // Every CR goes, wherever it stands.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

}  // namespace

namespace gpg {

// A name for error messages: the first user id with invalid UTF-8 replaced, or the fingerprint
// when there is none to read.
std::string describe_cert(const Certificate& certificate) {
    char* text = nullptr;
    if (rnp_key_get_uid_at(certificate.primary(), 0, &text) == RNP_SUCCESS && text != nullptr)
        return utf8::lossy(rnp::take(text));
    return certificate.fingerprint();
}

// Narrows the certificate's keys in two steps, first to those that may sign and then to those
// whose secret is here, so that each failure gets its own message.
Result<SigningKeypair> GpgKeyManager::signing_keypair(std::string_view fingerprint,
                                                      const std::optional<std::string>& passphrase) const {
    LW_TRY(Certificate cert, load_cert(fingerprint));
    std::vector<rnp_key_handle_t> signers;
    if (!rnp::flag(cert.primary(), rnp_key_is_revoked))
        for (rnp_key_handle_t key : cert.keys())
            if (usable_now(key, "sign")) signers.push_back(key);
    if (signers.empty()) return Error("That key cannot sign");
    // The first that holds its secret: a primary key that may sign but whose
    // secret stays offline (gpg's default key, its secret exported as a
    // stub) signs through its signing subkey.
    auto held = std::find_if(signers.begin(), signers.end(), rnp::usable_secret);
    if (held == signers.end()) return Error("There is no secret key here to sign with");
    rnp_key_handle_t chosen = *held;
    // A protected key that is already unlocked goes straight through and needs no passphrase.
    if (rnp::flag(chosen, rnp_key_is_protected) && rnp::flag(chosen, rnp_key_is_locked)) {
        if (!passphrase || passphrase->empty())
            return Error("That key is protected by a passphrase, and none was available");
        if (!unlock_secret(chosen, *passphrase).ok()) return Error("Wrong passphrase for that key");
    }
    // The handle is one of the certificate's own, so the two travel together; sign also needs the
    // certificate's context.
    return SigningKeypair{std::move(cert), chosen};
}

// Loads every certificate, picks its encryption keys, gathers the certificates in one new context
// and encrypts there. One recipient that cannot be served fails the whole call, so nobody is
// dropped silently.
Result<std::string> GpgKeyManager::encrypt_armored(const std::vector<std::string>& fingerprints,
                                                   std::string_view data) const {
    if (fingerprints.empty()) return Error("No recipients to encrypt to");
    std::vector<Certificate> certs;
    bool any_sha1 = false;
    for (const std::string& fpr : fingerprints) {
        LW_TRY(Certificate cert, load_cert(fpr));
        // The encrypting context has a single policy for all certificates, so one that relies on
        // SHA-1 is enough to make that context accept it.
        any_sha1 = any_sha1 || sha1_accepted(cert.fingerprint());
        certs.push_back(std::move(cert));
    }
    // Each certificate's keys are judged under its own policy; the context
    // that encrypts only has to hold the keys chosen.
    std::vector<std::string> chosen;
    for (const Certificate& cert : certs) {
        if (rnp::flag(cert.primary(), rnp_key_is_revoked))
            return Error::format("The key {} has been revoked and must not be used", describe_cert(cert));
        // Every usable encryption key of a certificate is taken, not just the first. If the count
        // was 2 before the loop and is still 2 after it, this certificate added none.
        size_t before = chosen.size();
        for (rnp_key_handle_t key : cert.keys())
            if (usable_now(key, "encrypt")) chosen.push_back(rnp::fingerprint(key));
        if (chosen.size() == before)
            return Error::format("The key {} has no usable encryption subkey", describe_cert(cert));
    }
    LW_TRY(rnp::Ffi ffi, rnp::context(rnp::Policy{any_sha1}));
    for (const Certificate& cert : certs) {
        LW_TRY(std::string public_part, cert.serialize(false, false));
        // The reader borrows public_part, which is declared before it and therefore destroyed
        // after it.
        LW_TRY(rnp::Input input, rnp::input_from(public_part));
        LW_TRY_VOID(rnp::import_next(ffi.get(), input.get()));
    }

    LW_TRY(rnp::Input input, rnp::input_from(data));
    std::string armored;
    // Base64 turns 3 octets into 4; the second term leaves room for line ends and the last is a
    // fixed allowance. For 3200 octets this reserves 4266 + 100 + 4096 = 8462. A low estimate
    // costs only a reallocation.
    armored.reserve(data.size() * 4 / 3 + data.size() / 32 + 4096);
    LW_TRY(rnp::Output output, rnp::output_to(armored));
    rnp_op_encrypt_t raw = nullptr;
    LW_TRY_VOID(check(rnp_op_encrypt_create(&raw, ffi.get(), input.get(), output.get())));
    // Declared after the context, input and output, so on an early return the operation is
    // destroyed before the things it works on.
    std::unique_ptr<rnp_op_encrypt_st, EncryptDeleter> op(raw);
    std::vector<rnp::Key> recipients;
    for (const std::string& fpr : chosen) {
        rnp::Key key = rnp::locate(ffi.get(), fpr);
        // An import that found no certificate is not an error in the loop above; it shows up here
        // as a missing key.
        if (!key) return Error::format("The key {} could not be read back for encryption", fpr);
        LW_TRY_VOID(check(rnp_op_encrypt_add_recipient(op.get(), key.get())));
        // Keeps the handle alive until the operation has run.
        recipients.push_back(std::move(key));
    }
    LW_TRY_VOID(check(rnp_op_encrypt_set_armor(op.get(), true)));
    LW_TRY_VOID(check(rnp_op_encrypt_set_cipher(op.get(), "AES256")));
    // Version 1 SEIPD with its modification detection code: the one
    // integrity-protected container every OpenPGP program reads.
    LW_TRY_VOID(check(rnp_op_encrypt_set_aead(op.get(), "None")));
    LW_TRY_VOID(check(rnp_op_encrypt_set_compression(op.get(), "Uncompressed", 0)));
    LW_TRY_VOID(check(rnp_op_encrypt_set_file_name(op.get(), "")));
    LW_TRY_VOID(check(rnp_op_encrypt_set_file_mtime(op.get(), 0)));
    LW_TRY_VOID(check(rnp_op_encrypt_execute(op.get())));
    // The operation goes before the output it writes to, and the output before armored is moved
    // from, because the output writes into that string.
    op.reset();
    output.reset();
    return with_lf(std::move(armored));
}

}  // namespace gpg

namespace pgp {

// Makes a detached signature: the result holds the signature alone, so the entity must be sent
// exactly as it was passed in.
Result<std::string> GpgSealer::sign(std::string_view entity) {
    if (!signing_) return Error("No signing key was selected");
    LW_TRY(gpg::SigningKeypair pair, manager_->signing_keypair(signing_->first, signing_->second));
    LW_TRY(rnp::Input input, rnp::input_from(entity));
    std::string armored;
    LW_TRY(rnp::Output output, rnp::output_to(armored));
    rnp_op_sign_t raw = nullptr;
    // The operation uses the context the key was loaded into, since the key handle belongs to that
    // one.
    LW_TRY_VOID(check(rnp_op_sign_detached_create(&raw, pair.certificate.context(), input.get(), output.get())));
    std::unique_ptr<rnp_op_sign_st, SignDeleter> op(raw);
    rnp_op_sign_signature_t signature = nullptr;
    LW_TRY_VOID(check(rnp_op_sign_add_signature(op.get(), pair.key, &signature)));
    // Must agree with micalg in the class, which announces pgp-sha512 to the recipient.
    LW_TRY_VOID(check(rnp_op_sign_signature_set_hash(signature, "SHA512")));
    LW_TRY_VOID(check(rnp_op_sign_set_armor(op.get(), true)));
    LW_TRY_VOID(check(rnp_op_sign_execute(op.get())));
    op.reset();
    output.reset();
    return with_lf(std::move(armored));
}

Result<std::string> GpgSealer::encrypt(std::string_view data) { return manager_->encrypt_armored(encrypt_to_, data); }

Result<GpgSealer> prepare(const gpg::GpgKeyManager& manager, std::string_view sender,
                          const std::vector<std::string>& recipients, bool sign, bool encrypt) {
    std::optional<GpgSealer::Signing> signing;
    if (sign) {
        auto key = manager.signing_key_for(sender);
        if (!key)
            return Error::format("There is no OpenPGP secret key for {}. Generate or import one under Preferences → "
                                 "Security before signing.",
                                 sender);
        // A missing passphrase is no error yet: signing_keypair complains only if the key turns
        // out to be locked.
        auto stored = auth::get_key_passphrase(key->fingerprint);
        std::optional<std::string> passphrase;
        // A keyring that cannot be read is the same as nothing stored.
        if (stored.ok() && stored->has_value()) passphrase = **stored;
        signing = GpgSealer::Signing{key->fingerprint, std::move(passphrase)};
    }
    std::vector<std::string> encrypt_to;
    if (encrypt) {
        // Two addresses may share one key; it is kept once, in the order first seen.
        auto add = [&](const std::string& fpr) {
            if (std::find(encrypt_to.begin(), encrypt_to.end(), fpr) == encrypt_to.end()) encrypt_to.push_back(fpr);
        };
        // Collects all addresses without a key before failing, so that one message names them all.
        std::vector<std::string> missing;
        for (const std::string& address : recipients) {
            if (auto key = manager.encryption_key_for(address))
                add(key->fingerprint);
            else
                missing.push_back(address);
        }
        if (!missing.empty())
            return Error::format("No OpenPGP key for {}. Import their public key under Preferences → Security, or send "
                                 "this message unencrypted.",
                                 fmt::join(missing, ", "));
        // The sender's own key is added so that they can read their sent copy. Having none does
        // not stop the message.
        if (auto own = manager.encryption_key_for(sender)) add(own->fingerprint);
        // Reached with an empty list only when there were no recipients and the sender has no key
        // either.
        if (encrypt_to.empty()) return Error("There is nobody to encrypt this message to.");
    }
    return GpgSealer(manager, std::move(encrypt_to), std::move(signing));
}

}  // namespace pgp
}  // namespace lw::crypto
