/*
 * Turns the certificate store into answers and actions for a key list: rows to show, import,
 * export, generation, passphrase changes, deletion, and whether a message can be signed or
 * encrypted. Key material is held by the GpgKeyManager passed in, while passphrases go to the
 * keyring through the auth functions, so the two can disagree and the order in which they are
 * updated matters. Functions that need secret keys load a Certificate, work on that in-memory
 * copy, and reach the disk only through an explicit store call. Loss of a passphrase is a warning
 * where the key operation itself succeeded, but an error where saving it was part of the request.
 */
#include "crypto/keys.hpp"

#include "auth/mod.hpp"
#include "base/log.hpp"
#include "files.hpp"
#include "utf8.hpp"

#include <fcntl.h>
#include <rnp/rnp_err.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace lw::crypto::keys {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::crypto::keys";

// How many keyring questions the key list has open at one time.
constexpr size_t kKeyringQuestionsAtOnce = 8;

constexpr std::string_view SHA1_MARKER =
    "The owner chose to keep using this key although its self-signatures\n"
    "were made with SHA-1. Delete this file to require modern signatures.\n";

// The answer arrives through the out parameter, separately from the call's own result code; a
// failed query counts as unsupported.
bool cipher_supported(const std::string& cipher) {
    bool supported = false;
    return rnp_supports_feature(RNP_FEATURE_SYMM_ALG, cipher.c_str(), &supported) == RNP_SUCCESS && supported;
}

// Both conditions matter: a key handle without usable secret material has nothing a passphrase
// could open, whatever its protection flag says.
bool sealed(rnp_key_handle_t key) { return rnp::usable_secret(key) && rnp::flag(key, rnp_key_is_protected); }

// A keyring that cannot be read counts as nothing stored.
std::optional<std::string> stored_passphrase(const std::string& fingerprint) {
    // Because a read failure looks the same as no entry, a sealed key is then shown as needing its
    // passphrase rather than making the whole listing fail.
    auto stored = auth::get_key_passphrase(fingerprint);
    if (!stored.ok()) return std::nullopt;
    return *stored;
}

// Two names give "A and B", three give "A and B and C"; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : " and ") + rnp::cipher_display_name(name);
    return out;
}

}  // namespace

