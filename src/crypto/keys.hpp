// What the key commands do with the key store and the keyring: the rows of
// the key list, importing with a passphrase, deleting, protecting and
// unlocking keys, the SHA-1 exception and the availability of signing and
// encryption for a message. The command file only reads arguments and
// shows dialogs.
#pragma once

#include "app_handle.hpp"
#include "crypto/gpg.hpp"
#include "storage/config/fields.hpp"

#include <optional>
#include <string>
#include <vector>

namespace lw::crypto::keys {

// A stored key as the key list shows it: what it can do, whether its
// passphrase is kept, and why it cannot be used where it cannot.
struct KeyRow {
    std::string fingerprint;
    std::optional<std::string> user_id;
    std::vector<std::string> user_ids;
    std::vector<std::string> emails;
    std::string created;  // RFC 3339
    bool has_secret = false;
    bool can_sign = false;
    bool can_encrypt = false;
    bool passphrase_stored = false;
    bool needs_passphrase = false;
    bool unprotected = false;
    bool sha1_accepted = false;
    bool sha1_would_help = false;
    std::optional<std::string> problem;
};

// A recipient whose key is here but cannot encrypt, and why.
struct UnusableKey {
    std::string address;
    std::string reason;
};

// Whether a message can be signed and encrypted, and what stands in the way.
struct Availability {
    bool can_sign = false;
    bool can_encrypt = false;
    std::vector<std::string> missing_keys;
    std::vector<UnusableKey> unusable_keys;
    bool signing_key_locked = false;
    std::optional<std::string> signing_key_fingerprint;
    std::optional<std::string> signing_problem;
};

// One row per stored key, in listing order.
Result<std::vector<KeyRow>> list_rows(const gpg::GpgKeyManager& store);

// Imports the key data. A passphrase is stored only under the imported keys
// whose sealed secret it opens; it is tried, never stored blindly.
Result<std::vector<std::string>> import(const gpg::GpgKeyManager& store, std::string_view data,
                                        const std::optional<std::string>& passphrase);

// The largest key file the import dialog reads.
inline constexpr uintmax_t MAX_KEY_FILE = 16u * 1024u * 1024u;
// The bytes of a picked key file (binary or armoured): "That file is too
// large to be an OpenPGP key", or "Could not read that file: {}".
Result<std::string> read_key_file(const std::filesystem::path& path);

// Removes the key file, its SHA-1 marker and its stored passphrase.
Result<void> delete_key(const gpg::GpgKeyManager& store, std::string_view fingerprint);

// The armoured key, public or with its (still sealed) secret parts.
Result<std::string> export_armored(const gpg::GpgKeyManager& store, std::string_view fingerprint, bool secret);
// Writes an exported key; owner-only when it holds secret parts.
Result<void> write_export(const std::filesystem::path& path, std::string_view text, bool secret);

// "{name} <{address}>" or the address alone; generates, stores, keeps the
// passphrase in the keyring. Answers the fingerprint.
Result<std::string> generate(const gpg::GpgKeyManager& store, const std::optional<std::string>& name,
                             std::string_view email, const std::optional<std::string>& passphrase);

// Seals every secret part with `new_passphrase` (opening sealed ones with
// `current`) and remembers it.
Result<void> protect(const gpg::GpgKeyManager& store, std::string_view fingerprint,
                     const std::optional<std::string>& current, const std::string& new_passphrase);

// Tries the passphrase on the key's sealed secrets; stores it when one opens.
Result<void> remember_passphrase(const gpg::GpgKeyManager& store, std::string_view fingerprint,
                                 const std::string& passphrase);

// Creates or removes the key's SHA-1 marker.
Result<void> set_sha1_exception(const gpg::GpgKeyManager& store, std::string_view fingerprint, bool accept);

// Whether a message from `sender` to `recipients` can be signed and
// encrypted, and why not.
Availability availability(const gpg::GpgKeyManager& store, std::string_view sender,
                          const std::vector<std::string>& recipients);

}  // namespace lw::crypto::keys

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<crypto::keys::KeyRow> = record("PgpKey",
    required("fingerprint", &crypto::keys::KeyRow::fingerprint),
    optional("userId", &crypto::keys::KeyRow::user_id),
    required("userIds", &crypto::keys::KeyRow::user_ids),
    required("emails", &crypto::keys::KeyRow::emails),
    required("created", &crypto::keys::KeyRow::created),
    required("hasSecret", &crypto::keys::KeyRow::has_secret),
    required("canSign", &crypto::keys::KeyRow::can_sign),
    required("canEncrypt", &crypto::keys::KeyRow::can_encrypt),
    required("passphraseStored", &crypto::keys::KeyRow::passphrase_stored),
    required("needsPassphrase", &crypto::keys::KeyRow::needs_passphrase),
    required("unprotected", &crypto::keys::KeyRow::unprotected),
    required("sha1Accepted", &crypto::keys::KeyRow::sha1_accepted),
    required("sha1WouldHelp", &crypto::keys::KeyRow::sha1_would_help),
    optional("problem", &crypto::keys::KeyRow::problem));
template <>
inline constexpr auto fields_of<crypto::keys::UnusableKey> = record("UnusableKey",
    required("address", &crypto::keys::UnusableKey::address),
    required("reason", &crypto::keys::UnusableKey::reason));
template <>
inline constexpr auto fields_of<crypto::keys::Availability> = record("PgpAvailability",
    required("canSign", &crypto::keys::Availability::can_sign),
    required("canEncrypt", &crypto::keys::Availability::can_encrypt),
    required("missingKeys", &crypto::keys::Availability::missing_keys),
    required("unusableKeys", &crypto::keys::Availability::unusable_keys),
    required("signingKeyLocked", &crypto::keys::Availability::signing_key_locked),
    optional("signingKeyFingerprint", &crypto::keys::Availability::signing_key_fingerprint),
    optional("signingProblem", &crypto::keys::Availability::signing_problem));

}  // namespace lw::storage::config
