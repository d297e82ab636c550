// The secret store against a real gnome-keyring-daemon on a private session
// bus (tests/peers/keyring), and against a bus with no Secret Service.
#include "auth/mod.hpp"
#include "base/uuid.hpp"
#include "email/session.hpp"
#include "runtime.hpp"
#include "keyring_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace lw::auth {
namespace {

// Keys of their own per test: the cache and the keyring are per process.
std::string fresh_key(std::string_view what) { return fmt::format("{}-{}", what, new_uuid_v4()); }

class SecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override { peer_ = &test::KeyringPeer::shared(); }

    std::string tool_lookup(const std::string& key) {
        auto run = peer_->run("secret-tool lookup service larkwhistle username '" + key + "'");
        return run.status == 0 ? run.out : "<status " + std::to_string(run.status) + ">";
    }

    test::KeyringPeer* peer_ = nullptr;
};

TEST_F(SecretStoreTest, WriteReadRemoveAgainstTheKeyring) {
    std::string key = fresh_key("acct");
    ASSERT_TRUE(write_secret(key, "p\u00e4ss w\u00f6rd").ok());
    EXPECT_EQ(tool_lookup(key), "p\u00e4ss w\u00f6rd") << "secret-tool sees what we stored";
    EXPECT_EQ(read_secret(key)->value_or(""), "p\u00e4ss w\u00f6rd");

    ASSERT_TRUE(write_secret(key, "replaced").ok());
    EXPECT_EQ(tool_lookup(key), "replaced");
    EXPECT_EQ(peer_->run("secret-tool search --all service larkwhistle username '" + key + "' 2>&1 | grep -c '^secret = '").out,
              "1\n")
        << "a second write replaces the entry";

    ASSERT_TRUE(remove_secret(key).ok());
    EXPECT_EQ(tool_lookup(key), "<status 1>");
    auto gone = read_secret(key);
    ASSERT_TRUE(gone.ok()) << gone.error().full();
    EXPECT_FALSE(gone->has_value());
    EXPECT_TRUE(remove_secret(key).ok()) << "removing a missing entry succeeds";
}

TEST_F(SecretStoreTest, MissingEntryIsToldApartFromAFailure) {
    // A missing entry is an answer, not a failure: it is not retried.
    int pauses = 0;
    SecretStore store(secret_service_backend(), [&](std::chrono::milliseconds) { ++pauses; });
    auto got = store.read(fresh_key("never-stored"));
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(pauses, 0) << "no retry pause";
}

TEST_F(SecretStoreTest, ReadsWhatAnotherToolStoredAndCachesIt) {
    std::string key = fresh_key("tool");
    auto stored = peer_->run("printf '%s' 'from tool' | secret-tool store --label=t service larkwhistle username '" + key + "'");
    ASSERT_EQ(stored.status, 0);
    EXPECT_EQ(read_secret(key)->value_or(""), "from tool");
    // Deleted behind the program's back: the cache keeps serving it.
    ASSERT_EQ(peer_->run("secret-tool clear service larkwhistle username '" + key + "'").status, 0);
    EXPECT_EQ(read_secret(key)->value_or(""), "from tool");
}

// An item another program keeps under the same service and user name, in
// a schema of its own, is not the program's: it hides nothing, and storing
// or removing the program's secret leaves it as it was.
TEST_F(SecretStoreTest, ItemsOfAnotherSchemaAreLeftAlone) {
    const std::string key = fresh_key("shadowed");
    const std::string theirs = "xdg:schema org.example.OtherProgram service larkwhistle username '" + key + "'";
    ASSERT_EQ(peer_->run("printf '%s' 'their secret' | secret-tool store --label=other " + theirs).status, 0);
    auto backend = secret_service_backend();
    auto read = [&]() -> std::string {
        auto got = backend->get(key);
        if (!got.ok()) return "<" + got.error().full() + ">";
        return got->has_value() ? (*got)->str() : "<none>";
    };
    auto items = [&] {
        return peer_->run("secret-tool search --all service larkwhistle username '" + key + "' 2>&1 | grep -c '^secret = '")
            .out;
    };
    EXPECT_EQ(read(), "<none>") << "another program's item is no stored secret of ours";

    ASSERT_TRUE(backend->set(key, SecretText("our secret")).ok());
    EXPECT_EQ(read(), "our secret");
    ASSERT_TRUE(backend->set(key, SecretText("our new secret")).ok());
    EXPECT_EQ(read(), "our new secret");
    EXPECT_EQ(items(), "2\n") << "ours, replaced in place, beside theirs";

    ASSERT_TRUE(backend->remove(key).ok());
    EXPECT_EQ(read(), "<none>");
    EXPECT_EQ(peer_->run("secret-tool lookup " + theirs).out, "their secret") << "theirs is left alone";
}

