#include "crypto/verify.hpp"

#include "files.hpp"
#include "utf8.hpp"

#include <fmt/format.h>
#include <rnp/rnp_err.h>

#include <algorithm>
#include <memory>
#include <variant>

namespace lw::crypto::gpg {
namespace {

struct OpDeleter {
    void operator()(rnp_op_verify_t op) const { rnp_op_verify_destroy(op); }
};
using VerifyOp = std::unique_ptr<rnp_op_verify_st, OpDeleter>;
using rnp::Output;

constexpr std::string_view HIDDEN_RECIPIENT = "0000000000000000";

bool allows(rnp_key_handle_t key, const char* usage) {
    bool allowed = false;
    return rnp_key_allows_usage(key, usage, &allowed) == RNP_SUCCESS && allowed;
}

bool supported_algorithm(const std::string& name) {
    bool supported = false;
    return rnp_supports_feature(RNP_FEATURE_PK_ALG, name.c_str(), &supported) == RNP_SUCCESS && supported;
}

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
    return text;
}

std::string keyid(rnp_key_handle_t key) {
    char* text = nullptr;
    rnp_key_get_keyid(key, &text);
    return upper(rnp::take(text));
}

// The library never asks us for a passphrase: protected keys are opened
// beforehand with the stored ones, and a key still locked is passed over.
bool no_passphrase(rnp_ffi_t, void*, rnp_key_handle_t, const char*, char*, size_t) { return false; }

// Reads every file of the key folder that holds a certificate into `ffi`,
// whatever its name; files that are not certificates are skipped. The
// primary fingerprints of those with secret parts, in folder order.
Result<std::vector<std::string>> load_folder(rnp_ffi_t ffi, const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return Error(ec.message());
    std::vector<std::string> secret;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        auto bytes = files::read_file(it->path());
        if (!bytes.ok()) continue;
        auto input = rnp::input_from(*bytes);
        if (!input.ok()) continue;
        auto fpr = rnp::import_next(ffi, input->get());
        if (!fpr.ok() || !*fpr) continue;
        rnp::Key primary = rnp::locate(ffi, **fpr);
        if (!primary) continue;
        bool has_secret = rnp::usable_secret(primary.get());
        for (const rnp::Key& sub : rnp::subkeys(primary.get())) has_secret = has_secret || rnp::usable_secret(sub.get());
        if (has_secret && std::find(secret.begin(), secret.end(), **fpr) == secret.end()) secret.push_back(**fpr);
    }
    return secret;
}

rnp::Key primary_of(rnp_ffi_t ffi, rnp_key_handle_t key) {
    bool primary = false;
    rnp_key_is_primary(key, &primary);
    if (primary) return rnp::locate(ffi, rnp::fingerprint(key));
    char* owner = nullptr;
    rnp_key_get_primary_fprint(key, &owner);
    return rnp::locate(ffi, rnp::take(owner));
}

VerificationResult good_result(rnp_ffi_t ffi, rnp_key_handle_t key, uint32_t created) {
    VerificationResult out;
    out.valid = true;
    if (created != 0) out.signed_at = time::Instant(std::chrono::seconds(created));
    rnp::Key primary = primary_of(ffi, key);
    rnp_key_handle_t signer = primary ? primary.get() : key;
    out.fingerprint = upper(rnp::fingerprint(signer));
    size_t uids = 0;
    rnp_key_get_uid_count(signer, &uids);
    for (size_t i = 0; i < uids; ++i) {
        char* text = nullptr;
        if (rnp_key_get_uid_at(signer, i, &text) != RNP_SUCCESS) continue;
        std::string uid = rnp::take(text);
        if (i == 0) out.signer_email = utf8::lossy(uid);
        rnp_uid_handle_t handle = nullptr;
        bool valid = false;
        if (rnp_key_get_uid_handle_at(signer, i, &handle) == RNP_SUCCESS) {
            rnp_uid_is_valid(handle, &valid);
            rnp_uid_handle_destroy(handle);
        }
        if (!valid) continue;
        if (auto address = address_of_user_id(uid)) out.signer_addresses.push_back(utf8::to_lower_full(*address));
    }
    return out;
}

