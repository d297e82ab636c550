// How a message downloaded whole becomes a stored row: the message-id
// headers, the raw header values, a message without sender or date.
#include "messages/raw_message.hpp"

#include "mail.hpp"
#include "messages/header_rows.hpp"

#include <gmime/gmime.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <utility>

namespace lw::messages {
namespace {

TEST(PopMessageIds, EachIdOnceInOnePairOfBracketsEmptyOnesLeftOut) {
    struct Case {
        std::string value;
        std::optional<std::string> ids;
    };
    const Case cases[] = {
        {"<a@x> <b@y>", "<a@x> <b@y>"},
        {"  <<c@z>>  ", "<c@z>"},
        {"<> <d@w>", "<d@w>"},
        {"<>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(message_ids(c.value), c.ids) << c.value;
}

TEST(PopMessageRow, HeadersUnfoldedAndAMessageWithoutSenderOrDate) {
    const std::string raw =
        "To: a@example.com\r\nList-Id: A list\r\n  <list.example.com>\r\nSubject: =?UTF-8?Q?gr=C3=BC=C3=9Fe?=\r\n"
        "In-Reply-To: <p@x>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHi there\r\n";
    auto parsed = mail::parse_message(raw);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(raw_header(parsed.get(), "list-id"), "A list <list.example.com>");
    EXPECT_EQ(raw_header(parsed.get(), "X-Missing"), std::nullopt);

    auto m = read_message(raw);
    ASSERT_TRUE(m.has_value());
    auto row = downloaded_record(*m, "acc", 7, raw.size(), {100, raw.size()});
    EXPECT_EQ(row.id, "acc:INBOX:7");
    EXPECT_EQ(row.from_email, std::nullopt);
    EXPECT_EQ(row.from_name, std::nullopt);
    EXPECT_EQ(row.subject, "gr\xc3\xbc\xc3\x9f" "e");
    EXPECT_EQ(row.in_reply_to, "<p@x>");
    // Unknown, as the IMAP path leaves a message without a date: never the
    // time it was downloaded, shown as if the sender had written it.
    EXPECT_EQ(row.date, "");
    EXPECT_EQ(row.date_timestamp, std::nullopt);
    EXPECT_EQ(row.list_id, "A list <list.example.com>");
    EXPECT_EQ(row.mbox_offset, 100);
    EXPECT_EQ(sender_text(m->header.from), "(unknown sender)");
    EXPECT_EQ(downloaded_index_doc(*m, row).body, "Hi there\r\n");
}

// A downloaded message's Date, read as the IMAP path reads it: the same
// instant, written with the message's own zone. Forms outside RFC 2822 that
// real mail carries are read too; without a Date that reads, the topmost
// Received header gives the date, and without that it is unknown.
TEST(PopMessageRow, DatesReadByTheProgramsOwnReader) {
    struct Case {
        std::string date;      // empty: no Date header
        std::string received;  // the topmost Received header's value, or none
        std::string row_date;  // empty: unknown
        std::optional<int64_t> timestamp;
    };
    // 2023-11-14T22:13:20Z
    const int64_t t = 1700000000;
    const std::string hop = "from mx.example.test by in.example.test; ";
    const Case cases[] = {
        {"Tue, 14 Nov 2023 22:13:20 +0000", "", "Tue, 14 Nov 2023 22:13:20 +0000", t},
        {"Tue, 14 Nov 2023 16:13:20 -0600", "", "Tue, 14 Nov 2023 16:13:20 -0600", t},
        {"Tue, 14 Nov 2023 16:13:20 cst", "", "Tue, 14 Nov 2023 16:13:20 -0600", t},
        {"Tue, 14 Nov 2023 18:13:20 EDT", "", "Tue, 14 Nov 2023 18:13:20 -0400", t},
        {"Wed, 15 Nov 2023 03:43:20 +0530", "", "Wed, 15 Nov 2023 03:43:20 +0530", t},
        {"14 Nov 23 22:13 GMT", "", "Tue, 14 Nov 2023 22:13:00 +0000", t - 20},
        {"Tue, 14 Nov 2023 22:13:20 +0000 (Coordinated Universal Time)", "", "Tue, 14 Nov 2023 22:13:20 +0000", t},
        // A zone name with an offset after it.
        {"Wed, 15 Nov 2023 00:13:20 GMT+0200", "", "Wed, 15 Nov 2023 00:13:20 +0200", t},
        {"Wed, 15 Nov 2023 00:13:20 UTC+02:00", "", "Wed, 15 Nov 2023 00:13:20 +0200", t},
        {"Tue, 14 Nov 2023 17:13:20 GMT-5", "", "Tue, 14 Nov 2023 17:13:20 -0500", t},
        // No zone at all: UTC.
        {"Tue, 14 Nov 2023 22:13:20", "", "Tue, 14 Nov 2023 22:13:20 +0000", t},
        // ISO 8601.
        {"2023-11-15T00:13:20+02:00", "", "Wed, 15 Nov 2023 00:13:20 +0200", t},
        {"2023-11-14T22:13:20.250Z", "", "Tue, 14 Nov 2023 22:13:20 +0000", t},
        {"2023-11-14 22:13", "", "Tue, 14 Nov 2023 22:13:00 +0000", t - 20},
        // Day, month and year.
        {"14.11.2023 22:13", "", "Tue, 14 Nov 2023 22:13:00 +0000", t - 20},
        {"15.11.2023 00:13:20 +0200", "", "Wed, 15 Nov 2023 00:13:20 +0200", t},
        {"5.3.2024, 10:11", "", "Tue, 05 Mar 2024 10:11:00 +0000", 1709633460},
        // What no reader fits: the last server's time, else unknown.
        {"sometime in November", hop + "Tue, 14 Nov 2023 23:13:20 +0100", "Tue, 14 Nov 2023 23:13:20 +0100", t},
        {"", hop + "Tue, 14 Nov 2023 23:13:20 +0100 (CET)", "Tue, 14 Nov 2023 23:13:20 +0100", t},
        {"sometime in November", "", "", std::nullopt},
        {"32.11.2023 22:13", "", "", std::nullopt},
        {"2023-11-14T25:13:20Z", "", "", std::nullopt},
        {"", "from mx.example.test by in.example.test", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date + " / " + c.received);
        std::string raw = "From: a@example.com\r\n";
        if (!c.received.empty())
            raw += "Received: " + c.received + "\r\nReceived: from far.example.test; Mon, 13 Nov 2023 00:00:00 +0000\r\n";
        if (!c.date.empty()) raw += "Date: " + c.date + "\r\n";
        raw += "\r\nx\r\n";
        auto m = read_message(raw);
        ASSERT_TRUE(m.has_value());
        auto row = downloaded_record(*m, "acc", 1, raw.size(), {0, raw.size()});
        EXPECT_EQ(row.date, c.row_date);
        EXPECT_EQ(row.date_timestamp, c.timestamp);
        if (c.date.empty() || !c.received.empty()) continue;
        // The IMAP path's row of an envelope with that Date: the same
        // instant, a Date of its own form written as the POP3 row writes it.
        email::types::MessageHeader header;
        header.id = "acc:INBOX:1";
        header.date = c.date;
        const storage::MessageRecord imap = header_record(header, "acc", "acc:INBOX");
        EXPECT_EQ(imap.date_timestamp, c.timestamp);
        if (c.timestamp && !time::parse_rfc2822(c.date).ok()) EXPECT_EQ(imap.date, c.row_date);
        if (time::parse_rfc2822(c.date).ok()) EXPECT_EQ(imap.date, c.date) << "RFC 2822 stays as the server gave it";
    }
}

// The row is read from the message with the contents of its images and
// documents left out; whatever the shape, that must read as the whole does.
TEST(PopMessageRead, LeavingOutAttachmentContentsChangesNothing) {
    const std::string text = "Content-Type: text/plain; charset=utf-8\r\n\r\nThe report, as promised.\r\n";
    const std::string pdf = "Content-Type: application/pdf; name=\"r.pdf\"\r\nContent-Disposition: attachment; "
                            "filename=\"r.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\nSECRETPDF0\r\n";
    auto mixed = [](const std::string& boundary, const std::string& body) {
        return "From: Ann <ann@example.test>\r\nTo: bob@example.test\r\nSubject: Report\r\n"
               "Date: Mon, 14 Dec 2026 10:00:00 +0100\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n" + body;
    };
    struct Case {
        const char* what;
        std::string raw;
        bool lighter;  // whether anything is left out
    };
    const Case cases[] = {
        {"text and a PDF", mixed("b", "--b\r\n" + text + "--b\r\n" + pdf + "--b--\r\n"), true},
        {"the PDF before the text", mixed("b", "--b\r\n" + pdf + "--b\r\n" + text + "--b--\r\n"), true},
        {"LF line ends", mixed("b", "--b\n" + text + "--b\n" + pdf + "--b--\n"), true},
        {"text in base64 beside an image",
         mixed("b", "--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nSGVsbG8gdGhlcmU=\r\n"
                    "--b\r\nContent-Type: image/png\r\nContent-Disposition: inline; filename=p.png\r\n\r\niVBO\r\n--b--\r\n"),
         true},
        {"HTML only, with an image it shows",
         mixed("r", "--r\r\nContent-Type: text/html\r\n\r\n<p>Hi <img src=\"cid:i1\"></p>\r\n--r\r\n"
                    "Content-Type: image/png\r\nContent-ID: <i1>\r\n\r\niVBO\r\n--r--\r\n"),
         true},
        {"a whole message that is a document",
         "From: ann@example.test\r\nSubject: scan\r\nMIME-Version: 1.0\r\nContent-Type: application/pdf\r\n"
         "Content-Disposition: attachment; filename=scan.pdf\r\n\r\nJVBERi0xLjQK\r\n",
         true},
        {"a forwarded message with its own attachment",
         mixed("b", "--b\r\n" + text + "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n"
                    "Content-Type: multipart/mixed; boundary=i\r\n\r\n--i\r\n" + pdf + "--i--\r\n--b--\r\n"),
         false},
        {"inner boundary a prefix of the outer",
         mixed("abc123", "--abc123\r\nContent-Type: multipart/alternative; boundary=abc\r\n\r\n--abc\r\n" + text +
                         "--abc--\r\n--abc123\r\n" + pdf + "--abc123--\r\n"),
         true},
        {"outer boundary ends an inner multipart left open",
         mixed("o", "--o\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\n" + pdf + "--o\r\n" + text +
                    "--o--\r\n"),
         true},
        {"lines in the document that only look like boundaries",
         mixed("b", "--b\r\nContent-Type: application/octet-stream\r\n\r\n--bx\r\n--b x\r\n--b\r\n" + text +
                    "--b--\r\n"),
         true},
        {"cut short inside the document", mixed("b", "--b\r\n" + text + "--b\r\n" + pdf), true},
        {"a multipart without a boundary", "From: ann@example.test\r\nContent-Type: multipart/mixed\r\n\r\n--b\r\n" + pdf,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto lighter = mail::without_binary_bodies(c.raw);
        EXPECT_EQ(lighter.has_value(), c.lighter);
        if (lighter) EXPECT_EQ(lighter->find("JVBERi0xLjQK"), std::string::npos) << *lighter;
        const auto read = read_message(c.raw);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read, read_whole_message(c.raw));
    }
    // What a reader needs is still there.
    const auto report = read_message(mixed("b", "--b\r\n" + pdf + "--b\r\n" + text + "--b--\r\n"));
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->text, "The report, as promised.");
    EXPECT_EQ(report->attachment_names, std::vector<std::string>{"r.pdf"});
    EXPECT_TRUE(report->header.has_attachments);
}

// The part a row's text comes from is read once, and the index takes that
// reading where GMime's own is the same: the row's text, its snippet and
// the index's text stay what each reading gives. The index's text is set
// beside message_text's own reading of the message, which decodes every
// part through GMime; each case where the two readings differ must keep
// GMime's for the index.
TEST(PopMessageRead, TheRowsTextReadOnceLeavesTheRowAndTheIndexTextAsEachReadsThem) {
    auto message = [](const std::string& headers, const std::string& body) {
        return "From: Ann <ann@example.test>\r\nTo: bob@example.test\r\nSubject: Hello\r\nMIME-Version: 1.0\r\n" +
               headers + "\r\n" + body;
    };
    auto text = [&](const std::string& type, const std::string& body, const std::string& encoding = "8bit") {
        return message("Content-Type: " + type + "\r\nContent-Transfer-Encoding: " + encoding + "\r\n", body);
    };
    struct Case {
        const char* what;
        std::string raw;
        std::string row_text;  // what the row's snippet starts from
        std::string subject;
    };
    const std::string alternative =
        "--a\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nGr\xC3\xBC\xC3\x9F" "e, plain\r\n"
        "--a\r\nContent-Type: text/html; charset=iso-8859-1\r\n\r\n<p>Gr\xFC\xDF" "e, <b>html</b>\x80</p>\r\n--a--\r\n";
    const Case cases[] = {
        {"plain UTF-8", text("text/plain; charset=utf-8", "Gr\xC3\xBC\xC3\x9F" "e aus Z\xC3\xBCrich\r\n"),
         "Gr\xC3\xBC\xC3\x9F" "e aus Z\xC3\xBCrich\r\n", "Hello"},
        {"plain without a charset, in UTF-8", text("text/plain", "caf\xC3\xA9 cr\xC3\xA8me\r\n"),
         "caf\xC3\xA9 cr\xC3\xA8me\r\n", "Hello"},
        {"HTML only", text("text/html; charset=utf-8", "<p>Hello <b>there</b> &amp; caf\xC3\xA9</p>\r\n"),
         "Hello there & caf\xC3\xA9", "Hello"},
        {"plain and HTML alternatives",
         message("Content-Type: multipart/alternative; boundary=\"a\"\r\n", alternative),
         "Gr\xC3\xBC\xC3\x9F" "e, plain", "Hello"},
        // Read as windows-1252 for the row, as Latin-1 by GMime: 0x80 is
        // the euro sign for one and a control for the other.
        {"Latin-1 with a windows-1252 byte", text("text/plain; charset=iso-8859-1", "Caf\xE9 \x80 5\r\n"),
         "Caf\xC3\xA9 \xE2\x82\xAC 5\r\n", "Hello"},
        {"Latin-1 within Latin-1", text("text/plain; charset=iso-8859-1", "Voil\xE0 les chiffres\r\n"),
         "Voil\xC3\xA0 les chiffres\r\n", "Hello"},
        {"ISO-8859-2 in quoted-printable",
         text("text/plain; charset=ISO-8859-2", "P=F8=EDli=B9 =BElu=BBou=E8k=FD\r\n", "quoted-printable"),
         "P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD\r\n", "Hello"},
        {"KOI8-R in base64", text("text/plain; charset=KOI8-R", "79Teo9Q=\r\n", "base64"),
         "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82", "Hello"},
        {"ISO-2022-JP", text("text/plain; charset=ISO-2022-JP", "\x1B$B2q5D\x1B(B ok\r\n", "7bit"),
         "\xE4\xBC\x9A\xE8\xAD\xB0 ok\r\n", "Hello"},
        // Not UTF-8 under a UTF-8 label: the row reads windows-1252, GMime
        // drops what its converter rejects.
        {"a UTF-8 label on Latin-1 bytes", text("text/plain; charset=utf-8", "na\xEFve\r\n"),
         "na\xC3\xAFve\r\n", "Hello"},
        {"an ASCII label on UTF-8 bytes", text("text/plain; charset=us-ascii", "d\xC3\xA9j\xC3\xA0 vu\r\n"),
         "d\xC3\xA9j\xC3\xA0 vu\r\n", "Hello"},
        {"an empty label", text("text/plain; charset=\"\"", "d\xC3\xA9j\xC3\xA0 vu\r\n"), "d\xC3\xA9j\xC3\xA0 vu\r\n",
         "Hello"},
        {"a label with a language", text("text/plain; charset=utf-8*en", "d\xC3\xA9j\xC3\xA0 vu\r\n"),
         "d\xC3\xA9j\xC3\xA0 vu\r\n", "Hello"},
        {"a charset nobody knows", text("text/plain; charset=x-unknown-7", "d\xC3\xA9j\xC3\xA0 vu\r\n"),
         "d\xC3\xA9j\xC3\xA0 vu\r\n", "Hello"},
        // GMime's text ends at a NUL; the row's goes on.
        {"a NUL in the text", text("text/plain; charset=utf-8", std::string("before\0after\r\n", 14)),
         std::string("before\0after\r\n", 14), "Hello"},
        {"only an attachment",
         message("Content-Type: application/pdf; name=\"r.pdf\"\r\nContent-Disposition: attachment; filename=\"r.pdf\"\r\n"
                 "Content-Transfer-Encoding: base64\r\n",
                 "JVBERi0xLjQK\r\n"),
         "", "Hello"},
        {"addresses of every kind",
         "From: \"Doe, \\\"J\\\"\" <j@example.test>\r\nTo: =?UTF-8?Q?Z=C3=B6e?= <z@example.test>, team: a@example.test, "
         "\"\" <b@example.test>;, c@example.test\r\nCc: \"Tab\tName\" <t@example.test>\r\nSubject: Hello\r\n"
         "Content-Type: text/plain\r\n\r\nHi\r\n",
         "Hi\r\n", "Hello"},
        {"no recipients", "From: a@example.test\r\nSubject: Hello\r\n\r\nHi\r\n", "Hi\r\n", "Hello"},
        {"encoded words in the subject",
         "From: =?ISO-8859-1?Q?Am=E9lie?= <a@example.test>\r\nSubject: =?KOI8-R?B?79Teo9Q=?= =?UTF-8?Q?_=E2=9C=94?=\r\n"
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=windows-1252\r\n\r\n\x93Quoted\x94 \x96 fine\r\n",
         "\xE2\x80\x9CQuoted\xE2\x80\x9D \xE2\x80\x93 fine\r\n", "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82 \xE2\x9C\x94"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = read_message(c.raw);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->text, c.row_text);
        EXPECT_EQ(read->header.subject, c.subject);
        EXPECT_EQ(read->indexed, search::message_text(c.raw));
        const storage::MessageRecord row =
            downloaded_record(*read, "acc", 1, c.raw.size(), mbox::Location{0, c.raw.size()});
        EXPECT_EQ(row.snippet.value_or(""), c.row_text);
        // The index document of the row as the re-index makes it, its
        // addresses read back from the row.
        EXPECT_EQ(downloaded_index_doc(*read, row), search::record_to_index_doc(row, search::message_text(c.raw)));
    }
}

// Whether the C library's converter module for a charset is loaded now.
bool converter_loaded(std::string_view module) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(module) != std::string::npos) return true;
    return false;
}

TEST(PopMessageRow, ACharsetsConverterStaysLoadedBetweenMessagesInOtherCharsets) {
    // A subject in 8-bit text without a charset label, read as windows-1252,
    // then subjects in other charsets: GMime opens a converter for each and
    // closes it once the subject is read.
    const std::string subjects[] = {"caf\xE9 \x80",           "=?ISO-8859-1?Q?caf=E9?=", "=?KOI8-R?Q?=C1=C2?=",
                                    "=?ISO-8859-5?Q?=D0=D1?=", "=?ISO-8859-7?Q?=E1=E2?=", "=?ISO-8859-2?Q?=E1=E2?="};
    for (const std::string& subject : subjects) {
        auto parsed = mail::parse_message("From: a@example.com\r\nSubject: " + subject + "\r\n\r\nHi\r\n");
        ASSERT_TRUE(parsed) << subject;
        EXPECT_NE(g_mime_message_get_subject(parsed.get()), nullptr) << subject;
    }
    // Their modules are still there for the next message in their charsets,
    // rather than unloaded and loaded again for each.
    EXPECT_TRUE(converter_loaded("/CP1252.so"));
    EXPECT_TRUE(converter_loaded("/ISO8859-1.so"));
    EXPECT_TRUE(converter_loaded("/KOI8-R.so"));
}

}  // namespace
}  // namespace lw::messages
