// Opening messages.db: schema, migrations, the one-time repair, file modes.
#include "database_probe.hpp"
#include "log_recorder.hpp"
#include "storage/database/database.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace lw::storage {
namespace {

// Collects the first column of each row in the order the query gives, so callers that compare with
// a fixed list sort in SQL.
std::vector<std::string> strings(sqlite::Connection& c, const sqlite::Sql& sql) {
    auto s = c.prepare(sql).value();
    std::vector<std::string> out;
    while (s.step().value()) out.push_back(s.get<std::string>(0).value());
    return out;
}

std::int64_t user_version(Database& db) {
    return DatabaseProbe::connection(db).query_value<std::int64_t>("PRAGMA user_version").value().value();
}

TEST(DatabaseOpen, NewFileHasTheWholeSchema) {
    test::TempDir dir;
    test::LogRecorder logs;
    auto db = Database::open(dir / "messages.db");
    ASSERT_TRUE(db.ok()) << db.error().full();
    auto& c = DatabaseProbe::connection(*db);
    // The list is exact, so a table added to the schema has to be added here, in alphabetical
    // order.
    EXPECT_EQ(strings(c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::string>{"attachments", "filtered_arrivals", "message_bodies", "messages", "opened_texts",
                                        "page_changes", "page_generations", "pop_seen", "sync_state"}));
    // The name filter leaves out the indexes SQLite makes by itself for primary keys, which are
    // called sqlite_autoindex_ and so on.
    EXPECT_EQ(strings(c, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
              (std::vector<std::string>{"idx_attachments_content_id", "idx_attachments_message", "idx_messages_counts",
                                        "idx_messages_date", "idx_messages_mailbox_date", "idx_messages_uid"}));
    EXPECT_EQ(c.query_value<std::string>("PRAGMA journal_mode").value(), "wal");
    // SQLite keeps this setting per connection and not in the file, so each open has to switch it
    // on again; the same goes for synchronous. The journal mode, in contrast, is stored in the
    // file.
    EXPECT_EQ(c.query_value<std::int64_t>("PRAGMA foreign_keys").value(), 1);
    EXPECT_EQ(c.query_value<std::int64_t>("PRAGMA synchronous").value(), 1);  // NORMAL
    // A new file gets the version the sender repair leaves behind, so later opens have no repair
    // to do.
    EXPECT_EQ(user_version(*db), 1);
    EXPECT_TRUE(db->get_all_messages().value().empty());
    // The recorder was set up before the open, so a migration or repair wrongly run on a fresh
    // file would show here.
    EXPECT_TRUE(logs.messages().empty());

    // Opening again changes nothing and logs nothing.
    auto again = Database::open(dir / "messages.db");
    ASSERT_TRUE(again.ok()) << again.error().full();
    EXPECT_EQ(user_version(*again), 1);
    EXPECT_TRUE(logs.messages().empty());
}

TEST(DatabaseOpen, MissingFolderFails) {
    test::TempDir dir;
    auto path = dir / "accounts" / "work" / "messages.db";
    auto db = Database::open(path);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().full(), "unable to open database file: " + path.string());
    // The failed open must not have made even the first of the missing folders.
    EXPECT_FALSE(std::filesystem::exists(dir / "accounts"));
}

TEST(DatabaseOpen, FilesAreOwnerOnlyWhateverTheUmask) {
    // Umask 0000 would let through whatever mode the file is created with, and 0277 takes away the
    // owner's own write bit: 0600 would become 0400. The result can only be 0600 for all four if
    // the mode is set outright and not left to creation.
    for (mode_t mask : {0000, 0022, 0077, 0277}) {
        test::TempDir dir;
        // The umask belongs to the whole process, so it is put back directly after the open,
        // before an assertion could leave the test.
        mode_t old = ::umask(mask);
        auto db = Database::open(dir / "messages.db");
        ::umask(old);
        ASSERT_TRUE(db.ok()) << db.error().full();
        // The -wal and -shm files exist only while the database is open, so db has to stay alive
        // through these checks.
        for (const char* name : {"messages.db", "messages.db-wal", "messages.db-shm"}) {
            struct stat st {};
            ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
            // The mask 07777 also covers the setuid, setgid and sticky bits, which must be clear.
            EXPECT_EQ(st.st_mode & 07777, 0600u) << name << " with umask " << mask;
        }
    }
}

TEST(DatabaseOpen, OldFileGainsItsColumns) {
    test::TempDir dir;
    {
        // The current table without priority, forwarded and return_path.
        auto c = sqlite::Connection::open(dir / "messages.db").value();
        // Written through a bare connection, since Database::open would bring the schema up to
        // date at once. The connection closes at the end of the block, before the file is opened
        // for the test.
        ASSERT_TRUE(c.execute_batch(
                         "CREATE TABLE messages (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, mailbox_id TEXT NOT "
                         "NULL, uid INTEGER, message_id TEXT, in_reply_to TEXT, references_header TEXT, from_name "
                         "TEXT, from_email TEXT, to_addresses TEXT, cc_addresses TEXT, subject TEXT, date TEXT, "
                         "date_timestamp INTEGER, size INTEGER, seen INTEGER DEFAULT 0, flagged INTEGER DEFAULT 0, "
                         "answered INTEGER DEFAULT 0, deleted INTEGER DEFAULT 0, draft INTEGER DEFAULT 0, "
                         "has_attachments INTEGER DEFAULT 0, is_encrypted INTEGER DEFAULT 0, is_signed INTEGER "
                         "DEFAULT 0, redirected INTEGER NOT NULL DEFAULT 0, snippet TEXT, list_id TEXT, "
                         "list_unsubscribe TEXT, delivered_to TEXT, auth_results TEXT, mbox_offset INTEGER, "
                         "mbox_length INTEGER, created_at TEXT DEFAULT CURRENT_TIMESTAMP, updated_at TEXT DEFAULT "
                         "CURRENT_TIMESTAMP);"
                         "INSERT INTO messages (id, account_id, mailbox_id, uid, subject) VALUES ('a:INBOX:1', 'a', "
                         "'a:INBOX', 1, 'Old')")
                        .ok());
        // The record of what filters moved, before it kept sizes and new mail.
        ASSERT_TRUE(c.execute_batch("CREATE TABLE filtered_arrivals (mailbox_id TEXT NOT NULL, uid_validity INTEGER, "
                                    "uid INTEGER, message_id TEXT);"
                                    "INSERT INTO filtered_arrivals VALUES ('a:Archive', 7, 3, 'm@x')")
                        .ok());
    }
    test::LogRecorder logs;
    auto db = Database::open(dir / "messages.db");
    ASSERT_TRUE(db.ok()) << db.error().full();
    // Each missing column is added by one statement and logged once, first those of messages, then
    // those of filtered_arrivals. A column added NOT NULL needs a default, because SQLite has to
    // give the existing rows a value.
    EXPECT_EQ(logs.starting_with("Applied schema migration: "),
              (std::vector<std::string>{
                  "Applied schema migration: ALTER TABLE messages ADD COLUMN priority INTEGER",
                  "Applied schema migration: ALTER TABLE messages ADD COLUMN forwarded INTEGER NOT NULL DEFAULT 0",
                  "Applied schema migration: ALTER TABLE messages ADD COLUMN return_path TEXT",
                  "Applied schema migration: ALTER TABLE filtered_arrivals ADD COLUMN size INTEGER",
                  "Applied schema migration: ALTER TABLE filtered_arrivals ADD COLUMN new_mail INTEGER NOT NULL "
                  "DEFAULT 1",
              }));
    // A filter's record stays new mail where it went, as it was.
    auto arrivals = db->filtered_arrivals("a:Archive");
    ASSERT_TRUE(arrivals.ok()) << arrivals.error().full();
    // The old row gets no size and, through DEFAULT 1, counts as new mail. Its id is 1 although
    // the old table had no id column of its own.
    EXPECT_EQ(*arrivals, (std::vector<FilteredArrival>{{1, "a:Archive", 7, 3, "m@x", std::nullopt, true}}));
    // The id of 0 passed in is not stored: the record comes back as number 2.
    ASSERT_TRUE(db->record_filtered_arrival({0, "a:Archive", std::nullopt, std::nullopt, "n@x", 120, false}).ok());
    // The second argument asks for records after that id, so record 1 is left out and only the new
    // one is returned.
    EXPECT_EQ(db->filtered_arrivals("a:Archive", 1).value(),
              (std::vector<FilteredArrival>{{2, "a:Archive", std::nullopt, std::nullopt, "n@x", 120, false}}));
    auto old = db->get_message("a:INBOX:1");
    ASSERT_TRUE(old.ok()) << old.error().full();
    ASSERT_TRUE(old->has_value());
    EXPECT_EQ((*old)->subject, "Old");
    EXPECT_FALSE((*old)->forwarded);
    // The column was added without a default, so the old row holds NULL and reads as unset, unlike
    // forwarded, which reads as false.
    EXPECT_EQ((*old)->priority, std::nullopt);
    EXPECT_EQ((*old)->return_path, std::nullopt);
}

// Older files keep each location in two columns of the message row, with
// an index of the rows without one (in its oldest form, which also took a
// stored empty message for one still waiting). The next open moves every
// location to message_bodies and drops the columns and the index, once;
// every message reads as it did.
TEST(DatabaseOpen, LocationsInTheMessageRowMoveToTheirOwnTableOnce) {
    test::TempDir dir;
    struct Row {
        std::int64_t uid;
        std::optional<std::int64_t> offset;
        std::optional<std::int64_t> length;
        std::optional<mbox::Location> read_back;
    };
    // A location needs both numbers. Offset 0 and length 0 are real values, not signs of absence,
    // so uids 1 and 2 have a location, while uid 4, with an offset only, has none.
    const Row rows[] = {
        {1, 0, 120, mbox::Location{0, 120}},
        {2, 172, 0, mbox::Location{172, 0}},  // a stored empty message
        {3, std::nullopt, std::nullopt, std::nullopt},
        {4, 300, std::nullopt, std::nullopt},  // half a location is none
        {5, 500, 80, mbox::Location{500, 80}},
    };
    {
        // The file is first built with the current schema and then turned back by SQL into the
        // older layout, so that the next open has something to move.
        auto db = Database::open(dir / "messages.db").value();
        for (const Row& r : rows) {
            MessageRecord m;
            m.account_id = "a";
            m.mailbox_id = "a:INBOX";
            m.uid = r.uid;
            m.id = message_id_for(m.mailbox_id, r.uid);
            m.subject = "Message " + std::to_string(r.uid);
            ASSERT_TRUE(db.upsert_message(m).ok());
        }
        // Written again: its rowid is no longer in UID order.
        ASSERT_TRUE(db.delete_message("a:INBOX:1").ok());
        MessageRecord again;
        again.account_id = "a";
        again.mailbox_id = "a:INBOX";
        again.uid = 1;
        again.id = "a:INBOX:1";
        ASSERT_TRUE(db.upsert_message(again).ok());
        auto& c = DatabaseProbe::connection(db);
        // The newer table goes together with its trigger, then the two columns and the index come
        // back. The index condition includes mbox_length = 0, so it lists uid 2 although that
        // message is stored.
        ASSERT_TRUE(c.execute_batch("DROP TRIGGER messages_drop_body; DROP TABLE message_bodies;"
                                    "ALTER TABLE messages ADD COLUMN mbox_offset INTEGER;"
                                    "ALTER TABLE messages ADD COLUMN mbox_length INTEGER;"
                                    "CREATE INDEX idx_messages_without_body ON messages(mailbox_id, uid) WHERE uid "
                                    "IS NOT NULL AND (mbox_offset IS NULL OR mbox_length IS NULL OR mbox_length = 0)")
                        .ok());
        // An unset optional is bound as NULL, which gives uid 3 no location and uid 4 half of one.
        for (const Row& r : rows)
            ASSERT_TRUE(c.execute("UPDATE messages SET mbox_offset = ?1, mbox_length = ?2 WHERE uid = ?3", r.offset,
                                  r.length, r.uid)
                            .ok());
    }
    test::LogRecorder logs;
    auto db = Database::open(dir / "messages.db");
    ASSERT_TRUE(db.ok()) << db.error().full();
    // Three are moved: uids 1, 2 and 5. The half location of uid 4 is not counted.
    EXPECT_EQ(logs.starting_with("Moved "),
              std::vector<std::string>{"Moved 3 stored message locations to their own table"});
    auto& c = DatabaseProbe::connection(*db);
    EXPECT_EQ(strings(c, "SELECT name FROM pragma_table_info('messages') WHERE name LIKE 'mbox_%'"),
              std::vector<std::string>{});
    EXPECT_EQ(strings(c, "SELECT name FROM sqlite_master WHERE name = 'idx_messages_without_body'"),
              std::vector<std::string>{});
    for (const Row& r : rows) {
        auto m = db->get_message(message_id_for("a:INBOX", r.uid)).value();
        ASSERT_TRUE(m.has_value()) << r.uid;
        EXPECT_EQ(m->location(), r.read_back) << r.uid;
        // Only uid 1 has no subject, as it was written again without one.
        EXPECT_EQ(m->subject, r.uid == 1 ? std::nullopt : std::optional<std::string>("Message " + std::to_string(r.uid)));
    }
    // Uids 3 and 4 are waiting. The stored empty message, uid 2, is not, even though the old index
    // listed it.
    EXPECT_EQ(db->count_messages_without_bodies("a:INBOX").value(), 2u);
    std::vector<std::uint32_t> pending;
    const auto listed = db->messages_without_bodies("a:INBOX", 0);
    ASSERT_TRUE(listed.ok()) << listed.error().full();
    for (const PendingBody& p : *listed) pending.push_back(p.uid);
    // The highest uid comes first.
    EXPECT_EQ(pending, (std::vector<std::uint32_t>{4, 3}));
    // The end is the largest offset plus length among the stored locations: 0 + 120, 172 + 0 and
    // 500 + 80, so 580. The lone offset of uid 4 plays no part.
    EXPECT_EQ(db->stored_end("a:INBOX").value(), 580u);

    auto again = Database::open(dir / "messages.db");
    ASSERT_TRUE(again.ok());
    // The recorder still holds the line from the first open, so a size of 1 means the second open
    // moved nothing.
    EXPECT_EQ(logs.starting_with("Moved ").size(), 1u);
}

// Files made by earlier versions carry four indexes no query reads; they go
// on the next open, once, and the rows stay.
TEST(DatabaseOpen, IndexesNoQueryReadsAreDroppedOnce) {
    test::TempDir dir;
    {
        auto db = Database::open(dir / "messages.db").value();
        MessageRecord m;
        m.id = "a:INBOX:1";
        m.account_id = "a";
        m.mailbox_id = "a:INBOX";
        m.uid = 1;
        m.subject = "Kept";
        ASSERT_TRUE(db.upsert_message(m).ok());
        // The current schema does not make these indexes, so they are added by hand to stand for
        // an older file.
        ASSERT_TRUE(DatabaseProbe::connection(db)
                        .execute_batch("CREATE INDEX idx_messages_account ON messages(account_id);"
                                       "CREATE INDEX idx_messages_mailbox ON messages(mailbox_id);"
                                       "CREATE INDEX idx_messages_message_id ON messages(message_id);"
                                       "CREATE INDEX idx_messages_seen ON messages(mailbox_id, seen);")
                        .ok());
    }
    test::LogRecorder logs;
    auto db = Database::open(dir / "messages.db");
    ASSERT_TRUE(db.ok()) << db.error().full();
    EXPECT_EQ(logs.starting_with("Dropped the unused index "),
              (std::vector<std::string>{"Dropped the unused index idx_messages_account",
                                        "Dropped the unused index idx_messages_mailbox",
                                        "Dropped the unused index idx_messages_message_id",
                                        "Dropped the unused index idx_messages_seen"}));
    // The exact list guards the other side as well: the four indexes still in use must survive the
    // clean-up.
    EXPECT_EQ(strings(DatabaseProbe::connection(*db),
                      "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_messages_%' ORDER BY name"),
              (std::vector<std::string>{"idx_messages_counts", "idx_messages_date", "idx_messages_mailbox_date",
                                        "idx_messages_uid"}));
    auto kept = db->get_message("a:INBOX:1");
    ASSERT_TRUE(kept.ok() && kept->has_value());
    EXPECT_EQ((*kept)->subject, "Kept");
    EXPECT_EQ(db->get_mailbox_uids("a:INBOX").value(), std::vector<std::int64_t>{1});
    auto again = Database::open(dir / "messages.db");
    ASSERT_TRUE(again.ok());
    // Still the four lines from the first open; a second round of dropping would make eight.
    EXPECT_EQ(logs.starting_with("Dropped the unused index ").size(), 4u);
}

// Builds files whose sender names await repair and reads the names back. write_old_file numbers
// the rows from uid 1 in the order given, and names sorts by uid, so the result can be compared
// with the input index by index. Its assertions leave only the helper, not the test that called
// it.
class SenderRepair : public ::testing::Test {
protected:
    // A file as an older version left it: the rows and user_version 0.
    void write_old_file(const std::vector<std::optional<std::string>>& names, std::int64_t version) {
        // This open already brings the file to the current version, so the wanted version is
        // written last, after the rows. The connection closes on return, and the test's own open
        // then meets the file as set up.
        auto db = Database::open(path_).value();
        int uid = 0;
        for (const auto& name : names) {
            MessageRecord m;
            m.account_id = "a";
            m.mailbox_id = "a:INBOX";
            m.uid = ++uid;
            m.id = message_id_for(m.mailbox_id, uid);
            m.from_name = name;
            ASSERT_TRUE(db.upsert_message(m).ok());
        }
        ASSERT_TRUE(DatabaseProbe::connection(db).execute_batch(version == 0 ? sqlite::Sql("PRAGMA user_version = 0")
                                                               : sqlite::Sql("PRAGMA user_version = 5"))
                        .ok());
    }
    // Keeps NULL apart from an empty name, as the repair must leave a missing name missing.
    std::vector<std::optional<std::string>> names(Database& db) {
        std::vector<std::optional<std::string>> out;
        auto s = DatabaseProbe::connection(db).prepare("SELECT from_name FROM messages ORDER BY uid").value();
        while (s.step().value()) out.push_back(s.get<std::optional<std::string>>(0).value());
        return out;
    }
    // Has to stay above path_, which is initialised from it: members are set up in the order they
    // are declared.
    test::TempDir dir_;
    std::filesystem::path path_ = dir_ / "messages.db";
};

TEST_F(SenderRepair, UnwrapsQuotedNamesOnce) {
    struct Case {
        std::optional<std::string> stored;
        std::optional<std::string> repaired;
    };
    // Two levels, traced: the stored \"Bo\\\"Ek\" loses one layer of backslashes and becomes
    // "Bo\"Ek", then loses its outer quotes and the inner escape and becomes Bo"Ek. A name changes
    // only if quotes wrap the whole of it and something is left inside.
    const Case cases[] = {
        {R"(\"Doe, Jane\")", "Doe, Jane"},
        {R"("Doe, Jane")", "Doe, Jane"},
        {R"("")", R"("")"},                            // nothing left: unchanged
        {R"(Jane "JJ" Doe)", R"(Jane "JJ" Doe)"},      // not wrapped: unchanged
        {"  \"Ann Lee\" \t", "Ann Lee"},               // white space around the quotes
        {R"("Ann \"The\" Lee")", R"(Ann "The" Lee)"},  // escapes inside
        {R"(\"Bo\\\"Ek\")", R"(Bo"Ek)"},               // two levels of escaping
        {R"(")", R"(")"},                              // one quote alone
        {"Plain Name", "Plain Name"},
        {std::nullopt, std::nullopt},
    };
    std::vector<std::optional<std::string>> stored;
    for (const auto& c : cases) stored.push_back(c.stored);
    write_old_file(stored, 0);

    test::LogRecorder logs;
    auto db = Database::open(path_);
    ASSERT_TRUE(db.ok()) << db.error().full();
    auto after = names(*db);
    ASSERT_EQ(after.size(), std::size(cases));
    for (std::size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(after[i], cases[i].repaired) << "stored: " << cases[i].stored.value_or("NULL");
    // Five rows change: both forms of Doe, Jane, then Ann Lee with the white space, Ann "The" Lee
    // and Bo"Ek. Rows left as they were are not counted.
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"Repaired 5 sender names stored with iCloud's quoting"});
    EXPECT_EQ(user_version(*db), 1);

