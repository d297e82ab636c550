// The reader's commands at their speed targets, each beside the raw work
// underneath it in the same run:
//   a page of 50 header lines of a 100,000-message mailbox at any offset,
//     beside the same page read on an open connection without the command;
//   opening a downloaded 50 KB message, beside reading its bytes from the
//     mbox file and beside GMime parsing them;
//   opening messages that are not downloaded, one after another from a local
//     Dovecot over the pooled connection, beside one UID FETCH BODY.PEEK[]
//     on a session that is already signed in and selected.
#include "app_twin.hpp"
#include "database_probe.hpp"
#include "email/imap/session.hpp"
#include "email/session.hpp"
#include "mail.hpp"
#include "mailboxes/special.hpp"
#include "mbox.hpp"
#include "messages/reader.hpp"
#include "peers.hpp"
#include "stored_messages.hpp"
#include "storage/database/message_rows.hpp"
#include "storage/local_mailboxes.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

namespace {

using namespace lw;

constexpr int kMailboxSize = 100'000;
// Account ids are UUIDs, and every mailbox and message id starts with one: the
// walk over the mailbox's index pays for their length, so the bench uses one.
const std::string kAccount = "6637fb81-951c-4997-8919-c48a896d5ce0";
const std::string kInbox = kAccount + ":INBOX";
const std::string kStored = kAccount + ":Stored";

storage::MessageRecord header_row(int uid, std::mt19937& random) {
    storage::MessageRecord m;
    m.account_id = kAccount;
    m.mailbox_id = kInbox;
    m.uid = uid;
    m.id = storage::message_id_for(m.mailbox_id, uid);
    m.message_id = fmt::format("<{}.{}@mail.example.org>", uid, random());
    m.from_name = "Someone Somewhere";
    m.from_email = fmt::format("sender{}@example.org", random() % 5000);
    m.to_addresses = R"([{"name":"Me","email":"me@example.org"}])";
    m.cc_addresses = "[]";
    m.subject = fmt::format("Quarterly report number {} for the team", uid);
    m.date_timestamp = 1'600'000'000 + std::int64_t(uid) * 630 + std::int64_t(random() % 86'400);
    m.date = "Mon, 05 Jan 2026 09:03:07 +0000";
    m.size = 2000 + random() % 50000;
    m.seen = random() % 4 != 0;
    m.snippet = "Hello all, please find attached the figures we talked about on Monday, with the notes from the call.";
    return m;
}

// A twin with one account kAccount whose INBOX has 100,000 header rows, and
// one downloaded 50 KB message in kStored.
struct ReaderFixture {
    test::TempDir home;
    test::AppTwin twin{home};
    std::string large_message;

