/*
 * Gives a new OpenPGP secret key other key flags and features by remaking its self-signatures. The
 * remake function splits the data into packets, takes the Ed25519 seed from the primary key, and
 * walks the packets in order, remembering the user id or ECDH subkey that the next signatures
 * cover. Each signature to be changed goes through resign, which edits its hashed subpackets,
 * hashes everything again and signs with the seed; other packets are copied as they are. This has
 * to happen before the primary key is protected by a passphrase, because the seed is read in the
 * clear.
 */
#include "crypto/self_signatures.hpp"

#include "crypto/packets.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <vector>

namespace lw::crypto::self_signatures {
namespace {

using packets::Packet;
using packets::split;
using packets::new_header;

constexpr uint8_t TAG_SIGNATURE = 2, TAG_SECRET_KEY = 5, TAG_USER_ID = 13, TAG_SECRET_SUBKEY = 7;
constexpr uint8_t ALGO_ECDH = 18, ALGO_EDDSA = 22;
constexpr uint8_t SIG_USER_ID_CERTIFICATIONS[] = {0x10, 0x11, 0x12, 0x13};
constexpr uint8_t SIG_SUBKEY_BINDING = 0x18;
constexpr uint8_t SUB_KEY_FLAGS = 27, SUB_FEATURES = 30;

// Big-endian octets of a number: be(300, 2) gives 01 2C. Higher bits that do not fit are dropped,
// so callers must choose enough octets.
std::string be(uint64_t value, int octets) {
    std::string out;
    for (int i = octets - 1; i >= 0; --i) out += char((value >> (8 * i)) & 0xFF);
    return out;
}

// Octets of an MPI starting at `at`: its bit count and value, or none when cut short.
std::optional<size_t> mpi_size(std::string_view body, size_t at) {
    if (at + 2 > body.size()) return std::nullopt;
    size_t bits = (size_t(uint8_t(body[at])) << 8) | uint8_t(body[at + 1]);
    // Two octets of bit count plus the value rounded up to whole octets: 263 bits take 2 + 33 =
    // 35.
    size_t size = 2 + (bits + 7) / 8;
    if (at + size > body.size()) return std::nullopt;
    return size;
}

// The public part of a version 4 EdDSA or ECDH key packet, as it is hashed.
Result<std::string> public_part(std::string_view body) {
    // Seven octets reach as far as the curve identifier's length: version, four of creation time,
    // algorithm, then that length at index 6.
    if (body.size() < 7 || body[0] != 4) return Error("only version 4 keys are remade");
    uint8_t algo = uint8_t(body[5]);
    if (algo != ALGO_EDDSA && algo != ALGO_ECDH) return Error("only EdDSA and ECDH keys are remade");
    size_t at = 6;
    size_t oid = uint8_t(body[at]);
    // An Ed25519 identifier has 9 octets, so the point starts at 6 + 1 + 9 = 16; with its 35
    // octets the public part ends at 51. A length running past the end is caught by mpi_size.
    at += 1 + oid;
    auto point = mpi_size(body, at);
    if (!point) return Error("the key's public point is cut short");
    at += *point;
    if (algo == ALGO_ECDH) {
        if (at >= body.size()) return Error("the key's KDF parameters are cut short");
        // ECDH keys carry one more field, a length octet followed by that many octets.
        at += 1 + uint8_t(body[at]);
        if (at > body.size()) return Error("the key's KDF parameters are cut short");
    }
    return std::string(body.substr(0, at));
}

// Wipes itself when it goes.
struct Secret {
    std::string bytes;
    ~Secret() {
        // A plain memset on a dying string could be optimised away; OPENSSL_cleanse is not.
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// The 32-octet Ed25519 seed of an unprotected EdDSA secret key packet.
Result<void> seed_of(std::string_view body, size_t public_size, Secret& seed) {
    // The octet after the public part tells how the secret is protected; zero means it follows in
    // the clear.
    if (public_size >= body.size() || body[public_size] != 0)
        return Error("the new key's secret is already protected");
    auto mpi = mpi_size(body, public_size + 1);
    if (!mpi || *mpi - 2 > 32) return Error("the new key's secret is not an Ed25519 seed");
    // An MPI drops leading zero octets but Ed25519 needs all 32, so a 31-octet value gets one zero
    // in front.
    seed.bytes.assign(32 - (*mpi - 2), '\0');
    // Skips the protection octet and the two octets of bit count.
    seed.bytes.append(body.substr(public_size + 3, *mpi - 2));
    return {};
}

// Maps OpenPGP hash numbers to OpenSSL digests. Any number not listed gives null, on which resign
// refuses the signature.
const EVP_MD* digest_of(uint8_t hash_algo) {
    switch (hash_algo) {
        case 8: return EVP_sha256();
        case 9: return EVP_sha384();
        case 10: return EVP_sha512();
        case 11: return EVP_sha224();
        default: return nullptr;
    }
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Writes a value as an MPI without leading zeros. For 00 05 the zero is dropped and five shifts
// bring the top bit up, so the count is 8 - 5 = 3 and the result 00 03 05. Stripping zeros first
// is also what lets the shifting loop end; an all-zero value becomes a count of 0 alone.
std::string mpi(std::string_view value) {
    size_t skip = 0;
    while (skip < value.size() && value[skip] == 0) ++skip;
    value.remove_prefix(skip);
    size_t bits = value.empty() ? 0 : 8 * value.size();
    if (!value.empty())
        for (uint8_t top = uint8_t(value[0]); (top & 0x80) == 0; top <<= 1) --bits;
    return be(bits, 2) + std::string(value);
}

// The subpacket area with the key-flags subpacket set to `flags` and, when
// `features`, the features subpacket set to it; others unchanged, in order.
Result<std::string> edited_area(std::string_view area, uint8_t flags, std::optional<uint8_t> features) {
    std::string out;
    // Without a features value that part counts as done: an existing features subpacket is copied
    // and none is added.
    bool flags_done = false, features_done = !features;
    size_t at = 0;
    while (at < area.size()) {
        size_t start = at;
        uint8_t first = uint8_t(area[at]);
        size_t length = 0;
        if (first < 192) {
            length = first;
            at += 1;
        } else if (first < 255) {
            if (at + 1 >= area.size()) return Error("a subpacket is cut short");
            // Two-octet lengths start where the one-octet form ends: C0 0A gives 0 + 10 + 192 =
            // 202.
            length = ((size_t(first) - 192) << 8) + uint8_t(area[at + 1]) + 192;
            at += 2;
        } else {
            if (at + 5 > area.size()) return Error("a subpacket is cut short");
            for (int i = 1; i <= 4; ++i) length = (length << 8) | uint8_t(area[at + i]);
            at += 5;
        }
        // The length includes the type octet, so zero cannot be valid.
        if (length == 0 || at + length > area.size()) return Error("a subpacket is cut short");
        // The top bit marks a subpacket as critical and is not part of its type.
        uint8_t kind = uint8_t(area[at]) & 0x7F;
        if (kind == SUB_KEY_FLAGS) {
            // Length 2 covers the type and one octet of flags. The old flags are replaced, not
            // merged.
            out += std::string{char(2), char(SUB_KEY_FLAGS), char(flags)};
            flags_done = true;
        } else if (kind == SUB_FEATURES && features) {
            out += std::string{char(2), char(SUB_FEATURES), char(*features)};
            features_done = true;
        } else {
            // Copies from start, so the length keeps its original encoding.
            out += area.substr(start, at + length - start);
        }
        at += length;
    }
    if (!flags_done) out += std::string{char(2), char(SUB_KEY_FLAGS), char(flags)};
    if (!features_done) out += std::string{char(2), char(SUB_FEATURES), char(*features)};
    return out;
}

// A version 4 signature like `old` (same type, hash and other subpackets),
// with the given flags, over `signed_prefix`, made by the Ed25519 `seed`.
Result<std::string> resign(std::string_view old, std::string_view signed_prefix, uint8_t flags,
                           std::optional<uint8_t> features, const Secret& seed) {
    if (old.size() < 6 || old[0] != 4) return Error("only version 4 signatures are remade");
    if (uint8_t(old[2]) != ALGO_EDDSA) return Error("the self-signature is not an EdDSA signature");
    const EVP_MD* md = digest_of(uint8_t(old[3]));
    if (md == nullptr) return Error("the self-signature uses an unexpected hash");
    size_t hashed_size = (size_t(uint8_t(old[4])) << 8) | uint8_t(old[5]);
    // The extra 2 makes sure the size of the unhashed area can be read below.
    if (6 + hashed_size + 2 > old.size()) return Error("the self-signature is cut short");
    std::string_view hashed = old.substr(6, hashed_size);
    size_t unhashed_at = 6 + hashed_size;
    size_t unhashed_size = (size_t(uint8_t(old[unhashed_at])) << 8) | uint8_t(old[unhashed_at + 1]);
    if (unhashed_at + 2 + unhashed_size > old.size()) return Error("the self-signature is cut short");
    std::string_view unhashed = old.substr(unhashed_at + 2, unhashed_size);

    LW_TRY(std::string area, edited_area(hashed, flags, features));
    // The area's size is written in two octets, and a larger one would be cut off.
    if (area.size() > 0xFFFF) return Error("the self-signature grew too large");
    std::string signed_part = std::string(old.substr(0, 4)) + be(area.size(), 2) + area;
    // Version 4 signatures end the hashed data with 04 FF and the length of the signed part: for
    // an area of 40 octets, 4 + 2 + 40 = 46.
    std::string trailer = std::string{char(4), char(0xFF)} + be(signed_part.size(), 4);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> hash(EVP_MD_CTX_new());
    if (!hash || EVP_DigestInit_ex(hash.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(hash.get(), signed_prefix.data(), signed_prefix.size()) != 1 ||
        EVP_DigestUpdate(hash.get(), signed_part.data(), signed_part.size()) != 1 ||
        EVP_DigestUpdate(hash.get(), trailer.data(), trailer.size()) != 1 ||
        EVP_DigestFinal_ex(hash.get(), digest, &digest_size) != 1)
        return Error("could not hash the self-signature");

    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.bytes.data()), seed.bytes.size()));
    if (!key) return Error("could not read the new Ed25519 key");
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> signer(EVP_MD_CTX_new());
    unsigned char sig[64];
    size_t sig_size = sizeof sig;
    // EdDSA in OpenPGP signs the digest itself as its message.
    if (!signer || EVP_DigestSignInit(signer.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(signer.get(), sig, &sig_size, digest, digest_size) != 1 || sig_size != 64)
        return Error("could not sign the self-signature");

    // The unhashed subpackets are not covered by the signature, so they carry over unchanged.
    std::string body = signed_part + be(unhashed.size(), 2) + std::string(unhashed);
    // The first two digest octets let a reader spot a mismatch before checking the signature
    // itself.
    body += std::string(reinterpret_cast<const char*>(digest), 2);
    // The 64 octets are two values of 32, R and S, each stored as its own MPI.
    body += mpi(std::string_view(reinterpret_cast<const char*>(sig), 32));
    body += mpi(std::string_view(reinterpret_cast<const char*>(sig) + 32, 32));
    return body;
}

bool is_user_id_certification(std::string_view sig) {
    if (sig.size() < 2 || sig[0] != 4) return false;
    for (uint8_t type : SIG_USER_ID_CERTIFICATIONS)
        if (uint8_t(sig[1]) == type) return true;
    return false;
}

// The form in which a key enters a signature's hash: 99, a two-octet length and the public part,
// so 99 00 33 leads a 51-octet one. Subkeys use the same form.
std::string hashed_key(std::string_view public_part) { return char(0x99) + be(public_part.size(), 2) + std::string(public_part); }

}  // namespace

Result<std::string> remake(std::string_view data) {
    LW_TRY(std::vector<Packet> packets, split(data));
    if (packets.empty() || packets[0].tag != TAG_SECRET_KEY) return Error("the new key does not start with its primary key");
    LW_TRY(std::string primary, public_part(packets[0].body));
    if (uint8_t(primary[5]) != ALGO_EDDSA) return Error("the new primary key is not an EdDSA key");
    Secret seed;
    // The public part's size is also the offset at which the secret begins.
    LW_TRY_VOID(seed_of(packets[0].body, primary.size(), seed));

    std::string out;
    std::optional<std::string> user_id;      // the user id the following signatures are over
    std::optional<std::string> subkey;       // the ECDH subkey the following signatures bind
    for (const Packet& p : packets) {
        // At most one of user_id and subkey is set at a time, so a signature is matched with the
        // packet it follows.
        if (p.tag == TAG_USER_ID) {
            user_id = p.body;
            subkey.reset();
        } else if (p.tag == TAG_SECRET_SUBKEY) {
            user_id.reset();
            subkey.reset();
            // Other subkeys leave both unset, and their signatures are copied untouched.
            if (p.body.size() > 5 && uint8_t(p.body[5]) == ALGO_ECDH) {
                LW_TRY(std::string part, public_part(p.body));
                subkey = std::move(part);
            }
        } else if (p.tag == TAG_SIGNATURE && (user_id || subkey)) {
            // Only the primary key's own signatures are remade.
            std::string prefix = hashed_key(primary);
            std::optional<std::string> remade;
            if (user_id && is_user_id_certification(p.body)) {
                // A certification hashes the user id after the primary key, led by B4 and a
                // four-octet length.
                prefix += char(0xB4) + be(user_id->size(), 4) + *user_id;
                LW_TRY(std::string sig, resign(p.body, prefix, PRIMARY_FLAGS, FEATURES, seed));
                remade = std::move(sig);
            } else if (subkey && p.body.size() > 1 && uint8_t(p.body[1]) == SIG_SUBKEY_BINDING) {
                prefix += hashed_key(*subkey);
                // Bindings get new key flags only; their features stay as they were.
                LW_TRY(std::string sig, resign(p.body, prefix, ENCRYPTION_FLAGS, std::nullopt, seed));
                remade = std::move(sig);
            }
            if (remade) {
                // The edited area may have changed the length, so the old header cannot be reused.
                out += new_header(TAG_SIGNATURE, remade->size()) + *remade;
                continue;
            }
        } else if (p.tag != TAG_SIGNATURE) {
            // Any other packet ends the run, so that signatures after it are not taken for ones
            // over the earlier user id or subkey.
            user_id.reset();
            subkey.reset();
        }
        out += p.header + p.body;
    }
    return out;
}

}  // namespace lw::crypto::self_signatures
