/*
 * Keeps OpenPGP certificates as one file each in a directory, named by fingerprint, and works out
 * which of them can sign or encrypt mail for an address. Importing and generating both end in
 * Certificate::parse and GpgKeyManager::store; list_keys turns the files into KeyInfo records,
 * from which the functions ending in _in choose a key or explain why there is none. A marker file
 * beside a key makes it be read under a policy that accepts SHA-1. Descriptions are shared across
 * the process in a cache guarded by a mutex. enable_legacy_algorithms has to run before secrets
 * protected with CAST5 or IDEA can be unlocked.
 */
#include "crypto/gpg.hpp"

#include "auth/mod.hpp"
#include "base/log.hpp"
#include "base64.hpp"
#include "crypto/self_signatures.hpp"
#include "files.hpp"
#include "utf8.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <rnp/rnp_err.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

namespace lw::crypto::gpg {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::crypto::gpg";

constexpr std::string_view PUBLIC_HALF_ONLY =
    "only the public half of that key is here. Export it from GnuPG with --export-secret-keys and import that, or "
    "signing has nothing to sign with";

bool supported_algorithm(const std::string& name) {
    bool supported = false;
    // RNP is asked at run time, since the algorithms it offers depend on how it was built. A
    // failed query counts as unsupported.
    return rnp_supports_feature(RNP_FEATURE_PK_ALG, name.c_str(), &supported) == RNP_SUCCESS && supported;
}

// Encryption here is of mail: a key flagged for storage alone does not count.
bool allows(rnp_key_handle_t key, const char* usage) {
    bool allowed = false;
    if (rnp_key_allows_usage(key, usage, &allowed) != RNP_SUCCESS || !allowed) return false;
    // The usage is compared as text, not as a pointer. For "sign" and other usages the key flag
    // alone decides.
    return std::string_view(usage) != "encrypt" || rnp::encrypts_communications(key);
}

uint64_t valid_till(rnp_key_handle_t key) {
    uint64_t till = 0;
    // RNP gives 0 for a key that was never valid and UINT64_MAX for one that does not expire. A
    // failed query is folded into 0, so callers treat such a key as not bound at all.
    return rnp_key_valid_till64(key, &till) == RNP_SUCCESS ? till : 0;
}

// Usable now for `usage`: sound self-signatures under the certificate's
// policy, alive, not revoked, flagged for it, an algorithm this build has.
bool usable_for(rnp_key_handle_t key, const char* usage) {
    return rnp::flag(key, rnp_key_is_valid) && allows(key, usage) && supported_algorithm(rnp::algorithm(key));
}

// Bound for `usage` by a sound self-signature at some time, alive or not:
// not revoked, flagged for it, an algorithm this build has.
bool bound_for(rnp_key_handle_t key, const char* usage) {
    // An expired key still has a non-zero end of validity, so it passes here while usable_for
    // turns it down through rnp_key_is_valid.
    return valid_till(key) != 0 && !rnp::flag(key, rnp_key_is_revoked) && allows(key, usage) &&
           supported_algorithm(rnp::algorithm(key));
}

std::optional<std::string> uid_at(rnp_key_handle_t key, size_t index) {
    char* text = nullptr;
    if (rnp_key_get_uid_at(key, index, &text) != RNP_SUCCESS) return std::nullopt;
    return rnp::take(text);
}

bool uid_valid(rnp_key_handle_t key, size_t index) {
    rnp_uid_handle_t uid = nullptr;
    if (rnp_key_get_uid_handle_at(key, index, &uid) != RNP_SUCCESS) return false;
    // Stays false if the query fails, so a user id that cannot be checked counts as not valid
    // under the policy the key was read with.
    bool valid = false;
    rnp_uid_is_valid(uid, &valid);
    rnp_uid_handle_destroy(uid);
    return valid;
}

// What keeps a certificate from `usage`, looked at in order of the cause a
// person can act on.
enum class Verdict { Usable, Revoked, Algorithm, Expired, Sha1, NoFlag };
struct Judgement {
    Verdict verdict = Verdict::NoFlag;
    std::string algorithm;  // for Verdict::Algorithm
};

// Goes over the keys as they were read and, if that explains nothing, over the same certificate
// read with SHA-1 accepted. One usable key settles the matter at once; otherwise an unsupported
// algorithm is reported ahead of expiry. With one expired subkey and one of an unsupported
// algorithm, the verdict is Algorithm, carrying that algorithm's display name.
Judgement judge(const GpgKeyManager& store, const Certificate& cert, const char* usage) {
    if (rnp::flag(cert.primary(), rnp_key_is_revoked)) return {Verdict::Revoked, {}};
    // Keys whose own binding to the certificate is sound under its policy.
    bool expired = false;
    std::optional<std::string> unusable;
    for (rnp_key_handle_t key : cert.keys()) {
        if (!allows(key, usage) || valid_till(key) == 0 || rnp::flag(key, rnp_key_is_revoked)) continue;
        std::string algorithm = rnp::algorithm(key);
        if (!supported_algorithm(algorithm)) {
            // The first unsupported algorithm met is the one named to the user.
            if (!unusable) unusable = rnp::algorithm_display_name(algorithm);
        } else if (rnp::flag(key, rnp_key_is_valid)) {
            return {Verdict::Usable, {}};
        } else {
            // Reached by elimination: the key is bound, flagged, not revoked and of a supported
            // algorithm, yet not valid now, so it is taken to have expired.
            expired = true;
        }
    }
    if (unusable) return {Verdict::Algorithm, *unusable};
    if (expired) return {Verdict::Expired, {}};
    // Where SHA-1 is already accepted, load_cert has read the certificate under the lenient
    // policy, and a second reading could tell nothing new.
    if (!store.sha1_accepted(cert.fingerprint())) {
        auto lenient = cert.reread(rnp::Policy{true});
        if (lenient.ok()) {
            bool sha1 = false, lenient_expired = false;
            for (rnp_key_handle_t key : lenient->keys()) {
                if (!allows(key, usage) || valid_till(key) == 0 || rnp::flag(key, rnp_key_is_revoked)) continue;
                if (!supported_algorithm(rnp::algorithm(key))) continue;
                // This key failed the strict pass but is valid here, so its SHA-1 signatures are
                // what stands in the way. Like the strict pass, a valid key outweighs an expired
                // one.
                if (rnp::flag(key, rnp_key_is_valid)) sha1 = true;
                else lenient_expired = true;
            }
            if (sha1) return {Verdict::Sha1, {}};
            if (lenient_expired) return {Verdict::Expired, {}};
        }
    }
    return {Verdict::NoFlag, {}};
}

std::vector<KeyInfo> listed_or_empty(const GpgKeyManager& store) {
    auto keys = store.list_keys();
    // A directory that cannot be listed gives no keys, so the convenience methods built on this
    // answer as if no key matched instead of reporting an error.
    return keys.ok() ? std::move(*keys) : std::vector<KeyInfo>();
}

// Appends the checksum line of OpenPGP armour: a CRC-24 worked out bit by bit, written as '=' and
// four base64 characters. With no input the start value goes out unchanged, as "=twTO".
void append_crc24(std::string& out, std::string_view bytes) {
    uint32_t crc = 0xB704CEu;
    for (unsigned char c : bytes) {
        crc ^= uint32_t(c) << 16;
        for (int i = 0; i < 8; ++i) {
            crc <<= 1;
            // The polynomial includes bit 24, so the XOR also clears the bit just shifted out and
            // the remainder stays within 24 bits.
            if (crc & 0x1000000u) crc ^= 0x1864CFBu;
        }
    }
    crc &= 0xFFFFFFu;
    // Exactly three bytes, highest first, so the base64 needs no padding.
    std::string raw{char(crc >> 16), char((crc >> 8) & 0xFF), char(crc & 0xFF)};
    out += "=" + base64::encode(raw) + "\n";
}

// ASCII armour of the public-key kind with one Comment header, LF line ends.
std::string armor_public(std::string_view packets, std::string_view comment) {
    std::string out = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n";
    out += fmt::format("Comment: {}\n\n", comment);
    std::string body = base64::encode(packets);
    // Lines hold 64 characters, the last one what remains: 100 bytes encode to 136 characters and
    // give lines of 64, 64 and 8. The checksum that follows covers the raw packets, not this text.
    for (size_t at = 0; at < body.size(); at += 64) out += body.substr(at, 64) + "\n";
    append_crc24(out, packets);
    out += "-----END PGP PUBLIC KEY BLOCK-----\n";
    return out;
}

// OpenSSL's error stack as one text, emptied.
std::string openssl_errors() {
    std::string out;
    char line[256];
    // ERR_get_error removes the oldest entry each time, so the causes come out in the order they
    // were raised, and none is left behind to be blamed on a later call.
    while (unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, line, sizeof line);
        out += (out.empty() ? "" : "; ") + std::string(line);
    }
    return out.empty() ? std::string("no reason given") : out;
}

}  // namespace

