// A fresh account on a server that makes no folder but the inbox: the
// first Delete makes the Trash it moves the message to, the first sent
// message and saved draft make Sent and Drafts, each in the server's own
// namespace and with its special-use attribute where the server lets a
// CREATE give one, and each is in the account's mailbox list at once.
#include "dovecot_account.hpp"
#include "auth/mod.hpp"
#include "log_recorder.hpp"
#include "mailboxes/list.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

namespace lw::mailboxes {
namespace {

using test::DovecotPeer;
using test::FakeImapPeer;
using test::SmtpPeer;
using Uids = std::vector<std::uint32_t>;

// The account's list as its first sync leaves it on such a server.
void cache_inbox_only(const storage::StorageManager& storage, const std::string& account_id) {
    auto written = edit_entries(storage, account_id, WhenUnreadable::StartEmpty, [&](nlohmann::json& list) {
        Mailbox inbox;
        inbox.id = account_id + ":INBOX";
        inbox.account_id = account_id;
        inbox.name = inbox.path = "INBOX";
        inbox.type = "inbox";
        inbox.total_messages = 2;
        list = nlohmann::json::array({to_entry(inbox)});
        return true;
    });
    ASSERT_TRUE(written.ok());
}

std::optional<Mailbox> cached_entry(const storage::StorageManager& storage, const std::string& id) {
    auto list = load_mailboxes(storage, id.substr(0, id.find(':')));
    if (!list.ok()) return std::nullopt;
    for (const Mailbox& m : *list)
        if (m.id == id) return m;
    return std::nullopt;
}

class FreshDovecotTest : public ::testing::TestWithParam<bool> {
protected:
    FreshDovecotTest() : peer_(test::DovecotOptions{.restricted = GetParam(), .special_folders = false}) {
        account_ = test::dovecot_account("acc", peer_);
        account_.outgoing = {"localhost", smtp_.smtps_port(), "tls", "password", SmtpPeer::user()};
        test::add_account(storage(), account_);
    }
    ~FreshDovecotTest() override {
        // The Sent refresh a send starts must not outlive the servers.
        for (int i = 0; i < 600 && twin_.state->background_jobs.load() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    storage::StorageManager& storage() { return twin_.state->storage; }
    Result<Json> invoke(std::string name, Json args) { return twin_.invoke(std::move(name), std::move(args)); }
    Uids on_server(std::string mailbox) { return test::server_search(account_, std::move(mailbox)); }

    test::UseTestCa ca_;
    DovecotPeer peer_;
    SmtpPeer smtp_;
    test::TempDir home_;
    test::AppTwin twin_{home_};
    storage::config::AccountConfig account_;
};

TEST_P(FreshDovecotTest, DeleteMakesTheTrashItMovesTo) {
    for (int n : {1, 2}) {
        peer_.deliver(DovecotPeer::user(), test::note(n));
        test::store_message(storage(), "acc:INBOX", std::uint32_t(n), test::note(n), false);
    }
    cache_inbox_only(storage(), "acc");
    ASSERT_EQ(on_server("Trash"), Uids{0}) << "no Trash to begin with";

    test::LogRecorder log;
    auto first = invoke("delete_message", {{"messageId", "acc:INBOX:1"}});
    ASSERT_TRUE(first.ok()) << first.error().full();
    EXPECT_EQ(on_server("INBOX"), Uids{2});
    EXPECT_EQ(on_server("Trash"), Uids{1});
    EXPECT_FALSE(storage().open_database("acc").value().get_message("acc:INBOX:1").value().has_value());

    // In the list as the Trash, with the message counted there.
    auto trash = cached_entry(storage(), "acc:Trash");
    ASSERT_TRUE(trash.has_value());
    EXPECT_EQ(trash->type, "trash");
    EXPECT_EQ(trash->name, "Trash");
    EXPECT_EQ(trash->total_messages, 1u);
    EXPECT_EQ(trash->unread_messages, 1u);
    auto events = twin_.app.events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const auto& e) { return e.name == "mailboxes-updated" && e.payload == "acc"; }),
              1);
    auto roles = invoke("get_special_folders", {{"accountId", "acc"}});
    ASSERT_TRUE(roles.ok()) << roles.error().full();
    EXPECT_EQ((*roles)[2], (Json{{"role", "trash"}, {"path", "Trash"}, {"chosen", false}}));

    // The next Delete finds it; nothing more is created.
    ASSERT_TRUE(invoke("delete_message", {{"messageId", "acc:INBOX:2"}}).ok());
    EXPECT_EQ(on_server("Trash"), (Uids{1, 2}));
    EXPECT_EQ(log.starting_with("acc has no trash folder on the server; creating Trash").size(), 1u);

