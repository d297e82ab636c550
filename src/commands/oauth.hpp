// The OAuth2 sign-in commands: begin a sign-in in the user's browser, then
// wait for it to come back and keep the tokens.
#pragma once

#include "base/error.hpp"
#include "ipc/command_table.hpp"
#include "runtime.hpp"

#include <optional>
#include <string>

namespace lw::commands::oauth {

struct InitiateArgs {
    std::string provider;
    std::string email;
    std::optional<std::string> account_id;
};
// The address to open in the browser and the state to complete with.
struct SignInStarted {
    std::string auth_url;
    std::string state;
};
struct CompleteArgs {
    std::string provider;
    std::string account_id;
    std::string oauth_state;
};
struct SignInOutcome {
    bool success = false;
    std::optional<std::string> error;
};

// initiate_oauth2 {provider, email, accountId?}: {authUrl, state}. The
// address is taken and not used.
runtime::Task<Result<SignInStarted>> initiate_oauth2(const ipc::Call& call, InitiateArgs args);

// complete_oauth2 {provider, accountId, oauthState}: {success, error}, after
// the browser came back to the loopback listener (at most 300 seconds).
runtime::Task<Result<SignInOutcome>> complete_oauth2(const ipc::Call& call, CompleteArgs args);

}  // namespace lw::commands::oauth

namespace lw::storage::config {

namespace oauth_commands = commands::oauth;

template <>
inline constexpr auto fields_of<oauth_commands::InitiateArgs> = record("InitiateArgs",
    required("provider", &oauth_commands::InitiateArgs::provider),
    required("email", &oauth_commands::InitiateArgs::email),
    optional("accountId", &oauth_commands::InitiateArgs::account_id));
template <>
inline constexpr auto fields_of<oauth_commands::SignInStarted> = record("SignInStarted",
    required("authUrl", &oauth_commands::SignInStarted::auth_url),
    required("state", &oauth_commands::SignInStarted::state));
template <>
inline constexpr auto fields_of<oauth_commands::CompleteArgs> = record("CompleteArgs",
    required("provider", &oauth_commands::CompleteArgs::provider),
    required("accountId", &oauth_commands::CompleteArgs::account_id),
    required("oauthState", &oauth_commands::CompleteArgs::oauth_state));
template <>
inline constexpr auto fields_of<oauth_commands::SignInOutcome> = record("SignInOutcome",
    required("success", &oauth_commands::SignInOutcome::success),
    optional("error", &oauth_commands::SignInOutcome::error));

}  // namespace lw::storage::config
