// messages.db as the real sqlite3 tool sees it, and alongside another
// process writing the same file.
#include "log_recorder.hpp"
#include "storage/database/database.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace lw::storage {
namespace {

using namespace std::chrono_literals;

// Each test builds a database in its own temporary folder, runs Database::open on it, then queries
// the file through a separate sqlite3 process. Schema, journal mode and rows are thus checked as
// stored, not through the code that wrote them. The Database handles used for writing are gone
// before the tool reads the results. The last test turns this round: the tool holds a transaction
// open while a thread of this process writes.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Runs the sqlite3 tool on `db` with `sql` as its argument; returns its output.
std::string sqlite3_tool(const std::filesystem::path& db, const std::string& sql) {
    // The SQL sits inside shell double quotes, so it may hold single-quoted literals but no double
    // quote, dollar sign or backtick. Error text joins the output, so a failing query shows up in
    // the caller's comparison.
    std::string command = "sqlite3 " + quoted(db) + " \"" + sql + "\" 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TEST(DatabaseWithSqlite3, NewFile) {
    test::TempDir dir;
    auto path = dir / "messages.db";
    ASSERT_TRUE(Database::open(path).ok());
    EXPECT_EQ(sqlite3_tool(path, "PRAGMA user_version; PRAGMA journal_mode; SELECT name FROM sqlite_master "
                                 "WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name;"),
              "1\nwal\n"
              "idx_attachments_content_id\nidx_attachments_message\nidx_messages_counts\nidx_messages_date\n"
              "idx_messages_mailbox_date\nidx_messages_uid\n");
    // The list is exact and sorted: a table added to the schema has to be added here, wherever it
    // is created.
    EXPECT_EQ(sqlite3_tool(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
              "attachments\nfiltered_arrivals\nmessage_bodies\nmessages\nopened_texts\npage_changes\npage_generations\npop_seen\n"
              "sync_state\n");
}

TEST(DatabaseWithSqlite3, OldFileIsMigratedAndRepairedOnce) {
    test::TempDir dir;
    auto path = dir / "messages.db";
    std::string load = "sqlite3 " + quoted(path) + " < " + LW_SOURCE_DIR "/tests/fixtures/database/old_schema.sql";
    ASSERT_EQ(std::system(load.c_str()), 0);

    // Must exist before open(), which logs the migrations while it runs.
    test::LogRecorder logs;
    auto db = Database::open(path);
    ASSERT_TRUE(db.ok()) << db.error().full();
    // Assigning an error destroys the Database held in the result, so the tool reads the file
    // after our handle is gone.
    db = Error("closed");
    // Order and number both count: eight added columns, then the moved locations, the dropped
    // indexes and the repaired names.
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "Applied schema migration: ALTER TABLE messages ADD COLUMN priority INTEGER",
                  "Applied schema migration: ALTER TABLE messages ADD COLUMN forwarded INTEGER NOT NULL DEFAULT 0",
                  "Applied schema migration: ALTER TABLE messages ADD COLUMN redirected INTEGER NOT NULL DEFAULT 0",
                  "Applied schema migration: ALTER TABLE messages ADD COLUMN list_id TEXT",
                  "Applied schema migration: ALTER TABLE messages ADD COLUMN list_unsubscribe TEXT",
                  "Applied schema migration: ALTER TABLE messages ADD COLUMN delivered_to TEXT",
                  "Applied schema migration: ALTER TABLE messages ADD COLUMN auth_results TEXT",
                  "Applied schema migration: ALTER TABLE messages ADD COLUMN return_path TEXT",
                  "Moved 2 stored message locations to their own table",
                  "Dropped the unused index idx_messages_account",
                  "Dropped the unused index idx_messages_mailbox",
                  "Repaired 2 sender names stored with iCloud's quoting",
              }));
    EXPECT_EQ(sqlite3_tool(path, "PRAGMA user_version; PRAGMA journal_mode;"), "1\nwal\n");
    // The repair touches from_name only, not updated_at.
    EXPECT_EQ(sqlite3_tool(path, "SELECT uid, from_name, forwarded, redirected, priority IS NULL, updated_at "
                                 "FROM messages ORDER BY uid;"),
              "1|Doe, Jane|0|0|1|2024-03-01 10:00:00\n"
              "2|Doe, Jane|0|0|1|2024-03-01 10:00:00\n"
              "3|\"\"|0|0|1|2024-03-01 10:00:00\n"
              "4|Jane \"JJ\" Doe|0|0|1|2024-03-01 10:00:00\n");
    // Six is also the number of indexes a new file gets, so the migrated file has neither lost one
    // nor kept the two dropped ones.
    EXPECT_EQ(sqlite3_tool(path, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%';"
                                 "SELECT COUNT(*) FROM sqlite_master WHERE name = 'pop_seen';"),
              "6\n1\n");
    // The locations left the message rows for their own table.
    EXPECT_EQ(sqlite3_tool(path, "SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name LIKE 'mbox_%';"
                                 "SELECT uid, mbox_offset, mbox_length FROM messages JOIN message_bodies "
                                 "ON message_row = messages.rowid ORDER BY uid;"),
              "0\n1|0|120\n2|172|80\n");

    // The old rows read as records, locations intact.
    logs.clear();
    auto again = Database::open(path);
    ASSERT_TRUE(again.ok()) << again.error().full();
    // A second open logs nothing, which shows that no migration or repair runs twice.
    EXPECT_TRUE(logs.messages().empty());
    auto first = again->get_message("work:INBOX:1").value();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->from_name, "Doe, Jane");
    EXPECT_EQ(first->location(), (mbox::Location{0, 120}));
    EXPECT_EQ(again->get_message("work:INBOX:2").value()->location(), (mbox::Location{172, 80}));
    // Only two locations were moved, for uids 1 and 2, so this row has no entry to join and reads
    // as no location.
    EXPECT_EQ(again->get_message("work:INBOX:3").value()->location(), std::nullopt);
    EXPECT_TRUE(first->seen);
    // Four rows less the two with a location leaves two.
    EXPECT_EQ(again->count_messages_without_bodies("work:INBOX").value(), 2u);
}

