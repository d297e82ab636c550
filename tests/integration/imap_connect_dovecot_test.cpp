// Signing in to Dovecot over every transport with a password and with
// OAuth2 (normal and restricted instance), refusals and their advice, and a
// stored expired token refreshed once at a token endpoint of our own.
#include "auth/mod.hpp"
#include "email/session.hpp"
#include "keyring_peer.hpp"
#include "peers.hpp"
#include "token_endpoint.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <sstream>

namespace lw::email::session {
namespace {

using runtime::Task;
using test::DovecotPeer;

struct Credentials {
    std::string auth;  // "password" or "oauth2"
    std::string login;
    std::string secret;
};

ServerSignIn sign_in(const DovecotPeer& peer, const std::string& security, const Credentials& c,
                     std::shared_ptr<std::atomic<int>> refreshes = {}, std::string refreshed_token = {}) {
    ServerSignIn s;
    s.host = "localhost";
    s.port = security == "tls" ? peer.imaps_port() : peer.imap_port();
    s.security = security;
    s.auth = c.auth;
    s.login = c.login;
    s.read_secret = [secret = c.secret]() -> Task<Result<std::optional<std::string>>> {
        co_return std::optional<std::string>(secret);
    };
    if (refreshes) {
        s.refresh_access_token = [refreshes, refreshed_token]() -> Task<Result<std::string>> {
            ++*refreshes;
            if (refreshed_token.empty()) co_return Error("No OAuth2 refresh token stored; re-authorization required");
            co_return refreshed_token;
        };
    }
    return s;
}

// Signs in, says NOOP through the session, logs out; the error text otherwise.
Result<bool> try_sign_in(ServerSignIn s) {
    return runtime::block_on([](ServerSignIn s) -> Task<Result<bool>> {
        LW_CO_TRY(auto session, co_await connect_imap(std::move(s)));
        const bool tls = session.is_tls();
        LW_CO_TRY_VOID(co_await session.client().noop());
        LW_CO_TRY_VOID(co_await imap::ImapSession::logout(std::move(session)));
        co_return tls;
    }(std::move(s)));
}

class ImapSignInTest : public ::testing::TestWithParam<bool> {
protected:
    test::UseTestCa ca_;
};

TEST_P(ImapSignInTest, TransportBySignInTable) {
    DovecotPeer peer({.restricted = GetParam()});
    const Credentials password{"password", DovecotPeer::user(), DovecotPeer::password()};
    const Credentials token{"oauth2", DovecotPeer::token_user(), DovecotPeer::token()};
    struct Row {
        std::string security;
        Credentials credentials;
        bool tls;
        std::string error;  // empty: signs in
    };
    const Row rows[] = {
        {"tls", password, true, ""},
        {"starttls", password, true, ""},
        {"none", password, false, ""},
        {"tls", token, true, ""},
        {"starttls", token, true, ""},
        {"none", token, false, "OAuth2 needs an encrypted connection; set this account to SSL/TLS or STARTTLS"},
        // Only the exact words select a mode; anything else is refused, never plain.
        {"TLS", password, false, "Unknown security mode: TLS"},
        {"ssl", token, false, "Unknown security mode: ssl"},
        // "auth" in any letter case: a token account never sends its token as a password.
        {"tls", {"OAuth2", DovecotPeer::token_user(), DovecotPeer::token()}, true, ""},
        {"none", {"OAUTH2", DovecotPeer::token_user(), DovecotPeer::token()}, false,
         "OAuth2 needs an encrypted connection; set this account to SSL/TLS or STARTTLS"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.security + " " + row.credentials.auth);
        auto got = try_sign_in(sign_in(peer, row.security, row.credentials));
        if (row.error.empty()) {
            ASSERT_TRUE(got.ok()) << got.error().full() << "\n" << peer.log();
            EXPECT_EQ(*got, row.tls);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_TRUE(got.error().full().starts_with(row.error)) << got.error().full();
        }
    }
}

TEST_P(ImapSignInTest, RefusalsAndOneRefresh) {
    DovecotPeer peer({.restricted = GetParam()});
    // A refused LOGIN comes back as advice with the server's words.
    auto refused = try_sign_in(sign_in(peer, "starttls", {"password", DovecotPeer::user(), "wrong"}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().full(),
              "The server did not accept this username and password. Where an account has two-factor authentication, "
              "the ordinary password is usually refused and an app password is what it wants. (the server said: "
              "[AUTHENTICATIONFAILED] Authentication failed.)");

    // A refused token: one refresh, whose own failure is what the caller sees.
    auto refreshes = std::make_shared<std::atomic<int>>(0);
    auto no_refresh = try_sign_in(sign_in(peer, "tls", {"oauth2", DovecotPeer::token_user(), "expired"}, refreshes));
    ASSERT_FALSE(no_refresh.ok());
    EXPECT_EQ(no_refresh.error().full(), "No OAuth2 refresh token stored; re-authorization required");
    EXPECT_EQ(*refreshes, 1);

    // A refreshed token that is refused too: the second failure, no more refreshes.
    *refreshes = 0;
    auto twice = try_sign_in(sign_in(peer, "tls", {"oauth2", DovecotPeer::token_user(), "expired"}, refreshes, "still-bad"));
    ASSERT_FALSE(twice.ok());
    EXPECT_TRUE(twice.error().full().starts_with("IMAP OAuth2 auth failed: IMAP AUTHENTICATE refused")) << twice.error().full();
    EXPECT_EQ(*refreshes, 1);

    // A refreshed token that works.
    *refreshes = 0;
    auto fixed = try_sign_in(sign_in(peer, "starttls", {"oauth2", DovecotPeer::token_user(), "expired"}, refreshes,
                                     DovecotPeer::token()));
    ASSERT_TRUE(fixed.ok()) << fixed.error().full();
    EXPECT_EQ(*refreshes, 1);

    // Plain security with OAuth2 also tries one refresh, which fails the same way.
    *refreshes = 0;
    auto plain = try_sign_in(sign_in(peer, "none", {"oauth2", DovecotPeer::token_user(), DovecotPeer::token()}, refreshes,
                                     DovecotPeer::token()));
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().full(), "OAuth2 needs an encrypted connection; set this account to SSL/TLS or STARTTLS");
    EXPECT_EQ(*refreshes, 1);
}

INSTANTIATE_TEST_SUITE_P(Dovecot, ImapSignInTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Restricted" : "Normal"; });

using test::TokenEndpoint;

std::shared_ptr<const auth::oauth2::OAuth2Manager> manager_for(const TokenEndpoint& endpoint) {
    return std::make_shared<const auth::oauth2::OAuth2Manager>([url = endpoint.url()](std::string_view name) {
        auto p = auth::oauth2::OAuth2Provider::from_name(name);
        if (p) p->token_url = url;
        return p;
    });
}

// What the desktop keyring holds, past the process's cache.
std::string in_keyring(const std::string& key) {
    auto got = auth::secret_service_backend()->get(key);
    if (!got.ok() || !*got) return "(nothing)";
    return (*got)->str();
}

class ImapTokenRefreshTest : public ::testing::Test {
protected:
    void SetUp() override { test::KeyringPeer::shared(); }
    test::UseTestCa ca_;
};

TEST_F(ImapTokenRefreshTest, StoredExpiredTokenIsRefreshedOnceAndStored) {
    DovecotPeer peer;
    TokenEndpoint endpoint;
    endpoint.answer({{"status", 200}, {"body", {{"access_token", DovecotPeer::token()}, {"expires_in", 3599}}}});

    storage::config::AccountConfig account;
    account.id = "refresh-test-account";
    account.email = "someone@example.com";
    account.oauth2_provider = "Google";
    account.incoming = {"localhost", peer.imaps_port(), "tls", "oauth2", DovecotPeer::token_user()};
    ASSERT_TRUE(auth::write_secret(account.id, "expired-token").ok());
    ASSERT_TRUE(auth::store_refresh_token(account.id, "refresh-1").ok());

    auto session = runtime::block_on(connect_imap(account, manager_for(endpoint)));
    ASSERT_TRUE(session.ok()) << session.error().full();
    auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["form"]["grant_type"], "refresh_token");
    EXPECT_EQ(requests[0]["form"]["refresh_token"], "refresh-1");
    // The new access token is in the keyring itself; with no new refresh
    // token the old one stays.
    EXPECT_EQ(in_keyring(account.id), DovecotPeer::token());
    EXPECT_EQ(in_keyring(account.id + "_oauth2_refresh"), "refresh-1");

    // A provider that sends a new refresh token gets it stored; a refused
    // refresh names the provider's error and stores nothing.
    endpoint.answer({{"body", {{"access_token", "t2"}, {"refresh_token", "refresh-2"}}}});
    auto fresh = runtime::block_on(refresh_access_token(account, manager_for(endpoint)));
    ASSERT_TRUE(fresh.ok()) << fresh.error().full();
    EXPECT_EQ(in_keyring(account.id + "_oauth2_refresh"), "refresh-2");
    endpoint.answer({{"status", 400}, {"body", {{"error", "invalid_grant"}, {"error_description", "Token expired"}}}});
    auto refused = runtime::block_on(refresh_access_token(account, manager_for(endpoint)));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().full().starts_with("Token refresh failed: ")) << refused.error().full();
    EXPECT_NE(refused.error().full().find("invalid_grant"), std::string::npos);
    EXPECT_NE(refused.error().full().find("Token expired"), std::string::npos);
    EXPECT_EQ(in_keyring(account.id), "t2");
    // A redirect is never followed.
    endpoint.answer({{"status", 302}, {"headers", {{"Location", "https://127.0.0.1:9/elsewhere"}}}});
    const size_t before = endpoint.requests().size();
    auto redirected = runtime::block_on(refresh_access_token(account, manager_for(endpoint)));
    ASSERT_FALSE(redirected.ok());
    EXPECT_TRUE(redirected.error().full().starts_with("Token refresh failed: ")) << redirected.error().full();
    EXPECT_EQ(endpoint.requests().size(), before + 1);

    // Errors before any request.
    auto no_provider = account;
    no_provider.oauth2_provider.reset();
    EXPECT_EQ(runtime::block_on(refresh_access_token(no_provider, manager_for(endpoint))).error().full(),
              "Account has no OAuth2 provider recorded; cannot refresh");
    auto unknown = account;
    unknown.oauth2_provider = "hotmail";
    EXPECT_EQ(runtime::block_on(refresh_access_token(unknown, manager_for(endpoint))).error().full(),
              "Unknown OAuth2 provider: hotmail");
    auto no_token = account;
    no_token.id = "refresh-test-nothing-stored";
    EXPECT_EQ(runtime::block_on(connect_imap(no_token, manager_for(endpoint))).error().full(),
              "No OAuth2 access token stored for account");
    EXPECT_EQ(runtime::block_on(refresh_access_token(no_token, manager_for(endpoint))).error().full(),
              "No OAuth2 refresh token stored; re-authorization required");
    (void)auth::remove_secret(account.id);
    (void)auth::remove_secret(account.id + "_oauth2_refresh");
}

}  // namespace
}  // namespace lw::email::session
