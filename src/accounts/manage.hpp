// Listing, adding, changing and removing accounts, and replacing an
// account's password. Each operation here blocks (files, the keyring over
// D-Bus): the commands run them on the runtime's pool for blocking work.
//
// Locks are taken one at a time, never nested: the configuration lock, the
// folder map's, the watcher registry's and the session pool's.
#pragma once

#include "accounts/records.hpp"
#include "app_handle.hpp"
#include "base/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lw {
struct MailServices;
}

namespace lw::accounts {

// Every configured account in the order of config.toml's `accounts` list;
// an account whose account.toml cannot be read is left out silently.
Result<std::vector<Account>> list_accounts(MailServices& state);

// Gives the account a new id and a folder of its own named after its name
// ("work", "work-2", ...), stores the typed password (trimmed) in the
// keyring under the id, writes account.toml and creates the `mailboxes`
// and `attachments` folders. Starts nothing: the command starts the first sync.
Result<Account> add_account(MailServices& state, const AddAccountRequest& request);

// Whether a new account signs in with a password, and so is synced at once.
bool syncs_when_added(const AddAccountRequest& request);

// Drops the pooled session, rewrites the edited fields of account.toml
// (id, enabled, sync results, OAuth2 provider, special folders and the
// learned connection limit stay as stored); the command then wakes the
// account's watcher.
Result<Account> update_account(MailServices& state, const std::string& id, const Account& updates);

// Removes the account's keyring entries (password or access token, and
// refresh token), drops its pooled session (the command has ended its
// new-mail watcher), takes it off
// the `accounts` list and deletes its folder, and forgets the folder.
// Only the folder the folder map names for this account, directly inside
// the accounts folder, is deleted, and only when it holds no other account.
Result<void> remove_account(MailServices& state, const std::string& id);

// Replaces a configured account's password in the keyring and the cache,
// trimmed as add_account trims it. Error: "Failed to store password: {}".
Result<void> store_account_password(MailServices& state, const std::string& id, std::string_view password);

// A typed password as the account commands take it: without Unicode white
// space at either end.
std::string typed_password(std::string_view typed);

}  // namespace lw::accounts
