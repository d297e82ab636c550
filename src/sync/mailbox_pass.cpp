// One mailbox of an account sync, in order: select it and report its
// counts; read its stored sync state; fetch new headers (incrementally from
// the stored UIDNEXT, or the whole mailbox newest first in windows of 500
// sequence numbers, halving a window that fails); store them batch by
// batch; hand new messages to the incoming filters and count new mail;
// bring flags and deletions in line with the server; fetch messages the
// store lacks one at a time; then recount and, only when nothing was left
// out, advance the mailbox's sync state.
#include "base/log.hpp"
#include "base/time.hpp"
#include "desktop/badge.hpp"
#include "email/imap/fetch_items.hpp"
#include "app_state.hpp"
#include "logging.hpp"
#include "sync/backfill.hpp"
#include "sync/driver.hpp"
#include "sync/filters.hpp"
#include "sync/persist.hpp"
#include "sync/reports.hpp"
#include "sync/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

namespace lw::sync {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::sync";

using email::imap::HeaderBatch;
using email::imap::ImapSession;
using email::imap::MailboxStatus;
using email::imap::UidFlags;
using email::types::Mailbox;
using email::types::MailboxType;
using email::types::MessageHeader;

constexpr uint32_t kWindow = 500;
constexpr uint32_t kMaxFailuresInARow = 12;
constexpr size_t kCatchUpLimit = 500;
constexpr std::string_view kUnreadableSubject = "(this message could not be read)";
constexpr std::string_view kUnreadableSnippet =
    "Larkwhistle could not read this message from the server. It is still there, and another mail program may "
    "be able to open it.";

std::string shown(const std::optional<int64_t>& n) { return n ? fmt::format("Some({})", *n) : "None"; }

runtime::Task<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The working state of one mailbox.
struct Pass {
    explicit Pass(Mailbox& mailbox) : mailbox(mailbox), path(mailbox.path), id(mailbox.id) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    // However the pass ends, what it stored goes to the index.
    ~Pass() { hand_over_to_index(); }

