// Beginning an OAuth2 sign-in: PKCE, the state value, the authorization URL
// and the commands' early answers; reading the browser's callback line.
#include "auth/callback.hpp"
#include "auth/sign_in.hpp"
#include "base64.hpp"
#include "percent.hpp"

#include "app_twin.hpp"
#include "stored_messages.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

namespace lw::auth::oauth2 {
namespace {

// The two expectations form a chain. The octets must first encode to the published verifier, and
// the challenge is then taken from that text, not from the octets: it is the SHA-256 of the 43
// ASCII characters, itself in unpadded base64url. A mistake in the encoder therefore shows in the
// first expectation, before the hash is blamed.
TEST(Pkce, ChallengeOfTheWorkedExampleOfRfc7636) {
    // Appendix B: the 32 octets, their verifier, and its S256 challenge.
    const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,  125, 216, 173, 187, 186,
                                    22,  212, 37,  77,  105, 214, 191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
    // The length is passed explicitly because the array holds raw octets with no terminating zero.
    // 32 octets are 256 bits, and at six bits a character that gives 43 characters once the
    // padding is left off.
    const std::string verifier = base64::encode_url(std::string(reinterpret_cast<const char*>(octets), sizeof octets));
    EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(pkce_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// The functions draw random values, so this test checks their shape and that they differ, not
// their content.
TEST(Pkce, VerifiersAndStatesAreFreshBase64Url) {
    // The padding character "=" is not in the list, so a padded value fails here. An empty string
    // would pass, which is why the sizes are checked separately.
    auto url_safe = [](const std::string& s) {
        return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
               std::string::npos;
    };
    // Verifiers and states go into one set. 20 rounds with two values each must leave 40 entries;
    // a repeated value would be absorbed by the set and lower the count.
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string verifier = new_pkce_verifier(), state = new_state();
        // 43 characters are what 32 octets give without padding, and also the shortest verifier
        // that RFC 7636 allows.
        EXPECT_EQ(verifier.size(), 43u);
        // 22 characters are what 16 octets give without padding: 128 bits at six bits a character,
        // rounded up.
        EXPECT_EQ(state.size(), 22u);
        EXPECT_TRUE(url_safe(verifier)) << verifier;
        EXPECT_TRUE(url_safe(state)) << state;
        seen.insert(verifier);
        seen.insert(state);
    }
    EXPECT_EQ(seen.size(), 40u);
}

// Each pair is checked in both directions, so encoding and decoding must be inverses here. The
// rules are those of HTML forms, not of plain URLs: a space becomes "+", a real "+" must then
// become %2B to stay distinct, and "~" is escaped although a URL could carry it. Escaping works on
// bytes, so the two UTF-8 bytes of one accented letter give two escapes.
TEST(FormEncoding, ValuesOfQueriesAndBodies) {
    const std::pair<std::string, std::string> cases[] = {
        {"abcXYZ019*-._", "abcXYZ019*-._"},
        {"a b", "a+b"},
        {"a+b", "a%2Bb"},
        {"~/:?&=%", "%7E%2F%3A%3F%26%3D%25"},
        {"\xc3\xa9", "%C3%A9"},
        {"", ""},
    };
    for (const auto& [value, encoded] : cases) {
        EXPECT_EQ(percent::form_encode(value), encoded) << value;
        EXPECT_EQ(percent::form_decode(encoded), value) << encoded;
    }
}

// Builds a provider that depends on neither a settings file nor the environment for its client id:
// the toml path names a file that was not created, and the id is overwritten afterwards. The
// lookup result is dereferenced unchecked, so the name must be one that from_name knows.
OAuth2Provider provider_named(const char* name, const char* client_id) {
    const test::TempDir dir;
    auto p = OAuth2Provider::from_name(name, dir.path() / "missing.toml");
    p->client_id = client_id;
    return *p;
}

TEST(AuthorizationUrl, ParametersInTheirOrderFormEncoded) {
    // The arguments are chosen to need encoding, not to be realistic: the space in the client id
    // must become "+", and "C+/=" must become "C%2B%2F%3D". Comparing the whole string also fixes
    // the order of the parameters.
    EXPECT_EQ(authorization_url(provider_named("gmail", "id 1.apps"), "S-1_x", "C+/="),
              "https://accounts.google.com/o/oauth2/v2/auth?response_type=code&client_id=id+1.apps&state=S-1_x"
              "&code_challenge=C%2B%2F%3D&code_challenge_method=S256"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A8765%2Foauth%2Fcallback"
              "&scope=https%3A%2F%2Fmail.google.com%2F+openid+email");
    // The name "office365" is an alias here: it must lead to the Microsoft endpoint.
    const std::string outlook = authorization_url(provider_named("office365", "abc"), "st", "ch");
    EXPECT_TRUE(outlook.starts_with("https://login.microsoftonline.com/common/oauth2/v2.0/authorize?response_type=code&"))
        << outlook;
    // The 7 is the length of "&scope=". Since scope is the last parameter, everything after it is
    // the value, so the comparison below also proves that nothing follows it.
    const std::string scope = outlook.substr(outlook.rfind("&scope=") + 7);
    EXPECT_EQ(scope,
              "https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All+https%3A%2F%2Foutlook.office.com%2FSMTP.Send"
              "+offline_access+openid+email");
    // An endpoint that already has a query keeps it.
    OAuth2Provider with_query = provider_named("gmail", "x");
    // This address already contains a "?", so the parameters must be joined on with "&". A second
    // "?" would become part of the tenant value.
    with_query.authorization_url = "https://127.0.0.1:9/authorize?tenant=a";
    EXPECT_TRUE(authorization_url(with_query, "s", "c").starts_with("https://127.0.0.1:9/authorize?tenant=a&response_type=code&"));
}

// A manager whose providers come from a given oauth.toml.
OAuth2Manager manager_with(const std::filesystem::path& oauth_toml) {
    // The path is captured by value because the manager keeps the function after this call
    // returns, while callers pass a temporary path. The function reads the provider anew whenever
    // the manager calls it.
    return OAuth2Manager([oauth_toml](std::string_view name) { return OAuth2Provider::from_name(name, oauth_toml); });
}

// Clears the environment variables that could supply client credentials, so that the outcome of a
// test depends on the oauth.toml it writes and not on the machine it runs on. GoogleTest builds a
// new fixture for every test, so the folder is not shared between them.
class InitiateSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"LARKWHISTLE_GMAIL_CLIENT_ID", "LARKWHISTLE_GMAIL_CLIENT_SECRET",
                                 "LARKWHISTLE_OUTLOOK_CLIENT_ID", "LARKWHISTLE_OUTLOOK_CLIENT_SECRET"})
            ::unsetenv(name);
    }
    test::TempDir dir;
};

