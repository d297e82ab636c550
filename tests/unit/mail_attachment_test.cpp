/*
 * Checks how a raw message is judged to have an attachment or not. There are two ways to the
 * answer: a scan of header blocks and boundary lines, which may decline to answer, and a full
 * GMime parse that walks the tree of parts. Where the scan does answer, the tests hold it, the
 * full parse and has_attachment to the same result; where it declines, has_attachment must give
 * the parse's answer. An inline image counts only if no HTML of its message shows it, so the
 * collecting and normalizing of Content-IDs is tested as well.
 */
#include "mail.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <gmime/gmime.h>

#include <string>

namespace lw::mail {
namespace {

// Built from the source folder fixed at compile time, so the tests find the mail whatever folder
// they are run from.
std::string fixture(const std::string& name) {
    return test::read_file(std::filesystem::path(LW_SOURCE_DIR) / "tests/fixtures/mail" / name);
}

// Changes the first match only. A missing match fails the test: otherwise a changed fixture would
// leave the text as it was, and the case would check something other than its label says.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // Calling replace with npos would throw and hide the clearer failure above.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A message whose only attachment lies `depth` levels down, each level a
// multipart/mixed with one part.
std::string nested_message(int depth) {
    std::string part =
        "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=deep.pdf\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n";
    // Works from the inside out: the PDF part comes first, and every round wraps what is there so
    // far. For a depth of 2 it is wrapped in level1 and then in level0. Each level has its own
    // boundary, so that a delimiter belongs to one multipart only.
    for (int level = depth - 1; level >= 0; --level) {
        std::string boundary = "level" + std::to_string(level);
        part = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary + "\r\n" + part +
               "--" + boundary + "--\r\n";
    }
    // There is no blank line before part: its Content-Type joins these headers, which makes the
    // outermost multipart the message's root at depth 0. A depth of 8 therefore puts the PDF at
    // depth 8.
    return "From: a@example.test\r\nTo: b@example.test\r\nSubject: deep\r\nMIME-Version: 1.0\r\n" + part;
}

// One whole message, the answer it must get, and a label that is printed when the answer differs.
struct AttachmentCase {
    const char* what;
    std::string raw;
    bool expected;
};

TEST(HasAttachment, Corpus) {
    // The replacement that removes the Content-ID line looks for a bare LF straight after it, so
    // this fixture has to keep LF line ends.
    const std::string related = fixture("related_cid.eml");
    // The related_cid cases change one thing at a time. The inline image has a file name, so it
    // counts as an attachment unless the HTML shows it: cid:Logo1 matches the Content-ID logo1
    // despite the case. Breaking the link from either end, by changing the reference or removing
    // the ID, turns the answer to true. Without a file name it is false even when not shown.
    // Depths 8 and 9 stand on either side of the depth limit.
    const AttachmentCase cases[] = {
        {"inline image shown by cid (case differs)", related, false},
        {"inline image no longer shown", replaced(related, "cid:Logo1", "logo.png"), true},
        {"inline image without Content-ID", replaced(related, "Content-ID: <logo1>\n", ""), true},
        {"inline image without file name", replaced(replaced(related, "cid:Logo1", "x"),
                                                    "inline; filename=\"logo.png\"", "inline"), false},
        {"disposition compared in lower case", fixture("attachment_upper.eml"), true},
        {"image without disposition", fixture("image_no_disposition.eml"), false},
        {"attachment inside a forwarded message", fixture("forwarded.eml"), true},
        {"plain text message", "From: a@example.test\r\nSubject: hi\r\n\r\nHello\r\n", false},
        {"single-part message that is an attachment",
         "From: a@example.test\r\nMIME-Version: 1.0\r\nContent-Type: application/pdf\r\n"
         "Content-Disposition: attachment; filename=a.pdf\r\n\r\nJVBERi0xLjQK\r\n",
         true},
        {"attachment at depth 8", nested_message(8), true},
        {"attachment at depth 9 is not found", nested_message(9), false},
        {"empty input", "", false},
        // The header block alone settles single parts; everything else is parsed whole.
        {"headers only", "From: a@example.test\r\nSubject: hi\r\n", false},
        {"type folded onto the next line",
         "From: a@example.test\r\nContent-Type:\r\n multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n\r\nJVBE\r\n--b--\r\n",
         true},
        {"type in capitals",
         "Content-Type: MULTIPART/MIXED; boundary=b\n\n--b\nContent-Type: image/png\n"
         "Content-Disposition: ATTACHMENT\n\niVBO\n--b--\n",
         true},
        {"a body that looks like headers",
         "From: a@example.test\r\n\r\nContent-Type: multipart/mixed; boundary=b\r\n"
         "Content-Disposition: attachment; filename=a.pdf\r\n",
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_attachment(c.raw), c.expected) << c.what;
}

// The answer of the full parse, which the scan of the structure must give.
bool parsed_whole(const std::string& raw) {
    auto message = parse_message(raw);
    // Input that gives no message counts as having no attachment.
    if (!message) return false;
    // The root belongs to the message and is not freed here; message has to outlive its use.
    GMimeObject* root = g_mime_message_get_mime_part(message.get());
    // The shown IDs are collected from the whole tree before any part is judged, because an image
    // can only be judged once all the HTML that might show it has been read.
    return root != nullptr && part_or_subpart_is_attachment(root, 0, displayed_content_ids(root, 0));
}

// The body follows the blank line as it is, so it has to bring its own delimiter lines. The
// boundary is quoted but not escaped and must not hold a quote or a backslash. As the result is a
// whole message with its own headers, it also serves as the content of a message/rfc822 part.
std::string mixed(const std::string& boundary, const std::string& body) {
    return "From: a@example.test\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary +
           "\"\r\n\r\n" + body;
}

// Ends with a line break, like kPdf, so that a delimiter appended to it starts on a line of its
// own.
const std::string kText = "Content-Type: text/plain; charset=utf-8\r\n\r\nHello\r\n";
// Counts as an attachment by its disposition alone, so in the cases below the answer turns on
// whether this part is reached at all.
const std::string kPdf =
    "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n";
// An HTML part showing cid:logo1 through `encoding`, and the image it shows.
std::string related(const std::string& encoding, const std::string& html) {
    // The HTML goes in as given and must already be encoded as `encoding` says. The image is
    // inline and has a file name, so the answer depends only on whether the decoded HTML refers to
    // logo1.
    return "From: a@example.test\r\nMIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=r\r\n\r\n--r\r\n"
           "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: " + encoding + "\r\n\r\n" + html +
           "\r\n--r\r\nContent-Type: image/png\r\nContent-Disposition: inline; filename=\"logo.png\"\r\n"
           "Content-ID: <logo1>\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--r--\r\n";
}

// Mail that is not a plain single part is read from its header blocks and
// boundary lines; the answer is the full parse's, boundaries matched as the
// parser matches them.
TEST(HasAttachment, StructureScanAgreesWithTheFullParse) {
    // A delimiter must match as a whole line, with only white space after it. So --abc123 is not
    // --abc with something behind it, and --bx or "--b x" stays body text, as does the
    // Content-Disposition line below them. Outer boundaries are watched inside an inner multipart
    // too: --o ends one whose own --i-- never came. A part of a multipart/digest is a message by
    // default, so the blank line ends its empty header block and a message starts there. HTML in a
    // forwarded message does not count as showing an image of the outer one.
    const AttachmentCase cases[] = {
        {"alternative text and HTML",
         mixed("b", "--b\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\n" + kText +
                        "--a\r\nContent-Type: text/html\r\n\r\n<p>Hello</p>\r\n--a--\r\n--b--\r\n"),
         false},
        {"text and a PDF", mixed("b", "--b\r\n" + kText + "--b\r\n" + kPdf + "--b--\r\n"), true},
        {"LF line ends", mixed("b", "--b\n" + kText + "--b\n" + kPdf + "--b--\n"), true},
        {"forwarded message without attachment",
         mixed("b", "--b\r\n" + kText + "--b\r\nContent-Type: message/rfc822\r\nContent-Disposition: inline\r\n\r\n"
                        "From: c@example.test\r\nSubject: inner\r\n\r\nInner text\r\n--b--\r\n"),
         false},
        {"image shown by base64 HTML", related("base64", "PGltZyBzcmM9ImNpZDpsb2dvMSI+"), false},
        {"image shown by HTML whose cid: a soft line break splits", related("quoted-printable", "<img src=3D\"ci=\r\nd:LOGO1\">"),
         false},
        {"image the HTML does not show", related("7bit", "<p>no picture</p>"), true},
        {"image shown only by the HTML of a forwarded message",
         mixed("b", "--b\r\n" + kText + "--b\r\nContent-Type: image/png\r\nContent-Disposition: inline; filename=x.png\r\n"
                        "Content-ID: <x1>\r\n\r\niVBO\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n"
                        "Content-Type: text/html\r\n\r\n<img src=\"cid:x1\">\r\n--b--\r\n"),
         true},
        {"inner boundary a prefix of the outer",
         mixed("abc123", "--abc123\r\nContent-Type: multipart/alternative; boundary=abc\r\n\r\n--abc\r\n" + kText +
                             "--abc--\r\n--abc123\r\n" + kPdf + "--abc123--\r\n"),
         true},
        {"outer boundary ends an inner multipart left open",
         mixed("o", "--o\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\n" + kText + "--o\r\n" + kPdf +
                        "--o--\r\n"),
         true},
        {"same boundary inside and out",
         mixed("b", "--b\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n" + kText + "--b--\r\n--b\r\n" +
                        kPdf + "--b--\r\n"),
         true},
        {"boundary line with white space after it", mixed("b", "--b  \r\n" + kText + "--b\t\r\n" + kPdf + "--b--\r\n"), true},
        {"lines that only look like boundaries",
         mixed("b", "--b\r\nContent-Type: text/plain\r\n\r\n--bx\r\n--b x\r\nContent-Disposition: attachment\r\n--b--\r\n"),
         false},
        {"attachment after the epilogue of a closed inner multipart",
         mixed("o", "--o\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\n" + kText +
                        "--i--\r\nepilogue\r\n--o\r\n" + kPdf + "--o--\r\n"),
         true},
        {"attachment in a message cut short", mixed("b", "--b\r\n" + kText + "--b\r\n" + kPdf), true},
        {"text after the final boundary is no part", mixed("b", "--b\r\n" + kText + "--b--\r\n--b\r\n" + kPdf), false},
        {"digest parts are messages",
         mixed("b", "--b\r\nContent-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nContent-Type: multipart/mixed; "
                        "boundary=m\r\n\r\n--m\r\n" + kPdf + "--m--\r\n--d--\r\n--b--\r\n"),
         true},
        {"quoted boundary with special characters",
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n\tboundary=\"=_x;y \\\"z\"\r\n\r\n--=_x;y \"z\r\n" + kPdf +
             "--=_x;y \"z--\r\n",
         true},
        {"disposition folded over lines",
         mixed("b", "--b\r\nContent-Type: application/pdf\r\nContent-Disposition:\r\n attachment;\r\n filename=a.pdf\r\n\r\n"
                        "JVBE\r\n--b--\r\n"),
         true},
        {"part without headers", mixed("b", "--b\r\n\r\nplain\r\n--b\r\n" + kPdf + "--b--\r\n"), true},
        // The shapes mail arrives in, each judged as the full parse judges it.
        {"PDF named only in its type, no disposition",
         mixed("b", "--b\r\n" + kText + "--b\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b--\r\n"),
         false},
        {"file named only in an inline disposition",
         mixed("b", "--b\r\n" + kText + "--b\r\nContent-Type: application/pdf\r\n"
                        "Content-Disposition: inline; filename=\"a.pdf\"\r\n\r\nJVBE\r\n--b--\r\n"),
         true},
        {"inline image without a file name",
         mixed("b", "--b\r\n" + kText + "--b\r\nContent-Type: image/png\r\nContent-Disposition: inline\r\n"
                        "Content-ID: <i1>\r\n\r\niVBO\r\n--b--\r\n"),
         false},
        {"forwarded message carrying a PDF",
         mixed("b", "--b\r\n" + kText + "--b\r\nContent-Type: message/rfc822\r\n\r\n" +
                        mixed("inner", "--inner\r\n" + kText + "--inner\r\n" + kPdf + "--inner--\r\n") +
                        "--b--\r\n"),
         true},
        {"forwarded message nested in a forwarded message, PDF innermost",
         mixed("b", "--b\r\nContent-Type: message/rfc822\r\n\r\nFrom: c@example.test\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: message/rfc822\r\n\r\n" +
                        mixed("inner", "--inner\r\n" + kPdf + "--inner--\r\n") + "--b--\r\n"),
         true},
        {"alternative with an inline image the HTML shows",
         mixed("b", "--b\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\n" + kText +
                        "--a\r\nContent-Type: multipart/related; boundary=r\r\n\r\n--r\r\nContent-Type: text/html\r\n\r\n"
                        "<img src=\"cid:pic@x\">\r\n--r\r\nContent-Type: image/jpeg\r\n"
                        "Content-Disposition: inline; filename=pic.jpg\r\nContent-ID: <PIC@x>\r\n\r\n/9j/\r\n--r--\r\n"
                        "--a--\r\n--b--\r\n"),
         false},
        {"OpenPGP signed text",
         "From: a@example.test\r\nMIME-Version: 1.0\r\nContent-Type: multipart/signed; micalg=pgp-sha256;\r\n"
         " protocol=\"application/pgp-signature\"; boundary=\"s\"\r\n\r\n--s\r\n" + kText +
             "--s\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
             "Content-Description: OpenPGP digital signature\r\n\r\n-----BEGIN PGP SIGNATURE-----\r\n\r\n"
             "iQEz\r\n-----END PGP SIGNATURE-----\r\n--s--\r\n",
         false},
        {"OpenPGP signed text, signature as an attachment",
         "From: a@example.test\r\nMIME-Version: 1.0\r\nContent-Type: multipart/signed; micalg=pgp-sha256;\r\n"
         " protocol=\"application/pgp-signature\"; boundary=\"s\"\r\n\r\n--s\r\n" + kText +
             "--s\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
             "Content-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n-----BEGIN PGP SIGNATURE-----\r\n"
             "\r\niQEz\r\n-----END PGP SIGNATURE-----\r\n--s--\r\n",
         true},
        {"OpenPGP encrypted",
         "From: a@example.test\r\nMIME-Version: 1.0\r\nContent-Type: multipart/encrypted;\r\n"
         " protocol=\"application/pgp-encrypted\"; boundary=\"e\"\r\n\r\n--e\r\n"
         "Content-Type: application/pgp-encrypted\r\nContent-Description: PGP/MIME version identification\r\n\r\n"
         "Version: 1\r\n\r\n--e\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
         "Content-Disposition: inline; filename=\"encrypted.asc\"\r\n\r\n-----BEGIN PGP MESSAGE-----\r\n\r\nhQIM\r\n"
         "-----END PGP MESSAGE-----\r\n--e--\r\n",
         true},
        {"file name as an RFC 2231 parameter of the disposition",
         mixed("b", "--b\r\n" + kText + "--b\r\nContent-Type: application/pdf\r\n"
                        "Content-Disposition: inline; filename*=utf-8''%C3%A9t%C3%A9.pdf\r\n\r\nJVBE\r\n--b--\r\n"),
         true},
        {"S/MIME signed, detached signature",
         "From: a@example.test\r\nMIME-Version: 1.0\r\nContent-Type: multipart/signed; protocol=\"application/pkcs7-signature\";"
         " micalg=sha-256; boundary=\"m\"\r\n\r\n--m\r\n" + kText +
             "--m\r\nContent-Type: application/pkcs7-signature; name=\"smime.p7s\"\r\nContent-Transfer-Encoding: base64\r\n"
             "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\nMIAGCSqGSIb3DQEHAqCAMIACAQEx\r\n--m--\r\n",
         true},
    };
    for (const auto& c : cases) {
        // Compared with a filled optional, so an undecided scan fails the case even where the
        // expected answer is false.
        EXPECT_EQ(attachment_from_structure(c.raw), std::optional<bool>(c.expected)) << c.what;
        EXPECT_EQ(has_attachment(c.raw), c.expected) << c.what;
        // Checks the table itself: an expected value that GMime's parse does not bear out fails
        // here, rather than being taken as the measure for the scan.
        EXPECT_EQ(parsed_whole(c.raw), c.expected) << c.what;
    }
}

// What the scan cannot read with certainty is left to the full parse.
TEST(HasAttachment, UnsureShapesAreParsedWhole) {
    // In each of these a plain reading of the headers could differ from GMime's. The boundary*=''b
    // form has an empty charset and language before the value, =?utf-8?q?attachment?= has to be
    // decoded before it can be compared, and (x) is a comment to be skipped. With two Content-Type
    // lines the answer would hang on which one is used. The expected values are the full parse's,
    // and some of them are true, so answering false when in doubt would lose attachments.
    const AttachmentCase cases[] = {
        {"multipart without a boundary", "MIME-Version: 1.0\r\nContent-Type: multipart/mixed\r\n\r\n--b\r\n" + kPdf, false},
        {"boundary as an RFC 2231 parameter",
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary*=''b\r\n\r\n--b\r\n" + kPdf + "--b--\r\n", true},
        {"encoded word in the disposition",
         mixed("b", "--b\r\nContent-Disposition: =?utf-8?q?attachment?=\r\n\r\nx\r\n--b--\r\n"), true},
        {"a part's header block with a line that is no header",
         mixed("b", "--b\r\nnot a header\r\nContent-Disposition: attachment\r\n\r\nx\r\n--b--\r\n"), true},
        {"Content-Type twice",
         mixed("b", "--b\r\nContent-Type: text/plain\r\nContent-Type: application/pdf\r\n\r\nx\r\n--b--\r\n"), false},
        {"type with a comment", "MIME-Version: 1.0\r\nContent-Type: multipart/mixed (x); boundary=b\r\n\r\n--b\r\n" + kPdf +
                                    "--b--\r\n", true},
    };
    for (const auto& c : cases) {
        // Declining is itself the required result; an answer that happened to be right would fail
        // here.
        EXPECT_EQ(attachment_from_structure(c.raw), std::nullopt) << c.what;
        EXPECT_EQ(has_attachment(c.raw), parsed_whole(c.raw)) << c.what;
        // Fixes the actual value as well, since the line above would still hold if both sides
        // changed together.
        EXPECT_EQ(has_attachment(c.raw), c.expected) << c.what;
    }
}

TEST(HasAttachment, DisplayedContentIds) {
    auto message = parse_message(fixture("related_cid.eml"));
    // Stops here on a failed parse, because the message is used unchecked below.
    ASSERT_TRUE(message);
    ContentIds ids = displayed_content_ids(g_mime_message_get_mime_part(message.get()), 0);
    // The fixture writes cid:Logo1, while the set holds the normalized form. Looking up a part's
    // ID works only if that ID is normalized in the same way.
    EXPECT_EQ(ids, ContentIds{"logo1"});
    // At the depth limit nothing is looked at.
    EXPECT_TRUE(displayed_content_ids(g_mime_message_get_mime_part(message.get()), kMaxDepth).empty());
}

TEST(HasAttachment, ReferencesEndAtDelimiters) {
    // The six references end in turn at a double quote, a single quote, a closing parenthesis, a
    // tab, a > and the end of the text.
    std::string raw =
        "From: a@example.test\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
        "<img src=\"cid:One\"><img src='cid:two'>url(cid:three) cid:four\tcid:five>cid:cid:six";
    auto message = parse_message(raw);
    ASSERT_TRUE(message);
    ContentIds ids = displayed_content_ids(g_mime_message_get_mime_part(message.get()), 0);
    // A colon does not end a reference: cid:cid:six gives the one ID cid:six, and the search goes
    // on after it, so no separate "six" turns up. One and two also show that IDs are lower-cased.
    EXPECT_EQ(ids, (ContentIds{"one", "two", "three", "four", "five", "cid:six"}));
}

TEST(NormalizeContentId, Forms) {
    // Surrounding white space and all the enclosing angle brackets go, not just one pair.
    // Lower-casing covers letters beyond ASCII, so an ASCII-only tolower would fail on ÉTÉ. An
    // empty ID stays empty.
    const std::pair<std::string, std::string> cases[] = {
        {" <Image001.PNG> ", "image001.png"},
        {"<<a@b>>", "a@b"},
        {"plain", "plain"},
        {"<ÉTÉ>", "été"},
        {"", ""},
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(normalize_content_id(id), expected) << id;
}

}  // namespace
}  // namespace lw::mail
