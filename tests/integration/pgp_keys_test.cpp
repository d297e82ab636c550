// The key store and the key commands against keys gpg made (some at a faked
// time), with passphrases in a real gnome-keyring on a private bus, and gpg
// reading back what the program wrote.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "crypto/gpg.hpp"
#include "gpg_peer.hpp"
#include "keyring_peer.hpp"
#include "log_recorder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <unistd.h>
#include <utility>
#include <vector>

namespace lw::test {
namespace {

constexpr const char* OLD_TIME = "20150601T000000";

std::string expired_text() { return "that key has expired. Extend it in GnuPG and import it again"; }

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Copies the regular files and folders of `from` into `to` (a gpg home
// may hold the agent's sockets).
void copy_home(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(from)) {
        fs::path target = to / fs::relative(entry.path(), from);
        if (entry.is_directory()) fs::create_directories(target);
        else if (entry.is_regular_file()) fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
    }
}

// Keys made once for the whole suite: gpg is slow to make DSA and RSA keys.
// Each test runs in its own process, so what the first one made is kept in
// the build folder, keyed by the text that makes it, and later processes
// copy it.
struct Fixtures {
    GpgPeer gpg;
    std::string alice, expired, sha1, old, revoked, offline, twin_good, twin_revoked, victor, noid, revexp, part, whole;
    // What the program imports: secret parts for the user's own keys.
    std::string alice_secret, expired_secret, old_secret, offline_secret, revexp_secret, part_public, part_secret, whole_secret;
    std::string sha1_public, revoked_public, twin_good_public, twin_revoked_public, victor_public, noid_public;

    // The fingerprint of the subkey of `primary` with the capability letter `cap`.
    std::string subkey_with(const std::string& primary, char cap) {
        std::string listing = gpg.must("--with-colons --list-keys " + primary);
        for (size_t at = listing.find("\nsub:"); at != std::string::npos; at = listing.find("\nsub:", at + 1)) {
            std::string line = listing.substr(at + 1, listing.find('\n', at + 1) - at - 1);
            size_t field = 0;
            for (int i = 0; i < 11; ++i) field = line.find(':', field) + 1;
            if (line.find(cap, field) != field) continue;
            size_t fpr = listing.find("\nfpr:", at + 1);
            size_t start = fpr + 1;
            for (int i = 0; i < 9; ++i) start = listing.find(':', start) + 1;
            return listing.substr(start, listing.find(':', start) - start);
        }
        throw std::runtime_error("no such subkey");
    }

    std::vector<std::pair<const char*, std::string*>> fields() {
        return {{"alice", &alice}, {"expired", &expired}, {"sha1", &sha1}, {"old", &old}, {"revoked", &revoked},
                {"offline", &offline}, {"twin_good", &twin_good}, {"twin_revoked", &twin_revoked},
                {"victor", &victor}, {"noid", &noid}, {"revexp", &revexp}, {"part", &part}, {"whole", &whole},
                {"alice_secret", &alice_secret}, {"expired_secret", &expired_secret}, {"old_secret", &old_secret},
                {"offline_secret", &offline_secret}, {"revexp_secret", &revexp_secret},
                {"part_public", &part_public}, {"part_secret", &part_secret}, {"whole_secret", &whole_secret},
                {"sha1_public", &sha1_public}, {"revoked_public", &revoked_public},
                {"twin_good_public", &twin_good_public}, {"twin_revoked_public", &twin_revoked_public},
                {"victor_public", &victor_public}, {"noid_public", &noid_public}};
    }

    static std::filesystem::path cache_dir() {
        std::filesystem::path tests = std::filesystem::path(LW_SOURCE_DIR) / "tests";
        std::string source = read_file(tests / "integration/pgp_keys_test.cpp") + read_file(tests / "support/gpg_peer.cpp");
        return std::filesystem::path(LW_BINARY_DIR) / "tests/pgp-key-fixtures" /
               fmt::format("{:016x}", std::hash<std::string>{}(source));
    }

    bool load(const std::filesystem::path& dir) {
        if (!std::filesystem::is_directory(dir / "gnupg")) return false;
        copy_home(dir / "gnupg", gpg.home());
        for (auto& [name, value] : fields()) *value = read_file(dir / name);
        return true;
    }

    // Written to a folder of its own, then renamed: a process that starts
    // meanwhile sees the whole set or none of it.
    void store(const std::filesystem::path& dir) {
        std::filesystem::path part_dir = dir.string() + fmt::format(".part-{}", ::getpid());
        std::filesystem::remove_all(part_dir);
        std::filesystem::create_directories(part_dir / "gnupg");
        copy_home(gpg.home(), part_dir / "gnupg");
        for (auto& [name, value] : fields()) write_file(part_dir / name, *value);
        std::error_code ec;
        std::filesystem::rename(part_dir, dir, ec);
        if (ec) std::filesystem::remove_all(part_dir);  // another process stored it first
    }

    Fixtures() {
        std::filesystem::path dir = cache_dir();
        if (load(dir)) return;
        make();
        store(dir);
    }

