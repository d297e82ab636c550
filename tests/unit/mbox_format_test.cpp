// The line rules of mbox files: From lines, quoting tests, line splitting.
#include "mbox.hpp"

#include <gtest/gtest.h>

namespace lw::mbox {
namespace {

using namespace std::chrono;

// Pins down the text rules of the mbox format with tables: from_line builds a separator from a
// sender and an instant, is_quoted_from and is_valid_from_line judge a single line, and
// split_lines cuts a text into lines. No test touches a file or shares state with another, so they
// run in any order. Each table is checked with EXPECT in a loop, so a failing row does not hide
// the rows after it. The sender tests all use the one instant built here, which keeps the date
// part of their expected lines constant.
time::Instant jan_05_2026() { return time::Instant(sys_days(2026y / January / 5) + 9h + 3min + 7s); }

TEST(MboxFromLine, SenderIsCleanedSoNoSeparatorCanBeForged) {
    struct Case {
        std::string sender;
        std::string line;
    };
    // Trimming comes before replacing: the line feed that ends the forged sender vanishes, while
    // the two inside it become one '_' each. Replacing goes by character, not by byte, so the
    // three bytes of U+2028 give a single '_'.
    const Case cases[] = {
        {"alice@example.com", "From alice@example.com Mon Jan 05 09:03:07 2026\n"},
        {"  bob@example.com\t", "From bob@example.com Mon Jan 05 09:03:07 2026\n"},
        {"   ", "From MAILER-DAEMON Mon Jan 05 09:03:07 2026\n"},
        {"", "From MAILER-DAEMON Mon Jan 05 09:03:07 2026\n"},
        // A line break in the sender would start a forged message.
        {"a@x\n\nFrom evil@x Mon Jan 05 09:03:07 2026\n",
         "From a@x__From_evil@x_Mon_Jan_05_09:03:07_2026 Mon Jan 05 09:03:07 2026\n"},
        {"a b\rc\x01" "d\x7f" "e", "From a_b_c_d_e Mon Jan 05 09:03:07 2026\n"},
        // Unicode line and paragraph separators, NEL and no-break space.
        {"a\u2028b\u2029c\u0085d\u00a0e", "From a_b_c_d_e Mon Jan 05 09:03:07 2026\n"},
        {"j\u00f6rg@example.com", "From j\u00f6rg@example.com Mon Jan 05 09:03:07 2026\n"},
        // Printable ASCII is kept as it is, up to 255 bytes.
        {"!~\"<x>\"@[1.2.3.4]", "From !~\"<x>\"@[1.2.3.4] Mon Jan 05 09:03:07 2026\n"},
        {std::string(300, 'a'), "From " + std::string(255, 'a') + " Mon Jan 05 09:03:07 2026\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_line(c.sender, jan_05_2026()), c.line) << c.sender;
    // A blank sender must not leave an empty word: "From " is 5 bytes, MAILER-DAEMON 13, the space
    // 1, the date 24 and the line feed 1, which makes 44.
    EXPECT_EQ(from_line("   ", jan_05_2026()).size(), 44u);
}

TEST(MboxFromLine, LongSenderIsCutAtACharacterBoundary) {
    // 254 letters and two 2-byte characters make 258 bytes. The limit of 255 falls inside the
    // first é, so that character goes whole and 254 bytes stay.
    std::string sender = std::string(254, 'a') + "\u00e9\u00e9";
    std::string line = from_line(sender, jan_05_2026());
    EXPECT_EQ(line, "From " + std::string(254, 'a') + " Mon Jan 05 09:03:07 2026\n");
}

TEST(MboxFromLine, DateIsUtcWithEnglishNames) {
    struct Case {
        time::Instant at;
        std::string date;
    };
    // Fractions of a second are dropped, not rounded: 59.999999 s stays 59, where rounding would
    // move the date on to March.
    const Case cases[] = {
        {time::from_unix_seconds(0), "Thu Jan 01 00:00:00 1970"},
        {time::Instant(sys_days(2024y / February / 29) + 23h + 59min + 59s + 999999us), "Thu Feb 29 23:59:59 2024"},
        {time::Instant(sys_days(2026y / December / 13) + 12h), "Sun Dec 13 12:00:00 2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_line("x", c.at), "From x " + c.date + "\n");
}

TEST(MboxLines, QuotedFromTest) {
    struct Case {
        std::string line;
        bool quoted;
    };
    // Any number of '>' may come first, but "From" must follow them directly and have a space
    // after it.
    const Case cases[] = {
        {"From here on\n", true},  {">From a quote\n", true}, {">>>From x", true},  {">>>From\n", false},
        {"From: someone\n", false}, {"from here on\n", false}, {"> From here\n", false}, {"", false},
        {"From ", true},           {" From x\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_quoted_from(c.line), c.quoted) << c.line;
}

TEST(MboxLines, ValidFromLine) {
    struct Case {
        std::string line;
        bool valid;
    };
    // Three words are enough, whatever the third says, since the date is not parsed here.
    const Case cases[] = {
        {"From alice@example.com Mon Jan 05 09:03:07 2026\n", true},
        {"  \tFrom\ta@b\tdate\n", true},
        {"From a b", true},
        {"From alice@example.com\n", false},
        {"From\n", false},
        {"From: a b c\n", false},
        {"Fromage a b\n", false},
        {">From a b\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_from_line(c.line), c.valid) << c.line;
}

TEST(MboxLines, SplitKeepsLineFeeds) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // An empty text has no lines, rather than one empty line, and a carriage return stays with its
    // line.
    const Case cases[] = {
        {"", {}},
        {"a\nb", {"a\n", "b"}},
        {"\n\n", {"\n", "\n"}},
        {"a\r\nb\r\n", {"a\r\n", "b\r\n"}},
        {"only", {"only"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (auto line : split_lines(c.text)) got.emplace_back(line);
        EXPECT_EQ(got, c.lines) << c.text;
    }
}

}  // namespace
}  // namespace lw::mbox
