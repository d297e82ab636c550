// Searching the index: the query language, the restrictions, local-day date
// bounds, the limit and the total.
#include "search/engine.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

// The tables of cases name only the restrictions they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lw::search {
namespace {

using test::TempDir;
using Ids = std::vector<std::string>;

// Sets TZ for one scope and puts the earlier value back.
class ScopedZone {
public:
    explicit ScopedZone(const std::string& zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone.c_str(), 1);
        ::tzset();
    }
    ~ScopedZone() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

IndexDoc doc(std::string id, std::string mailbox, std::string from, std::string subject, std::string body,
             std::string date) {
    IndexDoc d;
    d.message_id = std::move(id);
    d.mailbox_id = std::move(mailbox);
    d.account_id = d.mailbox_id.substr(0, d.mailbox_id.find(':'));
    d.from = std::move(from);
    d.subject = std::move(subject);
    d.body = std::move(body);
    d.date = std::move(date);
    return d;
}

std::vector<IndexDoc> corpus() {
    auto m1 = doc("a:INBOX:1", "a:INBOX", "Ada Lovelace ada@example.org", "Quarterly budget review", "numbers attached",
                  "Mon, 14 Dec 2026 10:00:00 +0000");
    m1.attachments = "budget.xlsx";
    m1.has_attachment = true;
    auto m2 = doc("a:INBOX:2", "a:INBOX", "Bob Builder bob@example.org", "Lunch on Friday", "the budget can wait",
                  "Tue, 15 Dec 2026 23:30:00 +0000");
    auto m3 = doc("b:Archive:3", "b:Archive", "Eve eve@example.net", "Holiday photos", "photos from the trip", "");
    m3.to = "ada@example.org";
    m3.attachments = "beach.jpg";
    m3.has_attachment = true;
    m3.is_signed = true;
    auto m4 = doc("a:Sent:4", "a:Sent", "", "Re: budget", "approved", "Wed, 16 Dec 2026 00:30:00 +0100");
    m4.cc = "carol@example.com";
    m4.is_encrypted = true;
    return {m1, m2, m3, m4};
}

class SearchQuery : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = SearchEngine::open(data_.path());
        ASSERT_TRUE(opened.ok()) << opened.error().full();
        engine_ = std::move(*opened);
        ASSERT_TRUE(engine_->index_messages(corpus()).ok());
    }

    SearchHits search(const std::string& query, const SearchFilters& filters, std::uint64_t limit = 100) {
        auto hits = engine_->search_counted(query, filters, limit);
        EXPECT_TRUE(hits.ok()) << hits.error().full();
        return hits.ok() ? *hits : SearchHits{};
    }

    TempDir data_;
    std::unique_ptr<SearchEngine> engine_;
};

