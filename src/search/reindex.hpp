// Filling the full-text index again from the message databases.
//
// A whole re-index (a rebuild, or the start-up fill of an empty index)
// leaves a mark beside the index while it runs: one that stops half way,
// or fails for an account, is finished at the next start.
#pragma once

#include "search/engine.hpp"
#include "storage/database/database.hpp"
#include "storage/mod.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lw::search {

struct ReindexOutcome {
    std::uint64_t indexed = 0;          // messages the index took
    std::vector<std::string> failures;  // "<account>: <error>" for each account it refused
};

// Indexes every stored message of every configured account, one batch and
// one commit per account. Never fails: an account that cannot be read is
// passed over, one that cannot be indexed is logged and listed.
ReindexOutcome reindex_all(storage::StorageManager& storage, SearchEngine& engine);
// The same, answering how many messages the index took.
std::uint64_t reindex_all_from_storage(storage::StorageManager& storage, SearchEngine& engine);

// Indexes every stored message of one mailbox again (after its rows got
// new ids), removing the documents of `removed` (their old ids) in the same
// commit. A failure is logged as well as returned.
Result<void> reindex_mailbox(storage::StorageManager& storage, SearchEngine& engine, std::string_view account_id,
                             std::string_view mailbox_id, std::span<const std::string> removed = {});

// Empties the index and indexes every account again. Fails when the index
// cannot be emptied (nothing changed then) or an account could not be
// indexed (the next start finishes the work).
Result<void> rebuild_search_index(storage::StorageManager& storage, SearchEngine& engine);

// The start-up check: re-indexes everything when the index holds no
// document (or cannot be read) or a whole re-index was cut short, logging
// how many messages it indexed.
void reindex_if_empty(storage::StorageManager& storage, SearchEngine& engine);

// Where the mark of a running whole re-index lies.
std::filesystem::path rebuild_mark(const SearchEngine& engine);

}  // namespace lw::search
