/*
 * Brings one mailbox's stored rows in line with the server: flags first, then deletions, then
 * messages the store lacks. It lists the server's UIDs, reads flags (only the changed ones when a
 * mod-sequence allows it, otherwise all), applies them, removes rows no longer listed and fetches
 * a small gap UID by UID. The Pass carries the shared state: the sorted local UIDs and whether
 * they are current, the count left out, and whether the pass is complete. When the session asks
 * for a resync, the mailbox is read once more as a full sweep.
 */
#include "sync/reconcile.hpp"

#include "base/log.hpp"
#include "email/imap/fetch_items.hpp"
#include "sync/services.hpp"
#include "logging.hpp"
#include "sync/header_fetch.hpp"
#include "sync/reports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lw::sync {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::sync";

// The most UIDs one call of fetch_missing_uids asks for; the rest stay counted in left_out.
constexpr size_t kCatchUpLimit = 500;
constexpr std::string_view kUnreadableSubject = "(this message could not be read)";
constexpr std::string_view kUnreadableSnippet =
    "Larkwhistle could not read this message from the server. It is still there, and another mail program may "
    "be able to open it.";

using email::imap::UidFlags;
using email::types::MessageHeader;

// Flags of the listed UIDs in chunks that count against the budget.
runtime::Task<Result<std::vector<UidFlags>>> fetch_all_flags(SyncRun& run, const Pass& pass,
                                                             const std::vector<uint32_t>& uids) {
    std::vector<UidFlags> out;
    // A limited budget still gets chunks of at least 500: a limit of 200 gives 500, a limit of
    // 1000 gives 1000. Without a limit the whole list goes in one request.
    const size_t chunk = run.budget.has_limit ? std::max<size_t>(run.budget.limit, 500) : std::max<size_t>(uids.size(), 1);
    for (size_t start = 0; start < uids.size(); start += chunk) {
        const size_t stop = std::min(uids.size(), start + chunk);
        if (run.budget.spent()) {
            LW_INFO("Rebuilding the connection after {} messages, part way through the flags of {}",
                    run.budget.fetched, pass.path);
            LW_CO_TRY_VOID(co_await renew(run, pass, true));
            run.budget.fetched = 0;
        }
        // The range spans the chunk's first and last UID, so the list must be sorted: UIDs 3, 7
        // and 9 are asked for as 3:9. The budget is charged for the three listed messages, not for
        // the width of the range.
        const std::string range = fmt::format("{}:{}", uids[start], uids[stop - 1]);
        run.budget.count(stop - start);
        // Only the error text outlives the block below; the fetch result itself is gone before the
        // connection is renewed.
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
            // The connection is renewed so that later steps have a working session, but the sweep
            // fails either way and the flags gathered so far are dropped. If the renewal fails
            // too, its error is the one returned.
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
    // The range check comes before the cast: without it a stored value of 4294967297 would shrink
    // to 1 and match an unrelated UID. A value outside the range counts as not listed, so
    // delete_gone removes its row.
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
    // Cleared before the delete, so that even a failed delete makes fetch_missing_uids read the
    // stored UIDs again. When nothing is gone, the early return above leaves the list current for
    // reuse.
    pass.local_current = false;
    LW_TRY_VOID(run.database->delete_messages(ids));
    // Index documents go only after the rows are deleted. A failure here is ignored, because the
    // rows are already gone.
    if (run.services->search) (void)run.services->search->remove_messages(ids);
    LW_INFO("Removed {} messages deleted on the server from {}", ids.size(), pass.path);
    return {};
}

// Builds the row stored for a message that could not be read. Its id comes from the mailbox and
// UID, and it is marked seen so that it does not show as unread. The account id is left for the
// caller to fill in.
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
    // If this read fails the list stays empty and every listed UID looks missing; with two or more
    // listed, that exceeds the threshold below and nothing is fetched.
    if (!pass.local_current)
        if (auto uids = run.database->get_mailbox_uids(pass.id); uids.ok()) read = std::move(*uids);
    std::sort(read.begin(), read.end());
    const std::vector<int64_t>& stored = pass.local_current ? pass.local : read;
    std::vector<uint32_t> missing;
    for (uint32_t uid : server)
        if (!std::binary_search(stored.begin(), stored.end(), int64_t(uid))) missing.push_back(uid);
    // Set before the early returns, so a gap too large to fill is still reported to the caller.
    pass.left_out = missing.size();
    const size_t listed = server.size();
    // A tenth of the listed messages, but at least one: with 200 listed, 20 missing are fetched
    // and 21 are not; with 5 listed, one may be missing.
    const size_t threshold = std::max<size_t>(listed / 10, 1);
    if (missing.size() > threshold) {
        LW_INFO("{}: {} of {} messages aren't stored locally, which is too many to fill in one at a time; a full sync "
                "will fetch them",
                pass.path, missing.size(), listed);
        co_return;
    }
    if (missing.empty()) co_return;
    // Highest UIDs first, so the cut to the limit drops the lowest ones. With 10000 listed and 800
    // missing, the top 500 are fetched and 300 wait.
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
        // Counts UIDs that failed both with and without structure; the loop ends once there are
        // ten. A stored message resets the count, while an empty first answer neither raises nor
        // resets it.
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
        // A coroutine that captures by reference, so each call must be awaited while this
        // iteration's locals are alive. A batch with no headers but an unreadable entry counts as
        // a failure, not as an empty answer.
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
            // The connection is renewed after the failed fetch, before the same UID is tried again
            // without its structure.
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
    // The cap keeps the unsigned subtraction from wrapping if more headers arrived than UIDs were
    // missing. With 800 missing and 500 fetched, 300 are left out.
    pass.left_out = total_missing - std::min<size_t>(fetched, total_missing);
    if (fetched < kept)
        LW_WARN("{}: {} of {} missing message(s) still could not be read", pass.path, kept - fetched, kept);
}