// One signature of a finished verification: good, or why not.
std::variant<VerificationResult, SignatureFault> judge(rnp_ffi_t ffi, rnp_op_verify_signature_t sig) {
    rnp_result_t status = rnp_op_verify_signature_get_status(sig);
    char* hash_text = nullptr;
    rnp_op_verify_signature_get_hash(sig, &hash_text);
    std::string hash = rnp::take(hash_text);
    rnp_key_handle_t raw_key = nullptr;
    rnp_op_verify_signature_get_key(sig, &raw_key);
    rnp::Key key(raw_key);
    if (status == RNP_ERROR_KEY_NOT_FOUND || (!key && status != RNP_ERROR_SIGNATURE_UNKNOWN))
        return SignatureFault::MissingKey;
    // A SHA-1 or MD5 signature over a message can be forged; it is weak
    // whatever the key and whatever the library thinks of it.
    if (hash == "SHA1" || hash == "MD5") return SignatureFault::WeakHash;
    switch (status) {
        case RNP_SUCCESS: {
            uint32_t created = 0, expires = 0;
            rnp_op_verify_signature_get_times(sig, &created, &expires);
            if (created == 0) return SignatureFault::Malformed;
            return good_result(ffi, key.get(), created);
        }
        case RNP_ERROR_SIGNATURE_EXPIRED: return SignatureFault::Expired;
        case RNP_ERROR_SIGNATURE_UNKNOWN: return SignatureFault::Unknown;
        case RNP_ERROR_SIGNATURE_INVALID: {
            if (!rnp::flag(key.get(), rnp_key_is_valid)) return SignatureFault::UnboundKey;
            rnp::Key primary = primary_of(ffi, key.get());
            if (rnp::flag(key.get(), rnp_key_is_revoked) || (primary && rnp::flag(primary.get(), rnp_key_is_revoked)) ||
                !allows(key.get(), "sign") || !supported_algorithm(rnp::algorithm(key.get())))
                return SignatureFault::BadKey;
            return SignatureFault::BadSignature;
        }
        default: return SignatureFault::Malformed;
    }
}

VerificationResult failed(SignatureFault fault) {
    VerificationResult out;
    out.error = describe_verification_error(fault);
    out.unknown_key = fault == SignatureFault::MissingKey;
    return out;
}

Result<Output> memory_output() {
    rnp_output_t raw = nullptr;
    if (rnp_result_t code = rnp_output_to_memory(&raw, 0); code != RNP_SUCCESS) return Error(rnp::describe(code));
    return Output(raw);
}

std::string output_bytes(rnp_output_t output) {
    uint8_t* buf = nullptr;
    size_t len = 0;
    if (rnp_output_memory_get_buf(output, &buf, &len, false) != RNP_SUCCESS || buf == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(buf), len);
}

// The key ids the message's session key packets name ("0000000000000000"
// for a hidden recipient), read without trying any key.
std::vector<std::string> recipients_of(std::string_view payload) {
    std::vector<std::string> out;
    auto ffi = rnp::context(rnp::Policy{false});
    if (!ffi.ok()) return out;
    rnp_ffi_set_pass_provider(ffi->get(), no_passphrase, nullptr);
    auto input = rnp::input_from(payload);
    if (!input.ok()) return out;
    rnp_output_t null_out = nullptr;
    if (rnp_output_to_null(&null_out) != RNP_SUCCESS) return out;
    Output sink(null_out);
    rnp_op_verify_t raw = nullptr;
    if (rnp_op_verify_create(&raw, ffi->get(), input->get(), sink.get()) != RNP_SUCCESS) return out;
    VerifyOp op(raw);
    (void)rnp_op_verify_execute(op.get());
    size_t count = 0;
    rnp_op_verify_get_recipient_count(op.get(), &count);
    for (size_t i = 0; i < count; ++i) {
        rnp_recipient_handle_t recipient = nullptr;
        if (rnp_op_verify_get_recipient_at(op.get(), i, &recipient) != RNP_SUCCESS || recipient == nullptr) continue;
        char* id = nullptr;
        if (rnp_recipient_get_keyid(recipient, &id) == RNP_SUCCESS) out.push_back(upper(rnp::take(id)));
    }
    return out;
}

// The message as binary packets (armour removed when present).
std::string binary_of(std::string_view payload) {
    auto input = rnp::input_from(payload);
    auto output = memory_output();
    if (!input.ok() || !output.ok()) return std::string(payload);
    if (rnp_dearmor(input->get(), output->get()) != RNP_SUCCESS) return std::string(payload);
    return output_bytes(output->get());
}

