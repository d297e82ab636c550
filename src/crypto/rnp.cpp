/*
 * Wraps the RNP library's C interface in owning handles, strings and Results. Work starts with
 * context, which makes a library context with the SHA-1 rule set; import_next then loads keys into
 * it one at a time from an input, and locate and subkeys hand out key handles that are good only
 * while that context lives. The handles go to export_key for the bytes to store or show, and to
 * the queries on usable secrets, protection and encryption flags. Text the library allocates
 * passes through take, which copies and frees it.
 */
#include "crypto/rnp.hpp"

#include "crypto/packets.hpp"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <rnp/rnp_err.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace lw::crypto::rnp {
namespace {

// The library writes its diagnostics to a descriptor; they name algorithms
// and packets, never secrets, and are of no use to the person at the screen.
// A context takes the descriptor it is given and closes it when destroyed,
// so each gets one of its own: a shared one would be closed by the first
// context to go, and its number, handed to the next file opened, would take
// the next context's diagnostics and be closed under that file's owner.
void silence(rnp_ffi_t ffi) {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    // The library owns the descriptor only once the call succeeds; after a failure it is still
    // ours to close.
    if (rnp_ffi_set_log_fd(ffi, fd) != RNP_SUCCESS) ::close(fd);
}

}  // namespace

// Takes ownership of `text`. A null pointer gives an empty string, so a query that failed without
// setting its result reads as empty.
std::string take(char* text) {
    std::string out = text != nullptr ? text : "";
    rnp_buffer_destroy(text);
    return out;
}

std::string describe(rnp_result_t code) { return rnp_result_to_string(code); }

// The final `false` tells the library not to copy: the Input reads the caller's bytes in place, so
// they must outlive it.
Result<Input> input_from(std::string_view bytes) {
    rnp_input_t raw = nullptr;
    if (rnp_result_t code =
            rnp_input_from_memory(&raw, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), false);
        code != RNP_SUCCESS)
        return Error(describe(code));
    return Input(raw);
}

// The address of `sink` is kept as the callback's context, so the string must stay in place until
// the Output is destroyed. The lambda captures nothing, since only then does it convert to the
// plain function pointer the library wants.
Result<Output> output_to(std::string& sink) {
    auto append = [](void* app_ctx, const void* buf, size_t len) -> bool {
        static_cast<std::string*>(app_ctx)->append(static_cast<const char*>(buf), len);
        return true;
    };
    rnp_output_t raw = nullptr;
    if (rnp_result_t code = rnp_output_to_callback(&raw, append, nullptr, &sink); code != RNP_SUCCESS)
        return Error(describe(code));
    return Output(raw);
}

Result<Ffi> context(Policy policy) {
    rnp_ffi_t raw = nullptr;
    if (rnp_result_t code = rnp_ffi_create(&raw, "GPG", "GPG"); code != RNP_SUCCESS) return Error(describe(code));
    // Owned from here on, so that the error return below destroys the context too.
    Ffi ffi(raw);
    silence(raw);
    // Rules of the same feature and flags replace each other; an overriding
    // rule from the epoch decides for every signature date.
    uint32_t level = policy.accept_sha1 ? RNP_SECURITY_DEFAULT : RNP_SECURITY_INSECURE;
    // RNP_SECURITY_VERIFY_KEY limits the rule to signatures on keys; how SHA-1 is judged in
    // signatures over messages does not change with this policy.
    if (rnp_result_t code = rnp_add_security_rule(raw, RNP_FEATURE_HASH_ALG, "SHA1",
                                                  RNP_SECURITY_OVERRIDE | RNP_SECURITY_VERIFY_KEY, 0, level);
        code != RNP_SUCCESS)
        return Error(describe(code));
    return ffi;
}