Result<std::vector<KeyRow>> list_rows(const gpg::GpgKeyManager& store) {
    auto listed = store.list_keys();
    if (!listed.ok()) return Error(listed.error().message());
    const std::vector<gpg::KeyInfo>& keys = *listed;
    // Passphrases are only ever stored for keys with a secret part. Each
    // question is a round trip to the keyring; they are asked side by side.
    std::vector<char> stored(keys.size(), 0);
    {
        // Shared work counter: each thread takes the next unclaimed index, so no key is asked
        // about twice and a slow answer holds up only the thread waiting for it.
        std::atomic<size_t> next{0};
        auto ask = [&] {
            // Threads write to different elements of `stored` without a lock. That is sound for
            // `char` elements, but would be a data race with `std::vector<bool>`, whose
            // neighbouring elements share storage.
            for (size_t i = next++; i < keys.size(); i = next++)
                if (keys[i].has_secret) stored[i] = stored_passphrase(keys[i].fingerprint).has_value();
        };
        // Only keys with a secret part cause a question, so they alone decide the number of
        // threads.
        size_t own = size_t(std::count_if(keys.begin(), keys.end(), [](const gpg::KeyInfo& k) { return k.has_secret; }));
        std::vector<std::thread> helpers;
        // Counting starts at 1 because the calling thread works too: 3 own keys give 2 helpers, 20
        // give 7 helpers and so 8 questions at once, and 0 or 1 give no helper.
        for (size_t n = 1; n < std::min<size_t>(own, kKeyringQuestionsAtOnce); ++n) helpers.emplace_back(ask);
        ask();
        // The helpers refer to locals of this block, so they must end before it does; joining also
        // makes their writes to `stored` visible to the loop below.
        for (std::thread& helper : helpers) helper.join();
    }
    std::vector<KeyRow> rows;
    rows.reserve(keys.size());
    for (size_t index = 0; index < keys.size(); ++index) {
        const gpg::KeyInfo& key = keys[index];
        KeyRow row;
        row.passphrase_stored = stored[index] != 0;
        // Problems are looked up by address, so a key without one gets no explanation, and only
        // the first address is used. An own key that cannot sign reports that alone, even if it
        // cannot encrypt either; the encryption problem is shown for other people's keys and for
        // own keys that sign properly.
        if (!key.emails.empty()) {
            if (key.has_secret && !(key.can_sign && key.signs_with_secret))
                row.problem = store.signing_problem_in(keys, key.emails.front());
            else if (!key.can_encrypt)
                row.problem = store.encryption_problem_in(keys, key.emails.front());
        }
        row.fingerprint = key.fingerprint;
        row.user_id = key.user_id;
        row.user_ids = key.user_ids;
        row.emails = key.emails;
        row.created = time::rfc3339(key.created);
        row.has_secret = key.has_secret;
        row.can_sign = key.can_sign;
        row.can_encrypt = key.can_encrypt;
        // This flag and the next are never both set. An own key that is sealed and has its
        // passphrase stored has neither.
        row.needs_passphrase = key.has_secret && key.secret_protected && !row.passphrase_stored;
        row.unprotected = key.has_secret && !key.secret_protected;
        row.sha1_accepted = key.sha1_accepted;
        row.sha1_would_help = key.sha1_would_help;
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<std::vector<std::string>> import(const gpg::GpgKeyManager& store, std::string_view data,
                                        const std::optional<std::string>& passphrase) {
    auto imported = store.import_key(data);
    if (!imported.ok()) return Error(imported.error().message());
    // From here on the keys are already in the store, so nothing below turns the import into a
    // failure; trouble with the passphrase is only logged.
    if (!passphrase || passphrase->empty()) return imported;
    for (const std::string& fpr : *imported) {
        auto cert = store.load_cert(fpr);
        if (!cert.ok()) continue;
        // The same passphrase is tried on every sealed key of the certificate, and one success is
        // enough to keep it. If the primary key opens but a subkey does not, it is still stored;
        // if nothing was sealed, it is neither stored nor warned about.
        bool any_sealed = false, opened = false;
        for (rnp_key_handle_t key : cert->keys()) {
            if (!sealed(key)) continue;
            any_sealed = true;
            if (gpg::unlock_secret(key, *passphrase).ok()) opened = true;
        }
        if (opened) {
            if (auto kept = auth::store_key_passphrase(fpr, *passphrase); !kept.ok())
                LW_WARN("Could not store the passphrase for {}: {}", fpr, kept.error().full());
        } else if (any_sealed) {
            LW_WARN("The passphrase given with the import does not open {}, so it was not stored", fpr);
        }
    }
    return imported;
}

Result<std::string> read_key_file(const std::filesystem::path& path) {
    std::error_code ec;
    uintmax_t size = std::filesystem::file_size(path, ec);
    // Checking before reading keeps a huge file out of memory. When the size cannot be determined,
    // `file_size` returns the largest possible value, so without the `!ec` test a missing file
    // would be called too large instead of getting the read error below.
    if (!ec && size > MAX_KEY_FILE) return Error("That file is too large to be an OpenPGP key");
    auto bytes = files::read_file(path);
    if (!bytes.ok()) return Error::format("Could not read that file: {}", bytes.error().full());
    // The size may have changed between the two looks.
    if (bytes->size() > MAX_KEY_FILE) return Error("That file is too large to be an OpenPGP key");
    return bytes;
}

Result<void> delete_key(const gpg::GpgKeyManager& store, std::string_view fingerprint) {
    std::error_code ignored;
    // The exception goes first, so a failed key removal leaves a key without its SHA-1 exception,
    // not an exception without its key. `remove` does not treat a missing file as an error, so
    // keys without a marker pass quietly.
    std::filesystem::remove(store.sha1_exception_path(fingerprint), ignored);
    std::error_code ec;
    std::filesystem::remove(store.key_path(fingerprint), ec);
    // Returning here keeps the stored passphrase, since the key it opens is still present.
    if (ec) return Error::format("Could not delete that key: {}", ec.message());
    if (auto forgotten = auth::delete_key_passphrase(fingerprint); !forgotten.ok())
        LW_WARN("Key deleted, but its stored passphrase remains: {}", forgotten.error().full());
    return {};
}

Result<std::string> export_armored(const gpg::GpgKeyManager& store, std::string_view fingerprint, bool secret) {
    LW_TRY(gpg::Certificate cert, store.load_cert(fingerprint));
    // Without this test a request for the secret key would quietly produce a public one, because
    // `serialize` falls back to public packets when there is no secret part.
    if (secret && !cert.has_secret())
        return Error("This is someone else's public key \u2014 there is no secret key here to export");
    LW_TRY(std::string text, cert.serialize(secret, true));
    // Carriage returns are dropped so that the armoured text has plain LF line ends.
    std::string lf;
    lf.reserve(text.size());
    for (char c : text)
        if (c != '\r') lf += c;
    return lf;
}

Result<void> write_export(const std::filesystem::path& path, std::string_view text, bool secret) {
    auto failed = [&](int error) { return Error::format("Could not write {}: {}", path.string(), std::strerror(error)); };
    // A secret key is owner-only from its first byte, also over an older file.
    files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0666));
    if (!fd.valid()) return failed(errno);
    // The mode given to `open` applies only when the file is created; an existing file keeps its
    // old permissions. They are therefore tightened here, before the first byte of key text is
    // written.
    if (secret && ::fchmod(fd.get(), 0600) != 0) return failed(errno);
    if (auto written = files::write_all(fd.get(), text); !written.ok())
        return Error::format("Could not write {}: {}", path.string(), written.error().full());
    // Closing explicitly lets a write error that the system reports only at close reach the
    // caller.
    if (auto closed = fd.close(); !closed.ok())
        return Error::format("Could not write {}: {}", path.string(), closed.error().full());
    return {};
}

