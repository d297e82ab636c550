// The queries of messages.db and their edge cases.
#include "database_probe.hpp"
#include "log_recorder.hpp"
#include "storage/database/database.hpp"
#include "storage/database/page_order.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <span>

namespace lw::storage {
namespace {

// Mailbox ids start with the account id and a colon, matching the account_id "acc" that message()
// sets. A message id adds a colon and the UID, so the row with UID 2 here is "acc:INBOX:2". The
// raw SQL and triggers below spell such ids out and depend on this form.
constexpr const char* kInbox = "acc:INBOX";
constexpr const char* kSent = "acc:Sent";

// Builds the smallest record that can be stored: everything not set here keeps its default, so
// tests can compare whole records and change just the fields they are about. Without a UID the id
// is the mailbox id plus ":local", which means a mailbox can hold one such row; a second put() of
// it would update the first.
MessageRecord message(std::string mailbox, std::optional<std::int64_t> uid) {
    MessageRecord m;
    m.account_id = "acc";
    m.mailbox_id = std::move(mailbox);
    m.uid = uid;
    // Reads m.mailbox_id and not the parameter, which has been moved from by now.
    m.id = uid ? message_id_for(m.mailbox_id, *uid) : m.mailbox_id + ":local";
    return m;
}

// Gives each test its own directory and an open database in it. Tests act through db_ and, where
// the public calls cannot show or cause something, through DatabaseProbe::connection(), which runs
// raw SQL on the same connection, so both see the same uncommitted state.
class DatabaseQueries : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against an empty
    // db_.
    void SetUp() override {
        auto opened = Database::open(dir_ / "messages.db");
        ASSERT_TRUE(opened.ok()) << opened.error().full();
        db_.emplace(std::move(opened).value());
    }
    // The assertion ends this helper but not the calling test, which goes on after a failed write.
    // Since it is an upsert, a second put() under the same id updates the row by the upsert's own
    // rules and does not replace it; a test that needs a fresh row has to delete it first.
    void put(const MessageRecord& m) { ASSERT_TRUE(db_->upsert_message(m).ok()); }
    // Returns a value, so it can use EXPECT but not ASSERT. For an id without a row it records a
    // failure and hands back a default record, and the comparison in the test then usually fails
    // as well.
    MessageRecord get(const std::string& id) {
        auto m = db_->get_message(id);
        EXPECT_TRUE(m.ok()) << m.error().full();
        EXPECT_TRUE(m->has_value()) << id;
        return m->value_or(MessageRecord{});
    }
    // Unwraps twice: value() opens the result of the query and the star opens the optional, which
    // is empty when no row matched. Call it for stored ids alone.
    std::string updated_at(const std::string& id) {
        return *DatabaseProbe::connection(*db_).query_value<std::string>("SELECT updated_at FROM messages WHERE id = ?1", id).value();
    }
    // Sets the row's time to a fixed moment long past. A later write that stamps the row then
    // shows as a different text however soon it follows, and a write that leaves the row alone
    // shows as the same one; no test has to wait for the clock.
    void age(const std::string& id) {
        ASSERT_TRUE(DatabaseProbe::connection(*db_)
                        .execute("UPDATE messages SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1", id)
                        .ok());
    }

    // The ways a row goes, each taking INBOX's UID 2 (and maybe others).
    struct Removal {
        const char* name;
        // Tells whether the call succeeded, not how many rows went. Tests check the effect
        // themselves.
        std::function<bool()> remove;
    };
    // The first two ways take one row and leave UID 1 in place, the third empties the mailbox, so
    // callers must not count on UID 1 afterwards. The lambdas hold this, so the list must not
    // outlive the fixture.
    std::vector<Removal> removals_of_uid_2() {
        return {
            {"delete_message", [this] { return db_->delete_message(message_id_for(kInbox, 2)).ok(); }},
            {"delete_messages", [this] {
                 const std::string ids[] = {message_id_for(kInbox, 2)};
                 return db_->delete_messages(ids).ok();
             }},
            {"delete_messages_for_mailbox", [this] { return db_->delete_messages_for_mailbox(kInbox).ok(); }},
        };
    }

