// Filling the full-text index again from the message databases.
#pragma once

#include "search/engine.hpp"
#include "storage/database/database.hpp"
#include "storage/mod.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace lw::search {

// Indexes every stored message of every configured account, one batch and
// one commit per account. Returns how many messages the index took (an
// account whose batch failed counts none). Never fails: an account that
// cannot be read is passed over, one that cannot be indexed is logged.
std::uint64_t reindex_all_from_storage(storage::StorageManager& storage, SearchEngine& engine);

// The names of a stored message's attachments, space-separated, for its
// index document; empty when they cannot be read.
std::string attachment_names(storage::Database& db, const storage::MessageRecord& row);

// Indexes every stored message of one mailbox again (after its rows got
// new ids), with one commit. A failure is logged as well as returned.
Result<void> reindex_mailbox(storage::StorageManager& storage, SearchEngine& engine, std::string_view account_id,
                             std::string_view mailbox_id);

// The start-up check: re-indexes everything when the index holds no
// document (or cannot be read), logging how many messages it indexed.
void reindex_if_empty(storage::StorageManager& storage, SearchEngine& engine);

}  // namespace lw::search
