/*
 * Stores message rows in batches, keeps the write-ahead log copied back while batches run, and
 * compares a mailbox with what is stored. Both store functions make one upsert call per batch and
 * turn its failure into a warning and false. For the log, batch_stored either posts copy_log to
 * the blocking pool or, when a copy is already under way, leaves a request that copy_log picks up.
 * The two flags in Shared, guarded by its mutex, carry that exchange.
 */
#include "sync/persist.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "runtime.hpp"
#include "search/index_doc.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace lw::sync {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::sync::persist";

}  // namespace

bool persist_batch(storage::Database& database, search::CatchUp::Mailbox* index, std::string_view account_id,
                   std::string_view mailbox_id, std::span<const email::types::MessageHeader> headers) {
    if (headers.empty()) return true;
    std::vector<storage::MessageRecord> records;
    records.reserve(headers.size());
    for (const auto& h : headers) records.push_back(header_record(h, account_id, mailbox_id));
    if (auto written = database.upsert_messages(records); !written.ok()) {
        LW_WARN("Failed to save a batch of {} messages: {}", headers.size(), written.error().full());
        return false;
    }
    if (index) {
        std::vector<std::string> ids;
        ids.reserve(records.size());
        // The rows are already written and not read again, so their ids can be moved out.
        for (auto& r : records) ids.push_back(std::move(r.id));
        index->add(std::move(ids));
    }
    return true;
}

bool persist_records(storage::Database& database, std::span<const storage::MessageRecord> records) {
    if (records.empty()) return true;
    if (auto written = database.upsert_messages(records); !written.ok()) {
        LW_WARN("Failed to save a batch of {} messages: {}", records.size(), written.error().full());
        return false;
    }
    return true;
}

struct BackgroundCheckpoints::Shared {
    explicit Shared(Open open) : open(std::move(open)) {}
    // Called on the pool without the mutex, which is sound for the member itself because it never
    // changes after construction.
    const Open open;
    mutable std::mutex mutex;
    mutable std::condition_variable settled;
    bool running = false;  // a copy is queued or running
    bool again = false;    // a batch was stored after the running copy began
};

namespace {

// Copies until no batch was stored since the last copy began; the
// connection is kept from one copy to the next.
void copy_log(const std::shared_ptr<BackgroundCheckpoints::Shared>& shared) {
    // Opened on the first round. A failed open leaves it empty, so that round copies nothing and
    // the next one, if asked for, tries again.
    std::optional<storage::CachedDatabase> other;
    for (;;) {
        if (!other) {
            if (auto opened = shared->open(); opened.ok())
                other.emplace(std::move(*opened));
            else
                LW_WARN("Could not open the message database to copy its log back: {}", opened.error().full());
        }
        if (other)
            if (auto copied = other->checkpoint(); !copied.ok())
                LW_WARN("Could not copy the message database's log back: {}", copied.error().full());
        // Reading `again` and clearing `running` under one lock loses no request: a batch stored
        // before this point has set `again`, and one stored after it finds `running` false and
        // posts a new job.
        std::lock_guard lock(shared->mutex);
        if (!shared->again) {
            shared->running = false;
            shared->settled.notify_all();
            return;
        }
        // Cleared before the next copy begins, so two batches stored during one copy cost a single
        // further copy.
        shared->again = false;
    }
}

}  // namespace

BackgroundCheckpoints::BackgroundCheckpoints(storage::Database& writer, Open open)
    : writer_(writer), shared_(std::make_shared<Shared>(std::move(open))) {
    if (auto deferred = writer_.defer_checkpoints(true); deferred.ok())
        deferred_ = true;
    else
        LW_WARN("Batches will copy the message database's log back themselves: {}", deferred.error().full());
}

BackgroundCheckpoints::~BackgroundCheckpoints() { finish(); }

void BackgroundCheckpoints::finish() {
    if (!deferred_) return;
    if (auto restored = writer_.defer_checkpoints(false); !restored.ok())
        LW_WARN("Could not restore the message database's checkpoints: {}", restored.error().full());
    // Must come before the flag is cleared, since batch_stored does nothing once `deferred_` is
    // false.
    batch_stored();
    deferred_ = false;
}

void BackgroundCheckpoints::batch_stored() {
    if (!deferred_) return;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->running) {
            shared_->again = true;
            return;
        }
        shared_->running = true;
    }
    // The job holds the shared state and not `this`, so it may outlive the holder, whose
    // destructor does not wait.
    asio::post(runtime::blocking_pool(), [shared = shared_] { copy_log(shared); });
}

void BackgroundCheckpoints::wait_idle() const {
    std::unique_lock lock(shared_->mutex);
    shared_->settled.wait(lock, [&] { return !shared_->running; });
}

std::vector<email::types::MessageHeader> headers_not_in(std::span<const email::types::MessageHeader> headers,
                                                        std::span<const int64_t> uids) {
    std::vector<email::types::MessageHeader> out;
    for (const auto& h : headers) {
        auto uid = message_uid(h.id);
        // With `uids` 3, 5, 9, headers with UIDs 5 and 7 give only 7.
        if (uid && !std::binary_search(uids.begin(), uids.end(), *uid)) out.push_back(h);
    }
    return out;
}

bool unchanged_since(const storage::SyncState& last, const email::imap::MailboxStatus& now, size_t stored_uids) {
    auto same = [](const std::optional<int64_t>& stored, auto server) {
        // A value missing on either side counts as changed, even when both are missing.
        return stored && server && *stored == int64_t(*server);
    };
    return same(last.uid_validity, now.uid_validity) && same(last.uid_next, now.uid_next) &&
           same(last.highest_mod_seq, now.highest_modseq) && last.message_count == int64_t(now.exists) &&
           stored_uids == now.exists;
}

}  // namespace lw::sync