Result<std::string> generate(const gpg::GpgKeyManager& store, const std::optional<std::string>& name,
                             std::string_view email, const std::optional<std::string>& passphrase) {
    std::string address(utf8::trim(email));
    if (address.find('@') == std::string::npos) return Error("That doesn't look like an email address.");
    std::string shown = name ? std::string(utf8::trim(*name)) : std::string();
    // A missing or blank name gives the bare address as user id; otherwise the form is "Name
    // <address>", both parts trimmed.
    std::string user_id = shown.empty() ? address : fmt::format("{} <{}>", shown, address);
    // An empty passphrase is treated as none, so it is neither used for the new key nor put in the
    // keyring.
    std::optional<std::string> secret = passphrase && !passphrase->empty() ? passphrase : std::nullopt;
    auto fpr = store.generate_key(user_id, secret);
    if (!fpr.ok()) return Error::format("Could not generate a key: {}", fpr.error().message());
    if (secret) {
        if (auto kept = auth::store_key_passphrase(*fpr, *secret); !kept.ok())
            LW_WARN("Key generated, but its passphrase could not be stored: {}", kept.error().full());
    }
    return fpr;
}

Result<void> protect(const gpg::GpgKeyManager& store, std::string_view fingerprint,
                     const std::optional<std::string>& current, const std::string& new_passphrase) {
    if (new_passphrase.empty()) return Error::coded("passphraseEmpty", "A passphrase cannot be empty");
    LW_TRY(gpg::Certificate cert, store.load_cert(fingerprint));
    if (!cert.has_secret())
        return Error::coded("publicKeyOnlyProtect",
                            "This is someone else's public key \u2014 there is no secret key here to protect");
    size_t collected = 0;
    for (rnp_key_handle_t key : cert.keys()) {
        // Parts without usable secret material are passed over; they neither need the current
        // passphrase nor count as protected.
        if (!rnp::usable_secret(key)) continue;
        if (rnp::flag(key, rnp_key_is_protected)) {
            if (!current || current->empty())
                return Error::coded("keyHasPassphrase",
                                    "This key already has a passphrase; give the current one to change it");
            // All resealing happens in the loaded copy. If the first key opens and the second
            // rejects the passphrase, this return leaves the stored file as it was.
            if (rnp_key_unprotect(key, current->c_str()) != RNP_SUCCESS)
                return Error::coded("wrongPassphrase", "That passphrase does not open this key");
        }
        if (rnp_result_t code = rnp_key_protect(key, new_passphrase.c_str(), "AES256", "CFB", "SHA256", 0);
            code != RNP_SUCCESS)
            return Error::format("Could not protect the key: {}", rnp::describe(code));
        ++collected;
    }
    if (collected == 0) return Error("There is no secret key material here to protect");
    // The key file is replaced only after every usable secret has been resealed, and the keyring
    // is updated after that. A failure in the keyring step is returned as an error although the
    // stored key already requires the new passphrase, so callers must not read that error as
    // "nothing changed".
    LW_TRY_VOID(store.store(cert));
    if (auto kept = auth::store_key_passphrase(fingerprint, new_passphrase); !kept.ok())
        return Error::format("The key is protected, but the passphrase could not be saved: {}", kept.error().full());
    return {};
}

