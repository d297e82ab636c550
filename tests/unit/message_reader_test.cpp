// The reader's commands on the local store: header pages, opening stored
// messages and their source, with no server behind the account.
#include "app_twin.hpp"
#include "messages/reader.hpp"
#include "mbox.hpp"
#include "stored_messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace lw::messages {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the reader's commands by name through an AppTwin and compares the JSON or the error text
// that comes back. A test first puts rows and raw mail into the twin's store, then calls invoke or
// error_of, so what a command finds is what that test stored. The account "acc" is added before
// each test and has no server answering, which turns a needless network read into a connection
// error. Mail comes from note, from the fixture folder through this helper, or from strings built
// in the test.
std::string fixture(const std::string& name) {
    return test::read_file(std::filesystem::path(LW_SOURCE_DIR) / "tests/fixtures/mail" / name);
}

// Builds a short CRLF message in which n appears in the subject, the Message-ID and the body;
// note(8) has the body "Body 8." and a line end. The Date is the same for each n, so a test that
// expects a certain order cannot be getting it from that header.
std::string note(int n) {
    return fmt::format("From: Ann <ann@example.test>\r\nTo: Bob <bob@example.test>\r\nSubject: note {0}\r\n"
                       "Message-ID: <note-{0}@example.test>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nBody {0}.\r\n",
                       n);
}

// GoogleTest builds a new object of this class for each test, so rows stored or settings changed
// in one test are not there in the next.
class ReaderTest : public ::testing::Test {
protected:
    // Nothing answers its server: a read that reached for it fails to connect.
    void SetUp() override { test::add_account(storage(), test::offline_account("acc")); }

    // Returns the store inside the twin itself, so what a test writes through it is what the
    // commands read. The reference is good only while twin_ lives.
    storage::StorageManager& storage() { return twin_.state->storage; }
    Result<Json> invoke(std::string name, Json args) { return twin_.invoke(std::move(name), std::move(args)); }
    // A command that succeeds gives text starting with "no error: " and its result, so a
    // comparison with an expected error fails and shows what came back. The full text includes the
    // outer context, as in "Failed to open database: Unknown account: nobody".
    std::string error_of(std::string name, Json args) {
        auto result = invoke(std::move(name), std::move(args));
        return result.ok() ? "no error: " + result->dump() : result.error().full();
    }

    // Must stay above twin_: members are built in the order they are declared and destroyed in
    // reverse, so the folder exists before the twin uses it and is still there while the twin
    // shuts down.
    test::TempDir home_;
    test::AppTwin twin_{home_};
};

TEST_F(ReaderTest, HeaderPagesNewestFirstFromTheLocalStore) {
    // The last argument says whether the mail itself is stored beside the row, so only uids 2 and
    // 4 have a local copy. The pages below still list all five, since a header line needs just the
    // row.
    for (int uid = 1; uid <= 5; ++uid) test::store_message(storage(), "acc:INBOX", uid, note(uid), uid % 2 == 0);
    // A message in a second mailbox of the same account; it must not turn up in the pages of
    // INBOX.
    test::store_message(storage(), "acc:Archive", 6, note(6));

    // A lambda that returns a value cannot use ASSERT_TRUE, which leaves by a plain return. It
    // uses EXPECT_TRUE and checks ok() again before reading the page, so a failed call gives an
    // empty list.
    auto ids = [&](std::string mailbox, std::uint64_t offset, std::uint64_t limit) {
        auto page = invoke("get_message_headers", {{"mailboxId", mailbox}, {"offset", offset}, {"limit", limit}});
        EXPECT_TRUE(page.ok()) << page.error().full();
        std::vector<std::string> out;
        if (page.ok())
            for (const Json& line : *page) out.push_back(line.at("id"));
        return out;
    };
    using Ids = std::vector<std::string>;
    // The list stands in parentheses because the preprocessor would otherwise split the macro's
    // arguments at the commas between the braces.
    EXPECT_EQ(ids("acc:INBOX", 0, 50), (Ids{"acc:INBOX:5", "acc:INBOX:4", "acc:INBOX:3", "acc:INBOX:2", "acc:INBOX:1"}));
    // Offset 1 skips uid 5 and limit 2 then takes uids 4 and 3.
    EXPECT_EQ(ids("acc:INBOX", 1, 2), (Ids{"acc:INBOX:4", "acc:INBOX:3"}));
    // An offset equal to the number of messages gives an empty page, not an error; so does a limit
    // of 0.
    EXPECT_EQ(ids("acc:INBOX", 5, 50), Ids{});
    EXPECT_EQ(ids("acc:INBOX", 0, 0), Ids{});
    EXPECT_EQ(ids("acc:Archive", 0, 50), Ids{"acc:Archive:6"});
    // An id without a colon opens that account's database and lists no mailbox.
    EXPECT_EQ(ids("acc", 0, 50), Ids{});
    // Both numbers are 2^40, or 1099511627776, more than 32 bits hold. They are accepted as
    // arguments and lead past the end of the list.
    EXPECT_EQ(ids("acc:INBOX", std::uint64_t(1) << 40, std::uint64_t(1) << 40), Ids{});

    // In the order 5, 4, 3, 2, 1 offset 4 is the last line, uid 1, hence the subject "note 1".
    auto page = invoke("get_message_headers", {{"mailboxId", "acc:INBOX"}, {"offset", 4}, {"limit", 1}});
    ASSERT_TRUE(page.ok());
    EXPECT_EQ((*page)[0].at("from"), Json::parse(R"([{"name":"Ann","email":"ann@example.test"}])"));
    EXPECT_EQ((*page)[0].at("subject"), "note 1");
}

