// Checking signatures and decrypting received OpenPGP data with the keys of
// the key folder. Every call reads the folder afresh; nothing is cached and
// nothing is written.
#pragma once

#include "base/error.hpp"
#include "base/time.hpp"
#include "crypto/gpg.hpp"
#include "crypto/rnp.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::crypto::gpg {

// The outcome of checking the signatures of one message.
struct VerificationResult {
    std::optional<std::string> fingerprint;   // primary key of the good signer, upper-case hex
    std::optional<std::string> signer_email;  // that certificate's first user id
    std::optional<std::string> error;         // why no signature is good
    std::optional<time::Instant> signed_at;
    bool valid = false;
    bool unknown_key = false;
    // The addresses of the good signer's self-signed user ids, lower-cased:
    // what decides whether the signer is the message's sender.
    std::vector<std::string> signer_addresses;
};

// Why one signature is not good.
enum class SignatureFault { MissingKey, UnboundKey, BadKey, BadSignature, Malformed, Unknown, Expired, WeakHash };

std::string describe_verification_error(SignatureFault fault);

// Checks a detached signature over exactly `entity`: the first good
// signature wins; without one, the last failure is the reason ("No
// signature found" when there was none). The library's error when the
// signature data cannot be read at all.
Result<VerificationResult> verify_detached_with(const std::filesystem::path& dir, std::string_view entity,
                                                std::string_view signature, rnp::Policy policy);

struct Decrypted {
    std::string plaintext;
    // Signatures inside the OpenPGP message: the last good one, else the
    // first failure; none when it carries no signature.
    std::optional<VerificationResult> signature;
};

// How much plaintext one decryption may give back; past either bound it
// stops at once and fails with TOO_LARGE or EXPANDS_TOO_FAR.
struct DecryptionLimits {
    static constexpr std::uint64_t kMiB = 1024 * 1024;
    std::uint64_t max_bytes = 256 * kMiB;
    // Beyond `ratio_floor`, the plaintext may be at most `max_ratio` times
    // the size of the encrypted data: compressed mail shrinks a few times,
    // a compression bomb by hundreds, and is stopped long before the cap.
    std::uint64_t max_ratio = 100;
    std::uint64_t ratio_floor = 16 * kMiB;
};

// Decrypts `payload` (binary or armoured) with the secret keys of the key
// folder, unlocking protected ones with any of `passphrases`. Data without
// integrity protection, or whose integrity check fails, is never returned.
// The plaintext is written into memory as it is decrypted and never grows
// past the limits.
Result<Decrypted> decrypt_message(const std::filesystem::path& dir, std::string_view payload,
                                  const std::vector<std::string>& passphrases, const DecryptionLimits& limits = {});

// The texts of a decryption that found no key to open the message.
inline constexpr std::string_view NOT_ENCRYPTED_TO_YOU = "This message isn't encrypted to any key you hold";
inline constexpr std::string_view PASSPHRASE_MISSING =
    "This message is encrypted to a key of yours, but the passphrase for it wasn't available";
inline constexpr std::string_view HIDDEN_AND_LOCKED =
    "This message doesn't say who it was sent to, and none of your keys could be unlocked to try it";
inline constexpr std::string_view NO_INTEGRITY =
    "This message was encrypted without integrity protection, so it could have been altered on the way. It is not "
    "shown decrypted";
inline constexpr std::string_view INTEGRITY_FAILED =
    "This message failed its integrity check: it was altered after it was encrypted, so it is not shown decrypted";
// "{}" is the limit in MiB.
inline constexpr std::string_view TOO_LARGE =
    "This message is too large to open: decrypted, it holds more than {} MiB (the limit is max_decrypted_mib in "
    "config.toml)";
// "{}" is the largest ratio.
inline constexpr std::string_view EXPANDS_TOO_FAR =
    "This message is too large to open: decrypted, it grows to more than {} times its size, as a compression bomb "
    "does";
inline constexpr std::string_view NOT_REALLY_ENCRYPTED =
    "The encrypted part of this message holds no encrypted data, so it is not shown as decrypted";

}  // namespace lw::crypto::gpg