TEST_F(InitiateSignIn, RefusalsNameTheProviderAndTheSettingToMake) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the manager can read it. A named stream would still hold the text in its buffer.
    std::ofstream(dir.path() / "oauth.toml") << "[gmail]\nclient_secret = \"only-a-secret\"\n";
    OAuth2Manager manager = manager_with(dir.path() / "oauth.toml");
    EXPECT_EQ(initiate_sign_in(manager, "hotmail", {}).error().full(), "Unknown provider: hotmail");
    // "Google" is resolved to gmail before the message is made, so the message names the section
    // and the variables to set. The file holds a secret but no client id, and that is not enough
    // to begin.
    EXPECT_EQ(initiate_sign_in(manager, "Google", {}).error().full(),
              "OAuth2 client credentials are not configured for gmail. Set LARKWHISTLE_GMAIL_CLIENT_ID (and "
              "LARKWHISTLE_GMAIL_CLIENT_SECRET for Gmail) in the environment, or add a [gmail] section to oauth.toml "
              "in the config directory.");
    // Here the file has no section for the provider, and the answer takes the same form as for a
    // section without a client id.
    EXPECT_EQ(initiate_sign_in(manager, "outlook", {}).error().full(),
              "OAuth2 client credentials are not configured for outlook. Set LARKWHISTLE_OUTLOOK_CLIENT_ID (and "
              "LARKWHISTLE_OUTLOOK_CLIENT_SECRET for Gmail) in the environment, or add a [outlook] section to "
              "oauth.toml in the config directory.");
}

