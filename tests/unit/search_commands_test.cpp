// The search view's commands through the command table: search_messages,
// rebuild_search_index and the saved searches.
#include "app_twin.hpp"
#include "log_recorder.hpp"
#include "search/reindex.hpp"
#include "stored_messages.hpp"
#include "storage/database/database.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <fstream>
#include <gtest/gtest.h>
#include <xapian.h>

namespace lw::test {
namespace {

using ::testing::HasSubstr;

// Drives the search commands by name through a whole application built over a temporary home
// folder, and compares the JSON answers, error texts, log lines and files on disk with exact
// values. A typical test stores message rows in one or more accounts, fills the index from those
// stores, then invokes a command; a row stored after the index was filled would not count as
// indexed by that fill. The fixture holds the home folder and the running application, and a
// restart replaces only the application, so what the next run sees is what the last one left on
// disk. Some tests also change the stores or the index folder behind the commands' back to produce
// the state they need.
storage::MessageRecord row(const std::string& account, const std::string& mailbox, uint32_t uid,
                           std::string subject) {
    storage::MessageRecord r;
    r.account_id = account;
    r.mailbox_id = account + ":" + mailbox;
    r.id = storage::message_id_for(r.mailbox_id, uid);
    r.uid = uid;
    r.from_name = "Ada";
    r.from_email = "ada@example.org";
    r.subject = std::move(subject);
    r.snippet = "weaving patterns";
    r.date = "Mon, 14 Dec 2026 19:38:51 +0100";
    return r;
}

void store_messages(AppState& state, const std::string& account, const std::vector<storage::MessageRecord>& rows) {
    store_rows(state.storage, account, rows);
}

// Gives UIDs 1 to count in the INBOX, each with its UID at the end of its subject: rows("one", 3,
// "report") ends with id one:INBOX:3 and subject "report 3". All rows share one date, so a test of
// date order has to set its own.
std::vector<storage::MessageRecord> rows(const std::string& account, int count, const std::string& subject) {
    std::vector<storage::MessageRecord> out;
    for (int i = 1; i <= count; ++i) out.push_back(row(account, "INBOX", uint32_t(i), subject + " " + std::to_string(i)));
    return out;
}

// The real folder on disk, so that tests can measure it, copy it or open it with a second writer
// without going through the application.
std::filesystem::path index_folder(const TempDir& home) { return folders_under(home).data / "search" / "index"; }
// Where a compaction writes the index's compacted copy.
std::filesystem::path compacting_folder(const TempDir& home) {
    return folders_under(home).data / "search" / "index.compacting";
}

// Each test gets its own home folder and one application running in it. The constructor starts the
// application, so a test body can store and invoke at once.
class SearchCommands : public ::testing::Test {
protected:
    SearchCommands() : twin_(std::make_unique<AppTwin>(home_)) {}

    AppState& state() { return *twin_->state; }
    // Arguments default to an empty object, which is what a command without arguments, such as
    // rebuild_search_index, is sent.
    Result<Json> invoke(std::string name, Json args = Json::object()) {
        return twin_->invoke(std::move(name), std::move(args));
    }
    // Ends the run and starts another over the same home folder. The reset comes first because the
    // assignment alone would build the new application while the old one still existed, and two of
    // them would share the folder. References taken from state() before this call dangle
    // afterwards.
    void restart() {
        twin_.reset();
        twin_ = std::make_unique<AppTwin>(home_);
    }

