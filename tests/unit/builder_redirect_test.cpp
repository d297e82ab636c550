/*
 * Checks how a received mail is rebuilt for redirection to new recipients, and how a message that
 * already carries the program's own marker is recognised. Test mails are written with bare line
 * feeds, turned into CR LF text, and passed to the builder with a fixed clock and counting ids, so
 * the output is the same on every run. Header order, boundaries and encodings are compared as raw
 * text, while structure and decoded content are read back through GMime. The last tests feed small
 * header sections straight to the loop guard and the header lookup functions.
 */
#include "base64.hpp"
#include "email/smtp/redirect.hpp"
#include "mime_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace lw::email::smtp {
namespace {

using types::Address;

// Makes the two changing inputs of the builder predictable. The counter lives inside the returned
// function, so options from a fresh call start again at 1; options shared between two builds could
// carry the count on and shift the expected ids.
RedirectOptions redirect_pinned() {
    RedirectOptions options;
    // The counter is raised before it is printed eight times, so the first id begins 11111111 and
    // the second 22222222. The tests rely on the order of use: first the Resent-Message-ID, then
    // the new Message-ID, then a boundary. The pattern keeps its eight digits only up to 9, since
    // 10 would print sixteen.
    options.new_uuid = [n = 0]() mutable { return fmt::format("{0}{0}{0}{0}{0}{0}{0}{0}-0000-4000-8000-000000000000", ++n); };
    // This instant is what the Resent-Date header is expected to show, as Mon, 14 Dec 2026
    // 19:38:51 +0000.
    options.now = [] { return time::parse_rfc3339("2026-12-14T19:38:51Z").value(); };
    return options;
}

// One recipient has a display name and one has none, so a single expected header covers both the
// form with angle brackets and the bare address.
const std::vector<Address> kRecipients = {{"New One", "new@example.com"}, {std::nullopt, "two@example.com"}};

// Puts a carriage return before every line feed without looking at what precedes it. Input must
// therefore use bare line feeds: text that already has CR LF would come out as CR CR LF.
std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Undoes the line wrapping of a base64 body before the strict decode. A failed decode gives a
// readable placeholder, so the comparison fails with a clear message instead of throwing.
std::string decode_lines(std::string_view body) {
    std::string joined;
    for (char c : body)
        if (c != '\r' && c != '\n') joined += c;
    return base64::decode_strict(joined).value_or("(not base64)");
}

// Uses EXPECT because the fatal ASSERT macros only work in functions returning void. On failure
// the caller gets an empty string and goes on, which is why callers check the parsed result or the
// header text before using it.
std::string redirect(std::string_view original) {
    auto built = build_redirect_message(crlf(original), "me@example.com", kRecipients, redirect_pinned());
    EXPECT_TRUE(built.ok()) << built.error().full();
    return built.ok() ? *built : std::string();
}

// The HTML alternative wins over the plain one and is converted to UTF-8: the ISO-8859-1 byte E9
// must arrive as the two-byte é.
TEST(Redirect, AlternativeMessageBecomesOneHtmlPart) {
    std::string message = redirect(R"(From: Alice Example <alice@example.org>
To: Bob <bob@example.com>, carol@example.com
Cc: "Doe, Dan" <dan@example.net>
Reply-To: lists@example.org
Subject: =?utf-8?q?caf=C3=A9?=
Date: Tue, 01 Dec 2026 10:00:00 +0100
Message-ID: <orig-1@example.org>
In-Reply-To: <a@x.org> <b@y.org>
References: <r1@x.org> <r2@x.org>
 <r3@x.org>
MIME-Version: 1.0
Content-Type: multipart/alternative; boundary="b1"

--b1
Content-Type: text/plain; charset=utf-8

Hello plain
--b1
Content-Type: text/html; charset=iso-8859-1
Content-Transfer-Encoding: quoted-printable

<p>Hello caf=E9</p>
--b1--
)");
    // The order of the headers is part of the expectation. The original id moves to
    // X-Original-Message-ID because Message-ID gets a new one. In-Reply-To and References are cut
    // to their last id, which for References sits on a folded line, and the quoted-printable
    // subject comes back as base64.
    std::string headers =
        "Resent-From: me@example.com\r\n"
        "Sender: me@example.com\r\n"
        "Resent-To: New One <new@example.com>, two@example.com\r\n"
        "X-Forwarded-To: New One <new@example.com>, two@example.com\r\n"
        "Resent-Date: Mon, 14 Dec 2026 19:38:51 +0000\r\n"
        "Resent-Message-ID: <11111111-0000-4000-8000-000000000000.resent@example.com>\r\n"
        "X-Resent-By: Larkwhistle\r\n"
        "From: Alice Example <alice@example.org>\r\n"
        "To: Bob <bob@example.com>, carol@example.com\r\n"
        "Cc: \"Doe, Dan\" <dan@example.net>\r\n"
        "Subject: =?UTF-8?B?Y2Fmw6k=?=\r\n"
        "Date: Tue, 01 Dec 2026 10:00:00 +0100\r\n"
        "Message-ID: <22222222-0000-4000-8000-000000000000@example.com>\r\n"
        "X-Original-Message-ID: <orig-1@example.org>\r\n"
        "X-Mailer: Larkwhistle 1.0.1\r\n"
        "Reply-To: lists@example.org\r\n"
        "In-Reply-To: <b@y.org>\r\n"
        "References: <r3@x.org>\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "\r\n";
    // Has to be fatal: if the message were shorter than the headers, the substr on the next line
    // would throw out_of_range.
    ASSERT_EQ(message.substr(0, headers.size()), headers);
    EXPECT_EQ(decode_lines(message.substr(headers.size())), "<p>Hello café</p>");
}

// With no HTML part, the plain text is turned into HTML: line ends become br tags and angle
// brackets are escaped.
TEST(Redirect, PlainOnlyMessageTravelsAsHtml) {
    std::string message = redirect("From: a@example.org\nSubject: s\n\nline one\nline <two>\n");
    auto parsed = test::parse_with_gmime(message);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->top_type, "text/html");
    ASSERT_EQ(parsed->leaves.size(), 1u);
    EXPECT_NE(parsed->leaves[0].data.find("line one<br>"), std::string::npos) << "[" << parsed->leaves[0].data << "]";
    EXPECT_NE(parsed->leaves[0].data.find("&lt;two&gt;"), std::string::npos) << parsed->leaves[0].data;
    // The original had neither a Message-ID nor a Date, and both stay absent instead of being
    // filled with made-up values. Only the new Message-ID appears, read back without its angle
    // brackets.
    EXPECT_EQ(parsed->header("X-Original-Message-ID"), std::nullopt);
    EXPECT_EQ(parsed->header("Date"), std::nullopt);
    EXPECT_EQ(parsed->message_id, "22222222-0000-4000-8000-000000000000@example.com");
}