TEST_F(InitiateSignIn, EachSignInIsPendingUnderItsOwnState) {
    // A client id without a secret is enough to begin.
    std::ofstream(dir.path() / "oauth.toml") << "[outlook]\nclient_id = \"the-app\"\n";
    OAuth2Manager manager = manager_with(dir.path() / "oauth.toml");
    // "Microsoft" and "outlook" both lead to the [outlook] section. The first sign-in is still
    // pending when the second begins, so neither may replace the other.
    auto first = initiate_sign_in(manager, "Microsoft", {});
    auto second = initiate_sign_in(manager, "outlook", {});
    ASSERT_TRUE(first.ok()) << first.error().full();
    ASSERT_TRUE(second.ok()) << second.error().full();
    EXPECT_NE(first->state, second->state);
    EXPECT_TRUE(manager.has_flow(first->state));
    EXPECT_TRUE(manager.has_flow(second->state));
    EXPECT_FALSE(manager.has_flow("never-begun"));
    // The query of the authorization URL is dressed up as a browser request line, so that
    // callback_parameters can split and decode it. This saves a second parser in the test.
    const auto query = callback_parameters("GET /?" + first->auth_url.substr(first->auth_url.find('?') + 1) + " HTTP/1.1");
    EXPECT_EQ(query.at("state"), first->state);
    EXPECT_EQ(query.at("client_id"), "the-app");
    // A SHA-256 digest has 32 octets, hence 43 characters here too.
    EXPECT_EQ(query.at("code_challenge").size(), 43u);
    EXPECT_EQ(query.at("code_challenge_method"), "S256");
    // The seven are response_type, client_id, state, code_challenge, code_challenge_method,
    // redirect_uri and scope. An extra key, such as the verifier sent by mistake, would raise the
    // count.
    EXPECT_EQ(query.size(), 7u);
}