// The account is what stands before the first colon, here "../../x". Each command has to refuse it
// before touching the disk. The outer text differs by what a command needs first: the account's
// database or the account's settings.
TEST_F(ReaderTest, IdsOfUnknownAccountsAreRefusedAndNoFolderIsMade) {
    // Where "../../x" would lead from a folder two levels below home_.
    const std::filesystem::path outside = home_ / "x";
    EXPECT_EQ(error_of("get_message_headers", {{"mailboxId", "../../x:INBOX"}, {"offset", 0}, {"limit", 10}}),
              "Failed to open database: Unknown account: ../../x");
    EXPECT_EQ(error_of("get_message", {{"messageId", "../../x:INBOX:1"}}),
              "Failed to open database: Unknown account: ../../x");
    EXPECT_EQ(error_of("get_message_source", {{"messageId", "../../x:INBOX:1"}}),
              "Failed to load account: Unknown account: ../../x");
    // An ordinary name without dots is refused too: what counts is that the account is unknown,
    // not how its id is spelled.
    EXPECT_EQ(error_of("get_message_headers", {{"mailboxId", "nobody:INBOX"}, {"offset", 0}, {"limit", 10}}),
              "Failed to open database: Unknown account: nobody");
    EXPECT_EQ(error_of("mark_message_read", {{"messageId", "../../x:INBOX:1"}, {"read", true}}),
              "Failed to open database: Unknown account: ../../x");
    EXPECT_EQ(error_of("mark_mailbox_read", {{"mailboxId", "../../x:INBOX"}}),
              "Failed to open database: Unknown account: ../../x");
    EXPECT_EQ(error_of("set_message_status", {{"messageId", "../../x:INBOX:1"}, {"seen", true}}),
              "Failed to open database: Unknown account: ../../x");
    EXPECT_EQ(error_of("toggle_message_flag", {{"messageId", "../../x:INBOX:1"}, {"flagged", true}}),
              "Failed to open database: Unknown account: ../../x");
    EXPECT_EQ(error_of("delete_message", {{"messageId", "../../x:INBOX:1"}}),
              "Failed to load account: Unknown account: ../../x");
    EXPECT_EQ(error_of("move_message", {{"messageId", "../../x:INBOX:1"}, {"targetMailboxId", "../../x:Trash"}}),
              "Failed to load account: Unknown account: ../../x");
    // Checked after all the commands have run, so a folder made by one of them at some point would
    // still show here.
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_FALSE(std::filesystem::exists(storage().accounts_folder() / "nobody"));
}

// A missing argument and one of the wrong type start with the same error text. Only the start is
// compared, which leaves the detail after it free to differ.
TEST_F(ReaderTest, ArgumentsAreRequired) {
    EXPECT_THAT(error_of("get_message_headers", {{"mailboxId", "acc:INBOX"}, {"limit", 10}}),
                StartsWith("invalid args `offset` for command `get_message_headers`"));
    // The text "0" is not converted to the number 0.
    EXPECT_THAT(error_of("get_message_headers", {{"mailboxId", "acc:INBOX"}, {"offset", "0"}, {"limit", 10}}),
                StartsWith("invalid args `offset` for command `get_message_headers`"));
}

