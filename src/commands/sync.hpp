// Synchronising an account with its server, as the front end asks for it.
#pragma once

#include "ipc/command_table.hpp"

namespace lw::commands::sync {

// sync_account {accountId}: the new-mail summary of the sync; an empty one
// when a sync of the account is already running.
runtime::Task<Result<Json>> sync_account(const ipc::Call& call);

}  // namespace lw::commands::sync
