// Opening messages whose bodies are not downloaded yet, from Dovecot: the
// reader through the account's pooled connection, the source and the
// unsubscribe through connections of their own.
#include "dovecot_account.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace lw::messages {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::DovecotPeer;
using test::note;
class ReaderDovecotTest : public test::DovecotAccountTest {};

// The UIDs of the mailbox's unseen messages.
std::vector<uint32_t> unseen(const storage::config::AccountConfig& account) {
    return test::server_search(account, "INBOX", "UNSEEN");
}

TEST_P(ReaderDovecotTest, TenOpensShareOneLoginAndMarkNothingRead) {
    for (int n = 1; n <= 10; ++n) {
        peer_.deliver(DovecotPeer::user(), note(n));
        test::store_message(storage(), "acc:INBOX", n, note(n), /*downloaded=*/false);
    }
    // A downloaded message is read from its copy without a server.
    test::store_message(storage(), "acc:INBOX", 11, note(11));

    auto local = invoke("get_message", {{"messageId", "acc:INBOX:11"}});
    ASSERT_TRUE(local.ok()) << local.error().full();
    EXPECT_EQ(local->at("textBody"), "Body 11.\r\n");
    EXPECT_EQ(peer_.imap_logins(), 0u);

    for (int n = 1; n <= 10; ++n) {
        auto opened = invoke("get_message", {{"messageId", fmt::format("acc:INBOX:{}", n)}});
        ASSERT_TRUE(opened.ok()) << n << ": " << opened.error().full() << "\n" << peer_.log();
        EXPECT_EQ(opened->at("textBody"), fmt::format("Body {}.\r\n", n));
        EXPECT_EQ(opened->at("seen"), false);
    }
    EXPECT_EQ(peer_.imap_logins(), 1u);
    EXPECT_EQ(unseen(account_), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    // Nothing was stored: the rows still have no copy.
    auto database = storage().open_database("acc");
    ASSERT_TRUE(database.ok());
    EXPECT_EQ(database->count_messages_without_bodies("acc:INBOX").value_or(0), 10u);
}

// The pooled connection keeps INBOX selected between commands; mail that
// arrives meanwhile must still be reachable by UID on it.
TEST_P(ReaderDovecotTest, MailDeliveredAfterThePooledConnectionSelectedIsReachable) {
    peer_.deliver(DovecotPeer::user(), note(1));
    test::store_message(storage(), "acc:INBOX", 1, note(1), false);
    ASSERT_TRUE(invoke("get_message", {{"messageId", "acc:INBOX:1"}}).ok());

    for (int n = 2; n <= 4; ++n) {
        peer_.deliver(DovecotPeer::user(), note(n));
        test::store_message(storage(), "acc:INBOX", n, note(n), false);
    }
    auto opened = invoke("get_message", {{"messageId", "acc:INBOX:2"}});
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    EXPECT_EQ(opened->at("textBody"), "Body 2.\r\n");
    ASSERT_TRUE(invoke("mark_message_read", {{"messageId", "acc:INBOX:3"}, {"read", true}}).ok());
    ASSERT_TRUE(invoke("delete_message", {{"messageId", "acc:INBOX:4"}, {"permanent", true}}).ok());
    EXPECT_EQ(unseen(account_), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(test::server_search(account_, "INBOX"), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(peer_.imap_logins(), 1u + 2u);  // the pool's one, and the two searches
}

TEST_P(ReaderDovecotTest, AFailedFetchIsReportedAndTheNextOpenConnectsAnew) {
    peer_.deliver(DovecotPeer::user(), note(1));
    test::store_message(storage(), "acc:INBOX", 1, note(1), false);
    test::store_message(storage(), "acc:INBOX", 77, note(77), false);
    test::store_message(storage(), "acc:Nowhere", 1, note(1), false);

    ASSERT_TRUE(invoke("get_message", {{"messageId", "acc:INBOX:1"}}).ok());
    auto missing = invoke("get_message", {{"messageId", "acc:INBOX:77"}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().full(), "Failed to fetch message: Message not found");
    ASSERT_TRUE(invoke("get_message", {{"messageId", "acc:INBOX:1"}}).ok());
    EXPECT_EQ(peer_.imap_logins(), 2u);

    auto no_mailbox = invoke("get_message", {{"messageId", "acc:Nowhere:1"}});
    ASSERT_FALSE(no_mailbox.ok());
    EXPECT_THAT(no_mailbox.error().full(), StartsWith("Failed to select mailbox: "));
}

TEST_P(ReaderDovecotTest, SourceAndUnsubscribeReadMessagesNotDownloadedYet) {
    const std::string list =
        "From: News <news@lists.example.test>\r\nTo: alice@example.test\r\nSubject: Weekly\r\n"
        "List-Id: <weekly.lists.example.test>\r\nList-Unsubscribe: <https://lists.example.test/leave>\r\n\r\nNews\r\n";
    peer_.deliver(DovecotPeer::user(), list);
    peer_.deliver(DovecotPeer::user(), note(2));
    test::store_message(storage(), "acc:INBOX", 1, list, false);

    auto source = invoke("get_message_source", {{"messageId", "acc:INBOX:1"}});
    ASSERT_TRUE(source.ok()) << source.error().full();
    EXPECT_EQ(*source, list);

    auto left = invoke("unsubscribe_from_list", {{"messageId", "acc:INBOX:1"}});
    ASSERT_TRUE(left.ok()) << left.error().full();
    EXPECT_EQ(*left, Json::parse(R"({"status":"browser","url":"https://lists.example.test/leave"})"));

    // No row at all: the server still has the UID.
    auto unknown_row = invoke("get_message_source", {{"messageId", "acc:INBOX:2"}});
    ASSERT_TRUE(unknown_row.ok()) << unknown_row.error().full();
    EXPECT_EQ(*unknown_row, note(2));
    auto gone = invoke("get_message_source", {{"messageId", "acc:INBOX:99"}});
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().full(), "Failed to fetch message: Message not found");

    // Each read opened and closed a connection of its own; none was marked read.
    EXPECT_EQ(peer_.imap_logins(), 4u);
    EXPECT_EQ(unseen(account_), (std::vector<uint32_t>{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Dovecot, ReaderDovecotTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Restricted" : "Full"; });

}  // namespace
}  // namespace lw::messages
