// OAuth2 for the two providers whose accounts sign in with tokens: the
// provider table, the application's client registration (from the
// environment or oauth.toml), the pending sign-ins with their code exchange,
// and the refresh of an access token.
#pragma once

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "http/url.hpp"
#include "runtime.hpp"
#include "storage/config/oauth.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::http {
class Client;
}

namespace lw::auth::oauth2 {

using storage::config::OAuthCredentials;

// The loopback address the sign-in's browser comes back to.
inline constexpr std::string_view kRedirectUrl = "http://localhost:8765/oauth/callback";

struct OAuth2Provider {
    std::string name;       // "gmail" or "outlook"
    std::string client_id;  // empty when none is configured anywhere
    std::string authorization_url;
    std::string token_url;
    std::vector<std::string> scopes;
    std::string redirect_url;
    std::optional<std::string> client_secret;

    // The provider of a name in any letter case ("gmail", "google";
    // "outlook", "microsoft", "office365"), with the credentials resolved
    // now; nothing for any other name.
    static std::optional<OAuth2Provider> from_name(std::string_view name);
    // The same with the credentials of a given oauth.toml.
    static std::optional<OAuth2Provider> from_name(std::string_view name, const std::filesystem::path& oauth_toml);

    friend bool operator==(const OAuth2Provider&, const OAuth2Provider&) = default;
};

// Where oauth.toml lives: larkwhistle/oauth.toml in the configuration home.
std::filesystem::path oauth_toml_path();

// The client id and secret for a canonical provider name: each from
// LARKWHISTLE_<NAME>_CLIENT_ID / _CLIENT_SECRET when set and not blank,
// else from the file's table. Blank values count as absent. Never fails.
OAuthCredentials resolve_credentials(std::string_view canonical_name);
OAuthCredentials resolve_credentials(std::string_view canonical_name, const std::filesystem::path& oauth_toml);

// A provider's endpoints, parsed, with the client registration.
struct OAuth2Client {
    std::string client_id;
    std::optional<std::string> client_secret;
    http::Url authorization_url;
    http::Url token_url;
    http::Url redirect_url;
};
Result<OAuth2Client> build_client(const OAuth2Provider& provider);

// An HTTP client for token requests: never follows a redirect.
// Error: "Could not build the HTTP client for the token request: {}".
Result<http::Client> token_http_client();

struct OAuth2Tokens {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<uint64_t> expires_in;
};

// How long a sign-in may take, from its beginning to the browser's return.
inline constexpr std::chrono::seconds kSignInTimeLimit{300};

// Whom a sign-in is for: the account it was begun for, or, when the page
// named none, the address it was begun with.
struct SignInFor {
    std::optional<std::string> account_id;
    std::string email;
};

// A sign-in begun and not yet exchanged: the PKCE verifier and the provider
// as it was resolved when the sign-in began, whom it is for, and when it
// lapses (the sign-in time limit after it began).
struct OAuth2FlowState {
    std::string pkce_verifier;
    OAuth2Provider provider;
    SignInFor owner;
    std::chrono::steady_clock::time_point expires = std::chrono::steady_clock::now() + kSignInTimeLimit;
};

// Looks providers up, keeps the pending sign-ins by state value, and
// exchanges codes and refresh tokens for tokens. Every lookup reads the
// environment and oauth.toml afresh.
class OAuth2Manager {
public:
    using Lookup = std::function<std::optional<OAuth2Provider>(std::string_view name)>;

    // The provider table with the user's oauth.toml.
    OAuth2Manager();
    // Another lookup (tests point the token endpoint at a local server).
    explicit OAuth2Manager(Lookup lookup);

    std::optional<OAuth2Provider> provider(std::string_view name) const { return lookup_(name); }

    // The refresh-token grant at the provider's token endpoint. Stores
    // nothing. When the provider returns no new refresh token, the one
    // passed in comes back. Error: "Token refresh failed: {}".
    runtime::Task<Result<OAuth2Tokens>> refresh_token(OAuth2Provider provider, std::string refresh_token) const;

    // Remembers a pending sign-in; one with the same state is replaced, and
    // lapsed ones are let go.
    void add_flow(std::string state, OAuth2FlowState flow);
    // Whether a sign-in with this state value is pending (and not lapsed).
    bool has_flow(std::string_view state);
    // Whom the pending sign-in with this state value is for.
    std::optional<SignInFor> flow_owner(std::string_view state);
    // Takes the pending sign-in out of the map (so it cannot be retried;
    // a lapsed one is not found), then sends the authorization-code grant with its verifier. Stores
    // nothing. Errors: "No active OAuth2 flow found", "Token exchange
    // failed: {}", or those of build_client and token_http_client.
    runtime::Task<Result<OAuth2Tokens>> complete_flow(std::string state, std::string code);

private:
    Lookup lookup_;
    Guarded<std::map<std::string, OAuth2FlowState, std::less<>>> flows_;
};

}  // namespace lw::auth::oauth2