    // Declared before twin_, because members are destroyed in reverse order: the application goes
    // first and its folder outlives it.
    TempDir home_;
    std::unique_ptr<AppTwin> twin_;
};

TEST_F(SearchCommands, ArgumentsOfTheWrongTypeAreRefusedBeforeTheSearch) {
    struct Case {
        Json args;
        std::string error;
    };
    // An error inside the filters is reported against `filters`, not against the inner key. For
    // the numbers, a negative integer is an invalid value while a fraction or a string is an
    // invalid type. The wording for a wrong integer also differs by place: `query` quotes it as
    // integer `7`, a filter only says "an integer". The texts are compared in full, so a change in
    // any wording fails here.
    const Case cases[] = {
        {{{"filters", Json::object()}},
         "invalid args `query` for command `search_messages`: command search_messages missing required key query"},
        {{{"query", "x"}},
         "invalid args `filters` for command `search_messages`: command search_messages missing required key filters"},
        {{{"query", "x"}, {"filters", nullptr}},
         "invalid args `filters` for command `search_messages`: invalid type: null, expected struct SearchFiltersInput"},
        {{{"query", "x"}, {"filters", {{"from", 5}}}},
         "invalid args `filters` for command `search_messages`: invalid type: an integer, expected a string"},
        {{{"query", "x"}, {"filters", {{"hasAttachment", "yes"}}}},
         "invalid args `filters` for command `search_messages`: invalid type: a string, expected a boolean"},
        {{{"query", "x"}, {"filters", {{"mailboxIds", {"a:INBOX", 3}}}}},
         "invalid args `filters` for command `search_messages`: invalid type: an integer, expected a string"},
        {{{"query", "x"}, {"filters", Json::array({nullptr, nullptr})}},
         "invalid args `filters` for command `search_messages`: invalid length 2, expected struct "
         "SearchFiltersInput with 14 elements"},
        {{{"query", "x"}, {"filters", Json::object()}, {"limit", -1}},
         "invalid args `limit` for command `search_messages`: invalid value: integer `-1`, expected u64"},
        {{{"query", "x"}, {"filters", Json::object()}, {"limit", 2.5}},
         "invalid args `limit` for command `search_messages`: invalid type: floating point `2.5`, expected u64"},
        {{{"query", "x"}, {"filters", Json::object()}, {"limit", "10"}},
         "invalid args `limit` for command `search_messages`: invalid type: a string, expected u64"},
        {{{"query", "x"}, {"filters", Json::object()}, {"offset", -3}},
         "invalid args `offset` for command `search_messages`: invalid value: integer `-3`, expected u64"},
        {{{"query", "x"}, {"filters", Json::object()}, {"order", "date"}},
         "invalid args `order` for command `search_messages`: unknown variant `date`, expected one of `relevance`, "
         "`newest`, `oldest`"},
        {{{"query", "x"}, {"filters", Json::object()}, {"order", 1}},
         "invalid args `order` for command `search_messages`: invalid type: an integer, expected a string"},
        {{{"query", 7}, {"filters", Json::object()}},
         "invalid args `query` for command `search_messages`: invalid type: integer `7`, expected a string"},
    };
    for (const Case& c : cases) {
        auto answer = invoke("search_messages", c.args);
        ASSERT_FALSE(answer.ok()) << c.args.dump();
        EXPECT_EQ(answer.error().full(), c.error) << c.args.dump();
    }
}

TEST_F(SearchCommands, HitsBecomeHeaderLinesWithTheTotalOfAllMatches) {
    // 25 messages of "one" and the first of "two" hold the word report, which makes the 26 matches
    // below; the message with subject "other" is indexed but must not match.
    store_messages(state(), "one", rows("one", 25, "report"));
    store_messages(state(), "two", {row("two", "INBOX", 1, "report from two"), row("two", "INBOX", 2, "other")});
    // The return value is the number of messages indexed: 25 + 2 = 27. Checking it first keeps a
    // failed fill from looking like a failed search.
    ASSERT_EQ(search::reindex_all_from_storage(state().storage, *state().search), 27u);
    struct Case {
        Json args;
        std::size_t headers;
        std::uint64_t total;
    };
    // A missing limit and a null one mean the same. A limit cuts the headers but not the total, so
    // limit 0 asks for the count alone: 0 headers, total 26. An unknown filter key is ignored
    // rather than refused. A blank query finds nothing, also with hasAttachment false beside it.
    const Case cases[] = {
        {{{"query", "report"}, {"filters", Json::object()}}, 26, 26},
        {{{"query", "report"}, {"filters", Json::object()}, {"limit", nullptr}}, 26, 26},
        {{{"query", "report"}, {"filters", Json::object()}, {"limit", 10}}, 10, 26},
        {{{"query", "report"}, {"filters", Json::object()}, {"limit", 0}}, 0, 26},
        {{{"query", "report"}, {"filters", {{"accountIds", Json::array({"two"})}, {"unknownKey", 1}}}}, 1, 1},
        // The array form of the restrictions: accountIds is the twelfth.
        {{{"query", "report"},
          {"filters", Json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, Json::array({"two"}), nullptr, nullptr})}},
         1, 1},
        {{{"query", ""}, {"filters", Json::object()}}, 0, 0},
        {{{"query", "   "}, {"filters", {{"hasAttachment", false}}}}, 0, 0},
    };
    for (const Case& c : cases) {
        auto answer = invoke("search_messages", c.args);
        ASSERT_TRUE(answer.ok()) << answer.error().full();
        EXPECT_EQ(answer->at("headers").size(), c.headers) << c.args.dump();
        EXPECT_EQ(answer->at("total"), c.total) << c.args.dump();
        EXPECT_TRUE(answer->at("unreadable").empty());
    }
    // Both messages of account "two" would be found if the account's name were searched as text;
    // only the one with the word in its subject is.
    auto one = invoke("search_messages", {{"query", "two"}, {"filters", Json::object()}});
    ASSERT_TRUE(one.ok());
    ASSERT_EQ(one->at("headers").size(), 1u);
    EXPECT_EQ(one->at("headers")[0].at("id"), "two:INBOX:1");
    EXPECT_EQ(one->at("headers")[0].at("subject"), "report from two");
    // Compares the whole list of keys, so an added or renamed key fails as well as a missing one.
    std::vector<std::string> keys;
    for (const auto& [key, value] : one->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"headers", "total", "unreadable"}));
}

