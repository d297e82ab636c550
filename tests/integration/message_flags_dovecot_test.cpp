// Read state and flags: the local row first, then the server through the
// account's pooled connection, against Dovecot (full and restricted) and
// our fake IMAP server where the commands themselves are checked.
#include "auth/mod.hpp"
#include "dovecot_account.hpp"
#include "mailboxes/list.hpp"
#include "messages/flags.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace lw::messages {
namespace {

using ::testing::StartsWith;
using test::DovecotPeer;
using test::note;
using test::server_flags;

// Runs each test against a Dovecot peer twice, once per parameter at the end of the suite. The
// tests call app commands through invoke(), then compare three places that must agree: the stored
// row, the cached INBOX count and the flags the server reports.
class FlagsDovecotTest : public test::DovecotAccountTest {
protected:
    // Only for ids known to be stored: the last value() unwraps the optional row, so a missing one
    // breaks the test instead of returning a default.
    storage::MessageRecord row(const std::string& id) {
        return storage().open_database("acc").value().get_message(id).value().value();
    }
};

// A mailboxes.json with INBOX's cached counts, as the sync leaves it.
void cache_counts(storage::StorageManager& storage, std::uint32_t total, std::uint32_t unread) {
    // The callback replaces the whole list, so nothing cached earlier survives and INBOX is the
    // only entry the counts can come from.
    auto written = mailboxes::edit_entries(storage, "acc", mailboxes::WhenUnreadable::StartEmpty, [&](nlohmann::json& list) {
        list = nlohmann::json::array();
        list.push_back({{"accountId", "acc"}, {"id", "acc:INBOX"}, {"name", "Inbox"}, {"path", "INBOX"},
                        {"totalMessages", total}, {"unreadMessages", unread}, {"type", "inbox"}});
        return true;
    });
    // A fatal assertion in a helper leaves only the helper; the calling test runs on with the
    // failure recorded.
    ASSERT_TRUE(written.ok());
}

// Returns -1 both when no list can be loaded and when INBOX is not in it, so a missing cache can't
// pass for a count of 0.
std::int64_t cached_unread(storage::StorageManager& storage) {
    auto list = mailboxes::load_cached_mailboxes(storage, "acc");
    if (!list) return -1;
    for (const auto& m : *list)
        if (m.id == "acc:INBOX") return m.unread_messages;
    return -1;
}

// Follows the unread count through every change: 3 at the start, 2 once message 1 is read, 1 once
// message 3 is seen, and 2 again when message 1 is marked unread.
TEST_P(FlagsDovecotTest, LocalFirstThenTheServer) {
    for (int n = 1; n <= 3; ++n) {
        // Delivery and row share n because the server numbers a new mailbox from UID 1 in order of
        // arrival; the row "acc:INBOX:n" then names the same message on both sides.
        peer_.deliver(DovecotPeer::user(), note(n));
        test::store_message(storage(), "acc:INBOX", n, note(n), false);
    }
    cache_counts(storage(), 3, 3);

    ASSERT_TRUE(invoke("mark_message_read", {{"messageId", "acc:INBOX:1"}, {"read", true}}).ok());
    EXPECT_TRUE(row("acc:INBOX:1").seen);
    EXPECT_EQ(cached_unread(storage()), 2);
    // Already read: written again, the counts stay, the server is told again.
    ASSERT_TRUE(invoke("mark_message_read", {{"messageId", "acc:INBOX:1"}, {"read", true}}).ok());
    // The count follows the change of the row, not the number of calls: lowering it on each call
    // would give 1 here.
    EXPECT_EQ(cached_unread(storage()), 2);

    ASSERT_TRUE(invoke("toggle_message_flag", {{"messageId", "acc:INBOX:2"}, {"flagged", true}}).ok());
    // The command sets the value it is given and does not invert the stored one, so a second
    // identical call must leave the flag on.
    ASSERT_TRUE(invoke("toggle_message_flag", {{"messageId", "acc:INBOX:2"}, {"flagged", true}}).ok());
    EXPECT_TRUE(row("acc:INBOX:2").flagged);

    auto status = invoke("set_message_status",
                         {{"messageId", "acc:INBOX:3"}, {"seen", true}, {"answered", true}, {"redirected", true}});
    ASSERT_TRUE(status.ok()) << status.error().full();
    EXPECT_EQ(cached_unread(storage()), 1);
    // Leaves out seen and redirected on purpose: fields that are absent must keep their stored
    // values, which the check on the row below confirms.
    ASSERT_TRUE(invoke("set_message_status", {{"messageId", "acc:INBOX:3"}, {"answered", false}}).ok());
    auto third = row("acc:INBOX:3");
    EXPECT_TRUE(third.seen && !third.answered && third.redirected);

    using email::imap::UidFlags;
    // Message 3 ends up merely seen, since answered was set and then cleared. This read logs in by
    // itself and counts towards the total at the end.
    EXPECT_EQ(server_flags(account_), (std::vector<UidFlags>{{1, true, false, false}, {2, false, true, false},
                                                             {3, true, false, false}}));

    ASSERT_TRUE(invoke("mark_message_read", {{"messageId", "acc:INBOX:1"}, {"read", false}}).ok());
    EXPECT_FALSE(row("acc:INBOX:1").seen);
    EXPECT_EQ(cached_unread(storage()), 2);
    // Index 0 is UID 1, as the ordered comparison above established. This is the second of the
    // test's own logins.
    EXPECT_FALSE(server_flags(account_)[0].seen);
    // All of it over one pooled connection, plus the test's own two.
    EXPECT_EQ(peer_.imap_logins(), 3u);
}

// The mailbox "Gone" has a row but was never made on the server, so selecting it fails after the
// row is already written. The command reports the error and does not roll the row back.
TEST_P(FlagsDovecotTest, AServerFailureIsTheErrorAndTheLocalChangeStays) {
    test::store_message(storage(), "acc:Gone", 1, note(1), false);
    auto marked = invoke("mark_message_read", {{"messageId", "acc:Gone:1"}, {"read", true}});
    ASSERT_FALSE(marked.ok());
    EXPECT_THAT(marked.error().full(), StartsWith("Failed to select mailbox: "));
    EXPECT_TRUE(row("acc:Gone:1").seen);

    // No row: refused before the server is asked.
    const size_t logins = peer_.imap_logins();
    // Nothing was stored under UID 42. The login count is compared with the one taken just before,
    // because the failed command above already used a connection.
    auto missing = invoke("toggle_message_flag", {{"messageId", "acc:INBOX:42"}, {"flagged", true}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().full(), "No stored message has the id \"acc:INBOX:42\"");
    EXPECT_EQ(peer_.imap_logins(), logins);
}

// 1234 messages are more than one STORE command carries, so the marking has to go through several
// chunks and still miss none.
TEST_P(FlagsDovecotTest, MarkingAMailboxReadStoresInChunksAndLeavesNoneUnseen) {
    constexpr int kUnread = 1234;
    std::vector<storage::MessageRecord> rows;
    for (int n = 1; n <= kUnread; ++n) {
        peer_.deliver(DovecotPeer::user(), note(n));
        rows.push_back(test::row_for("acc:INBOX", n, note(n)));
    }
    ASSERT_TRUE(storage().open_database("acc").value().upsert_messages(rows).ok());
    cache_counts(storage(), kUnread, kUnread);

    auto marked = invoke("mark_mailbox_read", {{"mailboxId", "acc:INBOX"}});
    ASSERT_TRUE(marked.ok()) << marked.error().full();
    // The command answers with the number of messages it marked, which is why the repeat below
    // answers 0.
    EXPECT_EQ(*marked, kUnread);
    EXPECT_EQ(cached_unread(storage()), 0);
    auto flags = server_flags(account_);
    // The size is checked first because all_of is true for an empty range.
    ASSERT_EQ(flags.size(), size_t(kUnread));
    EXPECT_TRUE(std::all_of(flags.begin(), flags.end(), [](const auto& f) { return f.seen; }));

    // Nothing unread left: no server contact at all.
    auto again = invoke("mark_mailbox_read", {{"mailboxId", "acc:INBOX"}});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 0);
    // One login for the pool and one for server_flags; the second marking added none.
    EXPECT_EQ(peer_.imap_logins(), 2u);

    auto bad = invoke("mark_mailbox_read", {{"mailboxId", "acc"}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().full(), "Invalid mailbox ID format");
}

INSTANTIATE_TEST_SUITE_P(Dovecot, FlagsDovecotTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Restricted" : "Full"; });

// Checks the commands themselves, which Dovecot's final flags can't show: 1234 UIDs must go out as
// 500, 500 and 234.
TEST(FlagsFakeImap, MarkingAMailboxReadSendsRunsOf500Uids) {
    test::FakeImapPeer peer(test::FakeImapOptions{.messages = 1234});
    test::TempDir home;
    test::AppTwin twin(home);
    storage::config::AccountConfig account;
    account.id = "acc";
    account.name = "Fake";
    account.email = "alice@example.test";
    account.protocol = "imap";
    account.incoming = {"127.0.0.1", peer.imap_port(), "none", "password", test::FakeImapPeer::user()};
    account.outgoing = account.incoming;
    // The password is not part of the account's settings; it is registered under the account's id,
    // so both must use the same id.
    auth::remember(account.id, test::FakeImapPeer::password());
    test::add_account(twin.state->storage, account);
    std::vector<storage::MessageRecord> rows;
    for (int n = 1; n <= 1234; ++n) rows.push_back(test::row_for("acc:INBOX", n, note(n)));
    ASSERT_TRUE(twin.state->storage.open_database("acc").value().upsert_messages(rows).ok());

    auto marked = twin.invoke("mark_mailbox_read", {{"mailboxId", "acc:INBOX"}});
    ASSERT_TRUE(marked.ok()) << marked.error().full() << "\n" << peer.log();
    EXPECT_EQ(*marked, 1234);

    std::vector<size_t> runs;
    for (const std::string& line : peer.commands()) {
        size_t at = line.find("UID STORE ");
        if (at == std::string::npos) continue;
        // "UID STORE " is 10 characters long, so the set runs from at + 10 to the next space: "UID
        // STORE 4,5,6 +FLAGS" gives "4,5,6".
        std::string set = line.substr(at + 10, line.find(' ', at + 10) - at - 10);
        // Commas plus one is the number of UIDs only while they are listed singly. A range such as
        // 1:500 would count as 1 and fail the comparison below.
        runs.push_back(size_t(std::count(set.begin(), set.end(), ',')) + 1);
        EXPECT_THAT(line, ::testing::EndsWith("+FLAGS (\\Seen)"));
    }
    EXPECT_EQ(runs, (std::vector<size_t>{500, 500, 234}));
}

// The account has no IMAP server to tell, so each command must succeed on the row alone.
TEST(FlagsPop, APop3AccountChangesOnlyTheDatabase) {
    test::TempDir home;
    test::AppTwin twin(home);
    test::add_account(twin.state->storage, test::offline_account("pop", "POP3"));
    test::store_message(twin.state->storage, "pop:INBOX", 1, note(1));
    test::store_message(twin.state->storage, "pop:INBOX", 2, note(2));

    EXPECT_TRUE(twin.invoke("mark_message_read", {{"messageId", "pop:INBOX:1"}, {"read", true}}).ok());
    EXPECT_TRUE(twin.invoke("toggle_message_flag", {{"messageId", "pop:INBOX:1"}, {"flagged", true}}).ok());
    EXPECT_TRUE(twin.invoke("set_message_status", {{"messageId", "pop:INBOX:1"}, {"answered", true}}).ok());
    auto marked = twin.invoke("mark_mailbox_read", {{"mailboxId", "pop:INBOX"}});
    ASSERT_TRUE(marked.ok()) << marked.error().full();
    // Message 1 was marked read above, so only message 2 is left to count.
    EXPECT_EQ(*marked, 1);
    auto row = twin.state->storage.open_database("pop").value().get_message("pop:INBOX:1").value().value();
    EXPECT_TRUE(row.seen && row.flagged && row.answered);
}

}  // namespace
}  // namespace lw::messages