void enable_legacy_algorithms() {
    static std::once_flag once;
    static OSSL_PROVIDER* legacy = nullptr;  // kept loaded for the life of the process
    // A failed load returns normally, which also uses up the once_flag: the warning appears once
    // and later calls do not try again.
    std::call_once(once, [] {
        // Loaded with the fallback providers kept, so that OpenSSL still
        // brings in its default provider by itself.
        legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
        if (legacy == nullptr) {
            LW_WARN("OpenSSL's legacy provider could not be loaded ({}). Secret keys protected with CAST5 or IDEA -- "
                    "which is most keys older than about 2015 -- will report a wrong passphrase whatever is typed.",
                    openssl_errors());
            return;
        }
        // The default provider's handle stays loaded too: with it released
        // again, OpenSSL's own clean-up at process exit crashes.
        if (OSSL_PROVIDER_try_load(nullptr, "default", 1) == nullptr)
            LW_WARN("Loaded OpenSSL's legacy provider but not its default: {}", openssl_errors());
        LW_DEBUG("OpenSSL legacy provider loaded; CAST5 and IDEA are available");
    });
}

void restrict_to_owner(const std::filesystem::path& path, mode_t mode) {
    int result = 0;
    do {
        // Retried only when a signal interrupted the call. Other failures are logged and not
        // returned, so callers carry on with the file's mode as it was.
        result = ::chmod(path.c_str(), mode);
    } while (result != 0 && errno == EINTR);
    if (result != 0)
        LW_WARN("Could not restrict {} to its owner: {}. Anyone with an account on this machine may be able to read it.",
                path.string(), std::strerror(errno));
}

