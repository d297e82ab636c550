// Encrypted and signed mail made by gpg, opened through get_message with the
// keys in the program's key store and passphrases in a real gnome-keyring;
// and mail the program signs and encrypts, read back by gpg.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "base64.hpp"
#include "crypto/open.hpp"
#include "crypto/seal.hpp"
#include "crypto/verify.hpp"
#include "email/smtp/builder.hpp"
#include "gpg_peer.hpp"
#include "keyring_peer.hpp"
#include "mail.hpp"
#include "pgp_mime.hpp"
#include "stored_messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace lw::test {
namespace {

using ::testing::HasSubstr;

// Frozen ("!"): with a running faked clock each gpg call starts again from
// it, and a subkey added more than a second after its primary key (gpg is
// slow on a loaded machine) would be made before it, which gpg refuses.
constexpr const char* KEY_TIME = "20200101T000000!";
// Frozen like the key time and later than it, so each key already exists when it signs. The tests
// compare signedAt with this moment written out, 2024-03-01T12:00:00+00:00, so the two must change
// together.
constexpr const char* SIGN_TIME = "20240301T120000!";

// A complete MIME entity, with its own header and the blank line after it, because the decrypted
// bytes are read as a message part. It carries no subject, so a subject reported for such a
// message comes from the outer mail. The tests search for "the secret words" both when a message
// opens and when it must not.
const std::string kInner = "Content-Type: text/plain; charset=utf-8\r\n\r\nthe secret words\r\n";

// Keys made once for the whole suite.
struct MailFixtures {
    // Declared before the strings because members are built in order: the constructor body needs a
    // working gpg home, and the strings hold what comes out of it.
    GpgPeer gpg;
    std::string me, bob, carol, stranger, sha1er, dual, sub, offline, mixed, vault;
    std::string me_secret, bob_public, carol_public, sha1er_public, dual_public, sub_secret, offline_stub;
    std::string mixed_public, vault_public;
    std::vector<std::string> mixed_subkeys;  // key ids, in order

    // generate gives back the primary key's fingerprint, which the tests use as the name for gpg's
    // -u and -r, for the keyring entry and for the expected results. Encryption is in each case a
    // separate cv25519 subkey, as the ed25519 primary keys can only certify and sign.
    MailFixtures() {
        me = gpg.generate("Me <me@example.org>", "ed25519", "cert,sign", "never", KEY_TIME);
        gpg.add_subkey(me, "cv25519", "encr", "never", KEY_TIME);
        bob = gpg.generate("Bob <bob@example.org>", "ed25519", "cert,sign", "never", KEY_TIME);
        gpg.add_subkey(bob, "cv25519", "encr", "never", KEY_TIME);
        carol = gpg.generate("Carol <carol@example.org>", "ed25519", "cert,sign", "never", KEY_TIME);
        gpg.add_subkey(carol, "cv25519", "encr", "never", KEY_TIME);
        // The stranger's key stays in gpg's home: it is neither exported into a string here nor
        // imported into the program, which is what makes its signatures unknown and its mail
        // impossible to open.
        stranger = gpg.generate("Stranger <stranger@example.org>", "ed25519", "cert,sign", "never", KEY_TIME);
        gpg.add_subkey(stranger, "cv25519", "encr", "never", KEY_TIME);
        // This key only signs, so it gets no encryption subkey and must not be used as a
        // recipient.
        sha1er = gpg.generate("Old Sha <sha1er@example.org>", "rsa2048", "cert,sign", "never", KEY_TIME);
        // Two encryption subkeys; a primary key that only certifies, with a signing subkey.
        dual = gpg.generate("Dual <dual@example.org>", "ed25519", "cert,sign", "never", KEY_TIME);
        gpg.add_subkey(dual, "cv25519", "encr", "never", KEY_TIME);
        // The second subkey is there to be counted: a message to this one certificate must hold
        // two session key packets.
        gpg.add_subkey(dual, "cv25519", "encr", "never", KEY_TIME);
        // With "cert" alone the primary key cannot sign data, so a signature by this certificate
        // has to come from the subkey added next.
        sub = gpg.generate("Sub <sub@example.org>", "ed25519", "cert", "never", KEY_TIME);
        gpg.add_subkey(sub, "ed25519", "sign", "never", KEY_TIME);
        gpg.add_subkey(sub, "cv25519", "encr", "never", KEY_TIME);
        // gpg's default key: a primary key that certifies and signs, whose
        // secret stays offline (exported as a stub), and a signing subkey.
        offline = gpg.generate("Offline <offline@example.org>", "ed25519", "cert,sign", "never", KEY_TIME);
        gpg.add_subkey(offline, "ed25519", "sign", "never", KEY_TIME);
        gpg.add_subkey(offline, "cv25519", "encr", "never", KEY_TIME);
        // Taken after both subkeys are added, since the export holds only what the certificate has
        // at this point.
        offline_stub = gpg.secret_subkeys(offline);
        // Encryption subkeys bound again with the flag for storage
        // encryption alone (08) beside one for mail (04), which gpg does not
        // make by itself; the keys made without a passphrase for that.
        const std::string open_key = "--passphrase ''";
        mixed = gpg.generate("Mixed <mixed@example.org>", "ed25519", "cert,sign", "never", KEY_TIME, open_key);
        gpg.add_subkey(mixed, "cv25519", "encr", "never", KEY_TIME, open_key);
        gpg.add_subkey(mixed, "cv25519", "encr", "never", KEY_TIME, open_key);
        // The flags go to the encryption subkeys in order: 08 to the first and 04 to the second.
        // The storage test relies on this when it takes index 0 as the storage subkey and index 1
        // as the one for mail.
        mixed_public = gpg.packets("rebind-encryption-subkeys", gpg.secret_key(mixed), "08,04");
        // The colon listing is read for the subkeys' key ids, which the packet listings of gpg
        // name as "keyid ...". The ids are kept in the order gpg prints them, to line up with the
        // flags above.
        std::istringstream listing(gpg.must("--with-colons --list-keys " + mixed));
        for (std::string line; std::getline(listing, line);) {
            if (!line.starts_with("sub:")) continue;
            // sub:validity:length:algorithm:KEYID:...
            size_t at = 0;
            // Each round steps just past the next colon. For "sub:u:255:18:ABCD:" the position
            // goes 4, 6, 10, 13, and 13 is where the key id begins; the following substr stops at
            // the colon after it.
            for (int field = 0; field < 4; ++field) at = line.find(':', at) + 1;
            mixed_subkeys.push_back(line.substr(at, line.find(':', at) - at));
        }
        vault = gpg.generate("Vault <vault@example.org>", "ed25519", "cert,sign", "never", KEY_TIME, open_key);
        gpg.add_subkey(vault, "cv25519", "encr", "never", KEY_TIME, open_key);
        // This certificate has a single encryption subkey, so marking it 08 leaves no subkey for
        // mail at all.
        vault_public = gpg.packets("rebind-encryption-subkeys", gpg.secret_key(vault), "08");
        // The exports come last, when each certificate has its subkeys; one taken earlier would
        // lack those added after it.
        me_secret = gpg.secret_key(me);
        bob_public = gpg.public_key(bob);
        carol_public = gpg.public_key(carol);
        sha1er_public = gpg.public_key(sha1er);
        dual_public = gpg.public_key(dual);
        sub_secret = gpg.secret_key(sub);
    }