    // Never again: a quoted name written later stays as it is.
    ASSERT_TRUE(DatabaseProbe::connection(*db).execute("UPDATE messages SET from_name = ?1 WHERE uid = 1", "\"Q\"").ok());
    logs.clear();
    auto again = Database::open(path_);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(names(*again)[0], "\"Q\"");
    EXPECT_TRUE(logs.messages().empty());
}

TEST_F(SenderRepair, SpecimenFromTheFieldCountsTwo) {
    write_old_file({R"(\"Doe, Jane\")", R"("Doe, Jane")", R"("")", R"(Jane "JJ" Doe)"}, 0);
    test::LogRecorder logs;
    auto db = Database::open(path_).value();
    EXPECT_EQ(names(db), (std::vector<std::optional<std::string>>{"Doe, Jane", "Doe, Jane", R"("")", R"(Jane "JJ" Doe)"}));
    // Only the two wrapped names count; the empty pair of quotes and the quoted nickname inside a
    // name are left alone.
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"Repaired 2 sender names stored with iCloud's quoting"});
}

TEST_F(SenderRepair, NothingToRepairStillMarksTheFile) {
    write_old_file({"Plain"}, 0);
    test::LogRecorder logs;
    auto db = Database::open(path_).value();
    // The version is raised even when no name changed, or each later open would go through all the
    // names again. The log stays empty, since a line is written only when something was repaired.
    EXPECT_EQ(user_version(db), 1);
    EXPECT_TRUE(logs.messages().empty());
}

TEST_F(SenderRepair, LaterVersionIsLeftAlone) {
    // The name would be unwrapped at version 0, so it shows that the repair is skipped for a
    // higher version.
    write_old_file({R"("Doe, Jane")"}, 5);
    auto db = Database::open(path_).value();
    EXPECT_EQ(names(db), (std::vector<std::optional<std::string>>{R"("Doe, Jane")"}));
    // The number is not lowered to 1 either, so the file keeps the mark it came with.
    EXPECT_EQ(user_version(db), 5);
}

}  // namespace
}  // namespace lw::storage
