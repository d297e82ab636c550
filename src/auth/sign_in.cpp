/*
 * Runs the authorization-code sign-in in two halves that are joined by the state value.
 * initiate_sign_in leaves the verifier, the provider and the owner with the manager and returns
 * the URL. complete_sign_in then needs that same state: it waits for the browser, exchanges the
 * code, stores the tokens and last records the provider's name. The account is looked up both
 * before the wait and again before the tokens are written. Storage and keyring work runs through
 * spawn_blocking in lambdas that borrow the coroutine's locals, so each such call is awaited at
 * once.
 */
#include "auth/sign_in.hpp"

#include "auth/mod.hpp"
#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base64.hpp"
#include "percent.hpp"
#include "storage/config/manager.hpp"
#include "storage/mod.hpp"
#include "utf8.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

#include <algorithm>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::auth::oauth2 {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::auth::sign_in";

// Changes ASCII letters only, whatever the locale: "gmail" becomes "GMAIL", the form the
// environment variable names in the credentials advice need.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

// An account id settles the question alone, and the address is then not looked at. Without one the
// addresses are compared trimmed and in any ASCII letter case. A blank starting address matches
// nothing, or it would equal an account whose own address is blank.
bool signs_in(const SignInFor& owner, const storage::config::AccountConfig& account) {
    if (owner.account_id) return *owner.account_id == account.id;
    std::string_view begun = utf8::trim(owner.email);
    return !begun.empty() && ascii::iequals(begun, utf8::trim(account.email));
}

}  // namespace

// The raw digest bytes are encoded, not their hex text: 32 bytes give 43 characters. The length is
// passed along because a digest may contain zero bytes.
std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64::encode_url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<storage::config::AccountConfig> configured_account(storage::StorageManager& storage, std::string_view id) {
    {
        // The lock lasts only for this block, and ids refers into the locked configuration, so
        // neither may be used past the closing brace.
        LW_TRY(auto config, storage.config.lock());
        const auto& ids = config->config.accounts;
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) return Error::format("Unknown account: {}", id);
    }
    auto account = storage.load_account(id);
    // The cause of a failed load is dropped, so a listed account with unreadable settings gives
    // the same error as an id that isn't listed.
    if (!account.ok()) return Error::format("Unknown account: {}", id);
    return account;
}

// 43 characters is the shortest verifier RFC 7636 allows, so fewer random bytes would break the
// rule.
std::string new_pkce_verifier() { return base64::encode_url(random_bytes(32)); }

std::string new_state() { return base64::encode_url(random_bytes(16)); }

std::string authorization_url(const OAuth2Provider& provider, std::string_view state, std::string_view challenge) {
    std::string scope;
    // The space goes before every scope but the first: "a" and "b" give "a b", and no scopes give
    // an empty value.
    for (const std::string& s : provider.scopes) scope += (scope.empty() ? "" : " ") + s;
    const std::pair<std::string_view, std::string_view> parameters[] = {
        {"response_type", "code"},
        {"client_id", provider.client_id},
        {"state", state},
        {"code_challenge", challenge},
        {"code_challenge_method", "S256"},
        {"redirect_uri", provider.redirect_url},
        {"scope", scope},
    };
    std::string url = provider.authorization_url;
    // An endpoint that already has a query is continued, not given a second question mark: one
    // ending in "?x=1" goes on with "&response_type=code".
    char separator = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [key, value] : parameters) {
        url += separator;
        url += percent::form_encode(key) + '=' + percent::form_encode(value);
        separator = '&';
    }
    return url;
}

Result<AuthorizationRequest> initiate_sign_in(OAuth2Manager& manager, std::string_view name, SignInFor owner) {
    std::optional<OAuth2Provider> provider = manager.provider(name);
    if (!provider) return Error::format("Unknown provider: {}", name);
    if (provider->client_id.empty())
        return Error::format(
            "OAuth2 client credentials are not configured for {0}. Set LARKWHISTLE_{1}_CLIENT_ID (and "
            "LARKWHISTLE_{1}_CLIENT_SECRET for Gmail) in the environment, or add a [{0}] section to oauth.toml in "
            "the config directory.",
            provider->name, upper(provider->name));
    // Only the failure matters here and the client itself is dropped: a bad registration or
    // endpoint is reported before a sign-in is pending or a browser is sent anywhere.
    LW_TRY_VOID(build_client(*provider));

    std::string verifier = new_pkce_verifier();
    AuthorizationRequest request;
    request.state = new_state();
    // The URL must be built before the moves below, as it reads both the verifier and the
    // provider. Only the challenge goes into it; the verifier stays behind for the exchange.
    request.auth_url = authorization_url(*provider, request.state, pkce_challenge(verifier));
    OAuth2FlowState flow;
    flow.pkce_verifier = std::move(verifier);
    flow.provider = std::move(*provider);
    flow.owner = std::move(owner);
    manager.add_flow(request.state, std::move(flow));
    return request;
}

