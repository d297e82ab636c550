#include "duplicate_keys.hpp"

#include <gtest/gtest.h>

namespace lw::ipc {
namespace {

TEST(DuplicateKeys, ArgumentsHoldingAKeyTwiceAreRefusedByTable) {
    struct Case {
        std::string text;
        size_t args_at;
        std::string expected;  // empty: accepted
    };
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

}  // namespace
}  // namespace lw::ipc
