// The secret store: passwords, OAuth2 tokens and key passphrases, kept in
// the desktop keyring through the Secret Service (service "larkwhistle",
// user name = the key) and in a process-wide cache in memory.
//
// The cache holds secrets in non-pageable memory that is wiped when freed,
// so it never reaches the disk, not even through swap. Neither secrets nor
// their keys appear in log lines or error texts here.
#pragma once

#include "base/error.hpp"
#include "base/guarded.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lw::auth {

inline constexpr std::string_view kService = "larkwhistle";

// A secret held in non-pageable memory, wiped when the last copy goes.
// Copies share the one buffer.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text);
    // Takes over a SecretValue of the Secret Service client.
    static SecretText adopt(void* secret_value);

    std::string_view view() const { return text_; }
    std::string str() const { return std::string(text_); }

private:
    std::shared_ptr<void> value_;
    std::string_view text_;
};

// The Secret Service, as the store uses it: one entry per (service, key).
class SecretBackend {
public:
    virtual ~SecretBackend() = default;
    // The stored secret; std::nullopt when no entry exists; an error for
    // every other failure.
    virtual Result<std::optional<SecretText>> get(std::string_view key) = 0;
    // Stores the secret, replacing an older one.
    virtual Result<void> set(std::string_view key, const SecretText& secret) = 0;
    // Deletes the entry; a missing entry is success.
    virtual Result<void> remove(std::string_view key) = 0;
};

// The desktop keyring on the session bus, through libsecret.
std::unique_ptr<SecretBackend> secret_service_backend();

// A backend's answer when the entry sits in a keyring that stayed locked.
inline constexpr std::string_view kLockedKeyring = "the keyring that holds the entry is locked and was not unlocked";

// The cache in front of a backend.
class SecretStore {
public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;
    static constexpr int kAttempts = 3;
    static constexpr std::chrono::milliseconds kRetryPause{150};

    explicit SecretStore(std::unique_ptr<SecretBackend> backend, Sleep sleep = {});

    // The cached secret, else the stored one (then cached); std::nullopt
    // when nothing is stored under `key`. Blocks the calling thread for the
    // D-Bus calls and up to two pauses between attempts.
    Result<std::optional<std::string>> read(std::string_view key);
    Result<void> write(std::string_view key, std::string_view secret);
    Result<void> remove(std::string_view key);
    void remember(std::string_view key, std::string_view secret);

private:
    void remember(std::string_view key, SecretText secret);

    std::unique_ptr<SecretBackend> backend_;
    Sleep sleep_;
    Guarded<std::map<std::string, SecretText, std::less<>>> cache_;
};

// The process-wide store over the desktop keyring, created on first use.
SecretStore& process_store();

// The operations the rest of the program calls, on the process-wide store.
Result<std::optional<std::string>> read_secret(std::string_view key);
Result<void> write_secret(std::string_view key, std::string_view secret);
// Drops the key from the cache and deletes the stored entry; a missing
// entry is no error.
Result<void> remove_secret(std::string_view key);
// Puts a secret into the cache only, replacing an older value.
void remember(std::string_view key, std::string_view secret);

// Stored under "<account id>_oauth2_refresh".
Result<void> store_refresh_token(std::string_view account_id, std::string_view token);

// "pgp_<upper-case hex digits of the fingerprint>_passphrase"; every other
// character of the fingerprint is dropped.
std::string key_passphrase_id(std::string_view fingerprint);
Result<std::optional<std::string>> get_key_passphrase(std::string_view fingerprint);
Result<void> store_key_passphrase(std::string_view fingerprint, std::string_view passphrase);
Result<void> delete_key_passphrase(std::string_view fingerprint);

}  // namespace lw::auth