// The sqlite3 tool holds the write lock; our writer waits for it instead of failing.
TEST(DatabaseWithSqlite3, SecondWriterWaitsForTheFirst) {
    test::TempDir dir;
    auto path = dir / "messages.db";
    ASSERT_TRUE(Database::open(path).ok());

    std::string command = "sqlite3 " + quoted(path) + " > /dev/null 2>&1";
    // Opened for writing, so the commands can be sent in two parts and the transaction stays open
    // between them.
    FILE* tool = ::popen(command.c_str(), "w");
    ASSERT_NE(tool, nullptr);
    // The tool waits too, should the probe below hold the lock at that instant.
    std::fputs(".timeout 5000\nBEGIN IMMEDIATE;\nINSERT INTO sync_state (id, account_id, mailbox_path) VALUES "
               "('work:INBOX', 'work', 'INBOX');\n",
               tool);
    // Without the flush the commands could stay in our buffer, and the tool would never take the
    // lock.
    std::fflush(tool);

    // Wait until the tool holds the lock: a writer that does not wait is refused.
    auto probe = sqlite::Connection::open(path).value();
    ASSERT_TRUE(probe.set_busy_timeout(0ms).ok());
    bool locked = false;
    // At most 500 tries 10 ms apart, so about five seconds before the test gives up.
    for (int i = 0; i < 500 && !locked; ++i) {
        {
            // Immediate asks for the write lock at once; a deferred transaction would begin
            // happily while the tool holds it. The inner scope ends the transaction before the
            // sleep, leaving the tool free to take the lock.
            auto tx = probe.begin(sqlite::Begin::Immediate);  // released at once when it succeeds
            locked = !tx.ok() && tx.error().message() == "database is locked";
        }
        if (!locked) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(locked) << "the sqlite3 tool did not take the write lock";

    std::atomic<bool> done = false;
    // Starts as an error, so the test cannot pass unless the thread stores a success.
    Result<void> written = Error("not run");
    auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration waited{};
    std::thread writer([&] {
        // Opening reads only; the write is what has to wait.
        auto db = Database::open(path);
        if (!db) {
            written = std::move(db).error();
        } else {
            MessageRecord m;
            m.id = "work:INBOX:1";
            m.account_id = "work";
            m.mailbox_id = "work:INBOX";
            m.uid = 1;
            written = db->upsert_message(m);
        }
        waited = std::chrono::steady_clock::now() - started;
        done = true;
    });
    std::this_thread::sleep_for(800ms);
    // Read while the thread is still running, hence the atomic.
    EXPECT_FALSE(done) << "the write went through while another process held the lock";
    std::fputs("COMMIT;\n.quit\n", tool);
    ::pclose(tool);
    // Result and waiting time are plain variables, so they may be read only after the join.
    writer.join();
    EXPECT_TRUE(written.ok()) << written.error().full();
    // The clock started before the 800 ms sleep and COMMIT is sent after it, so a write that
    // waited for the lock cannot have taken less.
    EXPECT_GE(waited, 800ms);
    EXPECT_EQ(sqlite3_tool(path, "SELECT COUNT(*) FROM sync_state; SELECT id FROM messages;"), "1\nwork:INBOX:1\n");
}

}  // namespace
}  // namespace lw::storage
