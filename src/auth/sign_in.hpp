// Signing an account in with OAuth2: the authorization-code grant with PKCE
// (RFC 6749, RFC 7636) through the user's browser and the loopback listener,
// then the tokens into the keyring and the provider into account.toml.
#pragma once

#include "auth/callback.hpp"
#include "auth/oauth2.hpp"
#include "base/error.hpp"
#include "runtime.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lw::storage {
class StorageManager;
}
namespace lw::storage::config {
struct AccountConfig;
}

namespace lw::auth::oauth2 {

// The S256 code challenge of a verifier: base64url without padding of the
// SHA-256 digest of its text.
std::string pkce_challenge(std::string_view verifier);
// A new verifier: 32 random bytes in base64url without padding (43 characters).
std::string new_pkce_verifier();
// A new state value: 16 random bytes in base64url without padding (22 characters).
std::string new_state();

// The provider's authorization URL with response_type, client_id, state,
// code_challenge, code_challenge_method, redirect_uri and scope (the scopes
// joined by spaces) appended in this order, form-encoded.
std::string authorization_url(const OAuth2Provider& provider, std::string_view state, std::string_view challenge);

// The settings of the configured account `id` (one in the account list
// whose folder holds its settings). Error: "Unknown account: {}".
Result<storage::config::AccountConfig> configured_account(storage::StorageManager& storage, std::string_view id);

struct AuthorizationRequest {
    std::string auth_url;
    std::string state;
};

// Begins a sign-in for `owner`: the URL the browser goes to, with its state
// value; the verifier, the provider and the owner wait in the manager under
// that state until the sign-in time limit. Errors: "Unknown provider: {}",
// the credentials-not-configured advice, or build_client's.
Result<AuthorizationRequest> initiate_sign_in(OAuth2Manager& manager, std::string_view provider, SignInFor owner);

// Stores the tokens of a sign-in through `write` (key, value): the access
// token under the account id first, then the refresh token (when one came)
// under "<account>_oauth2_refresh", so that a failed second write never
// leaves a new refresh token beside an old access token. Errors: "Failed to
// store access token: {}", "Failed to store refresh token: {}".
using SecretWrite = std::function<Result<void>(std::string_view key, std::string_view value)>;
Result<void> store_tokens(std::string_view account_id, const OAuth2Tokens& tokens, const SecretWrite& write);

struct SignInOutcome {
    bool success = false;
    std::optional<std::string> error;
};

struct ListenerOptions {
    uint16_t port = kCallbackPort;
    std::chrono::steady_clock::duration limit = std::chrono::seconds(300);
};

// Finishes the sign-in begun with `state` for the configured account
// `account_id`, which must be the one the sign-in was begun for: waits on
// the loopback listener for the browser to come back with that state,
// exchanges the code, stores the tokens (store_tokens), each replacing the
// stored one whole, and records `provider` (as passed) as the account's
// oauth2_provider. Nothing is stored unless the exchange succeeds.
// Failures of the sign-in itself are the outcome's error ("This sign-in
// was begun for another account" among them); the result's error is
// "Unknown provider: {}", "Unknown account: {}", store_tokens's or the
// configuration lock's.
runtime::Task<Result<SignInOutcome>> complete_sign_in(OAuth2Manager& manager, storage::StorageManager& storage,
                                                      std::string provider, std::string account_id,
                                                      std::string state, ListenerOptions options = {});

}  // namespace lw::auth::oauth2