    // And Empty Trash knows it before any sync.
    auto emptied = invoke("empty_trash", {{"accountId", "acc"}});
    ASSERT_TRUE(emptied.ok()) << emptied.error().full();
    EXPECT_EQ(on_server("Trash"), Uids{});
}

TEST_P(FreshDovecotTest, ANeverSynchronisedAccountStillDeletes) {
    peer_.deliver(DovecotPeer::user(), test::note(1));
    test::store_message(storage(), "acc:INBOX", 1, test::note(1), false);
    auto deleted = invoke("delete_message", {{"messageId", "acc:INBOX:1"}});
    ASSERT_TRUE(deleted.ok()) << deleted.error().full();
    EXPECT_EQ(on_server("Trash"), Uids{1});
    // No list is written from a single entry: the account has none yet.
    EXPECT_FALSE(std::filesystem::exists(mailboxes_file(storage(), "acc")));
}

TEST_P(FreshDovecotTest, SendingAndSavingADraftMakeSentAndDrafts) {
    cache_inbox_only(storage(), "acc");
    auth::remember("acc", DovecotPeer::password());
    const Json draft = {{"accountId", "acc"},
                        {"to", Json::array({Json{{"name", "Bob"}, {"email", "bob@example.test"}}})},
                        {"cc", Json::array()},
                        {"bcc", Json::array()},
                        {"subject", "First words"},
                        {"body", "Hello Bob.\n"},
                        {"bodyType", "text"},
                        {"signMessage", false},
                        {"encryptMessage", false}};
    auto sent = invoke("send_message", {{"draft", draft}});
    ASSERT_TRUE(sent.ok()) << sent.error().full();
    EXPECT_EQ(smtp_.messages().size(), 1u);
    EXPECT_EQ(on_server("Sent"), Uids{1});

    // The Sent refresh the send started rewrites the list from the server's.
    for (int i = 0; i < 600 && twin_.state->background_jobs.load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto saved = invoke("save_draft", {{"draft", draft}});
    ASSERT_TRUE(saved.ok()) << saved.error().full();
    EXPECT_EQ(on_server("Drafts"), Uids{1});

    for (const auto& [id, type] : {std::pair{"acc:Sent", "sent"}, std::pair{"acc:Drafts", "drafts"}}) {
        auto entry = cached_entry(storage(), id);
        ASSERT_TRUE(entry.has_value()) << id;
        EXPECT_EQ(entry->type, type);
    }
}

INSTANTIATE_TEST_SUITE_P(Dovecot, FreshDovecotTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Restricted" : "Full"; });

// Servers our scripted IMAP server plays: the Trash made where each expects
// it, in the form it takes.
TEST(FreshFakeServer, TheTrashIsMadeInTheServersOwnForm) {
    struct Case {
        const char* label;
        std::vector<std::string> quirks;
        std::string create;  // as the server received it
        std::string trash;
        std::optional<std::string> special_use;
    };
    const Case cases[] = {
        {"a plain server", {}, "CREATE \"Trash\"", "Trash", std::nullopt},
        {"CREATE-SPECIAL-USE", {"create-special-use"}, "CREATE \"Trash\" (USE (\\Trash))", "Trash", "\\Trash"},
        {"every mailbox under INBOX., only INBOX so far",
         {"inbox-prefix", "no-special-folders"},
         "CREATE \"INBOX.Trash\"",
         "INBOX.Trash",
         std::nullopt},
        {"no MOVE: COPY refused, then COPY again", {"no-move"}, "CREATE \"Trash\"", "Trash", std::nullopt},
    };
    test::UseTestCa ca;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeImapPeer server({.messages = 2, .quirks = c.quirks});
        test::TempDir home;
        test::AppTwin twin(home);
        storage::config::AccountConfig account;
        account.id = "acc";
        account.name = "Work";
        account.email = "alice@example.test";
        account.protocol = "IMAP";
        account.incoming = {test::peer_host, server.imaps_port(), "tls", "password", FakeImapPeer::user()};
        test::add_account(twin.state->storage, account);
        auth::remember("acc", FakeImapPeer::password());
        auto synced = twin.invoke("sync_account", {{"accountId", "acc"}});
        ASSERT_TRUE(synced.ok()) << synced.error().full();

        auto deleted = twin.invoke("delete_message", {{"messageId", "acc:INBOX:1"}});
        ASSERT_TRUE(deleted.ok()) << deleted.error().full();
        std::vector<std::string> creates;
        for (const std::string& line : server.commands())
            if (size_t at = line.find(" CREATE "); at != std::string::npos) creates.push_back(line.substr(at + 1));
        EXPECT_THAT(creates, ::testing::ElementsAre(::testing::EndsWith(c.create)));

        auto entry = cached_entry(twin.state->storage, "acc:" + c.trash);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->type, "trash");
        EXPECT_EQ(entry->special_use, c.special_use);
        // The server's own list says the same once the account syncs again.
        ASSERT_TRUE(twin.invoke("sync_account", {{"accountId", "acc"}}).ok());
        entry = cached_entry(twin.state->storage, "acc:" + c.trash);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->type, "trash");
        EXPECT_EQ(entry->total_messages, 1u);
    }
}

}  // namespace
}  // namespace lw::mailboxes
