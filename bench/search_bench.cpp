// Searching 100,000 messages synced from the filled Dovecot
// (filled_dovecot.hpp): the first page (50 header lines and the total) of
// a word every message has, of a word one message has, of a sender, of a
// sender's address in any field, of a date range, of the common word
// restricted to every message's id and to 100,000 mailbox ids, and of a
// Japanese word inside a subject, each beside the same
// question asked in the same run
//   of Xapian directly: one Enquire on the same index with the term
//     query alone (a phrase as the query parser makes it), the 50 best and
//     the exact count, their ids read;
//   of SQLite: LIKE over the subject (or sender) in messages.db, the first
//     50 ids and COUNT(*) of the same condition.
// The same over an index that holds the words of every body (each body
// downloaded first): the page the search window reads (100 lines and the
// total) of a word every body has, by relevance and newest first, of a
// subject word, of a phrase one body has and of a Japanese phrase many
// have, beside Xapian alone on that
// index. Then that index's size per message beside the index notmuch makes
// of the same messages in a maildir, both as written and compacted.
// Then the header index's size on disk, and a full rebuild's rate and peak memory.
// Each index's bytes per message are said beside its first question too.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "desktop/child_process.hpp"
#include "filled_dovecot.hpp"
#include "rounds.hpp"
#include "app_state.hpp"
#include "search/layout.hpp"
#include "search/query_parser.hpp"
#include "search/reindex.hpp"
#include "messages/search_messages.hpp"
#include "storage/config/manager.hpp"
#include "storage/database/database.hpp"
#include "sync/backfill.hpp"
#include "sync/driver.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <xapian.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

// The questions' tables name only the restrictions they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace lw;
using Clock = std::chrono::steady_clock;
using bench::Rounds;

const std::string kAccount = "bench-search";

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One account whose INBOX holds the filled mailbox, synced and indexed;
// with `bodies`, every body downloaded after the header sync, so that the
// index holds the words of every text and attachment name.
struct Synced {
    test::TempDir home;
    test::AppTwin twin{home};

    explicit Synced(bool bodies) {
        // Kept for every round and never destroyed.
        test::remove_at_exit(home.path());
        auto& peer = bench::filled_dovecot();
        save(peer.imap_port(), false);
        auth::remember(kAccount, test::DovecotPeer::password());
        auto synced = runtime::block_on(
            sync::sync_account_scoped(twin.app, twin.state, kAccount, sync::SyncScope::InboxOnly));
        if (!synced.ok()) throw std::runtime_error(synced.error().full());
        twin.state->catch_up->wait_idle();
        if (!bodies) return;
        save(peer.imap_port(), true);
        const auto started = Clock::now();
        runtime::block_on(sync::backfill::download_account_bodies(twin.app, twin.state, kAccount));
        twin.state->catch_up->wait_idle();
        auto db = twin.state->storage.open_database(kAccount);
        const auto left = db.ok() ? db->count_messages_without_bodies(kAccount + ":INBOX").value_or(1) : 1;
        if (left != 0) throw std::runtime_error(fmt::format("{} messages were left without a body", left));
        fmt::print(stderr, "bodies downloaded and indexed in {:.1f} s\n", since(started));
    }

    void save(uint16_t port, bool download) {
        storage::config::AccountConfig account;
        account.id = kAccount;
        account.name = "Bench";
        account.email = "alice@example.test";
        account.protocol = "imap";
        account.download_full_messages = download;
        account.incoming = {test::peer_host, port, "none", "password", test::DovecotPeer::user()};
        account.outgoing = account.incoming;
        auto locked = twin.state->storage.config.lock();
        (void)locked->get().save_account(twin.state->storage.account_dir(kAccount), account);
    }

    std::filesystem::path index_folder() const { return twin.state->search->folder(); }
    std::filesystem::path database() const { return twin.state->storage.database_path(kAccount); }
};

Synced& synced() {
    static auto* s = new Synced(false);
    return *s;
}

Synced& synced_with_bodies() {
    static auto* s = new Synced(true);
    return *s;
}

