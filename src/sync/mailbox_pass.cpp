// One mailbox of an account sync, in order: select it and report its
// counts; read its stored sync state; fetch new headers (incrementally from
// the stored UIDNEXT, or the whole mailbox newest first in windows of 500
// sequence numbers, halving a window that fails); store them batch by
// batch; hand new messages to the incoming filters and count new mail;
// bring flags and deletions in line with the server; fetch messages the
// store lacks one at a time; then recount and, only when nothing was left
// out, advance the mailbox's sync state. The fetch is header_fetch.cpp's,
// the writing of its windows window_writer.cpp's, the flags, deletions and
// missing messages reconcile.cpp's.
#include "base/log.hpp"
#include "base/time.hpp"
#include "desktop/badge.hpp"
#include "sync/services.hpp"
#include "logging.hpp"
#include "sync/backfill.hpp"
#include "sync/driver.hpp"
#include "sync/filters.hpp"
#include "sync/header_fetch.hpp"
#include "sync/pass.hpp"
#include "sync/persist.hpp"
#include "sync/reconcile.hpp"
#include "sync/reports.hpp"
#include "sync/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace lw::sync {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::sync";

using email::imap::MailboxStatus;
using email::types::Mailbox;
using email::types::MailboxType;
using email::types::MessageHeader;

std::string shown(const std::optional<int64_t>& n) { return n ? fmt::format("Some({})", *n) : "None"; }

// The stored UIDs of a mailbox, ascending; none when they cannot be read.
std::optional<std::vector<int64_t>> read_uids(storage::Database& database, const std::string& id) {
    auto uids = database.get_mailbox_uids(id);
    if (!uids.ok()) return std::nullopt;
    if (!std::is_sorted(uids->begin(), uids->end())) std::sort(uids->begin(), uids->end());
    return std::move(*uids);
}

// The SELECT answer, or the failure's text and whether the server had
// stopped answering (then asking again would only wait as long again).
struct Selected {
    std::optional<MailboxStatus> status;
    std::string error;
    bool stopped = false;
};