    Mailbox& mailbox;
    std::string path;
    std::string id;
    MailboxStatus status;
    uint32_t previous_total = 0;
    uint32_t previous_unread = 0;
    std::optional<storage::SyncState> row;
    bool usable = false;
    bool first = false;
    bool complete = true;
    std::vector<int64_t> local;  // sorted
    // Whether `local` still lists the stored UIDs: no row of the mailbox was
    // written or deleted since it was read.
    bool local_current = false;
    // New headers kept for the filters (not on a first pass).
    std::vector<MessageHeader> fresh;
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
    void stored(std::span<const MessageHeader> headers) {
        for (const auto& h : headers) unindexed.push_back(h.id);
        if (unindexed.size() >= kWindow) hand_over_to_index();
    }
};

// The stored UIDs of a mailbox, ascending; none when they cannot be read.
std::optional<std::vector<int64_t>> read_uids(storage::Database& database, const std::string& id) {
    auto uids = database.get_mailbox_uids(id);
    if (!uids.ok()) return std::nullopt;
    if (!std::is_sorted(uids->begin(), uids->end())) std::sort(uids->begin(), uids->end());
    return std::move(*uids);
}


struct Splitting {
    std::vector<MessageHeader> headers;
    uint32_t skipped = 0;
    uint32_t reconnections = 0;
    uint32_t without_structure = 0;
    bool lost = false;
    // The server fell silent, or the sync's time ran out: nothing more is
    // asked of this mailbox in this sync.
    bool stopped = false;
};

// Whether the failed command's connection timed out waiting for the server.
// A silent server is not bisected: every further try would wait as long.
bool stopped_answering(SyncRun& run, const std::string& path) {
    if (!run.session->stopped_answering()) return false;
    const auto& failure = run.session->failure();
    const std::string why = failure ? failure->message() : std::string("the server stopped answering");
    LW_WARN("Stopped syncing {}: the server stopped answering ({}); the rest waits for the next sync", path, why);
    // Said in the summary beside the mailbox left incomplete, as the
    // failure of a POP3 or SMTP server is said.
    run.summary.warnings.push_back(fmt::format("{}: {}", path, why));
    return true;
}

runtime::Task<Result<void>> renew(SyncRun& run, const Pass& pass, bool log_out_first) {
    co_return co_await renew_session(*run.session, run.account, run.state->oauth2, pass.path, run.condstore,
                                     log_out_first);
}

runtime::Task<Result<MailboxStatus>> select(SyncRun& run, const std::string& path) {
    if (run.condstore) co_return co_await run.session->select_mailbox_tracking_changes(path);
    co_return co_await run.session->select_mailbox(path);
}

// The SELECT answer, or the failure's text.
struct Selected {
    std::optional<MailboxStatus> status;
    std::string error;
};

runtime::Task<Selected> first_select(SyncRun& run, std::string path) {
    Selected out;
    auto status = co_await select(run, path);
    if (status.ok())
        out.status = *status;
    else
        out.error = logging::redact_protocol_error(status.error());
    co_return out;
}

// Headers of one fetch; messages whose responses could not be read count as
// skipped.
std::vector<MessageHeader> take(HeaderBatch batch, SyncRun& run, const Pass& pass, uint32_t& skipped) {
    for (const auto& u : batch.unreadable) {
        note_unreadable_reason(run.summary, brief(u.error));
        LW_WARN("Could not read a message{} in {}, skipping it: {}",
                u.uid ? fmt::format(" (UID {})", *u.uid) : std::string(), pass.path, brief(u.error));
        ++skipped;
    }
    return std::move(batch.headers);
}

// One FETCH of sequence numbers `range`, its headers appended to `out`.
// The failure's text, or nothing; `got` tells whether any header came.
runtime::Task<std::optional<std::string>> fetch_range(SyncRun& run, const Pass& pass, const std::string& range,
                                                      const std::string& items, Splitting& out, bool& got) {
    auto batch = co_await run.session->headers_matching(range, items, run.account_id, pass.id);
    if (!batch.ok()) co_return brief(batch.error());
    auto headers = take(std::move(*batch), run, pass, out.skipped);
    got = !headers.empty();
    std::move(headers.begin(), headers.end(), std::back_inserter(out.headers));
    co_return std::nullopt;
}

// Sequence numbers lo..hi, halving ranges that fail until the message at
// fault is found and skipped. Only plain values live across the awaits of
// the loop.
runtime::Task<Splitting> fetch_headers_splitting(SyncRun& run, const Pass& pass, uint32_t lo, uint32_t hi) {
    const std::string with_structure(email::imap::fetch_items::kHeaders);
    const std::string without_structure(email::imap::fetch_items::kHeadersWithoutStructure);
    Splitting out;
    std::vector<std::pair<uint32_t, uint32_t>> stack{{lo, hi}};
    uint32_t failures = 0;
    bool learned = false;
    while (!stack.empty() && !out.lost) {
        const uint32_t a = stack.back().first;
        const uint32_t b = stack.back().second;
        stack.pop_back();
        const std::string range = fmt::format("{}:{}", a, b);
        if (run.past_its_time(pass.path)) {
            out.lost = out.stopped = true;
            break;
        }
        if (run.budget.spent()) {
            LW_INFO("Rebuilding the connection after {} messages, before {} in {}", run.budget.fetched, range,
                    pass.path);
            std::optional<std::string> renew_error;
            if (auto renewed = co_await renew(run, pass, true); !renewed.ok()) renew_error = renewed.error().full();
            if (renew_error) {
                LW_WARN("Could not rebuild the connection: {}", *renew_error);
                out.lost = true;
                break;
            }
            run.budget.fetched = 0;
            ++out.reconnections;
        }
        run.budget.count(uint64_t(b) - a + 1);
        bool got = false;
        const size_t had = out.headers.size() + out.skipped;
        std::optional<std::string> failed = co_await fetch_range(run, pass, range, with_structure, out, got);
        if (!failed) {
            failures = 0;
            // An answer the server called complete that left messages out:
            // they count as unreadable, and the next sync looks for them.
            const size_t answered = out.headers.size() + out.skipped - had;
            if (answered < size_t(b) - a + 1) {
                const size_t left_out = size_t(b) - a + 1 - answered;
                LW_WARN("{}: the server left {} message(s) out of its answer to FETCH {}", pass.path, left_out, range);
                out.skipped += uint32_t(left_out);
                note_unreadable_reason(run.summary, "The server left messages out of its answer");
            }
            continue;
        }
        if (stopped_answering(run, pass.path)) {
            out.lost = out.stopped = true;
            break;
        }
        ++failures;
        ++out.reconnections;
        if (failures > kMaxFailuresInARow) {
            LW_WARN("Giving up on {} after {} reconnections without getting anywhere", pass.path, kMaxFailuresInARow);
            out.lost = true;
            break;
        }
        if (!learned) {
            learned = true;
            run.budget.learn();
            if (run.budget.has_limit) LW_INFO("Rebuilding the connection every {} messages from now on", run.budget.limit);
        }
        std::optional<std::string> renew_error;
        if (auto renewed = co_await renew(run, pass, false); !renewed.ok()) renew_error = renewed.error().full();
        if (renew_error) {
            LW_WARN("Could not reconnect to {}: {}", pass.path, *renew_error);
            out.lost = true;
            break;
        }
        run.budget.fetched = 0;
        got = false;
        std::optional<std::string> plain_failed = co_await fetch_range(run, pass, range, without_structure, out, got);
        if (plain_failed && stopped_answering(run, pass.path)) {
            out.lost = out.stopped = true;
            break;
        }
        if (!plain_failed && got) {
            LW_INFO("{} read without structure from {}; whether those messages have attachments is unknown for now",
                    range, pass.path);
            ++out.without_structure;
            failures = 0;
            continue;
        }
        const std::string cause = plain_failed ? *plain_failed : *failed;
        bool rebuilt = false;
        if (auto renewed = co_await renew(run, pass, false); renewed.ok()) rebuilt = true;
        if (!rebuilt) {
            out.lost = true;
            break;
        }
        if (a == b) {
            LW_WARN("Could not read message {} in {} even without its structure, skipping it: {}", a, pass.path, cause);
            note_unreadable_reason(run.summary, cause);
            ++out.skipped;
        } else {
            LW_WARN("Failed to fetch {} from {}; narrowing to find the message responsible: {}", range, pass.path,
                    cause);
            const uint32_t mid = a + (b - a) / 2;
            stack.emplace_back(a, mid);
            stack.emplace_back(mid + 1, b);
        }
    }
    co_return out;
}

// A window whose FETCH was sent before the window before it was stored.
struct Ahead {
    uint32_t lo = 0;
    uint32_t hi = 0;
    std::string tag;
};

// Sends the FETCH of the window below `lo` (the next one, newest first)
// without waiting for its answer, so that the server works on it while the
// current window is made into rows. Nothing when there is none, when the
// connection is due to be rebuilt first or when it could not be sent: the
// window is then asked for the usual way.
runtime::Task<std::optional<Ahead>> send_next_window(SyncRun& run, const Pass& pass, uint32_t lo) {
    if (lo <= 1 || run.budget.spent() || run.past_its_time(pass.path)) co_return std::nullopt;
    const uint32_t hi = lo - 1;
    const uint32_t next_lo = hi > kWindow - 1 ? hi - (kWindow - 1) : 1;
    auto sent = co_await run.session->send_headers_ahead(fmt::format("{}:{}", next_lo, hi),
                                                         std::string(email::imap::fetch_items::kHeaders));
    if (!sent.ok()) co_return std::nullopt;
    run.budget.count(uint64_t(hi) - next_lo + 1);
    co_return Ahead{next_lo, hi, std::move(*sent)};
}

// Windows whose FETCH is sent while the window before them is still being
// read: the server always has the next one to work on, instead of waiting
// for this side to read the rest of an answer and ask again.
constexpr size_t kWindowsAhead = 2;

// Reads and sets aside the answers to the windows sent ahead, so that
// another command can go out; each of those windows is asked for again the
// usual way when its turn comes.
runtime::Task<void> drop_ahead(SyncRun& run, const Pass& pass, std::deque<Ahead>& ahead) {
    while (!ahead.empty()) {
        const Ahead sent = std::move(ahead.front());
        ahead.pop_front();
        auto dropped = co_await run.session->finish_headers_ahead(sent.tag, run.account_id, pass.id);
        (void)dropped;
        run.budget.fetched -= std::min<uint32_t>(run.budget.fetched, sent.hi - sent.lo + 1);
    }
}

// Reads the answer to a window sent ahead. When it failed, the window is
// fetched again by fetch_headers_splitting, as if it had not been sent:
// that asks once more, rebuilds the connection and narrows the window down
// exactly as for a window asked for the usual way; the windows sent after
// it (`later`) are set aside first.
// `ahead` stays the caller's until this returns.
runtime::Task<Splitting> finish_window(SyncRun& run, const Pass& pass, const Ahead& ahead, std::deque<Ahead>& later) {
    Splitting out;
    std::optional<std::string> failed;
    {
        auto batch = co_await run.session->finish_headers_ahead(ahead.tag, run.account_id, pass.id);
        if (batch.ok())
            out.headers = take(std::move(*batch), run, pass, out.skipped);
        else
            failed = brief(batch.error());
    }
    const std::string range = fmt::format("{}:{}", ahead.lo, ahead.hi);
    const size_t size = size_t(ahead.hi) - ahead.lo + 1;
    if (!failed) {
        const size_t answered = out.headers.size() + out.skipped;
        if (answered < size) {
            LW_WARN("{}: the server left {} message(s) out of its answer to FETCH {}", pass.path, size - answered,
                    range);
            out.skipped += uint32_t(size - answered);
            note_unreadable_reason(run.summary, "The server left messages out of its answer");
        }
        co_return out;
    }
    if (stopped_answering(run, pass.path)) {
        out.lost = out.stopped = true;
        co_return out;
    }
    LW_INFO("FETCH {} from {} failed ({}); asking for it again", range, pass.path, *failed);
    // The window is counted again when it is asked for again.
    run.budget.fetched -= std::min<uint32_t>(run.budget.fetched, uint32_t(size));
    co_await drop_ahead(run, pass, later);
    out = co_await fetch_headers_splitting(run, pass, ahead.lo, ahead.hi);
    co_return out;
}

// Marks the mailbox for the index before its first rows are written.
void follow(SyncRun& run, Pass& pass) {
    if (!pass.index && run.state->catch_up) pass.index = run.state->catch_up->follow(run.account_id, pass.id);
}

// Keeps the new headers of a batch for the filters (not on a first pass).
void keep_fresh(Pass& pass, std::span<const MessageHeader> headers) {
    if (pass.first || headers.empty()) return;
    auto fresh = headers_not_in(headers, pass.local);
    std::move(fresh.begin(), fresh.end(), std::back_inserter(pass.fresh));
}

// Stores one batch; a batch that could not be written leaves the mailbox
// incomplete, so its sync state does not move past those messages.
void store(SyncRun& run, Pass& pass, std::span<const MessageHeader> headers) {
    if (headers.empty()) return;
    follow(run, pass);
    pass.local_current = false;
    if (persist_batch(*run.database, nullptr, run.account_id, pass.id, headers))
        pass.stored(headers);
    else
        pass.complete = false;
    keep_fresh(pass, headers);
}

// One window of the full fetch, fetched and waiting to be stored: its
// headers, and their rows built as the window arrived, so that the writer's
// time goes to the database alone.
struct Window {
    uint32_t lo = 0;
    std::string range;
    std::shared_ptr<const std::vector<MessageHeader>> headers;
    std::vector<storage::MessageRecord> records;
};

// Writes the fetched windows on the pool for blocking work while the next
// ones are fetched. A write takes every window that arrived while the one
// before it ran (up to kWindowsPerWrite) in one transaction: the rows of the
// date index land all over its tree, and a transaction of several windows
// writes each of those pages once, not once a window.
// A write waits for a few windows (kWindowsToStart) before it starts. A window
// counts as stored only once the commit that holds it has returned. Nothing
// else uses the sync's database connection until `drain` has returned.
class WindowWriter {
public:
    static constexpr size_t kWindowsPerWrite = 20;
    // A write starts once this many windows wait (or at drain): each commit
    // writes the pages of every index it touched and has the log copied
    // back, so a writer that kept up window by window spent most of its time
    // on the same index pages, written again and again.
    static constexpr size_t kWindowsToStart = 4;

