// Thin owning wrappers around the OpenPGP library's handles, and the few
// steps every key operation shares: a library context with the program's
// signature policy, reading certificates from bytes and writing them back.
#pragma once

#include "base/error.hpp"

#include <rnp/rnp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::crypto::rnp {

struct FfiDeleter {
    void operator()(rnp_ffi_t ffi) const { rnp_ffi_destroy(ffi); }
};
struct KeyDeleter {
    void operator()(rnp_key_handle_t key) const { rnp_key_handle_destroy(key); }
};
struct InputDeleter {
    void operator()(rnp_input_t input) const { rnp_input_destroy(input); }
};
struct OutputDeleter {
    void operator()(rnp_output_t output) const { rnp_output_destroy(output); }
};
using Ffi = std::unique_ptr<rnp_ffi_st, FfiDeleter>;
using Output = std::unique_ptr<rnp_output_st, OutputDeleter>;
using Key = std::unique_ptr<rnp_key_handle_st, KeyDeleter>;
using Input = std::unique_ptr<rnp_input_st, InputDeleter>;

// A reader over `bytes`, which must outlive it.
Result<Input> input_from(std::string_view bytes);

// A writer that appends to `sink`, which must outlive it: the output grows
// in one buffer of the caller's, never copied.
Result<Output> output_to(std::string& sink);

// Which signatures over keys count. The strict policy refuses SHA-1 in
// self-signatures whatever their date; accepting SHA-1 lifts that for key
// signatures only, never for signatures over messages.
struct Policy {
    bool accept_sha1 = false;
};

// A library string, freed after copying.
std::string take(char* text);

// The library's text for a result code ("Bad password", ...).
std::string describe(rnp_result_t code);

// A fresh context with `policy`; its diagnostics go nowhere.
Result<Ffi> context(Policy policy);

// Reads the next certificate (a primary key with its subkeys) of `input`
// into `ffi`: its primary fingerprint (upper-case hex), nothing at the end of
// the data, or the library's error.
Result<std::optional<std::string>> import_next(rnp_ffi_t ffi, rnp_input_t input);

// The key of a fingerprint in `ffi`.
Key locate(rnp_ffi_t ffi, std::string_view fingerprint);

// The subkeys of a primary key, in stored order.
std::vector<Key> subkeys(rnp_key_handle_t primary);

// The key and its subkeys as OpenPGP bytes: with every secret packet the
// context holds when `secret`, else public packets only; ASCII armour when
// `armored`.
Result<std::string> export_key(rnp_key_handle_t primary, bool secret, bool armored);

// Plain facts of one key.
std::string fingerprint(rnp_key_handle_t key);
std::string algorithm(rnp_key_handle_t key);
bool flag(rnp_key_handle_t key, rnp_result_t (*query)(rnp_key_handle_t, bool*));
// The key carries secret material that can be used here (a stub left by an
// export of subkeys only, or a key on a smartcard, carries none).
bool usable_secret(rnp_key_handle_t key);
// Whether the key may encrypt mail: the key-flags octet of its newest valid
// self-signature has the flag for communications (0x04). A key flagged for
// storage encryption alone may not; one whose binding carries no key flags
// goes by its algorithm, as the library's own usage test does.
bool encrypts_communications(rnp_key_handle_t key);

// The key's protection cipher in the library's spelling, when sealed.
std::optional<std::string> protection_cipher(rnp_key_handle_t key);

// A display name of a public-key or symmetric algorithm of the library.
std::string algorithm_display_name(std::string_view name);
std::string cipher_display_name(std::string_view name);

}  // namespace lw::crypto::rnp