// Loads one key per call and answers its primary fingerprint in upper case. Call it repeatedly on
// the same input until it answers an empty optional, which marks the end of the data; an Error
// means that the read failed or gave no key that can be named.
Result<std::optional<std::string>> import_next(rnp_ffi_t ffi, rnp_input_t input) {
    char* results = nullptr;
    rnp_result_t code = rnp_import_keys(
        ffi, input, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS | RNP_LOAD_SAVE_SINGLE, &results);
    // Taken before the code is looked at, so the buffer is freed on the failing paths as well.
    std::string json = take(results);
    if (code == RNP_ERROR_EOF) return std::optional<std::string>();
    if (code != RNP_SUCCESS) return Error(describe(code));
    // The first key listed is the primary key (or a lone subkey).
    auto at = json.find("\"fingerprint\":\"");
    if (at == std::string::npos) return Error("the data holds no key");
    at += std::strlen("\"fingerprint\":\"");
    auto end = json.find('"', at);
    std::string fpr = json.substr(at, end - at);
    Key key = locate(ffi, fpr);
    if (!key) return Error("the key read could not be found again");
    bool primary = false;
    rnp_key_is_primary(key.get(), &primary);
    if (!primary) {
        // A subkey without its primary key: name the primary when known.
        std::string owner = take([&] {
            // `p` stays null when the primary is not known, and take turns that into the empty
            // string tested below.
            char* p = nullptr;
            rnp_key_get_primary_fprint(key.get(), &p);
            return p;
        }());
        if (owner.empty()) return Error("a subkey without its primary key");
        fpr = owner;
    }
    // Settles on one spelling, so that fingerprints can be compared as text: "ab12" becomes
    // "AB12".
    for (char& c : fpr)
        if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
    return std::optional<std::string>(std::move(fpr));
}

// A failed lookup and a key that is not there both give an empty Key, so callers must test the
// handle before using it.
Key locate(rnp_ffi_t ffi, std::string_view fingerprint) {
    rnp_key_handle_t key = nullptr;
    std::string text(fingerprint);
    if (rnp_locate_key(ffi, "fingerprint", text.c_str(), &key) != RNP_SUCCESS) return Key();
    return Key(key);
}

std::vector<Key> subkeys(rnp_key_handle_t primary) {
    std::vector<Key> out;
    size_t count = 0;
    if (rnp_key_get_subkey_count(primary, &count) != RNP_SUCCESS) return out;
    for (size_t i = 0; i < count; ++i) {
        rnp_key_handle_t sub = nullptr;
        // A subkey that cannot be fetched is skipped, so the list may be shorter than the count
        // and its positions need not match the library's.
        if (rnp_key_get_subkey_at(primary, i, &sub) == RNP_SUCCESS && sub != nullptr) out.emplace_back(sub);
    }
    return out;
}

namespace {

Result<std::string> export_raw(rnp_key_handle_t primary, uint32_t flags) {
    rnp_output_t raw = nullptr;
    if (rnp_result_t code = rnp_output_to_memory(&raw, 0); code != RNP_SUCCESS) return Error(describe(code));
    std::unique_ptr<rnp_output_st, OutputDeleter> output(raw);
    if (rnp_result_t code = rnp_key_export(primary, raw, flags); code != RNP_SUCCESS) return Error(describe(code));
    uint8_t* buf = nullptr;
    size_t len = 0;
    // With `false` the buffer still belongs to the output; the string returned below copies it
    // before the output is destroyed.
    if (rnp_result_t code = rnp_output_memory_get_buf(raw, &buf, &len, false); code != RNP_SUCCESS)
        return Error(describe(code));
    return std::string(reinterpret_cast<const char*>(buf), len);
}

}  // namespace

Result<std::string> export_key(rnp_key_handle_t primary, bool secret, bool armored) {
    if (!secret) return export_raw(primary, RNP_KEY_EXPORT_SUBKEYS | RNP_KEY_EXPORT_PUBLIC | (armored ? RNP_KEY_EXPORT_ARMORED : 0));
    // The library's secret export leaves out the subkeys whose secret is not
    // here (only some subkeys' secrets imported): they are added back as
    // public subkeys, so that storing a key never loses one of them.
    LW_TRY(std::string held, export_raw(primary, RNP_KEY_EXPORT_SUBKEYS | RNP_KEY_EXPORT_SECRET));
    LW_TRY(std::string all, export_raw(primary, RNP_KEY_EXPORT_SUBKEYS | RNP_KEY_EXPORT_PUBLIC));
    LW_TRY(std::string whole, packets::with_public_subkeys(held, all));
    // OPENSSL_cleanse, because the compiler may drop an ordinary overwrite of a string that is not
    // read again.
    OPENSSL_cleanse(held.data(), held.size());
    if (!armored) return whole;
    LW_TRY(Input in, input_from(whole));
    rnp_output_t raw = nullptr;
    if (rnp_result_t code = rnp_output_to_memory(&raw, 0); code != RNP_SUCCESS) return Error(describe(code));
    std::unique_ptr<rnp_output_st, OutputDeleter> output(raw);
    rnp_result_t code = rnp_enarmor(in.get(), raw, "secret key");
    // Only now, since `in` reads `whole` in place and an earlier wipe would armour zeros. The
    // result code is checked afterwards so that the wipe also happens when armouring fails.
    OPENSSL_cleanse(whole.data(), whole.size());
    if (code != RNP_SUCCESS) return Error(describe(code));
    uint8_t* buf = nullptr;
    size_t len = 0;
    if (rnp_result_t got = rnp_output_memory_get_buf(raw, &buf, &len, false); got != RNP_SUCCESS)
        return Error(describe(got));
    return std::string(reinterpret_cast<const char*>(buf), len);
}

