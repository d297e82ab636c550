// Searching the index: the query language, the restrictions, local-day date
// bounds, the limit and the total.
#include "search/engine.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <sys/resource.h>

// The tables of cases name only the restrictions they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lw::search {
namespace {

using test::TempDir;
using Ids = std::vector<std::string>;

// Sets TZ for one scope and puts the earlier value back.
class ScopedZone {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive a change of the environment. tzset then makes the C library read the new
    // zone.
    explicit ScopedZone(const std::string& zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone.c_str(), 1);
        ::tzset();
    }
    // A variable that was not set before is removed again rather than set to some value, so that
    // later tests get the system's own zone. The second tzset is needed for the C library to
    // notice the change.
    ~ScopedZone() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Holds no value when TZ was not set at construction, which the destructor must tell apart
    // from a TZ that was set.
    std::optional<std::string> old_;
};

// Builds a document with the fields most cases need; flags, recipients and attachment names keep
// their defaults until the caller sets them. An empty date makes an undated message.
IndexDoc doc(std::string id, std::string mailbox, std::string from, std::string subject, std::string body,
             std::string date) {
    IndexDoc d;
    d.message_id = std::move(id);
    d.mailbox_id = std::move(mailbox);
    // The account is the text before the first colon, so a:INBOX gives a. It is read from
    // d.mailbox_id because the parameter has already been moved from, and so this line must stay
    // after the one above.
    d.account_id = d.mailbox_id.substr(0, d.mailbox_id.find(':'));
    d.from = std::move(from);
    d.subject = std::move(subject);
    d.body = std::move(body);
    d.date = std::move(date);
    return d;
}

// Four messages that the expected ids of the SearchQuery tests rely on, so a changed word here can
// change many cases. The word budget stands in the subject and attachment name of the first, the
// body of the second and the subject of the fourth, and nowhere in the third.
std::vector<IndexDoc> corpus() {
    auto m1 = doc("a:INBOX:1", "a:INBOX", "Ada Lovelace ada@example.org", "Quarterly budget review", "numbers attached",
                  "Mon, 14 Dec 2026 10:00:00 +0000");
    m1.attachments = "budget.xlsx";
    // The flag is set by hand beside the names, as nothing in doc() derives one from the other.
    m1.has_attachment = true;
    auto m2 = doc("a:INBOX:2", "a:INBOX", "Bob Builder bob@example.org", "Lunch on Friday", "the budget can wait",
                  "Tue, 15 Dec 2026 23:30:00 +0000");
    // The only message without a date, which makes it the one that date ranges must leave out even
    // when its words match.
    auto m3 = doc("b:Archive:3", "b:Archive", "Eve eve@example.net", "Holiday photos",
                  "photos from the trip at https://example.org/trip?id=7", "");
    m3.to = "ada@example.org";
    m3.attachments = "beach.jpg";
    m3.has_attachment = true;
    m3.is_signed = true;
    // Half past midnight at +0100 is 23:30 UTC on 15 December, the same instant as the second
    // message. Searches by instant or by day must therefore find both or neither.
    auto m4 = doc("a:Sent:4", "a:Sent", "", "Re: budget", "approved", "Wed, 16 Dec 2026 00:30:00 +0100");
    m4.cc = "carol@example.com";
    m4.is_encrypted = true;
    return {m1, m2, m3, m4};
}

// Each test gets its own directory and a freshly filled index, so tests cannot see each other's
// documents.
class SearchQuery : public ::testing::Test {
protected:
    void SetUp() override {
        // The result is checked before it is dereferenced: a fatal failure in SetUp makes
        // GoogleTest skip the test body, which would otherwise use an empty engine_.
        auto opened = SearchEngine::open(data_.path());
        ASSERT_TRUE(opened.ok()) << opened.error().full();
        engine_ = std::move(*opened);
        // No commit() follows, since index_messages() makes the documents searchable by itself,
        // unlike add_documents() in the limit test below.
        ASSERT_TRUE(engine_->index_messages(corpus()).ok());
    }

    // Uses EXPECT, because the ASSERT macros return without a value and do not compile in a
    // function that returns one. After a failure the caller gets empty hits and goes on. The
    // default limit of 100 is far above the four documents, so no match is cut off.
    SearchHits search(const std::string& query, const SearchFilters& filters, std::uint64_t limit = 100) {
        auto hits = engine_->search_counted(query, filters, limit);
        EXPECT_TRUE(hits.ok()) << hits.error().full();
        return hits.ok() ? *hits : SearchHits{};
    }

    // Declared before engine_ so that it is destroyed after it: the directory has to exist until
    // the engine has closed its index.
    TempDir data_;
    std::unique_ptr<SearchEngine> engine_;
};

