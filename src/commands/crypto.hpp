// The OpenPGP key list of the preferences and the composer's question
// whether a message can be signed and encrypted.
#pragma once

#include "ipc/command_table.hpp"

namespace lw::commands::crypto {

// list_pgp_keys: every stored key with what it can do and why not.
runtime::Task<Result<Json>> list_pgp_keys(const ipc::Call& call);
// import_pgp_key {keyData, passphrase?}: the imported fingerprints.
runtime::Task<Result<Json>> import_pgp_key(const ipc::Call& call);
// import_pgp_key_file: a key file picked in the open dialog; null when cancelled.
runtime::Task<Result<Json>> import_pgp_key_file(const ipc::Call& call);
// delete_pgp_key {fingerprint}: the key, its SHA-1 marker and its passphrase.
runtime::Task<Result<Json>> delete_pgp_key(const ipc::Call& call);
// forget_pgp_passphrase {fingerprint}.
runtime::Task<Result<Json>> forget_pgp_passphrase(const ipc::Call& call);
// generate_pgp_key {name?, email, passphrase?}: the new fingerprint.
runtime::Task<Result<Json>> generate_pgp_key(const ipc::Call& call);
// export_pgp_key {fingerprint, secret, suggestedName}: the path written, or null when cancelled.
runtime::Task<Result<Json>> export_pgp_key(const ipc::Call& call);
// protect_pgp_key {fingerprint, currentPassphrase?, newPassphrase}.
runtime::Task<Result<Json>> protect_pgp_key(const ipc::Call& call);
// remember_pgp_passphrase {fingerprint, passphrase}.
runtime::Task<Result<Json>> remember_pgp_passphrase(const ipc::Call& call);
// set_pgp_sha1_exception {fingerprint, accept}.
runtime::Task<Result<Json>> set_pgp_sha1_exception(const ipc::Call& call);
// pgp_availability {sender, recipients}.
runtime::Task<Result<Json>> pgp_availability(const ipc::Call& call);

}  // namespace lw::commands::crypto
