// Message ids, header lines made from stored rows, and messages read for
// the reader: addresses, bodies and attachments.
#include "base64.hpp"
#include "mailboxes/special.hpp"
#include "messages/ids.hpp"
#include "messages/records.hpp"
#include "read_message.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

namespace lw::messages {
namespace {

// Checks the steps between stored data and the reader by calling their functions directly, with no
// command around them. Ids are split and put together again, a row is turned into the JSON of a
// header line, and raw mail goes through mail::read_message, whose result extract_addresses and
// attachments_of turn into what the reader shows. Row tests start from full_row and change one
// column; mail tests build their message in place or load it from the fixture folder. The test of
// account folders works on a real store in a temporary folder.
std::string records_fixture(const std::string& name) {
    return test::read_file(std::filesystem::path(LW_SOURCE_DIR) / "tests/fixtures/mail" / name);
}

TEST(MessageIds, AccountAtTheFirstColonAndUidAtTheLast) {
    // A case without a parsed value expects the parse to fail with exactly the given error;
    // otherwise error stays empty and is not looked at.
    struct Case {
        std::string id;
        std::optional<MessageId> parsed;
        std::string error;
    };
    // An id needs two colons: "acc:INBOX" has one and fails on its format before a uid is looked
    // for. In "acc:Projects:2026:7" the first colon ends the account and the last starts the uid,
    // leaving "Projects:2026". The uid is a 32-bit number, so 4294967295 passes and 4294967296
    // does not. A leading plus is accepted, a minus or a space is not, and an empty path is let
    // through.
    const Case cases[] = {
        {"acc:INBOX:12", MessageId{"acc", "INBOX", 12}, ""},
        {"acc:INBOX:+12", MessageId{"acc", "INBOX", 12}, ""},
        {"acc:INBOX:0", MessageId{"acc", "INBOX", 0}, ""},
        {"acc:INBOX:4294967295", MessageId{"acc", "INBOX", 4294967295u}, ""},
        {"acc:Projects:2026:7", MessageId{"acc", "Projects:2026", 7}, ""},
        {"acc:INBOX:12:3", MessageId{"acc", "INBOX:12", 3}, ""},
        {"acc::5", MessageId{"acc", "", 5}, ""},
        {"acc:INBOX", std::nullopt, "Invalid message ID format"},
        {"acc", std::nullopt, "Invalid message ID format"},
        {"", std::nullopt, "Invalid message ID format"},
        {"acc:INBOX:12x", std::nullopt, "Invalid UID in message ID"},
        {"acc:INBOX:4294967296", std::nullopt, "Invalid UID in message ID"},
        {"acc:INBOX:", std::nullopt, "Invalid UID in message ID"},
        {"acc:INBOX:+", std::nullopt, "Invalid UID in message ID"},
        {"acc:INBOX:-1", std::nullopt, "Invalid UID in message ID"},
        {"acc:INBOX: 1", std::nullopt, "Invalid UID in message ID"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_message_id(c.id);
        if (c.parsed) {
            // Stops the test here on a failed parse, because the next line reads the value.
            ASSERT_TRUE(parsed.ok()) << c.id << ": " << parsed.error().full();
            EXPECT_EQ(*parsed, *c.parsed) << c.id;
        } else {
            ASSERT_FALSE(parsed.ok()) << c.id;
            EXPECT_EQ(parsed.error().full(), c.error) << c.id;
        }
    }
    // Joins account and path with a colon again and leaves the uid out, which undoes the split
    // even when the path holds a colon.
    EXPECT_EQ((MessageId{"acc", "Projects:2026", 7}).mailbox_id(), "acc:Projects:2026");
}

// Unlike a message id, a mailbox id has no uid at its end, so all that follows the first colon is
// the path. Without a colon there is no path and the id is refused.
TEST(MessageIds, MailboxIdsMustNameTheirAccount) {
    auto parsed = parse_mailbox_id_strict("acc:Lists:rust");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->account, "acc");
    EXPECT_EQ(parsed->path, "Lists:rust");
    EXPECT_EQ(parse_mailbox_id_strict("acc").error().full(), "Invalid mailbox ID format");
}

TEST(MessageIds, OnlyMappedAccountsAreFoundWhateverFolderTheIdSpells) {
    test::TempDir dir;
    auto config = storage::config::ConfigManager::open(dir / "config");
    ASSERT_TRUE(config.ok());
    // The config is moved into the store, so the local variable must not be used from here on.
    storage::StorageManager storage(dir / "config", dir / "data", std::move(*config));
    // Adds only the mapping from account id to folder name. An account is known when it has both
    // the mapping and the folder, and the next check runs between the two.
    storage.insert_folder("acc", "acc");
    // Mapped, but its folder is not there (yet, or any more).
    EXPECT_EQ(mailboxes::known_account_dir(storage, "acc").error().full(), "Unknown account: acc");
    // Creating the folder is all that changes between the failing check above and the passing one
    // below.
    std::filesystem::create_directories(storage.account_dir("acc"));
    EXPECT_TRUE(mailboxes::known_account_dir(storage, "acc").ok());
    // Joined to a path, these would name the parent folder, the folder of all accounts or a place
    // further out. None is in the mapping, and the error repeats the id as given.
    for (std::string id : {"../../x", "..", "acc/..", "other", ""}) {
        auto found = mailboxes::known_account_dir(storage, id);
        ASSERT_FALSE(found.ok()) << id;
        EXPECT_EQ(found.error().full(), "Unknown account: " + id);
        // Opening a database is the step that could create a folder, so it is tried for each id
        // before the folders are counted.
        EXPECT_FALSE(open_account_database(storage, id).ok()) << id;
    }
    // No folder was made from an id: the data folder holds acc's alone.
    EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(dir / "data"),
                            std::filesystem::recursive_directory_iterator()),
              2);
    // From a folder directly inside data, "../../x" goes up twice and ends here, beside data.
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

// A row with nearly all columns filled, each with a value that can be told apart in the result.
// The answered, forwarded and encrypted flags keep their defaults, and the header line is expected
// to show them as false.
storage::MessageRecord full_row() {
    storage::MessageRecord r;
    r.id = "acc:INBOX:9";
    r.account_id = "acc";
    r.mailbox_id = "acc:INBOX";
    r.uid = 9;
    r.message_id = "m9@example.test";
    r.in_reply_to = "<m8@example.test>";
    r.references_header = "<m7@example.test> <m8@example.test>";
    r.from_name = "Ann";
    r.from_email = "ann@example.test";
    r.to_addresses = R"([{"name":"Bob","email":"bob@example.test"},{"name":null,"email":"c@example.test"}])";
    // The header line has no field for this column, nor for uid, date_timestamp or the mbox
    // position. They are set all the same, so a conversion that began to send one of them would
    // break the comparison of the whole line.
    r.cc_addresses = R"([{"name":null,"email":"cc@example.test"}])";
    r.subject = "Hello";
    r.date = "Tue, 15 Dec 2026 09:30:00 +0100";
    // The same moment as the date above: 09:30 at +0100 is 08:30 UTC on 15 December 2026.
    r.date_timestamp = 1797323400;
    r.size = 1234;
    r.seen = true;
    r.flagged = true;
    r.redirected = true;
    r.priority = 1;
    r.snippet = "Hi Bob";
    r.list_id = "<l.example.test>";
    r.list_unsubscribe = "<mailto:leave@l.example.test>";
    r.delivered_to = "bob@example.test";
    r.auth_results = "mx; dkim=pass";
    r.return_path = "<ann@example.test>";
    r.has_attachments = true;
    r.is_signed = true;
    r.mbox_offset = 10;
    r.mbox_length = 20;
    return r;
}

TEST(MessageHeaderLines, EveryFieldInOrderFromTheRow) {
    Json json = message_record_to_header(full_row());
    const Json expected = Json::parse(R"({
        "id": "acc:INBOX:9", "messageId": "m9@example.test", "accountId": "acc", "mailboxId": "acc:INBOX",
        "from": [{"name": "Ann", "email": "ann@example.test"}],
        "to": [{"name": "Bob", "email": "bob@example.test"}, {"name": null, "email": "c@example.test"}],
        "subject": "Hello", "date": "Tue, 15 Dec 2026 09:30:00 +0100",
        "inReplyTo": "<m8@example.test>", "references": "<m7@example.test> <m8@example.test>",
        "listId": "<l.example.test>", "listUnsubscribe": "<mailto:leave@l.example.test>",
        "deliveredTo": "bob@example.test", "authResults": "mx; dkim=pass", "returnPath": "<ann@example.test>",
        "seen": true, "flagged": true, "answered": false, "forwarded": false, "redirected": true,
        "priority": 1, "size": 1234, "hasAttachments": true, "encrypted": false, "signed": true,
        "snippet": "Hi Bob"})");
    // Comparing the dumped text makes the order of the keys count as well as their values.
    EXPECT_EQ(json.dump(), expected.dump());
}

