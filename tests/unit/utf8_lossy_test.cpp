#include "utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace lw {
namespace {

// One U+FFFD for each maximal invalid subpart, wherever it lies among the
// valid bytes that are kept.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpartAndKeepsTheRest) {
    struct Case {
        const char* what;
        std::string_view bytes;
        std::string_view expected;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"plain ASCII", "Subject: hello", "Subject: hello"},
        {"valid two, three and four byte sequences", "\xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a Latin-1 byte inside ASCII", "caf\xe9 noir", "caf\xef\xbf\xbd noir"},
        {"a bad byte first", "\xff" "abc", "\xef\xbf\xbd" "abc"},
        {"a bad byte last", "abc\xff", "abc\xef\xbf\xbd"},
        {"only bad bytes, one each", "\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"a sequence cut short by ASCII is one subpart", "a\xe2\x82z", "a\xef\xbf\xbdz"},
        {"a sequence cut short by the end", "ab\xf0\x9f\x98", "ab\xef\xbf\xbd"},
        {"an overlong lead byte", "\xc0\xaf" "x", "\xef\xbf\xbd\xef\xbf\xbd" "x"},
        {"a surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"valid text on both sides of a bad byte", "\xc3\xa4\x80\xc3\xb6", "\xc3\xa4\xef\xbf\xbd\xc3\xb6"},
        {"a NUL is kept", std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8::lossy(c.bytes), c.expected) << c.what;
}

// Valid UTF-8 stays; every other byte is read as windows-1252, one byte
// each, the five it leaves unassigned as U+FFFD.
TEST(Utf8OrWindows1252, KeepsUtf8AndReadsTheRestByteByByte) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xe9", "café"},
        {"\x93quoted\x94 \x80 \x85", "“quoted” € …"},
        {"\xc3\xa4 and \xe4", "ä and ä"},
        {"a\xe2\x82z", "aâ‚z"},  // a sequence cut short: each byte on its own
        {"\x81\x8d\x8f\x90\x9d", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xff\xfe", "ÿþ"},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(utf8::or_windows_1252(bytes), expected) << bytes;
}

}  // namespace
}  // namespace lw