    struct Written {
        std::vector<Window> windows;
        bool stored = false;
    };

    explicit WindowWriter(storage::Database& database) : shared_(std::make_shared<Shared>(database)) {}
    WindowWriter(const WindowWriter&) = delete;
    WindowWriter& operator=(const WindowWriter&) = delete;
    // However the pass ends, the connection is not left to a write still
    // running on it.
    ~WindowWriter() { wait(*shared_); }

    // Queues a window, and starts a write when none runs and enough wait.
    void add(Window window) {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->waiting.push_back(std::move(window));
            if (shared_->running || shared_->waiting.size() < kWindowsToStart) return;
            shared_->running = true;
        }
        asio::post(runtime::blocking_pool(), [shared = shared_] { write(*shared); });
    }

    // The windows whose writes have ended since the last call, in order.
    std::vector<Written> take_written() {
        std::lock_guard lock(shared_->mutex);
        return std::exchange(shared_->written, {});
    }

    // Waits until every queued window is written.
    runtime::Task<void> drain() {
        bool start = false;
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->running && !shared_->waiting.empty()) start = shared_->running = true;
        }
        if (start) asio::post(runtime::blocking_pool(), [shared = shared_] { write(*shared); });
        auto work = [shared = shared_.get()] { wait(*shared); };
        co_await runtime::spawn_blocking(work);
    }

private:
    struct Shared {
        explicit Shared(storage::Database& database) : database(database) {}
        storage::Database& database;
        std::mutex mutex;
        std::condition_variable idle;
        std::deque<Window> waiting;
        std::vector<Written> written;
        bool running = false;
    };

    static void write(Shared& shared) {
        for (;;) {
            Written batch;
            {
                std::lock_guard lock(shared.mutex);
                if (shared.waiting.empty()) {
                    shared.running = false;
                    shared.idle.notify_all();
                    return;
                }
                while (!shared.waiting.empty() && batch.windows.size() < kWindowsPerWrite) {
                    batch.windows.push_back(std::move(shared.waiting.front()));
                    shared.waiting.pop_front();
                }
            }
            if (batch.windows.size() == 1) {
                batch.stored = persist_records(shared.database, batch.windows.front().records);
            } else {
                std::vector<storage::MessageRecord> records;
                std::vector<size_t> sizes;
                size_t count = 0;
                for (const Window& window : batch.windows) {
                    sizes.push_back(window.records.size());
                    count += window.records.size();
                }
                records.reserve(count);
                for (Window& window : batch.windows)
                    std::move(window.records.begin(), window.records.end(), std::back_inserter(records));
                batch.stored = persist_records(shared.database, records);
                if (!batch.stored) {
                    // A refused write costs only the window it was refused
                    // for, however many windows were waiting together.
                    std::vector<Written> alone = write_one_by_one(shared.database, std::move(batch.windows), records, sizes);
                    std::lock_guard lock(shared.mutex);
                    for (Written& one : alone) shared.written.push_back(std::move(one));
                    continue;
                }
            }
            // The rows are not needed past their write.
            for (Window& window : batch.windows) window.records = {};
            std::lock_guard lock(shared.mutex);
            shared.written.push_back(std::move(batch));
        }
    }

    // Writes each window in its own transaction; `records` holds the
    // windows' rows one after the other, `sizes` how many each has.
    static std::vector<Written> write_one_by_one(storage::Database& database, std::vector<Window> windows,
                                                 const std::vector<storage::MessageRecord>& records,
                                                 const std::vector<size_t>& sizes) {
        std::vector<Written> alone;
        alone.reserve(windows.size());
        size_t offset = 0;
        for (size_t i = 0; i < windows.size(); ++i) {
            Window& window = windows[i];
            const size_t size = sizes[i];
            window.records = {};
            Written one;
            one.stored = persist_records(database, std::span(records).subspan(offset, size));
            offset += size;
            one.windows.push_back(std::move(window));
            alone.push_back(std::move(one));
        }
        return alone;
    }

    static void wait(Shared& shared) {
        std::unique_lock lock(shared.mutex);
        shared.idle.wait(lock, [&] { return !shared.running; });
    }

    std::shared_ptr<Shared> shared_;
};

