// Recording whole messages that were appended to a mailbox's mbox file:
// where each now lies, and whether it really carries an attachment (the
// header pass took that from the server's description of the structure,
// which is not always right).
#pragma once

#include "search/engine.hpp"
#include "storage/database/database.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace lw::sync {

// Writes the locations and attachment flags of the group in one transaction
// and re-indexes, from their stored rows, the messages whose flag changed.
// Returns how many were re-indexed; 0 when nothing changed or anything
// failed (each failure is logged). The index is not committed here.
// Blocks: call it where blocking is allowed.
uint32_t record_stored_bodies(storage::Database& database, search::SearchEngine& search,
                              std::span<const storage::StoredBody> bodies);

// The re-index half of record_stored_bodies, for writers that stored the
// rows themselves (Database::store_bodies): the documents of these messages
// are built again from their rows. Returns how many were replaced, 0 on a
// failure (logged).
uint32_t reindex_changed_messages(storage::Database& database, search::SearchEngine& search,
                                  std::span<const std::string> ids);

}  // namespace lw::sync