    // Declared before db_ and so destroyed after it: the connection closes while its directory
    // still exists.
    test::TempDir dir_;
    // An optional because the database comes out of a factory that can fail, and because a test
    // may close it with reset() and open the same file again.
    std::optional<Database> db_;
};

// Sets the fields to values other than their defaults and compares whole records, so a column that
// the write or the read leaves out comes back as its default and breaks the equality. A field
// added to the record needs a value here too, or its loss would go unnoticed.
TEST_F(DatabaseQueries, RecordRoundTripsEveryField) {
    MessageRecord m = message(kInbox, 7);
    m.message_id = "<x@example.org>";
    m.in_reply_to = "<w@example.org>";
    m.references_header = "<v@example.org> <w@example.org>";
    m.from_name = "Ann Lee";
    m.from_email = "ann@example.org";
    m.to_addresses = R"([{"name":null,"email":"me@example.org"}])";
    m.cc_addresses = "[]";
    m.subject = "Hello";
    m.date = "Mon, 05 Jan 2026 09:03:07 +0000";
    // The same moment as the date text: 1767571200 is midnight UTC on 5 January 2026, and 9 hours,
    // 3 minutes and 7 seconds add 32587.
    m.date_timestamp = 1767603787;
    m.size = 1234;
    m.seen = m.flagged = m.answered = m.deleted = m.draft = true;
    m.has_attachments = m.is_encrypted = m.is_signed = m.forwarded = m.redirected = true;
    m.priority = 1;
    m.snippet = "Hi there";
    m.list_id = "<list.example.org>";
    m.list_unsubscribe = "<mailto:leave@example.org>";
    m.delivered_to = "me@example.org";
    m.auth_results = "mx.example.org; dkim=pass";
    m.return_path = "<bounce@example.org>";
    m.mbox_offset = 44;
    m.mbox_length = 1234;
    put(m);
    EXPECT_EQ(get(m.id), m);
    // The counterpart with nearly everything unset: optional fields must come back absent, not as
    // an empty text or a zero.
    put(message(kInbox, 8));
    EXPECT_EQ(get(message_id_for(kInbox, 8)), message(kInbox, 8));
    EXPECT_EQ(db_->get_all_messages().value().size(), 2u);
}

// Two levels have to be told apart: the result says whether the query worked, the optional inside
// whether there was a row. Callers that treat an unknown id as a failure would break on rows
// deleted in the meantime.
TEST_F(DatabaseQueries, UnknownIdIsAbsentNotAnError) {
    auto m = db_->get_message("acc:INBOX:404");
    ASSERT_TRUE(m.ok());
    EXPECT_FALSE(m->has_value());
    // Changing or deleting what is not there is no error either.
    EXPECT_TRUE(db_->set_status("acc:INBOX:404", {.seen = true}).ok());
    EXPECT_TRUE(db_->update_priority("acc:INBOX:404", 1).ok());
    EXPECT_TRUE(db_->delete_message("acc:INBOX:404").ok());
    // The mailbox-wide calls return the number of rows they touched, so a mailbox without rows
    // gives a successful 0.
    EXPECT_EQ(db_->delete_messages_for_mailbox("acc:Nothing").value(), 0u);
    EXPECT_EQ(db_->mark_mailbox_read("acc:Nothing").value(), 0u);
}

// Puts values of the wrong type into the columns with raw SQL, which SQLite's flexible typing lets
// through, and expects the read to fail with the column's number and name instead of converting
// the value silently.
TEST_F(DatabaseQueries, WrongStoredTypeFailsNamingTheColumn) {
    put(message(kInbox, 1));
    struct Case {
        sqlite::Sql corruption;
        const char* error;
    };
    // The last case fills the location table and not the message row: offset 0 is a proper
    // integer, while 1.5 has no integer form and stays a real number. It shows that the location
    // columns are read as part of the same record, numbered after the message's own.
    const Case cases[] = {
        {"UPDATE messages SET seen = 'yes'", "Could not read column 15 (seen): expected an integer, found text"},
        {"UPDATE messages SET seen = NULL", "Could not read column 15 (seen): expected an integer, found NULL"},
        {"UPDATE messages SET subject = x'00'", "Could not read column 11 (subject): expected text, found a blob"},
        {"INSERT INTO message_bodies SELECT rowid, 0, 1.5 FROM messages",
         "Could not read column 33 (mbox_length): expected an integer, found a real number"},
    };
    for (const auto& c : cases) {
        // Puts the earlier case's damage right first, so that each round has a single bad value.
        // Otherwise a leftover in seen, column 15, could be reported in place of the one expected
        // in column 33.
        ASSERT_TRUE(DatabaseProbe::connection(*db_)
                        .execute_batch("UPDATE messages SET seen = 0, subject = NULL; DELETE FROM message_bodies")
                        .ok());
        ASSERT_TRUE(DatabaseProbe::connection(*db_).execute_batch(c.corruption).ok());
        auto one = db_->get_message(message_id_for(kInbox, 1));
        ASSERT_FALSE(one.ok()) << c.corruption.text();
        EXPECT_EQ(one.error().message(), c.error);
        // One unreadable row fails the whole listing; it is not skipped, so a caller cannot
        // mistake a partial list for a complete one.
        auto all = db_->get_all_messages();
        ASSERT_FALSE(all.ok());
        EXPECT_EQ(all.error().message(), c.error);
    }
}

// Writes a second version of a stored row and checks field by field which side wins: the stored
// value for location (when none comes), redirected and header fields, the incoming one for flags,
// priority, draft and forwarded.
TEST_F(DatabaseQueries, UpsertKeepsWhatASyncDoesNotKnow) {
    MessageRecord stored = message(kInbox, 1);
    stored.subject = "Original";
    stored.from_name = "Ann";
    stored.snippet = "First words";
    stored.mbox_offset = 100;
    stored.mbox_length = 200;
    stored.redirected = true;
    stored.forwarded = true;
    put(stored);

    struct Case {
        const char* what;
        // Both edit a copy of the stored record: change makes the record that is written over it,
        // expect makes the record that should then be read. An expect that does nothing says that
        // the write left the row as it was. With redirected, for instance, the incoming false is
        // ignored and the expected record still says true.
        void (*change)(MessageRecord&);
        void (*expect)(MessageRecord&);
    };
    const Case cases[] = {
        {"no location keeps the stored pair", [](MessageRecord& m) { m.mbox_offset = m.mbox_length = std::nullopt; },
         [](MessageRecord&) {}},
        {"a new location replaces it",
         [](MessageRecord& m) {
             // Offset and length belong together and are replaced as a pair; mixing the old offset
             // with the new length would point into the middle of some other message.
             m.mbox_offset = 900;
             m.mbox_length = 50;
         },
         [](MessageRecord& m) {
             m.mbox_offset = 900;
             m.mbox_length = 50;
         }},
        {"redirected false keeps 1", [](MessageRecord& m) { m.redirected = false; }, [](MessageRecord&) {}},
        {"forwarded false clears it", [](MessageRecord& m) { m.forwarded = false; },
         [](MessageRecord& m) { m.forwarded = false; }},
        {"header fields stay",
         [](MessageRecord& m) {
             m.subject = "Changed";
             m.from_name = "Bob";
             m.snippet = "Other";
         },
         [](MessageRecord&) {}},
        {"flags, priority and draft follow",
         [](MessageRecord& m) {
             m.seen = m.flagged = m.answered = m.deleted = m.draft = true;
             m.priority = 2;
         },
         [](MessageRecord& m) {
             m.seen = m.flagged = m.answered = m.deleted = m.draft = true;
             m.priority = 2;
         }},
    };
    for (const auto& c : cases) {
        put(stored);  // back to the stored state (redirected and header fields only via a fresh row)
        // An upsert alone could not restore the starting state, because it keeps the very fields
        // some cases are about. Deleting first makes the next put() an insert, which takes the
        // record as given.
        ASSERT_TRUE(db_->delete_message(stored.id).ok());
        put(stored);
        MessageRecord incoming = stored;
        c.change(incoming);
        // The id is taken by now, so this write goes the update way of the upsert, the one under
        // test.
        put(incoming);
        MessageRecord expected = stored;
        c.expect(expected);
        EXPECT_EQ(get(stored.id), expected) << c.what;
    }
}

// Goes from no rows, to a row without a UID, to a mix of unread, read and deleted rows, and checks
// that each query applies its own filter. The highest UID is 0 both for an empty mailbox and for
// one whose rows have no UID, so a caller can start from it without a special case.
TEST_F(DatabaseQueries, UidQueriesAndCounts) {
    // Empty mailbox.
    EXPECT_EQ(db_->max_uid(kInbox).value(), 0);
    // The first number counts the messages, the second the unread ones among them.
    EXPECT_EQ(db_->count_messages(kInbox).value(), (MessageCounts{0, 0}));
    EXPECT_TRUE(db_->get_mailbox_uids(kInbox).value().empty());
    // Rows without a UID only.
    put(message(kInbox, std::nullopt));
    EXPECT_EQ(db_->max_uid(kInbox).value(), 0);
    EXPECT_TRUE(db_->get_mailbox_uids(kInbox).value().empty());

    auto with = [](std::int64_t uid, bool seen, bool deleted) {
        MessageRecord m = message(kInbox, uid);
        m.seen = seen;
        m.deleted = deleted;
        return m;
    };
    put(with(5, false, false));
    // Stored after UID 5 on purpose: unread_uids must return 3 before 5, whatever the order of
    // insertion.
    put(with(3, false, false));
    put(with(9, true, false));
    put(with(4, false, true));  // deleted: counted nowhere
    put(with(7, true, true));
    // A higher UID in another mailbox. If a query forgot its mailbox filter, the highest UID of
    // the inbox would be 100 instead of 9.
    put(message(kSent, 100));
    auto uids = db_->get_mailbox_uids(kInbox).value();
    // Sorted here because the test relies on no order from get_mailbox_uids. Deleted rows are in
    // that list (4 and 7), while unread_uids leaves them out.
    std::sort(uids.begin(), uids.end());
    EXPECT_EQ(uids, (std::vector<std::int64_t>{3, 4, 5, 7, 9}));
    EXPECT_EQ(db_->unread_uids(kInbox).value(), (std::vector<std::int64_t>{3, 5}));
    EXPECT_EQ(db_->max_uid(kInbox).value(), 9);
    // The row without a UID is unread and not deleted: it counts.
    EXPECT_EQ(db_->count_messages(kInbox).value(), (MessageCounts{4, 3}));
}

// A row waits for its body when it has a UID and its location is incomplete. A length of 0 is a
// complete location, a missing one is not, so the check has to look for absence and not for zero.
TEST_F(DatabaseQueries, MessagesWithoutBodies) {
    auto with = [](std::optional<std::int64_t> uid, std::optional<std::int64_t> offset,
                   std::optional<std::int64_t> length) {
        MessageRecord m = message(kInbox, uid);
        m.mbox_offset = offset;
        m.mbox_length = length;
        return m;
    };
    put(with(1, 0, 100));                         // stored
    put(with(2, std::nullopt, std::nullopt));     // pending
    put(with(3, 10, 0));                          // an empty message, stored
    put(with(4, 10, std::nullopt));               // pending
    put(with(std::nullopt, std::nullopt, std::nullopt));  // no UID: ignored
    // Carries values that the listing has to pass on or adjust: a negative size is reported as 0,
    // whereas a size that was never set stays absent, as the last check of this test shows.
    MessageRecord odd = with(5, std::nullopt, std::nullopt);
    odd.size = -3;
    odd.from_email = "x@example.org";
    odd.date_timestamp = 42;
    put(odd);
    // UIDs 2, 4 and 5. UIDs 1 and 3 are stored, and the row without a UID could not be fetched
    // from a server at all.
    EXPECT_EQ(db_->count_messages_without_bodies(kInbox).value(), 3u);
    EXPECT_TRUE(db_->has_messages_without_bodies(kInbox).value());
    // Stored rows and a row without a UID are nothing to fetch; nor is a
    // mailbox without rows.
    EXPECT_FALSE(db_->has_messages_without_bodies(kSent).value());
    MessageRecord kept = message(kSent, 1);
    kept.mbox_offset = 0;
    kept.mbox_length = 10;
    put(kept);
    put(message(kSent, std::nullopt));
    EXPECT_FALSE(db_->has_messages_without_bodies(kSent).value());
    // The first row here that has a UID and no location; it alone turns the answer from false to
    // true.
    put(message(kSent, 2));
    EXPECT_TRUE(db_->has_messages_without_bodies(kSent).value());
    auto pending = db_->messages_without_bodies(kInbox, 0).value();
    ASSERT_EQ(pending.size(), 3u);
    // The highest UID comes first: 5, 4, 2. The row number is taken from the result itself, since
    // its value is not known in advance, so this line does not check it; the next one at least
    // makes sure that two entries do not share one.
    EXPECT_EQ(pending[0], (PendingBody{odd.id, 5, "x@example.org", 42, 0, pending[0].row}));
    EXPECT_NE(pending[0].row, pending[1].row);
    EXPECT_EQ(pending[1].uid, 4u);
    EXPECT_EQ(pending[2].uid, 2u);
    EXPECT_EQ(pending[2].size, std::nullopt);
}

// A listing returns at most 2,000 entries. With 2,500 rows the first page holds UIDs 2500 down to
// 501 and the second the remaining 500; a start at the total gives an empty page, which is how a
// caller going by offset notices the end.
TEST_F(DatabaseQueries, PendingBodiesPageByTwoThousand) {
    std::vector<MessageRecord> batch;
    for (std::int64_t uid = 1; uid <= 2500; ++uid) batch.push_back(message(kInbox, uid));
    ASSERT_TRUE(db_->upsert_messages(batch).ok());
    EXPECT_EQ(db_->count_messages_without_bodies(kInbox).value(), 2500u);
    auto first = db_->messages_without_bodies(kInbox, 0).value();
    ASSERT_EQ(first.size(), 2000u);
    EXPECT_EQ(first.front().uid, 2500u);
    EXPECT_EQ(first.back().uid, 501u);
    auto second = db_->messages_without_bodies(kInbox, 2000).value();
    ASSERT_EQ(second.size(), 500u);
    EXPECT_EQ(second.front().uid, 500u);
    EXPECT_EQ(second.back().uid, 1u);
    EXPECT_TRUE(db_->messages_without_bodies(kInbox, 2500).value().empty());
    // By the last UID of the page before: the same pages, also while the
    // first page's rows are still without a body.
    struct BelowCase {
        std::uint32_t below;
        size_t rows;
        std::uint32_t highest, lowest;
    };
    // The bound itself is excluded: below 501 starts at 500, and below 2 leaves UID 1. Four
    // thousand million does not fit a signed 32-bit number, so the bound must reach the query in a
    // wider type or it would turn negative and match nothing.
    for (const BelowCase& c : {BelowCase{2501, 2000, 2500, 501}, BelowCase{501, 500, 500, 1},
                               BelowCase{4'000'000'000u, 2000, 2500, 501}, BelowCase{2, 1, 1, 1}}) {
        // An offset counts rows that are still waiting, so it slips as soon as bodies are stored:
        // with the first 2,000 done, offset 2000 would jump over the 500 that are left. A UID
        // bound does not move with them.
        auto page = db_->messages_without_bodies_below(kInbox, c.below).value();
        ASSERT_EQ(page.size(), c.rows) << "below " << c.below;
        EXPECT_EQ(page.front().uid, c.highest) << "below " << c.below;
        EXPECT_EQ(page.back().uid, c.lowest) << "below " << c.below;
    }
    EXPECT_TRUE(db_->messages_without_bodies_below(kInbox, 1).value().empty());
}

// Every statement the connection prepares, as written.
class PreparedStatements {
public:
    // Registers itself with SQLite's trace, which reports a statement when it starts to run. The
    // collection therefore holds what ran during the object's life and must be created after the
    // setup writes if those are not wanted. SQLite keeps one trace callback per connection, so a
    // second object on the same database would take over from the first.
    explicit PreparedStatements(Database& db) : handle_(DatabaseProbe::connection(db).handle()) {
        sqlite3_trace_v2(handle_, SQLITE_TRACE_STMT, &PreparedStatements::seen, this);
    }
    // Takes the callback away again. SQLite holds a bare pointer to this object and would
    // otherwise call into freed memory at the next statement.
    ~PreparedStatements() { sqlite3_trace_v2(handle_, 0, nullptr, nullptr); }
    const std::vector<std::string>& texts() const { return texts_; }

private:
    // Static because SQLite takes a plain function pointer; self is the object passed at
    // registration. The text comes with its placeholders and not the bound values, so one query
    // run with different arguments is kept once.
    static int seen(unsigned, void* self, void* statement, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        // Triggers report their own lines, starting with "--".
        if (sql != nullptr && std::string_view(sql).substr(0, 2) != "--") {
            auto& texts = static_cast<PreparedStatements*>(self)->texts_;
            if (std::find(texts.begin(), texts.end(), sql) == texts.end()) texts.emplace_back(sql);
        }
        return 0;
    }
    // Borrowed from the connection, which must outlive this object.
    sqlite3* handle_;
    std::vector<std::string> texts_;
};

// The rows of one mailbox or account, or of one message, are found through
// an index, never by reading the whole table: with as few indexes as the
// table keeps, a query left without one would slow down with every stored
// message.
TEST_F(DatabaseQueries, NoQueryOfSomeRowsReadsTheWholeTable) {
    for (std::int64_t uid = 1; uid <= 40; ++uid) {
        // Odd UIDs go to the inbox and even ones to the other mailbox, twenty rows each. The calls
        // below use UIDs 3 and 5, which are inbox rows.
        MessageRecord m = message(uid % 2 ? kInbox : kSent, uid);
        m.message_id = "<" + std::to_string(uid) + "@example.org>";
        m.seen = uid % 3 == 0;
        m.date_timestamp = 1'700'000'000 + uid;
        put(m);
    }
    // Starts after the rows are stored, so the inserts above are not among the statements looked
    // at.
    PreparedStatements prepared(*db_);
    // The calls run in this order and some depend on it: the rows of kSent are marked read before
    // they are renamed, and the last call deletes them under their new name. A new query of the
    // database that filters by mailbox or message belongs in this list.
    const std::vector<std::pair<std::string, std::function<bool()>>> calls = {
        {"get_mailbox_uids", [&] { return db_->get_mailbox_uids(kInbox).ok(); }},
        {"get_mailbox_uids without an account", [&] { return db_->get_mailbox_uids("INBOX").ok(); }},
        {"unread_uids", [&] { return db_->unread_uids(kInbox).ok(); }},
        {"max_uid", [&] { return db_->max_uid(kInbox).ok(); }},
        {"count_messages", [&] { return db_->count_messages(kInbox).ok(); }},
        {"count_messages_without_bodies", [&] { return db_->count_messages_without_bodies(kInbox).ok(); }},
        {"messages_without_bodies", [&] { return db_->messages_without_bodies(kInbox, 0).ok(); }},
        {"messages_without_bodies_below", [&] { return db_->messages_without_bodies_below(kInbox, 20).ok(); }},
        {"pending_with_message_ids", [&] {
             const std::string_view ids[] = {"<3@example.org>"};
             return db_->pending_with_message_ids(kInbox, ids).ok();
         }},
        {"stored_end", [&] { return db_->stored_end(kInbox).ok(); }},
        {"page_messages", [&] { return db_->page_messages(kInbox, 0, 10).ok(); }},
        {"mailbox_messages", [&] { return db_->mailbox_messages(kInbox).ok(); }},
        {"stored_locations", [&] { return db_->stored_locations(kInbox).ok(); }},
        {"stored_locations_page", [&] { return db_->stored_locations_page(kInbox, 10, 0).ok(); }},
        {"get_message", [&] { return db_->get_message(message_id_for(kInbox, 3)).ok(); }},
        {"set_status", [&] { return db_->set_status(message_id_for(kInbox, 3), StatusChange{.seen = true}).ok(); }},
        {"mark_mailbox_read", [&] { return db_->mark_mailbox_read(kSent).ok(); }},
        {"rename_mailbox_rows", [&] { return db_->rename_mailbox_rows(kSent, "acc:Sent Items").ok(); }},
        {"delete_message", [&] { return db_->delete_message(message_id_for(kInbox, 5)).ok(); }},
        {"delete_messages_for_mailbox", [&] { return db_->delete_messages_for_mailbox("acc:Sent Items").ok(); }},
    };
    for (const auto& [name, call] : calls) EXPECT_TRUE(call()) << name;
    sqlite3* handle = DatabaseProbe::connection(*db_).handle();
    size_t looked_at = 0;
    for (const std::string& text : prepared.texts()) {
        // Leaves out statements without a condition, which read the whole table by intent, and
        // those that do not touch the message tables.
        if (text.find("messages") == std::string::npos || text.find("WHERE") == std::string::npos) continue;
        ++looked_at;
        // EXPLAIN QUERY PLAN describes how a statement would run without running it, so deletes
        // and updates can be checked too, and the placeholders may stay unbound.
        const std::string explain = "EXPLAIN QUERY PLAN " + text;
        sqlite3_stmt* plan = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(handle, explain.c_str(), -1, &plan, nullptr), SQLITE_OK)
            << text << ": " << sqlite3_errmsg(handle);
        while (sqlite3_step(plan) == SQLITE_ROW) {
            // Column 3 of a plan row is its description. It is copied at once, because SQLite's
            // pointer is good only until the next step.
            const std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
            // Compared as a whole and not searched for: a pass over an index reads "SCAN messages
            // USING ..." and is let through, whereas the bare text means the table itself is read
            // from end to end.
            EXPECT_NE(detail, "SCAN messages") << text;
            EXPECT_NE(detail, "SCAN message_bodies") << text;
        }
        sqlite3_finalize(plan);
    }
    // Each call above prepared at least one such statement.
    EXPECT_GE(looked_at, calls.size() - 2);
}

// The fields of a status change have three states: set, cleared and not given. The row starts as
// read, so that clearing seen can be told from leaving it alone.
TEST_F(DatabaseQueries, SetStatusChangesOnlyWhatIsGiven) {
    MessageRecord m = message(kInbox, 1);
    m.seen = true;
    put(m);
    age(m.id);
    // A change that names nothing succeeds without writing the row, which the untouched time
    // proves.
    ASSERT_TRUE(db_->set_status(m.id, {}).ok());
    EXPECT_EQ(updated_at(m.id), "2000-01-01 00:00:00");
    EXPECT_EQ(get(m.id), m);

    ASSERT_TRUE(db_->set_status(m.id, {.seen = false, .redirected = true}).ok());
    MessageRecord expected = m;
    expected.seen = false;
    expected.redirected = true;
    EXPECT_EQ(get(m.id), expected);
    EXPECT_NE(updated_at(m.id), "2000-01-01 00:00:00");

    ASSERT_TRUE(
        db_->set_status(m.id, {.flagged = true, .answered = true, .deleted = true, .forwarded = true}).ok());
    expected.flagged = expected.answered = expected.deleted = expected.forwarded = true;
    EXPECT_EQ(get(m.id), expected);

    // The status changes above stamped the row, so it has to be aged again before the priority
    // change can show its own stamp.
    age(m.id);
    ASSERT_TRUE(db_->update_priority(m.id, 5).ok());
    expected.priority = 5;
    EXPECT_EQ(get(m.id), expected);
    EXPECT_NE(updated_at(m.id), "2000-01-01 00:00:00");
}

// Applies a list of flags in one go: rows that exist are changed and counted, UIDs without a row
// are passed over, and an error part way undoes what was already written.
TEST_F(DatabaseQueries, ApplyFlagsIsAllOrNothing) {
    for (std::int64_t uid : {1, 2, 3}) put(message(kInbox, uid));
    EXPECT_EQ(db_->apply_flags(kInbox, {}).value(), 0u);

    // The values after the UID are seen, flagged and answered. UID 99 has no row, which makes the
    // count 2 and not 3.
    const FlagChange changes[] = {{1, true, false, true}, {2, true, true, false}, {99, true, true, true}};
    EXPECT_EQ(db_->apply_flags(kInbox, changes).value(), 2u);
    auto one = get(message_id_for(kInbox, 1));
    EXPECT_TRUE(one.seen && !one.flagged && one.answered);
    auto two = get(message_id_for(kInbox, 2));
    EXPECT_TRUE(two.seen && two.flagged && !two.answered);

    // A failure on the second row leaves the first as it was.
    ASSERT_TRUE(DatabaseProbe::connection(*db_)
                    .execute_batch("CREATE TRIGGER refuse BEFORE UPDATE OF seen ON messages "
                                   "WHEN NEW.id = 'acc:INBOX:2' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .ok());
    const FlagChange clear[] = {{1, false, false, false}, {2, false, false, false}, {3, true, true, true}};
    // Row 1 is written first, row 2 is refused and row 3 is not reached. Afterwards row 1 has the
    // flags of the first call again, row 3 its defaults, and no transaction is left open that
    // would swallow later writes.
    auto failed = db_->apply_flags(kInbox, clear);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "refused");
    EXPECT_FALSE(DatabaseProbe::connection(*db_).in_transaction());
    EXPECT_EQ(get(message_id_for(kInbox, 1)), one);
    EXPECT_EQ(get(message_id_for(kInbox, 3)), message(kInbox, 3));
}

// Of four rows just UID 2 changes: UID 1 is deleted, UID 3 is read already and UID 4 lies in
// another mailbox. The return value counts the rows really changed, so a repeated call gives 0.
TEST_F(DatabaseQueries, MarkMailboxReadSkipsDeletedRows) {
    MessageRecord deleted = message(kInbox, 1);
    deleted.deleted = true;
    put(deleted);
    put(message(kInbox, 2));
    MessageRecord seen = message(kInbox, 3);
    seen.seen = true;
    put(seen);
    put(message(kSent, 4));
    // Aged to show that a row already read is not written again: a needless write would give it a
    // new time.
    age(seen.id);
    EXPECT_EQ(db_->mark_mailbox_read(kInbox).value(), 1u);
    EXPECT_FALSE(get(deleted.id).seen);
    EXPECT_TRUE(get(message_id_for(kInbox, 2)).seen);
    EXPECT_EQ(updated_at(seen.id), "2000-01-01 00:00:00");
    EXPECT_FALSE(get(message_id_for(kSent, 4)).seen);
    EXPECT_EQ(db_->mark_mailbox_read(kInbox).value(), 0u);
}

// The body download's count of messages without a body: derived from the
// last walk and the bodies recorded since while no other connection
// commits, walked again once one does, and always what a walk gives.
TEST_F(DatabaseQueries, BodylessCountWalksAgainAfterAnotherConnectionCommits) {
    // A second connection to the same file, which stands for another part of the program writing
    // meanwhile.
    auto other = Database::open(dir_ / "messages.db");
    ASSERT_TRUE(other.ok()) << other.error().full();
    auto body = [](const std::string& id, std::uint64_t at) { return StoredBody{id, {at, 10}, false}; };
    struct Case {
        const char* name;
        std::function<void(Database& other, const std::string& box)> change;  // by the other connection
        // What must be left after the change, starting from 10 rows of which 2 got a body here. A
        // new row makes 9, one more body or one row deleted makes 7. The changes take UIDs 3 and 4
        // because 1 and 2 are no longer waiting.
        std::uint32_t left;
    } cases[] = {
        {"nothing else", [](Database&, const std::string&) {}, 8},
        {"a new message", [](Database& o, const std::string& box) { ASSERT_TRUE(o.upsert_message(message(box, 50)).ok()); }, 9},
        {"a body stored by the other",
         [&](Database& o, const std::string& box) {
             ASSERT_TRUE(o.store_bodies(std::vector<StoredBody>{body(message_id_for(box, 3), 500)}).ok());
         },
         7},
        {"a message deleted",
         [](Database& o, const std::string& box) {
             ASSERT_TRUE(DatabaseProbe::connection(o).execute("DELETE FROM messages WHERE id = ?1", message_id_for(box, 4)).ok());
         },
         7},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A mailbox of its own for each case, so that rows of earlier ones do not enter the count.
        const std::string box = "acc:Box" + std::to_string(++n);
        for (std::int64_t uid = 1; uid <= 10; ++uid) put(message(box, uid));
        BodylessCount count(box);
        // The first call has nothing to derive from and walks the rows.
        EXPECT_EQ(count.now(*db_).value(), 10u);
        ASSERT_TRUE(db_->store_bodies(std::vector<StoredBody>{body(message_id_for(box, 1), 0), body(message_id_for(box, 2), 100)}).ok());
        // The count does not see what this connection stores; whoever records bodies has to tell
        // it how many. 10 less 2 gives the 8 of the first case without another walk.
        count.recorded(2);
        c.change(*other, box);
        // Where the other connection committed, the rows are walked again, and that walk already
        // contains the two bodies told of above. Subtracting them a second time would give 7
        // instead of 9 for the new message.
        EXPECT_EQ(count.now(*db_).value(), c.left);
        EXPECT_EQ(db_->count_messages_without_bodies(box).value(), c.left);
    }
    // Without another connection's commit the rows are not walked: a body
    // recorded here and not told of still counts as missing.
    const std::string box = "acc:Untold";
    for (std::int64_t uid = 1; uid <= 3; ++uid) put(message(box, uid));
    BodylessCount count(box);
    EXPECT_EQ(count.now(*db_).value(), 3u);
    ASSERT_TRUE(db_->store_bodies(std::vector<StoredBody>{body(message_id_for(box, 1), 0)}).ok());
    // Still 3, although one body is stored: nobody called recorded().
    EXPECT_EQ(count.now(*db_).value(), 3u);
    // The commit concerns a different mailbox and still leads to a new walk, which now finds the
    // untold body and gives 2.
    ASSERT_TRUE(other->upsert_message(message(kSent, 1)).ok());
    EXPECT_EQ(count.now(*db_).value(), 2u);
}

// Records where messages lie once they are written to the mailbox file. The third update has no
// row any more; it is left out of the returned count and is no error, since a message can be
// deleted while its body is being written.
TEST_F(DatabaseQueries, StoreLocationsAfterTheAppend) {
    put(message(kInbox, 1));
    put(message(kInbox, 2));
    const LocationUpdate updates[] = {{message_id_for(kInbox, 1), {44, 100}},
                                      {message_id_for(kInbox, 2), {190, 0}},
                                      {message_id_for(kInbox, 3), {300, 10}}};  // deleted meanwhile
    EXPECT_EQ(db_->store_locations(updates).value(), 2u);
    auto one = get(message_id_for(kInbox, 1));
    EXPECT_EQ(one.location(), (mbox::Location{44, 100}));
    EXPECT_TRUE(one.stored_locally());
    // A message of 0 bytes is stored like any other.
    EXPECT_EQ(get(message_id_for(kInbox, 2)).location(), (mbox::Location{190, 0}));
    EXPECT_EQ(db_->count_messages_without_bodies(kInbox).value(), 0u);
}

// A location belongs to its row: a row deleted, however, takes it along,
// and a row written later under the same id or the same rowid starts
// without one. Renames and rebuilds of the file keep it.
TEST_F(DatabaseQueries, ALocationGoesWithItsRow) {
    auto& c = DatabaseProbe::connection(*db_);
    // Counts the locations directly in their own table. A location whose row is gone would not
    // show through get(), which reads by message, but it shows here.
    auto stored_rows = [&] { return c.query_value<std::int64_t>("SELECT COUNT(*) FROM message_bodies").value().value(); };
    for (const Removal& k : removals_of_uid_2()) {
        SCOPED_TRACE(k.name);
        // Plain SQL also has to take the locations along; if it left some, the count of 2 expected
        // below would already be off in the second round.
        ASSERT_TRUE(c.execute_batch("DELETE FROM messages").ok());
        for (std::int64_t uid : {1, 2}) {
            MessageRecord m = message(kInbox, uid);
            m.mbox_offset = 100 * uid;
            m.mbox_length = 50;
            put(m);
        }
        // Locations are tied to the rowid, and SQLite may hand a freed one out again. It is
        // remembered so that a different message can be given just this one further down.
        const auto rowid = c.query_value<std::int64_t>("SELECT rowid FROM messages WHERE uid = 2").value().value();
        ASSERT_EQ(stored_rows(), 2);
        ASSERT_TRUE(k.remove());
        // Every row had a location, so both counts must agree: 1 and 1 when a single message went,
        // 0 and 0 when the mailbox was emptied.
        EXPECT_EQ(stored_rows(), c.query_value<std::int64_t>("SELECT COUNT(*) FROM messages").value().value());
        // The same id again, and a row that takes the freed rowid.
        put(message(kInbox, 2));
        EXPECT_EQ(get(message_id_for(kInbox, 2)).location(), std::nullopt);
        // The row just stored again may have received the freed rowid, in which case the insert
        // below would collide with it.
        ASSERT_TRUE(c.execute("DELETE FROM messages WHERE uid = 2").ok());
        ASSERT_TRUE(c.execute("INSERT INTO messages (rowid, id, account_id, mailbox_id, uid) VALUES (?1, ?2, 'acc', "
                              "?3, 9)",
                              rowid, message_id_for(kInbox, 9), std::string_view(kInbox))
                        .ok());
        EXPECT_EQ(get(message_id_for(kInbox, 9)).location(), std::nullopt);
        EXPECT_EQ(db_->count_messages_without_bodies(kInbox).value(), 1u);  // uid 9
    }

    // Renamed and rebuilt, the stored message keeps its place.
    ASSERT_TRUE(c.execute_batch("DELETE FROM messages").ok());
    for (std::int64_t uid : {1, 2, 3}) put(message(kInbox, uid));
    // Leaves a gap at the start of the rowids. If the rebuild of the file numbers the rows afresh,
    // UIDs 2 and 3 both move up, and a location tied to the old number would end at the wrong
    // message or at none.
    ASSERT_TRUE(db_->delete_message(message_id_for(kInbox, 1)).ok());
    const LocationUpdate at[] = {{message_id_for(kInbox, 3), {700, 70}}};
    ASSERT_EQ(db_->store_locations(at).value(), 1u);
    // Renaming rewrites the message ids as well, so from here on the rows are found under
    // "acc:Archive:2" and "acc:Archive:3".
    ASSERT_EQ(db_->rename_mailbox_rows(kInbox, "acc:Archive").value(), 2u);
    ASSERT_TRUE(db_->vacuum().ok());
    EXPECT_EQ(get("acc:Archive:3").location(), (mbox::Location{700, 70}));
    EXPECT_EQ(get("acc:Archive:2").location(), std::nullopt);
    EXPECT_EQ(db_->stored_locations("acc:Archive").value(),
              (std::vector<StoredLocation>{{"acc:Archive:3", 700, 70, false}}));
    EXPECT_EQ(stored_rows(), 1);
}

// A rebuild of the file that stopped before its kept locations were matched
// to the rows again is finished by the next open: when the rows came back
// under other rowids each location follows its row's id, and when they did
// not nothing changes. Either way the kept table goes.
TEST_F(DatabaseQueries, LocationsKeptOverAnUnfinishedRebuildFollowTheirRowsAtTheNextOpen) {
    struct Case {
        const char* name;
        bool renumbered;
    };
    for (const Case& k : {Case{"rowids kept", false}, Case{"rowids swapped", true}}) {
        SCOPED_TRACE(k.name);
        auto& c = DatabaseProbe::connection(*db_);
        ASSERT_TRUE(c.execute_batch("DELETE FROM messages").ok());
        for (std::int64_t uid : {1, 2}) {
            MessageRecord m = message(kInbox, uid);
            m.mbox_offset = 100 * uid;
            m.mbox_length = 10 * uid;
            put(m);
        }
        // What vacuum() keeps before the rebuild, and then what a rebuild
        // that swapped the two rows' rowids would leave.
        ASSERT_TRUE(c.execute_batch("CREATE TABLE locations_kept_over_vacuum AS SELECT messages.id AS id, "
                                    "messages.rowid AS row, mbox_offset, mbox_length FROM messages JOIN "
                                    "message_bodies ON message_bodies.message_row = messages.rowid")
                        .ok());
        if (k.renumbered) {
            // Swaps rowids 1 and 2 in two steps. Going through -1 and -2 avoids two rows claiming
            // the same number for a moment, which SQLite refuses; adding 3 then gives 2 and 1. It
            // counts on the emptied table numbering its rows from 1 again.
            ASSERT_TRUE(c.execute_batch("UPDATE messages SET rowid = -rowid;\n"
                                        "UPDATE messages SET rowid = 3 + rowid;")
                            .ok());
        }
        // Closes the connection before the file is opened again, since the repair is part of
        // opening. The reference c is dead from here on, which is why the check at the end asks
        // for the connection anew.
        db_.reset();
        auto opened = Database::open(dir_ / "messages.db");
        ASSERT_TRUE(opened.ok()) << opened.error().full();
        db_.emplace(std::move(opened).value());
        // The expected places are the same in both rounds. If the locations had stayed with the
        // rowids after the swap, UID 1 would be found at 200 with 20 bytes.
        EXPECT_EQ(get(message_id_for(kInbox, 1)).location(), (mbox::Location{100, 10}));
        EXPECT_EQ(get(message_id_for(kInbox, 2)).location(), (mbox::Location{200, 20}));
        EXPECT_EQ(DatabaseProbe::connection(*db_)
                      .query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = "
                                                 "'locations_kept_over_vacuum'")
                      .value()
                      .value(),
                  0);
    }
}

// Where downloaded bodies lie, with the attachment flag the whole message
// gave: only the rows whose stored flag differed are named, a row deleted
// meanwhile is neither written nor named, and a failure leaves every row of
// the group as it was.
TEST_F(DatabaseQueries, StoreBodiesNamesTheRowsWhoseFlagChanged) {
    // stored_flag is what the row says before, body_flag what the downloaded message gave. present
    // tells whether the row still exists when the bodies are stored, named whether its id must be
    // in the returned list: that is, when the row is present and the two flags differ.
    struct Row {
        std::int64_t uid;
        bool stored_flag;
        bool body_flag;
        bool present;
        bool named;
    };
    const Row rows[] = {
        {1, false, false, true, false},  // flag kept
        {2, true, true, true, false},    // flag kept
        {3, false, true, true, true},    // attachment found
        {4, true, false, true, true},    // none after all
        {5, false, true, false, false},  // deleted meanwhile
        {6, true, true, false, false},   // deleted meanwhile, the flag it was listed with
    };
    // Each body finds its row by the id alone, by the rowid the listing
    // gave it, by a rowid that another row holds now, or by the id with
    // the flag the listing gave: the same rows change either way. Each
    // round has rows of its own.
    enum class Found { ById, ByRowid, ByAnotherRowid, WithListedFlag };
    for (Found found : {Found::ById, Found::ByRowid, Found::ByAnotherRowid, Found::WithListedFlag}) {
        SCOPED_TRACE(int(found));
        // The rounds use UIDs from 101, 201, 301 and 401 on, so rows stored in one round do not
        // meet those of the next.
        const std::int64_t base = 100 * (int(found) + 1);
        std::vector<StoredBody> bodies;
        std::uint64_t at = 0;
        for (const Row& r : rows) {
            MessageRecord m = message(kInbox, base + r.uid);
            m.has_attachments = r.stored_flag;
            if (r.present) put(m);
            bodies.push_back(StoredBody{m.id, {at, 100 + std::uint64_t(r.uid)}, r.body_flag});
            // Steps of 200 keep the places apart, as the lengths run from 101 to 106.
            at += 200;
        }
        // Lists the rows while they still wait for a body, which is where a caller gets its rowids
        // from. Earlier rounds left none waiting, so the list holds the four present rows of this
        // round.
        std::map<std::string, PendingBody> listing;
        const auto listed = db_->messages_without_bodies(kInbox, 0);
        ASSERT_TRUE(listed.ok()) << listed.error().full();
        for (const PendingBody& p : *listed) listing[p.id] = p;
        for (size_t i = 0; i < bodies.size(); ++i) {
            if (found == Found::ByRowid) bodies[i].row = listing[bodies[i].id].row;
            // Shifts the rowids by one among the four present rows: the first body gets the second
            // row's, the fourth the first's. The two deleted ones also get the rowid of a live
            // row. Written by rowid alone, each body would end at a wrong message, so the id has
            // to be checked with it.
            if (found == Found::ByAnotherRowid) bodies[i].row = listing[bodies[(i + 1) % 4].id].row;
            if (found == Found::WithListedFlag) {
                // The lookup adds an empty entry for a deleted row, so its body goes in with the
                // rowid of a default record.
                bodies[i].row = listing[bodies[i].id].row;
                // The deleted row was listed with its stored flag too.
                bodies[i].listed_attachments = rows[i].stored_flag;
                if (rows[i].present) EXPECT_EQ(listing[bodies[i].id].has_attachments, rows[i].stored_flag);
            }
        }
        for (const Row& r : rows)
            if (r.present) age(message_id_for(kInbox, base + r.uid));
        auto changed = db_->store_bodies(bodies);
        ASSERT_TRUE(changed.ok()) << changed.error().full();
        std::vector<std::string> named;
        for (const Row& r : rows)
            if (r.named) named.push_back(message_id_for(kInbox, base + r.uid));
        // The order counts too: the ids come back in the order of the bodies, here the third and
        // the fourth.
        EXPECT_EQ(*changed, named);
        for (size_t i = 0; i < std::size(rows); ++i) {
            const std::string id = message_id_for(kInbox, base + rows[i].uid);
            if (!rows[i].present) {
                EXPECT_FALSE(db_->get_message(id).value().has_value()) << id;
                continue;
            }
            auto row = get(id);
            EXPECT_EQ(row.location(), bodies[i].location) << id;
            EXPECT_EQ(row.has_attachments, rows[i].body_flag) << id;
            // The wide row is written only when its flag changed.
            EXPECT_EQ(updated_at(id) != "2000-01-01 00:00:00", rows[i].named) << id;
        }
        EXPECT_EQ(db_->count_messages_without_bodies(kInbox).value(), 0u);
    }
    EXPECT_TRUE(db_->store_bodies({}).value().empty());

    // One refused row undoes the group, whichever of the two writes it reached.
    for (std::int64_t uid : {6, 7, 8}) put(message(kInbox, uid));
    // Refuses the location of UID 8, the last of the group, so that the first two are already
    // written when the failure comes.
    ASSERT_TRUE(DatabaseProbe::connection(*db_)
                    .execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON message_bodies WHEN NEW.message_row = "
                                   "(SELECT rowid FROM messages WHERE id = 'acc:INBOX:8') "
                                   "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .ok());
    // With false the last message needs its location alone, with true also a new flag on its row.
    // The group must be undone in both cases: three messages wait again, and UID 6 has lost the
    // flag it had been given.
    for (bool flag : {false, true}) {
        const StoredBody group[] = {{message_id_for(kInbox, 6), {1000, 10}, true},
                                    {message_id_for(kInbox, 7), {1020, 10}, false},
                                    {message_id_for(kInbox, 8), {1040, 10}, flag}};
        auto failed = db_->store_bodies(group);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().message(), "refused");
        EXPECT_FALSE(DatabaseProbe::connection(*db_).in_transaction());
        EXPECT_EQ(db_->count_messages_without_bodies(kInbox).value(), 3u);
        EXPECT_FALSE(get(message_id_for(kInbox, 6)).has_attachments);
    }
}

// The text kept of a message opened from the server lives and dies with
// its row, follows it to a renamed mailbox and is replaced when kept again.
TEST_F(DatabaseQueries, AnOpenedTextGoesWithItsRow) {
    const OpenedText text{"the words of the text", "plan.pdf"};
    for (const Removal& k : removals_of_uid_2()) {
        SCOPED_TRACE(k.name);
        // Starts each round from an empty table, since the ways of removal leave different rows
        // behind.
        ASSERT_TRUE(DatabaseProbe::connection(*db_).execute_batch("DELETE FROM messages").ok());
        for (std::int64_t uid : {1, 2}) put(message(kInbox, uid));
        ASSERT_TRUE(db_->keep_opened_text(message_id_for(kInbox, 2), text).ok());
        ASSERT_EQ(db_->opened_text(message_id_for(kInbox, 2)).value(), text);
        EXPECT_EQ(db_->opened_text(message_id_for(kInbox, 1)).value(), std::nullopt);
        ASSERT_TRUE(k.remove());
        // The same id again is another message, without the text.
        put(message(kInbox, 2));
        EXPECT_EQ(db_->opened_text(message_id_for(kInbox, 2)).value(), std::nullopt);
    }

    // A row that is gone when its text comes gets none.
    ASSERT_TRUE(db_->keep_opened_text(message_id_for(kInbox, 9), text).ok());
    EXPECT_EQ(db_->opened_text(message_id_for(kInbox, 9)).value(), std::nullopt);

    const OpenedText again{"read again", ""};
    ASSERT_TRUE(db_->keep_opened_text(message_id_for(kInbox, 2), text).ok());
    ASSERT_TRUE(db_->keep_opened_text(message_id_for(kInbox, 2), again).ok());
    // One row is renamed: the last removal emptied the mailbox, and UID 2 was stored again after
    // it. The text is then looked up under the new id, while the old id finds nothing.
    ASSERT_EQ(db_->rename_mailbox_rows(kInbox, "acc:Archive").value(), 1u);
    ASSERT_TRUE(db_->vacuum().ok());
    EXPECT_EQ(db_->opened_text("acc:Archive:2").value(), again);
    EXPECT_EQ(db_->opened_text(message_id_for(kInbox, 2)).value(), std::nullopt);
}

// Gives two messages of one mailbox and one of another their attachments, then removes a single
// message and a whole mailbox and checks that the attachment rows of the other mailbox stay.
TEST_F(DatabaseQueries, DeletingTakesAttachmentRowsAlong) {
    put(message(kInbox, 1));
    put(message(kInbox, 2));
    put(message(kSent, 3));
    auto& c = DatabaseProbe::connection(*db_);
    ASSERT_TRUE(c.execute_batch("INSERT INTO attachments (id, message_id, filename, content_type, size, file_path, "
                                "is_inline) VALUES "
                                "('a1', 'acc:INBOX:1', 'b.pdf', 'application/pdf', 10, '1/b.pdf', 0), "
                                "('a2', 'acc:INBOX:1', 'a.png', NULL, NULL, '1/a.png', 1), "
                                "('a3', 'acc:INBOX:2', 'c.txt', NULL, NULL, '2/c.txt', 0), "
                                "('a4', 'acc:Sent:3', 'd.txt', NULL, NULL, '3/d.txt', 0)")
                    .ok());
    auto attachments = db_->get_attachments("acc:INBOX:1").value();
    ASSERT_EQ(attachments.size(), 2u);
    // "a.png" comes first although it was inserted second and has the higher id, so the list is
    // ordered by file name. NULL columns come back as absent values, not as empty texts or zeros.
    EXPECT_EQ(attachments[0], (AttachmentRecord{"a2", "acc:INBOX:1", "a.png", std::nullopt, std::nullopt,
                                                std::nullopt, "1/a.png", true}));
    EXPECT_EQ(attachments[1].filename, "b.pdf");
    EXPECT_EQ(attachments[1].size, 10);
    // Foreign keys are enforced.
    EXPECT_EQ(c.execute("INSERT INTO attachments (id, message_id, filename, file_path) VALUES ('x', 'nope', 'f', 'f')")
                  .error()
                  .message(),
              "FOREIGN KEY constraint failed");

    ASSERT_TRUE(db_->delete_message("acc:INBOX:1").ok());
    EXPECT_TRUE(db_->get_attachments("acc:INBOX:1").value().empty());
    // One row is left in the inbox, as UID 1 went with the call above.
    EXPECT_EQ(db_->delete_messages_for_mailbox(kInbox).value(), 1u);
    EXPECT_TRUE(db_->get_attachments("acc:INBOX:2").value().empty());
    EXPECT_EQ(db_->get_attachments("acc:Sent:3").value().size(), 1u);
    EXPECT_EQ(db_->get_all_messages().value().size(), 1u);
}

// What a batch of documents takes beside its rows is read for the runs of
// UIDs asked for: the kept texts and the attachment names of the rows of
// the mailbox in them, names in the order get_attachments gives them, and
// nothing of other mailboxes or of UIDs outside the runs.
TEST_F(DatabaseQueries, IndexExtrasAreReadForTheRunsOfUidsAskedFor) {
    // UID 500 is far from the others, so that a query reading from the lowest to the highest UID
    // asked for would stand out from one reading run by run.
    for (std::int64_t uid : {1, 2, 3, 4, 500}) put(message(kInbox, uid));
    // Shares UID 2 with an inbox message that also has a kept text. Matching by UID without the
    // mailbox would mix the two.
    put(message(kSent, 2));
    ASSERT_TRUE(db_->keep_opened_text(message_id_for(kInbox, 2), OpenedText{"kept words", "plan.pdf"}).ok());
    ASSERT_TRUE(db_->keep_opened_text(message_id_for(kInbox, 500), OpenedText{"far off", ""}).ok());
    ASSERT_TRUE(db_->keep_opened_text(message_id_for(kSent, 2), OpenedText{"sent words", ""}).ok());
    ASSERT_TRUE(DatabaseProbe::connection(*db_)
                    .execute_batch("INSERT INTO attachments (id, message_id, filename, file_path) VALUES "
                                   "('a1', 'acc:INBOX:3', 'b.pdf', '3/b.pdf'), ('a2', 'acc:INBOX:3', 'a.png', '3/a.png'), "
                                   "('a3', 'acc:INBOX:4', 'c.txt', '4/c.txt'), ('a4', 'acc:Sent:2', 'd.txt', '2/d.txt'), "
                                   "('a5', 'acc:INBOX:500', 'e.txt', '500/e.txt')")
                    .ok());
    using Names = std::map<std::string, std::vector<std::string>, std::less<>>;
    using Texts = std::map<std::string, OpenedText, std::less<>>;
    struct Case {
        // The first case asks for 1 to 4 and must not bring the text or the attachment of 500. The
        // second asks for 1, 4 and 500 and still gets UIDs 2 and 3, since 1 and 4 count as one
        // run. A caller has to expect entries for messages it did not name.
        std::vector<std::int64_t> uids;
        Texts opened;
        Names names;
    };
    const Case cases[] = {
        {{1, 2, 3, 4},
         {{"acc:INBOX:2", {"kept words", "plan.pdf"}}},
         {{"acc:INBOX:3", {"a.png", "b.pdf"}}, {"acc:INBOX:4", {"c.txt"}}}},
        // A run holds the rows between the UIDs of a run; one far off is a run of its own.
        {{1, 4, 500},
         {{"acc:INBOX:2", {"kept words", "plan.pdf"}}, {"acc:INBOX:500", {"far off", ""}}},
         {{"acc:INBOX:3", {"a.png", "b.pdf"}}, {"acc:INBOX:4", {"c.txt"}}, {"acc:INBOX:500", {"e.txt"}}}},
        {{1}, {}, {}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.uids));
        auto extras = db_->get_index_extras("acc", kInbox, c.uids);
        ASSERT_TRUE(extras.ok()) << extras.error().full();
        EXPECT_EQ(extras->opened, c.opened);
        // Messages without a kept text or without attachments have no entry at all, so looking one
        // up must allow for its absence.
        EXPECT_EQ(extras->attachment_names, c.names);
    }
    // Each row's names as get_attachments gives them.
    std::vector<std::string> names;
    for (const auto& a : db_->get_attachments("acc:INBOX:3").value()) names.push_back(a.filename);
    EXPECT_EQ(names, (std::vector<std::string>{"a.png", "b.pdf"}));
}

TEST_F(DatabaseQueries, PagesNewestFirstWithinOneMailbox) {
    std::vector<MessageRecord> batch;
    for (std::int64_t uid = 1; uid <= 10; ++uid) {
        // The inbox gets the odd UIDs 1 to 9 with the dates 1001 to 1009. A query without the
        // mailbox filter would show even UIDs in between.
        MessageRecord m = message(uid % 2 ? kInbox : kSent, uid);
        m.date_timestamp = 1000 + uid;
        batch.push_back(m);
    }
    batch.push_back(message(kInbox, 11));  // no date: last
    ASSERT_TRUE(db_->upsert_messages(batch).ok());
    auto uids = [](const std::vector<MessageRecord>& page) {
        std::vector<std::int64_t> out;
        for (const auto& m : page) out.push_back(*m.uid);
        return out;
    };
    // The second argument is the number of rows to skip, the third the most to return. With six
    // rows in the mailbox, skipping 3 gives the last three and skipping 6 gives nothing.
    EXPECT_EQ(uids(db_->page_messages(kInbox, 0, 3).value()), (std::vector<std::int64_t>{9, 7, 5}));
    EXPECT_EQ(uids(db_->page_messages(kInbox, 3, 3).value()), (std::vector<std::int64_t>{3, 1, 11}));
    EXPECT_TRUE(db_->page_messages(kInbox, 6, 3).value().empty());
    EXPECT_EQ(uids(db_->page_messages(kInbox, 0, 100).value()), (std::vector<std::int64_t>{9, 7, 5, 3, 1, 11}));
    EXPECT_EQ(uids(db_->page_messages(kInbox, 4, 100).value()), (std::vector<std::int64_t>{1, 11}));

    // Rows of one date come newest stored first, and pages that cut through
    // them neither repeat nor skip one.
    std::vector<MessageRecord> same_date;
    // Both get the date of UID 3 and are stored after it. Among equal dates the later row comes
    // first, hence 13, 12, 3.
    for (std::int64_t uid : {12, 13}) {
        MessageRecord m = message(kInbox, uid);
        m.date_timestamp = 1003;
        same_date.push_back(m);
    }
    ASSERT_TRUE(db_->upsert_messages(same_date).ok());
    std::vector<std::int64_t> paged;
    // Pages of two over eight rows: 9 and 7, then 5 and 13, then 12 and 3, then 1 and 11. Two page
    // borders touch the run of equal dates; without a second sort key SQLite would be free to
    // order that run differently for each page.
    for (std::uint32_t offset = 0; offset < 8; offset += 2) {
        auto page = uids(db_->page_messages(kInbox, offset, 2).value());
        paged.insert(paged.end(), page.begin(), page.end());
    }
    EXPECT_EQ(paged, (std::vector<std::int64_t>{9, 7, 5, 13, 12, 3, 1, 11}));
}

// Deep pages (from offset 1,000 on) are read through a row order the
// connection keeps; every page must equal the plain query's, however the
// pages were asked for and whatever changed the file in between.
class DeepPages : public DatabaseQueries {
protected:
    // Together with the undated rows this makes 1,260 messages in the inbox, enough for several
    // pages past offset 1,000. The offsets in the tests below, 1210 for the last page of 50 among
    // them, are worked out from these sizes.
    static constexpr std::int64_t kDated = 1200;   // seven rows per date
    static constexpr std::int64_t kUndated = 60;  // then these, without a date
    // Just enough for one deep page of 50 rows at offset 1,000.
    static constexpr std::int64_t kSentRows = 1050;