runtime::Task<void> incremental_fetch(SyncRun& run, Pass& pass) {
    const int64_t from = std::max<int64_t>(*pass.row->uid_next, 1);
    // UIDs only grow: while UIDNEXT has not moved no message can be new, and
    // asking would only bring back the last one (and cost a large mailbox
    // on a maildir server a walk of its file list).
    if (pass.status.uid_next && int64_t(*pass.status.uid_next) == from) {
        LW_INFO("Incremental sync of {}: UIDNEXT is still {}, nothing new to fetch", pass.path, from);
        co_return;
    }
    const std::string range = fmt::format("{}:*", from);
    LW_INFO("Incremental sync of {}: fetching UIDs {}", pass.path, range);
    std::vector<MessageHeader> kept;
    auto keep = [&](std::vector<MessageHeader>&& headers) {
        for (auto& h : headers)
            if (auto uid = message_uid(h.id); uid && *uid >= from) kept.push_back(std::move(h));
    };
    std::optional<std::string> first_failure;
    {
        auto batch = co_await run.session->fetch_headers_by_uid(range, run.account_id, pass.id);
        if (batch.ok())
            keep(take(std::move(*batch), run, pass, pass.skipped));
        else
            first_failure = logging::redact_protocol_error(batch.error());
    }
    if (first_failure && stopped_answering(run, pass.path)) {
        pass.complete = false;
        pass.stopped = true;
    } else if (first_failure) {
        LW_WARN("Failed to fetch new UIDs {} from {}: {}; trying again without asking for the structure", range,
                pass.path, *first_failure);
        std::string cause = *first_failure;
        bool fetched = false;
        std::optional<std::string> renew_error;
        if (auto renewed = co_await renew(run, pass, false); !renewed.ok())
            renew_error = Error::format("could not rebuild the connection: {}", renewed.error().full()).full();
        if (renew_error) {
            cause = *renew_error;
        } else {
            ++pass.reconnections;
            std::optional<std::vector<MessageHeader>> plain_headers;
            {
                auto plain =
                    co_await run.session->fetch_headers_by_uid_without_structure(range, run.account_id, pass.id);
                if (plain.ok())
                    plain_headers = take(std::move(*plain), run, pass, pass.skipped);
                else
                    cause = logging::redact_protocol_error(plain.error());
            }
            if (plain_headers) {
                LW_INFO("{} read without structure from {}; whether those messages have attachments is unknown for now",
                        range, pass.path);
                ++pass.without_structure;
                keep(std::move(*plain_headers));
                fetched = true;
            }
        }
        if (!fetched) {
            LW_WARN("Still could not fetch new UIDs {} from {}: {}", range, pass.path, cause);
            pass.complete = false;
        }
    }
    pass.fetched = kept.size();
    store(run, pass, kept);
    LW_INFO("Fetched {} new message headers from {} ({} reconnection(s), {} batch(es) read without structure)",
            kept.size(), pass.path, pass.reconnections, pass.without_structure);
}

// What is left to do once a window is stored: the mailbox's counters, the
// progress event and the memory note.
void window_stored(SyncRun& run, Pass& pass, const Window& window, bool stored) {
    if (!stored) pass.complete = false;
    keep_fresh(pass, *window.headers);
    const uint32_t exists = pass.status.exists;
    const uint64_t done = uint64_t(exists) - window.lo + 1;
    report_progress(run.app, run.account_id, pass.path, done, exists, "headers");
    logging::note_memory(run.label(pass.mailbox), "headers", done);
}

runtime::Task<void> full_fetch(SyncRun& run, Pass& pass) {
    const uint32_t exists = pass.status.exists;
    uint32_t end = exists;
    // With more than one window, the database's log is copied back into the
    // file beside the writes, not by the commits of the windows.
    std::optional<BackgroundCheckpoints> checkpoints;
    if (exists > kWindow)
        checkpoints.emplace(*run.database, [state = run.state, account_id = run.account_id] {
            return state->storage.open_database(account_id);
        });
    WindowWriter writer(*run.database);
    auto written = [&] {
        for (auto& done : writer.take_written()) {
            for (const Window& window : done.windows) {
                if (done.stored) pass.stored(*window.headers);
                window_stored(run, pass, window, done.stored);
            }
            if (checkpoints) checkpoints->batch_stored();
        }
    };
    std::deque<Ahead> ahead;  // oldest first
    for (;;) {
        const uint32_t lo = end > kWindow - 1 ? end - (kWindow - 1) : 1;
        Window window{lo, fmt::format("{}:{}", lo, end), nullptr};
        LW_INFO("Fetching messages {} from {}", window.range, pass.path);
        Splitting got;
        if (!ahead.empty() && ahead.front().lo == lo && ahead.front().hi == end) {
            const Ahead sent = std::move(ahead.front());
            ahead.pop_front();
            got = co_await finish_window(run, pass, sent, ahead);
        } else {
            co_await drop_ahead(run, pass, ahead);
            got = co_await fetch_headers_splitting(run, pass, lo, end);
        }
        // The next windows are on their way while this one becomes rows.
        if (!got.lost) {
            uint32_t below = ahead.empty() ? lo : ahead.back().lo;
            while (ahead.size() < kWindowsAhead) {
                auto sent = co_await send_next_window(run, pass, below);
                if (!sent) break;
                below = sent->lo;
                ahead.push_back(std::move(*sent));
            }
        }
        written();
        if (got.skipped > 0)
            LW_WARN("{}: {} message(s) in {} could not be read and were left for the next sync", pass.path, got.skipped,
                    window.range);
        pass.skipped += got.skipped;
        pass.reconnections += got.reconnections;
        pass.without_structure += got.without_structure;
        pass.fetched += got.headers.size();
        window.records.reserve(got.headers.size());
        // A first pass keeps nothing of a stored header but its id (no
        // filters run), so the rows take the headers' texts instead of
        // copies of them.
        if (pass.first)
            for (MessageHeader& h : got.headers) window.records.push_back(header_record(std::move(h), run.account_id, pass.id));
        else
            for (const MessageHeader& h : got.headers) window.records.push_back(header_record(h, run.account_id, pass.id));
        window.headers = std::make_shared<const std::vector<MessageHeader>>(std::move(got.headers));
        if (!window.headers->empty()) {
            follow(run, pass);
            pass.local_current = false;
        }
        // An empty window is queued too, so that progress is reported in order.
        writer.add(std::move(window));
        co_await yield();
        if (got.lost) {
            pass.complete = false;
            pass.stopped = got.stopped;
            break;
        }
        if (lo == 1) break;
        end = lo - 1;
    }
    co_await writer.drain();
    written();
    run.unreadable += pass.skipped;
    LW_INFO("Fetched {} message headers from {} ({} skipped, {} reconnections, {} batch(es) read without structure)",
            pass.fetched, pass.path, pass.skipped, pass.reconnections, pass.without_structure);
}

