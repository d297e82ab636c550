// Storing fetched header records: one row per message in messages.db, one
// transaction per batch, and the stored messages handed to the search
// index's catch-up.
#pragma once

#include "email/imap/session.hpp"
#include "email/types.hpp"
#include "messages/header_rows.hpp"
#include "search/catch_up.hpp"
#include "search/engine.hpp"
#include "storage/database/database.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lw::sync {

using messages::header_index_doc;
using messages::header_record;
using messages::message_uid;

// Writes the batch in one transaction (all rows or none), then hands the
// written rows to the index's catch-up (`index`, none in tools without an
// index), which indexes them after the caller has moved on; the caller
// followed the mailbox before the first batch. A failure is logged as a
// warning. True when the rows are stored (an empty batch counts as stored):
// a caller that gets false must not record its progress past these
// messages.
bool persist_batch(storage::Database& database, search::CatchUp::Mailbox* index, std::string_view account_id,
                   std::string_view mailbox_id, std::span<const email::types::MessageHeader> headers);

// The rows of one batch or more (header_record of each header, built
// beforehand), stored in one transaction with no index; the warning and the
// answer as persist_batch's.
bool persist_records(storage::Database& database, std::span<const storage::MessageRecord> records);

// Copies the write-ahead log of messages.db back into the file while a
// long run of batches is written: the writing connection defers its own
// checkpoints (Database::defer_checkpoints), and after each stored batch a
// passive checkpoint runs on another connection on the pool for blocking
// work, one at a time (a batch stored meanwhile asks for one more). No
// commit waits for the copy, and the log stays bounded. Dropping it gives
// the writer its checkpoints back and asks for a last copy. Writer and
// holder stay on one thread; the copies need nothing of either.
class BackgroundCheckpoints {
public:
    // Another connection to the writer's file.
    using Open = std::function<Result<storage::CachedDatabase>()>;

    BackgroundCheckpoints(storage::Database& writer, Open open);
    ~BackgroundCheckpoints();
    BackgroundCheckpoints(const BackgroundCheckpoints&) = delete;
    BackgroundCheckpoints& operator=(const BackgroundCheckpoints&) = delete;

    // A batch is committed: copy the log (nothing when the writer could
    // not defer its checkpoints and still does them itself).
    void batch_stored();
    // The run is over: the writer's checkpoints are its own again, and a
    // last copy is asked for. Dropping it does the same when not done.
    void finish();
    // Blocks until no copy runs or is asked for. Not on a runtime thread.
    void wait_idle() const;

    struct Shared;

private:
    storage::Database& writer_;
    std::shared_ptr<Shared> shared_;
    bool deferred_ = false;
};

// Copies, in order, of the headers whose UID is not in `uids` (sorted
// ascending); headers whose id carries no UID are left out.
std::vector<email::types::MessageHeader> headers_not_in(std::span<const email::types::MessageHeader> headers,
                                                        std::span<const int64_t> uids);

// Whether a mailbox is still as the last complete pass recorded it in
// `last`, so that a resync needs to fetch and compare nothing: the same
// UIDVALIDITY and UIDNEXT (nothing arrived), the same mod-sequence (no flag
// changed), and as many messages as that pass counted (none expunged; with
// UIDNEXT unchanged a server that does not raise the mod-sequence for an
// expunge still shows one as a smaller count) with exactly as many UIDs
// stored (the deletion and catch-up checks have nothing to do). Never for
// a server without mod-sequences.
bool unchanged_since(const storage::SyncState& last, const email::imap::MailboxStatus& now, size_t stored_uids);

}  // namespace lw::sync