// Keeps hexadecimal digits, in upper case, and drops the rest, so "ab12 cd34" becomes "AB12CD34".
// The file names below are built from this, and no slash or dot in the argument can reach them.
std::string normalize_fingerprint(std::string_view text) {
    std::string out;
    for (char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) out += c;
        else if (c >= 'a' && c <= 'f') out += char(c - 'a' + 'A');
    }
    return out;
}

bool looks_like_an_address(std::string_view text) {
    auto at = text.find('@');
    if (at == std::string_view::npos || at == 0 || text.find('@', at + 1) != std::string_view::npos) return false;
    if (text.substr(at + 1).find('.') == std::string_view::npos) return false;
    // Broken bytes are replaced first, so the loop below steps through well-formed UTF-8.
    std::string valid = utf8::lossy(text);
    for (size_t pos = 0; pos < valid.size();) {
        char32_t c = utf8::next(valid, pos);
        if (c == U'<' || c == U'>' || utf8::is_white_space(c)) return false;
    }
    return true;
}

std::optional<std::string> address_of_user_id(std::string_view user_id) {
    std::string text = utf8::lossy(user_id);
    if (auto open = text.rfind('<'); open != std::string::npos) {
        if (auto close = text.find('>', open + 1); close != std::string::npos) {
            std::string_view inside = utf8::trim(std::string_view(text).substr(open + 1, close - open - 1));
            if (looks_like_an_address(inside)) return std::string(inside);
        }
    }
    // Serves user ids that are a bare address. Text with a bracket left in it cannot pass here,
    // since looks_like_an_address refuses '<' and '>'.
    std::string_view whole = utf8::trim(text);
    if (looks_like_an_address(whole)) return std::string(whole);
    return std::nullopt;
}

bool KeyInfo::matches_email(std::string_view address) const {
    // describe stores the addresses folded with the same function, so both sides must keep using
    // it or matches would be lost. A blank address matches no key.
    std::string wanted = utf8::to_lower_full(utf8::trim(address));
    if (wanted.empty()) return false;
    return std::find(emails.begin(), emails.end(), wanted) != emails.end();
}

// ---- Certificate ----

Result<Certificate> Certificate::parse(std::string bytes, rnp::Policy policy) {
    // Reads the first certificate in the data into a context of its own, created with the given
    // policy. That policy decides which self-signatures count, so it cannot be changed afterwards,
    // only applied by parsing again.
    LW_TRY(rnp::Ffi ffi, rnp::context(policy));
    LW_TRY(rnp::Input input, rnp::input_from(bytes));
    LW_TRY(std::optional<std::string> fpr, rnp::import_next(ffi.get(), input.get()));
    if (!fpr) return Error("the data holds no key");
    Certificate cert;
    cert.primary_ = rnp::locate(ffi.get(), *fpr);
    if (!cert.primary_) return Error("the data holds a subkey without its primary key");
    cert.subkeys_ = rnp::subkeys(cert.primary_.get());
    // The key handles belong to this context, so the certificate has to own both and keep them
    // together.
    cert.ffi_ = std::move(ffi);
    cert.fingerprint_ = std::move(*fpr);
    // Kept for reread, which needs the original data to judge it under another policy.
    cert.bytes_ = std::move(bytes);
    return cert;
}

// The primary comes first, then the subkeys. The handles are borrowed and must not outlive the
// certificate.
std::vector<rnp_key_handle_t> Certificate::keys() const {
    std::vector<rnp_key_handle_t> out{primary_.get()};
    for (const rnp::Key& sub : subkeys_) out.push_back(sub.get());
    return out;
}

bool Certificate::has_secret() const {
    for (rnp_key_handle_t key : keys())
        if (rnp::usable_secret(key)) return true;
    return false;
}

// Parses a copy of the bytes into a separate context, so the two readings can be used side by
// side. The cost is that of a full parse with its signature checks.
Result<Certificate> Certificate::reread(rnp::Policy policy) const { return parse(bytes_, policy); }

Result<std::string> Certificate::serialize(bool with_secret, bool armored) const {
    // Any secret packet, stubs of an offline primary key included, keeps the
    // whole transferable secret key.
    bool secret = false;
    for (rnp_key_handle_t key : keys()) secret = secret || rnp::flag(key, rnp_key_have_secret);
    // Callers may ask for the secret without knowing whether there is one: a certificate without
    // secret packets is exported as its public half.
    return rnp::export_key(primary_.get(), with_secret && secret, armored);
}

