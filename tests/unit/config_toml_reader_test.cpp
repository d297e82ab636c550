// Reading TOML text: bytes the TOML reader would trip over are a clean
// parse error, and text that is fine keeps reading as before.
#include "storage/config/node.hpp"

#include <gtest/gtest.h>

namespace lw::storage::config {
namespace {

using namespace std::string_literals;

TEST(TomlReader, BytesTheReaderCannotTakeAreAParseError) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        // A non-ASCII character where a value starts.
        {"theme = \xC2\xA1", "Error while parsing: unexpected character outside a string or comment at line 1 column 9"},
        // A NUL after "[" (and anywhere else).
        {"[\0"s, "Error while parsing: unexpected control character U+0000 at line 1 column 2"},
        {"[[\0"s, "Error while parsing: unexpected control character U+0000 at line 1 column 3"},
        {"a = \"x\0\""s, "Error while parsing: unexpected control character U+0000 at line 1 column 7"},
        {"a = \"\\\0\""s, "Error while parsing: unexpected control character U+0000 at line 1 column 7"},
        // Non-ASCII where a key, a table name or an array element starts.
        {"x = 1\n[\xC2\xA1]\n", "Error while parsing: unexpected character outside a string or comment at line 2 column 2"},
        {"\xC3\xA9t\xC3\xA9 = 1", "Error while parsing: unexpected character outside a string or comment at line 1 column 1"},
        {"a = [1, \xE2\x82\xAC]", "Error while parsing: unexpected character outside a string or comment at line 1 column 9"},
        {"# fine \xC2\xA1\na = \x7F", "Error while parsing: unexpected control character U+007F at line 2 column 5"},
        // A character of the ranges the reader's white-space test fails on,
        // where that test runs: after a byte-order mark, where a value goes
        // on, and after the white space a line-ending backslash skips.
        {"\xEF\xBB\xBF\xD2\x99", "Error while parsing: unexpected character outside a string or comment at line 1 column 1"},
        {"\xEF\xBB\xBE", "Error while parsing: unexpected character outside a string or comment at line 1 column 1"},
        {"a = 1979-05-27T\xE3\x80\xB7",
         "Error while parsing: unexpected character outside a string or comment at line 1 column 16"},
        {"a = \"\"\"x\\\n\n \t\xEF\xB2\x86\"\"\"",
         "Error while parsing: unexpected character after a line-ending backslash at line 1 column 9"},
        {"a = \"\"\"x\\ \r\n\xC2\xA1\"\"\"",
         "Error while parsing: unexpected character after a line-ending backslash at line 1 column 9"},
        {"[t]\nb = \"\"\"\\\t\xEF\xBB\xBE\"\"\"",
         "Error while parsing: unexpected character after a line-ending backslash at line 2 column 8"},
        // ... and right after a backslash in a multi-line string.
        {"a = \"\"\"x\\\xC2\xA1\"\"\"\n",
         "Error while parsing: unexpected character after a backslash at line 1 column 9"},
        {"a = \"\"\"\\\xE3\x80\xB7\"\"\"",
         "Error while parsing: unexpected character after a backslash at line 1 column 8"},
        // A quote inside a bare word does not start a string to the reader.
        {"a  =1-\"y\xC2\xA1\"\"\"\ny\"yy", "Error while parsing: unexpected quotation mark at line 1 column 7"},
        {"a = [1,2]'\xC2\xA1'", "Error while parsing: unexpected quotation mark at line 1 column 10"},
        {"a = 0>=\"Q\xEF\xB9\xBFQx[>=", "Error while parsing: unexpected quotation mark at line 1 column 8"},
        {"t = {a = 1, b = 2\"\xC2\xA1\"}", "Error while parsing: unexpected quotation mark at line 1 column 18"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_toml(c.text);
        ASSERT_FALSE(parsed.ok()) << c.text;
        EXPECT_EQ(parsed.error().full(), c.error);
    }
}

TEST(TomlReader, NonAsciiTextInStringsAndCommentsStillReads) {
    const std::string text =
        "\xEF\xBB\xBF"  // a byte-order mark
        "name = \"Gr\xC3\xBC\xC3\x9F" "e \\\"\xC3\xBC\\\"\" # \xC2\xA1hola!\n"
        "\"cl\xC3\xA9\" = 'd\xC3\xA9j\xC3\xA0'\n"
        "body = \"\"\"\nmit \"\" Anf\xC3\xBChrung \"\"\"\"\n"
        "literal = '''\xC2\xA1''''\n"
        "joined = \"\"\"a\\\n  b \\\\\n\xC2\xA1\"\"\"\n"
        "[t\xC2\xA0'x']\n";
    auto bad = parse_toml(text);
    ASSERT_FALSE(bad.ok()) << "a no-break space in a bare table name";

    auto parsed = parse_toml(text.substr(0, text.rfind("[t")));
    ASSERT_TRUE(parsed.ok()) << parsed.error().full();
    EXPECT_EQ(parsed->at("name").value<std::string>(), "Gr\xC3\xBC\xC3\x9F" "e \"\xC3\xBC\"");
    EXPECT_EQ(parsed->at("cl\xC3\xA9").value<std::string>(), "d\xC3\xA9j\xC3\xA0");
    EXPECT_EQ(parsed->at("body").value<std::string>(), "mit \"\" Anf\xC3\xBChrung \"");
    EXPECT_EQ(parsed->at("literal").value<std::string>(), "\xC2\xA1'");
    EXPECT_EQ(parsed->at("joined").value<std::string>(), "ab \\\n\xC2\xA1");

    // Strings in arrays, inline tables, dotted keys and table names.
    auto nested = parse_toml("arr = [\"\xC2\xA1\",'x']\ninl = {k=\"\xC2\xA1\"}\nd.\"\xC2\xA1\".e = 1\n[s.'\xC2\xA1']\n");
    ASSERT_TRUE(nested.ok()) << nested.error().full();
    EXPECT_EQ((*nested)["arr"][0].value<std::string>(), "\xC2\xA1");
    EXPECT_EQ((*nested)["inl"]["k"].value<std::string>(), "\xC2\xA1");
    EXPECT_EQ((*nested)["d"]["\xC2\xA1"]["e"].value<std::int64_t>(), 1);
    EXPECT_TRUE((*nested)["s"]["\xC2\xA1"].is_table());
}

}  // namespace
}  // namespace lw::storage::config