// The original's Date travels as the program reads it everywhere else: in
// its own zone, a zone name in any letter case understood.
TEST(Redirect, TheOriginalDateKeepsItsZone) {
    // The second value is the expected Date header, and nullopt means the header is left out. The
    // zone name cst becomes -0600 with the hour unchanged, and the short form with year 26 gains
    // its weekday and the full year 2026.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Tue, 01 Dec 2026 10:00:00 +0100", "Tue, 01 Dec 2026 10:00:00 +0100"},
        {"Tue, 01 Dec 2026 03:00:00 cst", "Tue, 01 Dec 2026 03:00:00 -0600"},
        {"1 Dec 26 09:00 GMT", "Tue, 01 Dec 2026 09:00:00 +0000"},
        {"early December", std::nullopt},
    };
    for (const auto& [date, redirected] : cases) {
        auto parsed = test::parse_with_gmime(redirect("From: a@example.org\nDate: " + date + "\nSubject: s\n\nx\n"));
        ASSERT_TRUE(parsed) << date;
        EXPECT_EQ(parsed->header("Date"), redirected) << date;
    }
}

TEST(Redirect, AttachmentsReencodedAfterTheBody) {
    // The three escaped bytes are the UTF-8 euro sign, the same bytes the PDF part spells as
    // =E2=82=AC. The space after the last escape matters, because a hex digit there would be read
    // as part of it.
    std::string pdf = "%PDF-1.4 \xe2\x82\xac binary";
    // The text goes through fmt::format without arguments, so a literal brace added to this mail
    // would have to be doubled.
    std::string message = redirect(fmt::format(R"(From: a@example.org
To: b@example.org
Subject: files
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="m"

--m
Content-Type: multipart/alternative; boundary="alt"

--alt
Content-Type: text/plain

the text
--alt
Content-Type: text/html

<b>the html</b>
--alt--

--m
Content-Type: application/pdf; name="report.pdf"
Content-Disposition: attachment; filename="report.pdf"
Content-Transfer-Encoding: quoted-printable

%PDF-1.4 =E2=82=AC binary
--m
Content-Type: application
Content-Disposition: attachment; filename="blob"
Content-Transfer-Encoding: base64

YmxvYg==
--m
Content-Type: text/plain; charset=utf-8
Content-Disposition: attachment; filename*=UTF-8''Gr%C3%BC%C3%9Fe%20x.txt

hi
--m
Content-Disposition: attachment

nameless
--m--
)"));
    // The first two ids went to the Resent-Message-ID and the new Message-ID, so the boundary
    // holds the third.
    std::string x = "----=_Redirect_33333333-0000-4000-8000-000000000000";
    size_t body = message.find("Content-Type: multipart/mixed;");
    ASSERT_NE(body, std::string::npos);
    // Fixes the layout from the multipart header to the first attachment: the HTML body comes
    // first, in base64, and the plain alternative is dropped.
    std::string expected_start = fmt::format(
        "Content-Type: multipart/mixed;\r\n\tboundary=\"{0}\"\r\n\r\nThis is a multi-part message in MIME format.\r\n"
        "\r\n--{0}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "{1}\r\n\r\n--{0}\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n",
        x, base64::encode("<b>the html</b>"));
    EXPECT_EQ(message.substr(body, expected_start.size()), expected_start);
    // A content type without a subtype, here just "application", falls back to
    // application/octet-stream, while the file name is kept.
    EXPECT_NE(message.find("Content-Type: application/octet-stream; name=\"blob\"\r\n"), std::string::npos);
    // A non-ASCII name is encoded as attachment parts of new messages encode it.
    EXPECT_NE(message.find("Content-Type: text/plain; name=\"=?UTF-8?B?R3LDvMOfZSB4LnR4dA==?=\"\r\n"
                           "Content-Transfer-Encoding: base64\r\n"
                           "Content-Disposition: attachment; filename=\"=?UTF-8?B?R3LDvMOfZSB4LnR4dA==?=\"\r\n"),
              std::string::npos);
    // The last part has neither a type nor a file name, so it gets the general binary type and the
    // name "attachment".
    EXPECT_NE(message.find("Content-Type: application/octet-stream; name=\"attachment\"\r\n"), std::string::npos);
    // The 8 counts what surrounds the boundary in the closing line: CR LF and two dashes before
    // it, two dashes and CR LF after it.
    EXPECT_EQ(message.substr(message.size() - x.size() - 8), fmt::format("\r\n--{}--\r\n", x));

    auto parsed = test::parse_with_gmime(message);
    ASSERT_TRUE(parsed);
    // One HTML body plus four attachments, in the order of the original.
    ASSERT_EQ(parsed->leaves.size(), 5u);
    EXPECT_EQ(parsed->leaves[1].file_name, "report.pdf");
    EXPECT_EQ(parsed->leaves[1].data, pdf);
    EXPECT_EQ(parsed->leaves[2].data, "blob");
    EXPECT_EQ(parsed->leaves[3].file_name, "Grüße x.txt");
    EXPECT_EQ(parsed->leaves[4].data, "nameless");
}

// Every line feed of a text comes after a carriage return.
bool all_crlf(std::string_view text) {
    // The test for index 0 must come first, since i - 1 would wrap around there. A carriage return
    // without a line feed is not reported.
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    return true;
}

TEST(Redirect, ForwardedMessageTravelsAsItIsWithCrlf) {
    std::string inner = "From: Carol <carol@example.org>\r\nSubject: Grüße\r\n\r\nDas ist überall gleich.\r\n";
    // The outer message with bare line feeds, the forwarded one with CR LF.
    std::string original = "From: a@example.org\nTo: b@example.org\nSubject: fwd\nMIME-Version: 1.0\n"
                           "Content-Type: multipart/mixed; boundary=\"m\"\n\n--m\nContent-Type: text/plain\n\nsee below\n"
                           "--m\nContent-Type: message/rfc822\nContent-Disposition: attachment; filename=\"old.eml\"\n\n" +
                           inner + "--m--\n";
    // Calls the builder directly because the forwarded part already has CR LF, which the helper
    // would turn into CR CR LF.
    auto built = build_redirect_message(original, "me@example.com", kRecipients, redirect_pinned());
    ASSERT_TRUE(built.ok()) << built.error().full();
    const std::string& message = *built;
    EXPECT_TRUE(all_crlf(message)) << message;
    // The forwarded message is not put into base64, as MIME allows only 7bit, 8bit or binary for
    // message/rfc822. Its umlauts make it 8bit.
    EXPECT_NE(message.find("Content-Type: message/rfc822; name=\"old.eml\"\r\n"
                           "Content-Transfer-Encoding: 8bit\r\n"
                           "Content-Disposition: attachment; filename=\"old.eml\"\r\n\r\n"
                           "From: Carol <carol@example.org>\r\n"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("\r\n\r\nDas ist überall gleich.\r\n"), std::string::npos) << message;

    auto parsed = test::parse_with_gmime(message);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->top_type, "multipart/mixed");
    // The forwarded message's own text part is a leaf of the tree.
    ASSERT_EQ(parsed->leaves.size(), 2u);
    EXPECT_EQ(parsed->leaves[0].content_type, "text/html");
    EXPECT_EQ(parsed->leaves[1].data, "Das ist überall gleich.\r\n");

    // An all-ASCII forwarded message says 7bit.
    std::string ascii = original;
    // The find cannot miss, because the original was assembled from this same inner text.
    ascii.replace(ascii.find(inner), inner.size(), "Subject: plain\r\n\r\nplain text\r\n");
    auto seven = build_redirect_message(ascii, "me@example.com", kRecipients, redirect_pinned());
    ASSERT_TRUE(seven.ok());
    EXPECT_NE(seven->find("Content-Transfer-Encoding: 7bit\r\n"), std::string::npos) << *seven;
}

TEST(Redirect, InlineImagesStayRelatedToTheHtml) {
    // The sample holds both a CR LF and a lone line feed. Base64 carries them unchanged through
    // the line end conversion in the helper.
    std::string png = "\x89PNG\r\n\x1a\nimage bytes";
    std::string message = redirect(fmt::format(R"(From: a@example.org
To: b@example.org
Subject: picture
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="m"

--m
Content-Type: multipart/related; boundary="r"

--r
Content-Type: multipart/alternative; boundary="alt"

--alt
Content-Type: text/plain

see the logo
--alt
Content-Type: text/html

<p>see <img src="CID:Logo1@Example.org"></p>
--alt--

--r
Content-Type: image/png
Content-ID: <logo1@example.org>
Content-Disposition: inline; filename="logo.png"
Content-Transfer-Encoding: base64

{}
--r
Content-Type: image/gif
Content-ID: <unused@example.org>
Content-Transfer-Encoding: base64

R0lGODlh
--r--

--m
Content-Type: application/pdf
Content-Disposition: attachment; filename="a.pdf"

%PDF
--m--
)",
                                               base64::encode(png)));
    auto parsed = test::parse_with_gmime(message);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->top_type, "multipart/mixed");
    // The HTML, the logo it shows, the unused GIF and the PDF; the plain alternative is gone.
    ASSERT_EQ(parsed->leaves.size(), 4u) << message;
    EXPECT_EQ(parsed->leaves[0].content_type, "text/html");
    EXPECT_EQ(parsed->leaves[1].content_type, "image/png");
    // The HTML writes this id with capitals and the part in lower case, so the two are matched
    // without regard to case. The part keeps its own spelling.
    EXPECT_EQ(parsed->leaves[1].content_id, "logo1@example.org");
    EXPECT_EQ(parsed->leaves[1].data, png);
    // An image the HTML does not show is an attachment like any other.
    EXPECT_EQ(parsed->leaves[2].content_type, "image/gif");
    EXPECT_EQ(parsed->leaves[3].file_name, "a.pdf");
    // The related entity takes the third id although it sits inside a multipart/mixed body.
    std::string related = "Content-Type: multipart/related;\r\n\ttype=\"text/html\";\r\n"
                          "\tboundary=\"----=_Rel_33333333-0000-4000-8000-000000000000\"\r\n";
    EXPECT_NE(message.find(related), std::string::npos) << message;
    EXPECT_NE(message.find("Content-ID: <logo1@example.org>\r\nContent-Disposition: inline; filename=\"logo.png\"\r\n"),
              std::string::npos)
        << message;

    // Without other attachments the related entity is the whole body.
    std::string alone = redirect(fmt::format("From: a@example.org\nMIME-Version: 1.0\n"
                                             "Content-Type: multipart/related; boundary=\"r\"\n\n--r\n"
                                             "Content-Type: text/html\n\n<img src=\"cid:x@y\">\n--r\n"
                                             "Content-Type: image/png\nContent-ID: <x@y>\n"
                                             "Content-Transfer-Encoding: base64\n\n{}\n--r--\n",
                                             base64::encode(png)));
    auto read = test::parse_with_gmime(alone);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->top_type, "multipart/related");
    ASSERT_EQ(read->leaves.size(), 2u);
    // This image has no file name and no disposition, so its Content-ID alone ties it to the HTML.
    EXPECT_EQ(read->leaves[1].content_id, "x@y");
}