// The search view reads a page at a time: from an offset, by relevance or
// by date, each page with the total of every match.
TEST_F(SearchCommands, APageOfTheHitsStartsAtItsOffsetInTheOrderAsked) {
    auto dated = rows("one", 12, "report");
    // 5 and 12 share no factor, so the twelve rows fall on twelve different days: i = 0, 1, 2, 3
    // give the 1st, 6th, 11th and 4th. The date order is thus total and differs from the UID
    // order, and a search that returned hits by UID would be caught.
    for (std::size_t i = 0; i < dated.size(); ++i)
        dated[i].date = fmt::format("{:02} Dec 2026 10:00:00 +0000", 1 + (i * 5) % 12);
    store_messages(state(), "one", dated);
    ASSERT_EQ(search::reindex_all_from_storage(state().storage, *state().search), 12u);
    // Runs the search with the page and order given and returns the ids in the order answered. It
    // checks on each call that the total stays 12, whatever part was asked for. The checks are
    // EXPECT with an early return, since a gtest ASSERT cannot be used in a function that returns
    // a value.
    auto ids = [&](Json args) {
        std::vector<std::string> out;
        args["query"] = "report";
        args["filters"] = Json::object();
        auto answer = invoke("search_messages", args);
        EXPECT_TRUE(answer.ok()) << answer.error().full();
        if (!answer.ok()) return out;
        EXPECT_EQ(answer->at("total"), 12) << args.dump();
        for (const auto& header : answer->at("headers")) out.push_back(header.at("id"));
        return out;
    };
    for (const char* order : {"relevance", "newest", "oldest"}) {
        // Asked without a limit, this is the reference the joined pages are compared with.
        const auto whole = ids({{"order", order}});
        ASSERT_EQ(whole.size(), 12u) << order;
        auto joined = ids({{"order", order}, {"limit", 5}});
        // The braced list is evaluated left to right, so the pages are appended in order: 5 hits,
        // 5 more, then the last 2. They equal the whole list only if hits that rank alike fall in
        // the same order on each call; otherwise one would show twice and another not at all.
        for (const auto& more : {ids({{"order", order}, {"limit", 5}, {"offset", 5}}),
                                 ids({{"order", order}, {"limit", 5}, {"offset", 10}})})
            joined.insert(joined.end(), more.begin(), more.end());
        EXPECT_EQ(joined, whole) << order;
    }
    EXPECT_EQ(ids({}), ids({{"order", nullptr}, {"offset", nullptr}}));
    EXPECT_EQ(ids({}), ids({{"order", "relevance"}, {"offset", 0}}));
    // An offset equal to the number of matches is an empty page, not an error, and its total is
    // still 12.
    EXPECT_TRUE(ids({{"offset", 12}}).empty());
    // By date, as the rows' dates say: uid 1 is on the 1st, uid 12 on the 8th.
    auto newest = ids({{"order", "newest"}, {"limit", 2}});
    auto oldest = ids({{"order", "oldest"}, {"limit", 2}});
    // Slot d - 1 holds the id dated on day d, by the same formula that set the dates. Day 12 comes
    // from i = 7 (35 % 12 = 11) and day 11 from i = 2, so newest starts with UIDs 8 and 3; oldest
    // starts with UIDs 1 and 6.
    std::vector<std::string> by_day(12);
    for (std::size_t i = 0; i < dated.size(); ++i) by_day[(i * 5) % 12] = dated[i].id;
    EXPECT_EQ(newest, (std::vector<std::string>{by_day[11], by_day[10]}));
    EXPECT_EQ(oldest, (std::vector<std::string>{by_day[0], by_day[1]}));
}

