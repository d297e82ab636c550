// The POP3 wire format, fed bytes without a socket.
#include "email/pop3/protocol.hpp"

#include <gtest/gtest.h>

namespace lw::email::pop3 {
namespace {

TEST(Pop3Lines, TerminatorAndUnstuffing) {
    struct Case {
        std::string line;
        bool ends;
        std::string unstuffed;
    };
    // The end is a lone dot, bare or followed by LF or CRLF. A dot with only a CR is not yet one,
    // nor is a dot with a space behind it. Unstuffing takes one dot off a line that begins with
    // two, so "..." becomes ".." and ".x" stays as it is.
    const Case cases[] = {
        {".", true, "."},
        {".\n", true, ".\n"},
        {".\r\n", true, ".\r\n"},
        {". \r\n", false, ". \r\n"},
        {".\r", false, ".\r"},
        {".x\r\n", false, ".x\r\n"},
        {"..x\r\n", false, ".x\r\n"},
        {"..\r\n", false, ".\r\n"},
        {"...\r\n", false, "..\r\n"},
        {"a.b\r\n", false, "a.b\r\n"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_terminator(c.line), c.ends) << testing::PrintToString(c.line);
        EXPECT_EQ(unstuff(c.line), c.unstuffed) << testing::PrintToString(c.line);
    }
}

TEST(Pop3Lines, NumberedListing) {
    std::string answer =
        "1 abc\r\n"
        "2 def extra words\r\n"
        "x ghi\r\n"
        "3\r\n"
        "-4 neg\r\n"
        "+5 plus\n"
        "+ lonely\r\n"
        "4294967295 max\r\n"
        "4294967296 over\r\n"
        "  6\t tabbed  \r\n"
        "\r\n"
        "1 abc\r\n"
        "7 last";
    // Lines without a plain number and a value are skipped, and so is 4294967296, one past the
    // 32-bit maximum. Order and duplicates are kept.
    Listing expected = {{1, "abc"}, {2, "def"}, {5, "plus"}, {4294967295u, "max"}, {6, "tabbed"}, {1, "abc"}, {7, "last"}};
    EXPECT_EQ(parse_numbered_lines(answer), expected);
    EXPECT_TRUE(parse_numbered_lines("").empty());
}

}  // namespace
}  // namespace lw::email::pop3