std::string fingerprint(rnp_key_handle_t key) {
    char* text = nullptr;
    rnp_key_get_fprint(key, &text);
    return take(text);
}

std::string algorithm(rnp_key_handle_t key) {
    char* text = nullptr;
    rnp_key_get_alg(key, &text);
    return take(text);
}

// A query that fails counts as false: callers cannot tell "no" from "could not be determined".
bool flag(rnp_key_handle_t key, rnp_result_t (*query)(rnp_key_handle_t, bool*)) {
    bool value = false;
    return query(key, &value) == RNP_SUCCESS && value;
}

bool usable_secret(rnp_key_handle_t key) {
    if (!flag(key, rnp_key_have_secret)) return false;
    char* type = nullptr;
    if (rnp_key_get_protection_type(key, &type) != RNP_SUCCESS) return false;
    std::string kind = take(type);
    // The library can report a secret for a key whose packet holds only a stub, with the real
    // secret elsewhere. Only the protection types listed here count as secret material present; an
    // unfamiliar one is refused.
    return kind == "None" || kind == "Encrypted" || kind == "Encrypted-Hashed";
}

namespace {

struct SignatureDeleter {
    void operator()(rnp_signature_handle_t sig) const { rnp_signature_handle_destroy(sig); }
};
using Signature = std::unique_ptr<rnp_signature_handle_st, SignatureDeleter>;
struct UidDeleter {
    void operator()(rnp_uid_handle_t uid) const { rnp_uid_handle_destroy(uid); }
};
using Uid = std::unique_ptr<rnp_uid_handle_st, UidDeleter>;

constexpr int SUBPACKET_KEY_FLAGS = 27;
constexpr uint8_t FLAG_ENCRYPT_COMMUNICATIONS = 0x04;

std::string upper_hex(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
    return text;
}

// The key-flags octet of a signature's hashed subpackets.
std::optional<uint8_t> key_flags_of(rnp_signature_handle_t sig) {
    char* text = nullptr;
    if (rnp_signature_packet_to_json(sig, 0, &text) != RNP_SUCCESS) return std::nullopt;
    // The `false` turns off exceptions: text that does not parse gives a discarded value, caught
    // on the next line.
    auto dump = nlohmann::json::parse(take(text), nullptr, false);
    if (dump.is_discarded() || !dump.is_array() || dump.empty() || !dump[0].is_object()) return std::nullopt;
    auto subpackets = dump[0].find("subpackets");
    if (subpackets == dump[0].end() || !subpackets->is_array()) return std::nullopt;
    for (const auto& sub : *subpackets) {
        // Only hashed subpackets are covered by the signature; anyone could add or alter flags in
        // the unhashed area.
        if (!sub.is_object() || sub.value("type", 0) != SUBPACKET_KEY_FLAGS || !sub.value("hashed", false)) continue;
        auto flags = sub.find("flags");
        if (flags != sub.end() && flags->is_number_unsigned()) return uint8_t(flags->get<unsigned>() & 0xFF);
    }
    return std::nullopt;
}

// The newest valid signature by `signer` (a key id) seen so far, and its flags.
struct Newest {
    bool found = false;
    uint32_t created = 0;
    std::optional<uint8_t> flags;

    // `signer` must be in upper case, as the signature's key id is raised to it before comparing.
    // Certifications made by other people's keys fall out here, so they have no say in the flags.
    void consider(rnp_signature_handle_t sig, const std::string& signer) {
        if (rnp_signature_is_valid(sig, 0) != RNP_SUCCESS) return;
        char* keyid = nullptr;
        if (rnp_signature_get_keyid(sig, &keyid) != RNP_SUCCESS || upper_hex(take(keyid)) != signer) return;
        uint32_t at = 0;
        rnp_signature_get_creation(sig, &at);
        // On equal times the signature considered later wins.
        if (found && at < created) return;
        found = true;
        created = at;
        // Overwritten even when this signature has no flags: an older signature's flags must not
        // outlive the newer one that replaces it.
        flags = key_flags_of(sig);
    }
};

std::string keyid_of(rnp_key_handle_t key) {
    char* text = nullptr;
    rnp_key_get_keyid(key, &text);
    return upper_hex(take(text));
}

}  // namespace

