// The lists of config.toml the front end edits and shows: stationery
// (templates of new messages), each account's signatures (a Markdown one
// with its HTML rendering for the composer) and the history of links opened
// from messages. Every change is saved at once, under the configuration lock.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "storage/config/lists.hpp"
#include "storage/mod.hpp"

#include <optional>
#include <string>
#include <vector>

namespace lw::desktop::saved_lists {

Result<std::vector<storage::config::Stationery>> stationery(storage::StorageManager& storage);
// Replaces the whole list; the menus show it at their next refresh.
Result<void> save_stationery(storage::StorageManager& storage, std::vector<storage::config::Stationery> list);

// The account's signatures as the composer shows them: the stored fields,
// and `renderedHtml` for a Markdown one only; none for an id without an
// entry, also one that names no account. An account whose settings cannot
// be read fails with the reason.
Result<Json> signature_views(storage::StorageManager& storage, const std::string& account_id);
// Replaces the account's list; an empty one removes the account's entry.
// Fails as "Unknown account: <id>" for an id that names no account.
Result<void> save_signatures(storage::StorageManager& storage, const std::string& account_id,
                             std::vector<storage::config::Signature> list);

// Records the visit now: an older visit of the same address goes, the oldest
// beyond the history's bound are dropped.
Result<void> record_link_visit(storage::StorageManager& storage, std::string url, std::optional<std::string> message_id,
                               std::optional<std::string> subject);
// Newest first.
Result<std::vector<storage::config::LinkVisit>> link_history(storage::StorageManager& storage);
Result<void> clear_link_history(storage::StorageManager& storage);

}  // namespace lw::desktop::saved_lists
