#include "commands/sync.hpp"

#include "app_state.hpp"
#include "sync/driver.hpp"

namespace lw::commands::sync {

runtime::Task<Result<Json>> sync_account(const ipc::Call& call) {
    LW_CO_TRY(std::string account_id, call.arg<std::string>("accountId"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto summary, co_await lw::sync::sync_account_scoped(call.app(), state, std::move(account_id),
                                                                   lw::sync::SyncScope::Everything));
    co_return lw::sync::summary_json(summary.value_or(lw::sync::NewMailSummary{}));
}

}  // namespace lw::commands::sync