    // The base class opens the database, so its SetUp has to run first.
    void SetUp() override {
        DatabaseQueries::SetUp();
        std::vector<MessageRecord> rows;
        for (std::int64_t uid = 1; uid <= kDated + kUndated; ++uid) {
            MessageRecord m = message(kInbox, uid);
            // Whole-number division gives UIDs 7 to 13 the same date, then 14 to 20, and so on.
            // The runs at both ends are shorter: UIDs 1 to 6, and 1197 to 1200 with the quotient
            // 171. The remaining 60 rows have no date and sort last.
            if (uid <= kDated) m.date_timestamp = 1'000'000 + uid / 7;
            rows.push_back(m);
        }
        for (std::int64_t uid = 1; uid <= kSentRows; ++uid) {
            MessageRecord m = message(kSent, uid);
            m.date_timestamp = 1'000'000 + uid;
            rows.push_back(m);
        }
        ASSERT_TRUE(db_->upsert_messages(rows).ok());
    }

    // The ids of a page as the plain query gives them, on `db`'s connection.
    static std::vector<std::string> plain(Database& db, std::string_view mailbox, std::uint32_t offset,
                                          std::uint32_t limit) {
        // Ordering by date and then rowid, both falling, is the order a page must have; SQLite
        // puts missing dates last when sorting downwards. The comparison with this query holds the
        // kept order to it.
        auto s = DatabaseProbe::connection(db)
                     .prepare("SELECT id FROM messages WHERE mailbox_id = ?1 "
                              "ORDER BY date_timestamp DESC, rowid DESC LIMIT ?2 OFFSET ?3")
                     .value();
        // The values go in by placeholder number, so the limit comes before the offset, unlike in
        // the parameters of this function.
        s.bind_all(mailbox, limit, offset);
        std::vector<std::string> ids;
        while (s.step().value()) ids.push_back(s.get<std::string>(0).value());
        return ids;
    }
    static std::vector<std::string> paged(Database& db, std::string_view mailbox, std::uint32_t offset,
                                          std::uint32_t limit) {
        auto page = db.page_messages(mailbox, offset, limit);
        EXPECT_TRUE(page.ok()) << page.error().full();
        std::vector<std::string> ids;
        // A failed page becomes an empty list after its error is recorded, so the comparison with
        // the plain query shows the place as well.
        for (const auto& m : page.value_or(std::vector<MessageRecord>{})) ids.push_back(m.id);
        return ids;
    }
    // A new connection to the same file starts without a kept order, while db_ stays open beside
    // it.
    Database open_again() {
        auto opened = Database::open(dir_ / "messages.db");
        EXPECT_TRUE(opened.ok()) << opened.error().full();
        return std::move(opened).value();
    }
};

TEST_F(DeepPages, FollowTheMailboxOrderHoweverTheyAreAsked) {
    struct Ask {
        std::uint32_t offset, limit;
    };
    // The largest limit there is. Added to offset 1,000 in 32 bits it would wrap round to 999, an
    // end before the start, so the end of the page needs a wider type or a cap.
    const std::uint32_t all = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        const char* name;
        std::vector<Ask> asks;
    } cases[] = {
        {"page after page to the end", {{1000, 50}, {1050, 50}, {1100, 50}, {1150, 50}, {1200, 50}, {1250, 50}}},
        {"each page ends inside a run of one date", {{1000, 3}, {1003, 50}, {1053, 7}, {1060, 1}}},
        {"the end first, then back", {{1250, 50}, {1000, 50}, {1195, 10}}},
        {"into and through the rows without a date", {{1195, 10}, {1205, 5}, {1210, 5}, {1215, 45}}},
        {"past the end", {{1260, 50}, {5000, 10}, {1255, 50}}},
        {"everything from the first deep row", {{1000, all}, {1100, all}}},
        {"a page that starts shallow", {{999, 2}, {1000, 2}}},
    };
    for (const Case& c : cases) {
        // Opened anew for each case, so that the order gathered for one sequence of pages does not
        // help the next. Within a case the connection stays the same, because it is the succession
        // of pages that is tested.
        Database db = open_again();
        for (const Ask& ask : c.asks)
            EXPECT_EQ(paged(db, kInbox, ask.offset, ask.limit), plain(db, kInbox, ask.offset, ask.limit))
                << c.name << ": offset " << ask.offset << ", limit " << ask.limit;
    }
    // Makes sure the cases above really cross the end: 1,260 rows less 1,255 leave 5.
    EXPECT_EQ(plain(*db_, kInbox, 1255, 50).size(), 5u);  // the table reaches the end
}

