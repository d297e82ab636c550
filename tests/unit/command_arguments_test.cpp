// How every command reads its arguments: the one strict reader of the
// command table refuses a number of the wrong form in the same words for
// every command, names the key and what it expected, and a value nested
// deeper than a page's call may is refused before any body sees it, also
// when the call does not come through the bridge.
#include "app_twin.hpp"
#include "duplicate_keys.hpp"
#include "stored_messages.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace lw::test {
namespace {

class CommandArguments : public ::testing::Test {
protected:
    void SetUp() override { add_account(twin.state->storage, offline_account("acc")); }

    std::string refused(const std::string& command, Json args) {
        auto answer = twin.invoke(command, std::move(args));
        return answer.ok() ? "(accepted)" : answer.error().full();
    }

    TempDir home;
    AppTwin twin{home};
};

TEST_F(CommandArguments, EveryBadFormOfAnUnsignedNumberIsRefused) {
    struct Form {
        const char* what;
        Json value;
        const char* cause;  // {} is what was expected
    };
    const Form forms[] = {
        {"negative", -1, "invalid value: integer `-1`, expected {}"},
        {"a fraction", 1.5, "invalid type: floating point `1.5`, expected {}"},
        {"a boolean", true, "invalid type: boolean `true`, expected {}"},
        {"a text", "5", "invalid type: string \"5\", expected {}"},
        {"2^64", Json::parse("18446744073709551616"), "invalid type: floating point `1.8446744073709552e+19`, expected {}"},
        {"null", nullptr, "invalid type: null, expected {}"},
    };
    struct Target {
        const char* command;
        const char* key;
        const char* expected;
        Json args;  // valid but for the key
    };
    const Target targets[] = {
        {"get_message_headers", "offset", "u64", {{"mailboxId", "acc:INBOX"}, {"limit", 50}}},
        {"get_message_headers", "limit", "u64", {{"mailboxId", "acc:INBOX"}, {"offset", 0}}},
        {"open_compose_window", "width", "u32", {{"height", 600}}},
        {"open_compose_window", "height", "u32", {{"width", 700}}},
    };
    for (const Target& t : targets) {
        for (const Form& f : forms) {
            SCOPED_TRACE(fmt::format("{} {}: {}", t.command, t.key, f.what));
            Json args = t.args;
            args[t.key] = f.value;
            EXPECT_EQ(refused(t.command, args), fmt::format("invalid args `{}` for command `{}`: {}", t.key, t.command,
                                                             fmt::format(fmt::runtime(f.cause), t.expected)));
        }
    }
    // Past the range of a 32-bit argument, within that of a 64-bit one.
    EXPECT_EQ(refused("open_compose_window", {{"width", 4294967296}, {"height", 600}}),
              "invalid args `width` for command `open_compose_window`: invalid value: integer `4294967296`, expected u32");
    auto far = twin.invoke("get_message_headers", {{"mailboxId", "acc:INBOX"}, {"offset", 4294967296}, {"limit", 50}});
    ASSERT_TRUE(far.ok()) << far.error().full();
    EXPECT_EQ(*far, Json::array());
}

TEST_F(CommandArguments, TypeErrorsNameTheKeyAndWhatWasExpected) {
    struct Case {
        const char* command;
        Json args;
        const char* error;
    };
    const Case cases[] = {
        {"get_message", {{"messageId", 42}},
         "invalid args `messageId` for command `get_message`: invalid type: integer `42`, expected a string"},
        {"mark_message_read", {{"messageId", "acc:INBOX:1"}, {"read", "yes"}},
         "invalid args `read` for command `mark_message_read`: invalid type: string \"yes\", expected a boolean"},
        {"expand_recipients", {{"recipients", Json::array({"a@example.test", 7})}},
         "invalid args `recipients` for command `expand_recipients`: invalid type: integer `7`, expected a string at "
         "index 1"},
        {"expand_recipients", {{"recipients", "a@example.test"}},
         "invalid args `recipients` for command `expand_recipients`: invalid type: string \"a@example.test\", "
         "expected a sequence"},
        {"scan_links", {{"links", Json::array({Json::array({"shown"})})}},
         "invalid args `links` for command `scan_links`: a link must be a list of two texts, the shown text and the "
         "target at index 0"},
    };
    for (const Case& c : cases) {
        const std::string error = refused(c.command, c.args);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(error.find("json.exception"), std::string::npos) << error;
    }
}

TEST_F(CommandArguments, AValueNestedTooDeepIsRefusedBeforeTheBody) {
    auto nested = [](size_t depth) { return Json::parse(std::string(depth, '[') + std::string(depth, ']')); };
    const std::pair<const char*, const char*> bodies[] = {
        {"add_contact", "contact"}, {"save_contact_groups", "groups"}, {"save_filters", "filters"},
        {"evaluate_filters", "fields"}, {"save_labels", "labels"},
    };
    const std::string too_deep = fmt::format("Malformed call: nested deeper than {} levels", ipc::kMaxCallDepth);
    for (const auto& [command, key] : bodies) {
        SCOPED_TRACE(command);
        Json args = Json::object();
        args[key] = nested(100'000);
        EXPECT_EQ(refused(command, std::move(args)), too_deep);
        // The deepest a page's call may send still reaches the body.
        Json allowed = Json::object();
        allowed[key] = nested(size_t(ipc::kMaxCallDepth) - 2);
        EXPECT_NE(refused(command, std::move(allowed)), too_deep);
    }
}

}  // namespace
}  // namespace lw::test
