/*
 * Checks the building of complete mail messages: headers, attachments, multipart frames and
 * OpenPGP signing and encryption. Most tests fill a MessageDraft, send it through
 * build_message_with_pgp with a fixed UUID and clock, and compare the bytes exactly. FakeSealer
 * stands in for the cryptography and records what it is handed, which lets the tests check the
 * bytes that would be signed or encrypted. Where exact bytes would say too little, GMime parses
 * the message and its fields are compared with the draft. Tests with attachments write real files
 * to a temporary folder, because the builder reads them from their paths.
 */
#include "base64.hpp"
#include "email/smtp/attachments.hpp"
#include "email/smtp/body.hpp"
#include "email/smtp/builder.hpp"
#include "email/smtp/headers.hpp"
#include "mime_reader.hpp"
#include "pgp_mime.hpp"
#include "rfc2047.hpp"
#include "temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace lw::email::smtp {
namespace {

using types::Address;

constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The same moment as the clock in pinned(); the two have to change together.
constexpr std::string_view kDate = "Mon, 14 Dec 2026 19:38:51 +0000";

// Options that make a build repeatable. Without them two builds of one draft differ, as
// TwoBuildsDifferInIdentity shows.
BuildOptions pinned(bool write_bcc = false) {
    BuildOptions options;
    options.write_bcc = write_bcc;
    // Returns the same value at every call, so the Message-ID, the boundaries and the content ids
    // of one message all carry this UUID.
    options.new_uuid = [] { return std::string(kUuid); };
    options.now = [] { return time::parse_rfc3339("2026-12-14T19:38:51Z").value(); };
    return options;
}

// Builds without OpenPGP. A failure is reported and gives an empty string, so the caller's own
// comparison fails next.
std::string build(const MessageDraft& draft, std::string_view from = "john@example.com",
                  std::optional<std::string> name = std::nullopt, std::optional<std::string> reply_to = std::nullopt,
                  bool write_bcc = false) {
    auto built = build_message_with_pgp(draft, from, name, reply_to, std::nullopt, pinned(write_bcc));
    // EXPECT and not ASSERT, because ASSERT returns without a value and GoogleTest allows it only
    // in functions returning void.
    EXPECT_TRUE(built.ok()) << built.error().full();
    return built.ok() ? *built : std::string();
}

// The text before the first Content-Type, which the builder writes after the other message
// headers. Without one, find() gives npos and the whole message is returned.
std::string headers_of(const std::string& message) { return message.substr(0, message.find("Content-Type:")); }

TEST(BuildMessage, EveryHeaderInOrder) {
    MessageDraft draft;
    draft.to = {{"Ann", "ann@example.com"}, {std::nullopt, "bob@example.com"}};
    draft.cc = {{"Jörg", "j@example.de"}};
    draft.subject = "Café";
    draft.body = "Hi\n";
    draft.priority = 1;
    draft.request_receipt = true;
    // The reply address comes with spaces around it, and the header below shows them trimmed. The
    // comma in the sender's name forces quotes.
    std::string message = build(draft, "john@example.com", "Doe, John", "  reply@example.com ");
    // Both receipt headers carry the sender's address. The body is a single part, so its
    // Content-Type and encoding follow MIME-Version directly and serve as headers of the message
    // itself, and the blank line comes after them.
    std::string expected =
        "From: \"Doe, John\" <john@example.com>\r\n"
        "Reply-To: reply@example.com\r\n"
        "Disposition-Notification-To: john@example.com\r\n"
        "Return-Receipt-To: john@example.com\r\n"
        "X-Priority: 1\r\n"
        "Importance: High\r\n"
        "To: Ann <ann@example.com>, bob@example.com\r\n"
        "Cc: =?UTF-8?B?SsO2cmc=?= <j@example.de>\r\n"
        "Subject: =?UTF-8?B?Q2Fmw6k=?=\r\n"
        "Date: Mon, 14 Dec 2026 19:38:51 +0000\r\n"
        "Message-ID: <0f8fad5b-d9cb-469f-a165-70867728950e@example.com>\r\n"
        "X-Mailer: Larkwhistle 1.0.1\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "\r\n"
        "Hi\r\n";
    EXPECT_EQ(message, expected);
}

TEST(BuildMessage, SmallestMessage) {
    // An empty draft still gets To and Subject lines with nothing in them, while Cc, Reply-To,
    // priority and receipt lines are left out.
    std::string message = build(MessageDraft{});
    EXPECT_EQ(headers_of(message),
              "From: john@example.com\r\nTo: \r\nSubject: \r\n" + fmt::format("Date: {}\r\n", kDate) +
                  fmt::format("Message-ID: <{}@example.com>\r\n", kUuid) +
                  "X-Mailer: Larkwhistle 1.0.1\r\nMIME-Version: 1.0\r\n");
}

TEST(BuildMessage, FromLine) {
    // No name, an empty one and a blank one all give the bare address. A name with other text in
    // it is not trimmed: " John " keeps both its spaces, hence the two spaces after "From:" and
    // before the bracket.
    struct Case {
        std::optional<std::string> name;
        std::string from;
    } cases[] = {
        {std::nullopt, "From: john@example.com\r\n"},
        {"", "From: john@example.com\r\n"},
        {"   ", "From: john@example.com\r\n"},
        {"John", "From: John <john@example.com>\r\n"},
        {" John ", "From:  John  <john@example.com>\r\n"},
        {"Jörg", "From: =?UTF-8?B?SsO2cmc=?= <john@example.com>\r\n"},
    };
    for (const auto& c : cases) {
        std::string message = build(MessageDraft{}, "john@example.com", c.name);
        // Cuts out the first line; the 2 keeps its CRLF.
        EXPECT_EQ(message.substr(0, message.find("\r\n") + 2), c.from) << c.name.value_or("(none)");
    }
}

TEST(BuildMessage, PriorityLines) {
    // 1 and 2 are written as High, 4 and 5 as Low. The normal value 3 and values outside 1 to 5,
    // such as 0 and 6, write no line at all.
    struct Case {
        std::optional<int> priority;
        std::string lines;
    } cases[] = {
        {std::nullopt, ""},
        {0, ""},
        {1, "X-Priority: 1\r\nImportance: High\r\n"},
        {2, "X-Priority: 2\r\nImportance: High\r\n"},
        {3, ""},
        {4, "X-Priority: 4\r\nImportance: Low\r\n"},
        {5, "X-Priority: 5\r\nImportance: Low\r\n"},
        {6, ""},
    };
    for (const auto& c : cases) {
        MessageDraft draft;
        draft.priority = c.priority;
        std::string message = build(draft);
        std::string after_from = message.substr(message.find("\r\n") + 2);
        // The draft asks for no receipt and no reply address, so whatever stands between the From
        // and To lines comes from the priority.
        EXPECT_EQ(after_from.substr(0, after_from.find("To: ")), c.lines) << c.priority.value_or(-1);
    }
}

TEST(BuildMessage, BccOnlyWhenAskedAndNeverOtherwise) {
    MessageDraft draft;
    draft.to = {{std::nullopt, "a@example.com"}};
    draft.cc = {{std::nullopt, "c@example.com"}};
    draft.bcc = {{"Hidden", "h@example.com"}};
    // Searches the whole message, so the word may not appear in any header or in the body.
    EXPECT_EQ(build(draft).find("Bcc"), std::string::npos);
    std::string saved = build(draft, "john@example.com", std::nullopt, std::nullopt, /*write_bcc=*/true);
    // The saved copy has its Bcc line between Cc and Subject.
    EXPECT_NE(saved.find("Cc: c@example.com\r\nBcc: Hidden <h@example.com>\r\nSubject: "), std::string::npos);
    // Reading the line back shows that it is a real address header and not just matching text.
    auto parsed = test::parse_with_gmime(saved);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->bcc, (std::vector<Address>{{"Hidden", "h@example.com"}}));
}

