// What the key commands do with the key store and the keyring: the rows of
// the key list, importing with a passphrase, deleting, protecting and
// unlocking keys, the SHA-1 exception and the availability of signing and
// encryption for a message. The command file only reads arguments and
// shows dialogs.
#pragma once

#include "app_handle.hpp"
#include "crypto/gpg.hpp"

#include <optional>
#include <string>
#include <vector>

namespace lw::crypto::keys {

// One row per stored key, in listing order (fields of `PgpKey`).
Result<Json> list_rows(const gpg::GpgKeyManager& store);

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
// encrypted, and why not (fields of `PgpAvailability`).
Json availability(const gpg::GpgKeyManager& store, std::string_view sender, const std::vector<std::string>& recipients);

}  // namespace lw::crypto::keys
