// The secret store's cache and retries, over a scripted Secret Service.
// The real keyring is exercised in tests/integration/secret_store_test.cpp;
// this file covers what a real peer cannot be made to do on cue, such as
// failing exactly twice and then answering.
#include "auth/mod.hpp"
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace lw::auth {
namespace {

using namespace std::chrono_literals;

// Answers `get` from a script of outcomes, then from its stored entries.
struct ScriptedService : SecretBackend {
    // The transparent std::less<> lets get and remove look up a std::string_view directly, without
    // building a std::string first.
    std::map<std::string, std::string, std::less<>> entries;
    // Each failing get uses up one error from the front, so the queue's length is the number of
    // attempts that fail before entries is consulted.
    std::deque<Error> get_failures;
    // Unlike the queue above, these are not used up: once set, every later set or remove fails,
    // and entries stays untouched.
    std::optional<Error> set_failure, remove_failure;
    // Counts failed calls too, since it goes up before the script is looked at.
    int gets = 0;

    Result<std::optional<SecretText>> get(std::string_view key) override {
        ++gets;
        if (!get_failures.empty()) {
            Error e = get_failures.front();
            get_failures.pop_front();
            return e;
        }
        auto it = entries.find(key);
        // A missing entry is a successful result holding an empty optional. The store must tell
        // that apart from an Error, which is what it retries.
        if (it == entries.end()) return std::optional<SecretText>();
        return std::optional<SecretText>(SecretText(it->second));
    }
    Result<void> set(std::string_view key, const SecretText& secret) override {
        if (set_failure) return *set_failure;
        entries[std::string(key)] = secret.str();
        return {};
    }
    Result<void> remove(std::string_view key) override {
        if (remove_failure) return *remove_failure;
        if (auto it = entries.find(key); it != entries.end()) entries.erase(it);
        return {};
    }
};

struct Warnings : log::Output {
    // The fixture owns this object, so the shared_ptr handed to the log has a deleter that does
    // nothing. The destructor installs an empty list so that the log does not keep a pointer to a
    // destroyed output.
    Warnings() : Output(*log::Filter::parse("trace")) { log::install({std::shared_ptr<Output>(this, [](auto*) {})}); }
    ~Warnings() override { log::install({}); }
    void write(log::Level level, std::string_view, std::string_view message, time::Instant) override {
        if (level <= log::Level::Warn) lines.emplace_back(message);
        all.emplace_back(message);
    }
    std::vector<std::string> lines, all;
};

class SecretCache : public ::testing::Test {
protected:
    SecretCache() {
        auto owned = std::make_unique<ScriptedService>();
        // The raw pointer has to be taken before the move. From then on the store owns the
        // service, and the tests use the pointer to script it and to inspect it.
        service = owned.get();
        // Pauses are recorded instead of slept, so the retry tests take no real time and can check
        // the exact waits.
        store.emplace(std::move(owned), [this](std::chrono::milliseconds pause) { pauses.push_back(pause); });
    }

    ScriptedService* service = nullptr;
    std::vector<std::chrono::milliseconds> pauses;
    std::optional<SecretStore> store;
    // Declared last, so it is listening before the constructor body builds the store and stops
    // listening before the store is destroyed.
    Warnings warnings;
};

TEST_F(SecretCache, MissingEntryIsAbsentAfterOneAttempt) {
    auto got = store->read("acct");
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->has_value());
    // "Not there" counts as an answer, so there is no second attempt, no pause and no warning.
    EXPECT_EQ(service->gets, 1);
    EXPECT_TRUE(pauses.empty());
    EXPECT_TRUE(warnings.lines.empty());
    // Absence is not cached: a secret stored later is found.
    service->entries["acct"] = "pw";
    EXPECT_EQ(store->read("acct")->value_or(""), "pw");
}

TEST_F(SecretCache, TwoFailuresThenAnAnswer) {
    service->entries["acct"] = "hunter2";
    // Attempts 1 and 2 take these errors and empty the queue, so attempt 3 reaches entries and
    // finds the password.
    service->get_failures = {Error("Cannot autolaunch D-Bus"), Error("Timeout was reached")};
    auto got = store->read("acct");
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(got->value_or(""), "hunter2");
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{150ms, 150ms}));
    EXPECT_EQ(warnings.lines, (std::vector<std::string>{
                                  "The system keychain did not answer (attempt 1 of 3): Cannot autolaunch D-Bus",
                                  "The system keychain did not answer (attempt 2 of 3): Timeout was reached",
                              }));
    // Now cached: no further call.
    EXPECT_EQ(store->read("acct")->value_or(""), "hunter2");
    EXPECT_EQ(service->gets, 3);
}