// Makes a change on the paging connection or on a second one, then compares the deep pages with
// the plain query and checks whether the kept order survived. Its own moves make a connection drop
// the order, while a few rows moved by another are followed. The file is not reset between cases,
// so changes pick their rows by position and not by UID.
TEST_F(DeepPages, FollowEveryChangeOfTheFile) {
    // Counts on from 5000, above the UIDs of SetUp, so that a new message does not turn into an
    // update of an existing one.
    std::int64_t next_uid = 5000;
    auto newest = [&](const char* mailbox) {
        MessageRecord m = message(mailbox, ++next_uid);
        // Later than the dates of SetUp, which stay near 1,000,000. The row enters near the top
        // and pushes the deep rows down by one, so a page read through an outdated order would
        // differ at once.
        m.date_timestamp = 2'000'000 + next_uid;
        return m;
    };
    auto top_id = [&](Database& db) { return plain(db, kInbox, 0, 1).at(0); };
    // A row inside the first deep page, so that a change to it is within the rows compared.
    auto deep_id = [&](Database& db) { return plain(db, kInbox, 1010, 1).at(0); };
    // A change written as the program's write paths write: in a transaction
    // committed through Transaction.
    auto run = [](Database& db, const sqlite::Sql& sql, const std::string& id) {
        auto& c = DatabaseProbe::connection(db);
        auto tx = c.begin();
        ASSERT_TRUE(tx.ok()) << tx.error().full();
        auto changed = c.execute(sql, id);
        EXPECT_TRUE(changed.ok()) << sql.text() << ": " << changed.error().full();
        // Makes sure the statement met its row. A change that matched nothing would let the case
        // pass without testing anything.
        EXPECT_EQ(changed.value_or(0), 1) << sql.text();
        EXPECT_TRUE(tx->commit().ok());
    };
    enum Order { kDropped, kKept };
    // Which connection makes the change: the paging one, or another one.
    enum By { kOwn, kOther };
    struct Case {
        const char* name;
        // Makes the change on `db`, the paging connection `own` or another
        // one; a transaction it returns stays open while the pages are compared.
        std::function<std::optional<sqlite::Transaction>(Database& db, Database& own)> change;
        // Whether the order read before the change still serves the next
        // deep page: only when nothing could have moved a row of the mailbox,
        // or another connection's commits logged the few rows they moved.
        std::map<By, Order> order;
    } cases[] = {
        {"insert",
         [&](Database& db, Database&) {
             EXPECT_TRUE(db.upsert_message(newest(kInbox)).ok());
             return std::nullopt;
         },
         {{kOwn, kDropped}, {kOther, kKept}}},
        {"insert without a date",
         [&](Database& db, Database&) {
             EXPECT_TRUE(db.upsert_message(message(kInbox, ++next_uid)).ok());
             return std::nullopt;
         },
         {{kOwn, kDropped}, {kOther, kKept}}},
        {"batch insert",
         [&](Database& db, Database&) {
             const MessageRecord rows[] = {newest(kSent), newest(kInbox)};
             EXPECT_TRUE(db.upsert_messages(rows).ok());
             return std::nullopt;
         },
         {{kOwn, kDropped}, {kOther, kKept}}},
        {"delete",
         [&](Database& db, Database&) {
             EXPECT_TRUE(db.delete_message(top_id(db)).ok());
             return std::nullopt;
         },
         {{kOwn, kDropped}, {kOther, kKept}}},
        {"batch delete",
         [&](Database& db, Database&) {
             EXPECT_EQ(db.delete_messages(std::vector<std::string>{deep_id(db)}).value_or(0), 1u);
             return std::nullopt;
         },
         {{kOwn, kDropped}, {kOther, kKept}}},
        {"date change",
         [&](Database& db, Database&) {
             // Sends the top row down behind the other dated ones, which moves the rows in between
             // up by one.
             run(db, "UPDATE messages SET date_timestamp = 5 WHERE id = ?1", top_id(db));
             return std::nullopt;
         },
         {{kOwn, kDropped}, {kOther, kKept}}},
        {"move out of the mailbox",
         [&](Database& db, Database&) {
             run(db, "UPDATE messages SET mailbox_id = 'acc:Sent' WHERE id = ?1", top_id(db));
             return std::nullopt;
         },
         {{kOwn, kDropped}, {kOther, kKept}}},
        {"move into the mailbox",
         [&](Database& db, Database&) {
             // The date lies above those of newest(), so the row arrives at the top of the inbox.
             run(db, "UPDATE messages SET mailbox_id = 'acc:INBOX', date_timestamp = 3000000 WHERE id = ?1",
                 plain(db, kSent, 0, 1).at(0));
             return std::nullopt;
         },
         {{kOwn, kDropped}, {kOther, kKept}}},
        {"insert that replaces a row of the mailbox under its id",
         [&](Database& db, Database&) {
             // The new row takes an id that the inbox holds, so SQLite removes the inbox row as
             // part of the insert. The mailbox loses a message although no DELETE or UPDATE names
             // it, and the inserted row itself belongs to the other mailbox.
             run(db,
                 "INSERT OR REPLACE INTO messages (id, account_id, mailbox_id, date_timestamp) "
                 "VALUES (?1, 'acc', 'acc:Sent', 5)",
                 top_id(db));
             return std::nullopt;
         },
         {{kOwn, kDropped}, {kOther, kKept}}},
        {"new rowid for the row just before the page, within its run of one date",
         [&](Database& db, Database&) {
             // Turns a rowid of 900 into -905: still unique, and now behind the other rows of its
             // date. The row at offset 999 can thereby cross into the first deep page although
             // neither a date nor a mailbox changed.
             run(db, "UPDATE messages SET rowid = -5 - rowid WHERE id = ?1", plain(db, kInbox, 999, 1).at(0));
             return std::nullopt;
         },
         {{kOwn, kDropped}, {kOther, kKept}}},
        {"the mailbox renamed away and back",
         [&](Database& db, Database&) {
             // The mailbox ends with the messages it had, but each rename moves more than 1,000
             // rows, which is beyond what is followed row by row. So the order is dropped for the
             // other connection too.
             EXPECT_GT(db.rename_mailbox_rows(kInbox, "acc:Old").value_or(0), 1000u);
             EXPECT_GT(db.rename_mailbox_rows("acc:Old", kInbox).value_or(0), 1000u);
             return std::nullopt;
         },
         {{kOwn, kDropped}, {kOther, kDropped}}},
        {"insert in a transaction still open",
         [&](Database& db, Database&) {
             auto tx = DatabaseProbe::connection(db).begin();
             EXPECT_TRUE(tx.ok());
             EXPECT_TRUE(db.upsert_message(newest(kInbox)).ok());
             // Handed back so that the insert stays uncommitted during the comparison. The
             // connection that wrote it sees its own row and must not use the old order; another
             // one does not see the row yet, and its order is still right.
             return std::optional<sqlite::Transaction>(std::move(tx).value());
         },
         {{kOwn, kDropped}, {kOther, kKept}}},
        {"insert and delete rolled back, then a flag change",
         [&](Database& db, Database&) {
             {
                 // The rows are as before once this is undone, yet the writing connection may have
                 // dropped its order while they were changed. The flag change afterwards is a
                 // commit that moves nothing and must not bring the undone rows back into play.
                 auto tx = DatabaseProbe::connection(db).begin();
                 EXPECT_TRUE(tx.ok());
                 EXPECT_TRUE(db.upsert_message(newest(kInbox)).ok());
                 EXPECT_TRUE(db.delete_message(deep_id(db)).ok());
                 EXPECT_TRUE(tx->rollback().ok());
             }
             EXPECT_TRUE(db.set_status(deep_id(db), {.flagged = true}).ok());
             return std::nullopt;
         },
         {{kOwn, kDropped}, {kOther, kKept}}},
        {"flag change",
         [&](Database& db, Database&) {
             EXPECT_TRUE(db.set_status(deep_id(db), {.seen = true, .answered = true}).ok());
             EXPECT_TRUE(db.update_priority(deep_id(db), 1).ok());
             return std::nullopt;
         },
         {{kOwn, kKept}, {kOther, kKept}}},
        {"whole mailbox marked read, flags stored again by a sync",
         [&](Database& db, Database&) {
             // Clears the flag everywhere first; otherwise marking the mailbox read could find
             // fewer than the 1,000 rows that the next line wants to see changed.
             EXPECT_TRUE(DatabaseProbe::connection(db).execute_batch("UPDATE messages SET seen = 0").ok());
             EXPECT_GT(db.mark_mailbox_read(kInbox).value_or(0), 1000u);
             // Reads the stored record and writes it back with another flag, as a sync does. Date,
             // mailbox and rowid stay the same, so the upsert of an existing row must not count as
             // a move.
             MessageRecord again = db.get_message(top_id(db)).value().value();
             again.flagged = true;
             EXPECT_TRUE(db.upsert_messages(std::span(&again, 1)).ok());
             EXPECT_TRUE(db.upsert_message(again).ok());
             const FlagChange flags[] = {{.uid = std::uint32_t(*again.uid), .seen = false, .flagged = true}};
             EXPECT_EQ(db.apply_flags(kInbox, flags).value_or(0), 1u);
             return std::nullopt;
         },
         {{kOwn, kKept}, {kOther, kKept}}},
        {"bodies stored, moved in their file and checked again",
         [&](Database& db, Database&) {
             // The steps build on each other: the location is {0, 10}, then {10, 20}, and the move
             // names that place as the old one and {0, 20} as the new. The last call names the
             // final place and turns the attachment flag from true to false, so it has a row to
             // change.
             const std::string id = deep_id(db);
             const LocationUpdate at[] = {{id, {0, 10}}};
             EXPECT_EQ(db.store_locations(at).value_or(0), 1u);
             const StoredBody body[] = {{id, {10, 20}, true}};
             EXPECT_TRUE(db.store_bodies(body).ok());
             const LocationMove move[] = {{id, {10, 20}, {0, 20}}};
             EXPECT_EQ(db.move_locations(move).value_or(0), 1u);
             const StoredLocation checked[] = {{id, 0, 20, false}};
             EXPECT_EQ(db.set_has_attachments(checked).value_or(0), 1u);
             return std::nullopt;
         },
         {{kOwn, kKept}, {kOther, kKept}}},
        {"insert and delete in another mailbox",
         [&](Database& db, Database&) {
             EXPECT_TRUE(db.upsert_message(newest(kSent)).ok());
             EXPECT_TRUE(db.delete_message(plain(db, kSent, 0, 1).at(0)).ok());
             // The fallback of 1 makes an error fail the comparison with 0. Elsewhere the fallback
             // is 0 for the same reason, where a positive count is expected.
             EXPECT_EQ(db.delete_messages_for_mailbox("acc:Empty").value_or(1), 0u);
             return std::nullopt;
         },
         {{kOwn, kKept}, {kOther, kKept}}},
        {"insert, another mailbox paged between",
         [&](Database& db, Database& own) {
             EXPECT_TRUE(db.upsert_message(newest(kInbox)).ok());
             // The paging connection reads another mailbox after the insert and before it returns
             // to the inbox. If it noted changes once for the whole file, this page would use up
             // the news and the inbox would be served from an outdated order.
             EXPECT_EQ(paged(own, kSent, 1000, 50), plain(own, kSent, 1000, 50));
             return std::nullopt;
         },
         {{kOther, kKept}}},
        // VACUUM may give rows new rowids and bumps no generation; it
        // bumps the schema version instead.
        {"vacuum",
         [&](Database& db, Database&) {
             auto schema = [&] {
                 return DatabaseProbe::connection(db).query_value<std::int64_t>("PRAGMA schema_version").value();
             };
             const auto before = schema();
             EXPECT_TRUE(db.vacuum().ok());
             EXPECT_GT(schema(), before);
             return std::nullopt;
         },
         {{kOwn, kDropped}, {kOther, kDropped}}},
        // Last: it empties the mailbox.
        {"every row of the mailbox deleted",
         [&](Database& db, Database&) {
             EXPECT_GT(db.delete_messages_for_mailbox(kInbox).value_or(0), 1000u);
             return std::nullopt;
         },
         {{kOther, kDropped}}},
    };
    // Whether the kept order of the inbox reaches past the first deep page.
    auto kept_order = [](const Database& db) {
        // An order counts as kept when it holds at least the 1,050 rows that the page at offset
        // 1,000 with 50 rows needs. A mailbox can also be listed with an empty order after a drop,
        // so its presence alone says nothing.
        const PageOrders* orders = DatabaseProbe::page_orders(db);
        if (orders == nullptr) return false;
        return std::any_of(orders->mailboxes.begin(), orders->mailboxes.end(), [](const MailboxOrder& o) {
            return o.mailbox_id == kInbox && o.rowids.size() >= 1050;
        });
    };
    const std::uint32_t offsets[] = {1000, 1210};  // a dated page, and the last one
    for (const Case& c : cases) {
        for (const auto& [by, order] : c.order) {
            const std::string name = std::string(by == kOwn ? "own " : "another connection's ") + c.name;
            // Two new connections for each change, one that pages and one that may write, so
            // nothing remembered from an earlier case takes part.
            Database own = open_again();
            Database other = open_again();
            // Two deep pages are read before the change, after which the order is there, as the
            // assertion below demands. Without it the comparisons would go through the plain way
            // and prove nothing about a kept order.
            for (std::uint32_t offset : offsets)
                EXPECT_EQ(paged(own, kInbox, offset, 50), plain(own, kInbox, offset, 50));
            ASSERT_TRUE(kept_order(own)) << name << ": the order was not gathered before the change";
            // Declared after the two connections and so destroyed before them: a transaction left
            // open ends before its connection closes.
            auto open_transaction = c.change(by == kOwn ? own : other, own);
            for (std::uint32_t offset : offsets) {
                EXPECT_EQ(paged(own, kInbox, offset, 50), plain(own, kInbox, offset, 50))
                    << name << ", offset " << offset;
                // Has to be asked after the first page. The second deep page may gather a dropped
                // order again, and then dropped and kept would look alike.
                if (offset == offsets[0]) {
                    EXPECT_EQ(kept_order(own) ? kKept : kDropped, order) << name;
                }
            }
        }
        // Every write above ran in a transaction that bumped what it moved.
        EXPECT_TRUE(generations_trusted(DatabaseProbe::page_orders(*db_)->file)) << c.name;
    }
}

