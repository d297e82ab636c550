// messages.db: storing header rows as a sync does, and reading one page of a
// large mailbox sorted by date.
// For sqlite3_preupdate_hook (see page_order.cpp).
#define SQLITE_ENABLE_PREUPDATE_HOOK 1

#include "database_probe.hpp"
#include "storage/database/database.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

namespace {

using lw::storage::Database;
using lw::storage::MessageRecord;

class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "larkwhistle-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A header row of the size a sync stores.
// Every mailbox spans the same two years, so mailboxes interleave by date.
MessageRecord header(const std::string& mailbox, std::int64_t uid, std::int64_t spacing, std::mt19937& random) {
    MessageRecord m;
    m.account_id = "work";
    m.mailbox_id = mailbox;
    m.uid = uid;
    m.id = lw::storage::message_id_for(mailbox, uid);
    m.message_id = fmt::format("<{}.{}@mail.example.org>", uid, random());
    m.from_name = "Someone Somewhere";
    m.from_email = fmt::format("sender{}@example.org", random() % 5000);
    m.to_addresses = R"([{"name":"Me","email":"me@example.org"}])";
    m.cc_addresses = "[]";
    m.subject = fmt::format("Quarterly report number {} for the team", uid);
    // Mail arrives roughly in date order: UIDs and dates rise together, give or take a day.
    m.date_timestamp = 1'600'000'000 + uid * spacing + std::int64_t(random() % 86'400);
    m.date = "Mon, 05 Jan 2026 09:03:07 +0000";
    m.size = 2000 + random() % 50000;
    m.seen = random() % 4 != 0;
    m.snippet = "Hello all, please find attached the figures we talked about on Monday, with the notes from the call.";
    return m;
}

std::vector<MessageRecord> headers(const std::string& mailbox, std::int64_t first_uid, int count) {
    std::mt19937 random(42 + unsigned(first_uid));
    std::vector<MessageRecord> out;
    out.reserve(std::size_t(count));
    const std::int64_t spacing = 63'000'000 / std::max(count, 1);
    for (int i = 0; i < count; ++i) out.push_back(header(mailbox, first_uid + i, spacing, random));
    return out;
}

// 100,000 new header rows in transactions of 500, as the sync's batch writer
// stores them. With order_watch:0 the connection's pre-update hook that
// tells its kept page orders about its own changes is taken off first: the
// raw reference for what it costs a sync.
void BM_UpsertHeaders(benchmark::State& state) {
    constexpr int kRows = 100'000;
    constexpr int kBatch = 500;
    const bool watch = state.range(0) != 0;
    auto rows = headers("work:INBOX", 1, kRows);
    for (auto _ : state) {
        state.PauseTiming();
        ScratchFolder folder;
        auto db = Database::open(folder.path() / "messages.db").value();
        if (!watch) sqlite3_preupdate_hook(lw::storage::DatabaseProbe::connection(db).handle(), nullptr, nullptr);
        state.ResumeTiming();
        for (int at = 0; at < kRows; at += kBatch) {
            auto stored = db.upsert_messages(std::span(rows).subspan(std::size_t(at), kBatch));
            if (!stored) state.SkipWithError(stored.error().full().c_str());
        }
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_UpsertHeaders)->ArgName("order_watch")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where 100,000 downloaded bodies lie, recorded in transactions of 1,000 as
// the body download records the groups of one sync, over rows a header
// sync stored. With order_watch:0 the pre-update hook is taken off first,
// as above.
void BM_StoreBodies(benchmark::State& state) {
    constexpr int kRows = 100'000;
    constexpr int kBatch = 1'000;
    const bool watch = state.range(0) != 0;
    auto rows = headers("work:INBOX", 1, kRows);
    std::vector<lw::storage::StoredBody> bodies;
    bodies.reserve(rows.size());
    std::uint64_t offset = 0;
    for (const MessageRecord& row : rows) {
        const auto length = std::uint64_t(*row.size);
        // One in ten gets another attachment flag than its header said.
        bodies.push_back(lw::storage::StoredBody{row.id, {offset, length}, (row.uid.value_or(0) % 10 == 0)});
        offset += length + 60;
    }
    for (auto _ : state) {
        state.PauseTiming();
        ScratchFolder folder;
        auto db = Database::open(folder.path() / "messages.db").value();
        db.upsert_messages(rows).value();
        if (!watch) sqlite3_preupdate_hook(lw::storage::DatabaseProbe::connection(db).handle(), nullptr, nullptr);
        state.ResumeTiming();
        std::size_t changed = 0;
        for (int at = 0; at < kRows; at += kBatch) {
            auto stored = db.store_bodies(std::span(bodies).subspan(std::size_t(at), kBatch));
            if (!stored) state.SkipWithError(stored.error().full().c_str());
            else changed += stored->size();
        }
        if (changed != std::size_t(kRows / 10)) state.SkipWithError("wrong count of changed attachment flags");
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_StoreBodies)->ArgName("order_watch")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// One account of 100,000 rows: the INBOX holds `inbox` of them, the archive
// the rest. `mailbox_date_index` adds an index on (mailbox_id, date_timestamp)
// that the schema lacks, to show what it would change.
struct Account {
    ScratchFolder folder;
    std::optional<Database> db;
    Account(int inbox, bool mailbox_date_index) {
        db.emplace(Database::open(folder.path() / "messages.db").value());
        db->upsert_messages(headers("work:INBOX", 1, inbox)).value();
        db->upsert_messages(headers("work:Archive", 1, 100'000 - inbox)).value();
        if (mailbox_date_index)
            lw::storage::DatabaseProbe::connection(*db)
                .execute_batch("CREATE INDEX idx_bench_mailbox_date ON messages(mailbox_id, date_timestamp DESC)")
                .value();
    }
};

Account& account(int inbox, bool mailbox_date_index) {
    static std::map<std::pair<int, bool>, std::unique_ptr<Account>> accounts;
    auto& slot = accounts[{inbox, mailbox_date_index}];
    if (!slot) slot = std::make_unique<Account>(inbox, mailbox_date_index);
    return *slot;
}

// The plan of the page query that needs no index named, as the benchmark's label.
std::string plan_of(lw::storage::sqlite::Connection& c) {
    auto s = c.prepare("EXPLAIN QUERY PLAN SELECT id FROM messages WHERE mailbox_id = ?1 "
                       "ORDER BY date_timestamp DESC LIMIT 100")
                 .value();
    s.bind(1, "work:INBOX");
    std::string plan;
    while (s.step().value()) plan += (plan.empty() ? "" : "; ") + s.get<std::string>(3).value();
    return plan;
}

// Reads one page of 100 headers, newest first, at the offset given.
void BM_PageByDate(benchmark::State& state) {
    Account& a = account(int(state.range(0)), state.range(2) != 0);
    auto offset = std::uint32_t(state.range(1));
    state.SetLabel(plan_of(lw::storage::DatabaseProbe::connection(*a.db)));
    for (auto _ : state) {
        auto page = a.db->page_messages("work:INBOX", offset, 100);
        if (!page || page->size() != 100) state.SkipWithError("short page");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_PageByDate)
    ->ArgNames({"inbox", "offset", "mailbox_date_index"})
    ->ArgsProduct({{100'000, 10'000, 1'000}, {0, 900}, {0}})
    ->Args({100'000, 10'000, 0})
    ->Args({100'000, 0, 1})
    ->Args({1'000, 0, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
