// Mail statistics over the message databases of two accounts, and distilling
// a message's text, through their commands.
#include "app_twin.hpp"
#include "base/time.hpp"
#include "database_probe.hpp"
#include "storage/database/database.hpp"
#include "stored_messages.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace lw::test {
namespace {

// Checks two commands through the same invoke call the program answers: mail_statistics over
// stored messages, and distil_message over text given as an argument. For the statistics, store
// turns these short rows into message records in an account's database, and statistics runs the
// command and hands back its JSON. Later tests damage one account, pass bad arguments or poison
// the configuration lock, to show what is still counted and what is reported. The distilling
// tables compare the text left, the number of lines removed and, for plain bodies, the changed
// mark.
struct Row {
    const char* mailbox;
    std::uint32_t uid;
    const char* from_email;
    const char* from_name;
    int days_ago;  // negative: no date
    bool seen;
    bool attachments;
    std::int64_t size;
};

class StatisticsTest : public ::testing::Test {
protected:
    void store(const std::string& account, std::initializer_list<Row> rows) {
        // Early in its UTC day, so that the day a row lands on never depends
        // on the hour the test runs at.
        const std::int64_t day_start = std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())
                                               .time_since_epoch())
                                           .count();
        std::vector<storage::MessageRecord> records;
        for (const Row& r : rows) {
            // row_for builds a complete record from a tiny message; the fields the statistics
            // depend on are then overwritten, so size need not match the real text.
            auto record = row_for(r.mailbox, r.uid, "Subject: s\r\n\r\nx\r\n");
            record.from_email = r.from_email;
            record.from_name = r.from_name;
            // One second past midnight UTC, days_ago days back: for 2 that is day_start + 1 -
            // 172800. A negative value leaves the message without a date.
            record.date_timestamp = r.days_ago < 0 ? std::nullopt : std::optional<std::int64_t>(day_start + 1 - r.days_ago * 86400);
            record.seen = r.seen;
            record.has_attachments = r.attachments;
            record.size = r.size;
            records.push_back(record);
        }
        store_rows(twin.state->storage, account, records);
    }
    // A discarded Json stands for leaving the argument out, which differs from null, passed on as
    // an explicit value. If the command fails, the test is marked failed and a null Json comes
    // back.
    Json statistics(Json days) {
        Json args = Json::object();
        if (!days.is_discarded()) args["days"] = days;
        auto answer = twin.invoke("mail_statistics", args);
        EXPECT_TRUE(answer.ok()) << answer.error().full();
        return answer.ok() ? *answer : Json();
    }
    static std::string day(int days_ago) {
        return time::date(time::now() - std::chrono::days(days_ago));
    }

    // Declared before twin, which is built from it; members are destroyed in reverse order, so the
    // folder outlives the program using it.
    TempDir home;
    AppTwin twin{home};
};