Ids sorted(Ids ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST_F(SearchQuery, TextAndRestrictionsSelectTheMatchingMessages) {
    struct Case {
        std::string name;
        std::string query;
        SearchFilters filters;
        Ids expected;
    };
    const Case cases[] = {
        {"nothing to look for", "", {}, {}},
        {"white space and a false flag", "   ", {.has_attachment = false}, {}},
        {"two words are joined by OR", "lunch OR photos", {}, {"a:INBOX:2", "b:Archive:3"}},
        {"two words without an operator", "lunch photos", {}, {"a:INBOX:2", "b:Archive:3"}},
        {"words are looked for in every default field", "budget", {},
         {"a:INBOX:1", "a:INBOX:2", "a:Sent:4"}},
        {"chosen fields", "budget", {.fields = Ids{"subject"}}, {"a:INBOX:1", "a:Sent:4"}},
        {"attachment names", "xlsx", {}, {"a:INBOX:1"}},
        {"an unknown chosen field falls back to the defaults", "budget", {.fields = Ids{"nosuch"}},
         {"a:INBOX:1", "a:INBOX:2", "a:Sent:4"}},
        {"a field prefix", "from:bob", {}, {"a:INBOX:2"}},
        {"an address is a phrase of its words", "ada@example.org", {}, {"a:INBOX:1", "b:Archive:3"}},
        {"a quoted phrase", "\"budget review\"", {}, {"a:INBOX:1"}},
        {"a phrase in the wrong order", "\"review budget\"", {}, {}},
        {"an excluded word", "budget -lunch", {}, {"a:INBOX:1", "a:Sent:4"}},
        {"AND", "budget AND approved", {}, {"a:Sent:4"}},
        {"NOT alone excludes from everything", "NOT budget", {}, {"b:Archive:3"}},
        {"a grouped field", "subject:(lunch OR holiday)", {}, {"a:INBOX:2", "b:Archive:3"}},
        {"a flag by prefix", "has_attachment:true", {}, {"a:INBOX:1", "b:Archive:3"}},
        // A flag that is not set is kept as no term at all.
        {"a flag not set, by prefix", "has_attachment:false", {}, {"a:INBOX:2", "a:Sent:4"}},
        {"a flag not set, with a word", "budget AND is_signed:false", {}, {"a:INBOX:1", "a:INBOX:2", "a:Sent:4"}},
        {"a flag not set, excluded", "budget -is_encrypted:false", {}, {"a:Sent:4"}},
        {"a flag not set, in the chosen default fields", "is_signed:false", {.fields = Ids{"subject"}},
         {"a:INBOX:1", "a:INBOX:2", "a:Sent:4"}},
        {"words of punctuation only", "!!!", {}, {}},
        {"the sender text", "", {.from = "ada"}, {"a:INBOX:1"}},
        {"the recipient text", "", {.to = "ada@example.org"}, {"b:Archive:3"}},
        {"the copy text", "", {.cc = "carol"}, {"a:Sent:4"}},
        {"a sender text of spaces restricts nothing", "budget", {.from = "   "},
         {"a:INBOX:1", "a:INBOX:2", "a:Sent:4"}},
        {"text and sender together", "budget", {.from = "bob"}, {"a:INBOX:2"}},
        {"mailboxes", "budget", {.mailbox_ids = Ids{"a:Sent", "b:Archive"}}, {"a:Sent:4"}},
        {"an empty mailbox list restricts nothing", "budget", {.mailbox_ids = Ids{}},
         {"a:INBOX:1", "a:INBOX:2", "a:Sent:4"}},
        {"the empty mailbox id", "budget", {.mailbox_ids = Ids{""}}, {}},
        {"mailbox ids are matched with their case", "budget", {.mailbox_ids = Ids{"A:INBOX"}}, {}},
        {"accounts alone", "", {.account_ids = Ids{"b"}}, {"b:Archive:3"}},
        {"message ids", "budget", {.message_ids = Ids{"a:INBOX:2", "a:Sent:4", "b:Archive:3"}},
         {"a:INBOX:2", "a:Sent:4"}},
        {"has an attachment", "budget", {.has_attachment = true}, {"a:INBOX:1"}},
        {"signed", "", {.is_signed = true}, {"b:Archive:3"}},
        {"encrypted", "", {.is_encrypted = true}, {"a:Sent:4"}},
        {"a false flag restricts nothing", "photos", {.is_signed = false}, {"b:Archive:3"}},
        {"a date that is no date", "budget", {.date_from = "30 February"},
         {"a:INBOX:1", "a:INBOX:2", "a:Sent:4"}},
        {"30 February is no date", "budget", {.date_from = "2026-02-30"}, {"a:INBOX:1", "a:INBOX:2", "a:Sent:4"}},
        {"a message without a date fails every range", "photos", {.date_to = "2100-01-01"}, {}},
        {"a date text by prefix, whole", "date:\"Mon, 14 Dec 2026 10:00:00 +0000\"", {}, {"a:INBOX:1"}},
        {"a date text is matched with its case", "date:\"mon, 14 dec 2026 10:00:00 +0000\"", {}, {}},
        {"a part of a date text", "date:2026", {}, {}},
        {"a date text and a word", "date:\"Tue, 15 Dec 2026 23:30:00 +0000\" AND lunch", {}, {"a:INBOX:2"}},
        {"an instant by prefix", "date_ts:1797242400", {}, {"a:INBOX:1"}},
        {"one instant written in two zones", "date_ts:1797377400", {}, {"a:INBOX:2", "a:Sent:4"}},
        {"a second off the instant", "date_ts:1797242401", {}, {}},
    };
    ScopedZone zone("UTC");
    for (const Case& c : cases) {
        SearchHits hits = search(c.query, c.filters);
        EXPECT_EQ(sorted(hits.message_ids), sorted(c.expected)) << c.name;
        EXPECT_EQ(hits.total, c.expected.size()) << c.name;
        EXPECT_TRUE(hits.unreadable.empty()) << c.name << ": " << hits.unreadable.front().reason;
    }
}

TEST_F(SearchQuery, TextsTheSyntaxCannotReadAreReportedAndMatchNothing) {
    struct Case {
        std::string query;
        SearchFilters filters;
        std::string clause;
        std::string reason;
    };
    const Case cases[] = {
        {"nosuch:budget", {}, "query", "the index has no field nosuch"},
        {"nosuch:budget", {.mailbox_ids = Ids{"a:INBOX"}}, "query", "the index has no field nosuch"},
        {"\"budget", {}, "query", "a quotation mark is not closed"},
        {"(budget", {}, "query", "a parenthesis is not closed"},
        {"budget)", {}, "query", "a closing parenthesis has no opening one"},
        {"AND budget", {}, "query", "AND has nothing before it"},
        {"has_attachment:maybe", {}, "query", "`maybe` is not a value of the field has_attachment"},
        {"budget", {.from = "bob AND"}, "from", "an operator at the end has nothing after it"},
        {"", {.body = "nosuch:x"}, "body", "the index has no field nosuch"},
    };
    for (const Case& c : cases) {
        SearchHits hits = search(c.query, c.filters);
        EXPECT_TRUE(hits.message_ids.empty()) << c.query;
        EXPECT_EQ(hits.total, 0u) << c.query;
        ASSERT_EQ(hits.unreadable.size(), 1u) << c.query;
        EXPECT_EQ(hits.unreadable[0], (UnreadableClause{c.clause, c.reason})) << c.query;
    }
}

TEST(SearchDates, ALocalDayStartsAtItsFirstInstant) {
    struct Case {
        std::string zone;
        std::string date;
        int days_after;
        std::optional<std::int64_t> start;
    };
    const Case cases[] = {
        {"UTC", "2026-12-15", 0, 1797292800},
        {"UTC", " 2026-12-15 ", 1, 1797292800 + 86400},
        {"UTC", "2026-12-31", 1, 1798761600},  // the next day is in the next year
        {"Europe/Berlin", "2026-03-29", 0, 1774738800},     // the clock jumps later that night
        {"America/Santiago", "2026-09-06", 0, 1788667200},  // midnight is skipped: 01:00 -03
        {"America/Havana", "2026-03-08", 0, 1772946000},    // midnight is skipped: 01:00 -04
        {"America/Havana", "2026-11-01", 0, 1793505600},    // midnight occurs twice: the earlier
        {"America/Santiago", "2026-04-05", 0, 1775361600},  // set back into the day before
        {"UTC", "2026-02-30", 0, std::nullopt},
        {"UTC", "2026-13-01", 0, std::nullopt},
        {"UTC", "next Tuesday", 0, std::nullopt},
        {"UTC", "", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        ScopedZone zone(c.zone);
        EXPECT_EQ(local_day_start(c.date, c.days_after), c.start) << c.zone << " " << c.date;
    }
}

TEST_F(SearchQuery, OneDateForBothBoundsSelectsThatLocalDay) {
    struct Case {
        std::string zone;
        std::string day;
        Ids expected;
    };
    // m2 is 15 Dec 23:30 UTC, m4 15 Dec 23:30 UTC (16 Dec 00:30 +0100).
    const Case cases[] = {
        {"UTC", "2026-12-15", {"a:INBOX:2", "a:Sent:4"}},
        {"UTC", "2026-12-14", {"a:INBOX:1"}},
        {"Europe/Berlin", "2026-12-15", {}},
        {"Europe/Berlin", "2026-12-16", {"a:INBOX:2", "a:Sent:4"}},
        {"America/New_York", "2026-12-15", {"a:INBOX:2", "a:Sent:4"}},
    };
    for (const Case& c : cases) {
        ScopedZone zone(c.zone);
        SearchHits hits = search("budget OR lunch OR approved", {.date_from = c.day, .date_to = c.day});
        EXPECT_EQ(sorted(hits.message_ids), sorted(c.expected)) << c.zone << " " << c.day;
    }
}

TEST(SearchLimit, TheTotalDoesNotDependOnTheLimit) {
    TempDir data;
    auto engine = std::move(*SearchEngine::open(data.path()));
    std::vector<IndexDoc> docs;
    for (int i = 0; i < 25; ++i)
        docs.push_back(doc("a:INBOX:" + std::to_string(i), "a:INBOX", "", "report " + std::to_string(i),
                           i % 2 ? "report report" : "", ""));
    docs.push_back(doc("a:INBOX:99", "a:INBOX", "", "other", "", ""));
    ASSERT_TRUE(engine->add_documents(docs).ok());
    EXPECT_EQ(engine->search_counted("report", {}, 10)->total, 0u) << "nothing before the commit";
    ASSERT_TRUE(engine->commit().ok());
    struct Case {
        std::uint64_t limit;
        std::size_t ids;
    };
    for (const Case& c : {Case{0, 0}, Case{10, 10}, Case{25, 25}, Case{1000000000000, 25}}) {
        auto hits = engine->search_counted("report", {}, c.limit);
        ASSERT_TRUE(hits.ok()) << hits.error().full();
        EXPECT_EQ(hits->message_ids.size(), c.ids) << c.limit;
        EXPECT_EQ(hits->total, 25u) << c.limit;
    }
    // Messages with the word more often rank first.
    auto best = engine->search_counted("report", {}, 3);
    for (const std::string& id : best->message_ids)
        EXPECT_EQ(std::stoi(id.substr(id.rfind(':') + 1)) % 2, 1) << id;
}

}  // namespace
}  // namespace lw::search