// Declared ahead because reconcile and this function call each other.
runtime::Task<void> resync_by_uid(SyncRun& run, Pass& pass);

}  // namespace

runtime::Task<void> reconcile(SyncRun& run, Pass& pass) {
    // Asking only for changed flags needs a stored mod-sequence, a usable pass and CONDSTORE. A
    // sweep turns it off so that every flag is read.
    const bool changed_since =
        pass.row && pass.row->highest_mod_seq && pass.usable && run.condstore && !pass.sweep_flags;
    // A first pass with nothing stored has nothing to compare. An incomplete pass goes on only if
    // it can ask for changes alone, and a sweep is never skipped here.
    if (!pass.sweep_flags && ((pass.first && pass.local.empty()) || (!pass.complete && !changed_since))) co_return;

    // UID SEARCH answers come back sorted and without repeats.
    std::optional<std::vector<uint32_t>> server;
    if (auto listed = co_await run.session->uid_list(); listed.ok()) {
        server = std::move(*listed);
    } else {
        LW_WARN("Failed to list UIDs in {}: {}", pass.path, listed.error().full());
        pass.leave_incomplete(fmt::format("its UID list could not be read: {}", brief(listed.error())));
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
        // Without the UID list the flags were not asked for: that failure says why.
        if (server || changed_since) pass.leave_incomplete(fmt::format("flags could not be refreshed: {}", brief(flags_error)));
        co_return;
    }
    // Without the list, absent rows cannot be told from deleted ones, so nothing is applied; the
    // pass was already left incomplete when listing failed.
    if (!server) co_return;
    const uint64_t listed = server->size();
    if (changed_since)
        LW_INFO("{}: {} of {} messages changed since mod-sequence {}", pass.path, flags->size(), listed,
                *pass.row->highest_mod_seq);
    const uint64_t exists = pass.status.exists;
    // The tolerated shortfall is 1% of the reported count, but at least 50: at 1000 reported, 950
    // listed goes on and 949 stops here; at 20000 the margin is 200. Checking exists > listed
    // first keeps the subtraction from wrapping.
    if (exists > listed && exists - listed > std::max<uint64_t>(exists / 100, 50)) {
        LW_WARN("{} reports {} messages but listed only {} UIDs; leaving stored messages alone rather than deleting "
                "what the answer left out",
                pass.path, exists, listed);
        if (auto applied = run.database->apply_flags(pass.id, flag_changes(*flags)); !applied.ok())
            LW_WARN("Failed to apply flags to {}: {}", pass.path, applied.error().full());
        pass.leave_incomplete(fmt::format("the server reports {} messages but listed only {} UIDs; no stored message "
                                          "was deleted for what its list left out",
                                          exists, listed));
        co_return;
    }
    // The lambda gives the two steps one Result, so a failure in either is handled once below. If
    // the flags cannot be applied, nothing is deleted.
    Result<void> reconciled = [&]() -> Result<void> {
        LW_TRY_VOID(run.database->apply_flags(pass.id, flag_changes(*flags)));
        return delete_gone(run, pass, *server);
    }();
    if (!reconciled.ok()) {
        LW_WARN("Failed to reconcile {}: {}", pass.path, reconciled.error().full());
        pass.leave_incomplete(fmt::format("flags and deletions could not be applied: {}", brief(reconciled.error())));
    }
    co_await fetch_missing_uids(run, pass, *server);
    // The sweep_flags test stops the recursion: the second read runs with it set and cannot start
    // a third.
    if (!pass.sweep_flags && run.session->resync_needed()) co_await resync_by_uid(run, pass);
}

namespace {

// The session could not follow the mailbox while the pass read it (a UID
// set refused after expunges, or fewer messages than the expunges it was
// told of): what the pass read may be short, with no error to say so. The
// mailbox is selected again and read by UID: its UID list, every message's
// flags, and the messages the store lacks. When that is cut short too, the
// pass stays incomplete, so the sync state does not move past what was
// missed.
runtime::Task<void> resync_by_uid(SyncRun& run, Pass& pass) {
    // Cleared first, so the check after the second read sees only what happened during it.
    run.session->clear_resync_needed();
    // An incomplete pass is not recorded: the next sync reads it again anyway.
    if (!pass.complete) co_return;
    LW_INFO("{}: messages were expunged while the pass read the mailbox; reading it again by UID", pass.path);
    {
        auto status = co_await select(run, pass.path);
        if (!status.ok()) {
            LW_WARN("Could not select {} again to read it by UID: {}", pass.path,
                    logging::redact_protocol_error(status.error()));
            pass.leave_incomplete(fmt::format("it could not be selected again to be read by UID: {}",
                                              logging::redact_protocol_error(status.error())));
            co_return;
        }
        // The fresh count must replace the old one, because reconcile weighs it against the new
        // UID list before deleting.
        pass.status = *status;
        pass.mailbox.total_messages = pass.status.exists;
    }
    // Makes reconcile skip its early return and read all flags instead of the changed ones.
    pass.sweep_flags = true;
    // Reset because reconcile can return before fetch_missing_uids sets it, and an old count would
    // then be taken for this read's result.
    pass.left_out = 0;
    co_await reconcile(run, pass);
    if (run.session->resync_needed() || pass.left_out > 0) {
        run.session->clear_resync_needed();
        LW_WARN("{}: the mailbox kept changing while it was read again; the next sync reads it once more", pass.path);
        pass.leave_incomplete("the mailbox kept changing while it was read again; the next sync reads it once more");
    }
}

}  // namespace

}  // namespace lw::sync
