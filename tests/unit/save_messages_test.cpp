// Saving messages to a file: the text rendering, the reflow of hard-wrapped
// lines, and the command with its dialog.
#include "app_twin.hpp"
#include "save.hpp"
#include "stored_messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lw::save {
namespace {

std::string fixture(const std::string& name) {
    return test::read_file(std::filesystem::path(LW_SOURCE_DIR) / "tests/fixtures/save" / name);
}

TEST(Reflow, JoinsHardWrappedLinesOnly) {
    const std::string sixty(60, 'x');
    const std::string fifty_four(54, 'y');
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"one line", "one line"},
        {"ends in LF\n", "ends in LF"},
        {"crlf\r\nlines\r\n", "crlf\nlines"},
        // A paragraph of a long line and its continuation becomes one line.
        {sixty + "\nand more\n\nnext", sixty + " and more\n\nnext"},
        {sixty + "\r\n" + sixty + "\r\nend\r\n", sixty + " " + sixty + " end"},
        // 54 characters or fewer end the line; characters, not bytes.
        {fifty_four + "\nnext", fifty_four + "\nnext"},
        {fifty_four + "z\nnext", fifty_four + "z next"},
        {std::string(27, 'a') + "\u00e9\u00e9" + std::string(25, 'a') + "\nnext",
         std::string(27, 'a') + "\u00e9\u00e9" + std::string(25, 'a') + "\nnext"},
        {fifty_four + "      \nnext", fifty_four + "\nnext"},
        // Quotes, blank lines, indentation and list items are never joined.
        {"> " + sixty + "\n> more", "> " + sixty + "\n> more"},
        {sixty + "\n> quoted", sixty + "\n> quoted"},
        {sixty + "\n  > quoted", sixty + "\n\t> quoted"},
        {sixty + "\n   \nnext", sixty + "\n\nnext"},
        {sixty + "\n- item", sixty + "\n- item"},
        {sixty + "\n* item", sixty + "\n* item"},
        {sixty + "\n\u2022 item", sixty + "\n\u2022 item"},
        {sixty + "\n1. first", sixty + "\n1. first"},
        {sixty + "\n12) twelfth", sixty + "\n12) twelfth"},
        {sixty + "\n2)no space", sixty + " 2)no space"},
        {sixty + "\n-no space", sixty + " -no space"},
        {sixty + "\n indented", sixty + "\n indented"},
        {sixty + "\n\tindented", sixty + "\n\tindented"},
        // Spaces: one stays, two or more become a TAB, trailing ones go.
        {"a  b", "a\tb"},
        {"a b   ", "a b"},
        {"  indented", "\tindented"},
        {" one", " one"},
        {"a\tb", "a\tb"},
        {"a     b c", "a\tb c"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(reflow_text(text), expected) << text;
}

TEST(MessageText, HeadersBodyAndWhatCannotBeRead) {
    const std::pair<std::string, std::string> cases[] = {
        {"From: Ann <ann@example.test>\r\nSubject: Hi\r\n\r\nBody\r\n\r\n",
         "From: Ann <ann@example.test>\nSubject: Hi\n\nBody\n"},
        // Empty headers write nothing, and without any no empty line follows.
        {"Date: \r\nSubject:   \r\nX-Other: x\r\n\r\nJust the body\r\n", "Just the body\n"},
        // A header block that runs straight into its body ends at the first
        // line that is no header, as the message view reads it.
        {"From: Ann <ann@example.test>\r\nSubject: no empty line\r\nbody text right away",
         "From: Ann <ann@example.test>\nSubject: no empty line\n\nbody text right away\n"},
        // Headers and an empty body read as headers only too.
        {"Subject: x\r\n\r\n", "Subject: x\r\n\r\n"},
        {"", ""},
        // Names compared without case; the first header of a name counts.
        {"SUBJECT: first\r\nsubject: second\r\nfrom: a@b\r\n\r\nx", "From: a@b\nSubject: first\n\nx\n"},
    };
    for (const auto& [raw, expected] : cases) EXPECT_EQ(message_to_text(raw, false), expected) << raw;

    // A plain part that is an attachment is not the body; an empty plain part is.
    const std::string empty_plain =
        "Subject: s\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
        "\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--b--\r\n";
    EXPECT_EQ(message_to_text(empty_plain, false), "Subject: s\n\n\n");
    const std::string only_attachment =
        "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n"
        "Content-Disposition: ATTACHMENT; filename=a.txt\r\n\r\nnot the body\r\n--b--\r\n";
    EXPECT_EQ(message_to_text(only_attachment, false), "Subject: s\n\n\n");
}

class SaveMessagesTest : public ::testing::Test {
protected:
    void SetUp() override { test::add_account(twin_.state->storage, test::offline_account("acc")); }
    std::string store(std::uint32_t uid, const std::string& raw) {
        test::store_message(twin_.state->storage, "acc:INBOX", uid, raw);
        return "acc:INBOX:" + std::to_string(uid);
    }
    Result<Json> save(Json ids, std::string format, std::string name = "saved.txt") {
        return twin_.invoke("save_messages_to_file",
                            {{"messageIds", std::move(ids)}, {"suggestedName", std::move(name)}, {"format", std::move(format)}});
    }
    std::string error_of(Json ids, std::string format) {
        auto result = save(std::move(ids), std::move(format));
        return result.ok() ? "no error: " + result->dump() : result.error().full();
    }

