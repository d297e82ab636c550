// The account commands of the account screens and the new account wizard.
#pragma once

#include "accounts/records.hpp"
#include "ipc/command_table.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace lw::commands::accounts {

struct AccountIdArgs {
    std::string id;
};
struct PasswordArgs {
    std::string account_id;
    std::string password;
};

// get_accounts: every configured account, in the order of config.toml.
runtime::Task<Result<std::vector<lw::accounts::Account>>> get_accounts(const ipc::Call& call, ipc::NoArgs);
// add_account {account}: the new account; a password account's first sync
// and watcher start afterwards in the background.
runtime::Task<Result<Json>> add_account(const ipc::Call& call);
// update_account {id, updates}: the account as stored after the change.
runtime::Task<Result<Json>> update_account(const ipc::Call& call);
// remove_account {id}: null.
runtime::Task<Result<std::nullptr_t>> remove_account(const ipc::Call& call, AccountIdArgs args);
// store_account_password {accountId, password}: null.
runtime::Task<Result<std::nullptr_t>> store_account_password(const ipc::Call& call, PasswordArgs args);
// test_connection {config}: {incoming, outgoing, error, authenticated}; a
// failure to connect or sign in is reported in the result, not as an error.
runtime::Task<Result<Json>> test_connection(const ipc::Call& call);
// discover_exchange_settings {request}: {incoming, outgoing, displayName}
// from the address's Exchange Autodiscover service.
runtime::Task<Result<Json>> discover_exchange_settings(const ipc::Call& call);

}  // namespace lw::commands::accounts

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<commands::accounts::AccountIdArgs> =
    record("AccountIdArgs", required("id", &commands::accounts::AccountIdArgs::id));
template <>
inline constexpr auto fields_of<commands::accounts::PasswordArgs> = record("PasswordArgs",
    required("accountId", &commands::accounts::PasswordArgs::account_id),
    required("password", &commands::accounts::PasswordArgs::password));

}  // namespace lw::storage::config
