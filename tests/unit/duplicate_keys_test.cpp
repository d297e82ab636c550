/*
 * Checks two readers that work on the raw text of a call, where repeated keys and nesting depth
 * are still visible. duplicate_argument_field turns a repeated key within the arguments into an
 * error naming the argument, the command and the field. read_call parses the text, stops at a
 * depth limit and reports a repeated key as a path.
 */
#include "duplicate_keys.hpp"

#include <gtest/gtest.h>

namespace lw::ipc {
namespace {

TEST(DuplicateKeys, ArgumentsHoldingAKeyTwiceAreRefusedByTable) {
    struct Case {
        std::string text;
        // The object level at which argument names appear: 1 when they sit under "args", 0 when
        // the text is the arguments object itself.
        size_t args_at;
        std::string expected;  // empty: accepted
    };
    // The field named is the innermost repeated key, while the argument named is the top-level one
    // holding it. Text that is not JSON counts as accepted, so this check does not report syntax
    // errors.
    const Case cases[] = {
        {R"({"cmd":"add_account","args":{"account":{"name":"a","email":"e","name":"b"}}})", 1,
         "invalid args `account` for command `add_account`: duplicate field `name`"},
        {R"({"cmd":"add_account","args":{"account":{"incoming":{"host":"h","port":1,"port":2}}}})", 1,
         "invalid args `account` for command `add_account`: duplicate field `port`"},
        {R"({"cmd":"add_account","args":{"account":{"identities":[{"id":"1"},{"id":"2","id":"3"}]}}})", 1,
         "invalid args `account` for command `add_account`: duplicate field `id`"},
        {R"({"cmd":"add_account","args":{"account":{},"account":{}}})", 1,
         "invalid args `account` for command `add_account`: duplicate field `account`"},
        {R"({"account":{"name":"a","name":"b"}})", 0,
         "invalid args `account` for command `add_account`: duplicate field `name`"},
        // The same key in different objects, and keys outside the arguments, are no concern here.
        {R"({"cmd":"add_account","args":{"account":{"incoming":{"host":"h"},"outgoing":{"host":"h"}}}})", 1, ""},
        {R"({"cmd":"add_account","cmd":"x","args":{}})", 1, ""},
        {R"({"cmd":"add_account","args":{"account":[{"id":"1"},{"id":"2"}]}})", 1, ""},
        {"not json {", 1, ""},
    };
    for (const Case& c : cases) {
        auto refused = duplicate_argument_field("add_account", c.text, c.args_at);
        EXPECT_EQ(refused ? refused->full() : "", c.expected) << c.text;
    }
}

TEST(CallText, NestingDeeperThanTheLimitIsRefusedWithoutBuildingIt) {
    // Depth 3 with square brackets gives "[[[]]]".
    auto nested = [](int depth, char open, char close) {
        return std::string(size_t(depth), open) + std::string(size_t(depth), close);
    };
    auto call = [](const std::string& value) { return R"({"cmd":"save_ui_preferences","args":{"preferences":)" + value + "}}"; };
    struct Case {
        std::string what;
        std::string text;
        bool too_deep;
    };
    // The wrapper built by call() already uses two levels, the outer object and "args". A value
    // may therefore nest kMaxCallDepth - 2 deep, and one level more is refused. The last row never
    // closes its brackets and is still reported as too deep.
    const Case cases[] = {
        {"60,000 arrays in an argument", call(nested(60000, '[', ']')), true},
        {"the deepest value allowed", call(nested(kMaxCallDepth - 2, '[', ']')), false},
        {"one level more", call(nested(kMaxCallDepth - 1, '[', ']')), true},
        {"objects count as arrays do", call(std::string("{\"a\":") + nested(kMaxCallDepth, '[', ']') + "}"), true},
        {"deep and unfinished", std::string(60000, '['), true},
    };
    for (const Case& c : cases) {
        CallText read = read_call(c.text);
        EXPECT_EQ(read.too_deep, c.too_deep) << c.what;
        if (c.too_deep)
            EXPECT_TRUE(read.value.is_null()) << c.what;
        else
            EXPECT_EQ(read.value["cmd"], "save_ui_preferences") << c.what;
    }
    // One pass finds a duplicate key and keeps the text's key order.
    CallText both = read_call(R"({"cmd":"x","args":{"b":1,"a":2,"b":3}})");
    EXPECT_FALSE(both.too_deep);
    // The path runs from the outermost key to the repeated one.
    EXPECT_EQ(both.duplicate, (std::vector<std::string>{"args", "b"}));
    // Sorted keys would put "a" first.
    EXPECT_EQ(both.value["args"].begin().key(), "b");
}

}  // namespace
}  // namespace lw::ipc