TEST_F(SearchCommands, AnUnreadableTextIsReportedInsteadOfWideningTheSearch) {
    store_messages(state(), "one", rows("one", 3, "report"));
    ASSERT_EQ(search::reindex_all_from_storage(state().storage, *state().search), 3u);
    // Each of the three messages is from Ada and lies in this mailbox. Had the unreadable query
    // been dropped and the filter kept, the answer would be 3 hits instead of none.
    auto answer = invoke("search_messages",
                         {{"query", "ada AND"}, {"filters", {{"mailboxIds", Json::array({"one:INBOX"})}}}});
    ASSERT_TRUE(answer.ok()) << answer.error().full();
    EXPECT_TRUE(answer->at("headers").empty());
    EXPECT_EQ(answer->at("total"), 0);
    EXPECT_EQ(answer->at("unreadable"),
              Json::array({{{"clause", "query"}, {"reason", "an operator at the end has nothing after it"}}}));
    // A `word:` that names no field is text: the sender's name is found.
    answer = invoke("search_messages", {{"query", "Sender:ada"}, {"filters", Json::object()}});
    EXPECT_EQ(answer->at("total"), 0) << "no message holds the phrase \"sender ada\"";
    EXPECT_TRUE(answer->at("unreadable").empty());
    // The same shape with a name that is a field: it is recognised in capitals too, and all three
    // senders match.
    answer = invoke("search_messages", {{"query", "FROM:ada"}, {"filters", Json::object()}});
    EXPECT_EQ(answer->at("total"), 3);
}

// The restriction lists come from the page ("within these results" sends
// every result's id): a long one is answered as a short one is, and one past
// its bound matches nothing and says why.
TEST_F(SearchCommands, LongRestrictionListsAreAnsweredAndOnesPastTheBoundRefused) {
    store_messages(state(), "one", rows("one", 300, "report"));
    store_messages(state(), "two", rows("two", 20, "report"));
    ASSERT_EQ(search::reindex_all_from_storage(state().storage, *state().search), 320u);
    // Every third message of "one" among ids that name nothing, some twice.
    Json wanted_ids = Json::array();
    std::vector<std::string> expected;
    // Builds exactly 100,000 entries. The 100 wanted ones are UIDs 1, 4, 7 up to 298. The others
    // have UIDs from 1000 to 60999, above the 300 stored, and repeat after 60,000 steps: i = 1 and
    // i = 60001 both give 1001.
    for (int i = 0; i < 100000; ++i) {
        if (i < 300 && i % 3 == 0) {
            expected.push_back(fmt::format("one:INBOX:{}", i + 1));
            wanted_ids.push_back(expected.back());
        } else {
            wanted_ids.push_back(fmt::format("one:INBOX:{}", 1000 + i % 60000));
        }
    }
    // Sorted as text, where one:INBOX:10 comes before one:INBOX:4. The found ids are sorted the
    // same way below, so only the set is compared, not the ranking.
    std::sort(expected.begin(), expected.end());
    // One real mailbox and 99,999 that do not exist: 100,000 in all, exactly at the bound.
    Json boxes = Json::array({"two:INBOX"});
    for (int i = 0; i < 99999; ++i) boxes.push_back(fmt::format("two:Box {}", i));
    // One entry more than the bound, and a repeat of an id already in the list. Its refusal shows
    // that entries are counted, not distinct ids.
    Json past = wanted_ids;
    past.push_back("one:INBOX:1");
    struct Case {
        std::string name;
        std::string query;
        Json filters;
        std::size_t total;
        Json unreadable;
    };
    // A list of message ids is enough to search by without any text, unlike a blank query alone.
    // Different lists must all hold: ids of "one" with mailboxes of "two" give 0. The mailbox
    // names sent as account ids match no account, and so nothing. Going past the bound is not a
    // failed command; it is an answer with no hits and the reason under the clause's name.
    const Case cases[] = {
        {"100,000 message ids alone", "", {{"messageIds", wanted_ids}}, 100, Json::array()},
        {"100,000 message ids and a word", "report", {{"messageIds", wanted_ids}}, 100, Json::array()},
        {"message ids and a mailbox they are not in", "", {{"messageIds", wanted_ids}, {"mailboxIds", boxes}}, 0,
         Json::array()},
        {"100,000 mailbox ids", "report", {{"mailboxIds", boxes}}, 20, Json::array()},
        {"100,000 account ids", "", {{"accountIds", boxes}}, 0, Json::array()},
        {"a short list is as it was", "report", {{"accountIds", {"two"}}, {"mailboxIds", {"two:INBOX", "x"}}}, 20,
         Json::array()},
        {"one message id past the bound", "report", {{"messageIds", past}}, 0,
         Json::array({{{"clause", "messageIds"},
                       {"reason", "the list messageIds holds 100001 values; at most 100000 are read"}}})},
    };
    for (const Case& c : cases) {
        // The limit of 500 is above the 320 messages stored, so the headers hold every hit and can
        // be compared with the full expected list.
        auto answer = invoke("search_messages", {{"query", c.query}, {"filters", c.filters}, {"limit", 500}});
        ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error().full();
        EXPECT_EQ(answer->at("total"), c.total) << c.name;
        EXPECT_EQ(answer->at("unreadable"), c.unreadable) << c.name;
        // Only the cases that find the 100 wanted messages have ids to compare; the others are
        // settled by their total.
        if (c.total == 100) {
            std::vector<std::string> ids;
            for (const auto& header : answer->at("headers")) ids.push_back(header.at("id"));
            std::sort(ids.begin(), ids.end());
            EXPECT_EQ(ids, expected) << c.name;
        }
    }
    // A search that would be refused is not saved either.
    auto saved = invoke("save_search", {{"name", "n"}, {"query", "report"}, {"filters", {{"messageIds", past}}}});
    // Where the search answers with the reason in `unreadable`, saving fails with the same reason
    // as its error.
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().full(), "the list messageIds holds 100001 values; at most 100000 are read");
    EXPECT_TRUE(invoke("get_saved_searches")->empty());
}