namespace {

// What the listing says of one key file, and until when that holds: the
// facts change only when one of its keys expires.
struct Described {
    KeyInfo info;
    // In Unix seconds. 0 marks an answer that must not be reused, UINT64_MAX one that no expiry
    // limits.
    uint64_t fresh_until = 0;
};

std::optional<Described> describe(const GpgKeyManager& store, std::string bytes) {
    // The strict reading comes first because the fingerprint is needed to look for the marker
    // file. If the marker exists, the certificate is replaced by its lenient reading, and all
    // facts below come from that.
    auto strict = Certificate::parse(std::move(bytes), rnp::Policy{false});
    if (!strict.ok()) return std::nullopt;
    KeyInfo info;
    info.fingerprint = strict->fingerprint();
    info.sha1_accepted = store.sha1_accepted(info.fingerprint);
    Certificate cert = std::move(*strict);
    if (info.sha1_accepted) {
        auto lenient = cert.reread(rnp::Policy{true});
        if (!lenient.ok()) return std::nullopt;
        cert = std::move(*lenient);
    }
    // Read under SHA-1 acceptance only when needed, for the user ids and
    // for what accepting SHA-1 would change.
    std::optional<Result<Certificate>> lenient;
    // Parses at most once: the optional stays set even when the parse failed, so a failure is not
    // tried again. It gives null on failure, and the main certificate itself when that is already
    // the lenient reading.
    auto lenient_cert = [&]() -> const Certificate* {
        if (info.sha1_accepted) return &cert;
        if (!lenient) lenient = cert.reread(rnp::Policy{true});
        return lenient->ok() ? &**lenient : nullptr;
    };

    rnp_key_handle_t primary = cert.primary();
    uint32_t created = 0;
    rnp_key_get_creation(primary, &created);
    info.created = time::Instant(std::chrono::seconds(created));
    size_t uids = 0;
    rnp_key_get_uid_count(primary, &uids);
    for (size_t i = 0; i < uids; ++i) {
        std::string uid = uid_at(primary, i).value_or("");
        info.user_ids.push_back(utf8::lossy(uid));
        // Only user ids the key itself signed are its addresses: anyone
        // can append a user id to somebody else's certificate.
        bool self_signed = uid_valid(primary, i);
        // A user id signed only with SHA-1 still yields its address. Without this second look such
        // a key would match no address, and signing_problem_in would say nothing instead of giving
        // the SHA-1 advice.
        if (!self_signed)
            if (const Certificate* other = lenient_cert()) self_signed = uid_valid(other->primary(), i);
        if (!self_signed) continue;
        if (auto address = address_of_user_id(uid)) info.emails.push_back(utf8::to_lower_full(*address));
    }
    // The first user id serves as the label whether or not it is self-signed; only the addresses
    // depend on the signature.
    if (!info.user_ids.empty()) info.user_id = info.user_ids.front();

    for (rnp_key_handle_t key : cert.keys()) {
        if (!rnp::usable_secret(key)) continue;
        info.has_secret = true;
        // One protected secret is enough, even if the others are open, since a passphrase may then
        // be needed.
        if (rnp::flag(key, rnp_key_is_protected)) info.secret_protected = true;
    }
    // Revoking the primary key retires the whole certificate, so all abilities stay false and the
    // SHA-1 question is not raised.
    if (!rnp::flag(primary, rnp_key_is_revoked)) {
        for (rnp_key_handle_t key : cert.keys()) {
            if (usable_for(key, "sign")) {
                info.can_sign = true;
                // can_sign speaks of the certificate, signs_with_secret of what is held here. A
                // signing subkey whose secret was left out of the export sets the first and not
                // the second.
                if (rnp::usable_secret(key)) info.signs_with_secret = true;
            }
            if (usable_for(key, "encrypt")) info.can_encrypt = true;
        }
        if (!info.sha1_accepted && !(info.can_sign && info.can_encrypt)) {
            // Expiry is left out here: an expired key whose
            // self-signatures use SHA-1 also counts.
            if (const Certificate* other = lenient_cert()) {
                for (rnp_key_handle_t key : other->keys()) {
                    // Only a missing ability counts. For a key that signs already but cannot
                    // encrypt, the lenient reading has to bind a key for encryption to be of help.
                    if ((!info.can_sign && bound_for(key, "sign")) ||
                        (!info.can_encrypt && bound_for(key, "encrypt")))
                        info.sha1_would_help = true;
                }
            }
        }
    }

    uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
    // A key dated in the future changes its answer when the clock reaches that date, which no
    // expiry shows. With 0 it is described afresh on each listing until then.
    uint64_t until = created > now ? 0 : UINT64_MAX;
    // Only ends still ahead can change the answer. With now at 1000 and keys ending at 900 and
    // 1500, the result holds until 1500.
    auto note = [&](const Certificate& c) {
        for (rnp_key_handle_t key : c.keys())
            if (uint64_t till = valid_till(key); till > now) until = std::min(until, till);
    };
    note(cert);
    // User ids and sha1_would_help may rest on the lenient reading, so its expiries limit the
    // answer too. If it was not needed, it is not parsed just for this.
    if (lenient && lenient->ok()) note(**lenient);
    return Described{std::move(info), until};
}

// Checking the signatures of a certificate is the costly part of a listing.
// What a key file says is kept by the digest of its bytes, so that a listing
// still reads every file and sees every change, but checks the signatures of
// a file only when its bytes, its SHA-1 marker or the expiry of one of its
// keys makes the answer different.
class KnownFiles {
public:
    std::optional<KeyInfo> find(const GpgKeyManager& store, const std::string& digest) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(digest);
        if (it == entries_.end()) return std::nullopt;
        // The marker is looked up on disk at each call, so adding or removing it switches to the
        // other slot at once, even though the key file's digest is unchanged.
        const std::optional<Described>& slot =
            store.sha1_accepted(it->second.fingerprint) ? it->second.with_sha1 : it->second.as_is;
        if (!slot || now() >= slot->fresh_until) return std::nullopt;
        return slot->info;
    }
    void keep(const std::string& digest, const Described& described) {
        std::lock_guard lock(mutex_);
        // A full cache is emptied as a whole, which keeps memory bounded. The price is one round
        // of renewed signature checks, not a wrong answer.
        if (entries_.size() >= kMaxEntries) entries_.clear();
        Entry& entry = entries_[digest];
        entry.fingerprint = described.info.fingerprint;
        (described.info.sha1_accepted ? entry.with_sha1 : entry.as_is) = described;
    }

private:
    static constexpr size_t kMaxEntries = 20000;
    // One file's facts under each policy. The fingerprint is kept beside them because the marker
    // is named after it, and the digest does not reveal it.
    struct Entry {
        std::string fingerprint;
        std::optional<Described> as_is, with_sha1;
    };
    static uint64_t now() {
        return uint64_t(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    }
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

KnownFiles& known_files() {
    // Never freed, so a listing still running on another thread at process exit does not find it
    // destroyed.
    static KnownFiles* files = new KnownFiles();
    return *files;
}

std::string digest_of(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // The result is the 32 raw bytes of the SHA-256, fit as a map key but not for display. It is
    // empty on failure, and list_keys then goes round the cache.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return std::string();
    return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

// ---- GpgKeyManager ----

std::filesystem::path GpgKeyManager::key_path(std::string_view fingerprint) const {
    // Normalising here lets callers pass a fingerprint in any case or spacing: "ab12 cd34" and
    // "AB12CD34" name the same file.
    return dir_ / (normalize_fingerprint(fingerprint) + ".pgp");
}

std::filesystem::path GpgKeyManager::sha1_exception_path(std::string_view fingerprint) const {
    return dir_ / (normalize_fingerprint(fingerprint) + ".sha1-ok");
}

std::filesystem::path GpgKeyManager::revocation_path(std::string_view fingerprint) const {
    return dir_ / (normalize_fingerprint(fingerprint) + ".rev.asc");
}

bool GpgKeyManager::sha1_accepted(std::string_view fingerprint) const {
    std::error_code ec;
    // Only the marker's existence counts, not its content. If it cannot be checked, the answer is
    // no and the strict policy stays in force.
    return std::filesystem::exists(sha1_exception_path(fingerprint), ec) && !ec;
}

rnp::Policy GpgKeyManager::policy_for(std::string_view fingerprint) const {
    return rnp::Policy{sha1_accepted(fingerprint)};
}

Result<Certificate> GpgKeyManager::load_cert(std::string_view fingerprint) const {
    // An absent file, an unreadable one and one that does not parse all end in the same message.
    // The certificate found is not compared with the name asked for; import_key makes that check
    // itself.
    auto bytes = files::read_file(key_path(fingerprint));
    if (bytes.ok()) {
        auto cert = Certificate::parse(std::move(*bytes), policy_for(fingerprint));
        if (cert.ok()) return cert;
    }
    return Error::format("No key here with fingerprint {}", fingerprint);
}

Result<void> GpgKeyManager::store(const Certificate& certificate) const {
    LW_TRY(std::string bytes, certificate.serialize(true, false));
    // A uniquely named temporary file, synced and renamed over the key:
    // readers never see half a key, and two stores at once cannot mix.
    return files::write_atomic(key_path(certificate.fingerprint()), bytes);
}

Result<std::vector<KeyInfo>> GpgKeyManager::list_keys() const {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir_, ec);
    // A directory that cannot be opened fails the whole listing, while a single file that cannot
    // be read or parsed is left out and the others are still shown.
    if (ec) return Error(ec.message());
    std::vector<KeyInfo> out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return Error(ec.message());
        const std::filesystem::path& path = it->path();
        if (path.extension() != ".pgp") continue;
        auto bytes = files::read_file(path);
        if (!bytes.ok()) continue;
        // Taken before describe, which consumes the bytes.
        std::string digest = digest_of(*bytes);
        if (!digest.empty())
            if (auto known = known_files().find(*this, digest)) {
                out.push_back(std::move(*known));
                continue;
            }
        auto described = describe(*this, std::move(*bytes));
        if (!described) continue;
        if (!digest.empty()) known_files().keep(digest, *described);
        out.push_back(std::move(described->info));
    }
    // Keys with a secret come first, then the order is by user id, with the fingerprint breaking
    // ties. signing_key_in and encryption_key_in return the first match, so this order also
    // decides which key is used.
    std::stable_sort(out.begin(), out.end(), [](const KeyInfo& a, const KeyInfo& b) {
        if (a.has_secret != b.has_secret) return a.has_secret;
        if (a.user_id != b.user_id) return a.user_id < b.user_id;  // none before any
        return a.fingerprint < b.fingerprint;
    });
    return out;
}

Result<std::vector<std::string>> GpgKeyManager::import_key(std::string_view data) const {
    // Import reads under the lenient policy, so a key with SHA-1 signatures can be brought in at
    // all. What it may be used for is judged later, under the policy its marker selects.
    auto ffi = rnp::context(rnp::Policy{true});
    if (!ffi.ok()) return std::move(ffi).error().context("That doesn't look like an OpenPGP key");
    auto input = rnp::input_from(data);
    if (!input.ok()) return std::move(input).error().context("That doesn't look like an OpenPGP key");
    std::vector<std::string> imported;
    // Takes one certificate per round and stores it before reading the next, so when a later one
    // fails, those already stored remain.
    for (;;) {
        auto next = rnp::import_next(ffi->get(), input->get());
        if (!next.ok()) {
            // Nothing read yet: the data is no OpenPGP at all.
            return std::move(next).error().context(imported.empty() ? "That doesn't look like an OpenPGP key"
                                                                    : "Could not read a key from that file");
        }
        // An empty result means the end of the data, as opposed to an error.
        if (!*next) break;
        const std::string& fpr = **next;
        rnp::Key key = rnp::locate(ffi->get(), fpr);
        if (!key) return Error("Could not read a key from that file");
        LW_TRY(std::string bytes, rnp::export_key(key.get(), rnp::flag(key.get(), rnp_key_have_secret), false));
        // The stored copy takes in the new packets: secret parts join a
        // public key, and a public copy leaves stored secret parts alone.
        if (auto stored = load_cert(fpr); stored.ok()) {
            // A file named after this key that holds another one.
            if (stored->fingerprint() != fpr) return Error("Invalid argument: Primary key mismatch");
            // Importing into the stored certificate's own context lets the library join the
            // packets. Its saved bytes do not change, so the result has to be exported from the
            // context.
            LW_TRY(rnp::Input more, rnp::input_from(bytes));
            LW_TRY_VOID(rnp::import_next(stored->context(), more.get()));
            rnp::Key merged = rnp::locate(stored->context(), fpr);
            if (!merged) return Error("Could not read a key from that file");
            LW_TRY(bytes, rnp::export_key(merged.get(), rnp::flag(merged.get(), rnp_key_have_secret), false));
        }
        // Parsing the result again gives a certificate whose bytes and handles agree, and shows
        // that it can be read before it replaces the file.
        LW_TRY(Certificate cert, Certificate::parse(std::move(bytes), policy_for(fpr)));
        LW_TRY_VOID(store(cert));
        imported.push_back(fpr);
    }
    if (imported.empty()) return Error("No OpenPGP keys found in that file");
    return imported;
}

Result<std::string> GpgKeyManager::generate_key(const std::string& user_id,
                                                const std::optional<std::string>& passphrase) const {
    // The work is split over two contexts. The first makes the keys and has their self-signatures
    // remade; the second reads that result back, exports the revocation, applies the passphrase
    // and stores the key. The order matters: the revocation needs the open primary secret, and the
    // file is written only after protection.
    auto check = [](rnp_result_t code) -> Result<void> {
        if (code != RNP_SUCCESS) return Error(rnp::describe(code));
        return {};
    };
    // Made a minute in the past, so that a clock a little behind on another
    // machine does not see a key from the future; its signatures, the
    // revocation included, carry the same time.
    uint64_t created = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()) -
                       60;