TEST_F(ReaderTest, OpensAStoredListMessageWithItsOfferAndMarksNothing) {
    // The stored row is kept so that it can be compared with the database once the message has
    // been opened.
    auto row = test::store_message(storage(), "acc:INBOX", 3, fixture("list_one_click.eml"));
    // The row is found by the whole id: "acc:INBOX:+3" names no row.
    EXPECT_EQ(error_of("get_message", {{"messageId", "acc:INBOX:+3"}}), "Message not found in database");
    auto opened = invoke("get_message", {{"messageId", "acc:INBOX:3"}});
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    const Json& m = *opened;
    EXPECT_EQ(m.at("id"), "acc:INBOX:3");
    EXPECT_EQ(m.at("accountId"), "acc");
    EXPECT_EQ(m.at("mailboxId"), "acc:INBOX");
    EXPECT_EQ(m.at("subject"), "Weekly news");
    EXPECT_EQ(m.at("from"), Json::parse(R"([{"name":"News","email":"news@lists.example.test"}])"));
    EXPECT_EQ(m.at("to"), Json::parse(R"([{"name":"Bob","email":"bob@example.test"}])"));
    EXPECT_EQ(m.at("cc"), Json::array());
    EXPECT_EQ(m.at("textBody"), "This week's news.\n");
    EXPECT_EQ(m.at("headers"), Json::object());
    EXPECT_EQ(m.at("seen"), false);
    EXPECT_EQ(m.at("signatureInfo"), nullptr);
    EXPECT_EQ(m.at("encryptionInfo"), nullptr);
    // The offer is there although the list was never left: unsubscribedAt is null as long as the
    // config has no entry for it.
    EXPECT_EQ(m.at("unsubscribe"),
              Json::parse(R"({"kind":"one-click","target":"lists.example.test","unsubscribedAt":null})"));
    // Collects the keys in the order the object holds them. The expected order is not
    // alphabetical, so this needs a Json type that keeps insertion order, and a new field has to
    // be added here at its place.
    std::vector<std::string> keys;
    for (const auto& [key, value] : m.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "messageId", "accountId", "mailboxId", "from", "to", "cc", "bcc",
                                              "replyTo", "subject", "date", "textBody", "htmlBody", "attachments",
                                              "seen", "flagged", "answered", "signatureInfo", "encryptionInfo",
                                              "headers", "unsubscribe"}));

    auto database = storage().open_database("acc");
    ASSERT_TRUE(database.ok());
    auto after = database->get_message("acc:INBOX:3");
    ASSERT_TRUE(after.ok() && *after);
    // Compares the whole row, so opening a message may change neither the seen flag nor another
    // compared column.
    EXPECT_EQ(**after, row);
}

TEST_F(ReaderTest, TheOfferCarriesWhenTheListWasLeft) {
    test::store_message(storage(), "acc:INBOX", 3, fixture("list_one_click.eml"));
    {
        // The block ends the lock before the command runs, because the command needs this same
        // config to fill in unsubscribedAt.
        auto locked = storage().config.lock();
        ASSERT_TRUE(locked.ok());
        // The key is the list's name followed by its id in angle brackets and must match what the
        // command looks up for the message. The time comes back as the same text.
        locked->get().config.unsubscribed_lists["Weekly News <weekly.lists.example.test>"] = "2026-12-01T10:00:00+00:00";
    }
    auto opened = invoke("get_message", {{"messageId", "acc:INBOX:3"}});
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    EXPECT_EQ(opened->at("unsubscribe").at("unsubscribedAt"), "2026-12-01T10:00:00+00:00");
}