TEST_F(SecretCache, ThreeFailuresGiveTheErrorAndAreNotCached) {
    service->entries["acct"] = "pw";
    service->get_failures = {Error("one"), Error("two"), Error("the last failure")};
    auto got = store->read("acct");
    ASSERT_FALSE(got.ok());
    // Only the last of the three errors is quoted in the result.
    EXPECT_EQ(got.error().full(),
              "The system keychain would not answer, so the stored password could not be read. If the keyring "
              "service has just restarted, checking again usually works. (the last failure)");
    // Pauses lie between attempts, so three attempts make two pauses, while each failure, the last
    // included, logs a warning.
    EXPECT_EQ(pauses.size(), 2u);
    EXPECT_EQ(warnings.lines.size(), 3u);
    EXPECT_EQ(store->read("acct")->value_or(""), "pw");
    // Three failed calls and one that answered: had the failure been cached, the second read would
    // not have reached the service.
    EXPECT_EQ(service->gets, 4);
}

TEST_F(SecretCache, ALockedKeyringIsSaidFirstAndNotAskedAgain) {
    service->entries["acct"] = "pw";
    // Only one failure is queued and the entry exists, so a second attempt would have succeeded.
    // Getting an error back proves that none was made.
    service->get_failures = {Error(std::string(kLockedKeyring))};
    auto got = store->read("acct");
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().full().starts_with("The keyring is locked")) << got.error().full();
    EXPECT_EQ(got.error().full().find("restarted"), std::string::npos) << got.error().full();
    EXPECT_EQ(service->gets, 1);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(SecretCache, WrittenSecretsAreServedFromMemory) {
    ASSERT_TRUE(store->write("acct", "s3cret").ok());
    EXPECT_EQ(service->entries["acct"], "s3cret");
    service->entries.clear();  // changed behind our back: the cache still answers
    EXPECT_EQ(store->read("acct")->value_or(""), "s3cret");
    EXPECT_EQ(service->gets, 0);

    store->remember("other", "mem-only");
    EXPECT_EQ(store->read("other")->value_or(""), "mem-only");
    // The entries were cleared above, so this shows that remember fills the cache without writing
    // to the service.
    EXPECT_TRUE(service->entries.empty());
}

TEST_F(SecretCache, FailedWriteKeepsTheCache) {
    store->remember("acct", "old");
    service->set_failure = Error("Cannot create an item in a locked collection");
    auto written = store->write("acct", "new");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().full(), "Cannot create an item in a locked collection");
    // The service holds no entry here, so "old" can only have come from the cache.
    EXPECT_EQ(store->read("acct")->value_or(""), "old");
}

TEST_F(SecretCache, RemoveDropsTheCacheWhateverHappens) {
    store->remember("acct", "cached");
    ASSERT_TRUE(store->remove("acct").ok()) << "a missing entry is no error";
    EXPECT_FALSE(store->read("acct")->has_value());

    store->remember("acct", "cached");
    service->remove_failure = Error("The name is not activatable");
    auto removed = store->remove("acct");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().full(), "The name is not activatable");
    // The service has no entry for "acct", so a value here could only be a cached one that
    // outlived the failed removal.
    EXPECT_FALSE(store->read("acct")->has_value());
}

TEST_F(SecretCache, NoSecretReachesTheLog) {
    // Two failures before the answer make the store log its retry warnings, so there are lines to
    // search.
    service->get_failures = {Error("x"), Error("y")};
    service->entries["acct"] = "very-secret-value";
    (void)store->read("acct");
    (void)store->write("acct2", "another-secret");
    for (const auto& line : warnings.all) {
        EXPECT_EQ(line.find("very-secret-value"), std::string::npos) << line;
        EXPECT_EQ(line.find("another-secret"), std::string::npos) << line;
    }
}

TEST(KeyPassphraseId, KeepsOnlyHexDigitsInUpperCase) {
    struct Case {
        std::string fingerprint;
        std::string key;
    };
    const Case cases[] = {
        {"ab12 cd34 EF56", "pgp_AB12CD34EF56_passphrase"},
        {"AB12CD34EF56", "pgp_AB12CD34EF56_passphrase"},
        {"0x:ab-12", "pgp_0AB12_passphrase"},
        {"xyz !", "pgp__passphrase"},
        {"", "pgp__passphrase"},
    };
    for (const auto& c : cases) EXPECT_EQ(key_passphrase_id(c.fingerprint), c.key) << c.fingerprint;
}

TEST(SecretText, CopiesShareAndKeepTheBytes) {
    // The explicit length keeps the zero byte: built from the literal alone, the string would end
    // after "a".
    std::string bytes("a\0b", 3);
    SecretText text(bytes);
    SecretText copy = text;
    EXPECT_EQ(copy.view(), bytes);
    EXPECT_EQ(SecretText("").view(), "");
}

}  // namespace
}  // namespace lw::auth