    std::string generated;
    {
        LW_TRY(rnp::Ffi ffi, rnp::context(rnp::Policy{false}));
        // Set before any key is made, so that key creation times and signatures share this time
        // instead of the current one.
        LW_TRY_VOID(check(rnp_set_timestamp(ffi.get(), created)));
        auto generate = [&](rnp_key_handle_t primary, const char* algorithm, const char* curve,
                            const char* usage) -> Result<rnp::Key> {
            rnp_op_generate_t op = nullptr;
            LW_TRY_VOID(check(primary == nullptr ? rnp_op_generate_create(&op, ffi.get(), algorithm)
                                                 : rnp_op_generate_subkey_create(&op, ffi.get(), primary, algorithm)));
            // Frees the operation on each early return of the steps below.
            std::unique_ptr<rnp_op_generate_st, decltype(&rnp_op_generate_destroy)> owned(op, rnp_op_generate_destroy);
            if (curve != nullptr) LW_TRY_VOID(check(rnp_op_generate_set_curve(op, curve)));
            // RNP gives a new key default usages. They are cleared so that each key carries only
            // the flags named here.
            LW_TRY_VOID(check(rnp_op_generate_clear_usage(op)));
            LW_TRY_VOID(check(rnp_op_generate_add_usage(op, usage)));
            // The library binds subkeys only under a primary key that may
            // sign; the flag is taken off again below.
            if (primary == nullptr) LW_TRY_VOID(check(rnp_op_generate_add_usage(op, "sign")));
            // 0 means that the key does not expire.
            LW_TRY_VOID(check(rnp_op_generate_set_expiration(op, 0)));
            if (primary == nullptr) LW_TRY_VOID(check(rnp_op_generate_set_userid(op, user_id.c_str())));
            LW_TRY_VOID(check(rnp_op_generate_execute(op)));
            rnp_key_handle_t key = nullptr;
            LW_TRY_VOID(check(rnp_op_generate_get_key(op, &key)));
            return rnp::Key(key);
        };
        // The primary key is made to certify, with one subkey for signing and one for encryption.
        // EdDSA in RNP implies Ed25519, so only ECDH needs a curve named.
        LW_TRY(rnp::Key primary, generate(nullptr, RNP_ALGNAME_EDDSA, nullptr, "certify"));
        LW_TRY_VOID(generate(primary.get(), RNP_ALGNAME_EDDSA, nullptr, "sign"));
        LW_TRY_VOID(generate(primary.get(), RNP_ALGNAME_ECDH, "Curve25519", "encrypt"));
        LW_TRY(std::string raw, rnp::export_key(primary.get(), true, false));
        auto remade = self_signatures::remake(raw);
        // This buffer holds the secret keys without protection. It is wiped before the result is
        // looked at, so that a failure wipes it too.
        OPENSSL_cleanse(raw.data(), raw.size());
        if (!remade.ok()) return std::move(remade).error();
        generated = std::move(*remade);
    }