// EXISTS 0: the stored messages go only when the server confirms the
// mailbox is empty.
runtime::Task<void> empty_mailbox(SyncRun& run, Pass& pass) {
    auto stored = run.database->get_mailbox_uids(pass.id);
    std::vector<int64_t> uids = stored.ok() ? std::move(*stored) : std::vector<int64_t>{};
    if (uids.empty()) {
        pass.mailbox.unread_messages = 0;
        report_counts(run.app, run.account_id, pass.id, 0, 0);
        co_return;
    }
    auto listed = co_await run.session->uid_list();
    if (listed.ok() && listed->empty()) {
        std::vector<std::string> ids;
        for (int64_t uid : uids) ids.push_back(storage::message_id_for(pass.id, uid));
        if (run.state->search) (void)run.state->search->remove_messages(ids);
        LW_INFO("Mailbox {} is empty on the server; clearing {} local messages", pass.path, uids.size());
        (void)run.database->delete_messages_for_mailbox(pass.id);
        pass.mailbox.unread_messages = 0;
        report_counts(run.app, run.account_id, pass.id, 0, 0);
        co_return;
    }
    if (!listed.ok()) LW_WARN("Could not confirm {} is empty: {}", pass.path, listed.error().full());
    LW_WARN("{} reports no messages but {} are stored locally and the server still lists some; keeping them",
            pass.path, uids.size());
    pass.mailbox.total_messages = pass.previous_total;
    pass.mailbox.unread_messages = pass.previous_unread;
    run.incomplete.push_back(pass.path);
}

// New messages to the filters, then the new-mail count of the summary.
runtime::Task<void> filters_and_count(SyncRun& run, Pass& pass) {
    // Once the pass has met every new message, the record of those filters
    // put here has served.
    struct Served {
        SyncRun& run;
        Pass& pass;
        ~Served() {
            if (pass.arrivals && pass.complete) pass.arrivals->forget(*run.database);
        }
    } served{run, pass};
    if (pass.first || pass.fresh.empty()) co_return;
    // What a filter elsewhere put here was filtered where it arrived. A
    // record known by its Message-ID alone stands for the newest message
    // of that id: the copy came in after whatever was there before.
    std::vector<bool> put_here(pass.fresh.size(), false);
    if (pass.arrivals && !pass.arrivals->empty()) {
        std::vector<std::pair<int64_t, size_t>> newest_first;
        for (size_t i = 0; i < pass.fresh.size(); ++i)
            if (const auto uid = message_uid(pass.fresh[i].id)) newest_first.emplace_back(*uid, i);
        std::sort(newest_first.begin(), newest_first.end(), std::greater<>());
        for (const auto& [uid, i] : newest_first) put_here[i] = pass.arrivals->take(uid, pass.fresh[i].message_id);
    }
    std::vector<filters::FilterCandidate> candidates;
    candidates.reserve(pass.fresh.size());
    for (size_t i = 0; i < pass.fresh.size(); ++i)
        if (!put_here[i]) candidates.push_back(run_candidate(filter_candidate(pass.fresh[i])));
    if (candidates.size() < pass.fresh.size())
        LW_INFO("{} new message(s) in {} were put there by filters and are not filtered again",
                pass.fresh.size() - candidates.size(), pass.path);
    if (!candidates.empty()) LW_INFO("Applying filters to {} new messages in {}", candidates.size(), pass.path);
    // The run works on the sync's own connection, with the mailbox selected.
    auto backend = filters::FilterBackend::imap(*run.session);
    filters::FilterOutcome outcome = co_await filters::run_filters_over(
        *run.state, run.account_id, pass.path, run.trash_path, candidates, backend, filters::FilterTarget::Incoming);
    for (auto& effect : outcome.effects) {
        if (run.summary.effects.size() >= 5) break;
        if (std::find(run.summary.effects.begin(), run.summary.effects.end(), effect) == run.summary.effects.end())
            run.summary.effects.push_back(std::move(effect));
    }
    const MailboxType type = pass.mailbox.type;
    const bool quiet_type = type == MailboxType::Sent || type == MailboxType::Drafts || type == MailboxType::Trash ||
                            type == MailboxType::Spam;
    for (const auto& h : pass.fresh) {
        bool counts = outcome.notified.count(h.id) ||
                      (!quiet_type && !h.seen && !outcome.relocated.count(h.id));
        if (!counts) continue;
        ++run.summary.count;
        if (h.from.empty())
            run.summary.latest_from = "(unknown sender)";
        else
            run.summary.latest_from = h.from.front().name ? *h.from.front().name : h.from.front().email;
        run.summary.latest_subject = h.subject;
        run.summary.latest_message_id = h.id;
    }
    pass.fresh.clear();
}

// Flags of the listed UIDs in chunks that count against the budget.
runtime::Task<Result<std::vector<UidFlags>>> fetch_all_flags(SyncRun& run, const Pass& pass,
                                                             const std::vector<uint32_t>& uids) {
    std::vector<UidFlags> out;
    const size_t chunk = run.budget.has_limit ? std::max<size_t>(run.budget.limit, 500) : std::max<size_t>(uids.size(), 1);
    for (size_t start = 0; start < uids.size(); start += chunk) {
        const size_t stop = std::min(uids.size(), start + chunk);
        if (run.budget.spent()) {
            LW_INFO("Rebuilding the connection after {} messages, part way through the flags of {}",
                    run.budget.fetched, pass.path);
            LW_CO_TRY_VOID(co_await renew(run, pass, true));
            run.budget.fetched = 0;
        }
        const std::string range = fmt::format("{}:{}", uids[start], uids[stop - 1]);
        run.budget.count(stop - start);
        std::optional<std::string> failed;
        {
            auto flags =
                co_await run.session->uid_flags_matching(range, std::string(email::imap::fetch_items::kFlags));
            if (flags.ok())
                std::move(flags->begin(), flags->end(), std::back_inserter(out));
            else
                failed = flags.error().full();
        }
        if (failed) {
            run.budget.learn();
            LW_WARN("Failed to fetch flags {} from {}: {}", range, pass.path, brief(*failed));
            std::optional<std::string> renew_error;
            if (auto renewed = co_await renew(run, pass, false); !renewed.ok()) renew_error = renewed.error().full();
            if (renew_error) co_return Error(*renew_error);
            run.budget.fetched = 0;
            co_return Error::format("flags for {} could not be read: {}", range, *failed);
        }
        logging::note_memory(pass.path, "flags", out.size());
        co_await yield();
    }
    co_return out;
}