    // gpg's output for `arguments` over `input`.
    std::string run(const std::string& arguments, const std::string& input) const {
        // One input and one output file serve all calls, so calls must not overlap. The old output
        // is removed first, so that a result left by an earlier call can neither stand in gpg's
        // way nor be read back as the new one.
        write_file(gpg.file("input"), input);
        std::filesystem::remove(gpg.file("output"));
        // The arguments bring the command itself (-e, -se, --detach-sign) along with its options,
        // so the input file has to stay last as the positional argument. The trust model makes gpg
        // accept a recipient without asking how far its key is trusted.
        gpg.must(fmt::format("--trust-model always {} -o {} {}", arguments, shell_quote(gpg.file("output").string()),
                             shell_quote(gpg.file("input").string())));
        return read_file(gpg.file("output"));
    }
};

// Armored payloads go in as they are. Binary gpg output needs base64_body, which encodes it and
// adds the matching transfer encoding header; raw bytes would not survive as a text part.
std::string encrypted_mail(const std::string& from, const std::string& payload, bool base64_body = false) {
    std::string body = base64_body ? base64::encode(payload) : payload;
    // Lines are kept to 76 characters. The step is 78 because each inserted break adds two
    // characters: 160 characters get breaks at 76 and 154, giving lines of 76, 76 and 8. A body of
    // exactly 76 gets none.
    if (base64_body)
        for (size_t at = 76; at < body.size(); at += 78) body.insert(at, "\r\n");
    return "From: " + from + "\r\nTo: Me <me@example.org>\r\nSubject: sealed\r\nMessage-ID: <sealed@example.org>\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\";\r\n"
           "\tboundary=\"outer\"\r\n\r\nThis is an OpenPGP/MIME encrypted message.\r\n--outer\r\n"
           "Content-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n--outer\r\n"
           "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n" +
           std::string(base64_body ? "Content-Transfer-Encoding: base64\r\n" : "") + "\r\n" + body +
           "\r\n--outer--\r\n";
}

std::string signed_mail(const std::string& from, const std::string& entity, const std::string& signature) {
    // The hash label is the same for each mail built here, also for one signed with SHA-1, so a
    // verdict about a weak hash has to come from the signature and not from this label.
    return "From: " + from + "\r\nTo: Me <me@example.org>\r\nSubject: signed\r\nMIME-Version: 1.0\r\n" +
           pgp_mime::signed_message(entity, signature, "pgp-sha512", pgp_mime::boundary("s-test"));
}

// The gpg keys are made once and shared by the suite, while each test gets its own program,
// storage and key store. The keyring lies outside both, so what a test puts there has to be taken
// out again in TearDown.
class PgpMail : public ::testing::Test {
protected:
    // The keyring is brought up before the keys are made, so it is there when the first test
    // imports a key with its passphrase.
    static void SetUpTestSuite() {
        KeyringPeer::shared();
        fixtures = new MailFixtures();
    }
    static void TearDownTestSuite() {
        delete fixtures;
        fixtures = nullptr;
    }

    // Puts two secret keys (mine and the one with the signing subkey) and four public ones into
    // the program. Stranger, offline, mixed and vault are left out on purpose: tests count on the
    // first being unknown and import the others themselves. The account must exist before messages
    // are stored under "acc:".
    void SetUp() override {
        add_account(twin->state->storage, offline_account("acc"));
        const MailFixtures& f = *fixtures;
        import(f.me_secret, f.gpg.passphrase());
        import(f.sub_secret, f.gpg.passphrase());
        // Only public halves are imported, so there is no passphrase to give. Bob in particular
        // has no secret key in the program unless a test adds it.
        for (const std::string* key : {&f.bob_public, &f.carol_public, &f.sha1er_public, &f.dual_public})
            import(*key, nullptr);
    }
    void TearDown() override {
        // The keyring outlives the program built for one test, and a passphrase left in it could
        // open a key in the next. The results are dropped because a test need not have stored an
        // entry under each of these keys. A test that stores one under another fingerprint must
        // add it to this list.
        for (const std::string* fpr : {&fixtures->me, &fixtures->bob, &fixtures->carol, &fixtures->sub, &fixtures->offline})
            (void)auth::delete_key_passphrase(*fpr);
    }

    // The passphrase travels with the key and stays available afterwards: the offline key test
    // imports its key this way and then signs without giving a passphrase again. A failed
    // assertion here leaves only this helper, and the test goes on with the key missing.
    void import(const std::string& data, Json passphrase) {
        auto done = twin->invoke("import_pgp_key", {{"keyData", data}, {"passphrase", passphrase}});
        ASSERT_TRUE(done.ok()) << done.error().full();
    }

    // get_message of a message stored in the inbox.
    Json opened(const std::string& raw) {
        // The uid grows before use, so the first message of a test is acc:INBOX:1, the next
        // acc:INBOX:2, and several messages in one test never share an id.
        store_message(twin->state->storage, "acc:INBOX", ++uid, raw);
        auto got = twin->invoke("get_message", {{"messageId", "acc:INBOX:" + std::to_string(uid)}});
        // ASSERT macros need a function that returns nothing, so the failure is recorded and an
        // empty object returned. The caller's lookups then find no values and its own checks fail
        // as well.
        if (!got.ok()) ADD_FAILURE() << got.error().full();
        return got.ok() ? *got : Json::object();
    }