TEST_F(SecretStoreTest, RefreshTokensAndKeyPassphrasesUseTheirKeys) {
    std::string account = fresh_key("oauth");
    ASSERT_TRUE(store_refresh_token(account, "refresh-token").ok());
    EXPECT_EQ(tool_lookup(account + "_oauth2_refresh"), "refresh-token");

    std::string fingerprint = "ab12 " + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    ASSERT_TRUE(store_key_passphrase(fingerprint, "phrase").ok());
    EXPECT_EQ(tool_lookup(key_passphrase_id(fingerprint)), "phrase");
    EXPECT_EQ(get_key_passphrase(fingerprint)->value_or(""), "phrase");
    ASSERT_TRUE(delete_key_passphrase(fingerprint).ok());
    EXPECT_EQ(tool_lookup(key_passphrase_id(fingerprint)), "<status 1>");
    EXPECT_FALSE(get_key_passphrase(fingerprint)->has_value());
}

// GLib joins the session bus once per process, so the bus without a Secret
// Service is tried in a fresh process of its own.
TEST(SecretStoreWithoutService, RetriesThenExplains) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int code = 1;
            {
                test::KeyringPeer bus(test::KeyringPeer::Kind::BusOnly);
                bus.use_in_this_process();
                auto started = std::chrono::steady_clock::now();
                auto got = read_secret("acct");
                auto waited = std::chrono::steady_clock::now() - started;
                if (!got.ok() && waited >= std::chrono::milliseconds(300)) code = 0;
                std::fprintf(stderr, "waited %lld ms: %s\n",
                             (long long)std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(),
                             got.ok() ? "no error" : got.error().full().c_str());
                // Failures are not cached: the next call asks again.
                auto again = read_secret("acct");
                if (again.ok()) code = 1;
            }
            std::fflush(stderr);
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0),
        "waited [0-9]+ ms: The system keychain would not answer, so the stored password could not be read\\. If "
        "the keyring service has just restarted, checking again usually works\\. \\(.*org\\.freedesktop\\.secrets");
}

// A password kept in a collection that is locked (and stays locked: no one
// answers the unlock prompt) is a keyring failure that says the keyring is
// locked, at once (asking again cannot unlock it); never "no password
// stored". Sign-in passes the same text on.
TEST(SecretStoreWithLockedKeyring, IsAFailureNotAMissingEntry) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int code = 1;
            {
                test::KeyringPeer keyring(test::KeyringPeer::Kind::Keyring);
                keyring.use_in_this_process();
                auto stored = keyring.run(
                    "printf pw | secret-tool store --label=t service larkwhistle username locked-acct && "
                    "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                    "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login "
                    ">/dev/null");
                int pauses = 0;
                SecretStore store(secret_service_backend(), [&](std::chrono::milliseconds) { ++pauses; });
                auto got = store.read("locked-acct");
                std::fprintf(stderr, "stored %d, pauses %d: %s\n", stored.status, pauses,
                             got.ok() ? (got->has_value() ? "a secret" : "nothing stored") : got.error().full().c_str());

                storage::config::AccountConfig account;
                account.id = "locked-acct";
                account.email = "me@example.org";
                account.outgoing.host = "127.0.0.1";
                account.outgoing.port = 1;
                account.outgoing.security = "none";
                account.outgoing.auth = "password";
                auto session = runtime::block_on(email::session::connect_smtp(email::session::outgoing_sign_in(account)));
                std::fprintf(stderr, "sign-in: %s\n", session.ok() ? "signed in" : session.error().full().c_str());
                if (stored.status == 0 && !got.ok() && pauses == 0) code = 0;
            }
            std::fflush(stderr);
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0),
        "stored 0, pauses 0: The keyring is locked, so the stored password could not be read\\. .*"
        "\\(the keyring that holds the entry is locked and was not unlocked\\)\n"
        "sign-in: The keyring is locked");
}

}  // namespace
}  // namespace lw::auth