// The library looks session keys up by the key id their packet names, so
// a hidden recipient (key id zero) is tried by naming `keyid` in every
// such packet of the message's leading session key packets.
std::optional<std::string> naming_hidden_recipients(std::string binary, std::string_view keyid_hex) {
    unsigned char id[8];
    for (size_t i = 0; i < 8; ++i) id[i] = static_cast<unsigned char>(std::stoi(std::string(keyid_hex.substr(2 * i, 2)), nullptr, 16));
    bool changed = false;
    for (size_t at = 0; at < binary.size();) {
        unsigned char head = static_cast<unsigned char>(binary[at]);
        if ((head & 0x80) == 0) break;
        unsigned tag = 0;
        size_t length = 0, body = 0;
        if (head & 0x40) {
            tag = head & 0x3F;
            if (at + 1 >= binary.size()) break;
            unsigned char first = static_cast<unsigned char>(binary[at + 1]);
            if (first < 192) {
                length = first, body = at + 2;
            } else if (first < 224) {
                if (at + 2 >= binary.size()) break;
                length = ((first - 192) << 8) + static_cast<unsigned char>(binary[at + 2]) + 192, body = at + 3;
            } else if (first == 255) {
                if (at + 5 >= binary.size()) break;
                for (size_t i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(binary[at + 2 + i]);
                body = at + 6;
            } else {
                break;  // partial lengths belong to data packets
            }
        } else {
            tag = (head >> 2) & 0x0F;
            size_t size = (head & 3) == 0 ? 1 : (head & 3) == 1 ? 2 : (head & 3) == 2 ? 4 : 0;
            if (size == 0 || at + size >= binary.size()) break;
            for (size_t i = 0; i < size; ++i) length = (length << 8) | static_cast<unsigned char>(binary[at + 1 + i]);
            body = at + 1 + size;
        }
        if (tag != 1 && tag != 3) break;  // past the session key packets
        if (body + length > binary.size()) break;
        if (tag == 1 && length >= 10 && binary[body] == 3 &&
            std::all_of(binary.begin() + long(body) + 1, binary.begin() + long(body) + 9, [](char c) { return c == 0; })) {
            for (size_t i = 0; i < 8; ++i) binary[body + 1 + i] = static_cast<char>(id[i]);
            changed = true;
        }
        at = body + length;
    }
    if (!changed) return std::nullopt;
    return binary;
}

}  // namespace

std::string describe_verification_error(SignatureFault fault) {
    switch (fault) {
        case SignatureFault::MissingKey:
            return "Signed with a key you don't have \u2014 import the sender's public key to check it";
        case SignatureFault::UnboundKey:
        case SignatureFault::BadKey: return "The signing key is not valid for signing";
        case SignatureFault::BadSignature: return "The signature does not match this message";
        case SignatureFault::Malformed: return "The signature is malformed";
        case SignatureFault::Unknown: return "The signature is of a kind this version cannot check";
        case SignatureFault::Expired: return "The signature has expired";
        case SignatureFault::WeakHash:
            return "The signature was made with SHA-1 or MD5, which can be forged, so it proves nothing";
    }
    return "The signature could not be checked";
}

Result<VerificationResult> verify_detached_with(const std::filesystem::path& dir, std::string_view entity,
                                                std::string_view signature, rnp::Policy policy) {
    LW_TRY(rnp::Ffi ffi, rnp::context(policy));
    // An unreadable folder leaves no certificates: signatures then fail as
    // made by a missing key.
    (void)load_folder(ffi.get(), dir);
    LW_TRY(rnp::Input data, rnp::input_from(entity));
    LW_TRY(rnp::Input sig, rnp::input_from(signature));
    rnp_op_verify_t raw = nullptr;
    if (rnp_result_t code = rnp_op_verify_detached_create(&raw, ffi.get(), data.get(), sig.get()); code != RNP_SUCCESS)
        return Error(rnp::describe(code));
    VerifyOp op(raw);
    rnp_result_t code = rnp_op_verify_execute(op.get());
    size_t count = 0;
    rnp_op_verify_get_signature_count(op.get(), &count);
    if (count == 0) {
        if (code != RNP_SUCCESS && code != RNP_ERROR_SIGNATURE_INVALID) return Error(rnp::describe(code));
        VerificationResult none;
        none.error = "No signature found";
        return none;
    }
    std::optional<SignatureFault> last;
    for (size_t i = 0; i < count; ++i) {
        rnp_op_verify_signature_t sig_at = nullptr;
        if (rnp_op_verify_get_signature_at(op.get(), i, &sig_at) != RNP_SUCCESS) continue;
        auto judged = judge(ffi.get(), sig_at);
        if (auto* good = std::get_if<VerificationResult>(&judged)) return std::move(*good);
        last = std::get<SignatureFault>(judged);
    }
    if (!last) return Error("The signature could not be checked");
    return failed(*last);
}