// Messages real programs wrote, stored with a row a server described as
// empty (no subject, date or sender, as some servers answer for a message
// they cannot parse): opened, each shows its own text, sender, subject and
// date.
// Each body the message has is sent once: a message in HTML alone comes
// without a plain text made from its HTML (the window shows the HTML), a
// plain one with the HTML the window shows made from its text.
TEST_F(ReaderTest, BodiesAsTheMessageHasThem) {
    // The expected bodies are Json and not strings so that nullptr can stand for a body the
    // message does not have.
    struct Shape {
        const char* label;
        std::string body;  // from Content-Type on
        Json text;
        Json html;
    };
    // The line end belongs to the body. In the alternative case another CRLF follows it, and that
    // one belongs to the boundary, so the HTML keeps its own. The plain part there has a single
    // CRLF before the boundary and comes out without one.
    const std::string html = "<table><tr><td style=\"padding:4px\"><p>Caf\xC3\xA9 &amp; <b>concert</b></p></td></tr></table>\r\n";
    const Shape shapes[] = {
        {"HTML alone", "Content-Type: text/html; charset=utf-8\r\n\r\n" + html, nullptr, html},
        {"HTML alone, quoted-printable",
         "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "<table><tr><td style=3D\"padding:4px\"><p>Caf=C3=A9 &amp; <b>con=\r\ncert</b></p></td></tr></table>\r\n",
         nullptr, html},
        {"alternative",
         "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
         "Cafe & concert\r\n--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n--b--\r\n",
         "Cafe & concert", html},
        {"plain text alone", "Content-Type: text/plain\r\n\r\nCafe & <concert>\r\n", "Cafe & <concert>\r\n",
         "<div>Cafe &amp; &lt;concert&gt;<br>\n</div>"},
    };
    // Raised before each use, so the messages get uids from 41 on and no two share a row.
    std::uint32_t uid = 40;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.label);
        std::string raw = "From: Ann <ann@example.test>\r\nSubject: bodies\r\nMIME-Version: 1.0\r\n" + shape.body;
        auto row = test::store_message(storage(), "acc:INBOX", ++uid, raw);
        auto opened = invoke("get_message", {{"messageId", row.id}});
        ASSERT_TRUE(opened.ok()) << opened.error().full();
        EXPECT_EQ(opened->at("textBody"), shape.text);
        EXPECT_EQ(opened->at("htmlBody"), shape.html);
    }
}

TEST_F(ReaderTest, DamagedMessagesOpenWithTheirOwnHeaders) {
    struct Shape {
        const char* label;
        std::string raw;
        std::string text;
        std::string from_name;
        std::string subject;
    };
    // The reader returns this text as it stands, with the sender's offset of -0600 and no
    // conversion to UTC.
    const std::string date = "Tue, 14 Nov 2023 22:13:20 -0600";
    const std::string head = "From: Ann <ann@example.test>\r\nDate: " + date + "\r\n";
    // Bytes that contradict their label are read by what they are: C3 B6 is valid UTF-8 and gives
    // ö, while a lone F6 is not and gives ö as windows-1252. Text labelled base64 that is not
    // base64 is shown unchanged.
    const Shape shapes[] = {
        {"us-ascii label over UTF-8",
         head + "Subject: Drachen\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nDrachenk\xC3\xB6pfe\r\n",
         "Drachenköpfe\r\n", "Ann", "Drachen"},
        {"us-ascii label over windows-1252, subject too",
         head + "Subject: =?us-ascii?Q?K=F6pfe?=\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nK\xF6pfe\r\n",
         "Köpfe\r\n", "Ann", "Köpfe"},
        {"base64 label over plain text",
         head + "Subject: relayed\r\nContent-Transfer-Encoding: base64\r\n\r\nHi Bob,\r\nsee you at noon.\r\n",
         "Hi Bob,\r\nsee you at noon.\r\n", "Ann", "relayed"},
        {"first header line starts with a space",
         " Received: from mx.example.test\r\n" + head + "Subject: spaced\r\n\r\nThe text.\r\n", "The text.\r\n",
         "Ann", "spaced"},
        {"a Content-Type that names no type", head + "Subject: typed\r\nContent-Type: <html>\r\n\r\nThe text.\r\n",
         "The text.\r\n", "Ann", "typed"},
        {"a sender in windows-1252", "From: Andr\xE9 <ann@example.test>\r\nDate: " + date + "\r\nSubject: x\r\n\r\ny\r\n",
         "y\r\n", "André", "x"},
    };
    std::uint32_t uid = 20;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.label);
        storage::MessageRecord row = test::row_for("acc:INBOX", ++uid, shape.raw);
        // Blanks what row_for took from the message, so the subject, date and sender expected
        // below can only come from the stored mail.
        row.subject = "";
        row.date = std::nullopt;
        row.from_name = row.from_email = std::nullopt;
        // The steps of storing are done by hand here, because the row has to be blanked before it
        // reaches the database.
        auto at = mbox::append_message_at(storage().mbox_path("acc:INBOX"), "", time::now(), shape.raw);
        ASSERT_TRUE(at.ok());
        // Offset and length tie the row to its bytes in the mbox file; they are known only after
        // the append, so the row is stored last.
        row.mbox_offset = std::int64_t(at->offset);
        row.mbox_length = std::int64_t(at->length);
        test::store_rows(storage(), "acc", std::span(&row, 1));

        auto opened = invoke("get_message", {{"messageId", row.id}});
        ASSERT_TRUE(opened.ok()) << opened.error().full();
        EXPECT_EQ(opened->at("textBody"), shape.text);
        EXPECT_EQ(opened->at("from"), (Json::array({{{"name", shape.from_name}, {"email", "ann@example.test"}}})));
        EXPECT_EQ(opened->at("subject"), shape.subject);
        EXPECT_EQ(opened->at("date"), date);
        EXPECT_EQ(opened->at("attachments"), Json::array());
    }
}

