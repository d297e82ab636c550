/*
 * Checks that the trimming, lower-casing and case-blind comparison helpers touch ASCII characters
 * only and leave other UTF-8 bytes as they are.
 */
#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace lw {
namespace {

TEST(AsciiText, TrimTakesOnlyAsciiWhiteSpaceFromTheEnds) {
    struct Case {
        const char* what;
        std::string_view text;
        std::string_view expected;
    };
    // The NUL case passes its length, since a view made from the bare literal would end at the NUL
    // and be empty.
    const Case cases[] = {
        {"nothing to take", "a b", "a b"},
        {"all six kinds at both ends", " \t\r\n\f\va b\v\f\n\r\t ", "a b"},
        {"only white space", " \t\n", ""},
        {"empty", "", ""},
        {"inner white space stays", "a \t b", "a \t b"},
        {"a no-break space is not ASCII white space", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
        {"a NUL is not white space", std::string_view("\0x", 2), std::string_view("\0x", 2)},
    };
    for (const Case& c : cases) EXPECT_EQ(ascii::trim(c.text), c.expected) << c.what;
}

TEST(AsciiText, CaseFoldsOnlyAsciiLetters) {
    EXPECT_EQ(ascii::lower("MiXeD-1 \xc3\x84"), "mixed-1 \xc3\x84");
    EXPECT_TRUE(ascii::iequals("LarkWhistle", "larkwhistle"));
    EXPECT_FALSE(ascii::iequals("larkwhistle", "larkwhistl"));
    // These are Ä and ä in UTF-8, which a Unicode-aware comparison would call equal.
    EXPECT_FALSE(ascii::iequals("\xc3\x84", "\xc3\xa4"));
}

}  // namespace
}  // namespace lw