std::vector<storage::FlagChange> flag_changes(const std::vector<UidFlags>& flags) {
    std::vector<storage::FlagChange> out;
    out.reserve(flags.size());
    for (const auto& f : flags) out.push_back({f.uid, f.seen, f.flagged, f.answered, f.draft});
    return out;
}

// Whether the sorted server list holds the stored UID.
bool listed(const std::vector<uint32_t>& server, int64_t uid) {
    return uid >= 0 && uid <= int64_t(UINT32_MAX) && std::binary_search(server.begin(), server.end(), uint32_t(uid));
}

// Stored rows of UIDs the server no longer lists go, with their index
// documents in one index commit. `server` is sorted.
Result<void> delete_gone(SyncRun& run, Pass& pass, const std::vector<uint32_t>& server) {
    if (!pass.local_current) {
        LW_TRY(auto stored, run.database->get_mailbox_uids(pass.id));
        pass.local = std::move(stored);
        std::sort(pass.local.begin(), pass.local.end());
        pass.local_current = true;
    }
    std::vector<std::string> ids;
    for (int64_t uid : pass.local)
        if (!listed(server, uid)) ids.push_back(storage::message_id_for(pass.id, uid));
    if (ids.empty()) return {};
    pass.local_current = false;
    LW_TRY_VOID(run.database->delete_messages(ids));
    if (run.state->search) (void)run.state->search->remove_messages(ids);
    LW_INFO("Removed {} messages deleted on the server from {}", ids.size(), pass.path);
    return {};
}

MessageHeader placeholder(const Pass& pass, uint32_t uid) {
    MessageHeader h;
    h.id = storage::message_id_for(pass.id, uid);
    h.mailbox_id = pass.id;
    h.subject = kUnreadableSubject;
    h.snippet = std::string(kUnreadableSnippet);
    h.seen = true;
    return h;
}

// Messages the server lists and the store lacks, fetched one UID at a time
// when the gap is small. `server` is sorted.
runtime::Task<void> fetch_missing_uids(SyncRun& run, Pass& pass, const std::vector<uint32_t>& server) {
    std::vector<int64_t> read;
    if (!pass.local_current)
        if (auto uids = run.database->get_mailbox_uids(pass.id); uids.ok()) read = std::move(*uids);
    std::sort(read.begin(), read.end());
    const std::vector<int64_t>& stored = pass.local_current ? pass.local : read;
    std::vector<uint32_t> missing;
    for (uint32_t uid : server)
        if (!std::binary_search(stored.begin(), stored.end(), int64_t(uid))) missing.push_back(uid);
    pass.left_out = missing.size();
    const size_t listed = server.size();
    const size_t threshold = std::max<size_t>(listed / 10, 1);
    if (missing.size() > threshold) {
        LW_INFO("{}: {} of {} messages aren't stored locally, which is too many to fill in one at a time; a full sync "
                "will fetch them",
                pass.path, missing.size(), listed);
        co_return;
    }
    if (missing.empty()) co_return;
    std::sort(missing.rbegin(), missing.rend());
    const size_t total_missing = missing.size();
    if (missing.size() > kCatchUpLimit) missing.resize(kCatchUpLimit);
    LW_INFO("{}: {} message(s) on the server aren't stored locally; fetching {} of them", pass.path, total_missing,
            missing.size());
    const uint32_t kept = uint32_t(missing.size());
    report_progress(run.app, run.account_id, pass.path, 0, kept, "messages");
    uint64_t fetched = 0;
    uint32_t failures = 0;
    for (uint32_t uid : missing) {
        if (failures > 9) {
            LW_WARN("{}: stopping the catch-up after {} failures in a row", pass.path, failures);
            break;
        }
        const std::string one = std::to_string(uid);
        // What one fetch of the UID gave: headers, nothing, or a failure's text.
        struct Got {
            std::vector<MessageHeader> headers;
            std::optional<std::string> failure;
        };
        auto fetch_one = [&](bool structure) -> runtime::Task<Got> {
            Got got;
            Result<email::imap::HeaderBatch> batch = Error("not fetched");
            if (structure)
                batch = co_await run.session->fetch_headers_by_uid(one, run.account_id, pass.id);
            else
                batch = co_await run.session->fetch_headers_by_uid_without_structure(one, run.account_id, pass.id);
            if (!batch.ok())
                got.failure = brief(batch.error());
            else if (batch->headers.empty() && !batch->unreadable.empty())
                got.failure = brief(batch->unreadable.front().error);
            else
                got.headers = std::move(batch->headers);
            co_return got;
        };
        Got first = co_await fetch_one(true);
        if (!first.failure && !first.headers.empty()) {
            store(run, pass, first.headers);
            fetched += first.headers.size();
            failures = 0;
        } else if (!first.failure) {
            LW_WARN("{}: the server returned nothing for UID {}", pass.path, uid);
        } else {
            std::optional<std::string> renew_error;
            if (auto renewed = co_await renew(run, pass, false); !renewed.ok()) renew_error = renewed.error().full();
            if (renew_error) {
                LW_WARN("{}: could not rebuild the connection after an unreadable message: {}", pass.path, *renew_error);
                break;
            }
            Got plain = co_await fetch_one(false);
            if (!plain.failure && !plain.headers.empty()) {
                LW_INFO("{}: UID {} read without its structure; attachments unknown for it", pass.path, uid);
                store(run, pass, plain.headers);
                fetched += plain.headers.size();
                failures = 0;
            } else {
                ++failures;
                LW_WARN("{}: UID {} could not be read; recording it as unreadable so it is not asked for again: {}",
                        pass.path, uid, plain.failure.value_or("the server returned nothing"));
                MessageHeader stand_in = placeholder(pass, uid);
                stand_in.account_id = run.account_id;
                store(run, pass, std::span<const MessageHeader>(&stand_in, 1));
                if (auto renewed = co_await renew(run, pass, false); !renewed.ok()) renew_error = renewed.error().full();
                if (renew_error) {
                    LW_WARN("{}: could not rebuild the connection after an unreadable message: {}", pass.path,
                            *renew_error);
                    break;
                }
            }
        }
        logging::note_memory(pass.path, "catching up", fetched);
        co_await yield();
    }
    report_progress(run.app, run.account_id, pass.path, fetched, kept, "messages");
    pass.fetched += fetched;
    pass.left_out = total_missing - std::min<size_t>(fetched, total_missing);
    if (fetched < kept)
        LW_WARN("{}: {} of {} missing message(s) still could not be read", pass.path, kept - fetched, kept);
}

runtime::Task<void> resync_by_uid(SyncRun& run, Pass& pass);

