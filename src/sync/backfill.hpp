// Downloading whole messages in the background. A header sync stores only
// headers; for an account that keeps whole messages, one task per account
// then walks its mailboxes (the inbox first), fetches every message that
// has a UID but no local copy, appends it to the mailbox's mbox file and
// records where it lies, 25 messages at a time. Progress goes to the
// windows as `backfill-progress`.
//
// At most one download runs per account (SyncServices::body_downloads); a
// request while one runs makes it go round once more when it is done.
#pragma once

#include "app_handle.hpp"
#include "event.hpp"
#include "storage/config/fields.hpp"
#include "runtime.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace lw::sync {
struct SyncServices;
}

namespace lw::sync::backfill {

// How far the download of one mailbox's bodies has come.
struct BackfillProgress {
    std::string account_id;
    std::string mailbox;
    uint32_t done = 0;
    uint32_t total = 0;
    bool finished = false;
};

inline constexpr Event<BackfillProgress> kBackfillProgress{"backfill-progress"};

// Bodies larger than this stay on the server.
inline constexpr uint64_t kMaxBodyBytes = 64ull * 1024 * 1024;
// Stored bodies are recorded this many at a time.
inline constexpr size_t kGroup = 25;
// Sealed groups wait until this many message bytes, or this many messages,
// are in them before one sync puts them all on disk: a sync per batch made
// small messages wait for the disk more than for the network. The rows are
// still recorded only after their sync, and at the end of every page.
inline constexpr uint64_t kSyncBytes = 32ull << 20;
inline constexpr size_t kSyncMessages = 1000;
// While a sync is under way, sealed groups wait for it up to this many
// times the amounts above before the next batch waits for it.
inline constexpr size_t kHeldSyncs = 4;
// Fetch failures a mailbox survives before it is given up for this pass.
inline constexpr uint32_t kMaxReconnections = 25;

// Asks for a download of the account's missing bodies. Returns at once and
// never fails. The download keeps `services` until it ends.
void request(AppHandle& app, std::shared_ptr<SyncServices> services, std::string account_id);

// One full pass over the account (what the task runs). Every failure ends
// in a log line.
runtime::Task<void> download_account_bodies(AppHandle& app, std::shared_ptr<SyncServices> services,
                                            std::string account_id);

// backfill-progress {accountId, mailbox, done, total, finished: false};
// `done` is sent clamped to 4294967295.
void report_backfill(AppHandle& app, std::string_view account_id, std::string_view mailbox, uint64_t done,
                     uint32_t total);
// backfill-progress with 0 of 0 and finished true; an empty mailbox closes
// the account's pass.
void clear_backfill(AppHandle& app, std::string_view account_id, std::string_view mailbox);

}  // namespace lw::sync::backfill

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<sync::backfill::BackfillProgress> = record("BackfillProgress",
    required("accountId", &sync::backfill::BackfillProgress::account_id),
    required("mailbox", &sync::backfill::BackfillProgress::mailbox),
    required("done", &sync::backfill::BackfillProgress::done),
    required("total", &sync::backfill::BackfillProgress::total),
    required("finished", &sync::backfill::BackfillProgress::finished));

}  // namespace lw::storage::config
