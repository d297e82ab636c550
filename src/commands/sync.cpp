/*
 * Runs a sync of one account over everything in scope and answers with its new-mail summary.
 */
#include "commands/sync.hpp"

#include "app_state.hpp"
#include "sync/driver.hpp"

namespace lw::commands::sync {

runtime::Task<Result<lw::sync::NewMailSummary>> sync_account(const ipc::Call& call, SyncAccountArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto summary, co_await lw::sync::sync_account_scoped(call.app(), state, std::move(args.account_id),
                                                                   lw::sync::SyncScope::Everything));
    // No summary becomes a default one, so the front end gets a record either way.
    co_return summary.value_or(lw::sync::NewMailSummary{});
}

}  // namespace lw::commands::sync