runtime::Task<void> reconcile(SyncRun& run, Pass& pass) {
    const bool changed_since =
        pass.row && pass.row->highest_mod_seq && pass.usable && run.condstore && !pass.sweep_flags;
    if (!pass.sweep_flags && ((pass.first && pass.local.empty()) || (!pass.complete && !changed_since))) co_return;

    // UID SEARCH answers come back sorted and without repeats.
    std::optional<std::vector<uint32_t>> server;
    if (auto listed = co_await run.session->uid_list(); listed.ok()) {
        server = std::move(*listed);
    } else {
        LW_WARN("Failed to list UIDs in {}: {}", pass.path, listed.error().full());
        pass.complete = false;
    }
    std::optional<std::vector<UidFlags>> flags;
    std::string flags_error = "the mailbox's UID list is unavailable";
    if (changed_since) {
        auto changed = co_await run.session->fetch_uid_flags_changed_since(uint64_t(*pass.row->highest_mod_seq));
        if (changed.ok())
            flags = std::move(*changed);
        else
            flags_error = changed.error().full();
    } else if (server) {
        auto swept = co_await fetch_all_flags(run, pass, *server);
        if (swept.ok())
            flags = std::move(*swept);
        else
            flags_error = swept.error().full();
    }
    if (!flags) {
        LW_WARN("Failed to refresh flags for {}: {}", pass.path, flags_error);
        pass.complete = false;
        co_return;
    }
    if (!server) co_return;
    const uint64_t listed = server->size();
    if (changed_since)
        LW_INFO("{}: {} of {} messages changed since mod-sequence {}", pass.path, flags->size(), listed,
                *pass.row->highest_mod_seq);
    const uint64_t exists = pass.status.exists;
    if (exists > listed && exists - listed > std::max<uint64_t>(exists / 100, 50)) {
        LW_WARN("{} reports {} messages but listed only {} UIDs; leaving stored messages alone rather than deleting "
                "what the answer left out",
                pass.path, exists, listed);
        if (auto applied = run.database->apply_flags(pass.id, flag_changes(*flags)); !applied.ok())
            LW_WARN("Failed to apply flags to {}: {}", pass.path, applied.error().full());
        pass.complete = false;
        co_return;
    }
    Result<void> reconciled = [&]() -> Result<void> {
        LW_TRY_VOID(run.database->apply_flags(pass.id, flag_changes(*flags)));
        return delete_gone(run, pass, *server);
    }();
    if (!reconciled.ok()) {
        LW_WARN("Failed to reconcile {}: {}", pass.path, reconciled.error().full());
        pass.complete = false;
    }
    co_await fetch_missing_uids(run, pass, *server);
    if (!pass.sweep_flags && run.session->resync_needed()) co_await resync_by_uid(run, pass);
}

// The session could not follow the mailbox while the pass read it (a UID
// set refused after expunges, or fewer messages than the expunges it was
// told of): what the pass read may be short, with no error to say so. The
// mailbox is selected again and read by UID: its UID list, every message's
// flags, and the messages the store lacks. When that is cut short too, the
// pass stays incomplete, so the sync state does not move past what was
// missed.
runtime::Task<void> resync_by_uid(SyncRun& run, Pass& pass) {
    run.session->clear_resync_needed();
    // An incomplete pass is not recorded: the next sync reads it again anyway.
    if (!pass.complete) co_return;
    LW_INFO("{}: messages were expunged while the pass read the mailbox; reading it again by UID", pass.path);
    {
        auto status = co_await select(run, pass.path);
        if (!status.ok()) {
            LW_WARN("Could not select {} again to read it by UID: {}", pass.path,
                    logging::redact_protocol_error(status.error()));
            pass.complete = false;
            co_return;
        }
        pass.status = *status;
        pass.mailbox.total_messages = pass.status.exists;
    }
    pass.sweep_flags = true;
    pass.left_out = 0;
    co_await reconcile(run, pass);
    if (run.session->resync_needed() || pass.left_out > 0) {
        run.session->clear_resync_needed();
        LW_WARN("{}: the mailbox kept changing while it was read again; the next sync reads it once more", pass.path);
        pass.complete = false;
    }
}

// Nothing to fetch or compare: see unchanged_since. The stored UIDs must
// have been read, and the server must keep mod-sequences for this session.
bool unchanged(const SyncRun& run, const Pass& pass) {
    return run.condstore && pass.usable && pass.local_current && unchanged_since(*pass.row, pass.status, pass.local.size());
}

void close_mailbox(SyncRun& run, Pass& pass) {
    uint32_t unread = 0;
    // A pass that found the mailbox unchanged wrote nothing: the opening
    // count still holds.
    if (pass.unchanged && pass.opening_counts)
        unread = pass.opening_counts->unread;
    else if (auto counts = run.database->count_messages(pass.id); counts.ok())
        unread = counts->unread;
    else
        LW_WARN("Failed to count messages for {}: {}", pass.path, counts.error().full());
    pass.mailbox.unread_messages = unread;
    desktop::refresh_badge(run.app);
    if (pass.complete) {
        storage::SyncState row;
        row.account_id = run.account_id;
        row.mailbox_path = pass.path;
        if (pass.status.uid_validity) row.uid_validity = *pass.status.uid_validity;
        if (pass.status.uid_next) row.uid_next = *pass.status.uid_next;
        if (pass.status.highest_modseq) row.highest_mod_seq = int64_t(*pass.status.highest_modseq);
        row.last_sync = time::rfc3339(time::now());
        row.message_count = pass.status.exists;
        row.unread_count = unread;
        if (auto written = run.database->write_sync_state(row); !written.ok())
            LW_WARN("Failed to update sync state for {}: {}", pass.path, written.error().full());
        if (run.account.download_full_messages) backfill::request(run.app, run.account_id);
        logging::note_memory(run.label(pass.mailbox), "finished", pass.status.exists);
        report_counts(run.app, run.account_id, pass.id, pass.status.exists, unread);
    } else {
        LW_WARN("Partial sync for {} ({} of {} messages); will retry next sync", pass.path, pass.fetched,
                pass.status.exists);
        run.incomplete.push_back(pass.path);
    }
}

}  // namespace

