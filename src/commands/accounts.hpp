// The account commands of the account screens and the new account wizard.
#pragma once

#include "accounts/connection_test.hpp"
#include "accounts/records.hpp"
#include "email/autodiscover.hpp"
#include "ipc/command_table.hpp"

#include <cstddef>
#include <optional>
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
// The account records a page sends are read by their own readers, whose
// refusals name the field ("missing field `email`").
struct AddAccountArgs {
    ipc::JsonOf<ipc::InputOf<lw::accounts::AddAccountRequest>> account;
};
struct UpdateAccountArgs {
    std::string id;
    ipc::JsonOf<ipc::InputOf<lw::accounts::Account>> updates;
};
struct TestConnectionArgs {
    ipc::JsonOf<ipc::InputOf<lw::accounts::ConnectionConfig>> config;
    std::optional<std::string> side;  // "incoming" or "outgoing"; both when absent
};
struct DiscoverArgs {
    ipc::JsonOf<ipc::InputOf<lw::accounts::DiscoverRequest>> request;
};

// get_accounts: every configured account, in the order of config.toml.
runtime::Task<Result<std::vector<lw::accounts::Account>>> get_accounts(const ipc::Call& call, ipc::NoArgs);
// add_account {account}: the new account; a password account's first sync
// and watcher start afterwards in the background.
runtime::Task<Result<lw::accounts::Account>> add_account(const ipc::Call& call, AddAccountArgs args);
// update_account {id, updates}: the account as stored after the change.
runtime::Task<Result<lw::accounts::Account>> update_account(const ipc::Call& call, UpdateAccountArgs args);
// remove_account {id}: null.
runtime::Task<Result<std::nullptr_t>> remove_account(const ipc::Call& call, AccountIdArgs args);
// store_account_password {accountId, password}: null.
runtime::Task<Result<std::nullptr_t>> store_account_password(const ipc::Call& call, PasswordArgs args);
// test_connection {config, side?}: {incoming, outgoing, error, authenticated};
// a failure to connect or sign in is reported in the result, not as an error.
runtime::Task<Result<lw::accounts::ConnectionTestReport>> test_connection(const ipc::Call& call,
                                                                           TestConnectionArgs args);
// discover_exchange_settings {request}: {incoming, outgoing, displayName}
// from the address's Exchange Autodiscover service.
runtime::Task<Result<lw::email::autodiscover::ExchangeSettings>> discover_exchange_settings(const ipc::Call& call,
                                                                                          DiscoverArgs args);

}  // namespace lw::commands::accounts

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<commands::accounts::AccountIdArgs> =
    record("AccountIdArgs", required("id", &commands::accounts::AccountIdArgs::id));
template <>
inline constexpr auto fields_of<commands::accounts::PasswordArgs> = record("PasswordArgs",
    required("accountId", &commands::accounts::PasswordArgs::account_id),
    required("password", &commands::accounts::PasswordArgs::password));
template <>
inline constexpr auto fields_of<commands::accounts::AddAccountArgs> =
    record("AddAccountArgs", required("account", &commands::accounts::AddAccountArgs::account));
template <>
inline constexpr auto fields_of<commands::accounts::UpdateAccountArgs> = record("UpdateAccountArgs",
    required("id", &commands::accounts::UpdateAccountArgs::id),
    required("updates", &commands::accounts::UpdateAccountArgs::updates));
template <>
inline constexpr auto fields_of<commands::accounts::TestConnectionArgs> = record("TestConnectionArgs",
    required("config", &commands::accounts::TestConnectionArgs::config),
    optional("side", &commands::accounts::TestConnectionArgs::side));
template <>
inline constexpr auto fields_of<commands::accounts::DiscoverArgs> =
    record("DiscoverArgs", required("request", &commands::accounts::DiscoverArgs::request));

}  // namespace lw::storage::config