TEST_F(SearchCommands, HitsWithoutARowAreLeftOutAndStillCounted) {
    store_messages(state(), "one", rows("one", 3, "report"));
    store_messages(state(), "gone", rows("gone", 2, "report"));
    ASSERT_EQ(search::reindex_all_from_storage(state().storage, *state().search), 5u);
    {
        // The row is deleted straight in the database, without telling the index, so the document
        // of UID 2 stays behind and still matches.
        auto db = state().storage.open_database("one");
        ASSERT_TRUE(db->delete_message("one:INBOX:2").ok());
    }
    // The database is closed before its folder is deleted, so that no open connection is left on
    // files that are gone.
    state().storage.close_database("gone");
    std::filesystem::remove_all(state().storage.account_dir("gone"));
    auto answer = invoke("search_messages", {{"query", "report"}, {"filters", Json::object()}});
    ASSERT_TRUE(answer.ok()) << answer.error().full();
    std::vector<std::string> ids;
    for (const auto& header : answer->at("headers")) ids.push_back(header.at("id"));
    std::sort(ids.begin(), ids.end());
    // Of 5 matching documents, one lost its row and two lost their whole account, which leaves two
    // headers. The missing account must not fail the search for the others.
    EXPECT_EQ(ids, (std::vector<std::string>{"one:INBOX:1", "one:INBOX:3"}));
    EXPECT_EQ(answer->at("total"), 5);
}

TEST_F(SearchCommands, RebuildEmptiesTheIndexAndFillsItFromTheStore) {
    store_messages(state(), "one", rows("one", 4, "report"));
    // A document of a message the store no longer has goes with the rebuild.
    search::IndexDoc stale;
    stale.message_id = "one:INBOX:99";
    stale.subject = "report";
    // Written directly to the index with no row in the store. It has the subject word of the real
    // messages, so only its missing row sets it apart.
    ASSERT_TRUE(state().search->index_messages(std::vector{stale}).ok());
    // Created just before the command, so the lines recorded are those of the rebuild.
    LogRecorder log;
    auto answer = invoke("rebuild_search_index");
    ASSERT_TRUE(answer.ok()) << answer.error().full();
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(log.starting_with("Search index rebuilt"),
              std::vector<std::string>{"Search index rebuilt: 4 messages indexed"});
    // 4 and not 5: adding the store's messages over the old index without emptying it would have
    // kept the stale document.
    EXPECT_EQ(state().search->live_document_count(), 4u);
    // A mark that outlived a complete rebuild would make the next start rebuild again.
    EXPECT_FALSE(std::filesystem::exists(search::rebuild_mark(*state().search)));
}