Result<void> store_tokens(std::string_view account_id, const OAuth2Tokens& tokens, const SecretWrite& write) {
    // One keyring call replaces an entry whole: a reader sees the old token
    // or the new one, never neither.
    if (auto access = write(account_id, tokens.access_token); !access.ok())
        return Error::format("Failed to store access token: {}", access.error().full());
    // When no refresh token came, the stored one is left as it is. For the account "a1" the two
    // keys are "a1" and "a1_oauth2_refresh".
    if (tokens.refresh_token) {
        auto refresh = write(std::string(account_id) + "_oauth2_refresh", *tokens.refresh_token);
        if (!refresh.ok()) return Error::format("Failed to store refresh token: {}", refresh.error().full());
    }
    return {};
}

runtime::Task<Result<SignInOutcome>> complete_sign_in(OAuth2Manager& manager, storage::StorageManager& storage,
                                                      std::string provider, std::string account_id,
                                                      std::string state, ListenerOptions options) {
    // The provider is only checked here; the exchange uses the one the sign-in began with.
    if (!manager.provider(provider)) co_return Error::format("Unknown provider: {}", provider);
    // Wraps a failure of the sign-in itself as an ordinary outcome, so the caller gets it as a
    // value and not as the command's error.
    auto failed = [](std::string error) { return SignInOutcome{false, std::move(error)}; };
    // Tokens go to a configured account only, and only to the one the
    // sign-in was begun for.
    auto configured = co_await runtime::spawn_blocking([&] { return configured_account(storage, account_id); });
    LW_CO_TRY(auto account, std::move(configured));
    // Without a pending sign-in no request could ever be answered.
    auto owner = manager.flow_owner(state);
    if (!owner) co_return failed("No active OAuth2 flow found");
    if (!signs_in(*owner, account)) co_return failed("This sign-in was begun for another account");

    // Asks the manager anew at each call, so a sign-in that lapses or is taken during the wait
    // stops matching. The state is copied into the lambda because the function still needs its own
    // below.
    auto pending = [&manager, expected = state](std::string_view got) {
        return got == expected && manager.has_flow(got);
    };
    auto callback = co_await start_callback_server(options.port, options.limit, pending);
    if (!callback.ok()) co_return failed(callback.error().full());
    if (callback->state != state) co_return failed("OAuth2 state mismatch \u2014 possible CSRF; aborting");

    // This uses the pending sign-in up, whether or not the exchange succeeds; another attempt has
    // to start again from initiate_sign_in.
    auto tokens = co_await manager.complete_flow(state, std::move(callback->code));
    if (!tokens.ok()) co_return failed(tokens.error().full());

    auto stored = co_await runtime::spawn_blocking([&]() -> Result<void> {
        // The account may have been removed while the browser was open.
        LW_TRY_VOID(configured_account(storage, account_id));
        return store_tokens(account_id, *tokens, write_secret);
    });
    LW_CO_TRY_VOID(stored);

    auto recorded = co_await runtime::spawn_blocking([&]() -> Result<void> {
        // Held until the lambda returns, so that nothing else taking this lock can change the
        // configuration between the check and the update.
        LW_TRY(auto config, storage.config.lock());
        const auto folder = storage.account_dir(account_id);
        if (!storage.load_account(account_id).ok()) return {};
        auto saved = storage::config::ConfigManager::update_account(
            folder, [&](storage::config::AccountConfig& account) -> Result<void> {
                // The name is kept as the caller gave it: "google" is recorded as "google", not as
                // the table's "gmail".
                account.oauth2_provider = provider;
                return {};
            });
        // The tokens are already stored by now, so a failed update is logged and the sign-in still
        // counts as done. Only a failure to take the lock leaves this lambda as an error.
        if (!saved.ok())
            LW_WARN("Signed in, but could not record the provider in account.toml: {}", saved.error().full());
        return {};
    });
    LW_CO_TRY_VOID(recorded);

    LW_INFO("Completed OAuth2 flow for account {}", account_id);
    co_return SignInOutcome{true, std::nullopt};
}

}  // namespace lw::auth::oauth2
