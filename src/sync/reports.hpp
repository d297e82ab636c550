// What a running sync tells the windows (the events sync-progress,
// mailbox-counts and mailboxes-updated), the mailbox list it writes to
// mailboxes.json, and the short error texts of its log lines.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "email/types.hpp"
#include "event.hpp"
#include "storage/config/fields.hpp"
#include "storage/mod.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw::sync {

// A sync's progress in one mailbox; the closing one of a sync also tells
// whether it failed.
struct SyncProgress {
    std::string account_id;
    std::string mailbox;
    uint32_t done = 0;
    uint32_t total = 0;
    std::string phase;
    bool finished = false;
    std::optional<bool> failed;
};

// A mailbox's counts as a sync found them.
struct MailboxCounts {
    std::string account_id;
    std::string mailbox_id;
    uint32_t total = 0;
    uint32_t unread = 0;
};

inline constexpr Event<SyncProgress> kSyncProgress{"sync-progress"};
inline constexpr Event<MailboxCounts> kMailboxCounts{"mailbox-counts"};

// The payload of sync-progress: {accountId, mailbox, done, total, phase, finished}.
Json progress_json(std::string_view account_id, std::string_view mailbox, uint64_t done, uint32_t total,
                   std::string_view phase, bool finished);

// sync-progress with finished false; `done` is sent clamped to 4294967295.
// `phase` is "headers" or "messages".
void report_progress(AppHandle& app, std::string_view account_id, std::string_view mailbox, uint64_t done,
                     uint32_t total, std::string_view phase);
// The closing sync-progress of a sync: mailbox empty, 0 of 0, "headers",
// finished, and `failed` telling whether the sync ended in an error, so that
// every window can drop a failure it shows once a later check succeeds.
void report_finished(AppHandle& app, std::string_view account_id, bool failed);
// mailbox-counts {accountId, mailboxId, total, unread}, then a launcher
// badge update.
void report_counts(AppHandle& app, std::string_view account_id, std::string_view mailbox_id, uint32_t total,
                   uint32_t unread);
// mailboxes-updated (mailboxes::kMailboxesUpdated) with the bare account id.
void report_mailboxes_updated(AppHandle& app, std::string_view account_id);

// The mailbox list as the sync writes it: one object per mailbox with its
// keys in sorted order, pretty-printed with two spaces.
std::string mailbox_list_json(const std::vector<email::types::Mailbox>& mailboxes);
// Writes mailboxes.json in the account folder through a temporary file;
// the error is the write's.
Result<void> save_mailbox_list(const storage::StorageManager& storage, std::string_view account_id,
                               const std::vector<email::types::Mailbox>& mailboxes);
// The cached (total, unread) counts of the account's last mailbox list, by
// mailbox id; empty when there is no readable list.
std::map<std::string, std::pair<uint32_t, uint32_t>> previous_counts(const storage::StorageManager& storage,
                                                                    std::string_view account_id);

// Gives every mailbox of `mailboxes` without a UIDVALIDITY or UIDNEXT the
// ones the account's saved list holds for it (a listing carries neither;
// a sync of the mailbox sets them anew), so that saving a list whose
// mailboxes did not change writes nothing, and a mailbox a scoped sync
// passed over keeps what an earlier sync learned.
void keep_saved_uids(const storage::StorageManager& storage, std::string_view account_id,
                     std::vector<email::types::Mailbox>& mailboxes);

// An error text cut for a log line: at most 400 bytes (on a character
// boundary), then " … (truncated)"; a text of exactly 400 bytes gets the
// mark too.
std::string brief(std::string_view text);
std::string brief(const Error& error);

}  // namespace lw::sync

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<sync::SyncProgress> = record("SyncProgress",
    required("accountId", &sync::SyncProgress::account_id),
    required("mailbox", &sync::SyncProgress::mailbox),
    required("done", &sync::SyncProgress::done),
    required("total", &sync::SyncProgress::total),
    required("phase", &sync::SyncProgress::phase),
    required("finished", &sync::SyncProgress::finished),
    optional("failed", &sync::SyncProgress::failed).omitted_when_empty());

template <>
inline constexpr auto fields_of<sync::MailboxCounts> = record("MailboxCounts",
    required("accountId", &sync::MailboxCounts::account_id),
    required("mailboxId", &sync::MailboxCounts::mailbox_id),
    required("total", &sync::MailboxCounts::total),
    required("unread", &sync::MailboxCounts::unread));

}  // namespace lw::storage::config