TEST(Redirect, OutsideTextCannotAddHeaderLines) {
    // A display name whose encoded word hides a line break.
    std::string name = base64::encode("Eve\r\nBcc: spy@example.org");
    std::string message = redirect(fmt::format("From: =?utf-8?b?{}?= <eve@example.org>\nSubject: =?utf-8?b?{}?=\n\nx\n",
                                               name, name));
    // Searching from the line feed finds a header line of that name but lets the same letters pass
    // inside a name or subject.
    EXPECT_EQ(message.find("\nBcc:"), std::string::npos);
    auto parsed = test::parse_with_gmime(message);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->header("Bcc"), std::nullopt);
    ASSERT_EQ(parsed->from.size(), 1u);
    EXPECT_EQ(parsed->from[0].email, "eve@example.org");

    // A line break in a recipient's address makes the whole build fail; the address is not cleaned
    // up and used.
    auto bad_recipient = build_redirect_message("From: a@b.org\r\n\r\nx", "me@example.com",
                                                {{std::nullopt, "x@y.org\r\nBcc: z@y.org"}}, redirect_pinned());
    EXPECT_FALSE(bad_recipient.ok());
}

// Empty input gives an error result with a fixed text, not an empty message.
TEST(Redirect, UnreadableInput) {
    auto built = build_redirect_message("", "me@example.com", kRecipients, redirect_pinned());
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().full(), "Failed to parse original message");
}