// The target is the second word of the line, with runs of blanks counted as one separator. A pair
// is split at its first "=", so "a=1=2" gives the value "1=2", and a pair without "=" gets an
// empty value. A repeated key keeps its last value. Broken escapes such as "%zz" or a cut-off "%4"
// stay as they stand, and a line without a target gives an empty map.
TEST(CallbackLine, QueryParametersOfTheRequestTarget) {
    using Map = std::map<std::string, std::string>;
    const std::pair<std::string, Map> cases[] = {
        {"GET /oauth/callback?code=a%2Fb&state=S HTTP/1.1\r\n", {{"code", "a/b"}, {"state", "S"}}},
        {"GET /oauth/callback?code=x+y&state=%zz HTTP/1.1", {{"code", "x y"}, {"state", "%zz"}}},
        {"GET /oauth/callback?code=ends%4 HTTP/1.1", {{"code", "ends%4"}}},
        {"GET /oauth/callback?code=%2b%2B HTTP/1.1", {{"code", "++"}}},
        // Any path: only the query counts.
        {"GET /elsewhere/x?state=1&state=2 HTTP/1.1", {{"state", "2"}}},
        {"GET /oauth/callback?flag&=v&k= HTTP/1.1", {{"flag", ""}, {"", "v"}, {"k", ""}}},
        {"GET  \t/cb?a=1=2   HTTP/1.1", {{"a", "1=2"}}},
        // Keys stand undecoded; invalid UTF-8 in a value becomes U+FFFD.
        {"GET /cb?st%61te=%FF HTTP/1.1", {{"st%61te", "\xef\xbf\xbd"}}},
        {"GET /oauth/callback HTTP/1.1", {}},
        {"GET", {}},
        {"", {}},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(callback_parameters(line), expected) << line;
}

TEST(CallbackLine, PagesTheBrowserIsShown) {
    // A failed sign-in is also answered with status 200, since the page itself tells the outcome.
    // There is no Content-Length, so the browser takes the closing of the connection as the end of
    // the page.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";
    const std::string success = callback_response(true), failure = callback_response(false);
    // These must be assertions: were a response shorter than the head, the unsigned subtractions
    // below would wrap around to huge numbers.
    ASSERT_TRUE(success.starts_with(head));
    ASSERT_TRUE(failure.starts_with(head));
    EXPECT_EQ(success.size() - head.size(), 119u);
    EXPECT_EQ(failure.size() - head.size(), 106u);
    EXPECT_NE(success.find("<h1>Authorization successful!</h1>"), std::string::npos);
    EXPECT_NE(failure.find("<h1>Authorization failed.</h1>"), std::string::npos);
    EXPECT_TRUE(unknown_request_response().starts_with("HTTP/1.1 400 "));
}

TEST(SignInCommands, ArgumentsAndEarlyAnswers) {
    for (const char* name : {"LARKWHISTLE_GMAIL_CLIENT_ID", "LARKWHISTLE_GMAIL_CLIENT_SECRET"}) ::unsetenv(name);
    const test::TempDir home;
    test::AppTwin twin(home);
    EXPECT_EQ(twin.invoke("initiate_oauth2", {{"provider", "yahoo"}, {"email", "a@b.c"}}).error().full(),
              "Unknown provider: yahoo");
    EXPECT_TRUE(twin.invoke("initiate_oauth2", {{"provider", "gmail"}, {"email", "a@b.c"}})
                    .error()
                    .full()
                    .starts_with("OAuth2 client credentials are not configured for gmail."));
    // No credentials are configured at this point either, yet the answer is about the missing
    // argument: arguments are checked before the provider is looked up.
    EXPECT_EQ(twin.invoke("initiate_oauth2", {{"provider", "gmail"}}).error().full(),
              "invalid args `email` for command `initiate_oauth2`: command initiate_oauth2 missing required key email");

    // The program's own oauth.toml in its configuration folder.
    std::ofstream(twin.folders.config / "oauth.toml") << "[gmail]\nclient_id = \"app-id\"\n";
    // The same program refused this provider a moment ago. That it succeeds now shows that
    // oauth.toml is read again for a new sign-in and that the earlier refusal is not remembered.
    // The capitals show that case does not matter in the name.
    auto begun = twin.invoke("initiate_oauth2", {{"provider", "GMAIL"}, {"email", "a@b.c"}});
    ASSERT_TRUE(begun.ok()) << begun.error().full();
    // Exactly two keys go back to the page, so the PKCE verifier is not among them.
    ASSERT_EQ(begun->size(), 2u);
    EXPECT_EQ(begun->begin().key(), "authUrl");
    const std::string url = (*begun)["authUrl"], state = (*begun)["state"];
    EXPECT_TRUE(url.starts_with("https://accounts.google.com/o/oauth2/v2/auth?response_type=code&client_id=app-id&state=" +
                                state + "&code_challenge="))
        << url;
    // The state handed to the page is the key under which the manager holds the pending sign-in.
    EXPECT_TRUE(twin.state->oauth2->has_flow(state));

    // The account "acc" is unknown as well, so this also fixes the order of the checks: the
    // provider comes before the account.
    EXPECT_EQ(twin.invoke("complete_oauth2", {{"provider", "hotmail"}, {"accountId", "acc"}, {"oauthState", state}})
                  .error()
                  .full(),
              "Unknown provider: hotmail");
    // A configured account, acc-1, beside the unknown acc.
    test::add_account(twin.state->storage, test::offline_account("acc-1"));
    twin.state->storage.config.lock()->get().config.accounts.push_back("acc-1");
    // A state no sign-in began with can never come back: answered at once.
    auto unknown = twin.invoke("complete_oauth2", {{"provider", "google"}, {"accountId", "acc-1"}, {"oauthState", "nope"}});
    // The command itself succeeds and carries the failure inside its JSON, unlike the unknown
    // provider above, which is an error of the command.
    ASSERT_TRUE(unknown.ok()) << unknown.error().full();
    EXPECT_EQ(unknown->dump(), R"({"success":false,"error":"No active OAuth2 flow found"})");
    // The attempt with a wrong state must not use up the sign-in that is really pending.
    EXPECT_TRUE(twin.state->oauth2->has_flow(state));
    // Tokens go to configured accounts only: refused before listening.
    EXPECT_EQ(twin.invoke("complete_oauth2", {{"provider", "google"}, {"accountId", "acc"}, {"oauthState", state}})
                  .error()
                  .full(),
              "Unknown account: acc");
    // The accountId is optional when beginning, as the earlier calls without it show, but one that
    // is given must be configured.
    EXPECT_EQ(twin.invoke("initiate_oauth2", {{"provider", "gmail"}, {"email", "a@b.c"}, {"accountId", "acc"}})
                  .error()
                  .full(),
              "Unknown account: acc");
    // The page names the account the sign-in is for.
    auto bound = twin.invoke("initiate_oauth2", {{"provider", "gmail"}, {"email", "a@b.c"}, {"accountId", "acc-1"}});
    ASSERT_TRUE(bound.ok()) << bound.error().full();
    // The account given at the start is stored with the flow and can be found again by the state
    // alone.
    EXPECT_EQ(twin.state->oauth2->flow_owner((*bound)["state"].get<std::string>())->account_id, "acc-1");
}

// store_tokens is given its writer as a function, so a test can make a chosen write fail and
// record the order of the others.
TEST(SignInTokens, TheAccessTokenIsWrittenFirstAndAFailedWriteStopsThere) {
    struct Case {
        const char* name;
        OAuth2Tokens tokens;
        int fail_at;  // the write that fails (1-based); 0: none
        // The writes that succeeded, as "key=value" in the order they came.
        std::vector<std::string> written;
        std::string error;
    };
    // The last case shows that nothing is rolled back: when the refresh token fails, the access
    // token already written stays. In the third case the empty list shows that the refresh token
    // is not tried after the access token failed.
    const Case cases[] = {
        {"both", {"access", "refresh", 3600}, 0, {"acc=access", "acc_oauth2_refresh=refresh"}, ""},
        {"no refresh token", {"access", std::nullopt, std::nullopt}, 0, {"acc=access"}, ""},
        {"the access token fails", {"access", "refresh", 3600}, 1, {}, "Failed to store access token: locked"},
        {"the refresh token fails", {"access", "refresh", 3600}, 2, {"acc=access"},
         "Failed to store refresh token: locked"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> written;
        int calls = 0;
        auto stored = store_tokens("acc", c.tokens, [&](std::string_view key, std::string_view value) -> Result<void> {
            // The count is raised before the comparison, so the first write is number 1 and a
            // fail_at of 0 matches none. Returning before push_back keeps the failed write out of
            // the record.
            if (++calls == c.fail_at) return Error("locked");
            written.push_back(std::string(key) + "=" + std::string(value));
            return {};
        });
        EXPECT_EQ(stored.ok() ? "" : stored.error().full(), c.error) << c.name;
        EXPECT_EQ(written, c.written) << c.name;
    }
}

TEST(SignInFlows, ASignInLapsesAfterTheTimeLimit) {
    // The lookup knows no provider, which does not matter here: the flows are put in by hand
    // instead of through initiate_sign_in.
    OAuth2Manager manager([](std::string_view) { return std::optional<OAuth2Provider>(); });
    OAuth2FlowState lapsed;
    lapsed.owner = {"acc", ""};
    // Setting the expiry one second into the past tests the lapse without waiting for the real
    // limit.
    lapsed.expires = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    manager.add_flow("lapsed", lapsed);
    OAuth2FlowState pending;
    pending.owner = {"acc", ""};
    // The expiry is set when the flow state is constructed, and the clock is read afterwards, so
    // what remains can be at most the full limit. The next line allows five seconds for a slow
    // machine.
    EXPECT_LE(pending.expires - std::chrono::steady_clock::now(), kSignInTimeLimit);
    EXPECT_GT(pending.expires - std::chrono::steady_clock::now(), kSignInTimeLimit - std::chrono::seconds(5));
    manager.add_flow("pending", pending);
    EXPECT_FALSE(manager.has_flow("lapsed"));
    EXPECT_FALSE(manager.flow_owner("lapsed"));
    EXPECT_EQ(manager.flow_owner("pending")->account_id, "acc");
    // A lapsed sign-in gets the same answer as a state that was never begun. block_on runs the
    // asynchronous exchange to its end so that the result can be checked here.
    auto exchanged = runtime::block_on(manager.complete_flow("lapsed", "code"));
    ASSERT_FALSE(exchanged.ok());
    EXPECT_EQ(exchanged.error().full(), "No active OAuth2 flow found");
}

}  // namespace
}  // namespace lw::auth::oauth2