// Takes a copy and leaves the argument in its order. Cases compare sorted lists because they fix
// which messages match, not how they rank; an id returned twice still makes the lists differ.
Ids sorted(Ids ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST_F(SearchQuery, TextAndRestrictionsSelectTheMatchingMessages) {
    struct Case {
        std::string name;
        std::string query;
        // A restriction that is not set, an empty list and a false flag all leave the search open.
        // A list holding one empty id does restrict, and matches nothing.
        SearchFilters filters;
        Ids expected;
    };
    // Words without an operator are joined by OR. A flag behaves differently in the two places:
    // has_attachment:false in the text selects messages without one, while a false has_attachment
    // restriction is ignored. That is why blank text with a false flag finds nothing, and why
    // \"budget -is_encrypted:false\" leaves just the encrypted message. A date that cannot be read
    // is ignored as well, so all three budget messages remain.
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
        // What people paste: field names in any case, and a `word:` that
        // names no field searched as the phrase of its words.
        {"a field prefix in capitals", "Subject:budget", {}, {"a:INBOX:1", "a:Sent:4"}},
        {"a grouped field in capitals", "SUBJECT:(lunch OR holiday)", {}, {"a:INBOX:2", "b:Archive:3"}},
        {"Re: before a word", "Re:budget", {}, {"a:Sent:4"}},
        {"a URL", "https://example.org/trip?id=7", {}, {"b:Archive:3"}},
        {"a URL that is not there", "https://example.org/beach", {}, {}},
        {"an unknown prefix and a word", "nosuch:budget", {}, {}},
        {"an unknown prefix before a group", "nosuch:(lunch)", {}, {"a:INBOX:2"}},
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
    // Date restrictions are read as days of the local zone, so a fixed zone keeps the results the
    // same on every machine.
    ScopedZone zone("UTC");
    for (const Case& c : cases) {
        SearchHits hits = search(c.query, c.filters);
        EXPECT_EQ(sorted(hits.message_ids), sorted(c.expected)) << c.name;
        // The total is counted apart from the returned ids, so it is compared on its own.
        EXPECT_EQ(hits.total, c.expected.size()) << c.name;
        // front() on an empty list would be undefined, but GoogleTest evaluates the streamed text
        // only when the expectation fails, and then the list has an entry.
        EXPECT_TRUE(hits.unreadable.empty()) << c.name << ": " << hits.unreadable.front().reason;
    }
}

// Phrases of the sender, recipient, copy and subject fields are checked
// against the words the index kept of each field; these are the ways such a
// check could find more or fewer messages than the words' positions did.
TEST(SearchPhrases, APhraseMatchesItsWordsInOrderAndAdjacentInItsOwnFieldOnly) {
    // A recipient list longer than 127 bytes, so that the fields after it
    // in the kept value sit behind a length of two bytes.
    std::string many = "Bob Builder bob@example.org Carol carol@example.com";
    for (int i = 0; i < 12; ++i) many += " Team" + std::to_string(i) + " team" + std::to_string(i) + "@example.net";
    auto p1 = doc("a:INBOX:1", "a:INBOX", "Ada Lovelace ada@example.org", "Quarterly budget review, part 2", "", "");
    p1.to = many;
    // Comes after the long recipient list and begins with a non-ASCII word. The query \"net ölaf\"
    // joins the last word of the recipients to the first word here and must not match across the
    // two fields.
    p1.cc = "Ölaf Ünger olaf@exämple.de";
    // Holds \"quarterly budget\" but not \"budget review\" in its subject, and has the latter in
    // its body. A phrase looked up in the wrong field would find this message.
    auto p2 = doc("a:INBOX:2", "a:INBOX", "Bob Builder bob@example.org", "review the quarterly budget",
                  "the budget review attached", "");
    // The same name is the sender of the first message and the recipient here, so from: and to:
    // must each find a different one.
    p2.to = "Ada Lovelace ada@example.org";
    // The sender is a single word: it has to match from:ada, yet a phrase of two words must not
    // run past its end.
    auto p3 = doc("a:INBOX:3", "a:INBOX", "ada", "Lovelace Ada", "", "");
    // A word of 40 bytes or more is dropped: its neighbours are adjacent.
    auto p4 = doc("b:Archive:4", "b:Archive", "", "alpha " + std::string(45, 'x') + " beta", "", "");
    // The phrase stands in the attachment names alone, so this message is found through
    // attachments: or the default fields, but not through subject:.
    p4.attachments = "budget review.pdf";
    // Both words, and their letters one after the other inside longer words.
    auto p5 = doc("b:Archive:5", "b:Archive", "", "preview parts, then view and par", "", "");
    TempDir data;
    auto engine = std::move(*SearchEngine::open(data.path()));
    ASSERT_TRUE(engine->index_messages(std::vector<IndexDoc>{p1, p2, p3, p4, p5}).ok());

    struct Case {
        std::string name;
        std::string query;
        Ids expected;
    };
    const Case cases[] = {
        {"adjacent and in order", "subject:\"budget review\"", {"a:INBOX:1"}},
        {"inside longer words", "subject:\"view par\"", {}},
        {"present but not adjacent", "subject:\"quarterly review\"", {}},
        {"adjacent in the wrong order", "subject:\"budget quarterly\"", {}},
        {"a name's end and an address's start", "from:\"lovelace ada\"", {"a:INBOX:1"}},
        {"an address's end and nothing after it", "from:\"org ada\"", {}},
        {"in another field only", "from:\"budget review\"", {}},
        {"the body keeps its own phrases", "body:\"budget review\"", {"a:INBOX:2"}},
        {"attachment names keep theirs", "attachments:\"budget review\"", {"b:Archive:4"}},
        {"over the default fields, an OR of the fields' phrases", "\"budget review\"",
         {"a:INBOX:1", "a:INBOX:2", "b:Archive:4"}},
        // Addresses are joined by one space and cut as one text.
        {"across two addresses of one field", "to:\"org carol\"", {"a:INBOX:1"}},
        {"the end of a long field", "to:\"team11@example.net\"", {"a:INBOX:1"}},
        {"past the end of a field", "to:\"net ölaf\"", {}},
        {"a field after a long one", "cc:\"olaf@exämple.de\"", {"a:INBOX:1"}},
        {"an address in the sender", "from:ada@example.org", {"a:INBOX:1"}},
        {"an address in the recipients", "to:ada@example.org", {"a:INBOX:2"}},
        {"an address in any field", "ada@example.org", {"a:INBOX:1", "a:INBOX:2"}},
        {"a one-word value", "from:ada", {"a:INBOX:1", "a:INBOX:3"}},
        {"a phrase against a one-word field", "from:\"ada lovelace\"", {"a:INBOX:1"}},
        {"punctuation between the words", "subject:\"review, part\"", {"a:INBOX:1"}},
        {"non-ASCII words, lower-cased", "cc:\"ÖLAF ünger\"", {"a:INBOX:1"}},
        {"a dropped long word", "subject:\"alpha beta\"", {"b:Archive:4"}},
        {"a dropped long word in the query", "subject:\"alpha " + std::string(45, 'y') + " beta\"", {"b:Archive:4"}},
        {"inside NOT", "budget NOT subject:\"budget review\"", {"a:INBOX:2", "b:Archive:4"}},
        {"excluded", "ada -to:\"ada lovelace\"", {"a:INBOX:1", "a:INBOX:3"}},
        {"only excluded", "-subject:\"quarterly budget\"", {"a:INBOX:3", "b:Archive:4", "b:Archive:5"}},
        {"inside OR with another field", "subject:\"budget review\" OR from:bob", {"a:INBOX:1", "a:INBOX:2"}},
        {"required beside a maybe", "+from:\"bob builder\" subject:\"budget review\"", {"a:INBOX:2"}},
        {"a maybe beside a required word", "+budget subject:\"budget review\"", {"a:INBOX:1", "a:INBOX:2", "b:Archive:4"}},
        {"two phrases of one field", "subject:\"quarterly budget\" AND subject:\"budget review\"", {"a:INBOX:1"}},
    };
    for (const Case& c : cases) {
        auto hits = engine->search_counted(c.query, {}, 100);
        // ASSERT ends the whole table here, because the lines below dereference the result, which
        // holds no hits after an error.
        ASSERT_TRUE(hits.ok()) << c.name << ": " << hits.error().full();
        EXPECT_EQ(sorted(hits->message_ids), sorted(c.expected)) << c.name;
        EXPECT_EQ(hits->total, c.expected.size()) << c.name;
    }
}

// Japanese, Chinese and Korean sentences hold no spaces: a word is found
// inside its sentence, its letters one after the other, in the header
// fields (kept words) and in the body (positions) alike.
TEST(SearchPhrases, AWordOfASentenceWithoutSpacesIsFoundInsideIt) {
    // The third message writes Q3 directly before 会議 and the fourth puts a space and の between
    // them. The query \"q3 会\" must therefore find only the third, and \"q3 の\" only the fourth.
    const std::vector<IndexDoc> docs = {
        doc("j:INBOX:1", "j:INBOX", "山田太郎 taro@example.jp", "会議の日程について", "来週の会議室を予約しました。", ""),
        // Both pairs of 会議室, never one after the other.
        doc("j:INBOX:2", "j:INBOX", "", "議会の会議と議室", "会議と議室の件", ""),
        doc("j:INBOX:3", "j:INBOX", "", "Q3会議の資料", "关于会议安排的通知", ""),
        doc("j:INBOX:4", "j:INBOX", "", "Q3 の会議", "회의를 시작합니다", ""),
        doc("j:INBOX:5", "j:INBOX", "", "新しいメールアドレス", "", ""),
    };
    TempDir data;
    auto engine = std::move(*SearchEngine::open(data.path()));
    ASSERT_TRUE(engine->index_messages(docs).ok());
    // A longer word needs all its letters in one run: 会議室 is in the body of the first message,
    // while the second has 会議 and 議室 with と between them and must not match. Japanese 議 and
    // Chinese 议 are different characters, so 会議 and 会议 find different messages.
    const std::pair<std::string, Ids> cases[] = {
        {"会議", {"j:INBOX:1", "j:INBOX:2", "j:INBOX:3", "j:INBOX:4"}},
        {"subject:会議", {"j:INBOX:1", "j:INBOX:2", "j:INBOX:3", "j:INBOX:4"}},
        {"body:会議", {"j:INBOX:1", "j:INBOX:2"}},
        {"subject:議会", {"j:INBOX:2"}},
        {"subject:日程", {"j:INBOX:1"}},
        // One letter: at the end of its sentence, inside it, in the body.
        {"subject:程", {"j:INBOX:1"}},
        {"subject:日", {"j:INBOX:1"}},
        {"subject:議", {"j:INBOX:1", "j:INBOX:2", "j:INBOX:3", "j:INBOX:4"}},
        {"body:室", {"j:INBOX:1", "j:INBOX:2"}},
        {"subject:\"q3 会\"", {"j:INBOX:3"}},
        // Three letters and more: in this order, each next to the one before.
        {"subject:会議の日程", {"j:INBOX:1"}},
        {"subject:の会議と", {"j:INBOX:2"}},
        {"subject:会議室", {}},
        {"body:会議室", {"j:INBOX:1"}},
        {"body:議室の件", {"j:INBOX:2"}},
        {"body:会議の件", {}},
        {"subject:会議の日程について", {"j:INBOX:1"}},
        {"subject:\"の日程\"", {"j:INBOX:1"}},
        // Letters of other scripts before them.
        {"subject:Q3会議", {"j:INBOX:3"}},
        {"subject:\"q3 の\"", {"j:INBOX:4"}},
        {"from:山田", {"j:INBOX:1"}},
        {"from:\"太郎 taro\"", {"j:INBOX:1"}},
        {"会议", {"j:INBOX:3"}},
        {"회의", {"j:INBOX:4"}},
        {"메일", {}},
        {"メール", {"j:INBOX:5"}},
        {"subject:アドレス AND subject:新しい", {"j:INBOX:5"}},
    };
    for (const auto& [query, expected] : cases) {
        // The limit of 100 is above the five documents, so the ids and the total must agree in
        // number.
        auto hits = engine->search_counted(query, {}, 100);
        ASSERT_TRUE(hits.ok()) << query << ": " << hits.error().full();
        EXPECT_EQ(sorted(hits->message_ids), sorted(expected)) << query;
        EXPECT_EQ(hits->total, expected.size()) << query;
    }
}

// The check is one of the ANDed parts; Xapian lets the part that matches
// fewest documents lead. Here every word is more common than the messages
// with a phrase to check, so the check leads and is asked for the next match.
TEST(SearchPhrases, TheCheckFindsTheSameWhenItLeads) {
    // With the loop and the five documents after it, ada stands in 11 senders and lovelace in 10,
    // but just four senders hold both words. Two of those four have them in order and adjacent.
    std::vector<IndexDoc> docs;
    for (int i = 0; i < 6; ++i) {
        // These senders have one of the two words each. They make the words common without adding
        // a possible match for the phrase.
        docs.push_back(doc("a:INBOX:ada" + std::to_string(i), "a:INBOX", "ada", "", "", ""));
        docs.push_back(doc("a:INBOX:lovelace" + std::to_string(i), "a:INBOX", "lovelace", "", "", ""));
    }
    // The next four are near misses and matches: the words reversed, the words with another
    // between them, the exact phrase, and the phrase in the subject instead of the sender.
    docs.push_back(doc("a:INBOX:reversed", "a:INBOX", "lovelace ada", "", "", ""));
    docs.push_back(doc("a:INBOX:apart", "a:INBOX", "ada byron lovelace", "", "", ""));
    docs.push_back(doc("a:INBOX:match", "a:INBOX", "ada lovelace", "", "", ""));
    docs.push_back(doc("a:INBOX:other", "a:INBOX", "ada", "ada lovelace", "", ""));
    // A match that does not start at the first word of the field, and the last one added, so the
    // check must go on past the messages it rejects.
    docs.push_back(doc("a:INBOX:last", "a:INBOX", "countess ada lovelace", "", "", ""));
    TempDir data;
    auto engine = std::move(*SearchEngine::open(data.path()));
    ASSERT_TRUE(engine->index_messages(docs).ok());
    // The excluded phrase takes two of the 11 messages with ada in the sender, which leaves the
    // nine listed.
    const std::pair<std::string, Ids> cases[] = {
        {"from:\"ada lovelace\"", {"a:INBOX:last", "a:INBOX:match"}},
        {"from:\"ada lovelace\" OR from:\"lovelace ada\"", {"a:INBOX:last", "a:INBOX:match", "a:INBOX:reversed"}},
        {"from:ada -from:\"ada lovelace\"",
         {"a:INBOX:ada0", "a:INBOX:ada1", "a:INBOX:ada2", "a:INBOX:ada3", "a:INBOX:ada4", "a:INBOX:ada5",
          "a:INBOX:apart", "a:INBOX:other", "a:INBOX:reversed"}},
    };
    for (const auto& [query, expected] : cases) {
        auto hits = engine->search_counted(query, {}, 100);
        ASSERT_TRUE(hits.ok()) << query;
        EXPECT_EQ(sorted(hits->message_ids), sorted(expected)) << query;
        EXPECT_EQ(hits->total, expected.size()) << query;
    }
}

// A document written again (its flags changed, or moved under a new id)
// keeps the words of its new texts only.
TEST(SearchPhrases, ADocumentWrittenAgainIsMatchedByItsNewTexts) {
    TempDir data;
    auto engine = std::move(*SearchEngine::open(data.path()));
    auto before = doc("a:INBOX:7", "a:INBOX", "Ada Lovelace ada@example.org", "old plans for monday", "", "");
    ASSERT_TRUE(engine->index_messages(std::vector<IndexDoc>{before}).ok());
    // The copy keeps its message id, which is what makes the next index_messages() call replace
    // the document instead of adding a second one.
    auto flagged = before;
    // Shares \"plans for\" with the old subject, so the phrases \"old plans\" and \"new plans\"
    // differ in one word and a leftover old word would show.
    flagged.subject = "new plans for tuesday";
    flagged.is_signed = true;
    ASSERT_TRUE(engine->index_messages(std::vector<IndexDoc>{flagged}).ok());
    auto moved = flagged;
    // The account stays as copied, because the move is from one mailbox of account a to another.
    // Code that moves a document between accounts would have to set account_id too.
    moved.message_id = "a:Archive:1";
    moved.mailbox_id = "a:Archive";
    moved.from = "Grace Hopper grace@example.org";
    // Removes the document under the old id and writes the new one in a single call. If the old
    // one stayed, \"new plans\" would find two messages.
    ASSERT_TRUE(engine->replace_messages(Ids{"a:INBOX:7"}, std::vector<IndexDoc>{moved}).ok());
    const std::pair<std::string, Ids> cases[] = {
        {"subject:\"old plans\"", {}},
        {"subject:\"new plans\"", {"a:Archive:1"}},
        {"from:\"ada lovelace\"", {}},
        {"from:\"grace hopper\"", {"a:Archive:1"}},
        {"from:\"grace hopper\" AND is_signed:true", {"a:Archive:1"}},
    };
    for (const auto& [query, expected] : cases) {
        auto hits = engine->search_counted(query, {}, 100);
        ASSERT_TRUE(hits.ok()) << query;
        // Compared without sorting, as each case expects one id at most.
        EXPECT_EQ(hits->message_ids, expected) << query;
        EXPECT_EQ(hits->total, expected.size()) << query;
    }
}

TEST_F(SearchQuery, TextsTheSyntaxCannotReadAreReportedAndMatchNothing) {
    struct Case {
        std::string query;
        SearchFilters filters;
        // Names the text that could not be read: \"query\" for the search text itself, otherwise
        // the restriction it came from.
        std::string clause;
        std::string reason;
    };
    // One unreadable text empties the whole search. In the case with \"bob AND\" as sender, the
    // query budget is sound and would match three messages, yet none may be returned.
    const Case cases[] = {
        {"\"budget", {}, "query", "a quotation mark is not closed"},
        {"(budget", {}, "query", "a parenthesis is not closed"},
        {"budget)", {}, "query", "a closing parenthesis has no opening one"},
        {"AND budget", {}, "query", "AND has nothing before it"},
        {"has_attachment:maybe", {}, "query", "`maybe` is not a value of the field has_attachment"},
        {"budget", {.from = "bob AND"}, "from", "an operator at the end has nothing after it"},
        {"", {.body = "(x"}, "body", "a parenthesis is not closed"},
    };
    for (const Case& c : cases) {
        // search() also expects an ok result, so text that cannot be read must arrive as an entry
        // in unreadable and not as an error of the call.
        SearchHits hits = search(c.query, c.filters);
        EXPECT_TRUE(hits.message_ids.empty()) << c.query;
        EXPECT_EQ(hits.total, 0u) << c.query;
        // Has to be an ASSERT, since the next line reads the first entry.
        ASSERT_EQ(hits.unreadable.size(), 1u) << c.query;
        // The extra parentheses keep the comma inside the braces from being taken as a separator
        // of macro arguments.
        EXPECT_EQ(hits.unreadable[0], (UnreadableClause{c.clause, c.reason})) << c.query;
    }
}

// Texts no search can afford: each is refused at once, as a reason, and
// matches nothing, without exhausting the stack, the memory or the time.
TEST_F(SearchQuery, TextsPastTheBoundsAreRefusedQuickly) {
    auto repeated = [](std::string_view piece, size_t times) {
        std::string out;
        out.reserve(piece.size() * times);
        for (size_t i = 0; i < times; ++i) out += piece;
        return out;
    };
    // Gives \"w0 OR w1 OR w2\" and so on, each word different and none of them in the corpus. For
    // 10,000 words that is 48,890 bytes of words and 39,996 of operators, the 88,886 bytes named
    // in the expected reason.
    auto or_words = [](size_t count) {
        std::string out;
        for (size_t i = 0; i < count; ++i) out += (i ? " OR w" : "w") + std::to_string(i);
        return out;
    };
    // 40,006 bytes long, below the 65,536 that are read, so the nesting limit is what refuses it
    // and not the length limit.
    const std::string deep = repeated("(", 20000) + "budget" + repeated(")", 20000);
    const std::string kTooManyTerms =
        "the search looks for more than 1024 terms (each word counts once in each field it is looked for in)";
    struct Case {
        std::string name;
        std::string query;
        SearchFilters filters;
        std::string clause;
        std::string reason;
    };
    // Lengths are chosen so that each case meets the bound it names. The 10,000 short words take
    // 49,996 bytes and get past the length check, and they show that a repeated word counts each
    // time. Over six default fields 171 words make 1,026 terms, two too many, while a phrase of
    // 1,025 words in one field is over by one.
    const Case cases[] = {
        {"20,000 nested parentheses", deep, {}, "query", "parentheses are nested more than 64 deep"},
        {"nested in a field", "subject:" + deep, {}, "query", "parentheses are nested more than 64 deep"},
        {"nested in a per-field text", "", {.subject = deep}, "subject", "parentheses are nested more than 64 deep"},
        {"65 deep", repeated("(", 65) + "budget" + repeated(")", 65), {}, "query",
         "parentheses are nested more than 64 deep"},
        {"10,000 words joined by OR", or_words(10000), {}, "query",
         "the search text is 88886 bytes long; at most 65536 are read"},
        {"10,000 short words joined by OR", repeated("x OR ", 9999) + "x", {}, "query",
         kTooManyTerms},
        {"a phrase of 1,025 words in one field", "body:\"" + repeated("w ", 1025) + "\"", {}, "query", kTooManyTerms},
        {"171 words of the six default fields", "budget " + or_words(170), {}, "query", kTooManyTerms},
        // The last space is trimmed off.
        {"a megabyte of \"a \"", repeated("a ", 500000), {}, "query",
         "the search text is 999999 bytes long; at most 65536 are read"},
        {"a megabyte of sender", "", {.from = repeated("a ", 500000)}, "from",
         "the search text is 999999 bytes long; at most 65536 are read"},
    };
    for (const Case& c : cases) {
        // ru_maxrss is the highest memory use of the process so far and never goes down. The
        // difference is therefore how far this search raised the peak, and it is zero if an
        // earlier moment used more.
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        // A steady clock is not moved by changes of the system time, which could otherwise make
        // the measured time wrong.
        const auto started = std::chrono::steady_clock::now();
        SearchHits hits = search(c.query, c.filters);
        const auto took = std::chrono::steady_clock::now() - started;
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        EXPECT_TRUE(hits.message_ids.empty()) << c.name;
        EXPECT_EQ(hits.total, 0u) << c.name;
        ASSERT_EQ(hits.unreadable.size(), 1u) << c.name;
        EXPECT_EQ(hits.unreadable[0].clause, c.clause) << c.name;
        EXPECT_EQ(hits.unreadable[0].reason, c.reason) << c.name;
        EXPECT_LT(took, std::chrono::seconds(1)) << c.name;
        // Linux reports the peak in KiB, so 200 * 1024 allows a growth of 200 MiB.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 200 * 1024) << c.name << ": peak RSS in KiB";
    }
    // Just within the bounds, a search runs.
    struct Within {
        std::string name;
        std::string query;
        std::uint64_t total;
    };
    // The mirror of the refused cases: 170 words over six fields make 1,020 terms, and 1,024 words
    // in one field make exactly the maximum. The totals come from budget alone, which is in three
    // messages but in the body of just one.
    const Within within[] = {
        {"64 deep", repeated("(", 64) + "budget" + repeated(")", 64), 3},
        {"170 words of the six default fields", "budget " + or_words(169), 3},
        {"1,024 words of one field", "body:(budget " + or_words(1023) + ")", 1},
    };
    for (const Within& c : within) {
        SearchHits hits = search(c.query, {});
        EXPECT_TRUE(hits.unreadable.empty()) << c.name;
        EXPECT_EQ(hits.total, c.total) << c.name;
    }
}

TEST(SearchDates, ALocalDayStartsAtItsFirstInstant) {
    struct Case {
        std::string zone;
        std::string date;
        // Moves the date on by whole calendar days before its start is looked up, so 2026-12-31
        // with 1 gives the start of 1 January 2027.
        int days_after;
        // Seconds since 1970 in UTC, or no value when the text is not a real calendar date.
        std::optional<std::int64_t> start;
    };
    // Midnight cannot be taken for granted. In Havana on 8 March the clock goes from 00:00 to
    // 01:00, so the day starts at 05:00 UTC; on 1 November midnight comes at 04:00 and again at
    // 05:00 UTC, and the first counts. In Santiago on 5 April the clock goes back to 23:00 of the
    // day before, so the day starts at the midnight after that, 04:00 UTC.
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
        // Lives for one pass of the loop, so each case starts from the zone the process had.
        ScopedZone zone(c.zone);
        EXPECT_EQ(local_day_start(c.date, c.days_after), c.start) << c.zone << " " << c.date;
    }
}