TEST(MessageHeaderLines, MissingAndOutOfRangeColumns) {
    struct Case {
        std::string name;
        // Spoils one column of a full row, so a wrong result can be traced to that column alone.
        std::function<void(storage::MessageRecord&)> change;
        std::string key;
        Json expected;
    };
    // Numbers outside their range become null and are not cut to fit: priority goes up to 255 and
    // size up to 4294967295. Recipients that are not a JSON list give an empty list, not an error.
    // What is missing differs by field: the subject and message id become empty strings, the
    // snippet and priority null.
    const Case cases[] = {
        {"no sender address", [](auto& r) { r.from_email.reset(); }, "from", Json::array()},
        {"sender address without a name",
         [](auto& r) { r.from_name.reset(); },
         "from",
         Json::parse(R"([{"name":null,"email":"ann@example.test"}])")},
        {"priority 300", [](auto& r) { r.priority = 300; }, "priority", nullptr},
        {"priority -1", [](auto& r) { r.priority = -1; }, "priority", nullptr},
        {"priority 255", [](auto& r) { r.priority = 255; }, "priority", 255},
        {"priority null", [](auto& r) { r.priority.reset(); }, "priority", nullptr},
        {"size above 32 bits", [](auto& r) { r.size = 4294967296; }, "size", nullptr},
        {"size 4294967295", [](auto& r) { r.size = 4294967295; }, "size", 4294967295u},
        {"negative size", [](auto& r) { r.size = -5; }, "size", nullptr},
        {"recipients not JSON", [](auto& r) { r.to_addresses = "bob@example.test"; }, "to", Json::array()},
        {"recipients not a list", [](auto& r) { r.to_addresses = R"({"email":"x"})"; }, "to", Json::array()},
        {"recipients null", [](auto& r) { r.to_addresses.reset(); }, "to", Json::array()},
        {"no subject", [](auto& r) { r.subject.reset(); }, "subject", ""},
        {"no message id", [](auto& r) { r.message_id.reset(); }, "messageId", ""},
        {"no snippet", [](auto& r) { r.snippet.reset(); }, "snippet", nullptr},
    };
    for (const Case& c : cases) {
        // Each case starts from a new row, so the changes do not add up.
        auto row = full_row();
        c.change(row);
        Json json = message_record_to_header(row);
        // at() throws when the key is absent, so a case that expects null also proves that the
        // field is still sent.
        EXPECT_EQ(json.at(c.key), c.expected) << c.name;
    }
}