    // The key with its final self-signatures, read back into a context of its own.
    LW_TRY(rnp::Ffi ffi, rnp::context(rnp::Policy{false}));
    // The second context has a clock of its own, so the time is set again for the revocation made
    // in it.
    LW_TRY_VOID(check(rnp_set_timestamp(ffi.get(), created)));
    LW_TRY(rnp::Input input, rnp::input_from(generated));
    auto read = rnp::import_next(ffi.get(), input.get());
    OPENSSL_cleanse(generated.data(), generated.size());
    if (!read.ok()) return std::move(read).error();
    if (!*read) return Error("the generated key could not be read back");
    std::string fpr = **read;
    rnp::Key primary = rnp::locate(ffi.get(), fpr);
    if (!primary) return Error("the generated key could not be read back");

    // The revocation certificate is made while the primary secret is open.
    Result<std::string> revocation = [&]() -> Result<std::string> {
        rnp_output_t raw = nullptr;
        LW_TRY_VOID(check(rnp_output_to_memory(&raw, 0)));
        std::unique_ptr<rnp_output_st, decltype(&rnp_output_destroy)> output(raw, rnp_output_destroy);
        LW_TRY_VOID(check(rnp_key_export_revocation(primary.get(), raw, 0, nullptr, "no", "Unspecified")));
        uint8_t* buf = nullptr;
        size_t len = 0;
        // Without a copy the buffer still belongs to the output object, so the armoured text is
        // built before that object goes out of scope.
        LW_TRY_VOID(check(rnp_output_memory_get_buf(raw, &buf, &len, false)));
        return armor_public(std::string_view(reinterpret_cast<const char*>(buf), len),
                            "Revocation certificate -- publish this to retire the key");
    }();
    // 0 gives the context back the real clock.
    LW_TRY_VOID(check(rnp_set_timestamp(ffi.get(), 0)));

