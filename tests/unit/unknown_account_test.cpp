// Every command that is given an account id, directly or inside a mailbox,
// message or draft, answers "Unknown account" for an id without an account
// folder: one that was never added and one whose folder has gone. The
// answer never shows a path under the accounts folder, and no folder is
// made for the id.
#include "app_twin.hpp"
#include "stored_messages.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace lw {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Json server() { return {{"host", "127.0.0.1"}, {"port", 1}, {"security", "tls"}, {"auth", "password"}}; }

Json account_record() {
    return {{"name", "Home"}, {"email", "me@example.test"}, {"protocol", "imap"},
            {"incoming", server()}, {"outgoing", server()}, {"enabled", true}};
}

Json draft_of(const std::string& account) {
    return {{"accountId", account},
            {"to", Json::array({Json{{"name", "Bob"}, {"email", "bob@example.test"}}})},
            {"cc", Json::array()},
            {"bcc", Json::array()},
            {"subject", "Hello"},
            {"body", "Hello Bob"},
            {"bodyType", "text"},
            {"signMessage", false},
            {"encryptMessage", false}};
}

struct Case {
    std::string command;
    Json args;
    // The command succeeds and reports the refusal inside its answer (one
    // line of a report per message) instead of failing.
    bool in_answer = false;
};

std::vector<Case> cases_for(const std::string& id) {
    const std::string mailbox = id + ":INBOX";
    const std::string message = id + ":INBOX:1";
    Json connection = account_record();
    connection["accountId"] = id;
    return {
        {"update_account", {{"id", id}, {"updates", account_record()}}},
        {"store_account_password", {{"accountId", id}, {"password", "secret"}}},
        {"test_connection", {{"config", connection}}},
        {"sync_account", {{"accountId", id}}},
        {"initiate_oauth2", {{"provider", "gmail"}, {"email", "me@example.test"}, {"accountId", id}}},
        {"complete_oauth2", {{"provider", "gmail"}, {"accountId", id}, {"oauthState", "state"}}},
        {"save_signatures", {{"accountId", id}, {"signatures", Json::array()}}},
        {"import_mailbox", {{"accountId", id}, {"mailboxPath", "INBOX"}}},
        {"get_mailboxes", {{"accountId", id}}},
        {"get_special_folders", {{"accountId", id}}},
        {"set_special_folder", {{"accountId", id}, {"role", "trash"}, {"path", "Bin"}}},
        {"create_mailbox", {{"accountId", id}, {"name", "New"}}},
        {"delete_mailbox", {{"mailboxId", id + ":Old"}}},
        {"rename_mailbox", {{"mailboxId", id + ":Old"}, {"newName", "New"}}},
        {"empty_trash", {{"accountId", id}}},
        {"compact_mailboxes", {{"accountId", id}}},
        {"get_message_headers", {{"mailboxId", mailbox}, {"offset", 0}, {"limit", 10}}},
        {"mark_mailbox_read", {{"mailboxId", mailbox}}},
        {"get_message", {{"messageId", message}}},
        {"get_message_source", {{"messageId", message}}},
        {"mark_message_read", {{"messageId", message}, {"read", true}}},
        {"set_message_status", {{"messageId", message}, {"seen", true}}},
        {"toggle_message_flag", {{"messageId", message}, {"flagged", true}}},
        {"delete_message", {{"messageId", message}}},
        {"move_message", {{"messageId", message}, {"targetMailboxId", id + ":Archive"}}},
        {"set_message_label", {{"messageId", message}, {"labelId", "work"}}},
        {"filter_messages", {{"messageIds", Json::array({message})}}, true},
        {"unsubscribe_from_list", {{"messageId", message}}},
        {"download_attachment", {{"messageId", message}, {"attachmentId", "0"}}},
        {"open_attachment", {{"messageId", message}, {"attachmentId", "0"}}},
        {"save_attachment_as", {{"messageId", message}, {"attachmentId", "0"}}},
        {"save_all_attachments", {{"messageId", message}}},
        {"save_all_attachments_to_folder", {{"messageId", message}}},
        {"save_messages_to_file", {{"messageIds", Json::array({message})}, {"suggestedName", "m"}, {"format", "mbox"}}},
        {"open_message_window", {{"messageId", message}}},
        {"open_source_window", {{"messageId", message}}},
        {"load_draft", {{"messageId", id + ":Drafts:1"}}},
        {"save_draft", {{"draft", draft_of(id)}}},
        {"send_message", {{"draft", draft_of(id)}}},
        {"queue_message", {{"draft", draft_of(id)}}},
    };
}

class UnknownAccountTest : public ::testing::Test {
protected:
    UnknownAccountTest() {
        // Commands that ask for a file or a folder first are given one, so
        // that they reach the account.
        twin_.app.open_answer = std::vector<std::filesystem::path>{home_.path() / "picked"};
        twin_.app.save_answer = home_.path() / "saved";
    }

    void expect_unknown(const std::string& id, std::vector<Case> more = {}) {
        const std::filesystem::path accounts = twin_.state->storage.accounts_folder();
        std::vector<Case> cases = cases_for(id);
        cases.insert(cases.end(), more.begin(), more.end());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.command);
            auto answer = twin_.invoke(c.command, c.args);
            std::string text;
            if (c.in_answer) {
                EXPECT_TRUE(answer.ok()) << answer.error().full();
                text = answer.ok() ? answer->dump() : answer.error().full();
            } else {
                EXPECT_FALSE(answer.ok()) << answer->dump();
                text = answer.ok() ? answer->dump() : answer.error().full();
            }
            EXPECT_THAT(text, HasSubstr("Unknown account: " + id));
            EXPECT_THAT(text, Not(HasSubstr(accounts.string())));
            EXPECT_FALSE(std::filesystem::exists(accounts / id));
        }
    }

    test::TempDir home_;
    test::AppTwin twin_{home_};
};

TEST_F(UnknownAccountTest, AnIdThatWasNeverAdded) {
    expect_unknown("ghost", {{"remove_account", {{"id", "ghost"}}}});
}

// Reading signatures is the exception: an id without an entry has none,
// whether or not it names an account.
TEST_F(UnknownAccountTest, AnIdWithoutSignaturesHasNoneEvenWhenItNamesNoAccount) {
    auto answer = twin_.invoke("get_signatures", {{"accountId", "ghost"}});
    ASSERT_TRUE(answer.ok()) << answer.error().full();
    EXPECT_EQ(*answer, Json::array());
    EXPECT_FALSE(std::filesystem::exists(twin_.state->storage.accounts_folder() / "ghost"));
}

// An account still listed in the settings and the folder map whose folder
// was removed behind the program's back: nothing acts on it, and removing
// it takes it off the list.
TEST_F(UnknownAccountTest, AnAccountWhoseFolderIsGone) {
    storage::StorageManager& storage = twin_.state->storage;
    const auto account = test::offline_account("gone");
    test::add_account(storage, account);
    storage.config.lock()->get().config.accounts.push_back(account.id);
    std::filesystem::remove_all(storage.account_dir(account.id));
    expect_unknown(account.id);

    auto removed = twin_.invoke("remove_account", {{"id", account.id}});
    ASSERT_TRUE(removed.ok()) << removed.error().full();
    EXPECT_TRUE(storage.config.lock()->get().config.accounts.empty());
    EXPECT_FALSE(storage.mapped_folder(account.id));
}

}  // namespace
}  // namespace lw