// A group is a named list of mailboxes inside an address header. Its members come out in order as
// if they stood there alone, and the group's own name gives no entry.
TEST(ReadMessages, GroupsGiveTheirMembersAndNoEntryForTheirName) {
    auto read = mail::read_message(records_fixture("group_address.eml"));
    ASSERT_TRUE(read);
    EXPECT_EQ(extract_addresses(read->from),
              (std::vector<Address>{{"Ann Lee", "ann@team.example.test"}, {std::nullopt, "bob@team.example.test"}}));
    // An empty group gives nothing; a mailbox beside it keeps its place.
    EXPECT_EQ(extract_addresses(read->to), (std::vector<Address>{{"Cara", "cara@example.test"}}));
    // A name without an address is kept, with an empty email, so the reader can still show it.
    EXPECT_EQ(extract_addresses(read->cc), (std::vector<Address>{{"Just A Name", ""}}));
    EXPECT_EQ(extract_addresses(read->bcc), std::vector<Address>{});
    // The message has no Bcc header, so the field is empty rather than an empty list;
    // extract_addresses takes that and returns nothing.
    EXPECT_FALSE(read->bcc.has_value());
    EXPECT_EQ(read->text_body, "Sent to the team.\r\n");
    // The HTML is made from the plain text: the line end becomes a br tag with a newline, and a
    // div goes around the whole.
    EXPECT_EQ(read->html_body, "<div>Sent to the team.<br>\n</div>");
}