TEST_F(StatisticsTest, TwoAccountsOverThePeriodsAsked) {
    store("a", {{"a:INBOX", 1, "Ann@Example.org", "", 0, false, true, 100},
                {"a:INBOX", 2, "ann@example.org", "Ann", 2, true, false, 200},
                {"a:INBOX", 3, "bob@example.org", "Bob", 40, false, false, 300},
                {"a:Sent", 4, "me@example.org", "Me", -1, true, true, -5}});
    store("b", {{"b:INBOX", 1, "ANN@example.org", "Annie", 0, false, false, 50},
                {"b:Archive", 2, "", "", 400, true, false, 10},
                {"b:Archive", 3, "carol@example.org", "", 2000, true, false, 10}});

    struct Case {
        Json days;
        size_t listed;
    };
    // Absent and null both mean 30 days. Other numbers are brought into 1 to 3650, so 0 lists one
    // day and 10000 lists 3650.
    const Case cases[] = {{Json(Json::value_t::discarded), 30}, {nullptr, 30}, {0, 1}, {1, 1}, {10000, 3650}, {3650, 3650}};
    for (const auto& c : cases) {
        Json s = statistics(c.days);
        // Stops the test on a wrong length, because back() and front() on an empty array are
        // undefined.
        ASSERT_EQ(s["perDay"].size(), c.listed) << c.days.dump();
        EXPECT_EQ(s["perDay"].back()["day"], day(0));
        // The days run oldest first, so today is last; its two messages are UID 1 of each account.
        EXPECT_EQ(s["perDay"].back()["count"], 2);
        EXPECT_EQ(s["perDay"].front()["day"], day(int(c.listed) - 1));
    }

    Json month = statistics(Json(Json::value_t::discarded));
    // Totals are not limited to the period: all four messages of a and three of b count, including
    // the undated one and the one 2000 days old.
    EXPECT_EQ(month["totalMessages"], 7);
    EXPECT_EQ(month["unreadMessages"], 3);
    EXPECT_EQ(month["withAttachments"], 2);
    // Account a gives 100 + 200 + 300 - 5 = 595 and b gives 70; the negative size is neither
    // dropped nor raised to zero.
    EXPECT_EQ(month["totalBytes"], 665);  // sizes summed as stored
    // With 30 entries today is index 29, so index 27 is two days back.
    EXPECT_EQ(month["perDay"][27]["count"], 1);  // two days ago
    EXPECT_EQ(month["errors"], Json::array());
    // One sender however an account spells the address; the first name met wins.
    EXPECT_EQ(month["topSenders"].dump(),
              R"([{"address":"ann@example.org","name":"Ann","count":3},)"
              R"({"address":"bob@example.org","name":"Bob","count":1},)"
              R"({"address":"carol@example.org","name":"","count":1},)"
              R"({"address":"me@example.org","name":"Me","count":1}])");
    // Mailboxes are sorted by count, highest first, and equal counts by id, so a:Sent comes before
    // b:INBOX.
    EXPECT_EQ(month["perMailbox"].dump(),
              R"([{"mailboxId":"a:INBOX","count":3},{"mailboxId":"b:Archive","count":2},)"
              R"({"mailboxId":"a:Sent","count":1},{"mailboxId":"b:INBOX","count":1}])");

    Json decade = statistics(3650);
    size_t dated = 0;
    for (const Json& d : decade["perDay"]) dated += d["count"].get<size_t>();
    EXPECT_EQ(dated, 6u);  // 2000 days back is inside, the undated one nowhere
    EXPECT_EQ(statistics(1)["perDay"].dump(), R"([{"day":")" + day(0) + R"(","count":2}])");
}

TEST_F(StatisticsTest, NoAccountsAndAnUnreadableOne) {
    Json none = statistics(7);
    EXPECT_EQ(none["totalMessages"], 0);
    // Days without mail are still listed, so the length follows the period and not the messages.
    EXPECT_EQ(none["perDay"].size(), 7u);
    EXPECT_EQ(none["topSenders"], Json::array());
    EXPECT_EQ(none["perMailbox"], Json::array());

    store("a", {{"a:INBOX", 1, "ann@example.org", "Ann", 0, false, false, 1}});
    // The lock guard is a temporary that is released at the end of this statement, before the
    // command needs the lock.
    twin.state->storage.config.lock()->get().config.accounts.push_back("gone");
    // A folder where the database file should be makes opening it fail, whereas a path with
    // nothing there might be treated as a new database.
    std::filesystem::create_directories(twin.state->storage.database_path("gone"));
    Json s = statistics(7);
    // The unreadable account adds an entry to errors but does not stop the readable one from being
    // counted.
    EXPECT_EQ(s["totalMessages"], 1);
    ASSERT_EQ(s["errors"].size(), 1u);
    EXPECT_TRUE(s["errors"][0].get<std::string>().starts_with("Could not read gone: ")) << s["errors"];
}

