// Messages as real programs and relays damage them, read as common readers
// read them: text in a charset its label does not name, base64 labels over
// plain text and base64 with stray characters, a byte-order mark before the
// header, lines ended by CR alone, header blocks that begin with white space
// or carry a Content-Type that names no type, and encoded words in the
// wrong charset.
#include "mend.hpp"
#include "rfc2047.hpp"
#include "read_message.hpp"
#include "utf8.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace lw::mail {
namespace {

// One damaged message and what must be read from it. An empty text stands for a message without
// any text body, not for a body of length zero.
struct Shape {
    const char* label;
    std::string raw;
    std::string text;  // textBody
    std::string from_name;
    // The defaults here and below let a row end after the sender's name; the PDF row spells both
    // out because it expects one attachment.
    std::string from_email = "ann@example.test";
    size_t attachments = 0;
};

// Builds a message with LF line ends. An empty content_type or encoding drops that header line
// altogether, so plain("", "", "x") tests a message that does not declare either, which differs
// from one with an empty header value.
std::string plain(std::string_view content_type, std::string_view encoding, std::string_view body) {
    std::string out = "From: Ann <ann@example.test>\nSubject: s\n";
    if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\n";
    if (!encoding.empty()) out += "Content-Transfer-Encoding: " + std::string(encoding) + "\n";
    return out + "\n" + std::string(body);
}

TEST(MendedMessages, ReadAsTheirWritersMeantThem) {
    // Some literals are split, as in "\xC3\x9F" "e", because a hex escape takes in every hex digit
    // that follows it: unsplit, \x9Fe would be one escape too large for a char. Keep the split
    // wherever the next letter is A to F in either case.
    const Shape shapes[] = {
        // Charsets the label does not name.
        {"us-ascii label over UTF-8", plain("text/plain; charset=us-ascii", "8bit", "Drachenk\xC3\xB6pfe\n"),
         "Drachenköpfe\n", "Ann"},
        {"us-ascii label over windows-1252", plain("text/plain; charset=us-ascii", "8bit", "Drachenk\xF6pfe \x93ja\x94\n"),
         "Drachenköpfe “ja”\n", "Ann"},
        {"quoted-printable Latin-1 in a us-ascii label", plain("text/plain; charset=us-ascii", "quoted-printable", "K=F6ln\n"),
         "Köln\n", "Ann"},
        {"no charset, Latin-1 bytes", plain("", "", "caf\xE9\n"), "café\n", "Ann"},
        {"UTF-8 label over Latin-1", plain("text/plain; charset=utf-8", "8bit", "caf\xE9 cr\xE8me\n"), "café crème\n", "Ann"},
        {"UTF-8 with one stray Latin-1 byte", plain("text/plain; charset=utf-8", "8bit", "Gr\xC3\xBC\xC3\x9F" "e, \xE9t\xE9\n"),
         "Grüße, été\n", "Ann"},
        {"ISO-8859-1 label over windows-1252 quotes", plain("text/plain; charset=iso-8859-1", "8bit", "\x93hi\x94 \x80 5\n"),
         "“hi” € 5\n", "Ann"},
        {"a charset nobody knows, over UTF-8", plain("text/plain; charset=x-nobody-knows", "8bit", "\xE6\x97\xA5\xE6\x9C\xAC\n"),
         "日本\n", "Ann"},
        {"KOI8-R labelled right", plain("text/plain; charset=koi8-r", "8bit", "\xF0\xD2\xC9\xD7\xC5\xD4\n"), "Привет\n", "Ann"},
        {"Shift_JIS with a byte it rejects keeps the rest", plain("text/plain; charset=shift_jis", "8bit", "\x93\xFA\x96\x7B\xFF\n"),
         "日本\uFFFD\n", "Ann"},
        // base64 labels.
        {"base64 label over plain text",
         plain("text/plain", "base64", "Hello Bob,\nthis is plain text, not base64.\nRegards, Ann\n"),
         "Hello Bob,\nthis is plain text, not base64.\nRegards, Ann\n", "Ann"},
        {"base64 label over plain text in windows-1252", plain("text/plain; charset=us-ascii", "base64", "Gr\xFC\xDF" "e aus K\xF6ln\n"),
         "Grüße aus Köln\n", "Ann"},
        {"real base64", plain("text/plain; charset=utf-8", "base64", "SGVsbG8gQm9iLAp0aGlzIGlzIGJhc2U2NC4K\n"),
         "Hello Bob,\nthis is base64.\n", "Ann"},
        {"one line of base64 with a stray space",
         plain("text/plain; charset=utf-8", "base64", "SGVsbG8gQm9iLAp0aGlzIG lzIGJhc2U2NC4K\n"),
         "Hello Bob,\nthis is base64.\n", "Ann"},
        {"one line of base64 with a stray character at its end",
         plain("text/plain; charset=utf-8", "base64", "R3LDvMOfZSBhdXMgS8O2bG4sIGJpcyBtb3JnZW4hCg==!\n"),
         "Grüße aus Köln, bis morgen!\n", "Ann"},
        {"a long word of plain text with a stray character stays text",
         plain("text/plain; charset=iso-8859-1", "base64", "pleasefindattachedtheinvoice.\n"),
         "pleasefindattachedtheinvoice.\n", "Ann"},
        // Damaged header blocks.
        {"first header line starts with a space",
         " Received: from mx.example.test\nFrom: Ann <ann@example.test>\nSubject: s\n\nThe text.\n", "The text.\n", "Ann"},
        {"first header line starts with a tab, CRLF",
         "\tReceived: from mx\r\nFrom: Ann <ann@example.test>\r\n\r\nThe text.\r\n", "The text.\r\n", "Ann"},
        {"a first line of white space alone", "   \nFrom: Ann <ann@example.test>\n\nThe text.\n", "The text.\n", "Ann"},
        {"a byte-order mark before the first header",
         "\xEF\xBB\xBF" "From: Ann <ann@example.test>\r\nSubject: s\r\n\r\nThe text.\r\n", "The text.\r\n", "Ann"},
        {"lines ended by CR alone", "From: Ann <ann@example.test>\rSubject: s\r\rThe text.\rLine two.\r",
         "The text.\r\nLine two.\r\n", "Ann"},
        {"lines ended by CR alone, and one CR LF a server added at the end",
         "From: Ann <ann@example.test>\rSubject: s\r\rThe text.\r\r\n", "The text.\r\n\r\n", "Ann"},
        {"a byte-order mark and lines ended by CR alone", "\xEF\xBB\xBF" "From: Ann <ann@example.test>\r\rThe text.",
         "The text.", "Ann"},
        {"Content-Type that names no type", plain("<html>", "", "The text.\n"), "The text.\n", "Ann"},
        {"Content-Type that names no type, HTML inside", plain("<html>; charset=utf-8", "", "<p>caf\xC3\xA9</p>\n"),
         "<p>café</p>\n", "Ann"},
        {"Content-Type of a type alone is plain text", plain("text", "", "The text.\n"), "The text.\n", "Ann"},
        {"a readable type that is no text stays an attachment",
         plain("application/pdf", "base64", "JVBERi0xLjQK\n"), "", "Ann", "ann@example.test", 1},
        // Header text in the wrong charset.
        {"an encoded word labelled us-ascii over Latin-1",
         "From: =?us-ascii?Q?J=F6rg?= <ann@example.test>\n\nx\n", "x\n", "Jörg"},
        {"an encoded word labelled UTF-8 over Latin-1", "From: =?utf-8?Q?Andr=E9?= <ann@example.test>\n\nx\n", "x\n", "André"},
        {"an encoded word labelled Latin-1 over UTF-8 stays as labelled",
         "From: =?iso-8859-1?Q?Andr=C3=A9?= <ann@example.test>\n\nx\n", "x\n", "AndrÃ©"},
        {"a character split over two UTF-8 words", "From: =?UTF-8?B?QW5kcsM=?= =?UTF-8?B?qQ==?= <ann@example.test>\n\nx\n",
         "x\n", "André"},
        {"raw windows-1252 in a header", "From: \x93" "Ann\x94 Smith <ann@example.test>\n\nx\n", "x\n", "“Ann” Smith"},
        {"raw UTF-8 in a header", "From: Andr\xC3\xA9 <ann@example.test>\n\nx\n", "x\n", "André"},
    };
    for (const Shape& s : shapes) {
        // Adds the label to each failure reported in this pass, including those of the assertions
        // below that print no label themselves.
        SCOPED_TRACE(s.label);
        auto read = read_message(s.raw);
        // The fatal assertions guard the dereferences after them. They also leave the whole test,
        // so the rows after a failing one are not run.
        ASSERT_TRUE(read.has_value());
        // The placeholder keeps a missing body apart from an empty one: if the PDF row came back
        // with "" as its text, the comparison with "(none)" would fail.
        EXPECT_EQ(read->text_body.value_or("(none)"), s.text.empty() ? "(none)" : s.text);
        ASSERT_TRUE(read->from.has_value());
        // std::get throws if the variant holds its other alternative, so a sender that is not read
        // as a plain list of mailboxes fails the test here.
        const auto& from = std::get<std::vector<MailboxAddress>>(*read->from);
        ASSERT_EQ(from.size(), 1u);
        EXPECT_EQ(from[0].name.value_or(""), s.from_name);
        EXPECT_EQ(from[0].address, s.from_email);
        EXPECT_EQ(read->attachments.size(), s.attachments);
    }
}

TEST(MendedMessages, Base64IsToldFromText) {
    // Lines are judged one by one and then weighed together: with two of three lines in the
    // alphabet the text passes, with one of three it does not. White space at the end of a line
    // does not count against it, and text without any content passes too.
    const std::pair<std::string_view, bool> cases[] = {
        {"SGVsbG8gQm9iLAo=\r\nSGVsbG8=\r\n", true},
        {"", true},
        {"\r\n\r\n", true},
        {"SGVsbG8g  \nQm9i\n", true},  // white space at line ends
        {"one line of text\n", false},
        {"Hello\nBob\n", true},        // words of the alphabet alone read as base64
        {"SGVs\nbG8g\nnot base64\n", true},
        {"SGVs\nnot base64\nnor this\n", false},
        {"\xC3\xA9t\xC3\xA9\n", false},
    };
    // The offending text is the label here, since the rows carry no name of their own.
    for (const auto& [text, base64] : cases) EXPECT_EQ(looks_like_base64(text), base64) << text;
}

// Base64 a relay or a program damaged with a few characters outside the
// alphabet, told from plain text that only looks like it.
TEST(MendedMessages, Base64WithStraysIsToldFromText) {
    // Two conditions must hold: few strays, and decoded bytes that are text. The first row has one
    // space among 36 characters of base64 and passes. "SGVs bG8g Qm9i" has two spaces among 12 and
    // fails on the count alone. "pleasefindattachedtheinvoice." has one full stop after 28
    // letters, so it passes the count and fails on what it decodes to. Unlike looks_like_base64,
    // this function refuses empty text.
    const std::pair<std::string_view, bool> cases[] = {
        {"SGVsbG8gQm9iLAp0aGlzIG lzIGJhc2U2NC4K\n", true},
        {"SGVsbG8gQm9iLAp0aGlzIGlzIGJhc2U2NC4K.\r\n", true},
        {"R3LDvMOfZSBhdXMgS8O2bG4sIGJpcyBtb3JnZW4hCg==!\n", true},
        {"SGVsbG8gQm9iLAp0aGlzIGlzIGJhc2U2NC4K\nSGVsbG8g*Qm9iLAp0aGlzIGlzIGJhc2U2NC4K\n", true},
        // More strays than one in 16.
        {"SGVs bG8g Qm9i\n", false},
        {"Thanks!\n", false},
        {"Hello Bob, this is plain text.\n", false},
        // Few strays, but what the alphabet decodes to is no text.
        {"pleasefindattachedtheinvoice.\n", false},
        {"https://example.test/a/b/c/d/e/f/g/h\n", false},
        {"", false},
    };
    for (const auto& [text, base64] : cases) EXPECT_EQ(base64_with_strays(text), base64) << text;
}

TEST(MendedMessages, MendedBytesOnlyWhereTheyNeedIt) {
    // An absent result means the bytes can be read as they are; it is not an error. In the row
    // that ends in CR CR LF, the final CR LF is left as one line end and each CR before it becomes
    // CR LF, so four line ends go in and four come out. The byte-order mark is dropped whether or
    // not the line ends need mending.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"From: a\r\n\r\nb\r\n", std::nullopt},
        {"From: a\n\nb\n", std::nullopt},
        {"From: a\rTo: b\r\rc\r", "From: a\r\nTo: b\r\n\r\nc\r\n"},
        {"From: a\r\rc\r\r\n", "From: a\r\n\r\nc\r\n\r\n"},
        {"From: a\r\rc", "From: a\r\n\r\nc"},
        // A line feed inside: the lone CRs are no line ends.
        {"From: a\r\n\r\nb\rc\r\n", std::nullopt},
        {"\xEF\xBB\xBF" "From: a\r\n\r\nb\r\n", "From: a\r\n\r\nb\r\n"},
        {"\xEF\xBB\xBF" "From: a\r\rb", "From: a\r\n\r\nb"},
        // Only at the start.
        {"From: a\r\n\r\n\xEF\xBB\xBF" "b\r\n", std::nullopt},
        {"", std::nullopt},
    };
    // Comparing optionals checks presence as well as content, so returning an unchanged copy where
    // std::nullopt is expected counts as a failure.
    for (const auto& [raw, mended] : cases) EXPECT_EQ(mended_bytes(raw), mended) << raw;
}

