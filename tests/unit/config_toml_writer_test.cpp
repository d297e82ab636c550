/*
 * Turns JSON values into TOML text and compares the result character by character, so order, blank
 * lines, quoting and number format are all pinned down. A JSON root passes through form_of_json
 * into write_toml, which returns either text or an error. The success cases go through one helper
 * that unwraps the text, while the refusals call the writer directly to look at the error. Two
 * tests also feed the output to parse_toml, to show that number kinds and nested structures
 * survive the way back.
 */
#include "storage/config/node.hpp"
#include "storage/config/toml_writer.hpp"

#include <gtest/gtest.h>

namespace lw::storage::config {
namespace {

using json = nlohmann::ordered_json;

// A failed write is recorded here and yields an empty string, so the caller's comparison fails as
// well instead of dereferencing an error.
std::string write(const json& root) {
    auto text = write_toml(form_of_json(root));
    EXPECT_TRUE(text.ok()) << text.error().full();
    return text.ok() ? *text : std::string();
}

TEST(TomlWriter, PlainValuesThenTablesAndArraysOfTablesInMemberOrder) {
    // The alias is ordered_json, so members keep the order written here; plain nlohmann::json
    // would sort them and the expected order could not be checked.
    json root = json::parse(R"({
        "table": {"b": 1, "nested": {"n": true}, "a": 2},
        "first": "x",
        "records": [{"id": "r1", "sub": [{"k": 1}]}, {"id": "r2"}],
        "empty_records": [],
        "empty_table": {},
        "last": false,
        "skipped": null
    })");
    // A key after a [table] header belongs to that table, so "last" has to move ahead of [table],
    // and "a" ahead of [table.nested]. An empty list has no header form and is written as a plain
    // value, while an empty table still gets its header. The null member vanishes. [[records.sub]]
    // attaches to the latest [[records]], so it must come before r2.
    EXPECT_EQ(write(root),
              "first = \"x\"\n"
              "empty_records = []\n"
              "last = false\n"
              "\n[table]\n"
              "b = 1\n"
              "a = 2\n"
              "\n[table.nested]\n"
              "n = true\n"
              "\n[[records]]\n"
              "id = \"r1\"\n"
              "\n[[records.sub]]\n"
              "k = 1\n"
              "\n[[records]]\n"
              "id = \"r2\"\n"
              "\n[empty_table]\n");
}

TEST(TomlWriter, ListsSpreadOverLinesFromTwoElements) {
    struct Case {
        json list;
        std::string text;
    };
    // Only the outer list is spread: [1, 2] has two elements too but stays on one line inside
    // another list. A null member of an inline table is dropped, so b leaves no trace.
    const Case cases[] = {
        {json::array(), "v = []\n"},
        {json::array({"one"}), "v = [\"one\"]\n"},
        {json::array({"one", "two"}), "v = [\n    \"one\",\n    \"two\",\n]\n"},
        {json::array({json::array({1, 2}), json::array()}), "v = [\n    [1, 2],\n    [],\n]\n"},
        // Tables mixed with other values cannot be an array of tables.
        {json::array({json::object({{"a", 1}, {"b", nullptr}}), 2}), "v = [\n    { a = 1 },\n    2,\n]\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(write(json{{"v", c.list}}), c.text) << c.list.dump();
}

TEST(TomlWriter, TextsAndKeysAreQuotedAndEscaped) {
    struct Case {
        std::string value;
        std::string written;
    };
    // The length 5 is passed for the NUL case because a string built from the bare literal would
    // end at "nul".
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
        {"line\r\nnext\ttab\b\f", "\"line\\r\\nnext\\ttab\\b\\f\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001F\\u007F\""},
        {"ünïcødé ✓", "\"ünïcødé ✓\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write(json{{"k", c.value}}), "k = " + c.written + "\n");
        // The same texts serve as keys. Only "plain" may stand bare; the others, the empty one
        // included, need the quoted form.
        EXPECT_EQ(write(json{{c.value, 1}}), (c.value == "plain" ? c.value : c.written) + " = 1\n");
    }
    EXPECT_EQ(write(json{{"Bare_key-1", 1}}), "Bare_key-1 = 1\n");
    // The colons force quotes around that one part of the header, not around the whole dotted
    // path.
    EXPECT_EQ(write(json{{"t", {{"mailbox:acc:INBOX", {{"x", 1}}}}}}),
              "[t]\n\n[t.\"mailbox:acc:INBOX\"]\nx = 1\n");
}

TEST(TomlWriter, NumbersKeepTheirKind) {
    struct Case {
        json value;
        std::string written;
    };
    // 20.0 must keep its ".0", or it would read back as an integer. The smallest int64 is spelled
    // as a subtraction because 9223372036854775808 does not fit a signed literal before the minus
    // is applied.
    const Case cases[] = {
        {20.0, "20.0"},     {0.1, "0.1"},        {-2.5, "-2.5"},
        {1e300, "1e+300"},  {-7, "-7"},          {uint64_t{4294967295}, "4294967295"},
        {int64_t{-9223372036854775807LL - 1}, "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        std::string text = write(json{{"n", c.value}});
        EXPECT_EQ(text, "n = " + c.written + "\n");
        auto parsed = parse_toml(text);
        ASSERT_TRUE(parsed.ok()) << parsed.error().full();
        EXPECT_EQ(parsed->get("n")->is_floating_point(), c.value.is_number_float()) << text;
    }
}

TEST(TomlWriter, RefusesWhatTomlCannotHold) {
    struct Case {
        json root;
        std::string error;
    };
    // A null in a list is an error, although a null member is merely dropped: leaving it out would
    // shift the elements after it. 9223372036854775808 is 2^63, one more than the largest signed
    // 64-bit integer.
    const Case cases[] = {
        {json::array({1}), "a TOML document must be a table"},
        {json{{"k", "bad \xff byte"}}, "a text to be written is not valid UTF-8"},
        {json{{"bad \xc0\x80 key", 1}}, "a text to be written is not valid UTF-8"},
        {json{{"k", json::array({1, nullptr})}}, "TOML cannot hold a null inside a list"},
        {json{{"k", uint64_t{9223372036854775808ULL}}}, "the integer 9223372036854775808 is too large for TOML"},
    };
    for (const auto& c : cases) {
        auto text = write_toml(form_of_json(c.root));
        ASSERT_FALSE(text.ok()) << *text;
        EXPECT_EQ(text.error().full(), c.error);
    }
}

TEST(TomlWriter, OutputReadsBackAsTheSameValues) {
    json root = json::parse(R"({
        "s": "a\u0001b", "i": -3, "f": 1.5, "b": true,
        "list": [1, 2, 3], "nested_lists": [[1], ["x", "y"]],
        "inline_in_list": [{"a": [{"deep": 1}]}, "text"],
        "t": {"k": {"m": {"n": [{"x": 1}, {"y": [2, 3]}]}}},
        "aot": [{"t": {"u": 1}, "l": [{"v": 2}]}]
    })");
    // Both sides are dumped and parsed again as plain nlohmann::json, whose objects are sorted by
    // key, so the order held by the ordered_json root no longer matters.
    auto parsed = parse_toml(write(root));
    ASSERT_TRUE(parsed.ok()) << parsed.error().full();
    // Compare without member order: toml++ sorts keys.
    EXPECT_EQ(nlohmann::json::parse(Node(*parsed).to_json().dump()), nlohmann::json::parse(root.dump()));
}

}  // namespace
}  // namespace lw::storage::config