namespace {
Result<Decrypted> decrypt_once(rnp_ffi_t ffi, std::string_view payload, bool locked_named, bool locked_hidden,
                               const DecryptionLimits& limits);
}  // namespace

Result<Decrypted> decrypt_message(const std::filesystem::path& dir, std::string_view payload,
                                  const std::vector<std::string>& passphrases, const DecryptionLimits& limits) {
    LW_TRY(rnp::Ffi ffi, rnp::context(rnp::Policy{false}));
    auto secret = load_folder(ffi.get(), dir);
    if (!secret.ok()) return Error(std::string(NOT_ENCRYPTED_TO_YOU));
    rnp_ffi_set_pass_provider(ffi.get(), no_passphrase, nullptr);

    // Open, in memory only, every stored encryption key the message may be
    // addressed to; a hidden recipient may be any of them.
    const std::vector<std::string> recipients = recipients_of(payload);
    bool locked_named = false, locked_hidden = false;
    std::vector<rnp::Key> held;  // handles stay valid while the context lives
    for (const std::string& fpr : *secret) {
        rnp::Key primary = rnp::locate(ffi.get(), fpr);
        if (!primary) continue;
        std::vector<rnp::Key> keys = rnp::subkeys(primary.get());
        keys.insert(keys.begin(), std::move(primary));
        for (rnp::Key& key : keys) {
            if (!rnp::flag(key.get(), rnp_key_is_valid) || !allows(key.get(), "encrypt") ||
                !supported_algorithm(rnp::algorithm(key.get())) || !rnp::usable_secret(key.get()))
                continue;
            const std::string id = keyid(key.get());
            bool named = std::find(recipients.begin(), recipients.end(), id) != recipients.end();
            bool hidden = std::find(recipients.begin(), recipients.end(), HIDDEN_RECIPIENT) != recipients.end();
            if (!named && !hidden) continue;
            if (rnp::flag(key.get(), rnp_key_is_protected) && rnp::flag(key.get(), rnp_key_is_locked)) {
                bool opened = false;
                for (const std::string& passphrase : passphrases) {
                    if (passphrase.empty()) continue;
                    if (unlock_secret(key.get(), passphrase).ok()) {
                        opened = true;
                        break;
                    }
                }
                if (!opened) {
                    (named ? locked_named : locked_hidden) = true;
                    continue;
                }
            }
            held.push_back(std::move(key));
        }
    }

    // The message as given, then once per opened key with the hidden
    // recipients named as that key.
    std::vector<std::string> renamed;
    if (std::find(recipients.begin(), recipients.end(), HIDDEN_RECIPIENT) != recipients.end()) {
        const std::string binary = binary_of(payload);
        for (const rnp::Key& key : held)
            if (auto named = naming_hidden_recipients(binary, keyid(key.get()))) renamed.push_back(std::move(*named));
    }
    std::optional<Error> refused;
    for (size_t i = 0; i <= renamed.size(); ++i) {
        auto done = decrypt_once(ffi.get(), i == 0 ? payload : std::string_view(renamed[i - 1]), locked_named,
                                 locked_hidden, limits);
        if (done.ok()) return done;
        const std::string& reason = done.error().message();
        if (reason != NOT_ENCRYPTED_TO_YOU && reason != PASSPHRASE_MISSING && reason != HIDDEN_AND_LOCKED) return done;
        if (!refused) refused = std::move(done).error();
    }
    return std::move(*refused);
}

namespace {

// The plaintext as the library writes it, refused past a bound: the write
// that would cross it fails, which ends the decryption. The buffer never
// holds more than the bound either.
struct BoundedPlaintext {
    std::string& text;
    std::uint64_t bound = 0;
    bool over = false;

