// The guard and unsubscribe commands through the invoke handler, on the real
// application state.
#include "app_twin.hpp"
#include "mbox.hpp"
#include "storage/database/database.hpp"
#include "stored_messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lw::test {
namespace {

// GoogleTest builds a new fixture for each test, so every test starts from its own folder and its
// own application state. That is why the training test can expect the first answer to be 1.
class GuardInvoke : public ::testing::Test {
protected:
    // Must stay declared before the twin: members are built in this order and destroyed in
    // reverse, so the folder is there when the twin is built from it and outlasts it.
    TempDir home;
    AppTwin twin{home};
};

// The answer is compared as dumped text, which pins the order of the keys as well as their values.
// The three hits are the word "idiot", the capitals and the doubled exclamation mark; together
// they give level 2.
TEST_F(GuardInvoke, CheckMood) {
    auto answer = twin.invoke("check_mood", {{"text", "You are an IDIOT!!"}});
    ASSERT_TRUE(answer.ok()) << answer.error().full();
    EXPECT_EQ(answer->dump(), R"({"level":2,"hits":3,"terms":["idiot","shouting","!!"]})");
    // An empty argument object must be refused by name before the command runs, with the key and
    // the command both in the message.
    auto missing = twin.invoke("check_mood", Json::object());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().full(),
              "invalid args `text` for command `check_mood`: command check_mood missing required key text");
}

// Links cross the boundary as arrays of two texts, shown text first. The first pair hides a
// numeric address behind words and is reported; the second shows the host it goes to and is left
// out.
TEST_F(GuardInvoke, ScanLinks) {
    auto answer = twin.invoke("scan_links", {{"links", Json::array({Json::array({"Click here", "http://10.1.2.3/x"}),
                                                                    Json::array({"a.test", "https://a.test"})})}});
    ASSERT_TRUE(answer.ok()) << answer.error().full();
    EXPECT_EQ(answer->dump(),
              R"([{"displayed":"Click here","actual":"http://10.1.2.3/x","reason":"links to the numeric address 10.1.2.3"}])");
    EXPECT_EQ(twin.invoke("scan_links", {{"links", Json::array()}})->dump(), "[]");
    // One text, three texts, and a number in place of a text: each must fail while the arguments
    // are read, so the error names `links` and not the scan.
    for (const Json& bad : {Json::array({Json::array({"only one"})}), Json::array({Json::array({"a", "b", "c"})}),
                            Json::array({Json::array({"a", 1})})}) {
        auto refused = twin.invoke("scan_links", {{"links", bad}});
        ASSERT_FALSE(refused.ok()) << bad.dump();
        EXPECT_TRUE(refused.error().full().starts_with("invalid args `links` for command `scan_links`: "))
            << refused.error().full();
    }
}

// "cheap" stands twice in the text but counts once per message, so two trainings give it 2 and not
// 4. Each answer is the number of messages learned so far, spam and other mail together, hence 3
// after the last one.
TEST_F(GuardInvoke, TrainSpamTwiceRaisesCountsByTwo) {
    const Json args = {{"text", "Cheap pills, cheap WATCHES"}, {"isSpam", true}};
    auto first = twin.invoke("train_spam", args);
    ASSERT_TRUE(first.ok()) << first.error().full();
    EXPECT_EQ(*first, Json(1));
    EXPECT_EQ(*twin.invoke("train_spam", args), Json(2));
    EXPECT_EQ(*twin.invoke("train_spam", {{"text", "lunch at noon"}, {"isSpam", false}}), Json(3));

    // Opened again from the folder, so the counts checked are those that reached the disk. "at" is
    // missing from the second map because a token needs three bytes or more.
    auto reread = storage::config::ConfigManager::open(twin.folders.config).value().config.spam_model;
    EXPECT_EQ(reread.spam_counts, (std::map<std::string, uint32_t>{{"cheap", 2}, {"pills", 2}, {"watches", 2}}));
    EXPECT_EQ(reread.ham_counts, (std::map<std::string, uint32_t>{{"lunch", 1}, {"noon", 1}}));
    EXPECT_EQ(reread.spam_messages, 2u);
    EXPECT_EQ(reread.ham_messages, 1u);

    // A text is not turned into a boolean: "yes" is refused as a bad argument.
    auto wrong = twin.invoke("train_spam", {{"text", "x"}, {"isSpam", "yes"}});
    ASSERT_FALSE(wrong.ok());
    EXPECT_TRUE(wrong.error().full().starts_with("invalid args `isSpam` for command `train_spam`: "));
}

TEST_F(GuardInvoke, UnsubscribeFromAStoredMessage) {
    const std::string account = "acc1";
    const std::string mailbox = account + ":INBOX";
    auto& storage = twin.state->storage;
    add_account(storage, offline_account(account));
    // Puts a message where the command looks for it: the raw bytes go into the mbox file first,
    // because the database record needs the offset and length that the append returns. The id is
    // the mailbox id and the uid, such as "acc1:INBOX:1".
    auto stored = [&](uint32_t uid, const std::string& raw) {
        auto location = mbox::append_message_at(storage.mbox_path(mailbox), "news@l.test", time::now(), raw);
        ASSERT_TRUE(location.ok()) << location.error().full();
        storage::MessageRecord record;
        record.account_id = account;
        record.mailbox_id = mailbox;
        record.uid = uid;
        record.id = mailbox + ":" + std::to_string(uid);
        record.mbox_offset = int64_t(location->offset);
        record.mbox_length = int64_t(location->length);
        auto database = storage.open_database(account);
        ASSERT_TRUE(database.ok()) << database.error().full();
        ASSERT_TRUE(database->upsert_message(record).ok());
    };
    stored(1, "From: news@l.test\r\nList-Unsubscribe: <https://l.test/leave?u=1>\r\nSubject: x\r\n\r\nHi\r\n");
    stored(2, "From: news@l.test\r\nSubject: no list\r\n\r\nHi\r\n");

    // The header of message 1 offers a web address alone, so the command hands that address back
    // for a browser to open.
    auto browser = twin.invoke("unsubscribe_from_list", {{"messageId", mailbox + ":1"}});
    ASSERT_TRUE(browser.ok()) << browser.error().full();
    EXPECT_EQ(browser->dump(), R"({"status":"browser","url":"https://l.test/leave?u=1"})");
    EXPECT_TRUE(storage.config.lock().value()->config.unsubscribed_lists.empty()) << "a web page is not recorded";

    // Each id fails at a different stage: message 2 is stored but has no List-Unsubscribe header,
    // the second id has an empty account part, and uid 9 was never stored.
    const std::pair<std::string, std::string> failures[] = {
        {mailbox + ":2", "This message doesn't say how to unsubscribe"},
        {":INBOX:1", "Invalid message ID format"},
        // Not stored here: asked of the server, which does not answer.
        {mailbox + ":9", "Failed to connect to IMAP: "},
    };
    for (const auto& [id, text] : failures) {
        auto answer = twin.invoke("unsubscribe_from_list", {{"messageId", id}});
        ASSERT_FALSE(answer.ok()) << id;
        // Compared by its start, since the text that follows the colon of the connection error
        // comes from the failed attempt itself.
        EXPECT_THAT(answer.error().full(), ::testing::StartsWith(text));
    }
}

}  // namespace
}  // namespace lw::test
