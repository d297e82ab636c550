// Searching 100,000 messages synced from the filled Dovecot
// (filled_dovecot.hpp): the first page (50 header lines and the total) of
// a word every message has, of a word one message has, of a sender, of a
// sender's address in any field and of a date range, each beside the same
// question asked in the same run
//   of Xapian directly: one Enquire on the same index with the term
//     query alone (a phrase as the query parser makes it), the 50 best and
//     the exact count, their ids read;
//   of SQLite: LIKE over the subject (or sender) in messages.db, the first
//     50 ids and COUNT(*) of the same condition.
// Then the index's size on disk, and a full rebuild's rate and peak memory.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "filled_dovecot.hpp"
#include "app_state.hpp"
#include "search/layout.hpp"
#include "search/query_parser.hpp"
#include "search/reindex.hpp"
#include "messages/search_messages.hpp"
#include "storage/config/manager.hpp"
#include "sync/driver.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <xapian.h>

#include <chrono>
#include <stdexcept>

// The questions' tables name only the restrictions they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace lw;
using Clock = std::chrono::steady_clock;

const std::string kAccount = "bench-search";

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One account whose INBOX holds the filled mailbox, synced and indexed.
struct Synced {
    test::TempDir home;
    test::AppTwin twin{home};

    Synced() {
        auto& peer = bench::filled_dovecot();
        storage::config::AccountConfig account;
        account.id = kAccount;
        account.name = "Bench";
        account.email = "alice@example.test";
        account.protocol = "imap";
        account.incoming = {test::peer_host, peer.imap_port(), "none", "password", test::DovecotPeer::user()};
        account.outgoing = account.incoming;
        {
            auto locked = twin.state->storage.config.lock();
            (void)locked->get().save_account(twin.state->storage.account_dir(kAccount), account);
        }
        auth::remember(kAccount, test::DovecotPeer::password());
        auto synced = runtime::block_on(
            sync::sync_account_scoped(twin.app, twin.state, kAccount, sync::SyncScope::InboxOnly));
        if (!synced.ok()) throw std::runtime_error(synced.error().full());
        twin.state->catch_up->wait_idle();
    }

    std::filesystem::path index_folder() const { return twin.state->search->folder(); }
    std::filesystem::path database() const { return twin.state->storage.database_path(kAccount); }
};

Synced& synced() {
    static auto* s = new Synced();
    return *s;
}

// The questions: what the search view sends, the one term Xapian is asked
// for directly, and the LIKE condition SQLite is asked.
struct Question {
    const char* name;
    std::string query;
    search::SearchFilters filters;
    std::string term;  // empty: the date range on the value slot, or the parsed phrase
    std::string where;
    std::string like;
};

// The local day every filled message was sent on, as the search reads it.
std::pair<std::int64_t, std::int64_t> day_bounds() {
    return {*search::local_day_start("2026-12-14", 0), *search::local_day_start("2026-12-14", 1)};
}

const std::vector<Question>& questions() {
    const auto [from, to] = day_bounds();
    static const std::vector<Question> all = {
        {"common_word", "quarterly", {}, std::string(search::layout::prefix(search::Field::Subject)) + "quarterly",
         "subject LIKE ?1", "%quarterly%"},
        {"rare_word", "\"part 77777\"", {}, "", "subject LIKE ?1", "%part 77777"},
        {"sender", "", {.from = "sender4242"}, std::string(search::layout::prefix(search::Field::From)) + "sender4242",
         "from_email LIKE ?1", "sender4242@%"},
        // An address is a phrase of its words, looked for in the six default fields.
        {"address", "sender4242@example.com", {}, "", "from_email LIKE ?1", "sender4242@example.com"},
        {"date_range", "", {.date_from = "2026-12-14", .date_to = "2026-12-14"}, "",
         fmt::format("date_timestamp >= {} AND date_timestamp < {} AND ?1 = ?1", from, to), "x"},
    };
    return all;
}