// Another connection's commits that moved a few rows of the mailbox are
// followed in the kept order, whether it holds the whole mailbox or only its
// first rows; anything the log cannot tell drops the order. Either way every
// page equals the plain query's, and a kept order is exactly the first rows
// of the mailbox in page order.
TEST_F(DeepPages, FollowAnotherConnectionsFewMovedRows) {
    std::int64_t next_uid = 5000;
    auto dated = [&](const char* mailbox, std::optional<std::int64_t> date) {
        MessageRecord m = message(mailbox, ++next_uid);
        m.date_timestamp = date;
        return m;
    };
    auto id_at = [](Database& db, std::uint32_t offset) { return plain(db, kInbox, offset, 1).at(0); };
    auto run = [](Database& db, const sqlite::Sql& sql, const std::string& id) {
        auto& c = DatabaseProbe::connection(db);
        auto tx = c.begin();
        ASSERT_TRUE(tx.ok()) << tx.error().full();
        auto changed = c.execute(sql, id);
        EXPECT_TRUE(changed.ok()) << sql.text() << ": " << changed.error().full();
        EXPECT_EQ(changed.value_or(0), 1) << sql.text();
        EXPECT_TRUE(tx->commit().ok());
    };
    // Among the rows of SetUp this is the date of UIDs 700 to 706, as 700 / 7 is 100. They begin
    // at offsets 494 to 500, so a row added there shifts the deep pages by one.
    const std::int64_t middle_date = 1'000'000 + 100;  // the date of seven rows near offset 1,000
    enum Order { kDropped, kKept };
    struct Case {
        const char* name;
        std::function<void(Database& other)> change;
        Order order;
    } cases[] = {
        {"insert at the top", [&](Database& o) { EXPECT_TRUE(o.upsert_message(dated(kInbox, 3'000'000)).ok()); },
         kKept},
        {"insert in the middle, on a date of seven rows",
         [&](Database& o) { EXPECT_TRUE(o.upsert_message(dated(kInbox, middle_date)).ok()); }, kKept},
        {"insert near the end of the dated rows",
         [&](Database& o) { EXPECT_TRUE(o.upsert_message(dated(kInbox, 1'000'000 + 2)).ok()); }, kKept},
        {"insert without a date",
         [&](Database& o) { EXPECT_TRUE(o.upsert_message(dated(kInbox, std::nullopt)).ok()); }, kKept},
        {"a row given the date of seven others",
         [&](Database& o) {
             run(o, "UPDATE messages SET date_timestamp = 1000100 WHERE id = ?1", id_at(o, 0));  // middle_date
         },
         kKept},
        {"a row of a date run given a lower rowid",
         [&](Database& o) { run(o, "UPDATE messages SET rowid = -5 - rowid WHERE id = ?1", id_at(o, 1001)); },
         kKept},
        {"delete one", [&](Database& o) { EXPECT_TRUE(o.delete_message(id_at(o, 1020)).ok()); }, kKept},
        {"move to another mailbox and back",
         [&](Database& o) {
             const std::string id = id_at(o, 3);
             // Leaves the inbox and comes back in two commits, so the row is moved twice and ends
             // where it started. It must be in the order once, neither missing nor doubled.
             run(o, "UPDATE messages SET mailbox_id = 'acc:Sent' WHERE id = ?1", id);
             run(o, "UPDATE messages SET mailbox_id = 'acc:INBOX' WHERE id = ?1", id);
         },
         kKept},
        {"two commits in a row",
         [&](Database& o) {
             EXPECT_TRUE(o.upsert_message(dated(kInbox, middle_date)).ok());
             EXPECT_TRUE(o.delete_message(id_at(o, 0)).ok());
         },
         kKept},
        {"a statement rolled back in a committed transaction",
         [&](Database& o) {
             auto& c = DatabaseProbe::connection(o);
             auto tx = c.begin();
             ASSERT_TRUE(tx.ok());
             // The insert and the delete are undone by going back to the savepoint, and the insert
             // after it is committed. Following the commit must give the third change alone; the
             // row at offset 1010 is still there.
             ASSERT_TRUE(c.execute_batch("SAVEPOINT undone").ok());
             EXPECT_TRUE(o.upsert_message(dated(kInbox, 3'000'000)).ok());
             EXPECT_TRUE(o.delete_message(id_at(o, 1010)).ok());
             ASSERT_TRUE(c.execute_batch("ROLLBACK TO undone; RELEASE undone").ok());
             EXPECT_TRUE(o.upsert_message(dated(kInbox, middle_date)).ok());
             EXPECT_TRUE(tx->commit().ok());
         },
         kKept},
        {"a transaction that moved too many rows to log",
         [&](Database& o) {
             std::vector<MessageRecord> rows;
             // The loop runs up to and including the limit, so the transaction moves one row more
             // than is logged.
             for (std::size_t i = 0; i <= PageOrders::kLoggedRows; ++i) rows.push_back(dated(kInbox, middle_date));
             EXPECT_TRUE(o.upsert_messages(rows).ok());
         },
         kDropped},
        {"more commits than the log keeps",
         [&](Database& o) {
             // One round more than the number of commits kept, with the other mailbox written in
             // between. The oldest change of the inbox is gone from the log by then, and an
             // incomplete history must lead to a drop, not to a partly updated order.
             for (std::int64_t i = 0; i <= PageOrders::kLoggedGenerations; ++i)
                 EXPECT_TRUE(o.upsert_message(dated(kSent, 5)).ok() && o.upsert_message(dated(kInbox, 5)).ok());
         },
         kDropped},
    };
    auto first_rowids = [](Database& db, std::size_t count) {
        auto s = DatabaseProbe::connection(db)
                     .prepare("SELECT rowid FROM messages WHERE mailbox_id = ?1 "
                              "ORDER BY date_timestamp DESC, rowid DESC LIMIT ?2")
                     .value();
        s.bind_all(kInbox, std::int64_t(count));
        std::vector<std::int64_t> rowids;
        while (s.step().value()) rowids.push_back(s.get<std::int64_t>(0).value());
        return rowids;
    };
    // Points into the list of the connection, which a later page may change. It is therefore
    // fetched again after paging and not held across it.
    auto inbox_order = [](const Database& db) -> const MailboxOrder* {
        for (const MailboxOrder& o : DatabaseProbe::page_orders(db)->mailboxes)
            if (o.mailbox_id == kInbox) return &o;
        return nullptr;
    };
    // The order of the whole mailbox, or of its first 1,050 rows only.
    const std::vector<std::uint32_t> gathered[] = {{1000, 1210}, {1000, 1000}};
    // With 1,050 rows kept, the page at 1000 lies inside, the one at 1040 runs over the end, and
    // the others begin beyond it.
    const std::uint32_t offsets[] = {1000, 1040, 1100, 1210};
    for (const Case& c : cases) {
        for (const auto& asks : gathered) {
            const std::string name = std::string(c.name) + (asks[1] == 1000 ? ", first rows kept" : ", all kept");
            Database own = open_again();
            Database other = open_again();
            for (std::uint32_t offset : asks) EXPECT_EQ(paged(own, kInbox, offset, 50), plain(own, kInbox, offset, 50));
            ASSERT_NE(inbox_order(own), nullptr);
            const std::size_t before = inbox_order(own)->rowids.size();
            ASSERT_GE(before, 1050u) << name;
            c.change(other);
            // A single page before the order is looked at: a second one could gather a dropped
            // order again and hide the drop.
            EXPECT_EQ(paged(own, kInbox, offsets[0], 50), plain(own, kInbox, offsets[0], 50)) << name;
            const MailboxOrder* order = inbox_order(own);
            ASSERT_NE(order, nullptr) << name;
            EXPECT_EQ(order->rowids.empty() ? kDropped : kKept, c.order) << name;
            if (!order->rowids.empty()) {
                // A kept order must be the exact beginning of the mailbox, with no gap where a
                // deleted row was and equal dates in the right sequence.
                EXPECT_EQ(order->rowids, first_rowids(own, order->rowids.size())) << name;
                // The kept cases add one row at most, so little growth is allowed. Where 1,050
                // rows were kept, more than 1,052 would mean the order was read afresh and not
                // followed.
                EXPECT_LE(order->rowids.size(), before + 2) << name;
            }
            for (std::uint32_t offset : offsets)
                EXPECT_EQ(paged(own, kInbox, offset, 50), plain(own, kInbox, offset, 50)) << name << ", offset " << offset;
        }
    }
    // The log stays small: the last generations of each mailbox only.
    EXPECT_LE(DatabaseProbe::connection(*db_)
                  .query_value<std::int64_t>("SELECT COUNT(DISTINCT generation) FROM page_changes WHERE mailbox_id = ?1",
                                             std::string_view(kInbox))
                  .value()
                  .value_or(0),
              PageOrders::kLoggedGenerations);
}