// The upper bound takes in its whole day: with the same date in both bounds, a message at 23:30 of
// that day still matches.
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
        // Set after SetUp has indexed the corpus, so the bounds have to follow the zone at the
        // time of the search. In Berlin 23:30 UTC is already 00:30 on the 16th, which moves both
        // messages to the next day.
        ScopedZone zone(c.zone);
        // The words match all three dated messages, which leaves the choice to the date bounds
        // alone.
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
    // Lacks the word, so a total of 25 proves that matches are counted and not documents.
    docs.push_back(doc("a:INBOX:99", "a:INBOX", "", "other", "", ""));
    // Only queues the documents; they become visible to searches with commit(), as the check
    // before it shows.
    ASSERT_TRUE(engine->add_documents(docs).ok());
    EXPECT_EQ(engine->search_counted("report", {}, 10)->total, 0u) << "nothing before the commit";
    ASSERT_TRUE(engine->commit().ok());
    struct Case {
        std::uint64_t limit;
        std::size_t ids;
    };
    // A limit of 0 still has to count, and one far above the number of documents must neither fail
    // nor change the result.
    for (const Case& c : {Case{0, 0}, Case{10, 10}, Case{25, 25}, Case{1000000000000, 25}}) {
        auto hits = engine->search_counted("report", {}, c.limit);
        ASSERT_TRUE(hits.ok()) << hits.error().full();
        EXPECT_EQ(hits->message_ids.size(), c.ids) << c.limit;
        EXPECT_EQ(hits->total, 25u) << c.limit;
    }
    // Messages with the word more often rank first.
    auto best = engine->search_counted("report", {}, 3);
    // The number after the last colon is the loop index. Odd ones have the word three times, in
    // subject and body, and even ones once, so the best three must all be odd.
    for (const std::string& id : best->message_ids)
        EXPECT_EQ(std::stoi(id.substr(id.rfind(':') + 1)) % 2, 1) << id;
}