// The questions: what the search view sends, the one term Xapian is asked
// for directly, and the LIKE condition SQLite is asked.
struct Question {
    const char* name;
    std::string query;
    search::SearchFilters filters;
    std::string term;  // empty: the date range on the value slot, or the parsed phrase
    std::string where;  // empty: SQLite is not asked
    std::string like;
    search::SearchOrder order = search::SearchOrder::Relevance;
};

// The local day every filled message was sent on, as the search reads it.
std::pair<std::int64_t, std::int64_t> day_bounds() {
    return {*search::local_day_start("2026-12-14", 0), *search::local_day_start("2026-12-14", 1)};
}

std::vector<std::string> every_message_id() {
    std::vector<std::string> ids;
    for (int uid = 1; uid <= bench::filled_mailbox_size(); ++uid)
        ids.push_back(storage::message_id_for(kAccount + ":INBOX", uid));
    return ids;
}

std::vector<std::string> many_mailbox_ids() {
    std::vector<std::string> ids{kAccount + ":INBOX"};
    while (ids.size() < search::kMaxRestrictionValues) ids.push_back(fmt::format("{}:Box {}", kAccount, ids.size()));
    return ids;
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
        // "Within these results" over every message, and a list of mailboxes
        // as long as a list may be, of which one is stored.
        {"word_within_every_message_id", "quarterly", {.message_ids = every_message_id()},
         std::string(search::layout::prefix(search::Field::Subject)) + "quarterly", "", ""},
        {"word_in_100000_mailbox_ids", "quarterly", {.mailbox_ids = many_mailbox_ids()},
         std::string(search::layout::prefix(search::Field::Subject)) + "quarterly", "", ""},
        // A Japanese word inside the subject 会議の議事録について: the pair
        // of its two letters.
        {"japanese_word", "会議", {}, std::string(search::layout::prefix(search::Field::Subject)) + "会議",
         "subject LIKE ?1", "%会議%"},
    };
    return all;
}

// The questions over the index with the words of every body. Every filled
// message's text has "Line 1 of message <i>: ..." (mail_corpus.cpp), and
// the phrase is in one text (and in the next message when that forwards it).
const std::vector<Question>& body_questions() {
    static const std::vector<Question> all = {
        {"body_common_word", "line", {}, "", "", ""},
        {"body_common_word_newest", "line", {}, "", "", "", search::SearchOrder::Newest},
        {"subject_word", "quarterly", {}, "", "", ""},
        {"body_rare_phrase", "\"line 3 of message 77777\"", {}, "", "", ""},
        // Five letters of a Japanese sentence, in their order, in many bodies.
        {"body_japanese_phrase", "会議の議事録", {}, "", "", ""},
    };
    return all;
}