// Collects the key's own binding signatures in one Newest and judges by the flags of the latest
// valid one.
bool encrypts_communications(rnp_key_handle_t key) {
    // A subkey is bound by its primary key's subkey binding signatures; a
    // primary key by its own direct-key signatures and user-id certifications.
    const bool primary = flag(key, rnp_key_is_primary);
    std::string signer;
    if (primary) {
        signer = keyid_of(key);
    } else {
        char* owner = nullptr;
        if (rnp_key_get_primary_fprint(key, &owner) != RNP_SUCCESS) return false;
        std::string fpr = upper_hex(take(owner));
        // The key id is the fingerprint's last 16 digits: of 40, those from position 24 on.
        signer = fpr.size() >= 16 ? fpr.substr(fpr.size() - 16) : fpr;
    }
    Newest newest;
    size_t count = 0;
    rnp_key_get_signature_count(key, &count);
    for (size_t i = 0; i < count; ++i) {
        rnp_signature_handle_t raw = nullptr;
        if (rnp_key_get_signature_at(key, i, &raw) != RNP_SUCCESS) continue;
        Signature sig(raw);
        char* type = nullptr;
        rnp_signature_get_type(sig.get(), &type);
        const std::string kind = take(type);
        if (kind == (primary ? "direct" : "subkey binding")) newest.consider(sig.get(), signer);
    }
    size_t uids = 0;
    // A subkey has no user ids of its own; the count stays 0 and the loop below does not run.
    if (primary) rnp_key_get_uid_count(key, &uids);
    for (size_t u = 0; u < uids; ++u) {
        rnp_uid_handle_t raw_uid = nullptr;
        if (rnp_key_get_uid_handle_at(key, u, &raw_uid) != RNP_SUCCESS) continue;
        Uid uid(raw_uid);
        size_t sigs = 0;
        rnp_uid_get_signature_count(uid.get(), &sigs);
        for (size_t i = 0; i < sigs; ++i) {
            rnp_signature_handle_t raw = nullptr;
            if (rnp_uid_get_signature_at(uid.get(), i, &raw) != RNP_SUCCESS) continue;
            Signature sig(raw);
            char* type = nullptr;
            rnp_signature_get_type(sig.get(), &type);
            // A prefix match, because the library names several kinds of certification, all
            // starting with this word.
            if (take(type).starts_with("certification")) newest.consider(sig.get(), signer);
        }
    }
    // Without flags there is no restriction to apply, so the answer is yes, also when no valid
    // signature was found. Flags 0x0C pass (0x0C & 0x04 is 4); 0x08 do not.
    return !newest.flags || (*newest.flags & FLAG_ENCRYPT_COMMUNICATIONS) != 0;
}

// Empty for a key without a usable secret as well as for an unsealed one, so an empty answer alone
// does not mean that the secret lies open.
std::optional<std::string> protection_cipher(rnp_key_handle_t key) {
    if (!usable_secret(key) || !flag(key, rnp_key_is_protected)) return std::nullopt;
    char* cipher = nullptr;
    if (rnp_key_get_protection_cipher(key, &cipher) != RNP_SUCCESS) return std::nullopt;
    return take(cipher);
}

std::string algorithm_display_name(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"RSA", "RSA"},     {"DSA", "DSA"},     {"ELGAMAL", "ElGamal"}, {"ECDSA", "ECDSA"},
        {"EDDSA", "EdDSA"}, {"ECDH", "ECDH"},   {"SM2", "SM2"},
    };
    for (const auto& [library, shown] : names)
        if (library == name) return std::string(shown);
    // A name missing from the table is shown as the library spells it. The match is exact, case
    // included.
    return std::string(name);
}

std::string cipher_display_name(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"IDEA", "IDEA"},         {"TRIPLEDES", "3DES"},      {"CAST5", "CAST5"},
        {"BLOWFISH", "Blowfish"}, {"AES128", "AES-128"},      {"AES192", "AES-192"},
        {"AES256", "AES-256"},    {"TWOFISH", "Twofish"},     {"CAMELLIA128", "Camellia-128"},
        {"CAMELLIA192", "Camellia-192"}, {"CAMELLIA256", "Camellia-256"}, {"SM4", "SM4"},
    };
    for (const auto& [library, shown] : names)
        if (library == name) return std::string(shown);
    // As with the algorithms, an unlisted cipher keeps the library's name; a listed one such as
    // "TRIPLEDES" becomes "3DES".
    return std::string(name);
}

}  // namespace lw::crypto::rnp
