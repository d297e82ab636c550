/*
 * Checks three text helpers: removal of the data-lkw-signature attribute from the tags of an HTML
 * text, the byte length of a UTF-8 character at a given offset, and the test for lines that
 * introduce a quoted message. The first and last run a table of cases through one function, and a
 * failing case prints its label or its line. The functions get plain strings, so the cases share
 * no state and their order does not matter.
 */
#include "distil.hpp"
#include "mail.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lw {
namespace {

struct HtmlCase {
    const char* what;
    std::string html;
    std::string expected;
};

// White space before the name goes with the attribute, so no gap stays in front of the bracket or
// the next attribute. A value that is never finished leaves the tag as it was, while a bare name
// at the end of the text is still removed.
TEST(WithoutAttribute, SignatureMarker) {
    const HtmlCase cases[] = {
        {"single-quoted value", "<p class='x' data-lkw-signature='sig'>", "<p class='x'>"},
        {"bare name", "<div data-lkw-signature>", "<div>"},
        {"unquoted value", "<div data-lkw-signature=a1 id=b>", "<div id=b>"},
        {"empty double-quoted value", "<div data-lkw-signature=\"\">x</div>", "<div>x</div>"},
        {"spaces around =", "<div data-lkw-signature = \"s\" id=b>", "<div id=b>"},
        {"bare name before another attribute", "<div data-lkw-signature id=b>", "<div id=b>"},
        {"longer name untouched", "<div data-lkw-signatures=\"a\">", "<div data-lkw-signatures=\"a\">"},
        {"text between tags untouched", "<p>data-lkw-signature=x</p>", "<p>data-lkw-signature=x</p>"},
        {"name in upper case untouched", "<p DATA-LKW-SIGNATURE>", "<p DATA-LKW-SIGNATURE>"},
        {"unclosed quote keeps the attribute", "<p data-lkw-signature=\"x>", "<p data-lkw-signature=\"x>"},
        {"= at the end keeps the attribute", "<p data-lkw-signature=", "<p data-lkw-signature="},
        {"name at the end of the text", "<p data-lkw-signature", "<p"},
        {"every tag", "<div data-lkw-signature=\"1\"><p data-lkw-signature>é</p></div>", "<div><p>é</p></div>"},
        {"line break before the attribute", "<div\r\n data-lkw-signature='s'>", "<div>"},
        {"no tags", "plain text é", "plain text é"},
    };
    for (const auto& c : cases) EXPECT_EQ(mail::without_attribute(c.html), c.expected) << c.what;
}

TEST(CharLen, Utf8Lengths) {
    // The characters start at bytes 0, 1, 3 and 6 and take 1, 2, 3 and 4 bytes, which is why the
    // checks below use just these offsets.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
    EXPECT_EQ(mail::char_len(text, 0), 1u);
    EXPECT_EQ(mail::char_len(text, 1), 2u);
    EXPECT_EQ(mail::char_len(text, 3), 3u);
    EXPECT_EQ(mail::char_len(text, 6), 4u);
    // A sequence cut off at the end never reaches past it.
    EXPECT_EQ(mail::char_len("\xF0\x9F", 0), 2u);
}

struct LineCase {
    std::string line;
    bool expected;
};

// The two "To:" rows mark the length limit for header-like lines: 3 + 197 = 200 bytes is refused,
// 3 + 196 = 199 is accepted. Lines that end in "wrote:" are not held to it, as the row of 257
// bytes shows.
TEST(SoftAttribution, Lines) {
    const LineCase cases[] = {
        {"On Monday, Ann wrote:", true},
        {"  Ann schrieb:  ", true},
        {"Ann a écrit :", true},
        {"ANN WROTE:", true},
        {"wrote:", true},
        {"Subject: Re: lunch", true},
        {"CC: team", true},
        {"to: x", true},
        {"From: Ann", true},
        {"Sent: Monday", true},
        {"Date: today", true},
        {"Reply-To: x", false},
        {"Von: Ann", false},
        {"Note: see below", false},
        {"To : x", false},
        {"no colon here", false},
        {"", false},
        {"   ", false},
        {"To:" + std::string(197, 'x'), false},
        {"To:" + std::string(196, 'x'), true},
        {std::string(250, 'x') + " wrote:", true},
    };
    for (const auto& c : cases) EXPECT_EQ(distil::is_soft_attribution(c.line), c.expected) << c.line;
}

}  // namespace
}  // namespace lw