// Read while the server answers SELECT (or the connection is made). The
// UID list, the longest of these reads on a large mailbox, comes over
// another of the account's kept connections at the same time as the counts.
runtime::Task<Stored> read_stored(SyncRun& run, const std::string& path, const std::string& id) {
    using namespace asio::experimental::awaitable_operators;
    // Only plain pointers are captured: g++ 12 may destroy a lambda capture
    // kept across a co_await twice.
    auto state = [database = &*run.database, account_id = &run.account_id, path = &path, id = &id] {
        Stored out;
        if (auto counts = database->count_messages(*id); counts.ok()) out.counts = *counts;
        if (auto row = database->read_sync_state(*account_id, *path); row.ok()) out.row = std::move(*row);
        return out;
    };
    auto listed = [storage = &run.state->storage, account_id = &run.account_id, id = &id] {
        std::optional<std::vector<int64_t>> uids;
        if (auto database = storage->open_database(*account_id); database.ok()) uids = read_uids(*database, *id);
        return uids;
    };
    auto both = co_await (runtime::spawn_blocking(state) && runtime::spawn_blocking(listed));
    Stored out = std::move(std::get<0>(both));
    out.uids = std::move(std::get<1>(both));
    if (!out.uids) {
        // No second connection: the sync's own reads them.
        auto again = [database = &*run.database, id = &id] { return read_uids(*database, *id); };
        out.uids = co_await runtime::spawn_blocking(again);
    }
    co_return out;
}

runtime::Task<void> open_ahead(SyncRun& run, std::string path, std::optional<Stored> stored) {
    OpenedAhead out;
    out.path = path;
    const std::string id = fmt::format("{}:{}", run.account_id, path);
    Selected selected;
    if (stored) {
        selected = co_await first_select(run, path);
        out.stored = std::move(stored);
    } else if (run.database) {
        using namespace asio::experimental::awaitable_operators;
        auto both = co_await (first_select(run, path) && read_stored(run, out.path, id));
        selected = std::move(std::get<0>(both));
        out.stored = std::move(std::get<1>(both));
    } else {
        selected = co_await first_select(run, path);
    }
    out.status = std::move(selected.status);
    out.error = std::move(selected.error);
    run.opened_ahead = std::move(out);
}

runtime::Task<void> sync_mailbox(SyncRun& run, Mailbox& mailbox) {
    Pass pass(mailbox);

    std::optional<MailboxStatus> selected;
    std::string select_error;
    Stored on_disk;
    // A mailbox selected ahead counts as this pass's first SELECT while the
    // session still has it selected (or the SELECT failed and nothing was
    // selected since); any other pass selects for itself.
    std::optional<OpenedAhead> ahead = std::move(run.opened_ahead);
    run.opened_ahead.reset();
    if (ahead && (ahead->path != pass.path || (ahead->status && run.session->selected() != ahead->path) ||
                  (!ahead->status && run.session->selected())))
        ahead.reset();
    if (ahead) {
        selected = std::move(ahead->status);
        select_error = std::move(ahead->error);
        if (ahead->stored)
            on_disk = std::move(*ahead->stored);
        else
            on_disk = co_await read_stored(run, pass.path, pass.id);
    } else {
        using namespace asio::experimental::awaitable_operators;
        auto both = co_await (first_select(run, pass.path) && read_stored(run, pass.path, pass.id));
        selected = std::move(std::get<0>(both).status);
        select_error = std::move(std::get<0>(both).error);
        on_disk = std::move(std::get<1>(both));
    }
    if (!selected) {
        LW_WARN("Failed to select mailbox {} ({}); reconnecting and trying once more", pass.path, select_error);
        std::optional<std::string> reconnect_error;
        {
            auto fresh = co_await reconnect(run.account, run.state->oauth2, pass.path, run.condstore);
            if (fresh.ok())
                run.session = std::move(*fresh);
            else
                reconnect_error = fresh.error().full();
        }
        if (reconnect_error) {
            LW_WARN("Could not reconnect for {}: {}", pass.path, *reconnect_error);
            run.incomplete.push_back(pass.path);
            co_return;
        }
        {
            auto status = co_await select(run, pass.path);
            if (status.ok())
                selected = *status;
            else
                select_error = logging::redact_protocol_error(status.error());
        }
        if (!selected) {
            LW_WARN("Failed to select mailbox {} on a fresh connection: {}", pass.path, select_error);
            run.incomplete.push_back(pass.path);
            co_return;
        }
    }
    pass.status = *selected;

    pass.previous_total = mailbox.total_messages;
    pass.previous_unread = mailbox.unread_messages;
    mailbox.total_messages = pass.status.exists;
    mailbox.uid_validity = pass.status.uid_validity;
    mailbox.uid_next = pass.status.uid_next;
    pass.opening_counts = on_disk.counts;
    report_counts(run.app, run.account_id, pass.id, pass.status.exists, on_disk.counts ? on_disk.counts->unread : 0);

    pass.row = std::move(on_disk.row);
    pass.first = !pass.row.has_value();
    if (pass.row) {
        const auto& stored = pass.row->uid_validity;
        const std::optional<int64_t> server =
            pass.status.uid_validity ? std::optional<int64_t>(*pass.status.uid_validity) : std::nullopt;
        if (stored && stored != server) {
            LW_WARN("UIDVALIDITY changed for {} ({} -> {}); resyncing from scratch", pass.path, shown(stored),
                    shown(server));
            // The old UIDs name other messages now: their documents go with
            // their rows, or a search would still find messages that are gone.
            std::vector<std::string> stale;
            if (auto uids = run.database->get_mailbox_uids(pass.id); uids.ok())
                for (int64_t uid : *uids) stale.push_back(storage::message_id_for(pass.id, uid));
            if (auto cleared = run.database->delete_messages_for_mailbox(pass.id); !cleared.ok())
                LW_WARN("Failed to clear stale messages for {}: {}", pass.path, cleared.error().full());
            else if (run.state->search && !stale.empty())
                (void)run.state->search->remove_messages(stale);
            on_disk.uids.reset();
            if (auto uids = run.database->get_mailbox_uids(pass.id); uids.ok()) {
                std::sort(uids->begin(), uids->end());
                on_disk.uids = std::move(*uids);
            }
        } else if (stored) {
            pass.usable = true;
        }
    }

    if (pass.status.exists == 0) {
        co_await empty_mailbox(run, pass);
        co_return;
    }
    if (on_disk.uids) {
        pass.local = std::move(*on_disk.uids);
        pass.local_current = true;
    }

    pass.unchanged = unchanged(run, pass);
    if (pass.unchanged) {
        LW_INFO("{}: unchanged since the last sync (mod-sequence {}, UIDNEXT {}, {} messages)", pass.path,
                *pass.status.highest_modseq, *pass.status.uid_next, pass.status.exists);
    } else {
        pass.arrivals = filters::FilteredArrivals::read(*run.database, pass.id, pass.status.uid_validity);
        if (pass.usable && pass.row->uid_next)
            co_await incremental_fetch(run, pass);
        else
            co_await full_fetch(run, pass);

        if (!pass.stopped) {
            co_await filters_and_count(run, pass);
            co_await reconcile(run, pass);
        }
    }
    // The index indexes and commits what this pass stored.
    pass.hand_over_to_index();
    pass.index.reset();
    close_mailbox(run, pass);
}

}  // namespace lw::sync
