// Reading mbox files of other programs: where messages begin, what their
// bytes are, separator dates, and a file that is one message.
#include "mbox_reader.hpp"

#include "mbox.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace lw::mbox {
namespace {

using namespace std::chrono;

// The text handed out in chunks of at most `chunk` bytes, as a file read
// through a small buffer would.
ByteSource text_source(std::string text, size_t chunk) {
    // Text and position sit behind shared pointers because the returned function outlives this
    // call, and because a copy of it must read on from the same place instead of starting over.
    auto rest = std::make_shared<std::string>(std::move(text));
    auto at = std::make_shared<size_t>(0);
    return [rest, at, chunk](char* into, size_t room) -> Result<size_t> {
        // Once the text is used up the last term is 0, and a count of 0 tells the reader that the
        // file has ended. With a chunk of 3, "abcde" comes out as 3, 2 and then 0 bytes.
        size_t n = std::min({room, chunk, rest->size() - *at});
        std::copy_n(rest->data() + *at, n, into);
        *at += n;
        return n;
    };
}

// What a reader gave from its start to its end or first error. The three vectors run in parallel,
// one entry per message, so index i means the same message in each.
struct Read {
    std::vector<std::pair<std::string, std::string>> messages;  // sender, bytes
    std::vector<uint32_t> unclear;                              // unclear separators of each
    std::vector<bool> cut;                                      // cut short, of each
    std::optional<std::string> error;
    bool found_separator = false;
};

// Drains a reader into a Read, which lets a test compare whole files at once. Messages that came
// before an error are kept beside it.
Read read_all(MboxReader reader) {
    Read out;
    // The bound turns a reader that never reports its end into a failed comparison instead of a
    // test that hangs. A file with more than 1000 messages would need a higher one.
    for (int guard = 0; guard < 1000; ++guard) {
        auto item = reader.next();
        if (!item.ok()) {
            out.error = item.error().full();
            // Nothing follows an error.
            auto after = reader.next();
            // EXPECT is used because the ASSERT macros return without a value and so cannot stand
            // in a function that returns a Read.
            EXPECT_TRUE(after.ok() && !*after);
            break;
        }
        // An ok result without an item is the regular end of the file, as opposed to an error.
        if (!*item) break;
        out.messages.emplace_back((*item)->sender, (*item)->bytes);
        out.unclear.push_back((*item)->unclear_separators);
        out.cut.push_back((*item)->cut_short);
    }
    out.found_separator = reader.found_separator();
    return out;
}

// Covers the separator rules. A From line with at least two more words begins a message wherever
// it stands. One with a single word needs a header line after it and must start the file or follow
// a blank line; only "From -" may also come straight after a body line. The separator itself is
// not part of any message, while the blank line before it stays with the message it ends.
TEST(MboxReader, SplitsMessagesAsStored) {
    using Messages = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string name;
        std::string file;
        Messages messages;
        std::optional<std::string> error = std::nullopt;
        // Per message; all 0 when left empty.
        std::vector<uint32_t> unclear = {};
    };
    // The unclear count is for one-word From lines that have a header line after them but no blank
    // line before them. "From me" followed by "Subject: quoted" counts 1. In the row with "From
    // me", "From you" and "From -" in a row, the first two are followed by another From line, not
    // a header, so they count nothing.
    const Case cases[] = {
        {"two messages, blank line kept",
         "From a@x Mon Jan  5 09:03:07 2026\nSubject: one\n\nbody\n\nFrom b@y Tue Jan  6 10:00:00 2026\nSubject: two\n\nbody 2\n",
         {{"a@x", "Subject: one\n\nbody\n\n"}, {"b@y", "Subject: two\n\nbody 2\n"}}},
        {"lines before the first separator are not mail",
         "junk line\nab\n\nFrom: not a separator\nFrom a@x Mon Jan  5 09:03:07 2026\nX: 1\n\nz\n",
         {{"a@x", "X: 1\n\nz\n"}}},
        {"quoted From lines lose one level",
         "From a@x Mon Jan  5 09:03:07 2026\nX: 1\n\n>From here\n>>From there\n>Fromage\n>From\n",
         {{"a@x", "X: 1\n\nFrom here\n>From there\n>Fromage\n>From\n"}}},
        {"an unquoted From with one word stays in the body",
         "From a@x Mon Jan  5 09:03:07 2026\nX: 1\n\nFrom me\nFrom  \n",
         {{"a@x", "X: 1\n\nFrom me\nFrom  \n"}}},
        {"CRLF line ends are kept",
         "From a@x Mon Jan  5 09:03:07 2026\r\nX: 1\r\n\r\nbody\r\n\r\nFrom b@y Mon Jan  5 09:03:07 2026\r\nY: 2\r\n\r\n",
         {{"a@x", "X: 1\r\n\r\nbody\r\n\r\n"}, {"b@y", "Y: 2\r\n\r\n"}}},
        {"no final line feed", "From a@x Mon Jan  5 09:03:07 2026\nX: 1\n\nlast words",
         {{"a@x", "X: 1\n\nlast words"}}},
        {"two separators in a row give an empty message",
         "From a@x Mon Jan  5 09:03:07 2026\nFrom b@y Mon Jan  5 09:03:07 2026\nX: 1\n",
         {{"a@x", ""}, {"b@y", "X: 1\n"}}},
        {"8-bit bytes pass unchanged",
         "From j\xf6rg@x Mon Jan  5 09:03:07 2026\nSubject: \xe9t\xe9 \xff\n\n\x80\x81\n",
         {{"j\xef\xbf\xbdrg@x", "Subject: \xe9t\xe9 \xff\n\n\x80\x81\n"}}},
        {"a separator with only tabs after the sender still gives its message",
         "From a@x Mon Jan  5 09:03:07 2026\nX: 1\n\nFrom b@y\tMon\tJan\n\nstill read\n",
         {{"a@x", "X: 1\n\n"}, {"b@y", "\nstill read\n"}}},
        {"short separators that start the file or follow a blank line, before a header line",
         "From - \nX: 1\n\nbody\n\nFrom 1844347792267117879@host\nY: 2\n\nFrom -\r\nZ: 3\r\n",
         {{"-", "X: 1\n\nbody\n\n"}, {"1844347792267117879@host", "Y: 2\n\n"}, {"-", "Z: 3\r\n"}}},
        {"a short From line without a header line after it stays in the body",
         "From -\nX: 1\n\nFrom me\nnot a header\n\nFrom you\n\nFrom a@x Mon Jan  5 09:03:07 2026\nY: 2\n",
         {{"-", "X: 1\n\nFrom me\nnot a header\n\nFrom you\n\n"}, {"a@x", "Y: 2\n"}}},
        {"a short From line that follows no blank line stays in the body, and may hide a message",
         "From -\nX: 1\n\nbody\nFrom me\nSubject: quoted\n",
         {{"-", "X: 1\n\nbody\nFrom me\nSubject: quoted\n"}},
         std::nullopt,
         {1}},
        {"From - straight after a body line, before a header line",
         "From - \nX: 1\n\nbody\nFrom - \nY: 2\n\nmore\nFrom -\r\nZ: 3\r\n",
         {{"-", "X: 1\n\nbody\n"}, {"-", "Y: 2\n\nmore\n"}, {"-", "Z: 3\r\n"}}},
        {"From - straight after a closing MIME boundary",
         "From -\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b--\nFrom -\nX: 2\n\ntwo\n",
         {{"-", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b--\n"}, {"-", "X: 2\n\ntwo\n"}}},
        {"From - after a body line without a header line after it stays in the body",
         "From -\nX: 1\n\nbody\nFrom -\nthe team\nFrom - \n\n",
         {{"-", "X: 1\n\nbody\nFrom -\nthe team\nFrom - \n\n"}}},
        {"short From lines in a row, the last one before a header line",
         "From -\nX: 1\n\nbody\nFrom me\nFrom you\nFrom -\nY: 2\n",
         {{"-", "X: 1\n\nbody\nFrom me\nFrom you\n"}, {"-", "Y: 2\n"}}},
        {"a quoted header block after a short From line counts once per line",
         "From a@x Mon Jan  5 09:03:07 2026\nX: 1\n\n> see below\nFrom Ann\nSubject: a\n--\nFrom Bob\nDate: b\n",
         {{"a@x", "X: 1\n\n> see below\nFrom Ann\nSubject: a\n--\nFrom Bob\nDate: b\n"}},
         std::nullopt,
         {2}},
        {"a byte-order mark before the first separator",
         "\xEF\xBB\xBF" "From a@x Mon Jan  5 09:03:07 2026\nX: 1\n\nFrom b@y Mon Jan  5 09:03:07 2026\nY: 2\n",
         {{"a@x", "X: 1\n\n"}, {"b@y", "Y: 2\n"}}},
        {"a byte-order mark before a short separator", "\xEF\xBB\xBF" "From -\r\nX: 1\r\n", {{"-", "X: 1\r\n"}}},
        {"a byte-order mark anywhere else is text", "From -\nX: 1\n\n\xEF\xBB\xBF" "From -\nY: 2\n",
         {{"-", "X: 1\n\n\xEF\xBB\xBF" "From -\nY: 2\n"}}},
        {"a file of a byte-order mark alone", "\xEF\xBB\xBF", {}},
        {"a file shorter than a byte-order mark", "\xEF\xBB", {}},
        {"a short separator after text that is no mail",
         "notes\n\nFrom MAILER-DAEMON\nX: 1\n", {{"MAILER-DAEMON", "X: 1\n"}}},
        {"a short separator followed at once by a full one",
         "From -\nFrom a@x Mon Jan  5 09:03:07 2026\nX: 1\n", {{"a@x", "X: 1\n"}}},
        {"a separator with an unreadable date still gives its message",
         "From a@x sometime last week\nX: 1\n", {{"a@x", "X: 1\n"}}},
        {"no separator at all", "Subject: a single message\n\nbody\n", {}},
        {"empty file", "", {}},
        {"a long first line that is no separator",
         std::string(50000, 'x') + "\nFrom a@x Mon Jan  5 09:03:07 2026\nX: 1\n", {{"a@x", "X: 1\n"}}},
        {"a long body line", "From a@x Mon Jan  5 09:03:07 2026\nX: 1\n\n" + std::string(30000, 'y') + "\n",
         {{"a@x", "X: 1\n\n" + std::string(30000, 'y') + "\n"}}},
    };
    for (const Case& c : cases) {
        // The size serves both as the source's chunk and as the reader's buffer. At 1 byte, the
        // word From, a CRLF pair and the three bytes of a byte-order mark all arrive in separate
        // reads, and the result must be the same as with the full buffer.
        for (size_t buffer : {size_t(1), size_t(3), size_t(7), size_t(64), kReadBuffer}) {
            SCOPED_TRACE(c.name + ", buffer " + std::to_string(buffer));
            Read got = read_all(MboxReader(text_source(c.file, buffer), buffer));
            EXPECT_EQ(got.messages, c.messages);
            // An empty list in the table stands for one 0 per message, so a row with two messages
            // is compared with {0, 0}.
            EXPECT_EQ(got.unclear, c.unclear.empty() ? std::vector<uint32_t>(c.messages.size(), 0) : c.unclear);
            EXPECT_EQ(got.error, c.error);
            // In this table a separator counts as found exactly when a message came out of it, so
            // junk, an empty file and a lone byte-order mark must all report none.
            EXPECT_EQ(got.found_separator, !c.messages.empty() || c.error.has_value());
        }
    }
}

// Files of writers that quote no "From " line and give every message a
// Content-Length instead; and lengths that cannot be trusted, which leave
// the message to the separator rules and say whether those cut it short.
TEST(MboxReader, ContentLengthReadsAMessageWhereItHolds) {
    using Messages = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string name;
        std::string file;
        Messages messages;
        std::vector<bool> cut = {};  // per message; none when left empty
    };
    // The two separators name different senders, so the expected lists show which of them opened a
    // message.
    const std::string sep = "From a@x Mon Jan  5 09:03:07 2026\n";
    const std::string next = "From b@y Mon Jan  5 09:03:07 2026\n";
    // A body whose second line passes for a separator.
    const std::string body = "Hello\nFrom the desk of Bob, at noon\nbye\n";  // 40 bytes
    // Takes the length as text so that a row can give one that is no number, such as "-40" or "40
    // bytes". The blank line after the body is left to the row, as some rows test a file without
    // it.
    auto with_length = [&](std::string length) { return "Subject: one\nContent-Length: " + length + "\n\n" + body; };
    // What the separator rules make of a file of with_length(...) and a
    // second message after a blank line.
    auto split_by_rules = [&](std::string length) {
        // "From the desk of Bob, at noon" passes for a separator with the sender "the". The first
        // message therefore ends after "Hello", and the From line itself is in no message, which
        // leaves "bye" as the body of the second.
        return Messages{{"a@x", "Subject: one\nContent-Length: " + length + "\n\nHello\n"},
                        {"the", "bye\n\n"},
                        {"b@y", "X: 2\n"}};
    };
    // The body is 6 + 30 + 4 bytes: 40 ends it, 36 lands on "bye" and 8 lands two bytes into the
    // From line. Where a length holds, the body is taken as it stands and ">From quoted" keeps its
    // mark. Where it does not, the message is reported as cut short if the rules end it before the
    // stated length: 6 bytes are fewer than 8, 36 or 4000. A length that is no number, or that has
    // too many digits for 64 bits, counts as none, so nothing is reported.
    const Case cases[] = {
        {"a mail server's layout: unquoted From lines, quoted ones as written",
         "From alice@vm  Fri Dec 25 17:19:27 2026\nFrom: a@example.org\nSubject: one\nX-IMAPbase: 1798219167 0000000004\n"
         "X-UID: 1\nStatus: \nContent-Length: 40\n\n" + body +
         "\nFrom alice@vm  Fri Dec 25 17:19:27 2026\nSubject: two\nX-UID: 2\nContent-Length: 31\n\nline\n>From quoted\n"
         "From here on\n\n",
         {{"alice@vm", "From: a@example.org\nSubject: one\nX-IMAPbase: 1798219167 0000000004\nX-UID: 1\nStatus: \n"
                       "Content-Length: 40\n\n" + body + "\n"},
          {"alice@vm", "Subject: two\nX-UID: 2\nContent-Length: 31\n\nline\n>From quoted\nFrom here on\n\n"}}},
        {"a mail program's layout, folded headers and a lower-case name, to the end of the file",
         sep + "Subject: a long\n subject\ncontent-length:  40 \nLines: 3\n\n" + body,
         {{"a@x", "Subject: a long\n subject\ncontent-length:  40 \nLines: 3\n\n" + body}}},
        {"a length that ends on the next separator, with no blank line",
         sep + with_length("40") + next + "X: 2\n", {{"a@x", with_length("40")}, {"b@y", "X: 2\n"}}},
        {"an empty body", sep + "Subject: none\nContent-Length: 0\n\n\n" + next + "X: 2\n",
         {{"a@x", "Subject: none\nContent-Length: 0\n\n\n"}, {"b@y", "X: 2\n"}}},
        {"CRLF line ends",
         "From a@x Mon Jan  5 09:03:07 2026\r\nContent-Length: 31\r\n\r\nok\r\nFrom the desk of Bob\r\nbye\r\n\r\n"
         "From b@y Mon Jan  5 09:03:07 2026\r\nX: 2\r\n",
         {{"a@x", "Content-Length: 31\r\n\r\nok\r\nFrom the desk of Bob\r\nbye\r\n\r\n"}, {"b@y", "X: 2\r\n"}}},
        // Lengths that cannot be trusted: the rules split the message.
        {"past the end of the file", sep + with_length("4000") + "\n" + next + "X: 2\n", split_by_rules("4000"),
         {true, false, false}},
        {"more than a body is trusted for", sep + with_length("99999999999") + "\n" + next + "X: 2\n",
         split_by_rules("99999999999"), {true, false, false}},
        {"past all digits a file can have", sep + with_length("99999999999999999999") + "\n" + next + "X: 2\n",
         split_by_rules("99999999999999999999")},
        {"negative", sep + with_length("-40") + "\n" + next + "X: 2\n", split_by_rules("-40")},
        {"not a number", sep + with_length("40 bytes") + "\n" + next + "X: 2\n", split_by_rules("40 bytes")},
        {"empty", sep + with_length("") + "\n" + next + "X: 2\n", split_by_rules("")},
        {"into a line", sep + with_length("8") + "\n" + next + "X: 2\n", split_by_rules("8"), {true, false, false}},
        {"onto a line that is no separator", sep + with_length("36") + "\n" + next + "X: 2\n", split_by_rules("36"),
         {true, false, false}},
        {"onto a blank line without a separator after it",
         sep + "Subject: one\nContent-Length: 6\n\nHello\n\nworld\n\n" + next + "X: 2\n",
         {{"a@x", "Subject: one\nContent-Length: 6\n\nHello\n\nworld\n\n"}, {"b@y", "X: 2\n"}}},
        {"two lengths, though they agree",
         sep + "Subject: one\nContent-Length: 40\nContent-Length: 40\n\n" + body + "\n" + next + "X: 2\n",
         {{"a@x", "Subject: one\nContent-Length: 40\nContent-Length: 40\n\nHello\n"}, {"the", "bye\n\n"}, {"b@y", "X: 2\n"}}},
        {"a length in the body, not the header block",
         sep + "Subject: one\n\nContent-Length: 34\nFrom the desk of Bob, at noon\nbye\n",
         {{"a@x", "Subject: one\n\nContent-Length: 34\n"}, {"the", "bye\n"}}},
        {"a length after a line that is no header",
         sep + "Subject: one\nnot a header\nContent-Length: 3\n\nab\nFrom the desk\n",
         {{"a@x", "Subject: one\nnot a header\nContent-Length: 3\n\nab\n"}, {"the", ""}}},
        {"a length past the separator that follows", sep + "Content-Length: 1\n\n" + next + "X: 2\n",
         {{"a@x", "Content-Length: 1\n\n"}, {"b@y", "X: 2\n"}}, {true, false}},
    };
    for (const Case& c : cases) {
        // Small buffers matter more here, because a length can only be checked against what stands
        // at the far end of the body. With 1 byte per read, that is 40 reads further on.
        for (size_t buffer : {size_t(1), size_t(3), size_t(7), size_t(64), kReadBuffer}) {
            SCOPED_TRACE(c.name + ", buffer " + std::to_string(buffer));
            Read got = read_all(MboxReader(text_source(c.file, buffer), buffer));
            EXPECT_EQ(got.messages, c.messages);
            // Rows without a list expect false for each message, which also covers the rows where
            // the length is right.
            EXPECT_EQ(got.cut, c.cut.empty() ? std::vector<bool>(c.messages.size(), false) : c.cut);
            // A bad length is never an error: the reader falls back to the separator rules and
            // goes on to the next message.
            EXPECT_EQ(got.error, std::nullopt);
        }
    }
}

// The program's own mailbox files, with lengths of every kind in their
// messages, read as they did before lengths were looked at: each message
// as it was stored, followed by its blank line. (Its quoting puts any
// length that counts a "From " line off; only a length past its message's
// end is said.)
TEST(MboxReader, TheProgramsOwnFilesReadAsTheyWereWritten) {
    // Lengths count the bytes before quoting. In the second message they come to 21 + 7 = 28, but
    // its From line gains a '>' when stored and the body takes 29, so the length ends one byte
    // early, before the last line feed. The third goes from 20 to 21 in the same way. Only the
    // first length, 10 for "plain one" and its line feed, matches both what is stored and what was
    // meant.
    const std::vector<std::string> messages = {
        "Subject: right\nContent-Length: 10\n\nplain one\n",
        "Subject: right, before quoting\nContent-Length: 28\n\nFrom the desk of Bob\nquoted\n",
        "Subject: quoted twice\nContent-Length: 20\n\n>From a quote\nplain\n",
        "Subject: too long\nContent-Length: 5000\n\nshort\n",
        "Subject: too short\nContent-Length: 2\n\nFrom here on\nmore\n",
        "Subject: no final line feed\nContent-Length: 4\n\nlast",
        "Subject: no length\n\nFrom the desk of Ann\n",
    };
    test::TempDir dir;
    const auto file = dir / "INBOX.mbox";
    for (const std::string& m : messages) ASSERT_TRUE(append_message_at(file, "a@x", time::now(), m).ok());
    auto reader = MboxReader::open(file);
    ASSERT_TRUE(reader.ok());
    Read got = read_all(std::move(*reader));
    // Must stop the test on a mismatch, since the loop below indexes the read messages by the
    // position of the stored ones.
    ASSERT_EQ(got.messages.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::string& m = messages[i];
        // Storing ends an open last line and then adds a blank one. "last" therefore comes back
        // with two line feeds more, and a message that already ended in one comes back with a
        // single extra.
        EXPECT_EQ(got.messages[i].second, m + (m.ends_with('\n') ? "\n" : "\n\n")) << i;
        // Index 3 is the message that claims 5000 bytes. Adding or moving entries in the list
        // above means changing this number too.
        EXPECT_EQ(got.cut[i], i == 3) << i;
    }
}

TEST(MboxReader, FolderInternalData) {
    // The subject has to match as a whole once the spaces before it are gone, so a reply with
    // "Re:" is ordinary mail. It also has to stand in the header block: the same line after the
    // first blank line does not count.
    const std::pair<std::string, bool> cases[] = {
        {"Date: Fri, 25 Dec 2026 17:20:01 +0000\nFrom: Mail System Internal Data <MAILER-DAEMON@vm>\n"
         "Subject: DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL DATA\nX-IMAP: 1798219168 0000000002\n\n"
         "This text is part of the internal format of your mail folder, and is not\na real message.\n\n",
         true},
        {"Subject:   DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL DATA\r\nX-IMAP: 1 2\r\n\r\n", true},
        {"Subject: Re: DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL DATA\n\n", false},
        {"Subject: hello\n\nSubject: DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL DATA\n", false},
        {"From: a@x\n\n", false},
        {"", false},
    };
    for (const auto& [message, internal] : cases) EXPECT_EQ(is_folder_internal_data(message), internal) << message;
}

TEST(MboxReader, SeparatorDates) {
    // Builds the expected instant in UTC, so the rows below state the time after the offset has
    // been taken off.
    auto at = [](sys_days day, hours h, minutes m, seconds s) { return time::Instant(day + h + m + s); };
    struct Case {
        std::string text;
        std::optional<time::Instant> date;
    };
    // The offset is subtracted from the clock time: 09:03:07 at +0100 is 08:03:07, and at -0230 it
    // is 11:33:07. This can change the day, as 23:30 on 17 December at -01:00 is 00:30 on the
    // 18th. The offset may stand before or after the year but needs its sign, so a bare 0100 makes
    // the whole date unreadable.
    const Case cases[] = {
        {"Mon Jan  5 09:03:07 2026", at(2026y / January / 5, 9h, 3min, 7s)},
        {"Mon Jan 05 09:03:07 2026", at(2026y / January / 5, 9h, 3min, 7s)},
        {"Mon Jan 05 09:03:07 +0100 2026", at(2026y / January / 5, 8h, 3min, 7s)},
        {"Mon, 05 Jan 2026 09:03:07 -0230", at(2026y / January / 5, 11h, 33min, 7s)},
        {"Thu Dec 17 23:30:00 -01:00 2026", at(2026y / December / 18, 0h, 30min, 0s)},
        {"Sat Feb 29 00:00:00 2020", at(2020y / February / 29, 0h, 0min, 0s)},
        // Weekday and date disagree, no such day, no such time, extra words.
        {"Tue Jan  5 09:03:07 2026", std::nullopt},
        {"Sun Feb 29 00:00:00 2021", std::nullopt},
        {"Mon Jan  5 25:03:07 2026", std::nullopt},
        {"Mon Jan  5 09:03:07 2026 remote from host", std::nullopt},
        {"Mon Jan 05 09:03:07 0100 2026", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_separator_date(c.text), c.date) << c.text;

    // An unreadable date is the time of reading.
    auto before = time::now();
    auto item = MboxReader(text_source("From a@x when pigs fly\nX: 1\n", 64)).next();
    ASSERT_TRUE(item.ok() && *item);
    EXPECT_GE((*item)->date, before);
    EXPECT_LE((*item)->date, time::now());
    // The counterpart with a readable date, which must win over the clock.
    auto dated = MboxReader(text_source("From a@x Mon Jan  5 09:03:07 2026\nX: 1\n", 64)).next();
    ASSERT_TRUE(dated.ok() && *dated);
    EXPECT_EQ((*dated)->date, at(2026y / January / 5, 9h, 3min, 7s));
}

TEST(MboxReader, TextBeforeTheFirstMessageIsNoticed) {
    // Line ends, spaces and a leading byte-order mark do not count as text. In the last row the
    // first "From -" has no header line after it, so it opens no message and is itself text that
    // was passed over.
    const std::pair<std::string, bool> cases[] = {
        {"From a@x Mon Jan  5 09:03:07 2026\nX: 1\n", false},
        {"\n \n\r\nFrom -\nX: 1\n", false},
        {"\xEF\xBB\xBF" "From a@x Mon Jan  5 09:03:07 2026\nX: 1\n", false},
        {"notes\nFrom a@x Mon Jan  5 09:03:07 2026\nX: 1\n", true},
        {"From -\nnot a header\n\nFrom -\nX: 1\n", true},
    };
    for (const auto& [file, skipped] : cases) {
        SCOPED_TRACE(file);
        MboxReader reader(text_source(file, 3), 3);
        // The reader is run to its end before it is asked. The ASSERT inside leaves the test on an
        // error, so the loop ends either at the end of the file or at the first failure.
        while (true) {
            auto item = reader.next();
            ASSERT_TRUE(item.ok());
            if (!*item) break;
        }
        EXPECT_EQ(reader.skipped_text(), skipped);
    }
}

TEST(MboxReader, FileErrors) {
    test::TempDir dir;
    auto missing = MboxReader::open(dir / "missing.mbox");
    ASSERT_FALSE(missing.ok());
    // The message names the path and gives the system's reason, so a user can tell which file is
    // meant.
    EXPECT_EQ(missing.error().full(), "Could not open " + (dir / "missing.mbox").string() + ": No such file or directory");

    // A folder opens but cannot be read.
    auto folder = MboxReader::open(dir.path());
    ASSERT_TRUE(folder.ok());
    Read got = read_all(std::move(*folder));
    EXPECT_TRUE(got.messages.empty());
    EXPECT_EQ(got.error, "Is a directory");

    test::write_file(dir / "two.mbox", "From a@x Mon Jan  5 09:03:07 2026\nX: 1\n\nFrom b@y Mon Jan  5 09:03:07 2026\nY: 2\n");
    auto file = MboxReader::open(dir / "two.mbox");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(read_all(std::move(*file)).messages.size(), 2u);
}

TEST(MboxReader, ReadErrorAfterSomeMessages) {
    // The source fails once the first message and the next separator are read.
    const std::string head = "From a@x Mon Jan  5 09:03:07 2026\nX: 1\n\nFrom b@y Mon Jan  5 09:03:07 2026\nY: ";
    // The flag is shared for the same reason as the position in text_source: a copy of the source
    // must know that the bytes were already handed out.
    auto served = std::make_shared<bool>(false);
    ByteSource source = [head, served](char* into, size_t room) -> Result<size_t> {
        if (*served) return Error("Input/output error");
        // The source hands out all its bytes in one call, so the buffer must hold them all. The
        // 4096 given to the reader below is far more than the text needs.
        EXPECT_GE(room, head.size());
        std::copy(head.begin(), head.end(), into);
        *served = true;
        return head.size();
    };
    Read got = read_all(MboxReader(source, 4096));
    // The first message is complete because the separator after it was read. The second had only
    // begun with "Y: " when the source failed, so it is not handed out as if it were whole; the
    // error comes in its place.
    EXPECT_EQ(got.messages, (std::vector<std::pair<std::string, std::string>>{{"a@x", "X: 1\n\n"}}));
    EXPECT_EQ(got.error, "Input/output error");
}

TEST(MboxReader, SingleMessageTest) {
    struct Case {
        std::string text;
        bool message;
    };
    // The first line decides most rows: it must be a header, with a name free of spaces and a
    // colon after it. A continuation line cannot come first, and neither can a blank one. The
    // blank line that ends the headers may be missing, and bytes above 0x7F are fine in a value or
    // a body.
    const Case cases[] = {
        {"Subject: hi\nFrom: a@x\n\nbody\n", true},
        {"Subject: hi\r\nFrom: a@x\r\n\r\nbody\r\n", true},
        {"Subject: folded\n  on two lines\n\n", true},
        {"X-Only: header, no body", true},
        {"Subject: \xe9t\xe9\n\n\xff\n", true},
        {"", false},
        {"\n\nSubject: late\n", false},
        {"just some text\nSubject: x\n\n", false},
        {" starts folded: x\n\n", false},
        {"Bad Name: x\n\n", false},
        {": no name\n\n", false},
        {"From someone\n\n", false},
        {"\x89PNG\r\n\x1a\n", false},
    };
    for (const Case& c : cases) EXPECT_EQ(looks_like_single_message(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace lw::mbox