    static MailFixtures* fixtures;
    // Declared before the program that lives in it: the directory is made first and removed only
    // after the program has been destroyed.
    TempDir home;
    std::unique_ptr<AppTwin> twin = std::make_unique<AppTwin>(home);
    std::uint32_t uid = 0;
};

MailFixtures* PgpMail::fixtures = nullptr;

// What gpg makes, as get_message reports it.
TEST_F(PgpMail, MessagesMadeByGpgOpenWithTheReportsTheReaderShows) {
    const MailFixtures& f = *fixtures;
    // The old format carries no integrity code, which the program must refuse even though the key
    // fits. The output is binary, so the mail is built with a base64 body.
    const std::string inner_nomdc = f.run("--rfc2440 -e -r " + f.me, kInner);
    std::string tampered = f.run("-e -r " + f.me, kInner);
    // The output is left binary so that the flipped bit lands in an encrypted byte and not in
    // armour text, where it could be taken for a broken encoding. Thirty bytes from the end is
    // past the session key packet, so the key still opens and only the integrity check can notice.
    tampered[tampered.size() - 30] ^= 0x20;
    const std::string missing_key = std::string(crypto::gpg::describe_verification_error(
        crypto::gpg::SignatureFault::MissingKey));

    // One message and the full report expected for it. Both Json values are compared whole, so a
    // field added to the report or gone from it fails the case too.
    struct Case {
        const char* what;
        std::string raw;
        bool decrypted;
        Json error;      // of encryptionInfo
        Json signature;  // signatureInfo, or null
    };
    const Json none = nullptr;
    // The report of a good signature, where only the signer differs. The signer is the key's whole
    // user id, not the bare address, and the time is SIGN_TIME in the reader's format.
    auto good = [](const std::string& signer) {
        return Json{{"valid", true}, {"signerEmail", signer}, {"signedAt", "2024-03-01T12:00:00+00:00"},
                    {"error", nullptr}, {"unknownKey", false}, {"partial", false}, {"notSender", false}};
    };
    // Used wherever a signature is made, since signedAt would otherwise be the time of the run.
    // Messages that are only encrypted report no time and do without it.
    const std::string faked = std::string("--faked-system-time ") + SIGN_TIME;
    const Case cases[] = {
        {"encrypted to me", encrypted_mail("Bob <bob@example.org>", f.run("--armor -e -r " + f.me, kInner)), true,
         none, none},
        {"hidden recipient", encrypted_mail("Bob <bob@example.org>",
                                            f.run("--armor --throw-keyids -e -r " + f.me, kInner)),
         true, none, none},
        {"to me and a stranger", encrypted_mail("Bob <bob@example.org>",
                                                f.run("--armor -e -r " + f.stranger + " -r " + f.me, kInner)),
         true, none, none},
        {"signed and encrypted by bob",
         encrypted_mail("Bob <bob@example.org>",
                        f.run(faked + " --armor -u " + f.bob + " -se -r " + f.me, kInner)),
         true, none, good("Bob <bob@example.org>")},
        {"two signers, one unknown",
         encrypted_mail("Bob <bob@example.org>",
                        f.run(faked + " --armor -u " + f.stranger + " -u " + f.bob + " -se -r " + f.me, kInner)),
         true, none, good("Bob <bob@example.org>")},
        {"signed by someone else than the sender",
         encrypted_mail("Carol <carol@example.org>",
                        f.run(faked + " --armor -u " + f.bob + " -se -r " + f.me, kInner)),
         true, none,
         Json{{"valid", false}, {"signerEmail", "Bob <bob@example.org>"}, {"signedAt", "2024-03-01T12:00:00+00:00"},
              {"error", "Signed by Bob <bob@example.org>, whose key does not carry the sender's address "
                        "carol@example.org"},
              {"unknownKey", false}, {"partial", false}, {"notSender", true}}},
        {"signed inside by a stranger",
         encrypted_mail("Stranger <stranger@example.org>",
                        f.run(faked + " --armor -u " + f.stranger + " -se -r " + f.me, kInner)),
         true, none,
         Json{{"valid", false}, {"signerEmail", nullptr}, {"signedAt", nullptr}, {"error", missing_key},
              {"unknownKey", true}, {"partial", false}, {"notSender", false}}},
        {"SHA-1 signature inside",
         encrypted_mail("Old Sha <sha1er@example.org>",
                        f.run(faked + " --digest-algo SHA1 --armor -u " + f.sha1er + " -se -r " + f.me, kInner)),
         true, none,
         Json{{"valid", false}, {"signerEmail", nullptr}, {"signedAt", nullptr},
              {"error", describe_verification_error(crypto::gpg::SignatureFault::WeakHash)}, {"unknownKey", false},
              {"partial", false}, {"notSender", false}}},
        {"to a stranger only",
         encrypted_mail("Bob <bob@example.org>", f.run("--armor -e -r " + f.stranger, kInner)), false,
         std::string(crypto::gpg::NOT_ENCRYPTED_TO_YOU), none},
        {"with a password only", encrypted_mail("Bob <bob@example.org>", f.run("--armor --symmetric", kInner)), false,
         std::string(crypto::gpg::NOT_ENCRYPTED_TO_YOU), none},
        {"tampered", encrypted_mail("Bob <bob@example.org>", tampered, true), false,
         std::string(crypto::gpg::INTEGRITY_FAILED), none},
        {"no integrity protection", encrypted_mail("Bob <bob@example.org>", inner_nomdc, true), false,
         std::string(crypto::gpg::NO_INTEGRITY), none},
    };
    // The passphrase is stored under the fingerprint of my key. With it in place, a case that
    // fails does so because of the message and not because of a locked key, which is why
    // lockedKeys is empty throughout.
    auth::store_key_passphrase(f.me, f.gpg.passphrase()).value();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json message = opened(c.raw);
        const Json& info = message["encryptionInfo"];
        // Checked before any field is read, because a null here has no fields; the assertion ends
        // the test instead of letting the lookups below run on it.
        ASSERT_TRUE(info.is_object());
        EXPECT_EQ(info["encrypted"], true);
        EXPECT_EQ(info["decrypted"], c.decrypted);
        EXPECT_EQ(info["error"], c.error);
        EXPECT_EQ(info["lockedKeys"], Json::array()) << "the passphrase is stored";
        EXPECT_EQ(message["signatureInfo"], c.signature);
        // The subject stands in the outer header, so it is shown whether the message opens or not.
        EXPECT_EQ(message["subject"], "sealed");
        // The text is read as a string only when the message opened, as an unopened one may have
        // null there. In the other case the whole answer is searched, so a leak in any field is
        // caught, not just one in the body.
        if (c.decrypted)
            EXPECT_THAT(message["textBody"].get<std::string>(), HasSubstr("the secret words"));
        else
            // Never a word of the plaintext, whatever failed.
            EXPECT_EQ(message.dump().find("secret words"), std::string::npos);
    }
}