runtime::Task<Selected> first_select(SyncRun& run, std::string path) {
    Selected out;
    // A connection already broken is rebuilt and asked again.
    const bool was_broken = run.session->broken();
    auto status = co_await select(run, path);
    if (status.ok()) {
        out.status = *status;
    } else {
        out.error = logging::redact_protocol_error(status.error());
        if (!was_broken && run.session->stopped_answering() && run.session->failure()) {
            out.stopped = true;
            out.error = run.session->failure()->message();
        }
    }
    co_return out;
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
        if (run.services->search) (void)run.services->search->remove_messages(ids);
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
    run.leave_incomplete(pass.path, fmt::format("the server reports no messages but {}; the {} stored here are kept",
                                                listed.ok() ? "still lists some" : "could not confirm it is empty",
                                                uids.size()));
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
    // What the program itself put here (a filter elsewhere, the user's move
    // or delete) was filtered where it arrived. A record known by its
    // Message-ID alone stands for the newest message of that id: the copy
    // came in after whatever was there before.
    std::vector<bool> put_here(pass.fresh.size(), false);
    std::vector<bool> quiet(pass.fresh.size(), false);  // put here by the user: no new mail
    if (pass.arrivals) pass.arrivals->catch_up(*run.database);
    if (pass.arrivals && !pass.arrivals->empty()) {
        std::vector<std::pair<int64_t, size_t>> newest_first;
        for (size_t i = 0; i < pass.fresh.size(); ++i)
            if (const auto uid = message_uid(pass.fresh[i].id)) newest_first.emplace_back(*uid, i);
        std::sort(newest_first.begin(), newest_first.end(), std::greater<>());
        for (const auto& [uid, i] : newest_first) {
            const auto& h = pass.fresh[i];
            const auto size = h.size ? std::optional<int64_t>(*h.size) : std::nullopt;
            const auto* record = pass.arrivals->take(uid, h.message_id, size);
            put_here[i] = record != nullptr;
            quiet[i] = record != nullptr && !record->new_mail;
        }
    }
    const size_t put_by_us = size_t(std::count(put_here.begin(), put_here.end(), true));
    if (put_by_us != 0)
        LW_INFO("{} new message(s) in {} were put there by filters or by the user and are not filtered again",
                put_by_us, pass.path);
    filters::FilterOutcome outcome;
    // Without a rule, no candidate is made of each new message.
    if (put_by_us < pass.fresh.size() && filters::has_rules_for(*run.services, filters::FilterTarget::Incoming)) {
        std::vector<filters::FilterCandidate> candidates;
        candidates.reserve(pass.fresh.size() - put_by_us);
        for (size_t i = 0; i < pass.fresh.size(); ++i)
            if (!put_here[i]) candidates.push_back(run_candidate(filter_candidate(pass.fresh[i])));
        LW_INFO("Applying filters to {} new messages in {}", candidates.size(), pass.path);
        // The run works on the sync's own connection, with the mailbox selected.
        auto backend = filters::FilterBackend::imap(*run.session);
        outcome = co_await filters::run_filters_over(*run.services, run.account_id, pass.path, run.trash_path,
                                                     candidates, backend, filters::FilterTarget::Incoming);
    }
    for (auto& effect : outcome.effects) {
        if (run.summary.effects.size() >= 5) break;
        if (std::find(run.summary.effects.begin(), run.summary.effects.end(), effect) == run.summary.effects.end())
            run.summary.effects.push_back(std::move(effect));
    }
    const MailboxType type = pass.mailbox.type;
    const bool quiet_type = type == MailboxType::Sent || type == MailboxType::Drafts || type == MailboxType::Trash ||
                            type == MailboxType::Spam;
    for (size_t i = 0; i < pass.fresh.size(); ++i) {
        const auto& h = pass.fresh[i];
        bool counts = outcome.notified.count(h.id) ||
                      (!quiet_type && !quiet[i] && !h.seen && !outcome.relocated.count(h.id));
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
        if (run.account.download_full_messages) backfill::request(run.app, run.services, run.account_id);
        logging::note_memory(run.label(pass.mailbox), "finished", pass.status.exists);
        report_counts(run.app, run.account_id, pass.id, pass.status.exists, unread);
    } else {
        LW_WARN("Partial sync for {} ({} of {} messages); will retry next sync", pass.path, pass.fetched,
                pass.status.exists);
        if (pass.short_because.empty()) run.leave_incomplete(pass.path, "");
        for (const std::string& reason : pass.short_because) run.leave_incomplete(pass.path, reason);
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
    auto listed = [storage = &run.services->storage, account_id = &run.account_id, id = &id] {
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
    out.stopped = selected.stopped;
    run.opened_ahead = std::move(out);
}

runtime::Task<void> sync_mailbox(SyncRun& run, Mailbox& mailbox) {
    Pass pass(mailbox);

    std::optional<MailboxStatus> selected;
    std::string select_error;
    bool select_stopped = false;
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
        select_stopped = ahead->stopped;
        if (ahead->stored)
            on_disk = std::move(*ahead->stored);
        else
            on_disk = co_await read_stored(run, pass.path, pass.id);
    } else {
        using namespace asio::experimental::awaitable_operators;
        auto both = co_await (first_select(run, pass.path) && read_stored(run, pass.path, pass.id));
        selected = std::move(std::get<0>(both).status);
        select_error = std::move(std::get<0>(both).error);
        select_stopped = std::get<0>(both).stopped;
        on_disk = std::move(std::get<1>(both));
    }
    if (!selected && select_stopped) {
        // A server that fell silent, dripped its answer or flooded it would
        // only do so again on a fresh connection.
        LW_WARN("Stopped syncing {}: the server stopped answering ({}); the rest waits for the next sync", pass.path,
                select_error);
        run.leave_incomplete(pass.path, select_error);
        co_return;
    }
    if (!selected) {
        LW_WARN("Failed to select mailbox {} ({}); reconnecting and trying once more", pass.path, select_error);
        std::optional<std::string> reconnect_error;
        {
            auto fresh = co_await reconnect(run.account, run.services->oauth2, pass.path, run.condstore);
            if (fresh.ok())
                run.session = std::move(*fresh);
            else
                reconnect_error = fresh.error().full();
        }
        if (reconnect_error) {
            LW_WARN("Could not reconnect for {}: {}", pass.path, *reconnect_error);
            run.leave_incomplete(pass.path, *reconnect_error);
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
            run.leave_incomplete(pass.path, select_error);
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
            else if (run.services->search && !stale.empty())
                (void)run.services->search->remove_messages(stale);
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
