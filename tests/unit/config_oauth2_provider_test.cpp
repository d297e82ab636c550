// The OAuth2 provider table and where the application's client id and
// secret come from: the environment first, then oauth.toml.
#include "auth/oauth2.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace lw::auth::oauth2 {
namespace {

// Sets (or clears) one environment variable for its lifetime.
class EnvVar {
public:
    // The old value is copied into a std::string before the change, because the pointer from
    // getenv may stop being valid once setenv or unsetenv runs. A nullopt removes the variable, so
    // a value inherited from the developer's shell cannot reach the test.
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // A variable that did not exist before is removed again instead of being left behind as an
    // empty one.
    ~EnvVar() {
        if (previous_) ::setenv(name_, previous_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the uses below pass string
    // literals.
    const char* name_;
    std::optional<std::string> previous_;
};

TEST(OAuth2Provider, NamesInAnyLetterCaseAndTheTable) {
    const test::TempDir dir;
    // Nothing creates this file, so the lookups below also show that a provider is found when
    // there are no stored credentials to read.
    const auto none = dir.path() / "missing.toml";
    for (const char* name : {"gmail", "GMAIL", "Google"}) {
        auto p = OAuth2Provider::from_name(name, none);
        ASSERT_TRUE(p) << name;
        EXPECT_EQ(p->name, "gmail");
        EXPECT_EQ(p->scopes.size(), 3u);
        EXPECT_EQ(p->scopes[1], "openid");
        EXPECT_TRUE(p->authorization_url.ends_with("/o/oauth2/v2/auth"));
        EXPECT_TRUE(p->token_url.starts_with("https://"));
    }
    for (const char* name : {"outlook", "Office365", "MICROSOFT"}) {
        auto p = OAuth2Provider::from_name(name, none);
        ASSERT_TRUE(p) << name;
        EXPECT_EQ(p->name, "outlook");
        // An assertion that stops the test, since a shorter list would make the indexes below read
        // past its end.
        ASSERT_EQ(p->scopes.size(), 5u);
        EXPECT_TRUE(p->scopes[0].ends_with("/IMAP.AccessAsUser.All"));
        EXPECT_TRUE(p->scopes[1].ends_with("/SMTP.Send"));
        EXPECT_EQ(p->scopes[2], "offline_access");
        EXPECT_TRUE(p->token_url.ends_with("/common/oauth2/v2.0/token"));
        EXPECT_EQ(p->redirect_url, "http://localhost:8765/oauth/callback");
    }
    // The whole name has to match apart from letter case: a leading space is not trimmed, and
    // "google.com" does not pass for "google".
    for (const char* name : {" gmail", "hotmail", "", "google.com"}) EXPECT_FALSE(OAuth2Provider::from_name(name, none)) << name;
    auto client = build_client(*OAuth2Provider::from_name("gmail", none));
    ASSERT_TRUE(client.ok()) << client.error().full();
    EXPECT_EQ(client->token_url.scheme(), "https");
}

TEST(OAuth2Provider, CredentialsFromTheEnvironmentThenTheFile) {
    const test::TempDir dir;
    const auto file = dir.path() / "oauth.toml";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before from_name opens it.
    auto write = [&](const std::string& text) { std::ofstream(file) << text; };
    struct Case {
        const char* label;
        std::optional<std::string> env_id, env_secret;
        std::string toml;
        std::string want_id;
        std::optional<std::string> want_secret;
    };
    // An absent id is expected as an empty string, an absent secret as nullopt.
    const Case cases[] = {
        {"blank environment value falls back to the file", "   ", std::nullopt,
         "[gmail]\nclient_id = \"file-id\"\n", "file-id", std::nullopt},
        {"environment value used untrimmed", " abc ", std::nullopt, "[gmail]\nclient_id = \"file-id\"\n", " abc ",
         std::nullopt},
        {"id from the environment, secret from the file", "env-id", std::nullopt,
         "[gmail]\nclient_secret = \"file-secret\"\n", "env-id", "file-secret"},
        {"a numeric id in another table spoils the whole file", std::nullopt, std::nullopt,
         "[gmail]\nclient_id = \"file-id\"\n[outlook]\nclient_id = 5\n", "", std::nullopt},
        {"a key twice spoils the whole file", std::nullopt, std::nullopt,
         "[gmail]\nclient_id = \"a\"\nclient_id = \"b\"\n", "", std::nullopt},
        {"a secret alone", std::nullopt, std::nullopt, "[gmail]\nclient_secret = \"s\"\n", "", "s"},
        {"blank values in the file are absent", std::nullopt, std::nullopt,
         "[gmail]\nclient_id = \" \"\nclient_secret = \"\"\n", "", std::nullopt},
        {"no file", std::nullopt, "env-secret", "", "", "env-secret"},
    };
    for (const Case& c : cases) {
        // The cases share one path, so the previous case's file has to go first. An empty toml
        // text then means no file at all, not an empty one.
        std::filesystem::remove(file);
        if (!c.toml.empty()) write(c.toml);
        // Both guards live for one round of the loop, so the variables are restored before the
        // next case, and also when the ASSERT below returns early.
        EnvVar id("LARKWHISTLE_GMAIL_CLIENT_ID", c.env_id);
        EnvVar secret("LARKWHISTLE_GMAIL_CLIENT_SECRET", c.env_secret);
        auto p = OAuth2Provider::from_name("gmail", file);
        ASSERT_TRUE(p) << c.label;
        EXPECT_EQ(p->client_id, c.want_id) << c.label;
        EXPECT_EQ(p->client_secret, c.want_secret) << c.label;
    }
}

}  // namespace
}  // namespace lw::auth::oauth2
