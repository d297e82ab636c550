// Unsubscribing by mail through aiosmtpd, with the account's settings and
// the record in config.toml.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "messages/unsubscribe.hpp"
#include "peers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace lw::messages::unsubscribe {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends unsubscribe mails through an SMTP peer and checks both what the peer received and what the
// configuration holds afterwards. The fixture saves one account that points at the peer and puts
// its password in memory; each test then hands a raw message to unsubscribe(), which blocks until
// the attempt is over. Delivery is judged from the peer's message list, the record from
// recorded().
class MailtoTest : public ::testing::Test {
protected:
    void SetUp() override {
        storage::config::AccountConfig account;
        account.id = "acc-mailto";
        account.name = "Home";
        account.display_name = "Bob Example";
        account.email = "bob@example.test";
        account.protocol = "imap";
        account.outgoing = {test::peer_host, smtp_.smtp_port(), "starttls", "password", test::SmtpPeer::user()};
        // The guard lives until SetUp returns, so the calls below run with the configuration
        // locked.
        auto locked = storage().config.lock();
        ASSERT_TRUE(locked.ok());
        ASSERT_TRUE(locked->get().save_account(storage().account_dir(account.id), account).ok());
        storage().insert_folder(account.id, account.id);
        // The password as the keyring would give it, without a keyring.
        auth::remember(account.id, test::SmtpPeer::password());
    }

    storage::StorageManager& storage() { return twin_.state->storage; }

    // The account is named by the part of message_id before the colon: "acc-mailto:INBOX:7"
    // belongs to the account saved in SetUp.
    Result<UnsubscribeOutcome> unsubscribe(const std::string& message_id, const std::string& raw) {
        return runtime::block_on(unsubscribe_message(storage(), message_id, raw));
    }

    // Opens the configuration folder afresh instead of asking the running storage, so an entry
    // counts only once it has reached the disk.
    std::map<std::string, std::string> recorded() {
        return storage::config::ConfigManager::open(twin_.folders.config).value().config.unsubscribed_lists;
    }

    // Order matters: twin_ is built from home_, so home_ must come first, and it is also destroyed
    // later.
    test::UseTestCa ca_;
    test::TempDir home_;
    test::AppTwin twin_{home_};
    test::SmtpPeer smtp_;
};

// The value goes in as given, so callers supply the angle brackets. There is no
// List-Unsubscribe-Post header, which leaves mail as the way out.
std::string list_message(const std::string& list_unsubscribe) {
    return "From: News <news@lists.test>\r\nTo: bob@example.test\r\nSubject: Weekly\r\nList-Id: <weekly.lists.test>\r\n"
           "List-Unsubscribe: " + list_unsubscribe + "\r\n\r\nNews\r\n";
}

TEST_F(MailtoTest, SendsTheMethodsSubjectAndBodyAndRecordsTheList) {
    auto outcome = unsubscribe("acc-mailto:INBOX:7",
                               list_message("<mailto:leave@lists.test,other%40lists.test?subject=Un%20sub&body=Stop+it>"));
    ASSERT_TRUE(outcome.ok()) << outcome.error().full() << "\n" << smtp_.log();
    EXPECT_EQ(*outcome, (UnsubscribeOutcome{"sent", std::nullopt}));

    auto messages = smtp_.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].mail_from, "bob@example.test");
    // The comma separates two recipients, and %40 in the second is decoded to @.
    EXPECT_EQ(messages[0].rcpt_to, (std::vector<std::string>{"leave@lists.test", "other@lists.test"}));
    EXPECT_EQ(messages[0].tls, "starttls");
    EXPECT_EQ(messages[0].auth_user, "alice");
    EXPECT_THAT(messages[0].content, HasSubstr("\r\nSubject: Un sub\r\n"));
    // A plus sign is literal in a mailto URL, unlike in form data, so it must not become a space.
    EXPECT_THAT(messages[0].content, HasSubstr("Stop+it"));
    EXPECT_THAT(messages[0].content, HasSubstr("From: Bob Example <bob@example.test>"));

    auto lists = recorded();
    ASSERT_EQ(lists.count("<weekly.lists.test>"), 1u);
    EXPECT_THAT(lists.at("<weekly.lists.test>"), ::testing::EndsWith("+00:00"));
}

TEST_F(MailtoTest, DefaultSubjectAndBodyAndTheTimeIsReplaced) {
    const std::string raw = list_message("<mailto:leave@lists.test>");
    ASSERT_TRUE(unsubscribe("acc-mailto:INBOX:1", raw).ok());
    std::string first = recorded().at("<weekly.lists.test>");
    ASSERT_TRUE(unsubscribe("acc-mailto:INBOX:1", raw).ok());
    std::string second = recorded().at("<weekly.lists.test>");
    // Comparing text works because both times have the same layout and offset. The strict
    // comparison also needs a stamp fine enough to tell two quick sends apart.
    EXPECT_GT(second, first) << "a later unsubscribe replaces the time";

    auto messages = smtp_.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_THAT(messages[0].content, HasSubstr("\r\nSubject: unsubscribe\r\n"));
    EXPECT_THAT(messages[0].content, HasSubstr("This message was sent automatically to unsubscribe from your list."));
}

TEST_F(MailtoTest, FailuresRecordNothing) {
    smtp_.set_script(R"({"rules": [{"command": "RCPT", "reply": "550 5.1.1 No such list"}]})");
    const std::string raw = list_message("<mailto:leave@lists.test>");
    struct Case {
        const char* what;
        std::string message_id;
        std::string expected;
    };
    // Only the first case depends on the scripted 550; the other two fail on the message ID or the
    // account.
    const Case cases[] = {
        {"refused recipient", "acc-mailto:INBOX:1", "Failed to send the unsubscribe: "},
        {"no account part", ":INBOX:1", "Invalid message ID format"},
        {"unknown account", "nobody:INBOX:1", "Failed to load account: "},
    };
    for (const auto& c : cases) {
        auto outcome = unsubscribe(c.message_id, raw);
        ASSERT_FALSE(outcome.ok()) << c.what;
        EXPECT_THAT(outcome.error().full(), StartsWith(c.expected)) << c.what;
    }
    // One check after the loop is enough, since an entry left by any case would still be there.
    EXPECT_TRUE(recorded().empty());
}

TEST_F(MailtoTest, UnreachableServer) {
    // The account was saved with this peer's port, so stopping it now leaves the settings valid
    // but nobody answering.
    smtp_.stop();
    auto outcome = unsubscribe("acc-mailto:INBOX:1", list_message("<mailto:leave@lists.test>"));
    ASSERT_FALSE(outcome.ok());
    EXPECT_THAT(outcome.error().full(), StartsWith("Failed to connect to SMTP: "));
    EXPECT_TRUE(recorded().empty());
}

}  // namespace
}  // namespace lw::messages::unsubscribe