// A change that moves rows outside a transaction cannot carry its bump: the
// file's generations are then distrusted in the process, and every other
// connection drops its orders on any change of the file, as before them.
TEST_F(DeepPages, ARowMovedOutsideATransactionDistrustsTheGenerations) {
    // One connection pages the inbox, one writes, and a third pages the other mailbox, to show
    // that the distrust reaches connections whose own mailbox did not change.
    Database own = open_again();
    Database other = open_again();
    Database reader = open_again();  // pages another mailbox meanwhile
    const FileIdentity file = DatabaseProbe::page_orders(own)->file;
    // The order of the inbox and that of the other mailbox are both gathered by the second page,
    // although the latter has just 1,050 rows and its page at 1050 is empty.
    for (std::uint32_t offset : {1000u, 1050u}) {
        EXPECT_EQ(paged(own, kInbox, offset, 50), plain(own, kInbox, offset, 50));
        EXPECT_EQ(paged(reader, kSent, offset, 50), plain(reader, kSent, offset, 50));
    }
    test::LogRecorder logs;
    // A flag change written in autocommit bumps nothing and needs nothing.
    ASSERT_TRUE(DatabaseProbe::connection(other)
                    .execute("UPDATE messages SET seen = 1 WHERE id = ?1", plain(other, kInbox, 1010, 1).at(0))
                    .ok());
    EXPECT_TRUE(generations_trusted(file));
    ASSERT_EQ(DatabaseProbe::page_orders(own)->mailboxes.size(), 1u);
    EXPECT_EQ(paged(own, kInbox, 1000, 50), plain(own, kInbox, 1000, 50));
    EXPECT_GE(DatabaseProbe::page_orders(own)->mailboxes.at(0).rowids.size(), 1050u);  // kept

    // A delete in autocommit: the date order of the inbox moved unbumped.
    ASSERT_TRUE(DatabaseProbe::connection(other)
                    .execute("DELETE FROM messages WHERE id = ?1", plain(other, kInbox, 1005, 1).at(0))
                    .ok());
    EXPECT_FALSE(generations_trusted(file));
    EXPECT_EQ(logs.starting_with("Rows of acc:INBOX moved outside a transaction").size(), 1u);
    EXPECT_EQ(paged(own, kInbox, 1000, 50), plain(own, kInbox, 1000, 50));
    EXPECT_EQ(paged(own, kInbox, 1050, 50), plain(own, kInbox, 1050, 50));
    // From now on any change drops the orders, a flag change too.
    EXPECT_TRUE(other.set_status(plain(other, kSent, 1020, 1).at(0), {.seen = true}).ok());
    EXPECT_EQ(paged(reader, kSent, 1000, 50), plain(reader, kSent, 1000, 50));
    EXPECT_TRUE(DatabaseProbe::page_orders(reader)->mailboxes.at(0).rowids.empty());  // dropped
    // Other files keep theirs.
    test::TempDir elsewhere;
    Database unrelated = Database::open(elsewhere / "messages.db").value();
    EXPECT_TRUE(generations_trusted(DatabaseProbe::page_orders(unrelated)->file));
}

