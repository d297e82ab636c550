// The start-up re-index: an empty or replaced index is filled from the
// message databases of the configured accounts.
#include "app_twin.hpp"
#include "log_recorder.hpp"
#include "search/reindex.hpp"
#include "stored_messages.hpp"
#include "storage/database/database.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <xapian.h>

#include <functional>

namespace lw::test {
namespace {

// Builds one stored message whose id is derived from its mailbox and uid, so row("one", 1, ...) is
// found as one:INBOX:1. The account is part of the id, which keeps equal uids of two accounts
// apart.
storage::MessageRecord row(const std::string& account, uint32_t uid, std::string subject) {
    storage::MessageRecord r;
    r.account_id = account;
    r.mailbox_id = account + ":INBOX";
    r.id = storage::message_id_for(r.mailbox_id, uid);
    r.uid = uid;
    r.from_name = "Ada";
    r.from_email = "ada@example.org";
    // One name is null and the other empty, so both ways of having no name take part in whatever
    // reads the recipients.
    r.to_addresses = R"([{"name":null,"email":"bob@example.org"},{"name":"","email":"eve@example.org"}])";
    r.subject = std::move(subject);
    r.snippet = "weaving patterns";
    r.date = "Mon, 14 Dec 2026 19:38:51 +0100";
    return r;
}

// Configures `account` with `rows` stored in its message database.
void store(AppState& state, const std::string& account, const std::vector<storage::MessageRecord>& rows) {
    store_rows(state.storage, account, rows);
}

TEST(Reindex, RecordsBecomeDocumentsWithTheirSenderRecipientsAndSnippet) {
    search::IndexDoc doc = search::record_to_index_doc(row("a", 3, "Hi"), "x.pdf y.txt");
    EXPECT_EQ(doc.message_id, "a:INBOX:3");
    EXPECT_EQ(doc.from, "Ada ada@example.org");
    // The two spaces are expected: one parts the two entries, the other follows the empty name of
    // the second. The null name of the first leaves no space before its address.
    EXPECT_EQ(doc.to, "bob@example.org  eve@example.org");
    // row() sets no cc, and a missing list must give an empty string.
    EXPECT_EQ(doc.cc, "");
    EXPECT_EQ(doc.body, "weaving patterns");
    EXPECT_EQ(doc.attachments, "x.pdf y.txt");
    // Text that is no JSON gives no words; the caller gets an empty string instead of an error or
    // an exception.
    EXPECT_EQ(search::addresses_to_string(std::string("not json")), "");
    struct Sender {
        // Null and empty are different states of a stored column. In the sender, unlike in the
        // recipient list above, neither may leave a stray space beside the other part.
        std::optional<std::string> name, email;
        std::string indexed;
    };
    const Sender senders[] = {
        {"Ada", std::nullopt, "Ada"},  // a display name and no address
        {std::nullopt, "ada@example.org", "ada@example.org"},
        {"", "ada@example.org", "ada@example.org"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const Sender& s : senders) {
        auto r = row("a", 4, "x");
        r.from_name = s.name;
        r.from_email = s.email;
        // A null prints as a dash in the failure message, so that it can be told from an empty
        // string.
        EXPECT_EQ(search::record_to_index_doc(r, "").from, s.indexed) << s.name.value_or("-") << " / "
                                                                       << s.email.value_or("-");
    }
}

// A stored address list gives the same words whether it is read straight
// off its text (the form the sync writes) or by the JSON reader (any other):
// for every list below, what the JSON reader reads of it, or nothing where
// it refuses it.
TEST(Reindex, AnAddressListGivesTheWordsTheJsonReaderReadsOfIt) {
    const std::string lists[] = {
        R"([])",
        R"([{"name":"Bea","email":"bea@example.net"}])",
        R"([{"name":null,"email":"cy@example.com"},{"name":"","email":""},{"name":"Dee","email":"d@x"}])",
        R"([{"name":"","email":""},{"name":null,"email":"e@x"}])",
        "[{\"name\":\"山田太郎\",\"email\":\"taro@example.jp\"},{\"name\":\"Zoë\",\"email\":\"z@x\"}]",
        R"([{"name":"A \"B\" \u0043","email":"a@x"}])",         // escapes
        R"([{"name":"tab\there","email":"a@x"}])",
        "[{\"name\":\"ctl\x01\",\"email\":\"a@x\"}]",        // a control character
        "[{\"name\":\"bad \xC3\x28\",\"email\":\"a@x\"}]",  // not UTF-8
        "[{\"name\":\"\xED\xA0\x80\",\"email\":\"a@x\"}]", // a surrogate
        "[{\"name\":\"\xC0\xAF\",\"email\":\"a@x\"}]",      // an overlong form
        R"([{"email":"a@x","name":"Other Order"}])",
        R"([ {"name":"Spaced","email":"a@x"} ])",
        R"([{"name":"Two","email":"a@x"}] )",
        R"([["Pair","p@x"],[null,"q@x"]])",
        R"([{"name":"Twice","name":"Again","email":"a@x"}])",
        R"([{"name":"No email"}])",
        R"([{"name":7,"email":"a@x"}])",
        R"([{"name":"Cut","email":"a@x"})",
        R"([{"name":"Trailing","email":"a@x"},])",
        R"([{"name":"Unended,"email":"a@x"}])",
        R"([{"name":"X","email":"a@x"}]{})",
        R"({"name":"X","email":"a@x"})",
        "",
    };
    // The expected words are computed by the general reader, so a new list can be added above
    // without working out its result. A list with a trailing comma, for example, is not valid
    // JSON; if the direct path took words from it, they would be compared with an empty string and
    // fail.
    for (const std::string& list : lists) {
        auto read = email::types::read_address_list(list);
        const std::string expected = read.ok() ? email::types::addrs_to_string(*read) : std::string();
        EXPECT_EQ(search::addresses_to_string(list), expected) << list;
    }
}