    // An empty passphrase counts as none, and the secrets are then stored without protection.
    // Otherwise the primary and each subkey are protected one by one, since each secret has its
    // own protection.
    if (passphrase && !passphrase->empty()) {
        std::vector<rnp::Key> subs = rnp::subkeys(primary.get());
        LW_TRY_VOID(check(rnp_key_protect(primary.get(), passphrase->c_str(), "AES256", "CFB", "SHA256", 0)));
        for (const rnp::Key& sub : subs)
            LW_TRY_VOID(check(rnp_key_protect(sub.get(), passphrase->c_str(), "AES256", "CFB", "SHA256", 0)));
    }
    LW_TRY(std::string bytes, rnp::export_key(primary.get(), true, false));
    // The strict policy serves as a last check: a key that cannot be read back does not reach the
    // directory.
    LW_TRY(Certificate cert, Certificate::parse(std::move(bytes), rnp::Policy{false}));
    LW_TRY_VOID(store(cert));

    auto written = [&]() -> Result<void> {
        LW_TRY(std::string text, std::move(revocation));
        std::filesystem::path path = revocation_path(fpr);
        files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd.valid()) return Error(std::strerror(errno));
        // Done before the text is written. It also covers a file that was there already, because
        // the mode given to open applies only to a file it creates.
        restrict_to_owner(path, 0600);
        LW_TRY_VOID(files::write_all(fd.get(), text));
        // The result of closing is passed on because some write errors show up only then.
        return fd.close();
    }();
    // The key is already stored at this point, so a lost revocation certificate is a warning and
    // the fingerprint is still returned.
    if (!written.ok())
        LW_WARN("Generated {} but could not save its revocation certificate: {}. The key is usable; it cannot be "
                "revoked if it is ever lost.",
                fpr, written.error().full());
    return fpr;
}

// ---- Fitness ----

std::optional<KeyInfo> GpgKeyManager::signing_key_in(const std::vector<KeyInfo>& keys, std::string_view address) {
    // The secret has to belong to a key that can sign. A certificate holding only its encryption
    // secret has has_secret set and is passed over.
    for (const KeyInfo& key : keys)
        if (key.has_secret && key.can_sign && key.signs_with_secret && key.matches_email(address)) return key;
    return std::nullopt;
}

std::optional<KeyInfo> GpgKeyManager::encryption_key_in(const std::vector<KeyInfo>& keys, std::string_view address) {
    // Encrypting needs only the public half, so no secret is asked for.
    for (const KeyInfo& key : keys)
        if (key.can_encrypt && key.matches_email(address)) return key;
    return std::nullopt;
}

std::vector<KeyInfo> GpgKeyManager::locked_in(const std::vector<KeyInfo>& keys) {
    std::vector<KeyInfo> out;
    for (const KeyInfo& key : keys) {
        // The keyring is asked only about keys whose secret is both here and protected; the others
        // need no passphrase.
        if (!key.has_secret || !key.secret_protected) continue;
        auto stored = auth::get_key_passphrase(key.fingerprint);
        // A keyring that cannot be read counts as no stored passphrase.
        if (!stored.ok() || !stored->has_value() || (*stored)->empty()) out.push_back(key);
    }
    return out;
}