// The generations live in the file, one per mailbox: a commit that moved
// rows of a mailbox bumps its own by one, a flag change none.
TEST_F(DeepPages, GenerationsAreStoredWithTheRows) {
    // A mailbox without an entry yet counts as generation 0, so its first bump gives 1.
    auto generation = [&](std::string_view mailbox) {
        return DatabaseProbe::connection(*db_)
            .query_value<std::int64_t>("SELECT generation FROM page_generations WHERE mailbox_id = ?1", mailbox)
            .value()
            .value_or(0);
    };
    const std::int64_t inbox = generation(kInbox);
    const std::int64_t sent = generation(kSent);
    EXPECT_GE(inbox, 1);  // the rows of SetUp
    Database other = open_again();
    // Three rows go in a single call and a single commit, and the generation rises by 1, not by 3.
    ASSERT_EQ(other.delete_messages(plain(other, kInbox, 0, 3)).value_or(0), 3u);  // one commit
    ASSERT_TRUE(other.set_status(plain(other, kSent, 0, 1).at(0), {.seen = true}).ok());
    EXPECT_EQ(generation(kInbox), inbox + 1);
    EXPECT_EQ(generation(kSent), sent);
    // A rename moves rows out of one mailbox and into another, so both are bumped: the old name
    // goes up by one, and the new one, which had no entry, starts at 1.
    ASSERT_GT(other.rename_mailbox_rows(kSent, "acc:Sent Items").value_or(0), 1000u);
    EXPECT_EQ(generation(kSent), sent + 1);
    EXPECT_EQ(generation("acc:Sent Items"), 1);
    EXPECT_EQ(generation(""), 0);  // the file-wide one: no row was unreadable
}

}  // namespace
}  // namespace lw::storage