TEST_F(StatisticsTest, AStatementThatFailsCountsNothingOfItsAccountAndTheOthersStillRun) {
    store("a", {{"a:INBOX", 1, "ann@example.org", "Ann", 0, false, false, 100}});
    store("c", {{"c:INBOX", 1, "bob@example.org", "Bob", 0, false, true, 10},
                {"c:INBOX", 2, "bob@example.org", "Bob", 1, true, false, 20},
                {"c:INBOX", 3, "dan@example.org", "Dan", 1, true, false, 30}});
    {
        // The inner scope closes this connection before the command opens the database for itself.
        auto db = twin.state->storage.open_database("c");
        ASSERT_TRUE(db.ok()) << db.error().full();
        auto& connection = storage::DatabaseProbe::connection(*db);
        // Dan's only name is a blob: the sender rows fail at Dan, after Bob's was read.
        ASSERT_TRUE(connection.execute("UPDATE messages SET from_name = X'00' WHERE uid = 3").ok());
        // A size that is no number makes the sum a real number, which the byte count refuses.
        ASSERT_TRUE(connection.execute("UPDATE messages SET size = 'many' WHERE uid = 2").ok());
    }
    Json s = statistics(7);
    // A failed statement inside a database that opened is not listed in errors, unlike an account
    // that cannot be opened.
    EXPECT_EQ(s["errors"], Json::array());
    // The counts come from statements the damage does not touch, so all three messages of c still
    // add to the one of a.
    EXPECT_EQ(s["totalMessages"], 4);
    EXPECT_EQ(s["unreadMessages"], 2);
    EXPECT_EQ(s["withAttachments"], 1);
    EXPECT_EQ(s["totalBytes"], 100) << "only the account whose sum is a whole number";
    // Bob's row was read before the failure at Dan, yet he is missing: a sender list that breaks
    // off is discarded whole, not kept in part.
    EXPECT_EQ(s["topSenders"].dump(), R"([{"address":"ann@example.org","name":"Ann","count":1}])");
    // Index 6 is today, with one message from each account; index 5 is yesterday, with the two
    // damaged rows of c, whose dates are intact.
    EXPECT_EQ(s["perDay"][6]["count"], 2);
    EXPECT_EQ(s["perDay"][5]["count"], 2);
    EXPECT_EQ(s["perMailbox"].dump(), R"([{"mailboxId":"c:INBOX","count":3},{"mailboxId":"a:INBOX","count":1}])");
}

TEST_F(StatisticsTest, ADayCountOutsideItsRangeOrOfAnotherTypeIsRefused) {
    // These never reach the limiting to 1 to 3650, which applies to values that fit the type. -1
    // lies just below the u32 range and 4294967296, which is 2 to the power of 32, just above it.
    const std::pair<Json, const char*> cases[] = {
        {Json(-1), "invalid value: integer `-1`, expected u32"},
        {Json(4294967296), "invalid value: integer `4294967296`, expected u32"},
        {Json("30"), "invalid type: a string, expected an integer"},
        {Json(2.5), "invalid type: a floating point number, expected an integer"},
    };
    for (const auto& [days, cause] : cases) {
        auto answer = twin.invoke("mail_statistics", {{"days", days}});
        ASSERT_FALSE(answer.ok()) << days.dump();
        EXPECT_EQ(answer.error().full(), std::string("invalid args `days` for command `mail_statistics`: ") + cause);
    }
}

TEST_F(StatisticsTest, APoisonedConfigurationLockIsReported) {
    try {
        // The guard needs a name so that it is still held at the throw. Its destruction while the
        // exception unwinds is what poisons the lock; a temporary would have been released before.
        auto config = twin.state->storage.config.lock();
        throw std::runtime_error("a task failed inside");
    } catch (const std::runtime_error&) {
    }
    auto answer = twin.invoke("mail_statistics", Json::object());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().full(), "poisoned lock: another task failed inside");
}

