#include "commands/oauth.hpp"

#include "auth/sign_in.hpp"
#include "app_state.hpp"

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::commands::oauth {

runtime::Task<Result<Json>> initiate_oauth2(const ipc::Call& call) {
    LW_CO_TRY(auto provider, call.arg<std::string>("provider"));
    LW_CO_TRY(auto email, call.arg<std::string>("email"));
    LW_CO_TRY(auto account_id, call.optional_arg<std::string>("accountId"));
    LW_CO_TRY(auto state, call.state<AppState>());
    // A sign-in for an account is for one that is there.
    if (account_id) {
        auto known = co_await runtime::spawn_blocking(
            [&] { return auth::oauth2::configured_account(state->storage, *account_id); });
        if (!known.ok()) co_return std::move(known).error();
    }
    LW_CO_TRY(auto request, auth::oauth2::initiate_sign_in(*state->oauth2, provider,
                                                           {std::move(account_id), std::move(email)}));
    co_return Json{{"authUrl", request.auth_url}, {"state", request.state}};
}

runtime::Task<Result<Json>> complete_oauth2(const ipc::Call& call) {
    LW_CO_TRY(auto provider, call.arg<std::string>("provider"));
    LW_CO_TRY(auto account_id, call.arg<std::string>("accountId"));
    LW_CO_TRY(auto oauth_state, call.arg<std::string>("oauthState"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto outcome, co_await auth::oauth2::complete_sign_in(*state->oauth2, state->storage, std::move(provider),
                                                                    std::move(account_id), std::move(oauth_state)));
    co_return Json{{"success", outcome.success}, {"error", outcome.error ? Json(*outcome.error) : Json(nullptr)}};
}

}  // namespace lw::commands::oauth