TEST(HeaderFunctions, DisplayNames) {
    // A comma or a dot puts the name in quotes, and quotes and backslashes inside it are escaped.
    // A name with a line break becomes an encoded word, as non-ASCII names do, because base64
    // carries the break without one appearing in the header.
    struct Case {
        std::string name;
        std::string expected;
    } cases[] = {
        {"John", "John"},
        {"", ""},
        {"Doe, John", "\"Doe, John\""},
        {"J. R. Smith", "\"J. R. Smith\""},
        {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
        {"Jörg", "=?UTF-8?B?SsO2cmc=?="},
        {"Eve\r\nBcc: x@example.com", "=?UTF-8?B?RXZlDQpCY2M6IHhAZXhhbXBsZS5jb20=?="},
    };
    for (const auto& c : cases) EXPECT_EQ(header_display_name(c.name), c.expected) << c.name;
}

TEST(HeaderFunctions, AddressLists) {
    auto texts = format_address_list({{std::nullopt, "a@x.org"}, {"", "b@x.org"}, {"Doe, J", "c@x.org"}});
    ASSERT_TRUE(texts.ok());
    // Here a missing name and an empty name differ: the empty one still gets the bracketed form,
    // with the space that would follow a name. The list separator adds its own space, which makes
    // two in the joined header below.
    EXPECT_EQ(*texts, (std::vector<std::string>{"a@x.org", " <b@x.org>", "\"Doe, J\" <c@x.org>"}));
    EXPECT_EQ(address_header("To", *texts), "To: a@x.org,  <b@x.org>, \"Doe, J\" <c@x.org>\r\n");
    // One bad address fails the whole list, so no partial header can be written.
    auto injected = format_address_list({{std::nullopt, "a@x.org\r\nBcc: evil@x.org"}});
    ASSERT_FALSE(injected.ok());
    // The message shows the break as the characters \r\n, so the error text stays on one line.
    EXPECT_EQ(injected.error().full(),
              "The address \"a@x.org\\r\\nBcc: evil@x.org\" contains a line break or another control character");
}

TEST(HeaderFunctions, LongHeadersAreFolded) {
    // Lines aim at 78 characters. "To: " and the first address take 50, and the separator and the
    // second address would bring that to 88, so the fold follows the comma. In the subject, 9 + 60
    // characters fit but the next word would make 100, so the line breaks before the space, which
    // then starts the next line. The double space later on is kept.
    struct Case {
        const char* what;
        std::string line;
        std::string expected;
    } cases[] = {
        {"short list on one line", address_header("Cc", {"a@x.org", "b@x.org"}), "Cc: a@x.org, b@x.org\r\n"},
        {"empty list", address_header("To", {}), "To: \r\n"},
        {"folded after the comma that would pass 78 characters",
         address_header("To", {std::string(40, 'a') + "@x.org", std::string(30, 'b') + "@x.org"}),
         "To: " + std::string(40, 'a') + "@x.org,\r\n " + std::string(30, 'b') + "@x.org\r\n"},
        {"short subject unchanged", unstructured_header("Subject", "Hello world"), "Subject: Hello world\r\n"},
        {"empty subject", unstructured_header("Subject", ""), "Subject: \r\n"},
        {"long subject folded before a space",
         unstructured_header("Subject", std::string(60, 'a') + " " + std::string(30, 'b') + "  c"),
         "Subject: " + std::string(60, 'a') + "\r\n " + std::string(30, 'b') + "  c\r\n"},
        {"a word no line can take is encoded", unstructured_header("Subject", std::string(1000, 'x')),
         "Subject: " + [] {
                 // Encoded words of 36 bytes each: 48 base64 characters plus 12 for the opening
                 // and closing marks make 60. 1000 bytes need 28 words, the last one holding 28
                 // bytes.
                 std::string words;
                 for (int i = 0; i < 1000; i += 36) {
                     if (i > 0) words += "\r\n ";
                     words += "=?UTF-8?B?" + base64::encode(std::string(std::min(36, 1000 - i), 'x')) + "?=";
                 }
                 return words;
             }() + "\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.line, c.expected) << c.what;
}

// Many subjects of spaces and words of every length: each line fits, no
// line is only white space, and unfolding gives the subject back.
TEST(HeaderFunctions, FoldedSubjectsUnfoldToThemselves) {
    // The fixed seed repeats the same subjects from run to run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 500; ++round) {
        std::string subject;
        size_t length = random() % 3000;
        while (subject.size() < length) {
            // A third of the pieces are 1 to 3 spaces. The rest are words of one repeated letter,
            // mostly up to 12 long but about one in four up to 1200, which is longer than a line
            // may be and so forces encoding.
            if (random() % 3 == 0) subject.append(1 + random() % 3, ' ');
            else subject.append(1 + (random() % 4 == 0 ? random() % 1200 : random() % 12), char('a' + random() % 26));
        }
        std::string line = unstructured_header("Subject", subject);
        ASSERT_TRUE(line.ends_with("\r\n"));
        // Drops the 9 characters of "Subject: " in front and the final CRLF, 11 in all.
        std::string value = line.substr(9, line.size() - 11);
        // The subjects hold nothing but letters and spaces, so a value that opens with these marks
        // must have been encoded.
        bool encoded = value.starts_with("=?UTF-8?B?") && !subject.starts_with("=?");
        for (size_t start = 0; start < line.size();) {
            size_t end = line.find("\r\n", start);
            // 998 characters, not counting the CRLF, is the hard limit for a line in the mail
            // format. The folds above aim at far less, but a long word may need the room.
            ASSERT_LE(end - start, 998u) << subject;
            std::string_view one(line.data() + start, end - start);
            // A line of only white space inside a header could be taken for its end, or dropped on
            // the way.
            EXPECT_NE(one.find_first_not_of(' '), std::string_view::npos) << "a line of only white space: " << subject;
            start = end + 2;
        }
        std::string unfolded;
        for (size_t i = 0; i < value.size(); ++i) {
            // Removes the CRLF and leaves the space after it, which belongs to the subject. This
            // step skips the CR and the loop's own step skips the LF.
            if (value.compare(i, 2, "\r\n") == 0) ++i;
            else unfolded += value[i];
        }
        // White space between two encoded words is not part of the text, so the folded value goes
        // to the decoder as it is.
        if (encoded) EXPECT_EQ(rfc2047::decode_header_value(value), subject);
        else EXPECT_EQ(unfolded, subject);
    }
}

TEST(HeaderFunctions, MessageIdDomain) {
    // The domain follows the last "@", without trailing spaces. "localhost", a domain with a space
    // in it and an address without "@" all fall back to a fixed local name, so a Message-ID can be
    // made for each of them.
    struct Case {
        std::string address;
        std::string domain;
    } cases[] = {
        {"a@example.com", "example.com"},
        {"a@example.com  ", "example.com"},
        {"a@b@mail.example.org", "mail.example.org"},
        {"a@localhost", "larkwhistle.local"},
        {"a@exa mple.com", "larkwhistle.local"},
        {"no-at-sign", "larkwhistle.local"},
        {"", "larkwhistle.local"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_id_domain(c.address), c.domain) << c.address;
}

TEST(BuildMessage, NothingFromOutsideAddsAHeaderLine) {
    MessageDraft draft;
    draft.subject = "Hi\r\nBcc: evil@example.com";
    std::string message = build(draft, "john@example.com", "Eve\nX-Evil: 1");
    // Looks for the name at the start of a line, which is what would make it a header.
    EXPECT_EQ(message.find("\nBcc"), std::string::npos);
    EXPECT_EQ(message.find("\nX-Evil"), std::string::npos);

    // Each row has one bad address in an otherwise empty draft and expects the full error. Sender
    // and reply address are named directly, while an address from a list gets a context naming its
    // header. Control characters and the characters that end or separate a mailbox have separate
    // messages.
    struct Case {
        const char* what;
        std::string from;
        std::optional<std::string> reply_to;
        std::vector<Address> to, cc, bcc;
        std::string error;
    } cases[] = {
        {"sender", "john@example.com\r\nBcc: e@x.org", std::nullopt, {}, {}, {},
         "The sender address \"john@example.com\\r\\nBcc: e@x.org\" contains a line break or another control "
         "character"},
        {"reply-to", "john@example.com", "r@x.org\nBcc: e@x.org", {}, {}, {},
         "The reply-to address \"r@x.org\\nBcc: e@x.org\" contains a line break or another control character"},
        {"recipient", "john@example.com", std::nullopt, {{std::nullopt, "a@x.org\rB"}}, {}, {},
         "Failed to write the To header: The address \"a@x.org\\rB\" contains a line break or another control "
         "character"},
        // A mailbox that would end early or smuggle a second address in.
        {"sender with a space", "john doe@example.com", std::nullopt, {}, {}, {},
         "The sender address \"john doe@example.com\" contains a space, a comma or an angle bracket"},
        {"To with an angle bracket", "john@example.com", std::nullopt, {{"Ann", "ann@x.org>, <eve@x.org"}}, {}, {},
         "Failed to write the To header: The address \"ann@x.org>, <eve@x.org\" contains a space, a comma or an "
         "angle bracket"},
        {"Cc with a comma", "john@example.com", std::nullopt, {}, {{std::nullopt, "a@x.org,b@x.org"}}, {},
         "Failed to write the Cc header: The address \"a@x.org,b@x.org\" contains a space, a comma or an angle "
         "bracket"},
        {"Bcc with a space, even when it is not written", "john@example.com", std::nullopt, {}, {},
         {{std::nullopt, "a @x.org"}},
         "Failed to check the Bcc addresses: The address \"a @x.org\" contains a space, a comma or an angle "
         "bracket"},
        {"Bcc with a tab", "john@example.com", std::nullopt, {}, {}, {{std::nullopt, "a\t@x.org"}},
         "Failed to check the Bcc addresses: The address \"a\\t@x.org\" contains a line break or another "
         "control character"},
    };
    for (const auto& c : cases) {
        MessageDraft d;
        d.to = c.to;
        d.cc = c.cc;
        d.bcc = c.bcc;
        // pinned() leaves write_bcc off, yet the Bcc rows must fail: these addresses are checked
        // whether or not the header is written.
        auto built = build_message_with_pgp(d, c.from, std::nullopt, c.reply_to, std::nullopt, pinned());
        ASSERT_FALSE(built.ok()) << c.what;
        EXPECT_EQ(built.error().full(), c.error) << c.what;
    }
    // A display name may hold any of them: it is quoted.
    MessageDraft named;
    // The comma and brackets that are refused in an address are fine in a name, because quotes
    // keep them from being read as syntax.
    named.to = {{"Doe, <John>", "john@x.org"}};
    std::string named_message = build(named);
    EXPECT_NE(named_message.find("To: \"Doe, <John>\" <john@x.org>\r\n"), std::string::npos) << named_message;
}

TEST(Attachments, ContentTypeByExtension) {
    // The type goes by the text after the last dot, in any case, so "backup.tar.gz" counts as gz.
    // A name without a dot is looked up whole, which is why "zip" matches and "README" does not.
    // An empty or unknown ending gives application/octet-stream.
    struct Case {
        std::string name;
        std::string type;
    } cases[] = {
        {"REPORT.PDF", "application/pdf"},
        {"backup.tar.gz", "application/gzip"},
        {"page.htm", "text/html"},
        {"page.html", "text/html"},
        {"photo.JPEG", "image/jpeg"},
        {"README", "application/octet-stream"},
        {"zip", "application/zip"},
        {"name.", "application/octet-stream"},
        {".bashrc", "application/octet-stream"},
        {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"clip.MOV", "video/quicktime"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for_name(c.name), c.type) << c.name;
}

TEST(Attachments, PartBytes) {
    test::TempDir dir;
    test::write_file(dir / "hello.txt", "hello");
    test::write_file(dir / "empty.bin", "");
    std::string hello = (dir / "hello.txt").string();
    // The name shown in the part comes from the attachment and not from the path: several rows
    // read hello.txt under another name, and the type is taken from that shown name unless one is
    // given. Both headers carry the name in the same form, quoted and escaped, or encoded when it
    // has a line break or non-ASCII letters. An empty file ends right after its blank line.
    struct Case {
        const char* what;
        DraftAttachment attachment;
        std::string expected;
    } cases[] = {
        {"by extension", {"hello.txt", hello, std::nullopt},
         "Content-Type: text/plain; name=\"hello.txt\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"hello.txt\"\r\n\r\naGVsbG8=\r\n"},
        {"explicit type wins", {"hello.txt", hello, "application/x-custom"},
         "Content-Type: application/x-custom; name=\"hello.txt\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"hello.txt\"\r\n\r\naGVsbG8=\r\n"},
        {"non-ASCII name is one encoded word", {"Grüße.txt", hello, std::nullopt},
         "Content-Type: text/plain; name=\"=?UTF-8?B?R3LDvMOfZS50eHQ=?=\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"=?UTF-8?B?R3LDvMOfZS50eHQ=?=\"\r\n\r\naGVsbG8=\r\n"},
        {"quote and backslash escaped", {"a\"b\\c.txt", hello, std::nullopt},
         "Content-Type: text/plain; name=\"a\\\"b\\\\c.txt\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"a\\\"b\\\\c.txt\"\r\n\r\naGVsbG8=\r\n"},
        {"line break in the name encoded", {"a\r\nX: y.txt", hello, std::nullopt},
         "Content-Type: text/plain; name=\"=?UTF-8?B?YQ0KWDogeS50eHQ=?=\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"=?UTF-8?B?YQ0KWDogeS50eHQ=?=\"\r\n\r\naGVsbG8=\r\n"},
        {"empty file has no lines", {"empty.bin", (dir / "empty.bin").string(), std::nullopt},
         "Content-Type: application/octet-stream; name=\"empty.bin\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"empty.bin\"\r\n\r\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        auto r = build_attachment_part(out, c.attachment);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().full();
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

TEST(Attachments, LargeFileEncodedInPiecesMatchesWholeEncoding) {
    test::TempDir dir;
    std::string content;
    // Two runs of 4096 full lines and 1000 bytes more, so a file read in pieces needs several.
    // Padding or a short line at a join would show in the comparison. The bytes repeat only after
    // 251, which makes a lost or misplaced stretch visible.
    for (size_t i = 0; i < base64::kLineBytes * 4096 * 2 + 1000; ++i) content += char(i * 131 % 251);
    test::write_file(dir / "big.bin", content);
    std::string out;
    ASSERT_TRUE(build_attachment_part(out, {"big.bin", (dir / "big.bin").string(), std::nullopt}).ok());
    std::string expected;
    base64::append_lines(expected, content);
    // The encoded data starts after the first blank line, whose two CRLFs are the 4 skipped
    // characters.
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), expected);
}

TEST(Attachments, Errors) {
    test::TempDir dir;
    test::write_file(dir / "a.txt", "x");
    // Text already in the output has to survive a failed read, so the missing file may not leave
    // half a part behind.
    std::string out = "kept";
    auto missing = build_attachment_part(out, {"gone.pdf", (dir / "gone.pdf").string(), std::nullopt});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().full(),
              fmt::format("Failed to read attachment '{}': No such file or directory", (dir / "gone.pdf").string()));
    EXPECT_EQ(out, "kept");
    // A folder exists and may even open, but it cannot be read as a file, and the error must give
    // the system's reason.
    auto folder = build_attachment_part(out, {"dir", dir.path().string(), std::nullopt});
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().full(), fmt::format("Failed to read attachment '{}': Is a directory", dir.path().string()));
    // A given content type goes into a header as it stands, so a line break in it is refused and
    // the error shows it escaped.
    auto bad_type = build_attachment_part(out, {"a.txt", (dir / "a.txt").string(), "text/plain\r\nX-Evil: 1"});
    ASSERT_FALSE(bad_type.ok());
    EXPECT_EQ(bad_type.error().full(),
              fmt::format("Failed to attach '{}': The content type \"text/plain\\r\\nX-Evil: 1\" contains a line "
                          "break or another control character",
                          (dir / "a.txt").string()));
}

TEST(BuildMessage, MixedEntityWithTwoAttachmentsInOrder) {
    test::TempDir dir;
    test::write_file(dir / "one.pdf", "%PDF-1");
    test::write_file(dir / "two.png", "PNG");
    MessageDraft draft;
    draft.body = "See attached";
    // The two files differ in type and content, so parts in the wrong order would not match.
    draft.attachments = {{"one.pdf", (dir / "one.pdf").string(), std::nullopt},
                         {"two.png", (dir / "two.png").string(), std::nullopt}};
    std::string message = build(draft);
    std::string mixed = fmt::format("----=_Part_{}", kUuid);
    // The sentence before the first delimiter is a preamble, which mail programs that know MIME
    // skip. An attachment's base64 ends with its own CRLF and the delimiter brings another, so an
    // empty line stands between them; the text body has no break of its own and gets just the one.
    std::string expected_entity =
        fmt::format("Content-Type: multipart/mixed;\r\n\tboundary=\"{0}\"\r\n\r\n"
                    "This is a multi-part message in MIME format.\r\n\r\n--{0}\r\n",
                    mixed) +
        "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nSee attached" +
        fmt::format("\r\n--{}\r\n", mixed) +
        "Content-Type: application/pdf; name=\"one.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"one.pdf\"\r\n\r\nJVBERi0x\r\n" +
        fmt::format("\r\n--{}\r\n", mixed) +
        "Content-Type: image/png; name=\"two.png\"\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"two.png\"\r\n\r\nUE5H\r\n" +
        fmt::format("\r\n--{}--\r\n", mixed);
    EXPECT_EQ(message.substr(message.find("Content-Type:")), expected_entity);
    EXPECT_NE(message.find(fmt::format("Message-ID: <{}@", kUuid)), std::string::npos);

    // A file removed before sending stops the build with its path.
    std::filesystem::remove(dir / "two.png");
    // The draft holds paths, and the files are read during the build, so a draft that built before
    // can fail now.
    auto failed = build_message_with_pgp(draft, "john@example.com", std::nullopt, std::nullopt, std::nullopt, pinned());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().full(),
              fmt::format("Failed to read attachment '{}': No such file or directory", (dir / "two.png").string()));
}

// A sealer that records what it was given and wraps it recognisably.
class FakeSealer : public PgpSealer {
public:
    // Records the entity before it looks at sign_error, so a failed call still leaves its trace.
    // The signature has bare line feeds and an empty line at its end, which the builder has to
    // turn into CRLF and cut off.
    Result<std::string> sign(std::string_view entity) override {
        signed_entity = std::string(entity);
        if (sign_error) return Error(*sign_error);
        return std::string("-----BEGIN PGP SIGNATURE-----\n\nc2ln\n-----END PGP SIGNATURE-----\n\n");
    }
    // Works like sign(), but its reply mixes CRLF and bare line feeds, so the expected frame also
    // shows that CRLF is not doubled.
    Result<std::string> encrypt(std::string_view data) override {
        encrypted_data = std::string(data);
        if (encrypt_error) return Error(*encrypt_error);
        return std::string("-----BEGIN PGP MESSAGE-----\r\n\r\nY2lwaGVy\n-----END PGP MESSAGE-----\n");
    }
    // The name that must appear as micalg in the header of a signed message.
    std::string micalg() const override { return "pgp-sha512"; }

    // What each call was given. The entities in these tests are not empty, so an empty string
    // means that the call was never made.
    std::string signed_entity, encrypted_data;
    // Set one of these before building to make that step fail with the given text.
    std::optional<std::string> sign_error, encrypt_error;
};

// The request takes the sealer by address, so what it recorded can be read in the test's own
// object after the build.
Result<std::string> build_sealed(const MessageDraft& draft, FakeSealer& sealer, bool sign, bool encrypt) {
    return build_message_with_pgp(draft, "john@example.com", std::nullopt, std::nullopt,
                                  PgpRequest{&sealer, sign, encrypt}, pinned());
}

TEST(PgpMime, Helpers) {
    // Hyphens are removed and the rest is cut to 32 characters: the letter s and 32 hex digits are
    // one too many, so the final "e" is lost. A short input is used whole.
    EXPECT_EQ(pgp_mime::boundary("s0f8fad5b-d9cb-469f-a165-70867728950e"),
              "=_larkwhistle_s0f8fad5bd9cb469fa16570867728950");
    EXPECT_EQ(pgp_mime::boundary("a-b"), "=_larkwhistle_ab");
    // Both CRLF and a bare line feed become CRLF, and all line breaks at the end are removed. A
    // lone carriage return is kept, unlike in the quoted-printable encoder.
    struct Case {
        std::string in, out;
    } cases[] = {{"a\r\nb\n", "a\r\nb"}, {"a\nb\n\n\r\n", "a\r\nb"}, {"a\rb", "a\rb"}, {"", ""}, {"\n\n", ""}};
    for (const auto& c : cases) EXPECT_EQ(pgp_mime::normalize_newlines(c.in), c.out) << c.in;
}

TEST(PgpMime, SignOnlyKeepsTheSignedBytesAsTheFirstPart) {
    MessageDraft draft;
    draft.body = "Signed text \nwith a trailing space";
    // Markdown makes the entity a multipart of its own, so the signed part has boundaries and line
    // breaks inside it.
    draft.body_kind = BodyKind::Markdown;
    FakeSealer sealer;
    auto built = build_sealed(draft, sealer, true, false);
    ASSERT_TRUE(built.ok()) << built.error().full();
    std::string entity;
    // The same UUID gives the same boundaries, so this second build must match byte for byte what
    // the sealer was asked to sign.
    build_body_part(entity, draft.body, draft.body_kind, kUuid);
    EXPECT_EQ(sealer.signed_entity, entity);
    // An "s" comes before the UUID for the signed frame and an "e" for the encrypted one, so the
    // two differ when one is nested in the other.
    std::string b = "=_larkwhistle_s0f8fad5bd9cb469fa16570867728950";
    // The entity stands between the delimiters exactly as it was signed. The CRLF before the next
    // delimiter belongs to that delimiter and not to the signed bytes; a byte changed or added
    // inside would make the signature fail.
    std::string expected =
        fmt::format("Content-Type: multipart/signed; micalg=pgp-sha512;\r\n\tprotocol=\"application/pgp-signature\";"
                    "\r\n\tboundary=\"{0}\"\r\n\r\nThis is an OpenPGP/MIME signed message (RFC 3156).\r\n\r\n--{0}\r\n",
                    b) +
        entity +
        fmt::format("\r\n--{0}\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
                    "Content-Description: OpenPGP digital signature\r\n"
                    "Content-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n"
                    "-----BEGIN PGP SIGNATURE-----\r\n\r\nc2ln\r\n-----END PGP SIGNATURE-----\r\n--{0}--\r\n",
                    b);
    EXPECT_EQ(built->substr(built->find("Content-Type:")), expected);
    auto parsed = test::parse_with_gmime(*built);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->top_type, "multipart/signed");
}

TEST(PgpMime, EncryptOnlyAndSignThenEncrypt) {
    MessageDraft draft;
    draft.body = "Secret";
    std::string plain_entity;
    build_body_part(plain_entity, draft.body, draft.body_kind, kUuid);
    std::string e = "=_larkwhistle_e0f8fad5bd9cb469fa16570867728950";
    // The first part holds just the version line that the format asks for, and the second holds
    // the encrypted text. The sealer's last line break is removed and the delimiter supplies its
    // own.
    std::string expected_frame =
        fmt::format("Content-Type: multipart/encrypted;\r\n\tprotocol=\"application/pgp-encrypted\";\r\n"
                    "\tboundary=\"{0}\"\r\n\r\nThis is an OpenPGP/MIME encrypted message (RFC 3156).\r\n"
                    "\r\n--{0}\r\nContent-Type: application/pgp-encrypted\r\n"
                    "Content-Description: PGP/MIME version identification\r\n\r\nVersion: 1\r\n"
                    "\r\n--{0}\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
                    "Content-Description: OpenPGP encrypted message\r\n"
                    "Content-Disposition: inline; filename=\"encrypted.asc\"\r\n\r\n"
                    "-----BEGIN PGP MESSAGE-----\r\n\r\nY2lwaGVy\r\n-----END PGP MESSAGE-----\r\n--{0}--\r\n",
                    e);
    {
        FakeSealer sealer;
        auto built = build_sealed(draft, sealer, false, true);
        ASSERT_TRUE(built.ok());
        // With signing off, sign() must not be called at all.
        EXPECT_TRUE(sealer.signed_entity.empty());
        EXPECT_EQ(sealer.encrypted_data, plain_entity);
        EXPECT_EQ(built->substr(built->find("Content-Type:")), expected_frame);
    }
    {
        FakeSealer sealer;
        auto built = build_sealed(draft, sealer, true, true);
        ASSERT_TRUE(built.ok());
        EXPECT_EQ(sealer.signed_entity, plain_entity);
        // Signing comes first, so what gets encrypted is the complete signed multipart with its
        // headers. rfind with position 0 tests for a prefix.
        EXPECT_EQ(sealer.encrypted_data.rfind("Content-Type: multipart/signed;", 0), 0u);
        EXPECT_NE(sealer.encrypted_data.find(plain_entity), std::string::npos);
        // The outer frame is the same as without a signature, so a reader without the key cannot
        // tell that there is one.
        EXPECT_EQ(built->substr(built->find("Content-Type:")), expected_frame);
    }
    {
        FakeSealer sealer;
        auto built = build_sealed(draft, sealer, false, false);
        ASSERT_TRUE(built.ok());
        // With neither step asked for, the sealer is ignored and the message equals an ordinary
        // build.
        EXPECT_EQ(*built, build(draft));
    }
}

TEST(PgpMime, SealerErrorsPassUnchanged) {
    MessageDraft draft;
    FakeSealer signing;
    signing.sign_error = "Wrong passphrase for that key";
    // Signing fails first, so the encryption asked for as well is never tried. The sealer's text
    // comes back without a context around it.
    auto a = build_sealed(draft, signing, true, true);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().full(), "Wrong passphrase for that key");
    EXPECT_TRUE(signing.encrypted_data.empty());
    FakeSealer encrypting;
    encrypting.encrypt_error = "No key for bob@example.com";
    auto b = build_sealed(draft, encrypting, false, true);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().full(), "No key for bob@example.com");
    // Asking for a signature with no sealer is an error returned to the caller, not a null pointer
    // followed.
    auto c = build_message_with_pgp(draft, "john@example.com", std::nullopt, std::nullopt, PgpRequest{nullptr, true, false},
                                    pinned());
    EXPECT_FALSE(c.ok());
}

