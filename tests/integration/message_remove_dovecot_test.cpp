// Deleting and moving messages against Dovecot, with MOVE and UIDPLUS and
// on the restricted instance without them: the server first, then the row
// and the cached counts.
#include "dovecot_account.hpp"
#include "email/session.hpp"
#include "mailboxes/list.hpp"
#include "search/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace lw::messages {
namespace {

using ::testing::StartsWith;
using test::DovecotPeer;
using Uids = std::vector<uint32_t>;
using test::note;

// Asks the server, not the database. Each call logs in on its own connection, so tests that check
// the login count do it before their first search.
Uids search(const storage::config::AccountConfig& account, std::string mailbox, std::string criteria = "ALL") {
    return test::server_search(account, std::move(mailbox), std::move(criteria));
}

// Flags a message \Deleted without expunging it, as another client might.
void flag_deleted(const storage::config::AccountConfig& account, std::string mailbox, uint32_t uid) {
    // The inputs are parameters and not captures: a coroutine keeps its parameters in its own
    // frame, while captures would stay in the lambda object.
    runtime::block_on([](storage::config::AccountConfig account, std::string mailbox, uint32_t uid) -> runtime::Task<void> {
        // The order matters: a UID means something only within the selected mailbox, so the select
        // must come between connecting and setting the flag.
        auto session = co_await email::session::connect_imap(account);
        if (!session.ok()) co_return;
        (void)co_await session->select_mailbox(mailbox);
        std::vector<std::string> deleted(1, "\\Deleted");
        (void)co_await session->set_flags(uid, std::move(deleted), true);
        (void)co_await email::imap::ImapSession::logout(std::move(*session));
    }(account, std::move(mailbox), uid));
}

// Tests here compare three views of one removal: the server's mailboxes through search(), the row
// through has_row() and the cached totals through counts(). All of them go by account_, so a test
// calls add() before anything else.
class RemoveDovecotTest : public test::DovecotAccountTest {
protected:
    // Replaces the fixture's account "acc" with this one.
    void add(storage::config::AccountConfig account) {
        // account_ is replaced first because the storage call below and the other helpers read it.
        account_ = std::move(account);
        test::add_account(storage(), account_);
    }
    // The cached mailbox list as a sync leaves it, every count as given.
    void cache(const std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>>& boxes) {
        auto written = mailboxes::edit_entries(storage(), account_.id, mailboxes::WhenUnreadable::StartEmpty,
                                               [&](nlohmann::json& list) {
                                                   list = nlohmann::json::array();
                                                   // The name is the last part of the path:
                                                   // "Projects/Trashcan" gives "Trashcan". For "INBOX"
                                                   // rfind returns npos, and npos + 1 wraps to 0, which
                                                   // keeps the whole path.
                                                   for (const auto& [path, total, unread] : boxes)
                                                       list.push_back({{"accountId", account_.id},
                                                                       {"id", account_.id + ":" + path},
                                                                       {"name", path.substr(path.rfind('/') + 1)},
                                                                       {"path", path},
                                                                       {"totalMessages", total},
                                                                       {"unreadMessages", unread},
                                                                       {"type", "custom"}});
                                                   return true;
                                               });
        ASSERT_TRUE(written.ok());
    }
    // Gives the total first and the unread count second, or -1 for both when the list or the path
    // is missing, so a lost entry is not mistaken for an empty mailbox.
    std::pair<std::int64_t, std::int64_t> counts(const std::string& path) {
        auto list = mailboxes::load_cached_mailboxes(storage(), account_.id);
        if (list)
            for (const auto& m : *list)
                if (m.path == path) return {m.total_messages, m.unread_messages};
        return {-1, -1};
    }
    // False means the lookup worked and found no row; a lookup that fails breaks the test at
    // value() instead.
    bool has_row(const std::string& id) {
        return storage().open_database(account_.id).value().get_message(id).value().has_value();
    }
    // n chooses the message text, not the UID. The server numbers each mailbox separately, so note
    // 9 as the first message in Archive has UID 1.
    void put(const std::string& mailbox, int n, bool seen = false) {
        peer_.deliver(DovecotPeer::user(), note(n), {.mailbox = mailbox, .seen = seen});
    }

};

// A mailbox whose path merely contains "Trash" is treated like any other: its message moves to the
// real Trash and is not expunged in place.
TEST_P(RemoveDovecotTest, DeletingMovesToTheResolvedTrashNeverToAPathThatMerelySaysTrash) {
    add(test::dovecot_account("acc", peer_));
    put("INBOX", 1);
    put("Projects/Trashcan", 2, true);
    test::store_message(storage(), "acc:INBOX", 1, note(1), false);
    test::store_message(storage(), "acc:Projects/Trashcan", 1, note(2), false);
    // Makes the row match the message delivered as seen, so moving it must raise Trash's total but
    // not its unread count.
    ASSERT_TRUE(storage().open_database("acc").value().set_status("acc:Projects/Trashcan:1", {.seen = true}).ok());
    cache({{"INBOX", 1, 1}, {"Projects/Trashcan", 1, 0}, {"Trash", 0, 0}});

    auto deleted = invoke("delete_message", {{"messageId", "acc:INBOX:1"}});
    ASSERT_TRUE(deleted.ok()) << deleted.error().full();
    EXPECT_EQ(*deleted, nullptr);
    EXPECT_FALSE(has_row("acc:INBOX:1"));
    EXPECT_EQ(counts("INBOX"), std::make_pair(std::int64_t(0), std::int64_t(0)));
    // The unread message takes its count along: INBOX goes from 1 and 1 to 0 and 0, Trash from 0
    // and 0 to 1 and 1.
    EXPECT_EQ(counts("Trash"), std::make_pair(std::int64_t(1), std::int64_t(1)));

    // A null "permanent" counts as not given, so this is still a move to the Trash.
    ASSERT_TRUE(invoke("delete_message", {{"messageId", "acc:Projects/Trashcan:1"}, {"permanent", nullptr}}).ok());
    EXPECT_EQ(counts("Projects/Trashcan"), std::make_pair(std::int64_t(0), std::int64_t(0)));
    EXPECT_EQ(counts("Trash"), std::make_pair(std::int64_t(2), std::int64_t(1)));

    EXPECT_EQ(search(account_, "INBOX"), Uids{});
    EXPECT_EQ(search(account_, "Projects/Trashcan"), Uids{});
    EXPECT_EQ(search(account_, "Trash").size(), 2u);
}

TEST_P(RemoveDovecotTest, DeletingInsideTheTrashExpungesThereWhateverItsName) {
    auto account = test::dovecot_account("acc", peer_);
    // The spaces around the name are deliberate: the setting has to match the mailbox "Deleted
    // Items" despite them. A plain "Trash" is cached too, to show that the configured folder wins.
    account.special_folders["trash"] = "  Deleted Items ";
    add(account);
    put("Deleted Items", 1);
    put("Deleted Items", 2);
    test::store_message(storage(), "acc:Deleted Items", 2, note(2), false);
    cache({{"INBOX", 0, 0}, {"Deleted Items", 2, 2}, {"Trash", 0, 0}});

    ASSERT_TRUE(invoke("delete_message", {{"messageId", "acc:Deleted Items:2"}}).ok());
    // Holds on the restricted instance as well: no other message here is flagged \Deleted, so
    // message 2 can be expunged without taking another with it.
    EXPECT_EQ(search(account_, "Deleted Items"), Uids{1});
    EXPECT_EQ(search(account_, "Trash"), Uids{});
    EXPECT_FALSE(has_row("acc:Deleted Items:2"));
    EXPECT_EQ(counts("Deleted Items"), std::make_pair(std::int64_t(1), std::int64_t(1)));
}

TEST_P(RemoveDovecotTest, APermanentDeleteExpungesOnlyItsOwnUid) {
    add(test::dovecot_account("acc", peer_));
    put("INBOX", 1);
    put("INBOX", 2);
    test::store_message(storage(), "acc:INBOX", 2, note(2), false);
    // Another client flagged message 1 for deletion and left it there.
    flag_deleted(account_, "INBOX", 1);

    ASSERT_TRUE(invoke("delete_message", {{"messageId", "acc:INBOX:2"}, {"permanent", true}}).ok());
    // The row goes on both instances, even where the server keeps the message flagged.
    EXPECT_FALSE(has_row("acc:INBOX:2"));
    if (!GetParam()) {
        EXPECT_EQ(search(account_, "INBOX"), Uids{1});
    } else {
        // Without UIDPLUS an EXPUNGE would take message 1 too: 2 stays, flagged.
        EXPECT_EQ(search(account_, "INBOX"), (Uids{1, 2}));
        // Message 1 was flagged by flag_deleted and message 2 by the command, so both are found.
        EXPECT_EQ(search(account_, "INBOX", "DELETED"), (Uids{1, 2}));
    }
}

// An id the store holds no message for is refused before the server is
// reached, even when the server has a message at that UID: the page can
// only have it from a row that is gone, and what it named is not known.
TEST_P(RemoveDovecotTest, AnIdWithoutAStoredMessageIsRefusedAndTheServerLeftAlone) {
    add(test::dovecot_account("acc", peer_));
    put("INBOX", 1);
    put("Archive", 9);
    // Row and server disagree on purpose: the server holds UID 1 without a row, while the row is
    // for UID 2, which the server does not have.
    test::store_message(storage(), "acc:INBOX", 2, note(2), false);
    // INBOX's counts differ from its single real message, so either a recount or a decrement would
    // show up in the checks at the end.
    cache({{"INBOX", 5, 2}, {"Archive", 1, 1}, {"Trash", 0, 0}});
    struct Case {
        const char* command;
        Json extra;
    };
    // The last move names a mailbox that does not exist, yet must get the same error as the
    // others: the row is looked up before the target matters.
    const Case cases[] = {
        {"delete_message", Json::object()},
        {"delete_message", {{"permanent", true}}},
        {"move_message", {{"targetMailboxId", "acc:Archive"}}},
        {"move_message", {{"targetMailboxId", "acc:NoSuchBox"}}},
    };
    // Three ways to have no row: a UID the server does have, one it does not, and a mailbox nobody
    // has heard of.
    for (const char* id : {"acc:INBOX:1", "acc:INBOX:99", "acc:Elsewhere:1"}) {
        for (const Case& c : cases) {
            Json args = c.extra;
            args["messageId"] = id;
            auto answer = invoke(c.command, args);
            // The streamed text is evaluated only if the assertion fails, which is just when there
            // is an answer to dump.
            ASSERT_FALSE(answer.ok()) << c.command << " " << args.dump() << " answered " << answer->dump();
            EXPECT_EQ(answer.error().full(), fmt::format("No stored message has the id \"{}\"", id))
                << c.command << " " << args.dump();
        }
    }
    // Must come before the searches below, which log in themselves.
    EXPECT_EQ(peer_.imap_logins(), 0u);
    EXPECT_EQ(search(account_, "INBOX"), Uids{1});
    EXPECT_EQ(search(account_, "Archive"), Uids{1});
    EXPECT_EQ(search(account_, "Trash"), Uids{});
    EXPECT_EQ(counts("INBOX"), std::make_pair(std::int64_t(5), std::int64_t(2)));
    EXPECT_EQ(counts("Trash"), std::make_pair(std::int64_t(0), std::int64_t(0)));
    // The one stored row is untouched by the twelve refused commands.
    EXPECT_TRUE(has_row("acc:INBOX:2"));
}

TEST_P(RemoveDovecotTest, MovingWithinTheAccount) {
    add(test::dovecot_account("acc", peer_));
    put("INBOX", 1);
    put("Archive", 9);
    test::store_message(storage(), "acc:INBOX", 1, note(1), false);

    struct Refused {
        std::string target;
        std::string error;
    };
    // Each target breaks one rule: no account part, another account, and the mailbox the message
    // is already in. All are settled from the ids alone, without a login.
    for (const Refused& r : {Refused{"Archive", "Invalid target mailbox ID format"},
                             Refused{"other:Archive", "Moving messages between accounts is not yet supported"},
                             Refused{"acc:INBOX", "Message is already in this mailbox"}}) {
        auto moved = invoke("move_message", {{"messageId", "acc:INBOX:1"}, {"targetMailboxId", r.target}});
        ASSERT_FALSE(moved.ok()) << r.target;
        EXPECT_EQ(moved.error().full(), r.error);
    }
    EXPECT_EQ(peer_.imap_logins(), 0u);

    // A mailbox the server does not have: the server's refusal, and the row stays.
    auto nowhere = invoke("move_message", {{"messageId", "acc:INBOX:1"}, {"targetMailboxId", "acc:Nowhere"}});
    ASSERT_FALSE(nowhere.ok());
    EXPECT_THAT(nowhere.error().full(), StartsWith("Failed to move message: "));
    // Unlike a flag change, a move touches the row only after the server agreed, so a refusal
    // leaves it in place.
    EXPECT_TRUE(has_row("acc:INBOX:1"));

    auto moved = invoke("move_message", {{"messageId", "acc:INBOX:1"}, {"targetMailboxId", "acc:Archive"}});
    ASSERT_TRUE(moved.ok()) << moved.error().full();
    // The answer is the id of the target mailbox, not a new id for the message.
    EXPECT_EQ(*moved, "acc:Archive");
    EXPECT_FALSE(has_row("acc:INBOX:1"));
    EXPECT_EQ(search(account_, "INBOX"), Uids{});
    // Two because note 9 was already there before the move.
    EXPECT_EQ(search(account_, "Archive").size(), 2u);

}

// A message that leaves its mailbox leaves the index with it: a search
// would otherwise count it and never show it.
TEST_P(RemoveDovecotTest, ARowThatLeavesItsMailboxLeavesTheIndex) {
    add(test::dovecot_account("acc", peer_));
    struct Case {
        const char* command;
        Json extra;
    };
    const Case cases[] = {{"delete_message", Json::object()},
                          {"delete_message", {{"permanent", true}}},
                          {"move_message", {{"targetMailboxId", "acc:Archive"}}}};
    // Delivering a message makes sure Archive exists, since the server refuses a move to a mailbox
    // it does not have.
    put("Archive", 90);
    std::uint32_t uid = 0;
    for (const Case& c : cases) {
        // The UID rises each round even though the earlier messages have left INBOX: IMAP does not
        // hand out a removed message's UID again.
        ++uid;
        put("INBOX", int(uid));
        test::store_message(storage(), "acc:INBOX", uid, note(int(uid)), false);
        const std::string id = fmt::format("acc:INBOX:{}", uid);
        // The index entry is written by hand under the same id as the row; that id is what the
        // removal has to find it by.
        search::IndexDoc doc;
        doc.message_id = id;
        doc.account_id = "acc";
        doc.mailbox_id = "acc:INBOX";
        doc.subject = "leaving soon";
        ASSERT_TRUE(twin_.state->search->index_messages(std::span(&doc, 1)).ok());
        auto found = [&] {
            return twin_.state->search->search_counted("leaving", {}, 10).value().total;
        };
        // Proves the entry was there, so the 0 below can't come from an index that was never
        // filled. An entry left from an earlier round would make it 2.
        ASSERT_EQ(found(), 1u) << c.command;

        Json args = c.extra;
        args["messageId"] = id;
        auto done = invoke(c.command, args);
        ASSERT_TRUE(done.ok()) << c.command << ": " << done.error().full();
        EXPECT_FALSE(has_row(id)) << c.command;
        EXPECT_EQ(found(), 0u) << c.command << " " << c.extra.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Dovecot, RemoveDovecotTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Restricted" : "Full"; });

// With no server involved, deleting drops the row and nothing else.
TEST(RemoveLocally, APop3AccountForgetsTheRowAndContactsNoServer) {
    test::TempDir home;
    test::AppTwin twin(home);
    test::add_account(twin.state->storage, test::offline_account("pop", "pop3"));
    test::store_message(twin.state->storage, "pop:INBOX", 1, note(1));
    ASSERT_TRUE(twin.invoke("delete_message", {{"messageId", "pop:INBOX:1"}, {"permanent", false}}).ok());
    EXPECT_FALSE(twin.state->storage.open_database("pop").value().get_message("pop:INBOX:1").value().has_value());
    // The bytes stay in the mbox file.
    EXPECT_TRUE(std::filesystem::file_size(twin.state->storage.mbox_path("pop:INBOX")) > 0);

    // The row is already gone, yet the error is about POP and not about a missing message: the
    // account type is checked before the row.
    auto moved = twin.invoke("move_message", {{"messageId", "pop:INBOX:1"}, {"targetMailboxId", "pop:Sent"}});
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().full(), "POP accounts have a single mailbox, so messages can't be moved");
}

}  // namespace
}  // namespace lw::messages
