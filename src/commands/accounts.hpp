// The account commands of the account screens and the new account wizard.
#pragma once

#include "ipc/command_table.hpp"

namespace lw::commands::accounts {

// get_accounts: every configured account, in the order of config.toml.
runtime::Task<Result<Json>> get_accounts(const ipc::Call& call);
// add_account {account}: the new account; a password account's first sync
// and watcher start afterwards in the background.
runtime::Task<Result<Json>> add_account(const ipc::Call& call);
// update_account {id, updates}: the account as stored after the change.
runtime::Task<Result<Json>> update_account(const ipc::Call& call);
// remove_account {id}: null.
runtime::Task<Result<Json>> remove_account(const ipc::Call& call);
// store_account_password {accountId, password}: null.
runtime::Task<Result<Json>> store_account_password(const ipc::Call& call);
// test_connection {config}: {incoming, outgoing, error, authenticated}; a
// failure to connect or sign in is reported in the result, not as an error.
runtime::Task<Result<Json>> test_connection(const ipc::Call& call);
// discover_exchange_settings {request}: {incoming, outgoing, displayName}
// from the address's Exchange Autodiscover service.
runtime::Task<Result<Json>> discover_exchange_settings(const ipc::Call& call);

}  // namespace lw::commands::accounts