Result<void> remember_passphrase(const gpg::GpgKeyManager& store, std::string_view fingerprint,
                                 const std::string& passphrase) {
    if (passphrase.empty()) return Error::coded("passphraseMissing", "Enter the passphrase for this key.");
    LW_TRY(gpg::Certificate cert, store.load_cert(fingerprint));
    if (!cert.has_secret())
        return Error::coded("publicKeyOnlyUnlock",
                            "This is someone else's public key \u2014 there is no secret key here to unlock");
    bool opened = false;
    size_t tried = 0;
    std::vector<std::string> ciphers;
    for (rnp_key_handle_t key : cert.keys()) {
        if (!rnp::usable_secret(key)) continue;
        if (!rnp::flag(key, rnp_key_is_protected)) {
            opened = true;
            continue;
        }
        std::string cipher = rnp::protection_cipher(key).value_or("");
        // Subkeys often share a cipher; each is kept once, in order of appearance, so that the
        // error text does not repeat names.
        if (std::find(ciphers.begin(), ciphers.end(), cipher) == ciphers.end()) ciphers.push_back(cipher);
        ++tried;
        if (gpg::unlock_secret(key, passphrase).ok()) opened = true;
    }
    if (opened) {
        if (auto kept = auth::store_key_passphrase(fingerprint, passphrase); !kept.ok())
            return Error::coded("passphraseNotSaved", "That passphrase is right, but it could not be saved: {detail}",
                                {{"detail", kept.error().full()}});
        return {};
    }
    // Unsealed material would have set `opened`, so getting here with nothing tried means that no
    // key had usable secret material.
    if (tried == 0)
        return Error::coded("nothingToUnlock", "There is no secret key material on this certificate to unlock");
    // A failed unlock does not say whether the passphrase or the cipher was at fault, so cipher
    // support is checked afterwards. If one of two ciphers is unsupported, only that one is named
    // and the passphrase is not blamed.
    std::vector<std::string> missing;
    for (const std::string& cipher : ciphers)
        if (!cipher_supported(cipher)) missing.push_back(cipher);
    if (!missing.empty())
        return Error::coded(
            "cipherUnsupported",
            "This key is sealed with {ciphers}, which this build of Larkwhistle cannot do \u2014 so it would refuse "
            "any passphrase, including the right one. (OpenSSL 3 keeps these ciphers in a \"legacy\" provider; if it "
            "is missing from this system, that is why.)",
            {{"ciphers", joined(missing)}});
    return Error::coded("passphraseRejected",
                        "That passphrase does not open this key. It is sealed with {ciphers}, which this build can "
                        "do, so the passphrase itself is what was rejected.",
                        {{"ciphers", joined(ciphers)}});
}

Result<void> set_sha1_exception(const gpg::GpgKeyManager& store, std::string_view fingerprint, bool accept) {
    std::filesystem::path marker = store.sha1_exception_path(fingerprint);
    if (accept) {
        // Loading serves only as a check that the key exists and can be read, so that no exception
        // is written for an unknown fingerprint.
        LW_TRY_VOID(store.load_cert(fingerprint));
        return files::write_atomic(marker, SHA1_MARKER);
    }
    std::error_code ec;
    // Withdrawing an exception that does not exist succeeds, because removing a missing file sets
    // no error.
    std::filesystem::remove(marker, ec);
    if (ec) return Error::format("Could not withdraw the exception: {}", ec.message());
    return {};
}

Availability availability(const gpg::GpgKeyManager& store, std::string_view sender,
                          const std::vector<std::string>& recipients) {
    // One listing answers every question of this call.
    auto listed = store.list_keys();
    // A store that cannot be listed is treated as empty, so the call still returns an answer, with
    // no signing key and no usable recipient key.
    std::vector<gpg::KeyInfo> keys = listed.ok() ? std::move(*listed) : std::vector<gpg::KeyInfo>();
    std::optional<gpg::KeyInfo> signing = gpg::GpgKeyManager::signing_key_in(keys, sender);
    Availability out;
    if (signing && signing->secret_protected) {
        auto stored = stored_passphrase(signing->fingerprint);
        // An empty stored passphrase counts as locked, just like a missing one.
        out.signing_key_locked = !stored || stored->empty();
    }
    // Blank entries are skipped, so a list of only blanks leaves this false. Without it, two empty
    // problem lists would make `can_encrypt` true for a message with no recipients.
    bool any_recipient = false;
    for (const std::string& recipient : recipients) {
        std::string trimmed(utf8::trim(recipient));
        if (trimmed.empty()) continue;
        any_recipient = true;
        if (gpg::GpgKeyManager::encryption_key_in(keys, trimmed)) continue;
        // A recipient without a usable key is unusable if the store can give a reason, and missing
        // otherwise; either one blocks encryption for the whole message.
        if (auto reason = store.encryption_problem_in(keys, trimmed))
            out.unusable_keys.push_back(UnusableKey{trimmed, *reason});
        else
            out.missing_keys.push_back(trimmed);
    }
    // This is true for a locked key as well, so callers must also look at `signing_key_locked`
    // before they sign.
    out.can_sign = signing.has_value();
    out.can_encrypt = any_recipient && out.missing_keys.empty() && out.unusable_keys.empty();
    if (signing)
        out.signing_key_fingerprint = signing->fingerprint;
    else
        out.signing_problem = store.signing_problem_in(keys, sender);
    return out;
}

}  // namespace lw::crypto::keys
