// The OpenPGP key list of the preferences and the composer's question
// whether a message can be signed and encrypted.
#pragma once

#include "crypto/keys.hpp"
#include "ipc/command_table.hpp"

#include <optional>
#include <string>
#include <vector>

namespace lw::commands::crypto {

struct ImportKeyArgs {
    std::string key_data;
    std::optional<std::string> passphrase;
};
struct FingerprintArgs {
    std::string fingerprint;
};
struct GenerateKeyArgs {
    std::optional<std::string> name;
    std::string email;
    std::optional<std::string> passphrase;
};
struct ExportKeyArgs {
    std::string fingerprint;
    bool secret = false;
    std::string suggested_name;
};
struct ProtectKeyArgs {
    std::string fingerprint;
    std::optional<std::string> current_passphrase;
    std::string new_passphrase;
};
struct PassphraseArgs {
    std::string fingerprint;
    std::string passphrase;
};
struct Sha1ExceptionArgs {
    std::string fingerprint;
    bool accept = false;
};
struct AvailabilityArgs {
    std::string sender;
    std::vector<std::string> recipients;
};

// list_pgp_keys: every stored key with what it can do and why not.
runtime::Task<Result<std::vector<lw::crypto::keys::KeyRow>>> list_pgp_keys(const ipc::Call& call, ipc::NoArgs);
// import_pgp_key {keyData, passphrase?}: the imported fingerprints.
runtime::Task<Result<std::vector<std::string>>> import_pgp_key(const ipc::Call& call, ImportKeyArgs args);
// import_pgp_key_file: a key file picked in the open dialog; null when cancelled.
runtime::Task<Result<std::optional<std::vector<std::string>>>> import_pgp_key_file(const ipc::Call& call, ipc::NoArgs);
// delete_pgp_key {fingerprint}: the key, its SHA-1 marker and its passphrase.
runtime::Task<Result<std::nullptr_t>> delete_pgp_key(const ipc::Call& call, FingerprintArgs args);
// forget_pgp_passphrase {fingerprint}.
runtime::Task<Result<std::nullptr_t>> forget_pgp_passphrase(const ipc::Call& call, FingerprintArgs args);
// generate_pgp_key {name?, email, passphrase?}: the new fingerprint.
runtime::Task<Result<std::string>> generate_pgp_key(const ipc::Call& call, GenerateKeyArgs args);
// export_pgp_key {fingerprint, secret, suggestedName}: the path written, or null when cancelled.
runtime::Task<Result<std::optional<std::string>>> export_pgp_key(const ipc::Call& call, ExportKeyArgs args);
// protect_pgp_key {fingerprint, currentPassphrase?, newPassphrase}.
runtime::Task<Result<std::nullptr_t>> protect_pgp_key(const ipc::Call& call, ProtectKeyArgs args);
// remember_pgp_passphrase {fingerprint, passphrase}.
runtime::Task<Result<std::nullptr_t>> remember_pgp_passphrase(const ipc::Call& call, PassphraseArgs args);
// set_pgp_sha1_exception {fingerprint, accept}.
runtime::Task<Result<std::nullptr_t>> set_pgp_sha1_exception(const ipc::Call& call, Sha1ExceptionArgs args);
// pgp_availability {sender, recipients}.
runtime::Task<Result<lw::crypto::keys::Availability>> pgp_availability(const ipc::Call& call, AvailabilityArgs args);

}  // namespace lw::commands::crypto

namespace lw::storage::config {

namespace crypto_commands = commands::crypto;

template <>
inline constexpr auto fields_of<crypto_commands::ImportKeyArgs> = record("ImportKeyArgs",
    required("keyData", &crypto_commands::ImportKeyArgs::key_data),
    optional("passphrase", &crypto_commands::ImportKeyArgs::passphrase));
template <>
inline constexpr auto fields_of<crypto_commands::FingerprintArgs> =
    record("FingerprintArgs", required("fingerprint", &crypto_commands::FingerprintArgs::fingerprint));
template <>
inline constexpr auto fields_of<crypto_commands::GenerateKeyArgs> = record("GenerateKeyArgs",
    optional("name", &crypto_commands::GenerateKeyArgs::name),
    required("email", &crypto_commands::GenerateKeyArgs::email),
    optional("passphrase", &crypto_commands::GenerateKeyArgs::passphrase));
template <>
inline constexpr auto fields_of<crypto_commands::ExportKeyArgs> = record("ExportKeyArgs",
    required("fingerprint", &crypto_commands::ExportKeyArgs::fingerprint),
    required("secret", &crypto_commands::ExportKeyArgs::secret),
    required("suggestedName", &crypto_commands::ExportKeyArgs::suggested_name));
template <>
inline constexpr auto fields_of<crypto_commands::ProtectKeyArgs> = record("ProtectKeyArgs",
    required("fingerprint", &crypto_commands::ProtectKeyArgs::fingerprint),
    optional("currentPassphrase", &crypto_commands::ProtectKeyArgs::current_passphrase),
    required("newPassphrase", &crypto_commands::ProtectKeyArgs::new_passphrase));
template <>
inline constexpr auto fields_of<crypto_commands::PassphraseArgs> = record("PassphraseArgs",
    required("fingerprint", &crypto_commands::PassphraseArgs::fingerprint),
    required("passphrase", &crypto_commands::PassphraseArgs::passphrase));
template <>
inline constexpr auto fields_of<crypto_commands::Sha1ExceptionArgs> = record("Sha1ExceptionArgs",
    required("fingerprint", &crypto_commands::Sha1ExceptionArgs::fingerprint),
    required("accept", &crypto_commands::Sha1ExceptionArgs::accept));
template <>
inline constexpr auto fields_of<crypto_commands::AvailabilityArgs> = record("AvailabilityArgs",
    required("sender", &crypto_commands::AvailabilityArgs::sender),
    required("recipients", &crypto_commands::AvailabilityArgs::recipients));

}  // namespace lw::storage::config