// The view reads the matches a page at a time: the pages of an order join
// into the whole order, without a hit twice or one left out, whatever the
// page size, and the total is every match on every page.
TEST(SearchPages, PagesOfAnOrderJoinIntoTheWholeOrder) {
    TempDir data;
    auto engine = std::move(*SearchEngine::open(data.path()));
    // Seven and 20 share no factor, so 1 + (i * 7) % 20 gives each day from 1 to 20 exactly once:
    // i = 0, 1, 2, 3 give the days 1, 8, 15, 2.
    std::vector<IndexDoc> docs;
    // Twenty dated messages, days out of order, scores alike in threes,
    // and two without a date.
    for (int i = 0; i < 20; ++i)
        docs.push_back(doc("a:INBOX:" + std::to_string(i), "a:INBOX", "", "report",
                           i % 3 == 0 ? "" : "report",
                           fmt::format("{:02} Dec 2026 10:00:00 +0000", 1 + (i * 7) % 20)));
    docs.push_back(doc("a:INBOX:undated1", "a:INBOX", "", "report", "", ""));
    // A date that cannot be read has to sort like a missing one.
    docs.push_back(doc("a:INBOX:undated2", "a:INBOX", "", "report", "", "not a date"));
    // Has a valid date but not the word, so it must stay out of the 22 matches in every order.
    docs.push_back(doc("a:INBOX:other", "a:INBOX", "", "other", "", "01 Dec 2026 10:00:00 +0000"));
    ASSERT_TRUE(engine->index_messages(docs).ok());

    // Gives the day of the month, or 0 for a missing or unreadable date. As real days start at 1,
    // the undated sort before all of them. The test for the letter n keeps \"not a date\" away
    // from stoi, which would throw.
    auto day_of = [&](const std::string& id) {
        for (const IndexDoc& d : docs)
            if (d.message_id == id) return d.date.size() > 2 && d.date[0] != 'n' ? std::stoi(d.date.substr(0, 2)) : 0;
        // An id that was never indexed; no expected order has such a value at the place of the
        // undated.
        return -1;
    };
    struct Case {
        SearchOrder order;
        const char* name;
    };
    for (const Case& c : {Case{SearchOrder::Relevance, "relevance"}, Case{SearchOrder::Newest, "newest"},
                          Case{SearchOrder::Oldest, "oldest"}}) {
        auto whole = engine->search_counted("report", {}, SearchPage{.limit = 100, .order = c.order});
        ASSERT_TRUE(whole.ok()) << whole.error().full();
        ASSERT_EQ(whole->message_ids.size(), 22u) << c.name;
        EXPECT_EQ(whole->total, 22u) << c.name;
        // Covers pages of one, sizes that do not divide 22 and so leave a short last page (two
        // hits for 5, one for 7), and one page that holds everything.
        for (std::uint64_t size : {1u, 5u, 7u, 22u}) {
            Ids joined;
            // Runs on past the 22 matches, so the pages beyond the end are read too and must add
            // nothing.
            for (std::uint64_t offset = 0; offset < 30; offset += size) {
                auto page = engine->search_counted("report", {}, SearchPage{.limit = size, .offset = offset, .order = c.order});
                ASSERT_TRUE(page.ok()) << page.error().full();
                EXPECT_EQ(page->total, 22u) << c.name << " offset " << offset;
                EXPECT_LE(page->message_ids.size(), size);
                joined.insert(joined.end(), page->message_ids.begin(), page->message_ids.end());
            }
            // Compared in order and unsorted. Messages with equal scores or no date have to keep
            // the same places in every call, or a hit would appear on two pages and another on
            // none.
            EXPECT_EQ(joined, whole->message_ids) << c.name << " in pages of " << size;
        }
        if (c.order == SearchOrder::Relevance) continue;
        // By date: each day in turn, the undated after the dated when the
        // newest come first and before them when the oldest do.
        std::vector<int> days;
        for (const std::string& id : whole->message_ids) days.push_back(day_of(id));
        // The same days sorted, so the check fails on a wrong order but not on a missing message;
        // the count of 22 above covers that.
        std::vector<int> expected = days;
        std::sort(expected.begin(), expected.end());
        if (c.order == SearchOrder::Newest) std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(days, expected) << c.name;
        // The undated have day 0, which belongs at the back with the newest first and at the front
        // with the oldest first.
        EXPECT_EQ(c.order == SearchOrder::Newest ? days.back() : days.front(), 0) << c.name;
    }
    // Past the end: no hit, the same total; a page of none only counts.
    auto past = engine->search_counted("report", {}, SearchPage{.limit = 10, .offset = 22});
    // Offsets count from 0, so the last match is at 21 and an offset of 22 is the first one past
    // the end.
    EXPECT_TRUE(past->message_ids.empty());
    EXPECT_EQ(past->total, 22u);
    auto counted = engine->search_counted("report", {}, SearchPage{.limit = 0, .offset = 3, .order = SearchOrder::Newest});
    EXPECT_TRUE(counted->message_ids.empty());
    EXPECT_EQ(counted->total, 22u);
}

}  // namespace
}  // namespace lw::search
