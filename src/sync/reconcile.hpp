// Bringing a mailbox's stored flags and deletions in line with the server,
// and fetching the few messages the server lists that the store lacks;
// when the session lost track of the mailbox meanwhile, reading it once
// more by UID. Private to src/sync.
#pragma once

#include "runtime.hpp"
#include "sync/pass.hpp"
#include "sync/run.hpp"

namespace lw::sync {

// The flags of the mailbox's messages (those changed since the stored
// mod-sequence, or all of them), the stored rows of UIDs the server no
// longer lists deleted, and the messages missing from the store fetched
// one at a time when they are few. What fails leaves the pass incomplete.
runtime::Task<void> reconcile(SyncRun& run, Pass& pass);

}  // namespace lw::sync
