// The sync's pure pieces: UIDs from message ids, RFC 2822 dates, the
// connection budget, short error texts, the JSON it sends and writes, and
// when a resync may skip a mailbox that did not change.
#include "base/time.hpp"
#include "sync/persist.hpp"
#include "sync/reports.hpp"
#include "sync/summary.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lw::sync {
namespace {

TEST(MessageUid, ReadsTheLastPiece) {
    struct Case {
        std::string id;
        std::optional<int64_t> uid;
    };
    // The UID is what follows the last colon, or the whole text when there is no colon, and all of
    // it must be a number. One sign is allowed, so `+7` gives 7, but a sign alone, a second sign
    // or a trailing letter gives nullopt. The twenty-digit value does not fit in an int64_t and is
    // refused rather than wrapped.
    for (const Case& c : std::vector<Case>{{"acct:INBOX:4711", 4711},
                                           {"acct:a:b:+7", 7},
                                           {"acct:INBOX:-3", -3},
                                           {"42", 42},
                                           {"acct:INBOX:", std::nullopt},
                                           {"acct:INBOX:4x", std::nullopt},
                                           {"acct:INBOX:+", std::nullopt},
                                           {"acct:INBOX:-", std::nullopt},
                                           {"acct:INBOX:++1", std::nullopt},
                                           {"acct:INBOX:99999999999999999999", std::nullopt}}) {
        EXPECT_EQ(message_uid(c.id), c.uid) << c.id;
    }
}

TEST(UnchangedSince, OnlyWhenNothingCouldHaveMoved) {
    storage::SyncState last;
    last.uid_validity = 7;
    last.uid_next = 101;
    last.highest_mod_seq = 5000;
    last.message_count = 100;
    // The baseline agrees with the record on all four values, and 100 rows are stored for its 100
    // messages.
    const email::imap::MailboxStatus same{.exists = 100, .uid_validity = 7, .uid_next = 101, .highest_modseq = 5000};
    EXPECT_TRUE(unchanged_since(last, same, 100));

    struct Case {
        const char* what;
        email::imap::MailboxStatus now;
        size_t stored;
        // These two set the recorded side. Their defaults equal the baseline, so a case names them
        // only when the record itself is to differ.
        std::optional<int64_t> last_modseq = 5000;
        int64_t last_count = 100;
    };
    // Changes a copy, so `same` stays intact for the next case.
    auto with = [&](auto change) {
        email::imap::MailboxStatus s = same;
        change(s);
        return s;
    };
    // One value alone is not enough to tell. When one message arrives and another goes, the count
    // stays at 100 and only UIDNEXT moves, from 101 to 102; an expunge may show in the count
    // alone, as 99. A missing UIDNEXT or mod-sequence also counts as changed, since there is
    // nothing to compare.
    for (const Case& c : std::vector<Case>{
             {"a flag changed", with([](auto& s) { s.highest_modseq = 5001; }), 100},
             {"a message arrived", with([](auto& s) { s.uid_next = 102; s.exists = 101; }), 100},
             {"one arrived, one went", with([](auto& s) { s.uid_next = 102; }), 100},
             // A server that does not raise the mod-sequence for an expunge.
             {"one was expunged", with([](auto& s) { s.exists = 99; }), 100},
             {"a stored row is missing", same, 99},
             {"a stale row is stored", same, 101},
             {"UIDVALIDITY changed", with([](auto& s) { s.uid_validity = 8; }), 100},
             {"no UIDNEXT now", with([](auto& s) { s.uid_next.reset(); }), 100},
             {"no mod-sequence now", with([](auto& s) { s.highest_modseq.reset(); }), 100},
             {"no mod-sequence recorded", same, 100, std::nullopt},
             {"the last pass counted another number", same, 100, 5000, 99},
         }) {
        storage::SyncState recorded = last;
        recorded.highest_mod_seq = c.last_modseq;
        recorded.message_count = c.last_count;
        EXPECT_FALSE(unchanged_since(recorded, c.now, c.stored)) << c.what;
    }
}

TEST(Rfc2822Date, ReadsTheUtcInstant) {
    struct Case {
        std::string text;
        std::optional<int64_t> unix_seconds;
    };
    // 2026-12-14T08:00:00Z
    const int64_t t = 1797235200;
    // The first seven spell the same instant: 10:00 at +0200 and 03:00 at -0500 are both 08:00
    // UTC. The weekday and the seconds may be left out, letter case does not matter, and the year
    // 26 is read as 2026. Refused are the ISO form, a day its month does not have, hour 25, an
    // unknown weekday and a missing zone, without which the text names no single instant.
    for (const Case& c : std::vector<Case>{{"Mon, 14 Dec 2026 10:00:00 +0200", t},
                                           {"14 Dec 2026 08:00:00 +0000", t},
                                           {"Mon, 14 Dec 2026 03:00 -0500", t},
                                           {"Mon, 14 Dec 2026 03:00:00 EST", t},
                                           {"Mon, 14 Dec 26 08:00:00 GMT", t},
                                           {"Mon, 14 Dec 2026 08:00:00 +0000 (UTC)", t},
                                           {"mon, 14 dec 2026 08:00:00 +0000", t},
                                           {"2026-12-14T08:00:00Z", std::nullopt},
                                           {"Mon, 31 Feb 2026 08:00:00 +0000", std::nullopt},
                                           {"Mon, 14 Dec 2026 08:00:00", std::nullopt},
                                           {"Mon, 14 Dec 2026 25:00:00 +0000", std::nullopt},
                                           {"Xyz, 14 Dec 2026 08:00:00 +0000", std::nullopt},
                                           {"", std::nullopt}}) {
        auto parsed = time::parse_rfc2822(c.text);
        // A failed parse becomes nullopt, so readable and refused texts go through the same
        // comparison.
        std::optional<int64_t> got = parsed.ok() ? std::optional<int64_t>(time::unix_seconds(*parsed)) : std::nullopt;
        EXPECT_EQ(got, c.unix_seconds) << c.text;
    }
}

TEST(ConnectionBudget, NeverBelowTheFloorAndLearnsThreeQuarters) {
    EXPECT_FALSE(ConnectionBudget::from(std::nullopt, std::nullopt).has_limit);
    // A configured 100 is raised to the floor of 5000, while the 7000 below stands as given.
    EXPECT_EQ(ConnectionBudget::from(100, std::nullopt).limit, 5000u);
    EXPECT_EQ(ConnectionBudget::from(7000, 6000).limit, 7000u) << "the configured limit wins";
    EXPECT_EQ(ConnectionBudget::from(std::nullopt, 6000).limit, 6000u);

    ConnectionBudget budget;
    budget.count(4999);
    budget.learn();
    EXPECT_FALSE(budget.has_limit) << "nothing is learned below 5000";
    // The counts add up: 4999 + 5001 makes 10000, and three quarters of that is 7500.
    budget.count(5001);
    EXPECT_EQ(budget.fetched, 10000u);
    budget.learn();
    EXPECT_TRUE(budget.has_limit);
    EXPECT_EQ(budget.limit, 7500u);
    // Three quarters of 20000 would be 15000, above the 7500 already learned.
    budget.fetched = 20000;
    budget.learn();
    EXPECT_EQ(budget.limit, 7500u) << "a learned limit only shrinks";
    // This works out at 3900 before the floor applies.
    budget.fetched = 5200;
    budget.learn();
    EXPECT_EQ(budget.limit, 5000u) << "three quarters of 5200 is raised to the floor";
    // The counter stops at its largest value. Wrapping round would leave 9, as if the connection
    // had hardly been used.
    budget.fetched = UINT32_MAX;
    budget.count(10);
    EXPECT_EQ(budget.fetched, UINT32_MAX);
}

TEST(Brief, CutsLongTextsOnACharacterBoundary) {
    EXPECT_EQ(brief(std::string(399, 'a')), std::string(399, 'a'));
    // 399 bytes is the longest text passed through untouched; from 400 on the mark is added.
    EXPECT_EQ(brief(std::string(400, 'a')), std::string(400, 'a') + " \u2026 (truncated)");
    // A two-byte character across the 400-byte mark is left out whole.
    std::string text = std::string(399, 'a') + "\u00e9" + "tail";
    EXPECT_EQ(brief(text), std::string(399, 'a') + " \u2026 (truncated)");
}

TEST(SyncJson, SummaryEffectsAndMailboxList) {
    NewMailSummary summary;
    summary.effects = {filters::SoundEffect{}, filters::SpeechEffect{"hi"}, filters::OpenEffect{"a:INBOX:1"},
                       filters::PrintEffect{"a:INBOX:2"}};
    // Compared as text, so the order of the keys counts as well as their values, and an unset
    // value has to appear as null instead of being left out.
    EXPECT_EQ(summary_json(summary).dump(),
              R"({"count":0,"latestFrom":null,"latestSubject":null,"latestMessageId":null,"effects":[)"
              R"({"kind":"sound","source":null},{"kind":"speech","text":"hi"},{"kind":"open","message_id":"a:INBOX:1"},)"
              R"({"kind":"print","message_id":"a:INBOX:2"}],"incompleteMailboxes":[],"unreadableMessages":0})");

    // Reasons and warnings appear only when there are some.
    summary.unreadable_messages = 2;
    summary.unreadable_reasons = {"The server cut the message off"};
    summary.warnings = {"the server lists 5004 mailboxes; only the first 5000 are kept"};
    Json with_texts = summary_json(summary);
    EXPECT_EQ(with_texts["unreadableReasons"], Json::array({"The server cut the message off"}));
    EXPECT_EQ(with_texts["warnings"], Json::array({"the server lists 5004 mailboxes; only the first 5000 are kept"}));

    // 2^40 does not fit a 32-bit count; it is held at 4294967295, where plain truncation would
    // give 0.
    EXPECT_EQ(progress_json("a", "INBOX", uint64_t(1) << 40, 7, "headers", false)["done"], 4294967295u);

    email::types::Mailbox m;
    m.id = "a:Lists";
    m.account_id = "a";
    m.name = "Lists";
    m.path = "Lists";
    m.local_path = "Lists.mbox";
    m.uid_validity = 9;
    // The list comes as text, and parsing and dumping it again evens out any spacing before the
    // comparison. The unset delimiter and uidNext are written as null.
    EXPECT_EQ(Json::parse(mailbox_list_json({m})).dump(),
              R"([{"accountId":"a","delimiter":null,"id":"a:Lists","localPath":"Lists.mbox","name":"Lists",)"
              R"("path":"Lists","totalMessages":0,"type":"custom","uidNext":null,"uidValidity":9,"unreadMessages":0}])");
    EXPECT_EQ(mailbox_list_json({}), "[]");
}

TEST(HeaderRecord, AddressesAndTheIndexText) {
    email::types::MessageHeader h;
    h.id = "a:INBOX:5";
    h.from = {{std::nullopt, "bare@example.com"}};
    h.to = {{"Ann", "ann@example.com"}, {std::nullopt, "bo@example.com"}};
    h.date = "not a date";
    // The uid is not set on the header; the 5 comes from the end of its id.
    auto record = header_record(h, "a", "a:INBOX");
    EXPECT_EQ(record.uid, 5);
    EXPECT_EQ(record.from_name, std::nullopt);
    EXPECT_EQ(record.from_email, "bare@example.com");
    EXPECT_EQ(record.date, "not a date");
    // A date that cannot be read keeps its text in the row and only loses the timestamp.
    EXPECT_EQ(record.date_timestamp, std::nullopt);
    // Names and addresses are joined with single spaces; a recipient without a name adds the
    // address alone.
    EXPECT_EQ(header_index_doc(h, record).to, "Ann ann@example.com bo@example.com");
    h.from.clear();
    // An empty sender list is accepted and leaves the address unset.
    EXPECT_EQ(header_record(h, "a", "a:INBOX").from_email, std::nullopt);
}

// A header handed over whole gives its texts to the row; the row is the one
// a copy gives, and the header keeps its id (the stored messages are named
// by it afterwards).
TEST(HeaderRecord, TakenHeaderGivesTheSameRow) {
    email::types::MessageHeader full;
    full.id = "a:INBOX:9";
    full.message_id = "<m@x>";
    // Longer than the inline buffer of the usual std::string, so a move really takes the text away
    // and a field read after its move would show up as a difference.
    full.from = {{"Ann Long Enough To Leave The Buffer", "ann.long.address@example.com"}};
    full.to = {{"Bo", "bo@example.com"}};
    full.subject = "A subject long enough to live on the heap";
    full.date = "Tue, 14 Nov 2023 22:13:20 +0200";
    full.in_reply_to = "<r@x>";
    full.references = "<a@x> <b@x>";
    full.list_id = "<l.x>";
    full.list_unsubscribe = "<mailto:u@x>";
    full.delivered_to = "me@x";
    full.authentication_results = "mx; spf=pass";
    full.return_path = "<b@x>";
    full.snippet = "snippet";
    full.size = 1234;
    full.priority = 2;
    full.seen = full.forwarded = full.has_attachments = true;
    email::types::MessageHeader bare;
    // The counterpart to `full`: its id ends in no number and everything else stays at its
    // default.
    bare.id = "a:INBOX:x";
    for (const auto& h : {full, bare}) {
        const auto copied = header_record(h, "a", "a:INBOX");
        // The loop variable is const, and moving from it would only copy, so a header that can be
        // changed is made first.
        auto moved_from = h;
        const auto taken = header_record(std::move(moved_from), "a", "a:INBOX");
        EXPECT_EQ(taken, copied) << h.id;
        EXPECT_EQ(moved_from.id, h.id);
    }
    // 22:13:20 at +0200 is 20:13:20 UTC, 7200 seconds before 1700000000.
    EXPECT_EQ(header_record(email::types::MessageHeader(full), "a", "a:INBOX").date_timestamp, 1699992800);
}

}  // namespace
}  // namespace lw::sync