    void make() {
        alice = gpg.generate("Alice <alice@example.org>", "ed25519", "cert,sign", "never");
        gpg.add_subkey(alice, "cv25519", "encr", "never");
        expired = gpg.generate("Exp <expired@example.org>", "ed25519", "cert,sign", "1y", OLD_TIME);
        gpg.add_subkey(expired, "cv25519", "encr", "1y", OLD_TIME);
        std::string sha1_opts = "--cert-digest-algo SHA1 --digest-algo SHA1";
        sha1 = gpg.generate("Sha <sha1@example.org>", "rsa1024", "cert,sign", "never", OLD_TIME, sha1_opts);
        gpg.add_subkey(sha1, "rsa1024", "encr", "never", OLD_TIME, sha1_opts);
        old = gpg.generate("Old <old@example.org>", "dsa1024", "cert,sign", "never", OLD_TIME);
        gpg.add_subkey(old, "elg1024", "encr", "never", OLD_TIME);
        revoked = gpg.generate("Rev <revoked@example.org>", "ed25519", "cert,sign", "never");
        gpg.add_subkey(revoked, "cv25519", "encr", "never");
        gpg.revoke(revoked);
        offline = gpg.generate("Off <offline@example.org>", "ed25519", "cert", "never");
        gpg.add_subkey(offline, "ed25519", "sign", "never");
        gpg.add_subkey(offline, "cv25519", "encr", "never");
        twin_good = gpg.generate("Twin A <twin@example.org>", "ed25519", "cert,sign", "never");
        gpg.add_subkey(twin_good, "cv25519", "encr", "never");
        twin_revoked = gpg.generate("Twin B <twin@example.org>", "ed25519", "cert,sign", "never");
        gpg.add_subkey(twin_revoked, "cv25519", "encr", "never");
        gpg.revoke(twin_revoked);
        victor = gpg.generate("Victor <victor@example.org>", "ed25519", "cert,sign", "never");
        gpg.add_subkey(victor, "cv25519", "encr", "never");
        // A user id for mallory appended to Victor's key, certified by Alice
        // only: Victor never signed it.
        gpg.must(fmt::format("--quick-add-uid {} 'Mallory <mallory@example.org>'", victor));
        gpg.must(fmt::format("-u {} --quick-sign-key {} 'Mallory <mallory@example.org>'", alice, victor));
        noid = gpg.generate("Nobody <noid@example.org>", "ed25519", "cert,sign", "never");
        gpg.add_subkey(noid, "cv25519", "encr", "never");

        alice_secret = gpg.secret_key(alice);
        expired_secret = gpg.secret_key(expired);
        old_secret = gpg.secret_key(old);
        offline_secret = gpg.secret_subkeys(offline);
        sha1_public = gpg.public_key(sha1);
        revoked_public = gpg.public_key(revoked);
        twin_good_public = gpg.public_key(twin_good);
        twin_revoked_public = gpg.public_key(twin_revoked);
        victor_public = gpg.packets("drop-self-signatures", gpg.public_key(victor), "mallory " + victor.substr(24));
        noid_public = gpg.packets("strip-user-ids", gpg.public_key(noid));

        // A key pair that expired in 2016 and was revoked as well.
        revexp = gpg.generate("RevExp <revexp@example.org>", "ed25519", "cert,sign", "1y", OLD_TIME);
        gpg.add_subkey(revexp, "cv25519", "encr", "1y", OLD_TIME);
        gpg.revoke(revexp);
        revexp_secret = gpg.secret_key(revexp);
        // Two key pairs of one address; of the first only the encryption
        // subkey's secret is here, so it cannot sign although it sorts first.
        part = gpg.generate("Part <part@example.org>", "ed25519", "cert", "never");
        gpg.add_subkey(part, "ed25519", "sign", "never");
        gpg.add_subkey(part, "cv25519", "encr", "never");
        part_public = gpg.public_key(part);
        part_secret = gpg.must("--export-secret-subkeys " + subkey_with(part, 'e') + "!");
        whole = gpg.generate("Whole <part@example.org>", "ed25519", "cert,sign", "never");
        gpg.add_subkey(whole, "cv25519", "encr", "never");
        whole_secret = gpg.secret_key(whole);
    }
};

class PgpKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        KeyringPeer::shared();
        fixtures = new Fixtures();
    }
    static void TearDownTestSuite() {
        delete fixtures;
        fixtures = nullptr;
    }

    Json ok(const std::string& name, Json args = Json::object()) {
        auto result = twin->invoke(name, std::move(args));
        if (!result.ok()) ADD_FAILURE() << name << ": " << result.error().full();
        return result.ok() ? *result : Json();
    }
    std::string refused(const std::string& name, Json args = Json::object()) {
        auto result = twin->invoke(name, std::move(args));
        if (result.ok()) {
            ADD_FAILURE() << name << " succeeded with " << result->dump();
            return "";
        }
        return result.error().full();
    }
    Json import(const std::string& data, Json passphrase = nullptr) {
        return ok("import_pgp_key", {{"keyData", data}, {"passphrase", passphrase}});
    }
    Json row(const std::string& fingerprint) {
        for (const Json& key : ok("list_pgp_keys"))
            if (key["fingerprint"] == fingerprint) return key;
        ADD_FAILURE() << "no row for " << fingerprint;
        return Json::object();
    }
    const crypto::gpg::GpgKeyManager& store() { return twin->state->gpg; }

    // The keyring is shared by the whole process: fingerprints of a test's
    // own keys are forgotten at its end.
    void TearDown() override {
        for (const Json& key : ok("list_pgp_keys")) (void)auth::delete_key_passphrase(key["fingerprint"].get<std::string>());
    }

    static Fixtures* fixtures;
    TempDir home;
    std::unique_ptr<AppTwin> twin = std::make_unique<AppTwin>(home);
};

Fixtures* PgpKeys::fixtures = nullptr;