// The conversion has to reach both places where the charset occurs, the sender's name in the
// header and the body. The body keeps its CRLF line ends.
TEST(ReadMessages, JapaneseInIso2022JpIsReadAsUtf8) {
    auto read = mail::read_message(records_fixture("iso2022jp.eml"));
    ASSERT_TRUE(read);
    EXPECT_EQ(extract_addresses(read->from), (std::vector<Address>{{"山田", "yamada@example.jp"}}));
    EXPECT_EQ(read->text_body, "山田です。\r\n明日の会議は十時からです。\r\n");
}

TEST(ReadMessages, UnnamedPartsAndNamedOnes) {
    auto read = mail::read_message(records_fixture("unnamed_attachment.eml"));
    ASSERT_TRUE(read);
    auto list = attachments_of(read->attachments);
    // Has to stop the test on a mismatch, since the lines below index the list without a check.
    ASSERT_EQ(list.size(), 2u);
    // The id is the part's position among the attachments, written as text and counted from 0.
    EXPECT_EQ(list[0].id, "0");
    EXPECT_EQ(list[0].filename, "unnamed");
    EXPECT_EQ(list[0].mime_type, "application/octet-stream");
    EXPECT_EQ(list[0].size, 10u);
    EXPECT_FALSE(list[0].is_inline);
    EXPECT_EQ(list[0].inline_data, std::nullopt);
    EXPECT_EQ(list[1].id, "1");
    EXPECT_EQ(list[1].filename, "table.csv");
    EXPECT_EQ(list[1].mime_type, "text/csv");
    EXPECT_EQ(list[1].size, 8u);
    // No line end at the close: in a multipart message the CRLF before a boundary belongs to the
    // boundary and not to the text.
    EXPECT_EQ(read->text_body, "The data is attached.");
}

// A Content-Type the MIME parser cannot read (no slash between type and
// subtype) still names its file, alone or beside a disposition without one.
TEST(ReadMessages, AnInvalidContentTypeKeepsItsName) {
    // Each value goes straight into the part's header block, so it must be empty or end with its
    // own CRLF; otherwise it would run into the Content-Transfer-Encoding line after it.
    for (const char* disposition : {"", "Content-Disposition: attachment\r\n"}) {
        SCOPED_TRACE(disposition);
        const std::string raw = std::string("From: ann@example.test\r\nSubject: Report\r\nMIME-Version: 1.0\r\n"
                                            "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                                            "--b\r\nContent-Type: text/plain\r\n\r\nAttached.\r\n"
                                            "--b\r\nContent-Type: application-x-gzip; name=\"document.xml.gz\"\r\n") +
                                disposition + "Content-Transfer-Encoding: base64\r\n\r\nH4sIAAAAAAAAAw==\r\n--b--\r\n";
        auto read = mail::read_message(raw);
        ASSERT_TRUE(read);
        auto list = attachments_of(read->attachments);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].filename, "document.xml.gz");
    }
}

// multipart/alternative: a text body, and an HTML body with its images.
std::string alternative_with_images(const std::vector<std::pair<std::string, size_t>>& images) {
    // Two multiparts nested with their own boundaries: "alt" holds the text and the "rel" part,
    // and "rel" holds the HTML and then one image for each entry. The images come in the order
    // given, which lets the caller find them by index.
    std::string out =
        "From: Ann <ann@example.test>\r\nTo: bob@example.test\r\nSubject: Pictures\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
        "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the pictures.\r\n"
        "--alt\r\nContent-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
        "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>See <img src=\"cid:a@x\"></p>\r\n";
    for (const auto& [disposition_and_id, size] : images) {
        // Filled with a byte outside ASCII. The size is that of the data before base64, the number
        // the attachment is expected to report.
        std::string data(size, '\x89');
        // The given header lines must each end with CRLF. The one added here then forms the empty
        // line that ends the part's headers.
        out += "--rel\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n" + disposition_and_id +
               "\r\n";
        // The next boundary has to begin on a line of its own, so this relies on the encoded text
        // ending with a line break.
        base64::append_lines(out, data);
    }
    return out + "--rel--\r\n--alt--\r\n";
}