// Xapian alone: the term (or the range), the `page` best (or newest),
// exact count, ids read.
std::pair<size_t, size_t> plain_xapian(const Synced& s, const Question& q, size_t page) {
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
    if (q.order != search::SearchOrder::Relevance)
        enquire.set_sort_by_value_then_relevance(search::layout::kDateTsSlot, q.order == search::SearchOrder::Newest);
    Xapian::MSet matches = enquire.get_mset(0, page, db.get_doccount());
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

std::uint64_t folder_bytes(const std::filesystem::path& folder) {
    std::uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
}

struct Fastest {
    double value = 0;
    void add(double v) { value = value == 0 ? v : std::min(value, v); }
};

// The first `page` matches of the question and their total, asked as the
// search window asks, beside Xapian alone (and SQLite, where the question
// has a condition for it) in each round.
void first_page(benchmark::State& state, Synced& s, const Question& q, size_t page) {
    state.SetLabel(q.name);
    sqlite3* db = nullptr;
    sqlite3_open_v2(s.database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    Rounds ours, xapian, like;
    size_t headers = 0, total = 0, xapian_total = 0, like_total = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        auto found = messages::search_messages(s.twin.state->storage, *s.twin.state->search, q.query, q.filters, page,
                                             0, q.order);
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
        xapian_total = plain_xapian(s, q, page).second;
        xapian.add(since(t));
        if (q.where.empty()) continue;
        t = Clock::now();
        like_total = plain_like(db, q).second;
        like.add(since(t));
    }
    sqlite3_close(db);
    state.counters["fastest_ms"] = ours.fastest() * 1000;
    state.counters["median_ms"] = ours.median() * 1000;
    state.counters["plain_xapian_ms"] = xapian.fastest() * 1000;
    state.counters["plain_xapian_median_ms"] = xapian.median() * 1000;
    state.counters["headers"] = double(headers);
    state.counters["total"] = double(total);
    state.counters["plain_xapian_total"] = double(xapian_total);
    if (!q.where.empty()) {
        state.counters["sql_like_ms"] = like.fastest() * 1000;
        state.counters["sql_like_total"] = double(like_total);
    }
}

// The index's bytes on disk per message it holds, once what was written is
// committed: said beside the first question of each index, so that a run
// without the comparison with notmuch still measures it.
void index_size(benchmark::State& state, Synced& s) {
    if (state.range(0) != 0) return;
    if (!s.twin.state->search->commit().ok()) {
        state.SkipWithError("the index could not be committed");
        return;
    }
    const double messages = double(s.twin.state->search->live_document_count().value_or(0));
    state.counters["index_bytes_per_message"] = double(folder_bytes(s.index_folder())) / messages;
}

void BM_SearchFirstPage(benchmark::State& state) {
    first_page(state, synced(), questions()[size_t(state.range(0))], 50);
    index_size(state, synced());
}
BENCHMARK(BM_SearchFirstPage)->DenseRange(0, 7)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The page the search window reads first, over the index with every body.
constexpr size_t kWindowPage = 100;

void BM_SearchFirstPageWithBodies(benchmark::State& state) {
    first_page(state, synced_with_bodies(), body_questions()[size_t(state.range(0))], kWindowPage);
    index_size(state, synced_with_bodies());
}
BENCHMARK(BM_SearchFirstPageWithBodies)
    ->DenseRange(0, 4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The bytes of every file under `folder`, its subfolders' too.
std::uint64_t tree_bytes(const std::filesystem::path& folder) {
    std::uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
}

// The size of a compacted copy of the Xapian database in `folder`, written
// to `into` (which must not exist): what either index holds without the
// free space its writes left.
std::uint64_t compacted_bytes(const std::filesystem::path& folder, const std::filesystem::path& into) {
    Xapian::Database(folder.string()).compact(into.string());
    return folder_bytes(into);
}

// The filled mailbox as a maildir (each third message seen, as on the
// server), and a notmuch configuration whose database is in it.
std::filesystem::path notmuch_maildir(const std::filesystem::path& under, int count) {
    const auto mail = under / "mail";
    for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(mail / sub);
    for (int i = 1; i <= count; ++i) {
        std::ofstream file(mail / "cur" / fmt::format("{}.bench:2,{}", i, i % 3 == 0 ? "S" : ""), std::ios::binary);
        file << bench::filled_message(i);
    }
    std::ofstream config(under / "notmuch-config");
    config << fmt::format("[database]\npath={}\n[user]\nname=Bench\nprimary_email=alice@example.test\n"
                          "[new]\ntags=unread;inbox;\n[maildir]\nsynchronize_flags=true\n",
                          mail.string());
    return under / "notmuch-config";
}

// CPU seconds of this process (every thread) and of its children waited for.
struct CpuSeconds {
    double self = 0, children = 0;
    static CpuSeconds now() {
        auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        rusage own{}, theirs{};
        ::getrusage(RUSAGE_SELF, &own);
        ::getrusage(RUSAGE_CHILDREN, &theirs);
        return {seconds(own.ru_utime) + seconds(own.ru_stime), seconds(theirs.ru_utime) + seconds(theirs.ru_stime)};
    }
};

// The index with the words of every body, per message, beside the index
// notmuch makes of the same messages with `notmuch new` in its default
// configuration, each as written and compacted. The time of `notmuch new` is the benchmark's time; ours
// was taken while the bodies were downloaded (said on stderr). Then the
// messages each indexes per CPU second: `notmuch new` from nothing beside
// our whole re-index of the same messages (every stored message read back
// from its file, as notmuch reads its maildir), the index emptied first.
void BM_SearchIndexBesideNotmuch(benchmark::State& state) {
    Synced& s = synced_with_bodies();
    const int count = bench::filled_mailbox_size();
    test::TempDir work;
    const auto config = notmuch_maildir(work.path(), count);
    const auto database = work.path() / "mail" / ".notmuch";
    double took = 0, theirs_cpu = 0;
    for (auto _ : state) {
        std::filesystem::remove_all(database);
        const auto t = Clock::now();
        const CpuSeconds cpu_before = CpuSeconds::now();
        auto indexed = desktop::run_child({"notmuch", "--config=" + config.string(), "new", "--quiet"},
                                          std::chrono::hours(1));
        took = since(t);
        theirs_cpu = CpuSeconds::now().children - cpu_before.children;
        if (!indexed || !indexed->success) {
            state.SkipWithError("notmuch new failed or is not installed (Debian's notmuch package)");
            return;
        }
        state.SetIterationTime(took);
    }
    auto counted = desktop::run_child({"notmuch", "--config=" + config.string(), "count", "*"}, std::chrono::minutes(5));
    const double theirs_messages = counted && counted->success ? std::atof(counted->output.c_str()) : 0;
    const double ours_messages = double(s.twin.state->search->live_document_count().value_or(0));
    if (!s.twin.state->search->commit().ok()) {
        state.SkipWithError("the index could not be committed");
        return;
    }
    const double ours = double(folder_bytes(s.index_folder()));
    const double theirs = double(tree_bytes(database));
    const double ours_compact = double(compacted_bytes(s.index_folder(), work.path() / "ours-compact"));
    const double theirs_compact = double(compacted_bytes(database / "xapian", work.path() / "theirs-compact"));
    state.counters["messages"] = ours_messages;
    state.counters["notmuch_messages"] = theirs_messages;
    state.counters["bytes_per_message"] = ours / ours_messages;
    state.counters["notmuch_bytes_per_message"] = theirs / theirs_messages;
    state.counters["compact_bytes_per_message"] = ours_compact / ours_messages;
    state.counters["notmuch_compact_bytes_per_message"] = theirs_compact / theirs_messages;
    state.counters["x_notmuch"] = (ours / ours_messages) / (theirs / theirs_messages);
    state.counters["compact_x_notmuch"] = (ours_compact / ours_messages) / (theirs_compact / theirs_messages);
    state.counters["notmuch_new_s"] = took;

    search::SearchEngine& engine = *s.twin.state->search;
    if (!engine.remove_all().ok()) {
        state.SkipWithError("the index could not be emptied");
        return;
    }
    const CpuSeconds cpu_before = CpuSeconds::now();
    const auto t = Clock::now();
    const search::ReindexOutcome reindexed = search::reindex_all(s.twin.state->storage, engine);
    const double ours_cpu = CpuSeconds::now().self - cpu_before.self;
    state.counters["reindex_s"] = since(t);
    state.counters["reindex_cpu_s"] = ours_cpu;
    state.counters["notmuch_new_cpu_s"] = theirs_cpu;
    state.counters["messages_per_cpu_s"] = double(reindexed.indexed) / ours_cpu;
    state.counters["notmuch_messages_per_cpu_s"] = theirs_messages / theirs_cpu;
    state.counters["per_cpu_s_x_notmuch"] = (double(reindexed.indexed) / ours_cpu) / (theirs_messages / theirs_cpu);
}
BENCHMARK(BM_SearchIndexBesideNotmuch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// rebuild_search_index over the synced account: emptied, every row read
// with its attachment rows, indexed and committed. The peak is the
// process's resident size during the rebuild, above what it held before.
void BM_SearchRebuild(benchmark::State& state) {
    Synced& s = synced();
    Fastest took;
    size_t peak_above = 0, peak = 0;
    // The index as the sync's catch-up wrote it, before any rebuild.
    if (!s.twin.state->search->commit().ok()) {
        state.SkipWithError("the index could not be committed");
        return;
    }
    static const double live_index_mib = double(folder_bytes(s.index_folder())) / (1024.0 * 1024.0);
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
    state.counters["live_index_MiB"] = live_index_mib;
    state.counters["index_x_live"] = double(folder_bytes(s.index_folder())) / (1024.0 * 1024.0) / live_index_mib;
    state.counters["messages_db_MiB"] = double(std::filesystem::file_size(s.database())) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SearchRebuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