// Xapian alone: the term (or the range), 50 best, exact count, ids read.
std::pair<size_t, size_t> plain_xapian(const Synced& s, const Question& q) {
    Xapian::Database db(s.index_folder().string());
    Xapian::Query query;
    if (!q.query.empty() && q.term.empty()) {
        query = **search::parse_query(q.query, search::kDefaultFields);
    } else if (q.term.empty()) {
        const auto [from, to] = day_bounds();
        query = Xapian::Query(Xapian::Query::OP_VALUE_RANGE, search::layout::kDateTsSlot,
                              Xapian::sortable_serialise(double(from)), Xapian::sortable_serialise(double(to - 1)));
    } else {
        query = Xapian::Query(q.term);
    }
    Xapian::Enquire enquire(db);
    enquire.set_query(query);
    Xapian::MSet matches = enquire.get_mset(0, 50, db.get_doccount());
    size_t read = 0;
    // Each hit's message id, where the index keeps it.
    for (auto it = matches.begin(); it != matches.end(); ++it)
        read += it.get_document().get_value(search::layout::kMessageIdSlot).empty() ? 0 : 1;
    return {read, matches.get_matches_estimated()};
}

// SQLite alone: the first 50 ids and the count of the condition.
std::pair<size_t, size_t> plain_like(sqlite3* db, const Question& q) {
    size_t rows = 0, total = 0;
    for (const std::string& sql : {fmt::format("SELECT id FROM messages WHERE {} LIMIT 50", q.where),
                                   fmt::format("SELECT COUNT(*) FROM messages WHERE {}", q.where)}) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, q.like.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            if (sql.starts_with("SELECT id"))
                ++rows;
            else
                total = size_t(sqlite3_column_int64(stmt, 0));
        }
        sqlite3_finalize(stmt);
    }
    return {rows, total};
}

struct Fastest {
    double value = 0;
    void add(double v) { value = value == 0 ? v : std::min(value, v); }
};

void BM_SearchFirstPage(benchmark::State& state) {
    Synced& s = synced();
    const Question& q = questions()[size_t(state.range(0))];
    state.SetLabel(q.name);
    sqlite3* db = nullptr;
    sqlite3_open_v2(s.database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    Fastest ours, xapian, like;
    size_t headers = 0, total = 0, xapian_total = 0, like_total = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        auto found = messages::search_messages(s.twin.state->storage, *s.twin.state->search, q.query, q.filters, 50);
        const double took = since(t);
        if (!found.ok()) {
            state.SkipWithError(found.error().full().c_str());
            break;
        }
        state.SetIterationTime(took);
        ours.add(took);
        headers = found->headers.size();
        total = found->total;
        t = Clock::now();
        xapian_total = plain_xapian(s, q).second;
        xapian.add(since(t));
        t = Clock::now();
        like_total = plain_like(db, q).second;
        like.add(since(t));
    }
    sqlite3_close(db);
    state.counters["fastest_ms"] = ours.value * 1000;
    state.counters["plain_xapian_ms"] = xapian.value * 1000;
    state.counters["sql_like_ms"] = like.value * 1000;
    state.counters["headers"] = double(headers);
    state.counters["total"] = double(total);
    state.counters["plain_xapian_total"] = double(xapian_total);
    state.counters["sql_like_total"] = double(like_total);
}
BENCHMARK(BM_SearchFirstPage)->DenseRange(0, 4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

std::uint64_t folder_bytes(const std::filesystem::path& folder) {
    std::uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
}

// rebuild_search_index over the synced account: emptied, every row read
// with its attachment rows, indexed and committed. The peak is the
// process's resident size during the rebuild, above what it held before.
void BM_SearchRebuild(benchmark::State& state) {
    Synced& s = synced();
    Fastest took;
    size_t peak_above = 0, peak = 0;
    for (auto _ : state) {
        const size_t before = bench::resident_bytes();
        bench::reset_peak_resident();
        auto t = Clock::now();
        auto rebuilt = search::rebuild_search_index(s.twin.state->storage, *s.twin.state->search);
        const double seconds = since(t);
        if (!rebuilt.ok()) {
            state.SkipWithError(rebuilt.error().full().c_str());
            break;
        }
        const size_t top = bench::peak_resident_bytes();
        peak = std::max(peak, top);
        peak_above = std::max(peak_above, top - std::min(before, top));
        state.SetIterationTime(seconds);
        took.add(seconds);
    }
    const double messages = double(s.twin.state->search->live_document_count().value_or(0));
    state.counters["fastest_ms"] = took.value * 1000;
    state.counters["messages"] = messages;
    state.counters["messages_per_s"] = messages / took.value;
    state.counters["peak_rss_MiB"] = double(peak) / (1024.0 * 1024.0);
    state.counters["peak_above_start_MiB"] = double(peak_above) / (1024.0 * 1024.0);
    state.counters["index_MiB"] = double(folder_bytes(s.index_folder())) / (1024.0 * 1024.0);
    state.counters["messages_db_MiB"] = double(std::filesystem::file_size(s.database())) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SearchRebuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