TEST(ReadMessages, InlineImagesUpToTheLimitTravelAsData) {
    const size_t limit = kInlineDataLimit;
    // Pins the limit at 2 MiB, 2 * 1024 * 1024, so a change to the constant has to be made here on
    // purpose.
    ASSERT_EQ(limit, 2097152u);
    // An image travels as data only if it is marked inline, has a Content-ID and is no larger than
    // the limit. The first entry meets all three exactly at the limit, and each of the others
    // misses one.
    auto read = mail::read_message(alternative_with_images({
        {"Content-Disposition: inline\r\nContent-ID: <at-limit@x>\r\n", limit},
        {"Content-Disposition: inline\r\nContent-ID: <over@x>\r\n", limit + 1},
        {"Content-Disposition: inline\r\n", 10},
        {"Content-Disposition: attachment; filename=\"a.png\"\r\nContent-ID: <att@x>\r\n", 10},
        {"Content-ID: <no-disposition@x>\r\n", 10},
    }));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text_body, "See the pictures.");
    EXPECT_EQ(read->html_body, "<p>See <img src=\"cid:a@x\"></p>");
    auto list = attachments_of(read->attachments);
    ASSERT_EQ(list.size(), 5u);

    // The id comes without the angle brackets of the header, the form in which HTML names it after
    // "cid:".
    EXPECT_EQ(list[0].content_id, "at-limit@x");
    EXPECT_TRUE(list[0].is_inline);
    EXPECT_EQ(list[0].size, limit);
    ASSERT_TRUE(list[0].inline_data);
    // Decodes the data again, so the bytes themselves are checked and not just that something is
    // there.
    EXPECT_EQ(base64::decode_strict(*list[0].inline_data), std::string(limit, '\x89'));

    EXPECT_EQ(list[1].content_id, "over@x");
    // One byte over the limit, the image is still listed with its true size; only the data is left
    // out.
    EXPECT_EQ(list[1].size, limit + 1);
    EXPECT_EQ(list[1].inline_data, std::nullopt);
    EXPECT_EQ(list[1].filename, "unnamed");

    // Without a Content-ID the HTML has no cid to point to, so no data is sent although the image
    // is small and marked inline.
    EXPECT_EQ(list[2].content_id, std::nullopt);
    EXPECT_EQ(list[2].inline_data, std::nullopt);
    EXPECT_FALSE(list[3].is_inline);
    EXPECT_EQ(list[3].filename, "a.png");
    EXPECT_EQ(list[3].inline_data, std::nullopt);
    // A Content-ID alone does not make a part inline; the disposition has to say so.
    EXPECT_FALSE(list[4].is_inline);
    EXPECT_EQ(list[4].inline_data, std::nullopt);
}

TEST(ReadMessages, SignaturePartsAreLeftOutAndOthersKeepTheirNumbers) {
    // The signed part holds a mixed one with a text, a PGP part and a PDF, and the signature
    // follows it. The PGP type is in capitals, so leaving it out depends on comparing types
    // without regard to case.
    const std::string raw =
        "From: a@example.test\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; micalg=pgp-sha512; boundary=\"s\"\r\n\r\n"
        "--s\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
        "--m\r\nContent-Type: text/plain\r\n\r\nSigned text\r\n"
        "--m\r\nContent-Type: APPLICATION/PGP-ENCRYPTED\r\n\r\nVersion: 1\r\n"
        "--m\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\nContent-Disposition: attachment\r\n\r\n%PDF\r\n"
        "--m--\r\n"
        "--s\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n\r\n"
        "-----BEGIN PGP SIGNATURE-----\r\n\r\nabc\r\n-----END PGP SIGNATURE-----\r\n--s--\r\n";
    auto read = mail::read_message(raw);
    ASSERT_TRUE(read);
    auto list = attachments_of(read->attachments);
    ASSERT_EQ(list.size(), 1u);
    // The PGP part left out before it was number 0, and the PDF keeps number 1. Ids count
    // positions in read->attachments and not in the returned list, so they still lead to the right
    // part when others are dropped.
    EXPECT_EQ(list[0].id, "1");
    EXPECT_EQ(list[0].filename, "r.pdf");
    EXPECT_EQ(read->text_body, "Signed text");
}

