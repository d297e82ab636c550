// The account sync against the filled, warmed Dovecot (filled_dovecot.hpp):
// a first header sync of the whole INBOX into a new messages.db and search
// index, and a resync when nothing changed on the server, each beside the
// plain read loop of the same run (plain_fetch) that reads and discards
// the answer to one UID FETCH 1:*.
//
// The sync is done when its rows are stored; the search index indexes them
// as they are stored and catches up after it, and the time until it has is
// reported beside.
//
// Each runs on the real-shaped corpus and, beside it in the same run, on the
// uniform one (mail_corpus.hpp).
//
// Where the time goes: the first sync's fetch of header records alone, the
// database writes and the index writes of the same number of messages are
// timed apart in the same iteration, and the same sync with no index
// following it.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "email/imap/fetch_items.hpp"
#include "email/imap/login.hpp"
#include "filled_dovecot.hpp"
#include "invoke_process.hpp"
#include "invoke_run.hpp"
#include "keyring_peer.hpp"
#include "perf_phase.hpp"
#include "rounds.hpp"
#include "app_state.hpp"
#include "storage/config/manager.hpp"
#include "storage/database/database.hpp"
#include "sync/driver.hpp"
#include "sync/persist.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using lw::bench::Corpus;
using lw::bench::filled_dovecot;
using lw::bench::filled_mailbox_size;
using lw::bench::Invoked;
using lw::bench::run_invoke;
using lw::bench::plain_fetch;
using lw::bench::Rounds;
using Clock = std::chrono::steady_clock;