// The account ends at the first colon and the uid starts after the last, so "acc:Lists:rust:8" is
// uid 8 in the path "Lists:rust".
TEST_F(ReaderTest, AMailboxPathWithColonsOpens) {
    test::store_message(storage(), "acc:Lists:rust", 8, note(8));
    auto opened = invoke("get_message", {{"messageId", "acc:Lists:rust:8"}});
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    EXPECT_EQ(opened->at("mailboxId"), "acc:Lists:rust");
    EXPECT_EQ(opened->at("textBody"), "Body 8.\r\n");
    auto source = invoke("get_message_source", {{"messageId", "acc:Lists:rust:8"}});
    ASSERT_TRUE(source.ok()) << source.error().full();
    EXPECT_EQ(*source, note(8));
}

TEST_F(ReaderTest, Failures) {
    test::store_message(storage(), "acc:INBOX", 1, note(1));
    test::store_message(storage(), "acc:INBOX", 2, note(2), false);
    // Removed after both rows are stored. Uid 1 now points to a file that is gone, while uid 2
    // never had a local copy, and the two must fail in different ways.
    std::filesystem::remove(storage().mbox_path("acc:INBOX"));

    struct Case {
        std::string command;
        std::string id;
        std::string error;  // the start of the error text
    };
    // The two commands word a failed connection differently, so their texts are not
    // interchangeable. An empty account, as in ":INBOX:1", counts as a format error.
    const Case cases[] = {
        {"get_message", "acc:INBOX", "Invalid message ID format"},
        {"get_message", "acc:INBOX:x", "Invalid UID in message ID"},
        {"get_message", "acc:INBOX:99", "Message not found in database"},
        // The local copy is gone: reported, and the server is not asked.
        {"get_message", "acc:INBOX:1", "Failed to read the stored message: "},
        // No local copy: the server is asked, and it is not there.
        {"get_message", "acc:INBOX:2", "Failed to connect: "},
        {"get_message_source", ":INBOX:1", "Invalid message ID format"},
        {"get_message_source", "acc:INBOX", "Invalid message ID format"},
        {"get_message_source", "acc:INBOX:1", "Failed to read the stored message: "},
        {"get_message_source", "acc:INBOX:2", "Failed to connect to IMAP: "},
        {"get_message_source", "acc:INBOX:x", "Invalid UID in message ID"},
    };
    for (const Case& c : cases)
        EXPECT_THAT(error_of(c.command, {{"messageId", c.id}}), StartsWith(c.error)) << c.command << " " << c.id;
}

TEST_F(ReaderTest, SourceReplacesBytesThatAreNotUtf8) {
    // A hex escape in C++ takes in all hex digits that follow. Here a space and an "m" end the two
    // escapes; a letter from a to f in their place would become part of the number.
    test::store_message(storage(), "acc:INBOX", 4,
                        "From: a@example.test\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
                        "Content-Transfer-Encoding: 8bit\r\n\r\nCaf\xe9 cr\xe8me\r\n");
    auto source = invoke("get_message_source", {{"messageId", "acc:INBOX:4"}});
    ASSERT_TRUE(source.ok()) << source.error().full();
    // E9 and E8 are not valid UTF-8 where they stand, so each becomes U+FFFD, written EF BF BD.
    // The source is given without regard to the charset the message names.
    EXPECT_THAT(source->get<std::string>(), HasSubstr("Caf\xEF\xBF\xBD cr\xEF\xBF\xBDme\r\n"));

    // The reader converts the charset instead.
    auto opened = invoke("get_message", {{"messageId", "acc:INBOX:4"}});
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    EXPECT_EQ(opened->at("textBody"), "Café crème\r\n");
}

}  // namespace
}  // namespace lw::messages
