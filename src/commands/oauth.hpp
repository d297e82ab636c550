// The OAuth2 sign-in commands: begin a sign-in in the user's browser, then
// wait for it to come back and keep the tokens.
#pragma once

#include "base/error.hpp"
#include "ipc/command_table.hpp"
#include "runtime.hpp"

namespace lw::commands::oauth {

// initiate_oauth2 {provider, email}: {authUrl, state}. The address is
// taken and not used.
runtime::Task<Result<Json>> initiate_oauth2(const ipc::Call& call);

// complete_oauth2 {provider, accountId, oauthState}: {success, error}, after
// the browser came back to the loopback listener (at most 300 seconds).
runtime::Task<Result<Json>> complete_oauth2(const ipc::Call& call);

}  // namespace lw::commands::oauth
