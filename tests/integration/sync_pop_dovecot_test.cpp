// The account sync of a POP3 account against Dovecot's POP3 server: what
// is downloaded once and only once, where it is stored, what the account's
// options delete from the server, and a check that cannot sign in.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "email/pop3/session.hpp"
#include "files.hpp"
#include "search/engine.hpp"
#include "mbox.hpp"
#include "peers.hpp"
#include "storage/database/database.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lw::sync {
namespace {

using test::DovecotPeer;

std::string message(int n, std::string_view body = "Hello.") {
    return fmt::format("From: Sender {0} <s{0}@example.com>\r\nTo: Alice <alice@example.com>, bob@example.com\r\n"
                       "Subject: note {0}\r\nMessage-ID: <note-{0}@example.com>\r\n"
                       "Date: Mon, 14 Dec 2026 10:00:00 +0200\r\n\r\n{1}\r\n",
                       n, body);
}

class PopSyncTest : public ::testing::Test {
protected:
    void SetUp() override { save_account({}); }

    void save_account(storage::config::PopOptions options, std::string password = DovecotPeer::password()) {
        storage::config::AccountConfig account;
        account.id = kAccount;
        account.name = "Home";
        account.email = "alice@example.test";
        account.protocol = "POP3";
        account.incoming = {test::peer_host, peer_.pop3_port(), "none", "password", DovecotPeer::user()};
        account.outgoing = {test::peer_host, 1, "none", "password", DovecotPeer::user()};
        account.pop = options;
        auto locked = storage().config.lock();
        ASSERT_TRUE(locked.ok());
        ASSERT_TRUE(locked->get().save_account(storage().account_dir(kAccount), account).ok());
        auth::remember(kAccount, password);
    }

    storage::StorageManager& storage() { return twin_.state->storage; }
    storage::Database database() { return storage().open_database(kAccount).value(); }

    Result<Json> sync() { return twin_.invoke("sync_account", Json{{"accountId", kAccount}}); }

    // The unique-ids the server lists now.
    std::vector<std::string> on_server() {
        return runtime::block_on([](uint16_t port) -> runtime::Task<std::vector<std::string>> {
            email::pop3::Pop3Client client{test::peer_host, port, email::SecurityMode::None, {}};
            auto session = co_await client.connect_password(DovecotPeer::user(), DovecotPeer::password());
            if (!session.ok()) co_return std::vector<std::string>{"(no session)"};
            std::vector<std::string> out;
            auto listed = co_await session->list("UIDL");
            if (listed.ok())
                for (auto& entry : *listed) out.push_back(entry.second);
            (void)co_await session->quit();
            co_return out;
        }(peer_.pop3_port()));
    }

    static constexpr const char* kAccount = "acct-pop";
    test::UseTestCa ca_;
    DovecotPeer peer_;
    test::TempDir home_;
    test::AppTwin twin_{home_};
};

TEST_F(PopSyncTest, DownloadsEachMessageOnceIntoTheInboxAndLeavesItOnTheServer) {
    const std::string without_sender = "To: alice@example.com\r\nSubject: anonymous\r\n\r\nNo sender.\r\n";
    peer_.deliver(DovecotPeer::user(), message(1));
    peer_.deliver(DovecotPeer::user(), message(2));
    peer_.deliver(DovecotPeer::user(), without_sender);

    auto first = sync();
    ASSERT_TRUE(first.ok()) << first.error().full() << "\n" << peer_.log();
    EXPECT_EQ((*first)["count"], 3);
    EXPECT_EQ((*first)["latestFrom"], "(unknown sender)");
    EXPECT_EQ((*first)["latestSubject"], "anonymous");
    EXPECT_TRUE((*first)["latestMessageId"].is_null());

    auto db = database();
    const std::vector<std::string> raw = {message(1), message(2), without_sender};
    for (int uid = 1; uid <= 3; ++uid) {
        SCOPED_TRACE(uid);
        auto row = db.get_message(fmt::format("{}:INBOX:{}", kAccount, uid)).value();
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->mailbox_id, std::string(kAccount) + ":INBOX");
        EXPECT_FALSE(row->seen);
        auto location = row->location();
        ASSERT_TRUE(location.has_value());
        auto stored = mbox::read_message_at(storage().mbox_path(row->mailbox_id), *location);
        ASSERT_TRUE(stored.ok()) << stored.error().full();
        EXPECT_EQ(*stored, raw[uid - 1]);
        EXPECT_EQ(row->size, int64_t(raw[uid - 1].size()));
    }
    auto named = db.get_message(std::string(kAccount) + ":INBOX:1").value();
    EXPECT_EQ(named->from_name, "Sender 1");
    EXPECT_EQ(named->from_email, "s1@example.com");
    EXPECT_EQ(named->message_id, "note-1@example.com");
    EXPECT_EQ(named->date_timestamp, 1797235200);
    EXPECT_EQ(named->snippet, "Hello.\r\n");
    auto anonymous = db.get_message(std::string(kAccount) + ":INBOX:3").value();
    EXPECT_EQ(anonymous->from_email, std::nullopt);
    EXPECT_EQ(anonymous->date_timestamp, std::nullopt) << "no Date: the time of the check, unparsed";
    EXPECT_EQ(db.pop_downloads(kAccount).value().size(), 3u);
    EXPECT_EQ(twin_.state->search->message_ids_with(search::Field::Subject, "note")->size(), 2u);