const std::string kAccount = "bench-sync";

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// LW_SYNC_FIRST_ROUNDS first syncs of each corpus, else `fallback`.
int first_sync_rounds(int fallback) {
    const char* text = std::getenv("LW_SYNC_FIRST_ROUNDS");
    return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

// The benchmark's account on the filled Dovecot (plain TCP, as the plain
// loop talks to it).
lw::storage::config::AccountConfig bench_account(uint16_t port) {
    lw::storage::config::AccountConfig account;
    account.id = kAccount;
    account.name = "Bench";
    account.email = "alice@example.test";
    account.protocol = "imap";
    account.incoming = {lw::test::peer_host, port, "none", "password", lw::test::DovecotPeer::user()};
    account.outgoing = account.incoming;
    return account;
}

// For profiling one phase of the first sync (LW_PERF_PHASE): "sync" until
// the sync returns, "catchup" from then until the index has caught up.
using lw::bench::perf_ctl;

// A new program state on temporary folders with one account on the filled
// Dovecot (plain TCP, as the plain loop talks to it).
struct Program {
    lw::test::TempDir home;
    lw::test::AppTwin twin{home};

    explicit Program(uint16_t port) {
        const auto account = bench_account(port);
        auto locked = twin.state->storage.config.lock();
        (void)locked->get().save_account(twin.state->storage.account_dir(kAccount), account);
        lw::auth::remember(kAccount, lw::test::DovecotPeer::password());
    }

    // Seconds the INBOX sync took, or an error. `indexed` gets the seconds
    // from its start until the search index had caught up with it, and
    // `peak_synced` the peak resident size when the sync returned.
    lw::Result<double> sync(double* indexed = nullptr, size_t* peak_synced = nullptr) {
        auto started = Clock::now();
        perf_ctl("sync", true);
        auto result = lw::runtime::block_on(
            lw::sync::sync_account_scoped(twin.app, twin.state, kAccount, lw::sync::SyncScope::InboxOnly));
        double took = since(started);
        perf_ctl("sync", false);
        perf_ctl("catchup", true);
        struct Off { ~Off() { perf_ctl("catchup", false); } } off;
        if (peak_synced) *peak_synced = lw::bench::peak_resident_bytes();
        twin.state->catch_up->wait_idle();
        if (indexed) *indexed = since(started);
        if (!result.ok()) return result.error();
        if (!result->has_value() || !(*result)->incomplete_mailboxes.empty())
            return lw::Error("the sync was skipped or left INBOX incomplete");
        return took;
    }

    // The same sync with no index following it (the index's work beside a
    // sync shares the machine with it): seconds, or an error.
    lw::Result<double> sync_without_index() {
        twin.state->catch_up.reset();
        auto started = Clock::now();
        auto result = lw::runtime::block_on(
            lw::sync::sync_account_scoped(twin.app, twin.state, kAccount, lw::sync::SyncScope::InboxOnly));
        double took = since(started);
        if (!result.ok()) return result.error();
        return took;
    }

    size_t rows() {
        auto db = twin.state->storage.open_database(kAccount);
        return db.ok() ? db->get_mailbox_uids(kAccount + ":INBOX").value().size() : 0;
    }
};

struct Fastest {
    double value = 0;
    void add(double v) { value = value == 0 ? v : std::min(value, v); }
};

// The best and the worst of a figure over the iterations.
struct Spread {
    double low = 0, high = 0;
    void add(double v) {
        low = low == 0 ? v : std::min(low, v);
        high = std::max(high, v);
    }
};

void BM_SyncFirstHeaderSync(benchmark::State& state, Corpus corpus) {
    auto& peer = filled_dovecot(corpus);
    const size_t count = size_t(filled_mailbox_size());
    Fastest sync_s, indexed_s, plain_s, plain_ours_s, plain_windows_s, fetch_s, db_s, index_s, unindexed_s;
    size_t peak = 0, peak_above = 0, peak_synced = 0, peak_synced_above = 0;
    // Each iteration's sync against its own plain loop, and the index's
    // catch-up after the sync returned against the sync's own time.
    Spread x_plain, x_catch_up, sync_spread, catch_up_spread;
    Rounds x_catch_up_rounds;
    for (auto _ : state) {
        const double plain = plain_fetch(peer.imap_port()).seconds;
        plain_s.add(plain);
        plain_ours_s.add(plain_fetch(peer.imap_port(), lw::email::imap::fetch_items::kHeaders).seconds);
        plain_windows_s.add(lw::bench::plain_fetch_windows(peer.imap_port(), lw::email::imap::fetch_items::kHeaders, 500));

        Program program(peer.imap_port());
        const size_t before = lw::bench::resident_bytes();
        lw::bench::reset_peak_resident();
        double indexed = 0;
        size_t synced_top = 0;
        auto took = program.sync(&indexed, &synced_top);
        const size_t top = lw::bench::peak_resident_bytes();
        peak = std::max(peak, top);
        peak_above = std::max(peak_above, top - std::min(before, top));
        peak_synced = std::max(peak_synced, synced_top);
        peak_synced_above = std::max(peak_synced_above, synced_top - std::min(before, synced_top));
        if (!took.ok()) {
            state.SkipWithError(took.error().full().c_str());
            return;
        }
        if (program.rows() != count) {
            state.SkipWithError("not every message was stored");
            return;
        }
        state.SetIterationTime(*took);
        sync_s.add(*took);
        indexed_s.add(indexed);
        sync_spread.add(*took);
        catch_up_spread.add(indexed - *took);
        x_plain.add(*took / plain);
        x_catch_up.add((indexed - *took) / *took);
        x_catch_up_rounds.add((indexed - *took) / *took);

        // The same work in its three parts: the header records alone, then
        // the rows into a fresh database and the documents into a fresh index.
        std::vector<lw::email::types::MessageHeader> headers;
        headers.reserve(count);
        auto fetched = lw::runtime::block_on([](uint16_t port, std::vector<lw::email::types::MessageHeader>& out)
                                                 -> lw::runtime::Task<lw::Result<double>> {
            lw::email::imap::ImapClient client{lw::test::peer_host, port, lw::email::SecurityMode::None};
            LW_CO_TRY(auto session, co_await client.connect_password(lw::test::DovecotPeer::user(),
                                                                     lw::test::DovecotPeer::password()));
            LW_CO_TRY_VOID(co_await session.select_mailbox("INBOX"));
            auto started = Clock::now();
            LW_CO_TRY_VOID(co_await session.each_header(true, "1:*", std::string(lw::email::imap::fetch_items::kHeaders),
                                                        kAccount, kAccount + ":INBOX",
                                                        [&](lw::email::types::MessageHeader&& h) { out.push_back(std::move(h)); }));
            double took = since(started);
            LW_CO_TRY_VOID(co_await lw::email::imap::ImapSession::logout(std::move(session)));
            co_return took;
        }(peer.imap_port(), headers));
        if (!fetched.ok()) {
            state.SkipWithError(fetched.error().full().c_str());
            return;
        }
        fetch_s.add(*fetched);
        if (auto alone = Program(peer.imap_port()).sync_without_index(); alone.ok()) unindexed_s.add(*alone);
        Program parts(peer.imap_port());
        auto db = parts.twin.state->storage.open_database(kAccount).value();
        auto t = Clock::now();
        for (size_t at = 0; at < headers.size(); at += 500) {
            std::vector<lw::storage::MessageRecord> records;
            for (size_t i = at; i < std::min(headers.size(), at + 500); ++i)
                records.push_back(lw::sync::header_record(headers[i], kAccount, kAccount + ":INBOX"));
            (void)db.upsert_messages(records);
        }
        db_s.add(since(t));
        t = Clock::now();
        for (size_t at = 0; at < headers.size(); at += 500) {
            std::vector<lw::search::IndexDoc> docs;
            for (size_t i = at; i < std::min(headers.size(), at + 500); ++i)
                docs.push_back(lw::sync::header_index_doc(
                    headers[i], lw::sync::header_record(headers[i], kAccount, kAccount + ":INBOX")));
            (void)parts.twin.state->search->add_documents(docs);
        }
        (void)parts.twin.state->search->commit();
        index_s.add(since(t));
    }
    state.counters["fastest_ms"] = sync_s.value * 1000;
    state.counters["plain_fastest_ms"] = plain_s.value * 1000;
    state.counters["x_plain"] = sync_s.value / plain_s.value;
    state.counters["slowest_ms"] = sync_spread.high * 1000;
    state.counters["x_plain_each_low"] = x_plain.low;
    state.counters["x_plain_each_high"] = x_plain.high;
    // From the sync's return until the index had caught up, and that over
    // the same iteration's sync.
    state.counters["catch_up_after_low_ms"] = catch_up_spread.low * 1000;
    state.counters["catch_up_after_high_ms"] = catch_up_spread.high * 1000;
    state.counters["x_sync_catch_up_low"] = x_catch_up.low;
    state.counters["x_sync_catch_up_high"] = x_catch_up.high;
    state.counters["x_sync_catch_up_median"] = x_catch_up_rounds.median();
    state.counters["plain_same_items_ms"] = plain_ours_s.value * 1000;
    state.counters["x_plain_same_items"] = sync_s.value / plain_ours_s.value;
    state.counters["rows_per_s"] = double(count) / sync_s.value;
    // The index follows the stored rows: when it had them all, from the
    // sync's start, and its rate over that time.
    state.counters["index_caught_up_ms"] = indexed_s.value * 1000;
    state.counters["index_rows_per_s"] = double(count) / indexed_s.value;
    state.counters["part_fetch_records_ms"] = fetch_s.value * 1000;
    state.counters["part_database_ms"] = db_s.value * 1000;
    state.counters["part_index_ms"] = index_s.value * 1000;
    state.counters["part_sync_without_index_ms"] = unindexed_s.value * 1000;
    // The sync's own window: sequence numbers newest first, 500 a FETCH,
    // one FETCH after the other, as the sync asks.
    state.counters["plain_windows_ms"] = plain_windows_s.value * 1000;
    state.counters["x_plain_windows"] = sync_s.value / plain_windows_s.value;
    // Peaks until the sync returned, and until the index had caught up.
    state.counters["peak_rss_synced_MiB"] = double(peak_synced) / (1024.0 * 1024.0);
    state.counters["peak_synced_above_start_MiB"] = double(peak_synced_above) / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = double(peak) / (1024.0 * 1024.0);
    // The process holds the benchmark's own data besides the sync's.
    state.counters["peak_above_start_MiB"] = double(peak_above) / (1024.0 * 1024.0);
    state.counters["messages"] = double(count);
}
BENCHMARK_CAPTURE(BM_SyncFirstHeaderSync, real, Corpus::RealShaped)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(first_sync_rounds(3));
BENCHMARK_CAPTURE(BM_SyncFirstHeaderSync, uniform, Corpus::Uniform)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(first_sync_rounds(3));

void BM_SyncResyncWithoutChange(benchmark::State& state, Corpus corpus) {
    auto& peer = filled_dovecot(corpus);
    Program program(peer.imap_port());
    if (auto first = program.sync(); !first.ok()) {
        state.SkipWithError(first.error().full().c_str());
        return;
    }
    // The plain loop's FETCH alone, and with the SELECT (CONDSTORE) it needs
    // first; its whole session from connecting. After a LIST the filled
    // Dovecot takes far longer to answer SELECT on the same connection (it
    // reads the folder's whole UID list again), which is why the sync
    // selects the inbox before it lists the mailboxes: the same loop after
    // an untimed LIST shows what that order saves.
    Fastest sync_s, plain_s, plain_select_s, plain_session_s, select_s, listed_select_s, listed_select_fetch_s,
        listed_session_s;
    for (auto _ : state) {
        const auto plain = plain_fetch(peer.imap_port(), "(FLAGS)", "(CONDSTORE)");
        plain_s.add(plain.seconds);
        plain_select_s.add(plain.select_seconds + plain.seconds);
        plain_session_s.add(plain.session_seconds);
        select_s.add(plain.select_seconds);
        const auto listed = plain_fetch(peer.imap_port(), "(FLAGS)", "(CONDSTORE)", true);
        listed_select_s.add(listed.select_seconds);
        listed_select_fetch_s.add(listed.select_seconds + listed.seconds);
        listed_session_s.add(listed.session_seconds);
        auto took = program.sync();
        if (!took.ok()) {
            state.SkipWithError(took.error().full().c_str());
            return;
        }
        state.SetIterationTime(*took);
        sync_s.add(*took);
    }
    state.counters["fastest_ms"] = sync_s.value * 1000;
    state.counters["plain_flags_fastest_ms"] = plain_s.value * 1000;
    state.counters["over_plain_ms"] = (sync_s.value - plain_s.value) * 1000;
    state.counters["plain_select_flags_ms"] = plain_select_s.value * 1000;
    state.counters["over_plain_select_flags_ms"] = (sync_s.value - plain_select_s.value) * 1000;
    state.counters["plain_session_ms"] = plain_session_s.value * 1000;
    state.counters["plain_select_ms"] = select_s.value * 1000;
    state.counters["plain_select_after_list_ms"] = listed_select_s.value * 1000;
    state.counters["plain_list_select_flags_ms"] = listed_select_fetch_s.value * 1000;
    state.counters["over_plain_list_select_flags_ms"] = (sync_s.value - listed_select_fetch_s.value) * 1000;
    // Signing in, listing, selecting and reading the flags, as the sync's
    // own time runs from connecting.
    state.counters["plain_list_session_ms"] = listed_session_s.value * 1000;
    state.counters["over_plain_list_session_ms"] = (sync_s.value - listed_session_s.value) * 1000;
    state.counters["messages"] = double(filled_mailbox_size());
}
BENCHMARK_CAPTURE(BM_SyncResyncWithoutChange, real, Corpus::RealShaped)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_SyncResyncWithoutChange, uniform, Corpus::Uniform)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The program's own memory: tools/invoke sync_account, a process of its
// own on new folders reading the password from a private keyring, does the
// first sync and, before it exits, lets the search index catch up. Its peak
// resident size beside the peak of the same tool on the same folders
// answering get_accounts, which builds the program's state and syncs
// nothing.
void BM_SyncFirstHeaderSyncInItsOwnProcess(benchmark::State& state, Corpus corpus) {
    auto& peer = filled_dovecot(corpus);
    lw::test::KeyringPeer keyring(lw::test::KeyringPeer::Kind::Keyring);
    auto stored = keyring.run(fmt::format("printf %s '{}' | secret-tool store --label=bench service larkwhistle username {}",
                                          lw::test::DovecotPeer::password(), kAccount));
    if (stored.status != 0) {
        state.SkipWithError(("could not store the password: " + stored.out).c_str());
        return;
    }
    Fastest plain_s;
    Rounds sync_s, cpu_s;
    double peak = 0, reference_peak = 0;
    for (auto _ : state) {
        plain_s.add(plain_fetch(peer.imap_port()).seconds);
        lw::test::TempDir home;
        {
            auto manager = lw::storage::config::ConfigManager::open(home / "config" / "larkwhistle");
            if (!manager.ok()) {
                state.SkipWithError(manager.error().full().c_str());
                return;
            }
            (void)manager->save_account(home / "data" / "larkwhistle" / "accounts" / kAccount, bench_account(peer.imap_port()));
        }
        const Invoked reference = run_invoke(home, keyring, "get_accounts", "{}");
        const Invoked synced = run_invoke(home, keyring, "sync_account", fmt::format(R"({{"accountId": "{}"}})", kAccount));
        if (!reference.ok || !synced.ok) {
            state.SkipWithError("tools/invoke failed (see invoke.err in its folder)");
            return;
        }
        auto db = lw::storage::Database::open(home / "data" / "larkwhistle" / "accounts" / kAccount / "messages.db");
        if (!db.ok() || db->get_mailbox_uids(kAccount + ":INBOX").value().size() != size_t(filled_mailbox_size())) {
            state.SkipWithError("not every message was stored");
            return;
        }
        state.SetIterationTime(synced.seconds);
        sync_s.add(synced.seconds);
        cpu_s.add(synced.cpu_seconds);
        peak = std::max(peak, synced.peak_mib);
        reference_peak = std::max(reference_peak, reference.peak_mib);
    }
    // From starting the process to its exit, the index caught up.
    state.counters["process_fastest_ms"] = sync_s.fastest() * 1000;
    state.counters["process_median_ms"] = sync_s.median() * 1000;
    // Its user and system time, on every thread.
    state.counters["process_cpu_fastest_s"] = cpu_s.fastest();
    state.counters["process_cpu_median_s"] = cpu_s.median();
    state.counters["plain_fastest_ms"] = plain_s.value * 1000;
    state.counters["x_plain"] = sync_s.fastest() / plain_s.value;
    state.counters["peak_rss_MiB"] = peak;
    state.counters["reference_peak_rss_MiB"] = reference_peak;
    state.counters["peak_above_reference_MiB"] = peak - reference_peak;
    state.counters["messages"] = double(filled_mailbox_size());
}
BENCHMARK_CAPTURE(BM_SyncFirstHeaderSyncInItsOwnProcess, real, Corpus::RealShaped)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(first_sync_rounds(2));
BENCHMARK_CAPTURE(BM_SyncFirstHeaderSyncInItsOwnProcess, uniform, Corpus::Uniform)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(first_sync_rounds(2));

}  // namespace