// The bytes of the files directly in the index's folder.
std::uintmax_t index_bytes(const TempDir& home) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(index_folder(home)))
        if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
}

// Emptying the index before filling it again leaves the room its documents
// took free in its files: the rebuilt index is written anew, no larger
// than the one it replaced, and the writer goes on writing to it.
TEST_F(SearchCommands, ARebuildLeavesTheIndexNoLargerThanTheOneItReplacedAndWritesOn) {
    store_messages(state(), "one", rows("one", 3000, "report"));
    ASSERT_EQ(search::reindex_all_from_storage(state().storage, *state().search), 3000u);
    // Measured before the command: the size of an index filled once from the same 3000 rows, which
    // is what the rebuilt one may not exceed.
    const std::uintmax_t before = index_bytes(home_);
    auto answer = invoke("rebuild_search_index");
    ASSERT_TRUE(answer.ok()) << answer.error().full();
    EXPECT_LE(index_bytes(home_), before);
    EXPECT_EQ(state().search->live_document_count(), 3000u);
    // Only UID 2999 has this number in its subject, so one hit shows that the rewritten index can
    // be searched and not merely counted.
    EXPECT_EQ(state().search->message_ids_with(search::Field::Subject, "2999")->size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(compacting_folder(home_)));
    search::IndexDoc later;
    later.message_id = "one:INBOX:3001";
    later.subject = "later";
    // The write after the swap has to land in the index now in place. A writer still holding the
    // replaced files would leave the count at 3000.
    ASSERT_TRUE(state().search->index_messages(std::vector{later}).ok());
    EXPECT_EQ(state().search->live_document_count(), 3001u);
}

// A run stopped while a compacted copy was written, or after it was swapped
// in and before the old index beside it was removed: the next start finds a
// whole index in place and removes what is beside it.
TEST_F(SearchCommands, ACompactionStoppedAtAnyPointLeavesAWholeIndex) {
    enum class Left { CopyCutShort, OldIndexBeside };
    for (const Left left : {Left::CopyCutShort, Left::OldIndexBeside}) {
        SCOPED_TRACE(left == Left::CopyCutShort ? "copy cut short" : "old index beside");
        store_messages(state(), "one", rows("one", 40, "report"));
        ASSERT_EQ(search::reindex_all_from_storage(state().storage, *state().search), 40u);
        // Written out before the run ends, so that the next run loads the same configuration.
        ASSERT_TRUE(state().storage.config.lock()->get().save().ok());
        // The run must be over before its folders are changed by hand: the copy below needs index
        // files that nobody is writing.
        twin_.reset();
        const auto beside = compacting_folder(home_);
        std::filesystem::remove_all(beside);
        // Both states leave a folder of the same name. In one it holds a 100-byte fragment that is
        // no database, in the other a complete index. Either way the index in its proper place is
        // whole, so the start can drop the folder beside it without looking at what it holds.
        if (left == Left::CopyCutShort) {
            std::filesystem::create_directories(beside);
            std::ofstream(beside / "postlist.glass") << std::string(100, 'x');
        } else {
            std::filesystem::copy(index_folder(home_), beside);
        }
        restart();
        EXPECT_FALSE(std::filesystem::exists(beside));
        // 40 documents show that the start kept the index in place rather than taking the fragment
        // or starting from an empty one.
        EXPECT_EQ(state().search->live_document_count(), 40u);
        EXPECT_EQ(state().search->message_ids_with(search::Field::Subject, "report")->size(), 40u);
    }
}

TEST_F(SearchCommands, ARebuildRefusedByAnotherWriterLeavesTheIndexAsItWas) {
    store_messages(state(), "one", rows("one", 4, "report"));
    ASSERT_EQ(search::reindex_all_from_storage(state().storage, *state().search), 4u);
    ASSERT_TRUE(state().storage.config.lock()->get().save().ok());
    // A new run: its writer is made at its first write.
    restart();
    {
        // Xapian allows one writer per database, and this one holds the lock until the end of the
        // block. The rebuild inside it therefore cannot open its own.
        Xapian::WritableDatabase other(index_folder(home_).string(), Xapian::DB_OPEN);
        auto answer = invoke("rebuild_search_index");
        ASSERT_FALSE(answer.ok());
        EXPECT_THAT(answer.error().full(),
                    HasSubstr("Could not open the search index for writing; another copy of Larkwhistle may be "
                              "running: "));
    }
    // The refusal has to come before the index is emptied: all 4 documents are still there. For
    // the same reason no mark may remain, since there is no half-done rebuild to finish.
    EXPECT_EQ(state().search->live_document_count(), 4u);
    EXPECT_FALSE(std::filesystem::exists(search::rebuild_mark(*state().search)));
}

