// Fetching a mailbox's headers into the store: incrementally from the
// stored UIDNEXT, or the whole mailbox newest first in windows of kWindow
// sequence numbers (the next windows sent ahead while one is written,
// halving a window that fails until the message at fault is skipped).
// Private to src/sync.
#pragma once

#include "email/types.hpp"
#include "runtime.hpp"
#include "sync/pass.hpp"
#include "sync/run.hpp"

#include <span>

namespace lw::sync {

// The headers of the UIDs from the stored UIDNEXT on, stored in one batch.
runtime::Task<void> incremental_fetch(SyncRun& run, Pass& pass);

// Every header of the mailbox, newest first, a window at a time, written by
// a WindowWriter while the next windows are fetched.
runtime::Task<void> full_fetch(SyncRun& run, Pass& pass);

// Stores one batch; a batch that could not be written leaves the mailbox
// incomplete, so its sync state does not move past those messages.
void store(SyncRun& run, Pass& pass, std::span<const email::types::MessageHeader> headers);

}  // namespace lw::sync
