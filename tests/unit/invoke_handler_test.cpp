// The invoke handler over the program's real command table and state: name
// matching, argument reading and the commands answered in the shell.
#include "app_twin.hpp"
#include "log_recorder.hpp"

#include <gtest/gtest.h>

namespace lw::test {
namespace {

// GoogleTest builds a new fixture object for each test, so a directory and twin are made afresh
// and nothing one test invokes carries over to the next.
class InvokeHandler : public ::testing::Test {
protected:
    // Must stay declared before twin: members are built in order, so the directory exists when
    // twin is constructed from it, and destruction runs in reverse, so twin goes first.
    TempDir home;
    AppTwin twin{home};
};

// Folds both outcomes into one string, so a comparison that fails prints the error text instead of
// only a false flag. A successful null answer becomes "null".
std::string answer_text(const Result<Json>& answer) { return answer.ok() ? answer->dump() : answer.error().full(); }

TEST_F(InvokeHandler, NamesMatchExactlyOrAreNotFound) {
    // Apart from get_messages and the empty name, these are near misses by letter case, a space at
    // either end or a prefix, so any trimming or case folding in the lookup would show here.
    for (const char* name : {"get_messages", "Render_markdown", " render_markdown", "render_markdown ",
                             "LOG_FROM_WEBVIEW", "", "plugin:render_markdown"}) {
        // The argument is one render_markdown accepts, so only the name can make the call fail.
        auto answer = twin.invoke(name, {{"markdown", "x"}});
        ASSERT_FALSE(answer.ok()) << name;
        // The name is echoed as it was given: the empty one leaves two spaces between "Command"
        // and "not".
        EXPECT_EQ(answer.error().full(), fmt::format("Command {} not found", name));
    }
}

TEST_F(InvokeHandler, ArgumentErrorsNameTheKeyAndTheCommandAndNothingRuns) {
    // (and a Markdown text over the preview's cap is refused before it is rendered)
    LogRecorder log("debug");
    // Only the start of the error is compared. Entries that end in a colon and a space pin the key
    // and the command but leave the wording of the type error open.
    struct Case {
        const char* command;
        Json args;
        std::string expected_start;
    };
    // The long Markdown text has 2 * 1024 * 1024 + 1 = 2097153 bytes, one more than 2 MB, so it
    // tests the edge of the cap.
    const Case cases[] = {
        {"render_markdown", Json::object(),
         "invalid args `markdown` for command `render_markdown`: command render_markdown missing required key markdown"},
        {"render_markdown", {{"markdown", 5}}, "invalid args `markdown` for command `render_markdown`: "},
        {"render_markdown", {{"markdown", nullptr}}, "invalid args `markdown` for command `render_markdown`: "},
        {"log_from_webview", {{"message", "hi"}},
         "invalid args `level` for command `log_from_webview`: command log_from_webview missing required key level"},
        {"log_from_webview", {{"level", "info"}},
         "invalid args `message` for command `log_from_webview`: command log_from_webview missing required key message"},
        {"log_from_webview", {{"level", "trace"}, {"message", "hi"}},
         "invalid args `level` for command `log_from_webview`: unknown variant `trace`, expected one of `error`, `warn`, "
         "`info`, `debug`"},
        {"log_from_webview", {{"level", "Info"}, {"message", "hi"}},
         "invalid args `level` for command `log_from_webview`: unknown variant `Info`, expected one of `error`, `warn`, "
         "`info`, `debug`"},
        {"log_from_webview", {{"level", 3}, {"message", "hi"}},
         "invalid args `level` for command `log_from_webview`: invalid type: integer `3`, expected a string"},
        // The level is checked before the message is read.
        {"log_from_webview", {{"level", "trace"}},
         "invalid args `level` for command `log_from_webview`: unknown variant `trace`, expected one of `error`, `warn`, "
         "`info`, `debug`"},
        {"log_from_webview", {{"level", "loud"}, {"message", 5}},
         "invalid args `level` for command `log_from_webview`: unknown variant `loud`, expected one of `error`, `warn`, "
         "`info`, `debug`"},
        {"log_from_webview", {{"level", "info"}, {"message", Json::array({"hi"})}},
         "invalid args `message` for command `log_from_webview`: "},
        {"log_from_webview", Json::binary({1, 2, 3}),
         "invalid args `level` for command `log_from_webview`: command log_from_webview expected a value for key level "
         "but the IPC call used a bytes payload"},
        {"render_markdown", {{"markdown", std::string(2 * 1024 * 1024 + 1, 'x')}},
         "The text is too long to preview: the preview shows at most 2 MB of Markdown"},
        {"render_markdown", Json::binary({'~', '~'}),
         "invalid args `markdown` for command `render_markdown`: command render_markdown expected a value for key "
         "markdown but the IPC call used a bytes payload"},
    };
    for (const Case& c : cases) {
        auto answer = twin.invoke(c.command, c.args);
        ASSERT_FALSE(answer.ok()) << c.command << " " << c.args.dump();
        EXPECT_TRUE(answer.error().full().starts_with(c.expected_start)) << answer.error().full();
    }
    // A call without a window label logs as "[main]", so an empty result shows that no refused
    // log_from_webview call wrote its line. The recorder listens at debug and starts before the
    // calls, so such a line would be caught.
    EXPECT_TRUE(log.starting_with("[main]").empty());
}

TEST_F(InvokeHandler, RenderMarkdownAnswersTheHtmlFragmentAndIgnoresExtraKeys) {
    auto answer = twin.invoke("render_markdown", {{"markdown", "~~x~~"}, {"accountId", "unused"}, {"extra", 1}});
    ASSERT_TRUE(answer.ok()) << answer.error().full();
    EXPECT_EQ(*answer, Json("<p><del>x</del></p>\n"));
}

TEST_F(InvokeHandler, LogFromWebviewWritesTheWindowAndTheMessageCutAt2000Characters) {
    LogRecorder log("larkwhistle_lib=info,larkwhistle_core=info,warn");
    // Each "€" takes three bytes in UTF-8, so this is 2000 characters but 6000 bytes. A limit
    // counted in bytes would cut it and fail the case that expects it whole.
    const std::string three_bytes = [] {
        std::string s;
        for (int i = 0; i < 2000; ++i) s += "€";
        return s;
    }();
    struct Case {
        std::string message;
        std::string written;
    };
    // Exactly 2000 characters pass unmarked; the 2001st is dropped and the marker is added after
    // the cut, so a shortened line is longer than 2000. An empty message still writes its window
    // prefix.
    const Case cases[] = {
        {std::string(2000, 'a'), "[compose-1] " + std::string(2000, 'a')},
        {std::string(2001, 'b'), "[compose-1] " + std::string(2000, 'b') + "… (truncated)"},
        {three_bytes, "[compose-1] " + three_bytes},
        {three_bytes + "é", "[compose-1] " + three_bytes + "… (truncated)"},
        {"", "[compose-1] "},
    };
    for (const Case& c : cases) {
        // Drops the previous case's line, so the count of one below holds for each case.
        log.clear();
        auto answer = twin.invoke("log_from_webview", {{"level", "warn"}, {"message", c.message}}, "compose-1");
        ASSERT_TRUE(answer.ok()) << answer.error().full();
        EXPECT_EQ(*answer, Json());
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0], c.written);
    }
}

TEST_F(InvokeHandler, LogFromWebviewAtDebugPassesTheLogFilterLikeAnyLine) {
    {
        // The inner block ends this recorder before the next one starts with another filter. Here
        // debug is below the level let through, yet the command still answers null: the caller
        // can't tell that its line was dropped.
        LogRecorder log("larkwhistle_lib=info,larkwhistle_core=info,warn");
        auto answer = twin.invoke("log_from_webview", {{"level", "debug"}, {"message", "quiet"}});
        EXPECT_EQ(answer_text(answer), "null");
        EXPECT_TRUE(log.messages().empty());
    }
    LogRecorder verbose("larkwhistle_lib=debug");
    for (const char* level : {"error", "warn", "info", "debug"}) {
        EXPECT_EQ(answer_text(twin.invoke("log_from_webview", {{"level", level}, {"message", level}})), "null");
    }
    // Comparing the whole list checks the order and also that the four calls log nothing else
    // under this filter.
    EXPECT_EQ(verbose.messages(), (std::vector<std::string>{"[main] error", "[main] warn", "[main] info", "[main] debug"}));
}

}  // namespace
}  // namespace lw::test