    auto list = Json::parse(files::read_file(storage().account_dir(kAccount) / "mailboxes.json").value());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], std::string(kAccount) + ":INBOX");
    EXPECT_EQ(list[0]["totalMessages"], 3);
    EXPECT_EQ(list[0]["unreadMessages"], 3);
    EXPECT_EQ(list[1]["path"], "Sent");
    EXPECT_EQ(list[1]["totalMessages"], 0);

    // Kept on the server, so the next check downloads only what is new.
    EXPECT_EQ(on_server().size(), 3u);
    auto nothing_new = sync();
    ASSERT_TRUE(nothing_new.ok()) << nothing_new.error().full();
    EXPECT_EQ((*nothing_new)["count"], 0);
    EXPECT_TRUE((*nothing_new)["latestFrom"].is_null());
    peer_.deliver(DovecotPeer::user(), message(4));
    auto one_new = sync();
    ASSERT_TRUE(one_new.ok()) << one_new.error().full();
    EXPECT_EQ((*one_new)["count"], 1);
    EXPECT_EQ((*one_new)["latestFrom"], "Sender 4");
    EXPECT_EQ(database().get_mailbox_uids(std::string(kAccount) + ":INBOX").value().size(), 4u);
    EXPECT_TRUE(database().get_message(std::string(kAccount) + ":INBOX:4").value().has_value());
}

TEST_F(PopSyncTest, WithoutLeavingMailOnTheServerEveryStoredMessageIsDeletedThere) {
    peer_.deliver(DovecotPeer::user(), message(1));
    ASSERT_TRUE(sync().ok()) << peer_.log();  // kept on the server by the default options
    peer_.deliver(DovecotPeer::user(), message(2));
    save_account({.leave_on_server = false});

    auto checked = sync();
    ASSERT_TRUE(checked.ok()) << checked.error().full();
    EXPECT_EQ((*checked)["count"], 1);
    EXPECT_TRUE(on_server().empty()) << "this check's download and the earlier one are both gone";
    auto history = database().pop_downloads(kAccount).value();
    ASSERT_EQ(history.size(), 2u);
    for (const auto& row : history) EXPECT_TRUE(row.deleted_from_server) << row.uidl;
    EXPECT_EQ(database().get_mailbox_uids(std::string(kAccount) + ":INBOX").value().size(), 2u);
}

TEST_F(PopSyncTest, MessagesOverTheSizeLimitStayOnTheServerUntilTheLimitAllowsThem) {
    peer_.deliver(DovecotPeer::user(), message(1));
    peer_.deliver(DovecotPeer::user(), message(2, std::string(3000, 'x')));
    save_account({.leave_on_server = true, .delete_after_days = 0, .skip_over_kb = 1});

    auto small = sync();
    ASSERT_TRUE(small.ok()) << small.error().full();
    EXPECT_EQ((*small)["count"], 1);
    EXPECT_EQ((*small)["latestSubject"], "note 1");

    save_account({.leave_on_server = true, .delete_after_days = 0, .skip_over_kb = 4});
    auto large = sync();
    ASSERT_TRUE(large.ok()) << large.error().full();
    EXPECT_EQ((*large)["count"], 1);
    EXPECT_EQ((*large)["latestSubject"], "note 2");
}

TEST_F(PopSyncTest, ARefusedSignInEndsTheCheckWithItsReason) {
    peer_.deliver(DovecotPeer::user(), message(1));
    save_account({}, "not the password");
    auto refused = sync();
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().full().starts_with("Failed to connect: ")) << refused.error().full();
    EXPECT_TRUE(database().pop_downloads(kAccount).value().empty());
    // Its closing progress event says it failed (a later successful one
    // says it did not), so that windows know when a failure is over.
    Json closing;
    for (const auto& e : twin_.app.events())
        if (e.name == "sync-progress" && e.payload.value("finished", false)) closing = e.payload;
    EXPECT_EQ(closing.value("failed", false), true) << closing.dump();
    save_account({});
    ASSERT_TRUE(sync().ok());
    for (const auto& e : twin_.app.events())
        if (e.name == "sync-progress" && e.payload.value("finished", false)) closing = e.payload;
    EXPECT_EQ(closing.value("failed", true), false) << closing.dump();
}

}  // namespace
}  // namespace lw::sync
