// Creating, renaming and deleting mailboxes on servers our scripted IMAP
// server plays: one whose personal mailboxes all live under "INBOX." (the
// commands use the prefix and delimiter it lists), and one with a \Noselect
// parent that refuses DELETE.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "mailboxes/list.hpp"
#include "peers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace lw::mailboxes {
namespace {

using test::FakeImapPeer;

class FakeServerMailboxesTest : public ::testing::Test {
protected:
    // The quirks pick how the server misbehaves, so each subclass below fixes one server and its
    // tests need no setup of their own.
    explicit FakeServerMailboxesTest(std::vector<std::string> quirks)
        : server_({.messages = 1, .quirks = std::move(quirks)}) {}

    void SetUp() override {
        storage::config::AccountConfig account;
        account.id = "acc";
        account.name = "Work";
        account.email = "alice@example.test";
        account.protocol = "IMAP";
        // The port is read from the running server, which is a member and so already built when
        // SetUp runs. A failed ASSERT in here also keeps the test body from running.
        account.incoming = {test::peer_host, server_.imaps_port(), "tls", "password", FakeImapPeer::user()};
        auto locked = twin_.state->storage.config.lock();
        ASSERT_TRUE(locked.ok());
        ASSERT_TRUE(locked->get().save_account(twin_.state->storage.account_dir("acc"), account).ok());
        twin_.state->storage.insert_folder(account.id, account.id);
        // The saved account holds only the user name, so the password is handed over separately
        // before a command has to log in.
        auth::remember("acc", FakeImapPeer::password());
    }

    // The mailbox commands the server received, quoting as sent.
    std::vector<std::string> mailbox_commands() {
        // The lines are taken in the order the server logged them, which lets a test compare the
        // sequence as well as the text.
        std::vector<std::string> out;
        for (const std::string& line : server_.commands()) {
            for (const char* verb : {" CREATE ", " DELETE ", " RENAME "}) {
                size_t at = line.find(verb);
                // The match starts at the space before the verb, so at + 1 drops the command tag:
                // a line like a7 DELETE "X" is kept as DELETE "X". Tags can then change without
                // breaking the comparison.
                if (at != std::string::npos) out.push_back(line.substr(at + 1));
            }
        }
        return out;
    }

