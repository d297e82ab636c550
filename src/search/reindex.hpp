// Filling the full-text index again from the message databases.
#pragma once

#include "search/engine.hpp"
#include "storage/mod.hpp"

#include <cstdint>

namespace lw::search {

// Indexes every stored message of every configured account, one batch and
// one commit per account. Returns how many messages the index took (an
// account whose batch failed counts none). Never fails: an account that
// cannot be read is passed over, one that cannot be indexed is logged.
std::uint64_t reindex_all_from_storage(storage::StorageManager& storage, SearchEngine& engine);

// The start-up check: re-indexes everything when the index holds no
// document (or cannot be read), logging how many messages it indexed.
void reindex_if_empty(storage::StorageManager& storage, SearchEngine& engine);

}  // namespace lw::search
