// The OpenPGP key store: what the application state sets up at start.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace lw::crypto::gpg {

// Loads OpenSSL's "legacy" and "default" providers once per process, so that
// keys protected with CAST5 or IDEA can be unlocked. Never fails; a
// provider that cannot be loaded is logged as a warning.
void enable_legacy_algorithms();

// Sets the permissions of `path` to `mode`; a failure is only a warning.
void restrict_to_owner(const std::filesystem::path& path, mode_t mode);

// The key folder (one file per key).
struct GpgKeyManager {
    std::filesystem::path keys_folder;
};

}  // namespace lw::crypto::gpg
