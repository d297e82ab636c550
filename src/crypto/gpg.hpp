// The OpenPGP key store: one folder, one binary file per certificate named
// by its fingerprint, and a marker per key whose SHA-1 self-signatures the
// owner accepted. Nothing is cached: every question reads the folder again.
#pragma once

#include "base/error.hpp"
#include "base/time.hpp"
#include "crypto/rnp.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::crypto::gpg {

// Loads OpenSSL's "legacy" and "default" providers once per process, so that
// keys protected with CAST5 or IDEA can be unlocked. Never fails; a
// provider that cannot be loaded is logged as a warning.
void enable_legacy_algorithms();

// Sets the permissions of `path` to `mode`; a failure is only a warning.
void restrict_to_owner(const std::filesystem::path& path, mode_t mode);

// The hexadecimal digits of a fingerprint, upper-cased; everything else dropped.
std::string normalize_fingerprint(std::string_view text);

// One "@", something before it, a "." after it, no white space, no angle bracket.
bool looks_like_an_address(std::string_view text);

// The address of a user id: the library's parse, else the text between the
// last "<" and the next ">", else the whole text; nothing unless it looks
// like an address.
std::optional<std::string> address_of_user_id(std::string_view user_id);

// One stored key as the store lists it.
struct KeyInfo {
    std::string fingerprint;              // primary key, upper-case hex
    std::vector<std::string> user_ids;    // every user id, as UTF-8 (invalid bytes replaced)
    std::vector<std::string> emails;      // lower-cased addresses of the self-signed user ids
    std::optional<std::string> user_id;   // the first user id
    time::Instant created;
    bool has_secret = false;              // some key carries usable secret material
    bool secret_protected = false;        // some such material is sealed by a passphrase
    bool can_sign = false;
    bool can_encrypt = false;
    bool signs_with_secret = false;       // a key that can sign carries its secret part
    bool sha1_accepted = false;
    bool sha1_would_help = false;         // accepting SHA-1 would give a capability now missing

    bool matches_email(std::string_view address) const;
};

// One certificate (a primary key with its subkeys and, when present, their
// secret parts), read under a policy into a library context of its own.
// Unlocking or changing it never touches the stored file.
class Certificate {
public:
    // The first certificate of `bytes` (binary or armoured).
    static Result<Certificate> parse(std::string bytes, rnp::Policy policy);

    const std::string& fingerprint() const { return fingerprint_; }
    rnp_ffi_t context() const { return ffi_.get(); }
    rnp_key_handle_t primary() const { return primary_.get(); }
    // The primary key first, then the subkeys in stored order.
    std::vector<rnp_key_handle_t> keys() const;
    bool has_secret() const;
    // The same certificate read again under another policy.
    Result<Certificate> reread(rnp::Policy policy) const;
    // Binary or armoured: with its secret packets, exactly as held, when it
    // has any and `with_secret`, else public packets only.
    Result<std::string> serialize(bool with_secret, bool armored) const;

private:
    Certificate() = default;
    rnp::Ffi ffi_;
    rnp::Key primary_;
    std::vector<rnp::Key> subkeys_;
    std::string fingerprint_;
    std::string bytes_;
};

// Why a key cannot sign or encrypt for an address.
inline constexpr std::string_view SHA1_REFRESH_ADVICE =
    "that key's self-signatures were made with SHA-1, which is no longer accepted for new trust decisions. Refresh "
    "them in GnuPG: `gpg --edit-key <the key>`, run `expire` (a blank answer means no expiry), then `key 1` and "
    "`expire` again -- expiring the primary alone leaves the subkey's old signature in place -- then `save`, export "
    "the key and import it here again. Or choose \"Use this key anyway\" to accept it as it is, for this key only";

// A key that can sign now, its secret open in memory; it lives as long as
// the certificate read for it.
struct SigningKeypair {
    Certificate certificate;
    rnp_key_handle_t key = nullptr;
};

class GpgKeyManager {
public:
    explicit GpgKeyManager(std::filesystem::path dir) : dir_(std::move(dir)) {}

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path key_path(std::string_view fingerprint) const;
    std::filesystem::path sha1_exception_path(std::string_view fingerprint) const;
    std::filesystem::path revocation_path(std::string_view fingerprint) const;
    bool sha1_accepted(std::string_view fingerprint) const;
    rnp::Policy policy_for(std::string_view fingerprint) const;

    // "No key here with fingerprint {}" (as given) for every failure.
    Result<Certificate> load_cert(std::string_view fingerprint) const;
    // Atomic owner-only write of the certificate with its secret parts.
    Result<void> store(const Certificate& certificate) const;
    // Every `.pgp` file that parses, own keys first, then by first user id
    // (bytes; none first) and fingerprint.
    Result<std::vector<KeyInfo>> list_keys() const;

    // Merges every certificate of `data` with its stored copy and stores it;
    // the fingerprints in the order of the data.
    Result<std::vector<std::string>> import_key(std::string_view data) const;

    // Makes a key pair for `user_id` (Ed25519 certification primary key,
    // Ed25519 signing subkey, Curve25519 encryption subkey, no expiry),
    // stores it and writes its revocation certificate beside it.
    Result<std::string> generate_key(const std::string& user_id, const std::optional<std::string>& passphrase) const;

    // The first key of the certificate that can sign now, opened with
    // `passphrase` when its secret is sealed.
    Result<SigningKeypair> signing_keypair(std::string_view fingerprint,
                                           const std::optional<std::string>& passphrase) const;
    // `data` as an armoured OpenPGP message to every usable encryption key
    // of the certificates, in order.
    Result<std::string> encrypt_armored(const std::vector<std::string>& fingerprints, std::string_view data) const;

    // Fitness, each from one fresh listing; none of them fails.
    std::optional<KeyInfo> signing_key_for(std::string_view address) const;
    std::optional<KeyInfo> encryption_key_for(std::string_view address) const;
    std::vector<KeyInfo> locked_keys() const;
    std::optional<std::string> signing_problem(std::string_view address) const;
    std::optional<std::string> encryption_problem(std::string_view address) const;

    // The same questions answered from a listing already made.
    static std::optional<KeyInfo> signing_key_in(const std::vector<KeyInfo>& keys, std::string_view address);
    static std::optional<KeyInfo> encryption_key_in(const std::vector<KeyInfo>& keys, std::string_view address);
    static std::vector<KeyInfo> locked_in(const std::vector<KeyInfo>& keys);
    std::optional<std::string> signing_problem_in(const std::vector<KeyInfo>& keys, std::string_view address) const;
    std::optional<std::string> encryption_problem_in(const std::vector<KeyInfo>& keys, std::string_view address) const;

private:
    std::filesystem::path dir_;
};

// Opens the secret part of `key` (a key of a certificate read from the
// store) with `passphrase`, in memory only; the library's error otherwise.
Result<void> unlock_secret(rnp_key_handle_t key, const std::string& passphrase);

// The certificate's first user id, else its fingerprint: its name in error texts.
std::string describe_cert(const Certificate& certificate);

// The first key of the certificate, primary first, whose public-key
// algorithm this build cannot use: its display name.
std::optional<std::string> unusable_encryption_algorithm(const Certificate& certificate);

}  // namespace lw::crypto::gpg