TEST(MendedMessages, MediaTypesThatRead) {
    // Parameters after the semicolon and white space around the type are ignored. A type may stand
    // alone, but once there is a slash both sides need a name, and a second slash or a space
    // inside makes the value unreadable. The message rows above with "<html>" and "text" show what
    // reading makes of such values.
    const std::pair<std::string_view, bool> cases[] = {
        {"text/plain", true},
        {" text/html ; charset=utf-8", true},
        {"application/vnd.ms-excel", true},
        {"text", true},
        {"<html>", false},
        {"", false},
        {"text/", false},
        {"/plain", false},
        {"text/plain/extra", false},
        {"text plain", false},
    };
    for (const auto& [value, readable] : cases) EXPECT_EQ(readable_media_type(value), readable) << value;
}

TEST(MendedMessages, WordsRewrittenOnlyWhereTheirLabelMisleads) {
    // An absent result means the words already read as labelled. In "K=F6ln" the byte F6 is not
    // ASCII, so it is read as ö and the word is written anew as UTF-8: 4B C3 B6 6C 6E, in base64
    // S8O2bG4=. In the last row the first word ends in C3 and the second is A9 alone; only joined
    // do they make é. A malformed escape such as =ZZ leaves the word alone.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"Subject: =?utf-8?Q?caf=C3=A9?=", std::nullopt},
        {"Subject: =?iso-8859-2?Q?P=F8=EDli=B9?=", std::nullopt},
        {"Subject: =?us-ascii?Q?plain?=", std::nullopt},
        {"Subject: =?us-ascii?Q?K=F6ln?= ok", "Subject: =?UTF-8?B?S8O2bG4=?= ok"},
        {"Subject: =?utf-8?B?S/Zsbg==?=", "Subject: =?UTF-8?B?S8O2bG4=?="},
        // A run of words is read, and written again, whole.
        {"Subject: =?utf-8?Q?K=F6?= =?utf-8?Q?ln?= x", "Subject: =?UTF-8?B?S8O2bG4=?= x"},
        {"Subject: =?iso-8859-1?Q?=93hi=94?=", "Subject: =?UTF-8?B?4oCcaGnigJ0=?="},
        {"Subject: =?utf-8?q?a=ZZ?=", std::nullopt},
        // Split inside a character: each word alone reads otherwise.
        {"Subject: =?UTF-8?B?QW5kcsM=?= =?UTF-8?B?qQ==?=", "Subject: =?UTF-8?B?QW5kcsOp?="},
    };
    for (const auto& [text, rewritten] : cases) {
        EXPECT_EQ(rfc2047::reencode_misread_words(text), rewritten) << text;
        // Rewriting must not change what a reader sees: the decoder has to give the same text for
        // the misleading words as for their UTF-8 form. Rows without a rewritten form have nothing
        // to compare, and the optional must not be dereferenced for them.
        if (rewritten)
            EXPECT_EQ(rfc2047::decode_header_value(*rewritten), rfc2047::decode_header_value(text)) << text;
    }
}

}  // namespace
}  // namespace lw::mail