    static bool write(void* self, const void* buf, size_t len) {
        auto* sink = static_cast<BoundedPlaintext*>(self);
        if (len > sink->bound - sink->text.size()) {
            sink->over = true;
            return false;
        }
        size_t needed = sink->text.size() + len;
        if (needed > sink->text.capacity())
            sink->text.reserve(size_t(
                std::min<std::uint64_t>(sink->bound, std::max<std::uint64_t>(needed, 2 * sink->text.capacity()))));
        sink->text.append(static_cast<const char*>(buf), len);
        return true;
    }
};

Result<Decrypted> decrypt_once(rnp_ffi_t ffi, std::string_view payload, bool locked_named, bool locked_hidden,
                               const DecryptionLimits& limits) {
    LW_TRY(rnp::Input input, rnp::input_from(payload));
    Decrypted out;
    const std::uint64_t by_ratio = std::max(limits.ratio_floor, limits.max_ratio * std::uint64_t(payload.size()));
    BoundedPlaintext sink{out.plaintext, std::min(limits.max_bytes, by_ratio)};
    rnp_output_t raw_output = nullptr;
    if (rnp_result_t code = rnp_output_to_callback(&raw_output, BoundedPlaintext::write, nullptr, &sink);
        code != RNP_SUCCESS)
        return Error(rnp::describe(code));
    Output output(raw_output);
    rnp_op_verify_t raw = nullptr;
    if (rnp_result_t code = rnp_op_verify_create(&raw, ffi, input.get(), output.get()); code != RNP_SUCCESS)
        return Error(rnp::describe(code));
    VerifyOp op(raw);
    // Signatures are judged here, never a reason to refuse the plaintext.
    rnp_op_verify_set_flags(op.get(), RNP_VERIFY_IGNORE_SIGS_ON_DECRYPT);
    rnp_result_t code = rnp_op_verify_execute(op.get());
    if (sink.over) {
        if (sink.bound == limits.max_bytes)
            return Error(fmt::format(fmt::runtime(TOO_LARGE), limits.max_bytes / DecryptionLimits::kMiB));
        return Error(fmt::format(fmt::runtime(EXPANDS_TOO_FAR), limits.max_ratio));
    }

    char* mode_text = nullptr;
    bool integrity = false;
    rnp_op_verify_get_protection_info(op.get(), &mode_text, nullptr, &integrity);
    const std::string mode = rnp::take(mode_text);
    rnp_recipient_handle_t used_key = nullptr;
    rnp_op_verify_get_used_recipient(op.get(), &used_key);
    rnp_symenc_handle_t used_password = nullptr;
    rnp_op_verify_get_used_symenc(op.get(), &used_password);
    const bool opened = used_key != nullptr || used_password != nullptr;

    if (mode == "cfb") return Error(std::string(NO_INTEGRITY));
    if (code != RNP_SUCCESS) {
        if (opened) return Error(std::string(INTEGRITY_FAILED));
        if (code == RNP_ERROR_NO_SUITABLE_KEY || code == RNP_ERROR_KEY_NOT_FOUND || code == RNP_ERROR_BAD_PASSWORD ||
            code == RNP_ERROR_DECRYPT_FAILED) {
            if (locked_named) return Error(std::string(PASSPHRASE_MISSING));
            if (locked_hidden) return Error(std::string(HIDDEN_AND_LOCKED));
            return Error(std::string(NOT_ENCRYPTED_TO_YOU));
        }
        return Error(rnp::describe(code));
    }
    if (mode == "none" || mode.empty()) return Error(std::string(NOT_REALLY_ENCRYPTED));
    if (!integrity) return Error(std::string(INTEGRITY_FAILED));

    size_t count = 0;
    rnp_op_verify_get_signature_count(op.get(), &count);
    for (size_t i = 0; i < count; ++i) {
        rnp_op_verify_signature_t sig = nullptr;
        if (rnp_op_verify_get_signature_at(op.get(), i, &sig) != RNP_SUCCESS) continue;
        auto judged = judge(ffi, sig);
        if (auto* good = std::get_if<VerificationResult>(&judged))
            out.signature = std::move(*good);  // the last good one wins
        else if (!out.signature)
            out.signature = failed(std::get<SignatureFault>(judged));
    }
    op.reset();
    output.reset();
    return out;
}

}  // namespace
}  // namespace lw::crypto::gpg
