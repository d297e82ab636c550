#include "commands/oauth.hpp"

#include "auth/sign_in.hpp"
#include "app_state.hpp"

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::commands::oauth {

runtime::Task<Result<SignInStarted>> initiate_oauth2(const ipc::Call& call, InitiateArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // A sign-in for an account is for one that is there.
    if (args.account_id) {
        auto known = co_await runtime::spawn_blocking(
            [&] { return auth::oauth2::configured_account(state->storage, *args.account_id); });
        if (!known.ok()) co_return std::move(known).error();
    }
    LW_CO_TRY(auto request, auth::oauth2::initiate_sign_in(*state->oauth2, args.provider,
                                                           {std::move(args.account_id), std::move(args.email)}));
    co_return SignInStarted{request.auth_url, request.state};
}

runtime::Task<Result<SignInOutcome>> complete_oauth2(const ipc::Call& call, CompleteArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto outcome,
              co_await auth::oauth2::complete_sign_in(*state->oauth2, state->storage, std::move(args.provider),
                                                      std::move(args.account_id), std::move(args.oauth_state)));
    co_return SignInOutcome{outcome.success, outcome.error};
}

}  // namespace lw::commands::oauth
