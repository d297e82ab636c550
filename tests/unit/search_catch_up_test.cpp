// The index catch-up: rows a sync stored are indexed after it has moved on,
// the mailbox's mark lasts exactly until they are committed, a run that
// stopped before that is finished at the next start, and removals handed
// over while the catch-up is behind still win.
#include "app_twin.hpp"
#include "search/catch_up.hpp"
#include "search/index_doc.hpp"
#include "storage/database/database.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

namespace lw::test {
namespace {

const std::string kAccount = "acct-index";
const std::string kInbox = kAccount + ":INBOX";

std::vector<storage::MessageRecord> rows(uint32_t first, uint32_t count) {
    std::vector<storage::MessageRecord> out;
    for (uint32_t uid = first; uid < first + count; ++uid) {
        storage::MessageRecord r;
        r.account_id = kAccount;
        r.mailbox_id = kInbox;
        r.uid = uid;
        r.id = storage::message_id_for(kInbox, uid);
        r.from_email = fmt::format("s{}@example.org", uid);
        r.subject = fmt::format("report {}", uid);
        r.date = "Mon, 14 Dec 2026 19:38:51 +0100";
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> ids_of(const std::vector<storage::MessageRecord>& stored) {
    std::vector<std::string> ids;
    for (const auto& r : stored) ids.push_back(r.id);
    return ids;
}

class CatchUpTest : public ::testing::Test {
protected:
    void SetUp() override { prepare(*twin_->state); }

    static void prepare(AppState& state) {
        {
            auto config = state.storage.config.lock();
            auto& accounts = config->get().config.accounts;
            if (std::find(accounts.begin(), accounts.end(), kAccount) == accounts.end()) accounts.push_back(kAccount);
        }
        std::filesystem::create_directories(state.storage.account_dir(kAccount));
    }

    void write(const std::vector<storage::MessageRecord>& stored) {
        auto db = twin_->state->storage.open_database(kAccount);
        ASSERT_TRUE(db.ok()) << db.error().full();
        ASSERT_TRUE(db->upsert_messages(stored).ok());
    }

    // The message ids the committed index holds for the INBOX.
    std::set<std::string> indexed() {
        auto ids = twin_->state->search->message_ids_with(search::Field::MailboxId, kInbox);
        EXPECT_TRUE(ids.ok()) << ids.error().full();
        return ids.ok() ? std::set<std::string>(ids->begin(), ids->end()) : std::set<std::string>{};
    }

    std::filesystem::path mark() {
        return search::CatchUp::mark_path(twin_->state->storage.account_dir(kAccount), kInbox);
    }

    TempDir home_;
    std::optional<AppTwin> twin_{std::in_place, home_};
};

TEST_F(CatchUpTest, StoredRowsAreIndexedAfterTheWriterMovesOnAndTheMarkLastsUntilTheCommit) {
    auto stored = rows(1, 1200);
    {
        auto following = twin_->state->catch_up->follow(kAccount, kInbox);
        EXPECT_TRUE(std::filesystem::exists(mark())) << "marked before any row is written";
        write(stored);
        for (size_t at = 0; at < stored.size(); at += 500)
            following->add(ids_of(std::vector<storage::MessageRecord>(
                stored.begin() + at, stored.begin() + std::min(stored.size(), at + 500))));
        twin_->state->catch_up->wait_idle();
        EXPECT_TRUE(std::filesystem::exists(mark())) << "the mailbox's commit is handed over only when it is dropped";
    }
    twin_->state->catch_up->wait_idle();
    EXPECT_TRUE(twin_->state->catch_up->idle());
    EXPECT_FALSE(std::filesystem::exists(mark()));
    auto found = indexed();
    EXPECT_EQ(found.size(), stored.size());
    EXPECT_TRUE(found.count(kInbox + ":1") && found.count(kInbox + ":1200"));
    // Documents are made from the stored rows.
    auto by_subject = twin_->state->search->message_ids_with(search::Field::Subject, "report");
    ASSERT_TRUE(by_subject.ok());
    EXPECT_EQ(by_subject->size(), stored.size());
    auto by_sender = twin_->state->search->message_ids_with(search::Field::From, "s7");
    ASSERT_TRUE(by_sender.ok());
    EXPECT_EQ(*by_sender, std::vector<std::string>{kInbox + ":7"});
}

// A caller with each message read at hand hands over its documents: more
// than the catch-up holds at once, written in turn with ids handed over
// around them, with the words only the documents carry, and the mark
// lasting until the mailbox's commit.
TEST_F(CatchUpTest, DocumentsHandedOverMadeAreIndexedInTheirTurnAndTheMarkLastsUntilTheCommit) {
    const uint32_t count = uint32_t(search::CatchUp::Mailbox::kHeldDocuments) * 2 + 100;
    auto stored = rows(1, count);
    auto document = [](const storage::MessageRecord& row, const char* word) {
        search::IndexDoc doc = search::record_to_index_doc(row, std::string());
        doc.body = fmt::format("{} text of {}", word, *row.uid);
        return doc;
    };
    {
        auto following = twin_->state->catch_up->follow(kAccount, kInbox);
        write(stored);
        // The first message handed over by id, then made twice: the last one wins.
        following->add({stored.front().id});
        for (size_t at = 0; at < stored.size(); at += 250) {
            std::vector<search::IndexDoc> docs;
            for (size_t i = at; i < std::min(stored.size(), at + 250); ++i) docs.push_back(document(stored[i], "early"));
            following->add_documents(std::move(docs));
        }
        following->add_documents({document(stored.front(), "latest")});
        twin_->state->catch_up->wait_idle();
        EXPECT_TRUE(std::filesystem::exists(mark())) << "the mailbox's commit is handed over only when it is dropped";
    }
    twin_->state->catch_up->wait_idle();
    EXPECT_FALSE(std::filesystem::exists(mark()));
    EXPECT_EQ(indexed().size(), stored.size());
    struct Case {
        const char* word;
        size_t found;
    };
    for (const Case& c : {Case{"early", count - 1}, Case{"latest", 1}}) {
        auto ids = twin_->state->search->message_ids_with(search::Field::Body, c.word);
        ASSERT_TRUE(ids.ok()) << ids.error().full();
        EXPECT_EQ(ids->size(), c.found) << c.word;
    }
}

TEST_F(CatchUpTest, ALongCatchUpCommitsAsItGoesAndKeepsTheMarkUntilTheLastCommit) {
    // The index writer would flush this many on its own: it is told to
    // hold far more, so only the catch-up's own commits make them visible.
    struct Restore {
        Restore() {
            if (const char* set = std::getenv("XAPIAN_FLUSH_THRESHOLD")) before = set;
        }
        // The program's own, for the tests after this one in the process.
        ~Restore() {
            if (before)
                ::setenv("XAPIAN_FLUSH_THRESHOLD", before->c_str(), 1);
            else
                ::unsetenv("XAPIAN_FLUSH_THRESHOLD");
        }
        std::optional<std::string> before;
    } restore;
    ::setenv("XAPIAN_FLUSH_THRESHOLD", "1000000", 1);
    constexpr size_t every = search::CatchUp::kCommitEvery;
    auto stored = rows(1, uint32_t(2 * every + every / 2));
    {
        auto following = twin_->state->catch_up->follow(kAccount, kInbox);
        write(stored);
        for (size_t at = 0; at < stored.size(); at += 500)
            following->add(ids_of(std::vector<storage::MessageRecord>(
                stored.begin() + at, stored.begin() + std::min(stored.size(), at + 500))));
        twin_->state->catch_up->wait_idle();
        // Committed each time kCommitEvery more documents were handed over;
        // the rest waits for the mailbox's own commit, and so does the mark.
        EXPECT_EQ(indexed().size(), 2 * every);
        EXPECT_TRUE(std::filesystem::exists(mark()));
    }
    twin_->state->catch_up->wait_idle();
    EXPECT_EQ(indexed().size(), stored.size());
    EXPECT_FALSE(std::filesystem::exists(mark()));
}

TEST_F(CatchUpTest, TwoFollowersOfOneMailboxKeepItsMarkUntilTheLastCommits) {
    auto first = twin_->state->catch_up->follow(kAccount, kInbox);
    auto second = twin_->state->catch_up->follow(kAccount, kInbox);
    write(rows(1, 3));
    first->add(ids_of(rows(1, 3)));
    first.reset();
    twin_->state->catch_up->wait_idle();
    EXPECT_TRUE(std::filesystem::exists(mark())) << "the second follower has not committed yet";
    second.reset();
    twin_->state->catch_up->wait_idle();
    EXPECT_FALSE(std::filesystem::exists(mark()));
    EXPECT_EQ(indexed().size(), 3u);
}

// A run that ends after writing rows and before its followers commit (a
// crash: the handle is never dropped) leaves the mark; the next start
// indexes the mailbox from its rows and removes it.
TEST_F(CatchUpTest, AMarkLeftByARunThatStoppedIsFinishedAtTheNextStart) {
    auto stored = rows(1, 700);
    auto following = twin_->state->catch_up->follow(kAccount, kInbox);
    write(stored);
    (void)following.release();  // the run ends here, before its commit
    twin_->state->catch_up->wait_idle();
    twin_.reset();

    twin_.emplace(home_);
    twin_->state->catch_up->wait_idle();
    EXPECT_FALSE(std::filesystem::exists(mark()));
    EXPECT_EQ(indexed().size(), stored.size()) << "a stored message left out of the index";

    // Nothing is marked any more: a third start indexes nothing again.
    twin_.reset();
    twin_.emplace(home_);
    EXPECT_TRUE(twin_->state->catch_up->idle());
}

TEST_F(CatchUpTest, MarksThatNameNothingKnownAreLeftAlone) {
    const auto folder = twin_->state->storage.account_dir(kAccount) / "search" / "unindexed";
    std::filesystem::create_directories(folder);
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"one line", kAccount + "\n"},
        {"another mailbox's name", kAccount + "\n" + kAccount + ":Other\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = folder / "0123456789abcdef0123456789abcdef";
        {
            std::ofstream out(file);
            out << c.text;
        }
        twin_.reset();
        twin_.emplace(home_);
        prepare(*twin_->state);
        twin_->state->catch_up->wait_idle();
        EXPECT_TRUE(std::filesystem::exists(file));
        EXPECT_TRUE(indexed().empty());
        std::filesystem::remove(file);
    }
}

// The rows of one hand-over are read back in ranges of their mailbox's
// UIDs: far-apart UIDs, a row between them that was not handed over, ids
// that name no row, an id handed over twice, a row of another mailbox and
// one stored without a UID each end as the stored row says, with every
// field a document is made of.
TEST_F(CatchUpTest, HandedOverIdsOfEveryShapeAreIndexedFromTheirStoredRows) {
    const std::string archive = kAccount + ":Archive";
    std::vector<storage::MessageRecord> stored;
    for (uint32_t uid : {3u, 4u, 5u, 90u, 5000u, 5001u}) stored.push_back(rows(uid, 1).front());
    storage::MessageRecord other = rows(5, 1).front();
    other.mailbox_id = archive;
    other.id = storage::message_id_for(archive, 5);
    other.subject = "archived";
    stored.push_back(other);
    storage::MessageRecord no_uid = rows(1, 1).front();
    no_uid.uid = std::nullopt;
    no_uid.id = kInbox + ":local-draft";
    no_uid.subject = "draft";
    stored.push_back(no_uid);
    storage::MessageRecord full = rows(90, 1).front();
    full.from_name = "Ada Lovelace";
    full.to_addresses = R"([{"name":"Bea","email":"bea@example.net"}])";
    full.cc_addresses = R"([{"name":null,"email":"cy@example.com"}])";
    full.snippet = "engine notes";
    full.is_signed = true;
    stored[3] = full;
    // Stored, between handed-over UIDs, and not handed over itself.
    stored.push_back(rows(89, 1).front());
    write(stored);
    // A text kept of a message opened from the server, and attachment rows
    // of a row read in a range and of one read on its own.
    {
        auto db = twin_->state->storage.open_database(kAccount);
        ASSERT_TRUE(db.ok()) << db.error().full();
        ASSERT_TRUE(db->keep_opened_text(kInbox + ":4", storage::OpenedText{"kept minutes", "agenda.pdf"}).ok());
        ASSERT_TRUE(db->keep_opened_text(kInbox + ":89", storage::OpenedText{"unasked", ""}).ok());
        auto sql = storage::sqlite::Connection::open(twin_->state->storage.database_path(kAccount));
        ASSERT_TRUE(sql.ok()) << sql.error().full();
        const std::array<std::array<std::string, 3>, 3> attachments = {{
            {"a1", kInbox + ":5", "zeta.txt"}, {"a2", kInbox + ":5", "alpha.png"}, {"a3", no_uid.id, "sketch.svg"}}};
        for (const auto& [id, message, name] : attachments)
            ASSERT_TRUE(sql->execute("INSERT INTO attachments (id, message_id, filename, file_path) VALUES (?1, ?2, ?3, ?3)",
                                     id, message, name)
                            .ok());
    }
    {
        auto following = twin_->state->catch_up->follow(kAccount, kInbox);
        following->add({kInbox + ":5001", kInbox + ":3", kInbox + ":4", kInbox + ":6", kInbox + ":90",
                        kInbox + ":5", kInbox + ":5000", kInbox + ":4", other.id, no_uid.id, kInbox + ":004",
                        kInbox + ":777777"});
    }
    twin_->state->catch_up->wait_idle();

    std::set<std::string> expected;
    for (uint32_t uid : {3u, 4u, 5u, 90u, 5000u, 5001u}) expected.insert(storage::message_id_for(kInbox, uid));
    expected.insert(no_uid.id);
    EXPECT_EQ(indexed(), expected);
    struct Case {
        search::Field field;
        std::string value;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {search::Field::From, "ada", {kInbox + ":90"}},
        {search::Field::From, "s5001", {kInbox + ":5001"}},
        {search::Field::To, "bea", {kInbox + ":90"}},
        {search::Field::Cc, "cy", {kInbox + ":90"}},
        {search::Field::Body, "engine", {kInbox + ":90"}},
        {search::Field::Subject, "draft", {no_uid.id}},
        {search::Field::Subject, "archived", {other.id}},
        {search::Field::IsSigned, "true", {kInbox + ":90"}},
        {search::Field::MailboxId, archive, {other.id}},
        {search::Field::Body, "minutes", {kInbox + ":4"}},
        {search::Field::Attachments, "agenda", {kInbox + ":4"}},
        {search::Field::Body, "unasked", {}},
        {search::Field::Attachments, "alpha", {kInbox + ":5"}},
        {search::Field::Attachments, "zeta", {kInbox + ":5"}},
        {search::Field::Attachments, "sketch", {no_uid.id}},
    };
    for (const Case& c : cases) {
        auto found = twin_->state->search->message_ids_with(c.field, c.value);
        ASSERT_TRUE(found.ok()) << found.error().full();
        EXPECT_EQ(*found, c.ids) << c.value;
    }
    auto doc = twin_->state->search->stored(kInbox + ":5000");
    ASSERT_TRUE(doc.ok() && doc->has_value());
    EXPECT_EQ((*doc)->date, "Mon, 14 Dec 2026 19:38:51 +0100");
    EXPECT_EQ((*doc)->date_ts, std::int64_t(1797273531));
}

// Rows deleted while the catch-up is still behind them: whichever runs
// first, the removed messages end without a document.
TEST_F(CatchUpTest, RemovalsHandedOverWhileTheCatchUpIsBehindStillWin) {
    auto stored = rows(1, 2000);
    write(stored);
    std::vector<std::string> gone;
    for (uint32_t uid = 1; uid <= 2000; uid += 2) gone.push_back(storage::message_id_for(kInbox, uid));
    {
        auto following = twin_->state->catch_up->follow(kAccount, kInbox);
        for (size_t at = 0; at < stored.size(); at += 500)
            following->add(ids_of(std::vector<storage::MessageRecord>(stored.begin() + at,
                                                                      stored.begin() + at + 500)));
        auto db = twin_->state->storage.open_database(kAccount);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->delete_messages(gone).ok());
        ASSERT_TRUE(twin_->state->search->remove_messages(gone).ok());
    }
    twin_->state->catch_up->wait_idle();
    auto found = indexed();
    EXPECT_EQ(found.size(), 1000u);
    for (const std::string& id : gone) EXPECT_FALSE(found.count(id)) << id;
}

// Documents handed over by a later change (a stored body that shows an
// attachment) come after the catch-up's batches, even when those batches
// are read back and built ahead of the writer.
TEST_F(CatchUpTest, DocumentsHandedOverAfterTheCatchUpReplaceWhatItIndexes) {
    auto stored = rows(1, 2000);
    write(stored);
    const std::vector<uint32_t> changed = {1, 777, 1500, 2000};
    {
        auto following = twin_->state->catch_up->follow(kAccount, kInbox);
        for (size_t at = 0; at < stored.size(); at += 500)
            following->add(ids_of(std::vector<storage::MessageRecord>(stored.begin() + at,
                                                                      stored.begin() + at + 500)));
        std::vector<search::IndexDoc> docs;
        for (uint32_t uid : changed) {
            auto doc = search::record_to_index_doc(stored[uid - 1], "report.pdf");
            doc.has_attachment = true;
            docs.push_back(std::move(doc));
        }
        ASSERT_TRUE(twin_->state->search->add_documents(docs).ok());
    }
    twin_->state->catch_up->wait_idle();
    ASSERT_TRUE(twin_->state->search->commit().ok());
    EXPECT_EQ(indexed().size(), 2000u);
    auto with = twin_->state->search->message_ids_with(search::Field::HasAttachment, "true");
    ASSERT_TRUE(with.ok()) << with.error().full();
    std::set<std::string> expected;
    for (uint32_t uid : changed) expected.insert(storage::message_id_for(kInbox, uid));
    EXPECT_EQ(std::set<std::string>(with->begin(), with->end()), expected);
    auto named = twin_->state->search->message_ids_with(search::Field::Attachments, "pdf");
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(named->size(), changed.size());
}

}  // namespace
}  // namespace lw::test
