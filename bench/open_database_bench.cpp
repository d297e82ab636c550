// What a command pays to reach its account's database before its query:
// taking the kept connection from the storage manager, beside opening the
// file again with its schema check (what every command did before the
// connections were kept), and beside plain sqlite3 calls doing the same
// count on a freshly opened and on an already open connection.
#include "storage/database/cache.hpp"
#include "storage/mod.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

using lw::storage::Database;

constexpr const char* kMailbox = "acc:INBOX";
// check_count compares each count with this number, so every row the fixture stores must match the
// mailbox and not count as deleted.
constexpr int kRows = 2000;

struct Fixture {
    std::filesystem::path root;
    std::unique_ptr<lw::storage::StorageManager> storage;

    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "larkwhistle-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, so pattern must be a writable string and holds the
        // real directory name afterwards.
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        root = pattern;
        storage = std::make_unique<lw::storage::StorageManager>(
            root / "config", root / "data", lw::storage::config::ConfigManager::open(root / "config").value());
        storage->insert_folder("acc", "acc");
        // SQLite can create a missing database file but not its parent directories.
        std::filesystem::create_directories(root / "data" / "accounts" / "acc");
        std::vector<lw::storage::MessageRecord> rows;
        for (int uid = 1; uid <= kRows; ++uid) {
            lw::storage::MessageRecord m;
            m.account_id = "acc";
            m.mailbox_id = kMailbox;
            m.uid = uid;
            m.id = lw::storage::message_id_for(kMailbox, uid);
            m.subject = "A subject of usual length for the list";
            // Every third uid is unread: 3, 6, up to 1998, which makes 666 of the 2000.
            m.seen = uid % 3 != 0;
            rows.push_back(std::move(m));
        }
        if (!Database::open(path()).value().upsert_messages(rows).ok()) std::abort();
    }
    ~Fixture() {
        // Members are destroyed only after this body has run, so the manager is released by hand
        // before its files are deleted.
        storage.reset();
        // With an error code, remove_all reports a failed removal here instead of throwing out of
        // a destructor.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path path() const { return root / "data" / "accounts" / "acc" / "messages.db"; }
};

// Built on the first call and shared by the benchmarks after it. Each one calls this before its
// loop, which keeps the filling of the database out of the timings.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Failed counts arrive as 0 or -1, which never equal kRows, so they are reported as errors too.
void check_count(benchmark::State& state, std::int64_t total) {
    if (total != kRows) state.SkipWithError("wrong count");
}

void BM_CommandDatabaseKept(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // db is destroyed at the end of each iteration, so giving it up is timed along with
        // getting it.
        auto db = f.storage->open_database("acc");
        if (!db.ok()) state.SkipWithError("open failed");
        auto counts = db->count_messages(kMailbox);
        check_count(state, counts.ok() ? counts->total : 0);
    }
}
BENCHMARK(BM_CommandDatabaseKept)->Unit(benchmark::kMicrosecond);

void BM_CommandDatabaseOpenedEachTime(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto db = Database::open(f.path());
        if (!db.ok()) state.SkipWithError("open failed");
        auto counts = db->count_messages(kMailbox);
        check_count(state, counts.ok() ? counts->total : 0);
    }
}
BENCHMARK(BM_CommandDatabaseOpenedEachTime)->Unit(benchmark::kMicrosecond);

// Prepares and finalizes its statement on every call, so both raw benchmarks pay for compiling the
// SQL each time.
std::int64_t raw_count(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*), COALESCE(SUM(CASE WHEN seen = 0 THEN 1 ELSE 0 END), 0) "
                       "FROM messages WHERE mailbox_id = ?1 AND deleted = 0", -1, &stmt, nullptr);
    // SQLITE_STATIC makes SQLite keep the pointer without copying, which holds because kMailbox is
    // a literal that outlives the statement.
    sqlite3_bind_text(stmt, 1, kMailbox, -1, SQLITE_STATIC);
    std::int64_t total = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return total;
}

void BM_RawSqlite3OpenAndCount(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        sqlite3* db = nullptr;
        // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database. SQLite
        // reads the schema only when the first statement needs it, so that cost falls inside
        // raw_count.
        sqlite3_open_v2(f.path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        check_count(state, raw_count(db));
        sqlite3_close_v2(db);
    }
}
BENCHMARK(BM_RawSqlite3OpenAndCount)->Unit(benchmark::kMicrosecond);

void BM_RawSqlite3CountOnAnOpenConnection(benchmark::State& state) {
    Fixture& f = fixture();
    sqlite3* db = nullptr;
    // Opened before the loop, so the schema loaded by the first count stays in memory for the
    // later ones.
    sqlite3_open_v2(f.path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    for (auto _ : state) check_count(state, raw_count(db));
    sqlite3_close_v2(db);
}
BENCHMARK(BM_RawSqlite3CountOnAnOpenConnection)->Unit(benchmark::kMicrosecond);

}  // namespace