// Every kind of key in one store: the rows, their order and their flags.
TEST_F(PgpKeys, ListingShowsWhatEachKeyCanDoAndWhyNot) {
    const Fixtures& f = *fixtures;
    for (const std::string* data : {&f.alice_secret, &f.expired_secret, &f.old_secret, &f.offline_secret, &f.sha1_public,
                                    &f.revoked_public, &f.twin_good_public, &f.twin_revoked_public, &f.victor_public,
                                    &f.noid_public})
        import(*data);

    struct Row {
        std::string fingerprint;
        Json user_id;
        Json emails;
        bool has_secret, can_sign, can_encrypt, needs_passphrase, unprotected, sha1_would_help;
        Json problem;
    };
    const std::string advice(crypto::gpg::SHA1_REFRESH_ADVICE);
    // Own keys first, then by first user id (none first), then fingerprint.
    std::vector<Row> expected = {
        {f.alice, "Alice <alice@example.org>", {"alice@example.org"}, true, true, true, true, false, false, nullptr},
        // What accepting SHA-1 would change is judged without expiry.
        {f.expired, "Exp <expired@example.org>", {"expired@example.org"}, true, false, false, true, false, true,
         expired_text()},
        // The offline primary key cannot sign, its signing subkey can.
        {f.offline, "Off <offline@example.org>", {"offline@example.org"}, true, true, true, true, false, false, nullptr},
        // DSA and ElGamal are usable here: SHA-1 is the real cause.
        {f.old, "Old <old@example.org>", {"old@example.org"}, true, false, false, true, false, true, advice},
        {f.noid, nullptr, Json::array(), false, true, true, false, false, false, nullptr},
        // Alice appended a user id to Victor's key: listed first, as gpg
        // exports it, but its address is not Victor's.
        {f.victor, "Mallory <mallory@example.org>", {"victor@example.org"}, false, true, true, false, false, false,
         nullptr},
        {f.revoked, "Rev <revoked@example.org>", {"revoked@example.org"}, false, false, false, false, false, false,
         "that key has been revoked"},
        {f.sha1, "Sha <sha1@example.org>", {"sha1@example.org"}, false, false, false, false, false, true, advice},
        // The usable key of the same address answers for the revoked one.
        {f.twin_good, "Twin A <twin@example.org>", {"twin@example.org"}, false, true, true, false, false, false, nullptr},
        {f.twin_revoked, "Twin B <twin@example.org>", {"twin@example.org"}, false, false, false, false, false, false,
         nullptr},
    };
    Json listed = ok("list_pgp_keys");
    ASSERT_EQ(listed.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const Row& want = expected[i];
        const Json& got = listed[i];
        SCOPED_TRACE(want.fingerprint + " " + want.user_id.dump());
        EXPECT_EQ(got["fingerprint"], want.fingerprint);
        EXPECT_EQ(got["userId"], want.user_id);
        EXPECT_EQ(got["emails"], want.emails);
        EXPECT_EQ(got["hasSecret"], want.has_secret);
        EXPECT_EQ(got["canSign"], want.can_sign);
        EXPECT_EQ(got["canEncrypt"], want.can_encrypt);
        EXPECT_EQ(got["passphraseStored"], false);
        EXPECT_EQ(got["needsPassphrase"], want.needs_passphrase);
        EXPECT_EQ(got["unprotected"], want.unprotected);
        EXPECT_EQ(got["sha1Accepted"], false);
        EXPECT_EQ(got["sha1WouldHelp"], want.sha1_would_help);
        EXPECT_EQ(got["problem"], want.problem);
        ASSERT_TRUE(got["created"].is_string());
        EXPECT_EQ(got["created"].get<std::string>().substr(19), "+00:00");
    }
    EXPECT_EQ(listed[1]["created"].get<std::string>().substr(0, 10), "2015-06-01") << "gpg's faked time";

    EXPECT_EQ(mode_of(store().dir()), 0700u);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(store().dir())) {
        ++files;
        EXPECT_EQ(entry.path().extension(), ".pgp");
        EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
    }
    EXPECT_EQ(files, expected.size());
    EXPECT_EQ(row(f.victor)["userIds"].size(), 2u);
}

TEST_F(PgpKeys, AcceptingSha1MakesTheOldKeysUsableUntilWithdrawn) {
    const Fixtures& f = *fixtures;
    import(f.sha1_public);
    EXPECT_EQ(refused("set_pgp_sha1_exception", {{"fingerprint", f.alice}, {"accept", true}}),
              "No key here with fingerprint " + f.alice);
    EXPECT_FALSE(std::filesystem::exists(store().sha1_exception_path(f.alice)));

    // Any spelling of the fingerprint names the same marker.
    std::string spaced = f.sha1.substr(0, 4) + " " + f.sha1.substr(4);
    EXPECT_EQ(ok("set_pgp_sha1_exception", {{"fingerprint", spaced}, {"accept", true}}), nullptr);
    std::string marker = read_file(store().sha1_exception_path(f.sha1));
    EXPECT_EQ(marker.size(), 137u);
    Json accepted = row(f.sha1);
    EXPECT_EQ(accepted["sha1Accepted"], true);
    EXPECT_EQ(accepted["canSign"], true);
    EXPECT_EQ(accepted["canEncrypt"], true);
    EXPECT_EQ(accepted["sha1WouldHelp"], false);
    EXPECT_EQ(accepted["problem"], nullptr);
    Json available = ok("pgp_availability", {{"sender", "x@example.org"}, {"recipients", {"sha1@example.org"}}});
    EXPECT_EQ(available["canEncrypt"], true);

    EXPECT_EQ(ok("set_pgp_sha1_exception", {{"fingerprint", f.sha1}, {"accept", false}}), nullptr);
    EXPECT_EQ(ok("set_pgp_sha1_exception", {{"fingerprint", f.sha1}, {"accept", false}}), nullptr) << "already gone";
    EXPECT_EQ(row(f.sha1)["canEncrypt"], false);
}