    test::TempDir home_;
    test::AppTwin twin_{home_};
};

TEST_F(SaveMessagesTest, TextOfASelectionEqualsTheReviewedFile) {
    Json ids = {store(1, fixture("minutes.eml")), store(2, fixture("news.eml")), store(3, fixture("attached-notes.eml"))};
    const auto target = home_ / "out" / "selection.txt";
    std::filesystem::create_directories(target.parent_path());
    twin_.app.save_answer = target;
    auto saved = save(ids, "text-reflowed");
    ASSERT_TRUE(saved.ok()) << saved.error().full();
    EXPECT_EQ(*saved, target.string());
    EXPECT_EQ(test::read_file(target), fixture("selection-reflowed.txt"));
}

TEST_F(SaveMessagesTest, FormatsSelectionsAndTheDialog) {
    const std::string crlf = "From: a@b\r\nSubject: raw\r\n\r\nline one\r\nline two\r\n";
    std::string one = store(1, crlf);
    std::string two = store(2, "Subject: two\r\n\r\n" + std::string(60, 'w') + "\r\nwrapped\r\n");
    const auto target = home_ / "saved.eml";

    // Nothing is fetched or asked before these fail; no file appears.
    twin_.app.save_answer = target;
    EXPECT_EQ(error_of(Json::array(), "text"), "Nothing selected to save");
    // A message without a local copy is fetched; nothing answers this account's server.
    EXPECT_THAT(error_of({one, "acc:INBOX:99"}, "text"), ::testing::StartsWith("Failed to connect to IMAP"));
    EXPECT_EQ(error_of({one, two}, "raw"), "A raw message file holds one message; save a selection as text");
    EXPECT_EQ(error_of({one}, "Text"), "Unknown save format: Text");
    EXPECT_EQ(error_of({one}, "text-reflow"), "Unknown save format: text-reflow");
    EXPECT_FALSE(std::filesystem::exists(target));

    ASSERT_EQ(*save({one}, "raw"), target.string());
    EXPECT_EQ(test::read_file(target), crlf);

    // A file already there is replaced.
    ASSERT_TRUE(save({two, one}, "text").ok());
    EXPECT_EQ(test::read_file(target), "Subject: two\n\n" + std::string(60, 'w') + "\r\nwrapped\n\n\n" +
                                           std::string(58, '-') + "\n\nFrom: a@b\nSubject: raw\n\nline one\r\nline two\n");
    ASSERT_TRUE(save({two}, "text-reflowed").ok());
    EXPECT_EQ(test::read_file(target), "Subject: two\n\n" + std::string(60, 'w') + " wrapped\n");

    twin_.app.save_answer.reset();
    EXPECT_EQ(*save({one}, "text", "a/b:c?.txt"), Json());
}

}  // namespace
}  // namespace lw::save
