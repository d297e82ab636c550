// The working state of one mailbox pass (sync_mailbox in mailbox_pass.cpp,
// declared in run.hpp), shared by its steps: fetching headers
// (header_fetch.hpp), which hands its windows to the writer
// (window_writer.hpp), and bringing flags and deletions in line
// (reconcile.hpp). Private to src/sync.
#pragma once

#include "email/imap/session.hpp"
#include "email/types.hpp"
#include "filters/run.hpp"
#include "runtime.hpp"
#include "search/catch_up.hpp"
#include "storage/database/database.hpp"
#include "sync/run.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lw::sync {

// Sequence numbers a window of the full fetch asks for, and stored rows
// handed to the index at a time.
inline constexpr uint32_t kWindow = 500;

// The working state of one mailbox.
struct Pass {
    explicit Pass(email::types::Mailbox& mailbox) : mailbox(mailbox), path(mailbox.path), id(mailbox.id) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    // However the pass ends, what it stored goes to the index.
    ~Pass() { hand_over_to_index(); }

    email::types::Mailbox& mailbox;
    std::string path;
    std::string id;
    email::imap::MailboxStatus status;
    uint32_t previous_total = 0;
    uint32_t previous_unread = 0;
    std::optional<storage::SyncState> row;
    bool usable = false;
    bool first = false;
    // Nothing left the mailbox short; when something did, why (each text once).
    bool complete = true;
    std::vector<std::string> short_because;
    std::vector<int64_t> local;  // sorted
    // Whether `local` still lists the stored UIDs: no row of the mailbox was
    // written or deleted since it was read.
    bool local_current = false;
    // New headers kept for the filters (not on a first pass).
    std::vector<email::types::MessageHeader> fresh;
    // What filter runs moved or copied here, read before the fetch.
    std::optional<filters::FilteredArrivals> arrivals;
    uint64_t fetched = 0;
    uint32_t skipped = 0;
    uint32_t reconnections = 0;
    uint32_t without_structure = 0;
    // Flags are read for every message, not only those changed since the
    // stored mod-sequence (the mailbox is being read again by UID).
    bool sweep_flags = false;
    // Messages the server lists that the last catch-up left unfetched.
    size_t left_out = 0;
    // The index's catch-up, following the mailbox from its first stored
    // batch; dropping it (when the pass ends) hands over the index commit.
    std::unique_ptr<search::CatchUp::Mailbox> index;
    // Ids of stored rows not yet handed to the index. They go a window's
    // worth at a time, as they are stored, so that the index works beside
    // the pass instead of starting when it ends. That costs the pass: the
    // index's threads, though at the lowest priority, share the processors
    // with it, and a first sync of 100,000 messages takes about a sixth
    // longer. It buys more: with the server on processors of its own, such
    // a mailbox was searchable about 1.3 s sooner (8.1 s from the start of
    // the sync against 9.4 s), the index done 1.0-1.9 times the sync's own
    // time after the sync answered instead of 1.5-2.6 times. The mailbox's
    // mark, written before its first row, covers whatever a stopped run had
    // not indexed.
    std::vector<std::string> unindexed;
    // The counts read while the server answered SELECT.
    std::optional<storage::MessageCounts> opening_counts;
    // Nothing changed on the server since the last complete pass.
    bool unchanged = false;
    // The server stopped answering or the sync ran out of time: the pass
    // ends after its fetch, and nothing more is asked of the server.
    bool stopped = false;

    // Something left the mailbox short: its sync state stays where it was,
    // and the summary will say why. An empty reason was said already.
    void leave_incomplete(std::string reason) {
        complete = false;
        if (!reason.empty() && std::find(short_because.begin(), short_because.end(), reason) == short_because.end())
            short_because.push_back(std::move(reason));
    }

    // Hands the stored rows to the index, a window's worth per job.
    void hand_over_to_index() {
        if (index)
            for (size_t at = 0; at < unindexed.size(); at += kWindow) {
                const auto from = unindexed.begin() + std::ptrdiff_t(at);
                const auto to = unindexed.begin() + std::ptrdiff_t(std::min<size_t>(unindexed.size(), at + kWindow));
                index->add(std::vector<std::string>(std::make_move_iterator(from), std::make_move_iterator(to)));
            }
        unindexed.clear();
    }
    void stored(std::span<const email::types::MessageHeader> headers) {
        for (const auto& h : headers) unindexed.push_back(h.id);
        if (unindexed.size() >= kWindow) hand_over_to_index();
    }
};

// Lets the other tasks on this thread run.
runtime::Task<void> yield();

// A new session in place of the run's, with the pass's mailbox selected
// (renew_session, driver.hpp).
runtime::Task<Result<void>> renew(SyncRun& run, const Pass& pass, bool log_out_first);

// SELECT, with CONDSTORE when the run tracks mod-sequences.
runtime::Task<Result<email::imap::MailboxStatus>> select(SyncRun& run, const std::string& path);

}  // namespace lw::sync