TEST(Reindex, AnEmptyIndexIsFilledFromEveryConfiguredAccountOnce) {
    TempDir home;
    AppTwin twin(home);
    store(*twin.state, "one", {row("one", 1, "alpha"), row("one", 2, "beta")});
    store(*twin.state, "two", {row("two", 1, "gamma")});
    {
        // Listed but without a database folder: passed over silently.
        auto config = twin.state->storage.config.lock();
        // The enclosing block ends the config lock before the re-index is given the same storage.
        config->get().config.accounts.push_back("missing");
    }
    // Recording starts after the accounts are stored, so the exact comparison below covers the
    // re-index alone. A line about the folderless account would make it fail.
    LogRecorder log;
    search::reindex_if_empty(twin.state->storage, *twin.state->search);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Search index was empty; reindexed 3 messages"});
    EXPECT_EQ(twin.state->search->live_document_count(), 3u);
    EXPECT_EQ(twin.state->search->message_ids_with(search::Field::Subject, "gamma")->size(), 1u);

    // The recorder still holds the first summary and has to be emptied. The index now has three
    // documents, so the second call must find nothing to do and log nothing.
    log.clear();
    search::reindex_if_empty(twin.state->storage, *twin.state->search);
    EXPECT_TRUE(log.messages().empty());
}

TEST(Reindex, TwoAccountsOfAHundredAndFiftyMessagesAreCountedTogether) {
    TempDir home;
    AppTwin twin(home);
    // The first pair names its type and the type of the whole list is deduced from it, which lets
    // the second be plain braces.
    for (const auto& [account, count] : {std::pair<std::string, int>{"one", 100}, {"two", 50}}) {
        std::vector<storage::MessageRecord> rows;
        for (int uid = 1; uid <= count; ++uid) rows.push_back(row(account, uint32_t(uid), "s"));
        store(*twin.state, account, rows);
    }
    LogRecorder log;
    search::reindex_if_empty(twin.state->storage, *twin.state->search);
    // There is one summary for the whole run, 100 + 50 = 150, and not a line for each account.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Search index was empty; reindexed 150 messages"});
    EXPECT_EQ(twin.state->search->live_document_count(), 150u);
    // The path rebuild_mark names must not exist once a rebuild has run to its end.
    EXPECT_FALSE(std::filesystem::exists(search::rebuild_mark(*twin.state->search)));
}

TEST(Reindex, OnlyMessagesTheIndexTookAreCounted) {
    TempDir home;
    AppTwin twin(home);
    store(*twin.state, "one", {row("one", 1, "alpha"), row("one", 2, "beta")});
    LogRecorder log;
    {
        // Another copy of the program holds the index's writer.
        Xapian::WritableDatabase other((folders_under(home).data / "search" / "index").string(), Xapian::DB_OPEN);
        // Xapian lets one writer into a database at a time, so both calls in this block fail to
        // write. Each leaves one failure line for the account, which makes the two lines expected
        // below, and neither adds a summary for zero messages.
        EXPECT_EQ(search::reindex_all_from_storage(twin.state->storage, *twin.state->search), 0u);
        search::reindex_if_empty(twin.state->storage, *twin.state->search);
    }
    auto lines = log.messages();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("Failed to index messages for one: ")) << line;
    EXPECT_EQ(twin.state->search->live_document_count(), 0u);

    // The other writer went with its block, which frees the lock. The index is still empty after
    // the failures, so the next call tries again and counts both messages.
    log.clear();
    search::reindex_if_empty(twin.state->storage, *twin.state->search);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Search index was empty; reindexed 2 messages"});
}

TEST(Reindex, WithNoAccountsNothingIsLogged) {
    TempDir home;
    AppTwin twin(home);
    LogRecorder log;
    // The index is empty here too, but with nothing to add the summary line is left out.
    search::reindex_if_empty(twin.state->storage, *twin.state->search);
    EXPECT_TRUE(log.messages().empty());
}