std::optional<std::string> GpgKeyManager::signing_problem_in(const std::vector<KeyInfo>& keys,
                                                             std::string_view address) const {
    // An empty answer covers two cases, no key for the address and a key that works, so callers
    // that must tell them apart have to ask signing_key_in as well.
    std::vector<const KeyInfo*> matching;
    for (const KeyInfo& key : keys)
        if (key.matches_email(address)) matching.push_back(&key);
    if (matching.empty()) return std::nullopt;
    bool any_secret = false;
    for (const KeyInfo* key : matching) {
        if (key->has_secret && key->can_sign && key->signs_with_secret) return std::nullopt;
        any_secret = any_secret || key->has_secret;
    }
    if (!any_secret) return std::string(PUBLIC_HALF_ONLY);
    // The listing does not record causes, so the certificates are loaded again and judged. The
    // first one with a definite cause decides; one merely lacking the flag lets the next speak.
    // With an unflagged key followed by an expired one, the answer is the expiry.
    for (const KeyInfo* key : matching) {
        if (!key->has_secret) continue;
        auto cert = load_cert(key->fingerprint);
        if (!cert.ok()) continue;
        Judgement judged = judge(*this, *cert, "sign");
        switch (judged.verdict) {
            case Verdict::Usable: return std::string(PUBLIC_HALF_ONLY);  // its signing key's secret is elsewhere
            case Verdict::Revoked: return std::string("that key has been revoked");
            case Verdict::Expired: return std::string("that key has expired. Extend it in GnuPG and import it again");
            case Verdict::Algorithm:
                return fmt::format("that key signs with {}, which this build of Larkwhistle cannot use", judged.algorithm);
            case Verdict::Sha1: return std::string(SHA1_REFRESH_ADVICE);
            case Verdict::NoFlag: break;
        }
    }
    return std::string("that key has no subkey marked for signing");
}

std::optional<std::string> GpgKeyManager::encryption_problem_in(const std::vector<KeyInfo>& keys,
                                                                std::string_view address) const {
    // Empty has the same two meanings as in signing_problem_in. Here a missing flag is reported at
    // once, without looking at further keys.
    std::vector<const KeyInfo*> matching;
    for (const KeyInfo& key : keys)
        if (key.matches_email(address)) matching.push_back(&key);
    if (matching.empty()) return std::nullopt;
    for (const KeyInfo* key : matching)
        if (key->can_encrypt) return std::nullopt;
    for (const KeyInfo* key : matching) {
        auto cert = load_cert(key->fingerprint);
        if (!cert.ok()) continue;
        Judgement judged = judge(*this, *cert, "encrypt");
        switch (judged.verdict) {
            // The listing said the key could not encrypt, but judged now it can: its file or its
            // marker changed in between, so there is nothing to report.
            case Verdict::Usable: return std::nullopt;
            case Verdict::Revoked: return std::string("that key has been revoked");
            case Verdict::Expired: return std::string("that key has expired");
            case Verdict::Algorithm:
                return fmt::format("that key encrypts with {}, which this build of Larkwhistle cannot use",
                                   judged.algorithm);
            case Verdict::Sha1: return std::string(SHA1_REFRESH_ADVICE);
            case Verdict::NoFlag: return std::string("that key has no subkey marked for encrypting mail");
        }
    }
    // Reached when none of the matching certificates could be loaded.
    return std::string("that key cannot be used for encryption");
}

// This and the four methods after it list the directory anew on each call, reading every key file.
// A caller with several questions should call list_keys once and use the functions ending in _in,
// which also keeps the answers consistent with each other.
std::optional<KeyInfo> GpgKeyManager::signing_key_for(std::string_view address) const {
    return signing_key_in(listed_or_empty(*this), address);
}

std::optional<KeyInfo> GpgKeyManager::encryption_key_for(std::string_view address) const {
    return encryption_key_in(listed_or_empty(*this), address);
}

std::vector<KeyInfo> GpgKeyManager::locked_keys() const { return locked_in(listed_or_empty(*this)); }

std::optional<std::string> GpgKeyManager::signing_problem(std::string_view address) const {
    return signing_problem_in(listed_or_empty(*this), address);
}

std::optional<std::string> GpgKeyManager::encryption_problem(std::string_view address) const {
    return encryption_problem_in(listed_or_empty(*this), address);
}

Result<void> unlock_secret(rnp_key_handle_t key, const std::string& passphrase) {
    // On success the key stays unlocked in its context. A secret protected with CAST5 or IDEA is
    // also reported as a bad password when the legacy provider is not loaded, whatever was typed.
    rnp_result_t code = rnp_key_unlock(key, passphrase.c_str());
    if (code == RNP_SUCCESS) return {};
    // The library checks the secret's checksum and reports a mismatch as a
    // bad password: either the passphrase or the stored secret is wrong.
    if (code == RNP_ERROR_BAD_PASSWORD)
        return Error("that passphrase does not open this key -- or, less likely, the stored key itself is damaged");
    return Error(rnp::describe(code));
}

std::optional<std::string> unusable_encryption_algorithm(const Certificate& certificate) {
    // Goes by algorithm alone, over the primary key and all subkeys whatever their flags, and
    // names the first unsupported one. An unsupported signing subkey is therefore reported as
    // well.
    for (rnp_key_handle_t key : certificate.keys()) {
        std::string algorithm = rnp::algorithm(key);
        if (!supported_algorithm(algorithm)) return rnp::algorithm_display_name(algorithm);
    }
    return std::nullopt;
}

}  // namespace lw::crypto::gpg