TEST(ReadMessages, HtmlOnlyGivesATextBodyAndTypesAsWritten) {
    const std::string raw =
        "From: a@example.test\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
        "--m\r\nContent-Type: text/html\r\n\r\n<p>One</p><p>Two &amp; three</p>\r\n"
        "--m\r\nContent-Type: Application/X-Thing\r\n\r\nx\r\n"
        "--m\r\nContent-Disposition: attachment; filename=\"n.bin\"\r\n\r\nno content type\r\n"
        "--m\r\nContent-Type: message/rfc822\r\n\r\nFrom: c@example.test\r\nSubject: inner\r\n\r\nInner body\r\n"
        "--m--\r\n";
    auto read = mail::read_message(raw);
    ASSERT_TRUE(read);
    // Made from the HTML: an empty line separates the two paragraphs and &amp; becomes a plain
    // ampersand. The get_message command sends null in such a case, so the text is present here
    // but not passed on to the window.
    EXPECT_EQ(read->text_body, "One\n\nTwo & three");
    auto list = attachments_of(read->attachments);
    ASSERT_EQ(list.size(), 3u);
    // The type keeps the capitals it was written with.
    EXPECT_EQ(list[0].mime_type, "Application/X-Thing");
    // A part without a Content-Type reports an empty type; no default is put in its place.
    EXPECT_EQ(list[1].mime_type, "");
    EXPECT_EQ(list[1].filename, "n.bin");
    // A message inside the message is one attachment. Its subject and body are not taken apart,
    // and "Inner body" does not join the text above.
    EXPECT_EQ(list[2].mime_type, "message/rfc822");
    EXPECT_NE(list[2].size, 0u);
}

TEST(ReadMessages, ALineThatCannotBeAHeaderEndsTheHeaderBlock) {
    // The from list is empty when the message names no sender.
    struct Case {
        std::string name;
        std::string raw;
        std::vector<Address> from;
        std::optional<std::string> text;
    };
    // "Just a body" has no colon, so the headers end before they begin and the line stays in the
    // text. "the body starts here" ends them after the subject in the same way and is not lost. "
    // two" has no colon either, but its leading space makes it a continuation of the subject. The
    // type "text" without a subtype is read as plain text.
    const Case cases[] = {
        {"no headers at all", "Just a body\nsecond line\n", {}, "Just a body\nsecond line\n"},
        {"no empty line after the headers", "From: a@example.test\nSubject: s\nthe body starts here\n",
         {{std::nullopt, "a@example.test"}}, "the body starts here\n"},
        {"folded header", "From: a@example.test\r\nSubject: one\r\n two\r\n\r\nbody\r\n",
         {{std::nullopt, "a@example.test"}}, "body\r\n"},
        {"text without a subtype", "From: a@example.test\nContent-Type: text; charset=us-ascii\n\nplain\n",
         {{std::nullopt, "a@example.test"}}, "plain\n"},
        {"mailbox without an address", "From: MAILER DAEMON <>\n\nbounce\n", {{"MAILER DAEMON", ""}}, "bounce\n"},
    };
    for (const Case& c : cases) {
        auto read = mail::read_message(c.raw);
        ASSERT_TRUE(read) << c.name;
        EXPECT_EQ(extract_addresses(read->from), c.from) << c.name;
        EXPECT_EQ(read->text_body, c.text) << c.name;
        // Text that follows a broken header block must become the body and not an attachment.
        EXPECT_TRUE(read->attachments.empty()) << c.name;
    }
}

}  // namespace
}  // namespace lw::messages