    ReaderFixture() {
        // Kept for every round and never destroyed.
        test::remove_at_exit(home.path());
        test::add_account(twin.state->storage, test::offline_account(kAccount));

        std::mt19937 random(7);
        std::vector<storage::MessageRecord> rows;
        for (int uid = 1; uid <= kMailboxSize; ++uid) rows.push_back(header_row(uid, random));
        auto db = twin.state->storage.open_database(kAccount).value();
        db.upsert_messages(rows).value();

        large_message =
            "From: Ann Example <ann@example.org>\r\nTo: Me <me@example.org>, Team <team@example.org>\r\n"
            "Subject: The figures\r\nMessage-ID: <large@example.org>\r\nDate: Mon, 05 Jan 2026 09:03:07 +0000\r\n"
            "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
        std::string text, html;
        while (text.size() < 20'000) text += "Hello all, here are the figures we talked about on Monday =E2=80=94 more below.\r\n";
        while (html.size() < 28'000) html += "<p>Hello all, here are the <b>figures</b> we talked about on Monday.</p>\r\n";
        large_message += text + "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "--b--\r\n";
        test::store_message(twin.state->storage, kStored, 1, large_message);
    }
};

ReaderFixture& fixture() {
    static auto* f = new ReaderFixture();
    return *f;
}

void BM_HeaderPageCommand(benchmark::State& state) {
    ReaderFixture& f = fixture();
    auto offset = std::uint64_t(state.range(0));
    for (auto _ : state) {
        auto page = messages::header_page(f.twin.state->storage, kInbox, offset, 50);
        if (!page.ok() || page->size() != 50) state.SkipWithError("short page");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_HeaderPageCommand)->ArgName("offset")->Arg(0)->Arg(10'000)->Arg(50'000)->Arg(99'950)->Unit(benchmark::kMillisecond);

// The raw reference: the plain query, which walks idx_messages_mailbox_date
// to the offset and reads each row with its stored location, on a
// connection that is already open.
void BM_HeaderPagePlainQuery(benchmark::State& state) {
    ReaderFixture& f = fixture();
    auto db = f.twin.state->storage.open_database(kAccount).value();
    auto offset = std::uint32_t(state.range(0));
    for (auto _ : state) {
        auto s = storage::DatabaseProbe::connection(db).prepare_cached(
            "SELECT " LW_MESSAGE_COLUMNS " FROM " LW_MESSAGE_SOURCE " WHERE messages.rowid IN (SELECT rowid FROM messages "
            "INDEXED BY idx_messages_mailbox_date WHERE mailbox_id = ?1 "
            "ORDER BY date_timestamp DESC, rowid DESC LIMIT ?2 OFFSET ?3) "
            "ORDER BY date_timestamp DESC, messages.rowid DESC");
        if (!s.ok()) {
            state.SkipWithError(s.error().full().c_str());
            return;
        }
        s->bind_all(kInbox, 50, offset);
        auto page = storage::message_rows::read_all(*s);
        if (!page.ok() || page->size() != 50) state.SkipWithError("short page");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_HeaderPagePlainQuery)->ArgName("offset")->Arg(0)->Arg(10'000)->Arg(50'000)->Arg(99'950)->Unit(benchmark::kMillisecond);

// The first page after the file changed: a connection marks one message
// read before each page (outside the timing). Every page of either reads the
// file's pages anew when another connection made the change (SQLite drops
// its page cache on another connection's commit). The command keeps its
// mailbox order all the same, since the change bumped no generation of the
// mailbox: a flag cannot move a row. When the reading connection made the
// change itself (the command's kept connection, or the plain query's), its
// cache stays too.
// With ChangedBy::AnotherInserting another connection stores a new message
// in the mailbox instead, at a date within the mailbox (outside the timing):
// the command follows the one logged row in its kept order instead of
// reading the order again.
enum class AfterChange { Command, PlainQuery };
enum class ChangedBy { Another, AnotherInserting, Itself };
template <AfterChange kWhich, ChangedBy kBy>
void header_page_after_change(benchmark::State& state) {
    ReaderFixture& f = fixture();
    auto writer = storage::Database::open(f.twin.state->storage.account_dir(kAccount) / "messages.db").value();
    auto db = f.twin.state->storage.open_database(kAccount).value();
    auto& connection = storage::DatabaseProbe::connection(db);
    auto offset = std::uint32_t(state.range(0));
    bool seen = false;
    std::mt19937 random(11);
    std::vector<std::string> inserted;
    for (auto _ : state) {
        state.PauseTiming();
        seen = !seen;
        bool changed = false;
        if constexpr (kBy == ChangedBy::Another) {
            changed = writer.set_status(kInbox + ":500", {.seen = seen}).ok();
        } else if constexpr (kBy == ChangedBy::AnotherInserting) {
            storage::MessageRecord row = header_row(kMailboxSize + 1 + int(inserted.size()), random);
            row.date_timestamp = 1'600'000'000 + std::int64_t(random() % kMailboxSize) * 630;
            changed = writer.upsert_message(row).ok();
            inserted.push_back(row.id);
        } else if constexpr (kWhich == AfterChange::Command) {
            // The kept connection the command takes next (the last one given back).
            auto own = f.twin.state->storage.open_database(kAccount);
            changed = own.ok() && own->set_status(kInbox + ":500", {.seen = seen}).ok();
        } else {
            changed = db.set_status(kInbox + ":500", {.seen = seen}).ok();
        }
        if (!changed) state.SkipWithError("change failed");
        state.ResumeTiming();
        std::size_t rows = 0;
        if constexpr (kWhich == AfterChange::Command) {
            auto page = messages::header_page(f.twin.state->storage, kInbox, offset, 50);
            rows = page.ok() ? page->size() : 0;
        } else {
            auto s = connection.prepare_cached(
                "SELECT " LW_MESSAGE_COLUMNS " FROM " LW_MESSAGE_SOURCE " WHERE messages.rowid IN (SELECT rowid FROM messages "
                "INDEXED BY idx_messages_mailbox_date WHERE mailbox_id = ?1 "
                "ORDER BY date_timestamp DESC, rowid DESC LIMIT ?2 OFFSET ?3) "
                "ORDER BY date_timestamp DESC, messages.rowid DESC");
            if (s.ok()) {
                s->bind_all(kInbox, 50, offset);
                auto page = storage::message_rows::read_all(*s);
                rows = page.ok() ? page->size() : 0;
            }
        }
        if (rows != 50) state.SkipWithError("short page");
    }
    // The mailbox as it was for the next benchmark.
    if (!inserted.empty() && !writer.delete_messages(inserted).ok()) state.SkipWithError("could not clean up");
}
void BM_HeaderPageCommandAfterChange(benchmark::State& state) {
    header_page_after_change<AfterChange::Command, ChangedBy::Another>(state);
}
void BM_HeaderPagePlainQueryAfterChange(benchmark::State& state) {
    header_page_after_change<AfterChange::PlainQuery, ChangedBy::Another>(state);
}
void BM_HeaderPageCommandAfterInsert(benchmark::State& state) {
    header_page_after_change<AfterChange::Command, ChangedBy::AnotherInserting>(state);
}
void BM_HeaderPagePlainQueryAfterInsert(benchmark::State& state) {
    header_page_after_change<AfterChange::PlainQuery, ChangedBy::AnotherInserting>(state);
}
void BM_HeaderPageCommandAfterOwnChange(benchmark::State& state) {
    header_page_after_change<AfterChange::Command, ChangedBy::Itself>(state);
}
void BM_HeaderPagePlainQueryAfterOwnChange(benchmark::State& state) {
    header_page_after_change<AfterChange::PlainQuery, ChangedBy::Itself>(state);
}
BENCHMARK(BM_HeaderPageCommandAfterChange)->ArgName("offset")->Arg(10'000)->Arg(50'000)->Arg(99'950)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderPagePlainQueryAfterChange)->ArgName("offset")->Arg(10'000)->Arg(50'000)->Arg(99'950)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderPageCommandAfterInsert)->ArgName("offset")->Arg(10'000)->Arg(50'000)->Arg(99'950)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderPagePlainQueryAfterInsert)->ArgName("offset")->Arg(10'000)->Arg(50'000)->Arg(99'950)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderPageCommandAfterOwnChange)->ArgName("offset")->Arg(10'000)->Arg(50'000)->Arg(99'950)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderPagePlainQueryAfterOwnChange)->ArgName("offset")->Arg(10'000)->Arg(50'000)->Arg(99'950)->Unit(benchmark::kMillisecond);

// What every command pays before its query: opening the account's database.
void BM_OpenAccountDatabase(benchmark::State& state) {
    ReaderFixture& f = fixture();
    for (auto _ : state) {
        auto db = f.twin.state->storage.open_database(kAccount);
        if (!db.ok()) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(db);
    }
}
BENCHMARK(BM_OpenAccountDatabase)->Unit(benchmark::kMillisecond);

void BM_OpenDownloaded50K(benchmark::State& state) {
    ReaderFixture& f = fixture();
    for (auto _ : state) {
        auto opened = runtime::block_on(messages::open_message(*f.twin.state, kStored + ":1"));
        if (!opened.ok()) state.SkipWithError(opened.error().full().c_str());
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(f.large_message.size()));
}
// The command runs on a runtime worker while this thread waits for it: the
// CPU column counts every thread of the process.
BENCHMARK(BM_OpenDownloaded50K)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// What the hand-over to a runtime worker and back costs by itself.
void BM_BlockOnEmptyTask(benchmark::State& state) {
    for (auto _ : state) {
        int n = runtime::block_on([]() -> runtime::Task<int> { co_return 1; }());
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_BlockOnEmptyTask)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The same opening without the hand-over, step by step on this thread: the
// row, the account, the bytes, and what is made of them.
void BM_OpenDownloaded50KSteps(benchmark::State& state) {
    ReaderFixture& f = fixture();
    AppState& app = *f.twin.state;
    for (auto _ : state) {
        auto db = app.storage.open_database(kAccount);
        auto row = db.ok() ? db->get_message(kStored + ":1") : Result<std::optional<storage::MessageRecord>>(Error("no database"));
        auto account = mailboxes::load_account(app.storage, kAccount);
        if (!row.ok() || !*row || !account.ok()) {
            state.SkipWithError("row or account missing");
            break;
        }
        auto raw = storage::read_local_copy(app.storage, **row);
        auto opened = raw.ok() ? messages::message_from_bytes(app, kStored + ":1", **row, std::move(*raw))
                               : Result<messages::Message>(Error("read failed"));
        if (!opened.ok()) state.SkipWithError(opened.error().full().c_str());
        benchmark::DoNotOptimize(opened);
    }
}
BENCHMARK(BM_OpenDownloaded50KSteps)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_LoadAccount(benchmark::State& state) {
    ReaderFixture& f = fixture();
    for (auto _ : state) {
        auto account = mailboxes::load_account(f.twin.state->storage, kAccount);
        if (!account.ok()) state.SkipWithError(account.error().full().c_str());
        benchmark::DoNotOptimize(account);
    }
}
BENCHMARK(BM_LoadAccount)->Unit(benchmark::kMillisecond);

void BM_MessageFromBytes50K(benchmark::State& state) {
    ReaderFixture& f = fixture();
    auto db = f.twin.state->storage.open_database(kAccount).value();
    auto row = db.get_message(kStored + ":1").value().value();
    for (auto _ : state) {
        auto opened = messages::message_from_bytes(*f.twin.state, kStored + ":1", row, f.large_message);
        if (!opened.ok()) state.SkipWithError(opened.error().full().c_str());
        benchmark::DoNotOptimize(opened);
    }
}
BENCHMARK(BM_MessageFromBytes50K)->Unit(benchmark::kMillisecond);

// Raw references: the bytes from the mbox file, and GMime's parse of them.
void BM_ReadMboxCopy50K(benchmark::State& state) {
    ReaderFixture& f = fixture();
    auto db = f.twin.state->storage.open_database(kAccount).value();
    auto row = db.get_message(kStored + ":1").value().value();
    auto path = f.twin.state->storage.mbox_path(row.mailbox_id);
    for (auto _ : state) {
        auto bytes = mbox::read_message_at(path, *row.location());
        if (!bytes.ok()) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ReadMboxCopy50K)->Unit(benchmark::kMillisecond);

void BM_GMimeParse50K(benchmark::State& state) {
    ReaderFixture& f = fixture();
    for (auto _ : state) {
        auto parsed = mail::parse_message(f.large_message);
        if (!parsed) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_GMimeParse50K)->Unit(benchmark::kMillisecond);

// Opening not-downloaded messages from a local Dovecot through the pool.
struct ServerFixture {
    test::UseTestCa ca;
    test::DovecotPeer peer;
    test::TempDir home;
    test::AppTwin twin{home};
    storage::config::AccountConfig account;
    int stored = 0;

    ServerFixture() {
        // Kept for every round and never destroyed.
        test::remove_at_exit(home.path());
        account = test::dovecot_account("srv", peer);
        test::add_account(twin.state->storage, account);
    }
    // Delivers and records `n` more messages; returns their ids.
    std::vector<std::string> add(int n) {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            ++stored;
            std::string raw = fmt::format(
                "From: Ann <ann@example.org>\r\nTo: me@example.org\r\nSubject: note {0}\r\n"
                "Date: Mon, 05 Jan 2026 09:03:07 +0000\r\n\r\nA short note, number {0}.\r\n",
                stored);
            peer.deliver(test::DovecotPeer::user(), raw);
            ids.push_back(test::store_message(twin.state->storage, "srv:INBOX", std::uint32_t(stored), raw, false).id);
        }
        return ids;
    }
};

ServerFixture& server() {
    static auto* s = new ServerFixture();
    return *s;
}

// Each iteration opens ten messages in a row; the first open of the run
// signs in, so it is made before timing starts and reported apart
// (first_open_ms), with the slowest open after it (slowest_ms). The time
// column is per ten opens.
void BM_OpenNotDownloadedTenInARow(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto ms_since = [](Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    ServerFixture& s = server();
    auto ids = s.add(10);
    const auto first_start = Clock::now();
    auto first = runtime::block_on(messages::open_message(*s.twin.state, ids[0]));
    const double first_ms = ms_since(first_start);
    if (!first.ok()) state.SkipWithError(("first open failed: " + first.error().full()).c_str());
    double slowest_ms = 0;
    for (auto _ : state) {
        for (const std::string& id : ids) {
            const auto start = Clock::now();
            auto opened = runtime::block_on(messages::open_message(*s.twin.state, id));
            slowest_ms = std::max(slowest_ms, ms_since(start));
            if (!opened.ok()) state.SkipWithError(opened.error().full().c_str());
            benchmark::DoNotOptimize(opened);
        }
    }
    state.SetItemsProcessed(state.iterations() * 10);
    state.counters["ms_per_open"] =
        benchmark::Counter(double(state.iterations()) * 10, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["first_open_ms"] = first_ms;
    state.counters["slowest_ms"] = slowest_ms;
}
BENCHMARK(BM_OpenNotDownloadedTenInARow)->Unit(benchmark::kMillisecond)->UseRealTime();

// The raw reference: one UID FETCH BODY.PEEK[] per message on a session
// that is signed in and has INBOX selected.
void BM_PlainFetchTenInARow(benchmark::State& state) {
    ServerFixture& s = server();
    s.add(10);
    auto session = runtime::block_on(email::session::connect_imap(s.account));
    if (!session.ok()) {
        state.SkipWithError(session.error().full().c_str());
        return;
    }
    if (!runtime::block_on(session->select_mailbox("INBOX")).ok()) state.SkipWithError("select failed");
    double slowest_ms = 0;
    for (auto _ : state) {
        for (std::uint32_t uid = 1; uid <= 10; ++uid) {
            const auto start = std::chrono::steady_clock::now();
            auto raw = runtime::block_on(session->fetch_message(uid));
            slowest_ms = std::max(
                slowest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            if (!raw.ok()) state.SkipWithError(raw.error().full().c_str());
            benchmark::DoNotOptimize(raw);
        }
    }
    state.SetItemsProcessed(state.iterations() * 10);
    state.counters["ms_per_open"] =
        benchmark::Counter(double(state.iterations()) * 10, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["slowest_ms"] = slowest_ms;
    (void)runtime::block_on(email::imap::ImapSession::logout(std::move(*session)));
}
BENCHMARK(BM_PlainFetchTenInARow)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