TEST(BuildMessage, TwoBuildsDifferInIdentity) {
    MessageDraft draft;
    draft.body_kind = BodyKind::Markdown;
    // Without options the builder uses its own UUIDs and clock, so equal drafts still become
    // different messages.
    auto a = build_message_with_pgp(draft, "j@example.com", std::nullopt, std::nullopt, std::nullopt);
    auto b = build_message_with_pgp(draft, "j@example.com", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
}

// GMime reads every kind of built message back into the same headers and parts.
// The longest line of a text, CR LF not counted.
size_t longest_line(std::string_view text) {
    size_t longest = 0;
    for (size_t start = 0; start < text.size();) {
        size_t lf = text.find('\n', start);
        // The last line may lack its line feed and then ends with the text; the step past it
        // finishes the loop.
        size_t end = lf == std::string_view::npos ? text.size() : lf;
        // Leaves out the CR before a line feed, so "ab\r\n" counts as 2. The check for an empty
        // line comes first, because text[end - 1] would lie before the text when it opens with a
        // line feed.
        size_t length = end - start - (end > start && text[end - 1] == '\r' ? 1 : 0);
        longest = std::max(longest, length);
        start = end + 1;
    }
    return longest;
}

TEST(BuildMessage, LongHeadersStayWithinTheLineLimitAndReadBack) {
    const std::string kana = "日本語のテキスト";
    std::string subject;
    // The text has 8 characters of 3 bytes each, so every step adds one whole character. 260 of
    // them make 780 bytes, or 1040 in base64, more than one line may hold.
    for (int i = 0; i < 260; ++i) subject += kana.substr(3 * (i % 8), 3);
    MessageDraft draft;
    for (int i = 0; i < 25; ++i)
        draft.to.push_back({fmt::format("Recipient Number {} von Köln", i), fmt::format("recipient{}@example.com", i)});
    for (int i = 0; i < 25; ++i) draft.cc.push_back({fmt::format("Doe, J{}", i), fmt::format("doe{}@example.com", i)});
    draft.bcc = {{std::string(600, 'b'), "b@example.com"}};
    draft.subject = subject;
    draft.body = "Hi";
    // The long subject serves as the sender's name too, and Bcc is written, so all four address
    // headers and the subject are put under the same strain.
    auto built = build_message_with_pgp(draft, "john@example.com", subject, std::nullopt, std::nullopt, pinned(true));
    ASSERT_TRUE(built.ok()) << built.error().full();
    EXPECT_LE(longest_line(*built), 998u) << *built;
    for (size_t at = built->find("=?"); at != std::string::npos; at = built->find("=?", at + 2)) {
        // The search for the end starts behind the 10 characters of "=?UTF-8?B?".
        size_t end = built->find("?=", at + 10);
        ASSERT_NE(end, std::string::npos);
        // 75 characters is the most an encoded word may have, its marks included.
        EXPECT_LE(end + 2 - at, 75u) << built->substr(at, end + 2 - at);
        at = end;
    }
    auto parsed = test::parse_with_gmime(*built);
    ASSERT_TRUE(parsed);
    // Equality means that no character was lost or torn where one encoded word ends and the next
    // begins.
    EXPECT_EQ(parsed->subject, subject);
    EXPECT_EQ(parsed->to, draft.to);
    EXPECT_EQ(parsed->cc, draft.cc);
    EXPECT_EQ(parsed->bcc, draft.bcc);
    EXPECT_EQ(parsed->from, (std::vector<Address>{{subject, "john@example.com"}}));
}

TEST(BuildMessage, GmimeReadsBackWhatWasBuilt) {
    test::TempDir dir;
    // The control bytes and 0xff are not valid text, so they come back intact only if the
    // attachment is treated as binary.
    std::string pdf = "%PDF-1.4\n\x01\x02\xff binary";
    test::write_file(dir / "report.pdf", pdf);
    const std::string png = "\x89PNG\r\n\x1a\n";
    struct Case {
        const char* what;
        BodyKind kind;
        std::string body;
        bool attach;
        std::string top_type;
        std::string text;  // expected text/plain alternative
    } cases[] = {
        {"plain", BodyKind::Text, "Hello  \nsecond line\n", false, "text/plain", "Hello  \r\nsecond line\r\n"},
        {"markdown", BodyKind::Markdown, "# Hi\n\n~~x~~ *y*", false, "multipart/alternative", "# Hi\r\n\r\n~~x~~ *y*"},
        {"html with image", BodyKind::Html,
         "<p>Look</p><img src=\"data:image/png;base64," + base64::encode(png) + "\">", false, "multipart/related",
         "Look"},
        {"attachments", BodyKind::Text, "See file", true, "multipart/mixed", "See file"},
    };
    for (const auto& c : cases) {
        MessageDraft draft;
        draft.to = {{"Ann Ó", "ann@example.com"}, {std::nullopt, "bob@example.com"}};
        draft.cc = {{"Doe, J", "doe@example.com"}};
        draft.subject = "Grüße – ¿qué tal?";
        draft.body_kind = c.kind;
        draft.body = c.body;
        // Both attachments read the same file. The second is given as text/plain against what the
        // file holds, and its name has quotes that must survive escaping and parsing.
        if (c.attach)
            draft.attachments = {{"Bericht für Jörg.pdf", (dir / "report.pdf").string(), std::nullopt},
                                 {"notes \"v2\".txt", (dir / "report.pdf").string(), "text/plain"}};
        auto built = build_message_with_pgp(draft, "john@example.com", std::string("Jöhn \"J\" Doe"), std::nullopt,
                                            std::nullopt, pinned());
        ASSERT_TRUE(built.ok()) << c.what;
        auto parsed = test::parse_with_gmime(*built);
        ASSERT_TRUE(parsed) << c.what;
        EXPECT_EQ(parsed->from, (std::vector<Address>{{"Jöhn \"J\" Doe", "john@example.com"}})) << c.what;
        EXPECT_EQ(parsed->to, draft.to) << c.what;
        EXPECT_EQ(parsed->cc, draft.cc) << c.what;
        EXPECT_EQ(parsed->subject, draft.subject) << c.what;
        EXPECT_EQ(parsed->message_id, fmt::format("{}@example.com", kUuid)) << c.what;
        EXPECT_EQ(parsed->top_type, c.top_type) << c.what;
        // The body comes before the attachments, so this finds it even where an attachment is
        // text/plain as well.
        const auto* text = parsed->first("text/plain");
        ASSERT_NE(text, nullptr) << c.what;
        EXPECT_EQ(text->data, c.text) << c.what;
        if (c.kind == BodyKind::Markdown) {
            ASSERT_NE(parsed->first("text/html"), nullptr);
            EXPECT_NE(parsed->first("text/html")->data.find("<del>x</del> <em>y</em>"), std::string::npos);
        }
        if (c.kind == BodyKind::Html) {
            const auto* image = parsed->first("image/png");
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(image->data, png);
            EXPECT_EQ(image->content_id, fmt::format("img1@{}", kUuid));
            EXPECT_EQ(image->file_name, "img1.png");
            // The HTML must point to the same content id as the image part, or the picture would
            // not show in its place.
            EXPECT_NE(parsed->first("text/html")->data.find(fmt::format("cid:img1@{}", kUuid)), std::string::npos);
        }
        if (c.attach) {
            const auto* report = parsed->first("application/pdf");
            ASSERT_NE(report, nullptr);
            EXPECT_EQ(report->file_name, "Bericht für Jörg.pdf");
            EXPECT_EQ(report->data, pdf);
            // The leaves are the body and then the two attachments. The second one is taken by
            // index because first("text/plain") would give the body.
            ASSERT_EQ(parsed->leaves.size(), 3u);
            EXPECT_EQ(parsed->leaves[2].file_name, "notes \"v2\".txt");
        }
    }
}

}  // namespace
}  // namespace lw::email::smtp