TEST_F(SearchCommands, ARebuildThatCannotReadAnAccountFailsAndIsFinishedAtTheNextStart) {
    store_messages(state(), "one", rows("one", 4, "report"));
    store_messages(state(), "two", rows("two", 2, "report"));
    ASSERT_EQ(search::reindex_all_from_storage(state().storage, *state().search), 6u);
    ASSERT_TRUE(state().storage.config.lock()->get().save().ok());
    // Account two's database is damaged: its messages cannot be indexed.
    const auto database = state().storage.database_path("two");
    // Closed first, so that the rebuild has to open the file again and meets the damage instead of
    // using a connection that is already open.
    state().storage.close_database("two");
    std::filesystem::rename(database, database.string() + ".kept");
    // SQLite keeps these side files next to the database under its name. They belong to the file
    // moved away, and left here they would be paired with the damaged one.
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(database.string() + suffix);
    {
        // 8192 bytes of x do not begin with the SQLite header, so the file exists but cannot be
        // read as a database.
        std::ofstream(database) << std::string(8192, 'x');
    }
    auto answer = invoke("rebuild_search_index");
    ASSERT_FALSE(answer.ok());
    // The account that can be read is still indexed, 4 messages, and the error then names the one
    // that failed. A rebuild does not stop at the first bad account.
    EXPECT_THAT(answer.error().full(), HasSubstr("The search index was rebuilt only in part (4 messages indexed)"));
    EXPECT_THAT(answer.error().full(), HasSubstr("two: "));
    // The mark is what tells the next start that the index, though it holds 4 documents, is not
    // complete.
    EXPECT_TRUE(std::filesystem::exists(search::rebuild_mark(*state().search)));

    // Mended before the next start, which finishes the rebuild although the
    // index is not empty.
    std::filesystem::rename(database.string() + ".kept", database);
    restart();
    LogRecorder log;
    // The index is not empty here, so its document count alone would give no reason to index. The
    // remaining mark does, and both accounts are read again: 4 + 2 = 6.
    search::reindex_if_empty(state().storage, *state().search);
    // The whole log is compared, so a second message, such as an error about account two, would
    // fail the test.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Search index rebuild was cut short; reindexed 6 messages"});
    EXPECT_EQ(state().search->live_document_count(), 6u);
    EXPECT_FALSE(std::filesystem::exists(search::rebuild_mark(*state().search)));
}

