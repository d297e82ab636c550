#include "sync/header_fetch.hpp"

#include "base/log.hpp"
#include "email/imap/fetch_items.hpp"
#include "sync/services.hpp"
#include "logging.hpp"
#include "sync/persist.hpp"
#include "sync/reports.hpp"
#include "sync/window_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lw::sync {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::sync";

using email::imap::HeaderBatch;
using email::types::MessageHeader;

constexpr uint32_t kMaxFailuresInARow = 12;

// What a failed write of stored headers leaves the mailbox short by; the
// database's own error is in the log.
constexpr std::string_view kNotSaved = "some message headers could not be saved in the local store";

struct Splitting {
    std::vector<MessageHeader> headers;
    uint32_t skipped = 0;
    uint32_t reconnections = 0;
    uint32_t without_structure = 0;
    bool lost = false;
    // The server fell silent, or the sync's time ran out: nothing more is
    // asked of this mailbox in this sync.
    bool stopped = false;
    // Why the rest of the range was given up, when it was.
    std::string reason;

    void give_up(std::string why, bool stop = false) {
        lost = true;
        stopped = stopped || stop;
        reason = std::move(why);
    }
};

// Whether the failed command's connection timed out waiting for the server
// (or gave up on its answer); then `why` says so. A silent server is not
// bisected: every further try would wait as long.
bool stopped_answering(SyncRun& run, const std::string& path, std::string& why) {
    if (!run.session->stopped_answering()) return false;
    const auto& failure = run.session->failure();
    why = failure ? failure->message() : std::string("the server stopped answering");
    LW_WARN("Stopped syncing {}: the server stopped answering ({}); the rest waits for the next sync", path, why);
    return true;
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
            out.give_up("", true);  // the sync says so once for all
            break;
        }
        if (run.budget.spent()) {
            LW_INFO("Rebuilding the connection after {} messages, before {} in {}", run.budget.fetched, range,
                    pass.path);
            std::optional<std::string> renew_error;
            if (auto renewed = co_await renew(run, pass, true); !renewed.ok()) renew_error = renewed.error().full();
            if (renew_error) {
                LW_WARN("Could not rebuild the connection: {}", *renew_error);
                out.give_up(*renew_error);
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
        if (std::string why; stopped_answering(run, pass.path, why)) {
            out.give_up(std::move(why), true);
            break;
        }
        ++failures;
        ++out.reconnections;
        if (failures > kMaxFailuresInARow) {
            LW_WARN("Giving up on {} after {} reconnections without getting anywhere", pass.path, kMaxFailuresInARow);
            out.give_up(fmt::format("gave up after {} reconnections without getting anywhere: {}", kMaxFailuresInARow,
                                    *failed));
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
            out.give_up(*renew_error);
            break;
        }
        run.budget.fetched = 0;
        got = false;
        std::optional<std::string> plain_failed = co_await fetch_range(run, pass, range, without_structure, out, got);
        if (std::string why; plain_failed && stopped_answering(run, pass.path, why)) {
            out.give_up(std::move(why), true);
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
        std::optional<std::string> rebuild_error;
        if (auto renewed = co_await renew(run, pass, false); !renewed.ok()) rebuild_error = renewed.error().full();
        if (rebuild_error) {
            out.give_up(*rebuild_error);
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
    if (std::string why; stopped_answering(run, pass.path, why)) {
        out.give_up(std::move(why), true);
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
    if (!pass.index && run.services->catch_up) pass.index = run.services->catch_up->follow(run.account_id, pass.id);
}

// Keeps the new headers of a batch for the filters (not on a first pass).
void keep_fresh(Pass& pass, std::span<const MessageHeader> headers) {
    if (pass.first || headers.empty()) return;
    auto fresh = headers_not_in(headers, pass.local);
    std::move(fresh.begin(), fresh.end(), std::back_inserter(pass.fresh));
}

}  // namespace

void store(SyncRun& run, Pass& pass, std::span<const MessageHeader> headers) {
    if (headers.empty()) return;
    follow(run, pass);
    pass.local_current = false;
    if (persist_batch(*run.database, nullptr, run.account_id, pass.id, headers))
        pass.stored(headers);
    else
        pass.leave_incomplete(std::string(kNotSaved));
    keep_fresh(pass, headers);
}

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
    if (std::string why; first_failure && stopped_answering(run, pass.path, why)) {
        pass.leave_incomplete(std::move(why));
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
            pass.leave_incomplete(fmt::format("new messages could not be fetched: {}", cause));
        }
    }
    pass.fetched = kept.size();
    store(run, pass, kept);
    LW_INFO("Fetched {} new message headers from {} ({} reconnection(s), {} batch(es) read without structure)",
            kept.size(), pass.path, pass.reconnections, pass.without_structure);
}

namespace {

// What is left to do once a window is stored: the mailbox's counters, the
// progress event and the memory note.
void window_stored(SyncRun& run, Pass& pass, const Window& window, bool stored) {
    if (!stored) pass.leave_incomplete(std::string(kNotSaved));
    keep_fresh(pass, *window.headers);
    const uint32_t exists = pass.status.exists;
    const uint64_t done = uint64_t(exists) - window.lo + 1;
    report_progress(run.app, run.account_id, pass.path, done, exists, "headers");
    logging::note_memory(run.label(pass.mailbox), "headers", done);
}

}  // namespace

runtime::Task<void> full_fetch(SyncRun& run, Pass& pass) {
    const uint32_t exists = pass.status.exists;
    uint32_t end = exists;
    // With more than one window, the database's log is copied back into the
    // file beside the writes, not by the commits of the windows.
    std::optional<BackgroundCheckpoints> checkpoints;
    if (exists > kWindow)
        checkpoints.emplace(*run.database, [services = run.services, account_id = run.account_id] {
            return services->storage.open_database(account_id);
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
            pass.leave_incomplete(std::move(got.reason));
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

}  // namespace lw::sync
