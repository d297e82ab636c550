// What the index reads of a whole message: which parts give text, which
// give names, and how much text is kept. A part's text ends before the line
// break that opens the next boundary.
#include "search/message_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lw::search {
namespace {

// Builds a message with a single body. Extra header lines must each end in CRLF, because the empty
// line that closes the headers follows them directly. The body is appended unchanged, so a line
// break at its end is part of the text a case expects.
std::string text_mail(std::string content_type, std::string body, std::string extra = "") {
    return "From: a@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: " + content_type + "\r\n" + extra +
           "\r\n" + body;
}

// Adds the closing boundary itself, so the argument holds just the output of part(). Each part
// ends in a line break, which puts --b-- at the start of a line, where a boundary has to stand.
std::string mixed(std::string parts) {
    return "From: a@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n" +
           parts + "--b--\r\n";
}

// The boundary b is fixed here and must agree with the one in the Content-Type of the message
// around it. Header lines need their own CRLF, as in text_mail().
std::string part(std::string headers, std::string body) { return "--b\r\n" + headers + "\r\n" + body + "\r\n"; }

TEST(IndexedMessageText, TextPartsGiveTheBodyAndOtherPartsTheirNames) {
    struct Case {
        std::string name;
        std::string raw;
        MessageText expected;
    };
    // Expected values are the body, then the attachment names. Inline texts are joined by a line
    // feed and names by a space. An attached text/plain part gives its name and none of its words,
    // so the disposition outweighs the type. The one Latin-1 byte e9 has to come back as the two
    // UTF-8 bytes c3 a9.
    const Case cases[] = {
        {"one plain part", text_mail("text/plain; charset=utf-8", "Hello there.\r\n"), {"Hello there.\r\n", ""}},
        {"no Content-Type at all", "From: a@example.org\r\n\r\nJust text.\r\n", {"Just text.\r\n", ""}},
        {"HTML without its tags, scripts and styles",
         text_mail("text/html", "<style>p{color:red}</style><p>Big <b>news</b></p><script>x()</script>"),
         {"Big news", ""}},
        {"a charset other than UTF-8", text_mail("text/plain; charset=iso-8859-1", "Caf\xe9\r\n"),
         {"Caf\xc3\xa9\r\n", ""}},
        {"quoted-printable", text_mail("text/plain; charset=utf-8", "soft=\r\nbreak\r\n", "Content-Transfer-Encoding: quoted-printable\r\n"),
         {"softbreak\r\n", ""}},
        {"of alternatives, the plain text alone",
         text_mail("multipart/alternative; boundary=\"b\"",
                   part("Content-Type: text/plain\r\n", "plain words") + part("Content-Type: text/html\r\n", "<p>html words</p>") +
                       "--b--\r\n"),
         {"plain words", ""}},
        {"alternatives without a plain text",
         text_mail("multipart/alternative; boundary=\"b\"",
                   part("Content-Type: text/html\r\n", "<p>only html</p>") + "--b--\r\n"),
         {"only html", ""}},
        {"two inline texts, a document and an attached text",
         mixed(part("Content-Type: text/plain\r\n", "first") + part("Content-Type: text/plain\r\n", "second") +
               part("Content-Type: application/pdf; name=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n",
                    "JVBERg==") +
               part("Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"notes.txt\"\r\n",
                    "not body text")),
         {"first\nsecond", "report.pdf notes.txt"}},
        {"a signature part names nothing",
         text_mail("multipart/signed; protocol=\"application/pgp-signature\"; boundary=\"b\"",
                   part("Content-Type: text/plain\r\n", "signed words") +
                       part("Content-Type: application/pgp-signature; name=\"signature.asc\"\r\n", "sig") + "--b--\r\n"),
         {"signed words", ""}},
        {"a forwarded message is a name, not text",
         mixed(part("Content-Type: text/plain\r\n", "see below") +
               part("Content-Type: message/rfc822; name=\"forwarded.eml\"\r\n"
                    "Content-Disposition: attachment; filename=\"forwarded.eml\"\r\n",
                    "From: b@example.org\r\nSubject: inner\r\n\r\ninner words\r\n")),
         {"see below", "forwarded.eml"}},
        {"nothing", "", {"", ""}},
    };
    for (const Case& c : cases) {
        const MessageText got = message_text(c.raw);
        EXPECT_EQ(got.body, c.expected.body) << c.name;
        EXPECT_EQ(got.attachments, c.expected.attachments) << c.name;
    }
}

TEST(IndexedMessageText, TheTextIsCutAtAMebibyteBetweenCharacters) {
    // Two-byte characters from an odd start, so that the limit falls inside one.
    std::string body = "x";
    while (body.size() < kMaxBodyText + 4096) body += "\xc3\xa9";
    const MessageText got = message_text(text_mail("text/plain; charset=utf-8", body));
    // With a limit of 1,048,576 bytes, the x and 524,287 two-byte characters take 1,048,575. One
    // more character would end a byte past the limit, so the last byte stays unused.
    EXPECT_EQ(got.body.size(), kMaxBodyText - 1);
    EXPECT_EQ(got.body, body.substr(0, kMaxBodyText - 1));
    // A second part finds no room left.
    const MessageText two = message_text(
        mixed(part("Content-Type: text/plain; charset=utf-8\r\n", body) + part("Content-Type: text/plain\r\n", "late")));
    // Only an upper bound is checked: the first part leaves one byte free, and whether a separator
    // fills it is left open.
    EXPECT_LE(two.body.size(), kMaxBodyText);
    EXPECT_EQ(two.body.find("late"), std::string::npos);
}

}  // namespace
}  // namespace lw::search