TEST_F(SearchCommands, SavedSearchesKeepTheirFiltersAcrossARestart) {
    auto first = invoke("save_search", {{"name", "From Bob"}, {"query", "invoice"}, {"filters", {{"from", "bob"}}}});
    ASSERT_TRUE(first.ok()) << first.error().full();
    // This order is not alphabetical, so the answer keeps its keys as they were put in.
    std::vector<std::string> keys;
    for (const auto& [key, value] : first->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "query", "filters"}));
    // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    EXPECT_THAT(first->at("id").get<std::string>(),
                ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    std::vector<std::string> filter_keys;
    // The answer to saving carries all 14 filter keys, with null for those not set.
    for (const auto& [key, value] : first->at("filters").items()) {
        filter_keys.push_back(key);
        if (key != "from") {
            EXPECT_TRUE(value.is_null()) << key;
        }
    }
    EXPECT_EQ(filter_keys, (std::vector<std::string>{"accountIds", "body", "cc", "dateFrom", "dateTo", "fields",
                                                     "from", "hasAttachment", "isEncrypted", "isSigned",
                                                     "mailboxIds", "messageIds", "subject", "to"}));
    EXPECT_EQ(first->at("filters").at("from"), "bob");

    // The same name again is a second search; an empty name is kept.
    auto second = invoke("save_search", {{"name", "From Bob"}, {"query", "invoice"}, {"filters", Json::object()}});
    auto third = invoke("save_search",
                        {{"name", ""}, {"query", ""}, {"filters", {{"hasAttachment", true}, {"fields", Json::array({"subject"})}}}});
    ASSERT_TRUE(second.ok() && third.ok());
    EXPECT_NE(first->at("id"), second->at("id"));

    // Read from disk while the application runs, so the search was written by the command itself
    // and not at shutdown. Only filters that are set are written: no accountIds key appears.
    const std::string toml = read_file(folders_under(home_).config / "config.toml");
    EXPECT_THAT(toml, HasSubstr("[saved_searches.filters]\nfrom = \"bob\"\n"));
    EXPECT_THAT(toml, ::testing::Not(HasSubstr("accountIds")));

    restart();
    auto listed = invoke("get_saved_searches");
    ASSERT_TRUE(listed.ok()) << listed.error().full();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].at("id"), first->at("id"));
    // After the restart the filters come from the file, so the list shows only the keys that were
    // set, unlike the answer to saving, where the others are null.
    EXPECT_EQ((*listed)[0].at("filters"), (Json{{"from", "bob"}}));
    EXPECT_EQ((*listed)[1].at("filters"), Json::object());
    EXPECT_EQ((*listed)[2].at("filters"), (Json{{"fields", Json::array({"subject"})}, {"hasAttachment", true}}));
    EXPECT_EQ((*listed)[2].at("name"), "");

    // An id no search has changes nothing; a known one goes.
    ASSERT_TRUE(invoke("delete_saved_search", {{"id", "no-such-id"}}).ok());
    EXPECT_EQ(invoke("get_saved_searches")->size(), 3u);
    auto deleted = invoke("delete_saved_search", {{"id", first->at("id")}});
    ASSERT_TRUE(deleted.ok());
    EXPECT_TRUE(deleted->is_null());
    auto left = invoke("get_saved_searches");
    ASSERT_EQ(left->size(), 2u);
    // Of the two searches with the same name only the one with the given id is gone, and the rest
    // keep their order.
    EXPECT_EQ((*left)[0].at("id"), second->at("id"));
}

TEST_F(SearchCommands, SavedSearchArgumentsAreChecked) {
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    const Case cases[] = {
        {"save_search", {{"name", "n"}, {"query", "q"}, {"filters", nullptr}},
         "invalid args `filters` for command `save_search`: invalid type: null, expected struct SearchFiltersInput"},
        {"save_search", {{"query", "q"}, {"filters", Json::object()}},
         "invalid args `name` for command `save_search`: command save_search missing required key name"},
        {"delete_saved_search", Json::object(),
         "invalid args `id` for command `delete_saved_search`: command delete_saved_search missing required key id"},
    };
    // A search past the bounds of what a search may hold is not kept to be
    // run again; the answer gives the reason the search itself would.
    const std::string deep = std::string(100, '(') + "x" + std::string(100, ')');
    // 100 nested parentheses against a bound of 64, and a text of 70,000 bytes against one of
    // 65,536. The second is in a filter with an empty query, so the bound on text covers the
    // filters' texts too.
    const Case refused[] = {
        {"save_search", {{"name", "n"}, {"query", deep}, {"filters", Json::object()}},
         "parentheses are nested more than 64 deep"},
        {"save_search", {{"name", "n"}, {"query", ""}, {"filters", {{"body", std::string(70000, 'a')}}}},
         "the search text is 70000 bytes long; at most 65536 are read"},
    };
    for (const Case& c : cases) {
        auto answer = invoke(c.command, c.args);
        ASSERT_FALSE(answer.ok()) << c.command;
        EXPECT_EQ(answer.error().full(), c.error);
    }
    for (const Case& c : refused) {
        auto answer = invoke(c.command, c.args);
        ASSERT_FALSE(answer.ok()) << c.error;
        EXPECT_EQ(answer.error().full(), c.error);
        // The same query and filters sent as a search: the command succeeds and gives the
        // identical reason in `unreadable`. Each refused case must carry both keys, because
        // indexing a const JSON object with a missing key is undefined.
        auto searched = invoke("search_messages", {{"query", c.args["query"]}, {"filters", c.args["filters"]}});
        ASSERT_TRUE(searched.ok());
        EXPECT_EQ(searched->at("unreadable")[0].at("reason"), c.error);
    }
    // One that cannot be read for other reasons is kept as it was written.
    EXPECT_TRUE(invoke("save_search", {{"name", "n"}, {"query", "(x"}, {"filters", Json::object()}}).ok());
    // One search is stored, the one just saved, so none of the refused calls above left anything
    // behind.
    EXPECT_EQ(invoke("get_saved_searches")->size(), 1u);
}

}  // namespace
}  // namespace lw::test