TEST(LoopGuard, IsAutomatedByUs) {
    // The marker must be the whole header value, compared without regard to letter case or
    // surrounding spaces, so a version number after it prevents a match. A blank CR LF line ends
    // the search, which is why a marker in the body does not count; without such a line the body
    // is searched too.
    struct Case {
        const char* what;
        std::string message;
        bool expected;
    } cases[] = {
        {"marker in any letter case", "From: a\r\nx-resent-by: LARKWHISTLE\r\n\r\nbody", true},
        {"forwarded marker", "X-Forwarded-By: Larkwhistle\r\n\r\n", true},
        {"auto-reply marker", "Subject: x\r\nX-Auto-Replied-By:   larkwhistle  \r\n\r\n", true},
        {"a version after the name is not the marker", "X-Resent-By: Larkwhistle 1.0.1\r\n\r\n", false},
        {"marker only in the body", "From: a\r\n\r\nX-Resent-By: Larkwhistle\r\n", false},
        {"no marker", "From: a\r\nSubject: b\r\n\r\nbody", false},
        {"bare line feeds: the whole text is searched", "From: a\n\nX-Resent-By: Larkwhistle\n", true},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_automated_by_us(c.message), c.expected) << c.what;
}

TEST(HeaderFunctions, HeaderBlockAndValue) {
    // The cut is made at the first blank line, and the line end before it is dropped as well.
    EXPECT_EQ(header_block("A: 1\r\nB: 2\r\n\r\nbody\r\n\r\nmore"), "A: 1\r\nB: 2");
    // A byte that is not valid UTF-8 is replaced by U+FFFD. With no blank CR LF line the whole
    // text comes back, including its final line feed.
    EXPECT_EQ(header_block("A: \xff\n"), "A: \uFFFD\n");
    // Covers several lookup rules at once: the first of two equal names wins, a folded line is not
    // joined to the value, a line without a colon is skipped, and spaces around name and value are
    // trimmed. So "subject" gives "first", not "first folded part" or "second".
    std::string section = "Subject: first\r\n folded part\r\nno colon line\r\n X-Key :  spaced  \r\nSubject: second";
    struct Case {
        const char* name;
        std::optional<std::string> value;
    } cases[] = {
        {"subject", "first"},
        {"x-key", "spaced"},
        {"folded part", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(header_value(section, c.name), c.value) << c.name;
}

}  // namespace
}  // namespace lw::email::smtp