// An index this program cannot read its hits from is replaced at start
// and filled again: another program's, one of the earlier layout that kept
// each message id in the document's data rather than in a value, and one
// whose header words have positions rather than a value for their phrases.
TEST(Reindex, AnIndexOfAnotherLayoutIsReplacedAtStartAndReindexed) {
    // Our own index, its schema record set back to an earlier version that
    // lacked `dropped`.
    auto earlier_record = [](Xapian::WritableDatabase& db, int version, const char* dropped) {
        // The index must already have been made by this program: without the record get_metadata
        // gives an empty string, and parse throws on that. Nothing is committed here; the caller's
        // commit writes the changed record together with its document.
        auto record = nlohmann::json::parse(db.get_metadata("larkwhistle.schema"));
        record["version"] = version;
        record.erase(dropped);
        db.set_metadata("larkwhistle.schema", record.dump());
    };
    struct Case {
        std::string name;
        // Gets the folder of an index the program has already created, and leaves there what the
        // next start must replace.
        std::function<void(const std::filesystem::path&)> write;
    };
    const Case cases[] = {
        {"another program's index, without our schema record",
         [](const std::filesystem::path& index) {
             // Clearing the folder first makes sure that no schema record of ours is left. The
             // five blank documents then make the index non-empty, so a count of zero after the
             // start can come only from its replacement.
             std::filesystem::remove_all(index);
             Xapian::WritableDatabase foreign(index.string(), Xapian::DB_CREATE_OR_OPEN);
             for (int i = 0; i < 5; ++i) foreign.add_document(Xapian::Document());
             foreign.commit();
         }},
        {"the layout that kept the message id in the document data",
         [&](const std::filesystem::path& index) {
             Xapian::WritableDatabase earlier(index.string(), Xapian::DB_OPEN);
             earlier_record(earlier, 2, "message_id_slot");
             Xapian::Document document;
             document.add_boolean_term("Qone:INBOX:1");
             document.add_term("XSUBJECT:alpha");
             document.set_data(R"({"message_id":"one:INBOX:1","date":""})");
             // replace_document adds the document when none carries the term. That is the case
             // here, as the message was stored but not yet indexed.
             earlier.replace_document("Qone:INBOX:1", document);
             earlier.commit();
         }},
        // Its header words have positions and no value keeps them: a
        // phrase of the sender would find nothing in it.
        {"the layout that kept the header words' positions",
         [&](const std::filesystem::path& index) {
             Xapian::WritableDatabase earlier(index.string(), Xapian::DB_OPEN);
             earlier_record(earlier, 3, "header_texts_slot");
             Xapian::Document document;
             document.add_boolean_term("Qone:INBOX:1");
             // The message id is already in a value in this layout, so unlike the case before it
             // this one differs in how the header words are kept.
             document.add_value(2, "one:INBOX:1");
             Xapian::termpos position = 0;
             for (const char* word : {"ada", "ada", "example", "org"})
                 document.add_posting(std::string("F") + word, ++position);
             document.add_posting("Salpha", 1);
             earlier.replace_document("Qone:INBOX:1", document);
             earlier.commit();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        {
            // The first instance lives in a block of its own and is gone before the case rewrites
            // the index, which needs the writer for itself.
            AppTwin first(home);
            store(*first.state, "one", {row("one", 1, "alpha")});
            // The account list has to be on disk, because the second instance is built from the
            // same folder and must find the account configured there.
            ASSERT_TRUE(first.state->storage.config.lock()->get().save().ok());
        }
        c.write(folders_under(home).data / "search" / "index");
        AppTwin twin(home);
        // The replacement happens while the instance is built. The cases left five documents or
        // one, and none may remain before the re-index is called.
        EXPECT_EQ(twin.state->search->live_document_count(), 0u);
        LogRecorder log;
        search::reindex_if_empty(twin.state->storage, *twin.state->search);
        EXPECT_EQ(log.messages(), std::vector<std::string>{"Search index was empty; reindexed 1 messages"});
        EXPECT_EQ(*twin.state->search->message_ids_with(search::Field::Subject, "alpha"),
                  std::vector<std::string>{"one:INBOX:1"});
        auto found = twin.state->search->search_counted("alpha", {}, 10);
        ASSERT_TRUE(found.ok()) << found.error().full();
        EXPECT_EQ(found->message_ids, std::vector<std::string>{"one:INBOX:1"});
        // An address is several words, so this search needs the sender's words to be found as a
        // phrase in the refilled index, which a search for the single word "alpha" does not show.
        auto sender = twin.state->search->search_counted("from:ada@example.org", {}, 10);
        ASSERT_TRUE(sender.ok()) << sender.error().full();
        EXPECT_EQ(sender->message_ids, std::vector<std::string>{"one:INBOX:1"});
    }
}

}  // namespace
}  // namespace lw::test