TEST(DistilMessage, Table) {
    struct Case {
        const char* name;
        const char* body;
        const char* text;
        int removed;
        bool changed;
    };
    // removed counts blank lines too: the first attribution body has six lines and keeps one,
    // giving 5. In each row changed is true exactly when removed is above zero, so dropping
    // carriage returns or a final newline is no change. A body that is nothing but quotes comes
    // back as it was, since cutting it would leave no text. An attribution is cut with up to five
    // blank lines before its quote; with six it stays and only what follows goes.
    const Case cases[] = {
        {"signature after dash dash space", "Hi Ann,\n\nSee you.\n-- \nBob\nACME\n", "Hi Ann,\n\nSee you.", 3, true},
        {"forwarded part", "Look:\n----- Forwarded Message -----\nFrom: x\n", "Look:", 2, true},
        {"original message in capitals", "Yes.\n--- ORIGINAL MESSAGE ---\nold", "Yes.", 2, true},
        {"attribution with quotes", "Sure.\n\nOn Monday, Ann wrote:\n\n> lunch?\n> at one\n", "Sure.", 5, true},
        {"attribution before prose", "Sure.\nOn Monday, Ann wrote:\nnothing quoted here\n",
         "Sure.\nOn Monday, Ann wrote:\nnothing quoted here", 0, false},
        {"header block above a quotation", "Ok\n\nFrom: Ann\nSent: Monday\nTo: Bob\nSubject: lunch\n> hi\n", "Ok", 6,
         true},
        {"sent from my", "See you there.\n\nSent from my phone\n", "See you there.", 2, true},
        {"sent from my alone", "Sent from my phone\n", "Sent from my phone", 0, false},
        {"boilerplate blocks one after another",
         "Thanks.\n\nThis email and any attachments are CONFIDENTIAL.\n\nTo unsubscribe click here.\n", "Thanks.", 4,
         true},
        {"blank lines collapsed", "\n\nA\n\n\n\nB\n\n", "A\n\nB", 5, true},
        {"only quotes", "> a\n> b\n", "> a\n> b\n", 0, false},
        {"carriage returns, nothing removed", "one\r\ntwo\r\n", "one\ntwo", 0, false},
        {"underscores cut", "Thanks\n__\nJoe\n", "Thanks", 2, true},
        {"attribution five blank lines above the quote", "Ok.\n\nAnn wrote:\n\n\n\n\n\n> q\n", "Ok.", 8, true},
        {"attribution six blank lines above the quote", "Ok.\n\nAnn wrote:\n\n\n\n\n\n\n> q\n", "Ok.\n\nAnn wrote:", 7,
         true},
        {"attribution right above the cut", "Hi\nAnn wrote:\n-- \nsig\n", "Hi\nAnn wrote:", 2, true},
        {"boilerplate not at the end stays", "Hello\n\nDo not reply to this message.\n\nRegards",
         "Hello\n\nDo not reply to this message.\n\nRegards", 0, false},
        {"signature then quoted lines inside it", "Yes\n--\n> old\n", "Yes", 2, true},
    };
    test::TempDir home;
    AppTwin twin(home);
    for (const auto& c : cases) {
        auto answer = twin.invoke("distil_message", {{"body", c.body}});
        ASSERT_TRUE(answer.ok()) << c.name;
        EXPECT_EQ((*answer)["text"], c.text) << c.name;
        EXPECT_EQ((*answer)["removedLines"], c.removed) << c.name;
        EXPECT_EQ((*answer)["changed"], c.changed) << c.name;
    }
}

// A message in HTML alone is distilled from its HTML, made plain one line
// per block first; the HTML is taken over a body given beside it.
TEST(DistilMessage, AnHtmlBodyIsMadePlainFirst) {
    struct Case {
        const char* name;
        // Holds the whole argument object, so a case can give the HTML alone or a body beside it.
        Json args;
        const char* text;
        int removed;
    };
    // Quotes and signatures are looked for after entities are decoded, so "&gt;" counts as a quote
    // mark. In the last case the body holds a signature that would give 2 removed lines; the 0
    // shows that it was not read.
    const Case cases[] = {
        {"signature after its own paragraph",
         {{"html", "<html><body><p>See you at <b>noon</b>.</p><p>-- </p><p>Bob</p></body></html>"}},
         "See you at noon.", 4},
        {"quoted lines in a division", {{"html", "<div>Sure.</div><div>&gt; lunch?</div>"}}, "Sure.", 2},
        {"the HTML over a body beside it", {{"body", "Plain.\n-- \nsig"}, {"html", "<p>Kept.</p>"}}, "Kept.", 0},
    };
    test::TempDir home;
    AppTwin twin(home);
    for (const auto& c : cases) {
        auto answer = twin.invoke("distil_message", c.args);
        ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error().full();
        EXPECT_EQ((*answer)["text"], c.text) << c.name;
        EXPECT_EQ((*answer)["removedLines"], c.removed) << c.name;
    }
}

}  // namespace
}  // namespace lw::test