    // Members are built from top to bottom and destroyed in reverse. The CA is in place before the
    // server and the app, and the home folder exists before twin_ takes it and is removed after
    // twin_ is gone.
    test::UseTestCa ca_;
    FakeImapPeer server_;
    test::TempDir home_;
    test::AppTwin twin_{home_};
};

class MailboxesNamespaceTest : public FakeServerMailboxesTest {
protected:
    MailboxesNamespaceTest() : FakeServerMailboxesTest({"inbox-prefix"}) {}
};

class MailboxesPlaceholderTest : public FakeServerMailboxesTest {
protected:
    MailboxesPlaceholderTest() : FakeServerMailboxesTest({"placeholder:Parent"}) {}
};

TEST_F(MailboxesPlaceholderTest, AnEmptyParentTheServerKeepsStillLeavesTheList) {
    auto synced = twin_.invoke("sync_account", {{"accountId", "acc"}});
    ASSERT_TRUE(synced.ok()) << synced.error().full();
    // Reads the list from storage again on each call, so it shows what the deletes changed, and
    // sorts it so that the stored order does not matter.
    auto ids = [&] {
        std::vector<std::string> out;
        const std::vector<Mailbox> list = load_mailboxes(twin_.state->storage, "acc").value();
        for (const Mailbox& m : list) out.push_back(m.id);
        std::sort(out.begin(), out.end());
        return out;
    };
    // Without this starting point the last check could pass on a sync that never listed the parent
    // or its child.
    ASSERT_EQ(ids(), (std::vector<std::string>{"acc:INBOX", "acc:Parent", "acc:Parent/Child"}));

    struct Case {
        const char* mailbox;
        bool ok;
    };
    // The order counts: the child goes first, so Parent is empty by the time its own delete is
    // refused.
    const Case cases[] = {
        {"acc:Parent/Child", true},
        // The server refuses: a \Noselect node it lists is no failure...
        {"acc:Parent", true},
        // ...but a mailbox it does not list is.
        {"acc:Elsewhere", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mailbox);
        auto deleted = twin_.invoke("delete_mailbox", {{"mailboxId", c.mailbox}});
        EXPECT_EQ(deleted.ok(), c.ok) << (deleted.ok() ? "" : deleted.error().full());
    }
    // Parent has left the local list although the server refused to delete it, and the failed
    // third delete removed nothing.
    EXPECT_EQ(ids(), (std::vector<std::string>{"acc:INBOX"}));
}

TEST_F(MailboxesNamespaceTest, CreateRenameAndDeleteUseTheListedPrefixAndDelimiter) {
    // The slash in the given name marks a level and becomes the server's delimiter, so
    // "Projects/2024 Q1" turns into "INBOX." plus "Projects.2024 Q1". No sync runs first in this
    // test.
    auto created = twin_.invoke("create_mailbox", {{"accountId", "acc"}, {"name", "Projects/2024 Q1"}});
    ASSERT_TRUE(created.ok()) << created.error().full() << "\n" << server_.log();
    EXPECT_EQ((*created)["id"], "acc:INBOX.Projects.2024 Q1");
    EXPECT_EQ((*created)["path"], "INBOX.Projects.2024 Q1");
    EXPECT_EQ((*created)["delimiter"], ".");
    EXPECT_TRUE(std::filesystem::exists(twin_.state->storage.mbox_path("acc:INBOX.Projects.2024 Q1")));

    // A name already in the namespace is kept as it is.
    ASSERT_TRUE(twin_.invoke("create_mailbox", {{"accountId", "acc"}, {"name", "INBOX.Direct"}}).ok());

    // The new name is placed directly under the prefix, not beside the old one:
    // "INBOX.Projects.2024 Q1" becomes "INBOX.Plans", not "INBOX.Projects.Plans".
    auto renamed = twin_.invoke("rename_mailbox", {{"mailboxId", "acc:INBOX.Projects.2024 Q1"}, {"newName", "Plans"}});
    ASSERT_TRUE(renamed.ok()) << renamed.error().full();
    auto deleted = twin_.invoke("delete_mailbox", {{"mailboxId", "acc:INBOX.Plans"}});
    ASSERT_TRUE(deleted.ok()) << deleted.error().full();

    // The whole sequence is compared, so an extra command, such as a CREATE for the parent
    // "INBOX.Projects", would fail here too.
    EXPECT_EQ(mailbox_commands(), (std::vector<std::string>{
                                      "CREATE \"INBOX.Projects.2024 Q1\"",
                                      "CREATE \"INBOX.Direct\"",
                                      "RENAME \"INBOX.Projects.2024 Q1\" \"INBOX.Plans\"",
                                      "DELETE \"INBOX.Plans\"",
                                  }));
    auto list = load_mailboxes(twin_.state->storage, "acc");
    ASSERT_TRUE(list.ok());
    // One entry is left of the two created, since the renamed mailbox was deleted under its new
    // name.
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].id, "acc:INBOX.Direct");
    EXPECT_FALSE(std::filesystem::exists(twin_.state->storage.mbox_path("acc:INBOX.Plans")));
    EXPECT_FALSE(std::filesystem::exists(twin_.state->storage.mbox_path("acc:INBOX.Projects.2024 Q1")));

    // The server's special-use Trash under the prefix is the resolved Trash.
    ASSERT_TRUE(save_mailboxes(twin_.state->storage, "acc",
                               {from_listed([] {
                                    email::types::Mailbox m;
                                    m.id = "acc:INBOX.Trash";
                                    m.path = "INBOX.Trash";
                                    m.name = "Trash";
                                    m.special_use = "\\Trash";
                                    return m;
                                }())})
                    .ok());
    auto folders = twin_.invoke("get_special_folders", {{"accountId", "acc"}});
    ASSERT_TRUE(folders.ok());
    // The reply is read by position, and the entry at index 2 is the Trash.
    EXPECT_EQ((*folders)[2]["path"], "INBOX.Trash");
}

}  // namespace
}  // namespace lw::mailboxes