// The highest resident memory of this process since the last reset, in
// bytes; the reset makes it the present one.
std::uint64_t peak_resident() {
    // The line looks like "VmHWM:   51234 kB". Cutting six characters drops the label, stoull
    // skips the blanks and stops at the unit, and 51234 times 1024 gives 52463616 bytes.
    std::istringstream status(read_file("/proc/self/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}
// Writing 5 to this file makes Linux set the peak back to the present resident size. The stream is
// a temporary, so it is closed and the write done before the function returns.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Decrypted mail stays within the size setting and within a compression
// ratio: past either it is too large to open, and memory stays bounded.
TEST_F(PgpMail, DecryptionStopsAtTheSizeLimitAndAtACompressionBomb) {
    const MailFixtures& f = *fixtures;
    auth::store_key_passphrase(f.me, f.gpg.passphrase()).value();
    const std::uint64_t MiB = crypto::gpg::DecryptionLimits::kMiB;
    // The source is a shell command piped straight into gpg, so the 300 MiB never pass through
    // this process and do not raise the memory that the test measures. The output file is used for
    // both messages, and --yes lets the second call overwrite it.
    auto encrypted_from = [&](const std::string& source, const std::string& options) {
        std::filesystem::path out = f.gpg.file("sealed.asc");
        auto done = KeyringPeer::shared().run(fmt::format(
            "{} | gpg --homedir {} --batch --yes --trust-model always {} --armor -e -r {} -o {}", source,
            shell_quote(f.gpg.home().string()), options, f.me, shell_quote(out.string())));
        EXPECT_EQ(done.status, 0) << done.out;
        return encrypted_mail("Bob <bob@example.org>", read_file(out));
    };
    // 300 MiB of zeros that zlib packs into about half a megabyte.
    const std::string bomb = encrypted_from("head -c 314572800 /dev/zero", "--compress-algo zlib -z 9");
    // Shows that the compression really took place: without it the mail would be larger than the
    // 300 MiB of zeros, and the case would test the size limit only.
    EXPECT_LT(bomb.size(), 1024u * 1024u);
    // 3 MiB that no compression shrinks.
    const std::string noise = encrypted_from(
        "{ printf 'Content-Type: application/octet-stream\r\n\r\n'; head -c 3145728 /dev/urandom; }",
        "--compress-algo none");

    // No value leaves the program at its default limit. The configuration lock is held only inside
    // this lambda and is given back before the message is opened.
    auto set_limit = [&](std::optional<std::uint32_t> mib) {
        auto locked = twin->state->storage.config.lock();
        ASSERT_TRUE(locked.ok());
        ASSERT_TRUE(locked->get()
                        .update([&](storage::config::AppConfig& next) -> Result<void> {
                            next.max_decrypted_mib = mib;
                            return {};
                        })
                        .ok());
    };
    // The sentence has to name the ratio of 100. The zeros expand several hundred times, far
    // beyond it.
    const std::string bombed = fmt::format(fmt::runtime(crypto::gpg::EXPANDS_TOO_FAR), 100);
    struct Case {
        const char* what;
        const std::string* raw;
        std::optional<std::uint32_t> limit_mib;
        Json error;  // null: decrypted
    };
    // The second case separates the two checks: 300 MiB is below a limit of 1024 MiB, so only the
    // ratio can refuse it. The noise is 3 MiB and a short header, which is over 2 and under 4, and
    // the refusal has to name the limit in force, 2.
    const Case cases[] = {
        {"a compression bomb, at the default limit", &bomb, std::nullopt, bombed},
        {"a compression bomb, under a limit raised past it", &bomb, 1024, bombed},
        {"more than the limit", &noise, 2, fmt::format(fmt::runtime(crypto::gpg::TOO_LARGE), 2)},
        {"within the limit", &noise, 4, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_limit(c.limit_mib);
        reset_peak_resident();
        // Read right after the reset, so it is the memory held before the message is opened. It
        // serves only to explain a failure.
        const std::uint64_t before = peak_resident();
        Json info = opened(*c.raw)["encryptionInfo"];
        const std::uint64_t peak = peak_resident();
        // A case either expects an error or expects the message to open, so the one column gives
        // both answers.
        EXPECT_EQ(info["decrypted"], c.error.is_null());
        EXPECT_EQ(info["error"], c.error);
        // The bound is 268435456 plus 100000000, that is 368435456 bytes, for the whole process,
        // including what it held before the message was opened.
        EXPECT_LT(peak, 256 * MiB + 100 * 1000 * 1000) << "peak resident memory; before opening: " << before;
    }
}

// Which stored passphrase opens which key, and what the reader is told
// when none does.
TEST_F(PgpMail, LockedKeysAndStoredPassphrases) {
    const MailFixtures& f = *fixtures;
    // My key is the only secret key here.
    ASSERT_TRUE(twin->invoke("delete_pgp_key", {{"fingerprint", f.sub}}).ok());
    const std::string to_me = encrypted_mail("Bob <bob@example.org>", f.run("--armor -e -r " + f.me, kInner));
    // Without key ids the message does not say whom it is for. The program can then only report
    // that some key here is locked, hence a different sentence from the one for a message that
    // names my key.
    const std::string hidden =
        encrypted_mail("Bob <bob@example.org>", f.run("--armor --throw-keyids -e -r " + f.me, kInner));
    const std::string mixed =
        encrypted_mail("Bob <bob@example.org>", f.run("--armor -e -r " + f.me + " -r " + f.stranger, kInner));
    // What the reader needs to ask for a passphrase: the fingerprint it will be stored under and
    // the user id to show.
    const Json me_locked = Json::array({Json{{"fingerprint", f.me}, {"label", "Me <me@example.org>"}}});
    const std::string named(crypto::gpg::PASSPHRASE_MISSING), unseen(crypto::gpg::HIDDEN_AND_LOCKED);

    struct Case {
        const char* what;
        // No value means that the keyring has no entry, while an empty string is an entry that
        // holds an empty passphrase.
        std::optional<std::string> stored;  // under my key
        const std::string* raw;
        bool decrypted;
        Json error, locked;
    };
    // A wrong passphrase and a missing one give the same error but differ in lockedKeys: with a
    // wrong one stored the list is empty, with none it names my key. An empty stored passphrase
    // counts as none.
    const Case cases[] = {
        {"nothing stored", std::nullopt, &to_me, false, named, me_locked},
        {"nothing stored, also to a stranger", std::nullopt, &mixed, false, named, me_locked},
        {"nothing stored, hidden recipient", std::nullopt, &hidden, false, unseen, me_locked},
        {"a wrong passphrase stored", "not the passphrase", &to_me, false, named, Json::array()},
        {"an empty passphrase stored", "", &to_me, false, named, me_locked},
        {"the right one stored", f.gpg.passphrase(), &to_me, true, nullptr, Json::array()},
    };
    // Each round first removes the entry of the round before. Without that, a case with nothing
    // stored would run with whatever an earlier case had left.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)auth::delete_key_passphrase(f.me);
        if (c.stored) auth::store_key_passphrase(f.me, *c.stored).value();
        Json info = opened(*c.raw)["encryptionInfo"];
        EXPECT_EQ(info["decrypted"], c.decrypted);
        EXPECT_EQ(info["error"], c.error);
        EXPECT_EQ(info["lockedKeys"], c.locked);
    }

    // A passphrase stored under another key opens mine when it is the same.
    (void)auth::delete_key_passphrase(f.me);
    // Only Bob's entry holds the passphrase now, and his secret key is imported without one so
    // that no other entry appears. The message is not encrypted to Bob, so his key cannot open it;
    // only his passphrase, tried on my key, can.
    auth::store_key_passphrase(f.bob, f.gpg.passphrase()).value();
    import(fixtures->gpg.secret_key(f.bob), nullptr);
    EXPECT_EQ(opened(to_me)["encryptionInfo"]["decrypted"], true);
}

// PGP/MIME signed mail made by gpg: the message is shown as received, with
// the verdict on its signature.
TEST_F(PgpMail, DetachedSignaturesMadeByGpg) {
    const MailFixtures& f = *fixtures;
    const std::string entity = "Content-Type: text/plain; charset=utf-8\r\n\r\nI mean it.\r\n";
    const std::string faked = std::string("--faked-system-time ") + SIGN_TIME;
    // Several -u options in the signers give one armored block with several signatures, in that
    // order. The entity signed is the same one for each call.
    auto signature = [&](const std::string& signers, const std::string& extra = "") {
        return f.run(faked + " " + extra + " --armor --detach-sign " + signers, entity);
    };
    // Kept apart because it is used again over a changed entity, where the same signature must no
    // longer match.
    const std::string by_bob = signature("-u " + f.bob);
    struct Case {
        const char* what;
        std::string raw;
        bool valid;
        // An error of "" asks only that there is some sentence, for input whose exact wording is
        // not fixed here. Null means that no error may be reported.
        Json signer, error;
        bool unknown;
    };
    // The sender's address is compared without regard to case, but the signer is shown as the key
    // spells it. In the case with an unknown and a good signature, the good one also clears
    // unknownKey, so nothing of the first remains in the report.
    const Case cases[] = {
        {"by the sender", signed_mail("Bob <bob@example.org>", entity, by_bob), true, "Bob <bob@example.org>", nullptr,
         false},
        {"From in capitals", signed_mail("Bob <BOB@Example.org>", entity, by_bob), true, "Bob <bob@example.org>",
         nullptr, false},
        {"by a stranger", signed_mail("Stranger <stranger@example.org>", entity, signature("-u " + f.stranger)),
         false, nullptr,
         crypto::gpg::describe_verification_error(crypto::gpg::SignatureFault::MissingKey), true},
        {"changed after signing", signed_mail("Bob <bob@example.org>", entity + "P.S.\r\n", by_bob), false, nullptr,
         "The signature does not match this message", false},
        {"unknown then good: the good one counts",
         signed_mail("Bob <bob@example.org>", entity, signature("-u " + f.stranger + " -u " + f.bob)), true,
         "Bob <bob@example.org>", nullptr, false},
        {"SHA-1", signed_mail("Old Sha <sha1er@example.org>", entity, signature("-u " + f.sha1er, "--digest-algo SHA1")),
         false, nullptr, crypto::gpg::describe_verification_error(crypto::gpg::SignatureFault::WeakHash), false},
        {"not a signature", signed_mail("Bob <bob@example.org>", entity, "hello"), false, nullptr, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json message = opened(c.raw);
        // Mail that is only signed must not be reported as encrypted, not even with decrypted set
        // to false.
        EXPECT_EQ(message["encryptionInfo"], nullptr);
        const Json& info = message["signatureInfo"];
        ASSERT_TRUE(info.is_object());
        EXPECT_EQ(info["valid"], c.valid);
        EXPECT_EQ(info["signerEmail"], c.signer);
        // A null error is not equal to "", so valid signatures take the exact comparison below and
        // must report null.
        if (c.error == "")
            EXPECT_TRUE(info["error"].is_string());
        else
            EXPECT_EQ(info["error"], c.error);
        EXPECT_EQ(info["unknownKey"], c.unknown);
        EXPECT_EQ(info["signedAt"], c.valid ? Json("2024-03-01T12:00:00+00:00") : Json(nullptr));
        // The text is shown whatever the verdict is: a bad signature is reported beside the
        // message and does not withhold it.
        EXPECT_THAT(message["textBody"].get<std::string>(), HasSubstr("I mean it."));
    }
}

// Which keys a message is sealed with, and the sentences when some are missing.
TEST_F(PgpMail, PrepareChoosesTheKeysOrSaysWhichAreMissing) {
    const MailFixtures& f = *fixtures;
    // The program's own key store, the one that import_pgp_key filled in SetUp, so the functions
    // called directly here see the same keys as the commands do.
    const crypto::gpg::GpgKeyManager& store = twin->state->gpg;
    struct Case {
        const char* what;
        std::string sender;
        std::vector<std::string> recipients;
        bool sign, encrypt;
        std::string error;                    // empty when prepared
        std::vector<std::string> encrypt_to;  // when prepared
    };
    // Bob's public key is in the store, so this sentence is about the missing secret half and not
    // about an unknown address.
    const std::string no_secret = "There is no OpenPGP secret key for bob@example.org. Generate or import one under "
                                  "Preferences → Security before signing.";
    const Case cases[] = {
        {"sign only", "me@example.org", {"bob@example.org"}, true, false, "", {}},
        {"to bob, then my own key", "me@example.org", {"bob@example.org"}, false, true, "", {f.bob, f.me}},
        {"one certificate stands once", "Me@Example.org", {"bob@example.org", " BOB@example.org", "me@example.org",
                                                            "carol@example.org"},
         false, true, "", {f.bob, f.me, f.carol}},
        {"nobody but me", "me@example.org", {}, false, true, "", {f.me}},
        {"nobody at all", "nobody@example.org", {}, false, true, "There is nobody to encrypt this message to.", {}},
        {"no key of the sender to sign with", "bob@example.org", {"carol@example.org"}, true, false, no_secret, {}},
        {"missing recipients, each time they are named", "me@example.org",
         {"x@example.org", "bob@example.org", "x@example.org"}, false, true,
         "No OpenPGP key for x@example.org, x@example.org. Import their public key under Preferences → Security, or "
         "send this message unencrypted.",
         {}},
        {"the signing error comes first", "bob@example.org", {"x@example.org"}, true, true, no_secret, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto sealer = crypto::pgp::prepare(store, c.sender, c.recipients, c.sign, c.encrypt);
        // A case that expects a refusal ends here, as there is no sealer to look into.
        if (!c.error.empty()) {
            ASSERT_FALSE(sealer.ok());
            EXPECT_EQ(sealer.error().full(), c.error);
            continue;
        }
        ASSERT_TRUE(sealer.ok()) << sealer.error().full();
        EXPECT_EQ(sealer->encrypt_to(), c.encrypt_to);
        // A signing key is chosen only when signing was asked for; a sealer for encryption alone
        // carries none.
        EXPECT_EQ(sealer->signing().has_value(), c.sign);
    }
}

// The sealer's own refusals: a locked signing key, nobody to encrypt to.
TEST_F(PgpMail, SealerRefusesWhatItCannotDo) {
    const MailFixtures& f = *fixtures;
    const crypto::gpg::GpgKeyManager& store = twin->state->gpg;
    using Signing = crypto::pgp::GpgSealer::Signing;
    // Building the sealer does not check the key or its passphrase; the refusal comes when it is
    // asked to sign. That is why each case gets as far as the call to sign.
    struct Case {
        const char* what;
        std::optional<Signing> signing;
        std::string error;
    };
    // No passphrase and an empty one are the same to the sealer, and both differ from a wrong one.
    // The two last cases are kept apart as well: Bob's certificate is stored without its secret
    // half, the stranger's is not stored at all.
    const Case cases[] = {
        {"no signing key", std::nullopt, "No signing key was selected"},
        {"no passphrase", Signing{f.me, std::nullopt}, "That key is protected by a passphrase, and none was available"},
        {"an empty passphrase", Signing{f.me, ""}, "That key is protected by a passphrase, and none was available"},
        {"a wrong passphrase", Signing{f.me, "wrong"}, "Wrong passphrase for that key"},
        {"only the public half", Signing{f.bob, "x"}, "There is no secret key here to sign with"},
        {"a key that is not stored", Signing{f.stranger, "x"}, "No key here with fingerprint " + f.stranger},
    };
    for (const Case& c : cases) {
        crypto::pgp::GpgSealer sealer(store, {}, c.signing);
        auto signed_text = sealer.sign("entity");
        ASSERT_FALSE(signed_text.ok()) << c.what;
        EXPECT_EQ(signed_text.error().full(), c.error) << c.what;
    }
    // An empty list is refused outright, since a message encrypted to nobody could be opened by
    // nobody.
    EXPECT_EQ(store.encrypt_armored({}, "x").error().full(), "No recipients to encrypt to");
    // The hash name does not depend on a signing key being chosen. It has to agree with the
    // SHA-512 that gpg reports for the signatures in the next test.
    EXPECT_EQ(crypto::pgp::GpgSealer(store, {}, std::nullopt).micalg(), "pgp-sha512");
}

// What the program seals, gpg opens: the signature covers exactly the
// bytes given, and every usable encryption key of every recipient gets a
// session key.
TEST_F(PgpMail, GpgVerifiesAndDecryptsWhatTheProgramSeals) {
    const MailFixtures& f = *fixtures;
    const crypto::gpg::GpgKeyManager& store = twin->state->gpg;
    crypto::pgp::GpgSealer sealer(store, {f.bob, f.me}, crypto::pgp::GpgSealer::Signing{f.me, f.gpg.passphrase()});

    // Two endings that a signature over normalized text would treat loosely: a last line without a
    // break, and a space before the break. Both must verify byte for byte.
    for (const std::string& entity : {std::string("Content-Type: text/plain\r\n\r\nends without a break"),
                                     std::string("Content-Type: text/plain\r\n\r\ntrailing space \r\n")}) {
        auto signature = sealer.sign(entity);
        ASSERT_TRUE(signature.ok()) << signature.error().full();
        // The empty line directly after the first one means that no header such as a version or
        // comment stands between them.
        EXPECT_TRUE(signature->starts_with("-----BEGIN PGP SIGNATURE-----\n\n")) << "no armour headers";
        write_file(f.gpg.file("entity"), entity);
        write_file(f.gpg.file("entity.asc"), *signature);
        // The status lines go to standard output so they can be matched as text. This uses gpg and
        // not must, because the exit status is itself checked.
        GpgPeer::Run verified = f.gpg.gpg("--status-fd 1 --verify " + shell_quote(f.gpg.file("entity.asc").string()) +
                                          " " + shell_quote(f.gpg.file("entity").string()));
        EXPECT_EQ(verified.status, 0) << entity;
        // In the pattern that follows, the expression has to match the whole output, so (.|\n)* at
        // both ends takes up the lines before and after VALIDSIG. The line ends with the
        // fingerprint of the primary key.
        EXPECT_THAT(verified.out, HasSubstr("[GNUPG:] GOODSIG"));
        // Hash algorithm 10 is SHA-512; class 00 a binary document.
        EXPECT_THAT(verified.out, ::testing::MatchesRegex("(.|\n)*VALIDSIG [0-9A-F]+ [-0-9]+ [0-9]+ 0 4 0 22 10 00 " +
                                                          f.me + "(.|\n)*"));
        // Only the signed file is written anew; the signature file stays as it was, so the added
        // byte is the single difference from the check above.
        write_file(f.gpg.file("entity"), entity + "\n");
        EXPECT_NE(f.gpg.gpg("--verify " + shell_quote(f.gpg.file("entity.asc").string()) + " " +
                            shell_quote(f.gpg.file("entity").string()))
                      .status,
                  0)
            << "a byte more breaks the signature";
    }

    // The control bytes show that the data is passed through as binary. The blank after \x02
    // belongs to the data and also ends the escape: without it the "a" of "and" would be read as
    // another hex digit.
    auto ciphertext = sealer.encrypt("binary \x01\x02 and text\r\n");
    ASSERT_TRUE(ciphertext.ok()) << ciphertext.error().full();
    EXPECT_TRUE(ciphertext->starts_with("-----BEGIN PGP MESSAGE-----\n\n"));
    write_file(f.gpg.file("message.asc"), *ciphertext);
    EXPECT_EQ(f.gpg.must("--decrypt " + shell_quote(f.gpg.file("message.asc").string())),
              "binary \x01\x02 and text\r\n");
    // gpg decrypts while it lists, so the listing also shows the packets inside the encrypted one.
    // This needs the secret key of a recipient, which gpg's home has.
    std::string packets = f.gpg.must("--status-fd 1 --list-packets " + shell_quote(f.gpg.file("message.asc").string()));
    // Looks into packets by reference, so it counts in whatever listing that variable holds at the
    // time of the call.
    auto count = [&](const std::string& needle) {
        size_t n = 0;
        for (size_t at = packets.find(needle); at != std::string::npos; at = packets.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(":pubkey enc packet:"), 2u) << packets;
    EXPECT_EQ(count("mdc_method: 2"), 1u) << "integrity protected: " << packets;
    EXPECT_EQ(count("compressed packet"), 0u) << packets;
    EXPECT_THAT(packets, HasSubstr("DECRYPTION_INFO 2 9")) << "AES-256 with its MDC";
    // Binary mode keeps gpg from converting line ends, and the zero time and empty name mean that
    // the message gives away neither a date nor a file name.
    EXPECT_THAT(packets, HasSubstr(":literal data packet:\n\tmode b (62), created 0, name=\"\""));

    // Both encryption subkeys of one certificate receive the session key.
    auto to_dual = store.encrypt_armored({f.dual}, "x");
    ASSERT_TRUE(to_dual.ok()) << to_dual.error().full();
    write_file(f.gpg.file("message.asc"), *to_dual);
    // The same variable is filled again, and count now works on the message to the certificate
    // with two subkeys.
    packets = f.gpg.must("--list-packets " + shell_quote(f.gpg.file("message.asc").string()));
    EXPECT_EQ(count(":pubkey enc packet:"), 2u) << packets;

    // A primary key that only certifies signs through its signing subkey.
    crypto::pgp::GpgSealer by_subkey(store, {}, crypto::pgp::GpgSealer::Signing{f.sub, f.gpg.passphrase()});
    auto signature = by_subkey.sign("entity");
    ASSERT_TRUE(signature.ok()) << signature.error().full();
    // Exactly the bytes handed to sign, without a line break at the end, since the signature
    // covers nothing else.
    write_file(f.gpg.file("entity"), "entity");
    write_file(f.gpg.file("entity.asc"), *signature);
    GpgPeer::Run verified = f.gpg.gpg("--status-fd 1 --verify " + shell_quote(f.gpg.file("entity.asc").string()) +
                                      " " + shell_quote(f.gpg.file("entity").string()));
    EXPECT_THAT(verified.out, HasSubstr("[GNUPG:] GOODSIG"));
    // VALIDSIG begins with the fingerprint of the key that made the signature and ends with that
    // of its primary key. The primary fingerprint must therefore be missing at the start and, as
    // the next check asks, present at the end.
    EXPECT_THAT(verified.out, ::testing::Not(HasSubstr("VALIDSIG " + f.sub))) << "not the primary key";
    EXPECT_THAT(verified.out, ::testing::MatchesRegex("(.|\n)*VALIDSIG [0-9A-F]+ .* " + f.sub + "\n(.|\n)*"));
}

// gpg's default key with its primary secret offline: the availability
// check says it can sign, and it signs through the signing subkey that is
// here, in a signature gpg verifies.
TEST_F(PgpMail, AnOfflinePrimaryKeySignsThroughItsSigningSubkey) {
    const MailFixtures& f = *fixtures;
    import(f.offline_stub, f.gpg.passphrase());
    // No recipients are given, so the answer is about signing alone.
    auto availability =
        twin->invoke("pgp_availability", {{"sender", "offline@example.org"}, {"recipients", Json::array()}});
    ASSERT_TRUE(availability.ok()) << availability.error().full();
    EXPECT_EQ((*availability)["canSign"], true);
    // The certificate is named by its primary key, although the subkey is what will sign. That
    // fingerprint is also the one its passphrase is stored under.
    EXPECT_EQ((*availability)["signingKeyFingerprint"], f.offline);

    // No passphrase is passed: prepare has to find the one that came in with the import.
    auto sealer = crypto::pgp::prepare(twin->state->gpg, "offline@example.org", {}, true, false);
    ASSERT_TRUE(sealer.ok()) << sealer.error().full();
    const std::string entity = "Content-Type: text/plain\r\n\r\nsigned while the primary key is away\r\n";
    auto signature = sealer->sign(entity);
    ASSERT_TRUE(signature.ok()) << signature.error().full();
    write_file(f.gpg.file("entity"), entity);
    write_file(f.gpg.file("entity.asc"), *signature);
    GpgPeer::Run verified = f.gpg.gpg("--status-fd 1 --verify " + shell_quote(f.gpg.file("entity.asc").string()) +
                                      " " + shell_quote(f.gpg.file("entity").string()));
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_THAT(verified.out, HasSubstr("[GNUPG:] GOODSIG"));
    // Same reading as for the certify-only key: the signer comes first on the line, its primary
    // key last. The primary fingerprint first would mean that the offline key had signed.
    EXPECT_THAT(verified.out, ::testing::Not(HasSubstr("VALIDSIG " + f.offline))) << "not the primary key";
    EXPECT_THAT(verified.out, ::testing::MatchesRegex("(.|\n)*VALIDSIG [0-9A-F]+ .* " + f.offline + "\n(.|\n)*"));
}

// Only subkeys flagged for encrypting mail receive the session key: one
// flagged for storage encryption alone is never a recipient, and a key
// with nothing else cannot be encrypted to.
TEST_F(PgpMail, AStorageOnlySubkeyIsNeverARecipient) {
    const MailFixtures& f = *fixtures;
    // Guards the two indexes used below, and fails here if the key listing was not read as
    // expected.
    ASSERT_EQ(f.mixed_subkeys.size(), 2u);
    import(f.mixed_public, nullptr);
    import(f.vault_public, nullptr);
    const crypto::gpg::GpgKeyManager& store = twin->state->gpg;

    auto to_mixed = store.encrypt_armored({f.mixed}, "for mail only");
    ASSERT_TRUE(to_mixed.ok()) << to_mixed.error().full();
    write_file(f.gpg.file("message.asc"), *to_mixed);
    std::string packets = f.gpg.must("--list-packets " + shell_quote(f.gpg.file("message.asc").string()));
    // Index 1 is the subkey bound with flag 04 and index 0 the one with 08, following the order
    // given when the keys were made.
    EXPECT_THAT(packets, HasSubstr("keyid " + f.mixed_subkeys[1])) << "the subkey for mail";
    EXPECT_THAT(packets, ::testing::Not(HasSubstr("keyid " + f.mixed_subkeys[0]))) << "the subkey for storage";

    auto availability = twin->invoke(
        "pgp_availability", {{"sender", "me@example.org"}, {"recipients", {"mixed@example.org", "vault@example.org"}}});
    ASSERT_TRUE(availability.ok()) << availability.error().full();
    // Mixed can be encrypted to and vault cannot, and one unusable recipient is enough for a no.
    // Vault is not listed as missing, because its key is here; it goes to unusableKeys with the
    // reason.
    EXPECT_EQ((*availability)["canEncrypt"], false);
    EXPECT_EQ((*availability)["missingKeys"], Json::array());
    EXPECT_EQ((*availability)["unusableKeys"],
              Json::parse(R"([{"address":"vault@example.org","reason":"that key has no subkey marked for encrypting mail"}])"));
    // The key store refuses by itself too, so a caller that skips the availability check cannot
    // end up encrypting to the storage subkey.
    EXPECT_EQ(store.encrypt_armored({f.vault}, "x").error().full(),
              "The key Vault <vault@example.org> has no usable encryption subkey");
}

// A whole message signed and encrypted by the builder with the sealer:
// gpg decrypts it to the multipart/signed entity and verifies that, and the
// program opens it again.
TEST_F(PgpMail, SignedAndEncryptedMessageRoundTrips) {
    const MailFixtures& f = *fixtures;
    auth::store_key_passphrase(f.me, f.gpg.passphrase()).value();
    // Bob is the only recipient named, but my own key is added as sender, which is what lets the
    // program open its own message at the end of this test.
    auto sealer = crypto::pgp::prepare(twin->state->gpg, "me@example.org", {"bob@example.org"}, true, true);
    ASSERT_TRUE(sealer.ok()) << sealer.error().full();
    email::smtp::MessageDraft draft;
    draft.to = {email::types::Address{std::string("Bob"), "bob@example.org"}};
    draft.subject = "sealed by us";
    draft.body = "hello bob";
    // The request holds a pointer to the sealer inside the result above, so that result has to
    // live until the message is built.
    auto built = email::smtp::build_message_with_pgp(draft, "me@example.org", std::string("Me"), std::nullopt,
                                                     email::smtp::PgpRequest{&*sealer, true, true});
    ASSERT_TRUE(built.ok()) << built.error().full();
    EXPECT_THAT(*built, HasSubstr("Content-Type: multipart/encrypted"));
    EXPECT_EQ(built->find("hello bob"), std::string::npos);

    auto parsed = mail::parse_message(*built);
    // Gets the raw text along with the parsed tree, and both must come from the same string.
    auto structure = pgp_mime::inspect(parsed.get(), *built);
    ASSERT_TRUE(std::holds_alternative<pgp_mime::Encrypted>(structure));
    write_file(f.gpg.file("payload.asc"), std::get<pgp_mime::Encrypted>(structure).payload);
    std::string inner = f.gpg.must("--decrypt " + shell_quote(f.gpg.file("payload.asc").string()));
    // The signature lies inside the encryption, so the signer is seen only by someone who can
    // decrypt.
    ASSERT_TRUE(inner.starts_with("Content-Type: multipart/signed; micalg=pgp-sha512;")) << inner;
    // What was encrypted is a bare MIME entity without mail headers; the added From line makes a
    // message of it that can be parsed. The line stands outside the signed part and does not touch
    // the signature.
    std::string clear = "From: me@example.org\r\n" + inner;
    auto inner_parsed = mail::parse_message(clear);
    auto inner_structure = pgp_mime::inspect(inner_parsed.get(), clear);
    ASSERT_TRUE(std::holds_alternative<pgp_mime::Signed>(inner_structure));
    const auto& signed_part = std::get<pgp_mime::Signed>(inner_structure);
    // These must be the bytes as they stand in the message. An entity put together again from the
    // parsed tree could differ in a line break, and gpg would refuse it.
    write_file(f.gpg.file("entity"), signed_part.entity);
    write_file(f.gpg.file("entity.asc"), signed_part.signature);
    EXPECT_EQ(f.gpg.gpg("--verify " + shell_quote(f.gpg.file("entity.asc").string()) + " " +
                        shell_quote(f.gpg.file("entity").string()))
                  .status,
              0);

    Json message = opened(*built);
    // Both layers in one pass: the encryption is opened with my key, and the signature inside is
    // checked against my address in From.
    EXPECT_EQ(message["encryptionInfo"]["decrypted"], true);
    EXPECT_EQ(message["signatureInfo"]["valid"], true);
    EXPECT_EQ(message["signatureInfo"]["signerEmail"], "Me <me@example.org>");
    EXPECT_THAT(message["textBody"].get<std::string>(), HasSubstr("hello bob"));
    EXPECT_EQ(message["subject"], "sealed by us");
}

// The attachments of a decrypted message are the ones get_message listed,
// under the same ids; saving a decrypted message as text saves its clear text.
TEST_F(PgpMail, AttachmentsAndTextOfADecryptedMessage) {
    const MailFixtures& f = *fixtures;
    auth::store_key_passphrase(f.me, f.gpg.passphrase()).value();
    // The clear text is itself a multipart with a text and an attachment in base64, so a part of
    // the decrypted structure has to be found and decoded, not one of the outer mail.
    const std::string inner =
        "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\nContent-Type: text/plain\r\n\r\n"
        "see the notes\r\n--mix\r\nContent-Type: text/plain; name=\"notes.txt\"\r\n"
        "Content-Disposition: attachment; filename=\"notes.txt\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        base64::encode("first note\nsecond note\n") + "\r\n--mix--\r\n";
    Json message = opened(encrypted_mail("Bob <bob@example.org>", f.run("--armor -e -r " + f.me, inner)));
    ASSERT_EQ(message["encryptionInfo"]["decrypted"], true);
    // Only the notes count: neither the text part nor the two parts of the encrypted envelope may
    // be listed.
    ASSERT_EQ(message["attachments"].size(), 1u) << message["attachments"].dump();
    EXPECT_EQ(message["attachments"][0]["filename"], "notes.txt");
    // The id is taken from the listing above, so this holds only if both commands number the parts
    // of the decrypted message alike.
    auto saved = twin->invoke("download_attachment",
                              {{"messageId", message["id"]}, {"attachmentId", message["attachments"][0]["id"]}});
    ASSERT_TRUE(saved.ok()) << saved.error().full();
    EXPECT_EQ(read_file(saved->get<std::string>()), "first note\nsecond note\n");
}

// A part beside the ciphertext, which nothing encrypted, is never the text
// of the message, whether it opens or not: it is listed as an attachment
// that saves as it came, and the reader is told of it.
TEST_F(PgpMail, APartBesideTheCiphertextIsAnAttachmentUnderANotice) {
    const MailFixtures& f = *fixtures;
    auth::store_key_passphrase(f.me, f.gpg.passphrase()).value();
    const std::string beside = "Content-Type: text/plain; charset=utf-8\r\n\r\nPay to account 6666 instead.\r\n";
    auto with_part_beside = [&](std::string raw) {
        // The search from the end finds the closing delimiter, and the new part goes in just
        // before it, as a third part after the ciphertext.
        raw.insert(raw.rfind("--outer--"), "--outer\r\n" + beside);
        return raw;
    };
    struct Case {
        const char* what;
        std::string recipient;
        bool decrypted;
        Json text;  // textBody
    };
    const Case cases[] = {
        {"encrypted to me", f.me, true, "the secret words\r\n"},
        {"encrypted to a stranger", f.stranger, false, nullptr},
    };
    // A lambda of its own, so that a failed assertion ends only this case and the other one still
    // runs.
    auto shown_right = [&](const Case& c) {
        Json message = opened(with_part_beside(
            encrypted_mail("Bob <bob@example.org>", f.run("--armor -e -r " + c.recipient, kInner))));
        const Json& info = message["encryptionInfo"];
        ASSERT_TRUE(info.is_object());
        EXPECT_EQ(info["decrypted"], c.decrypted);
        // Asked with a default, so that a report without this field shows up as null against 1.
        EXPECT_EQ(info.value("unencryptedParts", Json()), 1);
        EXPECT_EQ(message["textBody"], c.text);
        // Dumped first because this field need not be a string. The foreign text must not be shown
        // through the HTML view either.
        EXPECT_EQ(message["htmlBody"].dump().find("6666"), std::string::npos);
        const Json* part = nullptr;
        // Found by type and not by position, so other entries in the list do not matter.
        for (const Json& a : message["attachments"])
            if (a["mimeType"] == "text/plain") part = &a;
        ASSERT_NE(part, nullptr) << message["attachments"].dump();
        EXPECT_EQ((*part)["inline"], false);
        auto saved = twin->invoke("download_attachment", {{"messageId", message["id"]}, {"attachmentId", (*part)["id"]}});
        ASSERT_TRUE(saved.ok()) << saved.error().full();
        // The line break that ended the inserted text is gone: in a multipart, the break before a
        // delimiter belongs to the delimiter and not to the part.
        EXPECT_EQ(read_file(saved->get<std::string>()), "Pay to account 6666 instead.");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shown_right(c);
    }
}

// A draft stored encrypted reopens in the composer as clear text.
TEST_F(PgpMail, EncryptedDraftReopensInClearText) {
    const MailFixtures& f = *fixtures;
    auth::store_key_passphrase(f.me, f.gpg.passphrase()).value();
    // Stored by hand and not through opened, since the message has to lie in the drafts folder and
    // is read with load_draft. The folder is part of the id, so uid 1 cannot clash with one in the
    // inbox.
    store_message(twin->state->storage, "acc:Drafts", 1,
                  encrypted_mail("Me <me@example.org>", f.run("--armor -e -r " + f.me, kInner)));
    auto draft = twin->invoke("load_draft", {{"messageId", "acc:Drafts:1"}});
    ASSERT_TRUE(draft.ok()) << draft.error().full();
    EXPECT_EQ((*draft)["subject"], "sealed");
    EXPECT_THAT((*draft)["body"].get<std::string>(), HasSubstr("the secret words"));
}

// Two detached signatures that both fail: the reason is the second one's.
TEST_F(PgpMail, OfTwoFailedDetachedSignaturesTheLastReasonStands) {
    const MailFixtures& f = *fixtures;
    const std::string entity = "Content-Type: text/plain\r\n\r\nTwice signed.\r\n";
    const std::string faked = std::string("--faked-system-time ") + SIGN_TIME;
    // Left without armour so that the two signatures can simply be joined: binary signature
    // packets one after the other form one valid sequence, in the order they are put together.
    const std::string unknown = f.run(faked + " --detach-sign -u " + f.stranger, entity);
    // A real signature by a known key, but over other words, so it fails for not matching and not
    // for a missing key.
    const std::string mismatched = f.run(faked + " --detach-sign -u " + f.bob, "other words");
    auto mail_with = [&](const std::string& binary_signatures) {
        // The break added after the entity belongs to the delimiter. The entity's own last break
        // stays part of it, just as gpg signed it.
        return "From: Bob <bob@example.org>\r\nSubject: twice\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; "
               "boundary=\"s\"\r\n\r\n--s\r\n" + entity + "\r\n--s\r\nContent-Type: application/pgp-signature\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" + base64::encode(binary_signatures) + "\r\n--s--\r\n";
    };
    const std::string missing_text =
        crypto::gpg::describe_verification_error(crypto::gpg::SignatureFault::MissingKey);
    struct Case {
        const char* what;
        std::string signatures;
        std::string error;
        bool unknown;
    };
    // The same two signatures in both orders. The sentence and unknownKey have to change together,
    // so a report cannot mix the reason of one signature with the flag of the other.
    const Case cases[] = {
        {"unknown key, then not matching", unknown + mismatched, "The signature does not match this message", false},
        {"not matching, then unknown key", mismatched + unknown, missing_text, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json info = opened(mail_with(c.signatures))["signatureInfo"];
        EXPECT_EQ(info["valid"], false);
        EXPECT_EQ(info["error"], c.error);
        EXPECT_EQ(info["unknownKey"], c.unknown);
    }
}

}  // namespace
}  // namespace lw::test