// The edge cases of the composer's question, all against one store.
TEST_F(PgpKeys, AvailabilityNamesTheKeysAndTheReasons) {
    const Fixtures& f = *fixtures;
    auto ask = [&](const std::string& sender, Json recipients) {
        return ok("pgp_availability", {{"sender", sender}, {"recipients", std::move(recipients)}});
    };
    Json none = ask("alice@example.org", {"bob@example.org", " ", "Carol@Example.org "});
    EXPECT_EQ(none, Json({{"canSign", false},
                          {"canEncrypt", false},
                          {"missingKeys", {"bob@example.org", "Carol@Example.org"}},
                          {"unusableKeys", Json::array()},
                          {"signingKeyLocked", false},
                          {"signingKeyFingerprint", nullptr},
                          {"signingProblem", nullptr}}))
        << "nothing stored";

    for (const std::string* data : {&f.alice_secret, &f.expired_secret, &f.old_secret, &f.offline_secret, &f.sha1_public,
                                    &f.revoked_public, &f.twin_good_public, &f.twin_revoked_public, &f.victor_public,
                                    &f.revexp_secret})
        import(*data);
    const std::string advice(crypto::gpg::SHA1_REFRESH_ADVICE);

    struct Case {
        std::string sender;
        Json recipients;
        bool can_sign, can_encrypt, locked;
        Json fingerprint, problem, missing, unusable;
    };
    std::vector<Case> cases = {
        {" ALICE@example.org ", {" Twin@Example.ORG ", "victor@example.org"}, true, true, true, f.alice, nullptr,
         Json::array(), Json::array()},
        {"offline@example.org", {"offline@example.org"}, true, true, true, f.offline, nullptr, Json::array(),
         Json::array()},
        {"expired@example.org", {"expired@example.org"}, false, false, false, nullptr, expired_text(), Json::array(),
         {{{"address", "expired@example.org"}, {"reason", "that key has expired"}}}},
        {"sha1@example.org", {"revoked@example.org", "sha1@example.org"}, false, false, false, nullptr,
         "only the public half of that key is here. Export it from GnuPG with --export-secret-keys and import that, "
         "or signing has nothing to sign with",
         Json::array(),
         {{{"address", "revoked@example.org"}, {"reason", "that key has been revoked"}},
          {{"address", "sha1@example.org"}, {"reason", advice}}}},
        {"old@example.org", {"mallory@example.org", "Mallory@example.org"}, false, false, false, nullptr, advice,
         {"mallory@example.org"}, Json::array()},
        {"nobody@example.org", {"", "  "}, false, false, false, nullptr, nullptr, Json::array(), Json::array()},
        // Revoked and expired: the revocation is named.
        {"revexp@example.org", {"revexp@example.org"}, false, false, false, nullptr, "that key has been revoked",
         Json::array(), {{{"address", "revexp@example.org"}, {"reason", "that key has been revoked"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sender);
        Json got = ask(c.sender, c.recipients);
        EXPECT_EQ(got["canSign"], c.can_sign);
        EXPECT_EQ(got["canEncrypt"], c.can_encrypt);
        EXPECT_EQ(got["signingKeyLocked"], c.locked);
        EXPECT_EQ(got["signingKeyFingerprint"], c.fingerprint);
        EXPECT_EQ(got["signingProblem"], c.problem);
        EXPECT_EQ(got["missingKeys"], c.missing);
        EXPECT_EQ(got["unusableKeys"], c.unusable);
    }

    // A stored empty passphrase still leaves the key locked; the right one opens it.
    ASSERT_TRUE(auth::store_key_passphrase(f.alice, "").ok());
    EXPECT_EQ(ask("alice@example.org", Json::array())["signingKeyLocked"], true);
    EXPECT_EQ(row(f.alice)["passphraseStored"], true);
    EXPECT_EQ(ok("remember_pgp_passphrase", {{"fingerprint", f.alice}, {"passphrase", f.gpg.passphrase()}}), nullptr);
    EXPECT_EQ(ask("alice@example.org", Json::array())["signingKeyLocked"], false);
    Json unlocked = row(f.alice);
    EXPECT_EQ(unlocked["needsPassphrase"], false);
    EXPECT_EQ(ok("forget_pgp_passphrase", {{"fingerprint", f.alice}}), nullptr);
    EXPECT_EQ(ok("forget_pgp_passphrase", {{"fingerprint", f.alice}}), nullptr) << "nothing stored is no error";
    EXPECT_EQ(row(f.alice)["needsPassphrase"], true);
}

// A group's name in a recipient field stands for its members: the keys the
// composer asks after, and names when they are missing, are theirs.
TEST_F(PgpKeys, AvailabilityAsksForTheMembersOfAGroup) {
    const Fixtures& f = *fixtures;
    import(f.victor_public);
    ok("save_contact_groups",
       {{"groups", {{{"id", "g"}, {"name", "Zebra team"}, {"members", {"victor@example.org", "zoe@example.org"}}}}}});
    Json got = ok("pgp_availability", {{"sender", "alice@example.org"}, {"recipients", {"Zebra team"}}});
    EXPECT_EQ(got["missingKeys"], Json({"zoe@example.org"}));
    EXPECT_EQ(got["canEncrypt"], false);
    got = ok("pgp_availability", {{"sender", "alice@example.org"}, {"recipients", {"zebra TEAM", "victor@example.org"}}});
    EXPECT_EQ(got["missingKeys"], Json({"zoe@example.org"})) << "each member once, the group matched without case";
    ok("save_contact_groups", {{"groups", {{{"id", "g"}, {"name", "Zebra team"}, {"members", {"victor@example.org"}}}}}});
    EXPECT_EQ(ok("pgp_availability", {{"sender", "alice@example.org"}, {"recipients", {"Zebra team"}}})["canEncrypt"], true);
}

// The first key pair of an address cannot sign here (its signing subkey's
// secret is elsewhere): the next one that can is the sender's key.
TEST_F(PgpKeys, SigningPicksAKeyPairWhoseSigningKeyIsHere) {
    const Fixtures& f = *fixtures;
    import(f.part_public);
    import(f.part_secret);
    Json alone = ok("pgp_availability", {{"sender", "part@example.org"}, {"recipients", {"part@example.org"}}});
    EXPECT_EQ(alone["canSign"], false);
    EXPECT_EQ(alone["signingKeyFingerprint"], nullptr);
    EXPECT_EQ(alone["signingProblem"],
              "only the public half of that key is here. Export it from GnuPG with --export-secret-keys and import "
              "that, or signing has nothing to sign with");
    EXPECT_EQ(alone["canEncrypt"], true) << "its encryption subkey is fine";

    import(f.whole_secret);
    Json listed = ok("list_pgp_keys");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["fingerprint"], f.part) << "Part sorts before Whole";
    EXPECT_EQ(listed[0]["problem"], nullptr) << "the other key pair of the address signs";
    ASSERT_TRUE(store().signing_key_for("part@example.org").has_value());
    EXPECT_EQ(store().signing_key_for("part@example.org")->fingerprint, f.whole);
    Json both = ok("pgp_availability", {{"sender", "part@example.org"}, {"recipients", Json::array()}});
    EXPECT_EQ(both["canSign"], true);
    EXPECT_EQ(both["signingKeyFingerprint"], f.whole);
    EXPECT_EQ(both["signingProblem"], nullptr);
}

// Accepting SHA-1 for a key lets its SHA-1 self-signatures count; a message
// signature made with SHA-1 by that key still does not.
TEST_F(PgpKeys, TheSha1ExceptionCoversSelfSignaturesOnly) {
    const Fixtures& f = *fixtures;
    write_file(home / "note.txt", "a note\n");
    auto signed_with = [&](const char* digest) {
        std::filesystem::path out = home / (std::string("note-") + digest + ".gpg");
        f.gpg.must(fmt::format("--faked-system-time 20200601T000000 --digest-algo {} -u {} --output {} --sign {}", digest,
                               f.sha1, shell_quote(out.string()), shell_quote((home / "note.txt").string())));
        return read_file(out);
    };
    std::string sha1_message = signed_with("SHA1"), sha256_message = signed_with("SHA256");
    auto status = [](const crypto::gpg::Certificate& cert, const std::string& message) {
        rnp_input_t in = nullptr;
        rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(message.data()), message.size(), false);
        rnp_output_t out = nullptr;
        rnp_output_to_null(&out);
        rnp_op_verify_t op = nullptr;
        EXPECT_EQ(rnp_op_verify_create(&op, cert.context(), in, out), RNP_SUCCESS);
        (void)rnp_op_verify_execute(op);
        size_t count = 0;
        rnp_op_verify_get_signature_count(op, &count);
        rnp_result_t result = RNP_ERROR_GENERIC;
        rnp_op_verify_signature_t sig = nullptr;
        if (count == 1 && rnp_op_verify_get_signature_at(op, 0, &sig) == RNP_SUCCESS)
            result = rnp_op_verify_signature_get_status(sig);
        rnp_op_verify_destroy(op);
        rnp_output_destroy(out);
        rnp_input_destroy(in);
        return result;
    };

    import(f.sha1_public);
    auto strict = store().load_cert(f.sha1);
    ASSERT_TRUE(strict.ok());
    EXPECT_NE(status(*strict, sha256_message), RNP_SUCCESS) << "its self-signatures do not count yet";

    ASSERT_EQ(ok("set_pgp_sha1_exception", {{"fingerprint", f.sha1}, {"accept", true}}), nullptr);
    auto accepted = store().load_cert(f.sha1);
    ASSERT_TRUE(accepted.ok());
    EXPECT_EQ(status(*accepted, sha256_message), RNP_SUCCESS) << "the key counts now";
    EXPECT_NE(status(*accepted, sha1_message), RNP_SUCCESS) << "a SHA-1 message signature of 2020 still does not";
}

// Passphrases go to the keyring and nowhere else: not to the log, not into
// an error text, not into any file of the program's folders.
TEST_F(PgpKeys, NoPassphraseReachesTheLogErrorsOrFiles) {
    const Fixtures& f = *fixtures;
    LogRecorder log("debug");
    const std::string wrong = "wrong-Zq81-passphrase", made = "made-Kx42-passphrase", next = "next-Wm07-passphrase";
    std::vector<std::string> errors;
    auto refusal = [&](const std::string& name, Json args) { errors.push_back(refused(name, std::move(args))); };

    import(f.alice_secret, wrong);
    refusal("remember_pgp_passphrase", {{"fingerprint", f.alice}, {"passphrase", wrong}});
    refusal("protect_pgp_key", {{"fingerprint", f.alice}, {"currentPassphrase", wrong}, {"newPassphrase", next}});
    ok("protect_pgp_key", {{"fingerprint", f.alice}, {"currentPassphrase", f.gpg.passphrase()}, {"newPassphrase", next}});
    std::string fpr = ok("generate_pgp_key", {{"name", "Pass"}, {"email", "pass@example.org"}, {"passphrase", made}});
    refusal("protect_pgp_key", {{"fingerprint", fpr}, {"currentPassphrase", wrong}, {"newPassphrase", next}});
    refusal("import_pgp_key", {{"keyData", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n" + made}, {"passphrase", made}});
    ok("list_pgp_keys");
    ok("pgp_availability", {{"sender", "pass@example.org"}, {"recipients", {"alice@example.org"}}});

    ASSERT_FALSE(log.messages().empty()) << "the log was recorded";
    for (const std::string& secret : {wrong, made, next, f.gpg.passphrase()}) {
        for (const std::string& line : log.messages()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        for (const std::string& error : errors) EXPECT_EQ(error.find(secret), std::string::npos) << error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
            if (!entry.is_regular_file()) continue;
            EXPECT_EQ(read_file(entry.path()).find(secret), std::string::npos) << entry.path();
        }
    }
    EXPECT_EQ(auth::get_key_passphrase(fpr).value_or(std::nullopt), made) << "the keyring has it";
    EXPECT_EQ(auth::get_key_passphrase(f.alice).value_or(std::nullopt), next);
}

TEST_F(PgpKeys, ImportMergesCertificatesInTheirOrder) {
    const Fixtures& f = *fixtures;
    std::string ring = f.gpg.must(fmt::format("--armor --export {} {}", f.twin_good, f.victor));
    Json both = import(ring);
    EXPECT_EQ(both, Json({f.twin_good, f.victor}));
    EXPECT_TRUE(std::filesystem::exists(store().key_path(f.twin_good)));
    EXPECT_TRUE(std::filesystem::exists(store().key_path(f.victor)));

    // Public, then secret; and secret, then public: the secret part stays.
    std::string alice_public = f.gpg.public_key(f.alice, true);
    EXPECT_EQ(import(alice_public), Json({f.alice}));
    EXPECT_EQ(row(f.alice)["hasSecret"], false);
    EXPECT_EQ(import(f.alice_secret), Json({f.alice}));
    EXPECT_EQ(row(f.alice)["hasSecret"], true);
    EXPECT_EQ(import(alice_public), Json({f.alice}));
    EXPECT_EQ(row(f.alice)["hasSecret"], true);
    EXPECT_EQ(row(f.alice)["canSign"], true);
    EXPECT_EQ(ok("list_pgp_keys").size(), 3u) << "one file per certificate";

    struct Bad {
        std::string data, error;
    };
    std::vector<Bad> bad = {
        {"hello, this is not a key", "That doesn't look like an OpenPGP key"},
        {"", "That doesn't look like an OpenPGP key"},
        // The first key is stored before the broken second one is met.
        {f.twin_revoked_public + std::string("\x99\x00\x05garbage", 10), "Could not read a key from that file"},
    };
    for (const Bad& b : bad) EXPECT_EQ(refused("import_pgp_key", {{"keyData", b.data}}), b.error);
    EXPECT_TRUE(std::filesystem::exists(store().key_path(f.twin_revoked)));
}

TEST_F(PgpKeys, ImportPassphraseIsStoredOnlyUnderTheKeyItOpens) {
    const Fixtures& f = *fixtures;
    auto stored = [](const std::string& fpr) { return auth::get_key_passphrase(fpr).value_or(std::nullopt); };
    import(f.twin_good_public, "whatever");
    EXPECT_EQ(stored(f.twin_good), std::nullopt) << "a public key has nothing to open";
    import(f.alice_secret, "wrong passphrase");
    EXPECT_EQ(stored(f.alice), std::nullopt);
    import(f.alice_secret, "");
    EXPECT_EQ(stored(f.alice), std::nullopt);
    import(f.alice_secret, f.gpg.passphrase());
    EXPECT_EQ(stored(f.alice), f.gpg.passphrase());
    EXPECT_EQ(row(f.alice)["needsPassphrase"], false);
}

TEST_F(PgpKeys, KeyFilesFromTheDialogBinaryOrArmouredUpTo16MiB) {
    const Fixtures& f = *fixtures;
    twin->app.open_answer = std::nullopt;
    EXPECT_EQ(ok("import_pgp_key_file"), nullptr) << "cancelled";

    write_file(home / "alice.gpg", f.alice_secret);
    write_file(home / "victor.asc", f.gpg.public_key(f.victor, true));
    // Armour saved by an editor that starts its files with a byte-order mark.
    write_file(home / "twin.asc", "\xEF\xBB\xBF" + f.gpg.public_key(f.twin_good, true));
    for (const char* name : {"alice.gpg", "victor.asc", "twin.asc"}) {
        twin->app.open_answer = std::vector<std::filesystem::path>{home / name};
        EXPECT_EQ(ok("import_pgp_key_file").size(), 1u) << name;
    }
    EXPECT_EQ(row(f.alice)["hasSecret"], true);

    struct Case {
        size_t size;
        std::string error;
    };
    for (const Case& c : {Case{16u << 20, "That doesn't look like an OpenPGP key"},
                          Case{(16u << 20) + 1, "That file is too large to be an OpenPGP key"}}) {
        write_file(home / "big.asc", std::string(c.size, 'x'));
        twin->app.open_answer = std::vector<std::filesystem::path>{home / "big.asc"};
        EXPECT_EQ(refused("import_pgp_key_file"), c.error) << c.size;
    }
    twin->app.open_answer = std::vector<std::filesystem::path>{home / "missing.asc"};
    EXPECT_EQ(refused("import_pgp_key_file").rfind("Could not read that file: ", 0), 0u);
}

// Secrets sealed with three ciphers: gpg seals with AES-128; CAST5 and
// AES-256 copies are resealed from gpg's unprotected export.
TEST_F(PgpKeys, RememberingAPassphraseOpensEachCipherAndNamesItWhenWrong) {
    const Fixtures& f = *fixtures;
    GpgPeer plain;
    std::string fpr = plain.generate("Ciph <ciph@example.org>", "ed25519", "cert,sign", "never", "",
                                     "--passphrase ''");
    std::string unprotected = plain.gpg("--passphrase '' --export-secret-keys " + fpr).out;
    ASSERT_FALSE(unprotected.empty());
    auto sealed_with = [&](const char* cipher) {
        rnp_ffi_t ffi = nullptr;
        rnp_ffi_create(&ffi, "GPG", "GPG");
        rnp_input_t in = nullptr;
        rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(unprotected.data()), unprotected.size(), false);
        EXPECT_EQ(rnp_import_keys(ffi, in, RNP_LOAD_SAVE_SECRET_KEYS | RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr), RNP_SUCCESS);
        rnp_key_handle_t key = nullptr;
        rnp_locate_key(ffi, "fingerprint", fpr.c_str(), &key);
        EXPECT_EQ(rnp_key_protect(key, "right", cipher, "CFB", "SHA256", 0), RNP_SUCCESS);
        rnp_output_t out = nullptr;
        rnp_output_to_memory(&out, 0);
        rnp_key_export(key, out, RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_SUBKEYS);
        uint8_t* buf = nullptr;
        size_t len = 0;
        rnp_output_memory_get_buf(out, &buf, &len, false);
        std::string bytes(reinterpret_cast<char*>(buf), len);
        rnp_output_destroy(out);
        rnp_key_handle_destroy(key);
        rnp_input_destroy(in);
        rnp_ffi_destroy(ffi);
        return bytes;
    };
    struct Case {
        std::string data, right, fingerprint, cipher;
    };
    std::vector<Case> cases = {
        {f.alice_secret, f.gpg.passphrase(), f.alice, "AES-128"},
        {sealed_with("CAST5"), "right", fpr, "CAST5"},
        {sealed_with("AES256"), "right", fpr, "AES-256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cipher);
        ASSERT_EQ(ok("delete_pgp_key", {{"fingerprint", c.fingerprint}}), nullptr);
        import(c.data);
        EXPECT_EQ(refused("remember_pgp_passphrase", {{"fingerprint", c.fingerprint}, {"passphrase", "wrong"}}),
                  "That passphrase does not open this key. It is sealed with " + c.cipher +
                      ", which this build can do, so the passphrase itself is what was rejected.");
        EXPECT_EQ(auth::get_key_passphrase(c.fingerprint).value_or(std::nullopt), std::nullopt);
        EXPECT_EQ(ok("remember_pgp_passphrase", {{"fingerprint", c.fingerprint}, {"passphrase", c.right}}), nullptr);
        EXPECT_EQ(auth::get_key_passphrase(c.fingerprint).value_or(std::nullopt), c.right);
    }
    // Both keys of Alice's certificate are sealed with AES-128: named once.
    EXPECT_EQ(refused("remember_pgp_passphrase", {{"fingerprint", f.alice}, {"passphrase", ""}}),
              "Enter the passphrase for this key.");
    import(f.twin_good_public);
    EXPECT_EQ(refused("remember_pgp_passphrase", {{"fingerprint", f.twin_good}, {"passphrase", "x"}}),
              "This is someone else's public key \u2014 there is no secret key here to unlock");
    EXPECT_EQ(refused("remember_pgp_passphrase", {{"fingerprint", "ABCD"}, {"passphrase", "x"}}),
              "No key here with fingerprint ABCD");
}

TEST_F(PgpKeys, GeneratedKeyWorksInGpgAndItsRevocationRevokesIt) {
    EXPECT_EQ(refused("generate_pgp_key", {{"name", "Ann"}, {"email", " ann.example.org "}, {"passphrase", nullptr}}),
              "That doesn't look like an email address.");
    EXPECT_EQ(ok("list_pgp_keys"), Json::array()) << "nothing made";

    std::string fpr = ok("generate_pgp_key", {{"name", "  Ann Example "}, {"email", " ann@example.org\t"},
                                              {"passphrase", "gen pass"}});
    ASSERT_EQ(fpr.size(), 40u);
    Json made = row(fpr);
    EXPECT_EQ(made["userId"], "Ann Example <ann@example.org>");
    EXPECT_EQ(made["hasSecret"], true);
    EXPECT_EQ(made["canSign"], true);
    EXPECT_EQ(made["canEncrypt"], true);
    EXPECT_EQ(made["unprotected"], false);
    EXPECT_EQ(made["passphraseStored"], true) << "kept in the keyring";
    EXPECT_EQ(auth::get_key_passphrase(fpr).value_or(std::nullopt), "gen pass");
    EXPECT_EQ(mode_of(store().key_path(fpr)), 0600u);
    std::filesystem::path revocation = store().revocation_path(fpr);
    EXPECT_EQ(mode_of(revocation), 0600u);
    std::string rev = read_file(revocation);
    EXPECT_EQ(rev.rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----\nComment: Revocation certificate -- publish this to "
                        "retire the key\n\n",
                        0),
              0u);
    EXPECT_EQ(rev.find('\r'), std::string::npos);

    // What gpg sees in the stored file: an Ed25519 primary key for
    // certification only, an Ed25519 signing subkey and a Curve25519 subkey
    // for encrypting communications, SEIPD 1 and 2 announced, no expiry,
    // made a minute before now, every self-signature sound.
    GpgPeer peer;
    std::string packets = peer.must("--list-packets " + shell_quote(store().key_path(fpr).string()));
    auto flags_in_order = [&] {
        std::vector<std::string> out;
        for (size_t at = packets.find("key flags: "); at != std::string::npos; at = packets.find("key flags: ", at + 1))
            out.push_back(packets.substr(at + 11, 2));
        return out;
    };
    EXPECT_EQ(flags_in_order(), (std::vector<std::string>{"01", "02", "04"})) << packets;
    for (const char* seen : {"secret key packet", "algo 22", "algo 18", "(features: 09)", "sigclass 0x13",
                             "Ann Example <ann@example.org>"})
        EXPECT_NE(packets.find(seen), std::string::npos) << seen << " in\n" << packets;
    EXPECT_EQ(packets.find("key expires"), std::string::npos);
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    size_t at = packets.find("created ");
    ASSERT_NE(at, std::string::npos);
    int64_t created = std::stoll(packets.substr(at + 8));
    EXPECT_GE(now - created, 60) << "made a minute in the past";
    EXPECT_LT(now - created, 600);
    // The revocation: a key revocation with no reason given, dated when the key was made.
    std::string revoking = peer.must("--list-packets " + shell_quote(revocation.string()));
    EXPECT_NE(revoking.find("sigclass 0x20"), std::string::npos) << revoking;
    EXPECT_NE(revoking.find("revocation reason 0x00"), std::string::npos) << revoking;
    EXPECT_NE(revoking.find("Unspecified"), std::string::npos) << revoking;
    EXPECT_NE(revoking.find("version 4, created " + std::to_string(created)), std::string::npos) << revoking;

    // Exported with its secret, gpg imports it and signs with the passphrase.
    twin->app.save_answer = home / "ann-secret.asc";
    EXPECT_EQ(ok("export_pgp_key", {{"fingerprint", fpr}, {"secret", true}, {"suggestedName", "ann.asc"}}),
              (home / "ann-secret.asc").string());
    EXPECT_EQ(mode_of(home / "ann-secret.asc"), 0600u);
    std::string armored = read_file(home / "ann-secret.asc");
    EXPECT_EQ(armored.rfind("-----BEGIN PGP PRIVATE KEY BLOCK-----\n", 0), 0u);
    EXPECT_EQ(armored.find('\r'), std::string::npos);
    peer.must("--import " + shell_quote((home / "ann-secret.asc").string()));
    std::string checked = peer.gpg("--with-colons --check-sigs " + fpr).out;
    size_t good = 0;
    for (size_t at = checked.find("\nsig:!"); at != std::string::npos; at = checked.find("\nsig:!", at + 1)) ++good;
    EXPECT_EQ(good, 3u) << "the user id and both subkey bindings\n" << checked;
    EXPECT_EQ(checked.find("\nsig:-"), std::string::npos) << checked;
    write_file(home / "note.txt", "hello\n");
    auto signed_with = [&](const std::string& passphrase) {
        return peer.gpg(fmt::format("--passphrase {} -u {} --output {} --sign {}", shell_quote(passphrase), fpr,
                                    shell_quote((home / ("note-" + passphrase.substr(0, 3) + ".gpg")).string()),
                                    shell_quote((home / "note.txt").string())))
            .status;
    };
    EXPECT_NE(signed_with("not it"), 0);
    EXPECT_EQ(signed_with("gen pass"), 0);

    peer.must("--import " + shell_quote(revocation.string()));
    std::string listing = peer.must("--with-colons --list-keys " + fpr);
    EXPECT_EQ(listing.find("\npub:r:"), listing.find("\npub:")) << listing;
    EXPECT_NE(listing.find("pub:r:"), std::string::npos) << listing;

    // The public export has no secret and keeps the usual mode.
    twin->app.save_answer = home / "ann.asc";
    ok("export_pgp_key", {{"fingerprint", fpr}, {"secret", false}, {"suggestedName", "ann.asc"}});
    EXPECT_EQ(read_file(home / "ann.asc").rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----\n", 0), 0u);
    twin->app.save_answer = std::nullopt;
    EXPECT_EQ(ok("export_pgp_key", {{"fingerprint", fpr}, {"secret", false}, {"suggestedName", "x.asc"}}), nullptr);
}

TEST_F(PgpKeys, ProtectingSealsEverySecretAndChecksTheCurrentPassphrase) {
    const Fixtures& f = *fixtures;
    std::string fpr = ok("generate_pgp_key", {{"name", nullptr}, {"email", "plain@example.org"}, {"passphrase", ""}});
    Json plain = row(fpr);
    EXPECT_EQ(plain["userId"], "plain@example.org");
    EXPECT_EQ(plain["unprotected"], true);
    EXPECT_EQ(auth::get_key_passphrase(fpr).value_or(std::nullopt), std::nullopt) << "no passphrase, nothing stored";

    auto protect = [&](Json current, std::string next) {
        return Json{{"fingerprint", fpr}, {"currentPassphrase", std::move(current)}, {"newPassphrase", std::move(next)}};
    };
    EXPECT_EQ(refused("protect_pgp_key", protect(nullptr, "")), "A passphrase cannot be empty");
    EXPECT_EQ(ok("protect_pgp_key", protect(nullptr, "first")), nullptr);
    Json sealed = row(fpr);
    EXPECT_EQ(sealed["unprotected"], false);
    EXPECT_EQ(sealed["passphraseStored"], true);
    EXPECT_EQ(ok("forget_pgp_passphrase", {{"fingerprint", fpr}}), nullptr);
    std::string before = read_file(store().key_path(fpr));
    struct Bad {
        Json current;
        std::string error;
    };
    for (const Bad& b : {Bad{nullptr, "This key already has a passphrase; give the current one to change it"},
                         Bad{"", "This key already has a passphrase; give the current one to change it"},
                         Bad{"wrong", "That passphrase does not open this key"}}) {
        EXPECT_EQ(refused("protect_pgp_key", protect(b.current, "second")), b.error);
    }
    EXPECT_EQ(read_file(store().key_path(fpr)), before) << "a refusal leaves the key file alone";
    EXPECT_EQ(ok("protect_pgp_key", protect("first", "second")), nullptr);
    EXPECT_EQ(ok("forget_pgp_passphrase", {{"fingerprint", fpr}}), nullptr);
    EXPECT_NE(refused("remember_pgp_passphrase", {{"fingerprint", fpr}, {"passphrase", "first"}}), "");
    EXPECT_EQ(ok("remember_pgp_passphrase", {{"fingerprint", fpr}, {"passphrase", "second"}}), nullptr);

    import(f.twin_good_public);
    EXPECT_EQ(refused("protect_pgp_key", {{"fingerprint", f.twin_good}, {"newPassphrase", "x"}}),
              "This is someone else's public key \u2014 there is no secret key here to protect");
    twin->app.save_answer = home / "never.asc";
    EXPECT_EQ(refused("export_pgp_key", {{"fingerprint", f.twin_good}, {"secret", true}, {"suggestedName", "t.asc"}}),
              "This is someone else's public key \u2014 there is no secret key here to export");
    EXPECT_FALSE(std::filesystem::exists(home / "never.asc"));
}

TEST_F(PgpKeys, DeletingRemovesTheFileTheMarkerAndThePassphrase) {
    const Fixtures& f = *fixtures;
    import(f.alice_secret, f.gpg.passphrase());
    ASSERT_EQ(ok("set_pgp_sha1_exception", {{"fingerprint", f.alice}, {"accept", true}}), nullptr);
    ASSERT_EQ(auth::get_key_passphrase(f.alice).value_or(std::nullopt), f.gpg.passphrase());
    EXPECT_EQ(ok("delete_pgp_key", {{"fingerprint", f.alice}}), nullptr);
    EXPECT_FALSE(std::filesystem::exists(store().key_path(f.alice)));
    EXPECT_FALSE(std::filesystem::exists(store().sha1_exception_path(f.alice)));
    EXPECT_EQ(auth::get_key_passphrase(f.alice).value_or(std::nullopt), std::nullopt);
    // Imported again, it keeps nothing from before.
    import(f.alice_secret);
    Json again = row(f.alice);
    EXPECT_EQ(again["sha1Accepted"], false);
    EXPECT_EQ(again["passphraseStored"], false);
    EXPECT_EQ(ok("delete_pgp_key", {{"fingerprint", "0x" + f.twin_good}}), nullptr) << "no such key: no error";
}

}  // namespace
}  // namespace lw::test
