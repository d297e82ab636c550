// Synchronising an account with its server, as the front end asks for it.
#pragma once

#include "ipc/command_table.hpp"
#include "sync/summary.hpp"

#include <string>

namespace lw::commands::sync {

// sync_account {accountId}: the new-mail summary of the sync; an empty one
// when a sync of the account is already running.
struct SyncAccountArgs {
    std::string account_id;
};

runtime::Task<Result<lw::sync::NewMailSummary>> sync_account(const ipc::Call& call, SyncAccountArgs args);

}  // namespace lw::commands::sync

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<commands::sync::SyncAccountArgs> =
    record("SyncAccountArgs", required("accountId", &commands::sync::SyncAccountArgs::account_id));

}  // namespace lw::storage::config
