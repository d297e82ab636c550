// tools/invoke logs as the program does: into the daily file in the data
// folder's logs/, under the LARKWHISTLE_LOG filter, while its standard output
// stays the command's answer alone; and it reads its argument as the window's
// bridge reads a call.
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace lw {
namespace {

struct Invoked {
    int status;
    std::string out;
};

Invoked run_invoke(const test::TempDir& home, const std::string& filter, const std::string& command) {
    std::string line = "env -i PATH=/usr/bin:/bin HOME='" + home.path().string() + "' XDG_CONFIG_HOME='" +
                       (home / "config").string() + "' XDG_DATA_HOME='" + (home / "data").string() + "' " +
                       (filter.empty() ? "" : "LARKWHISTLE_LOG=" + filter + " ") + LW_BINARY_DIR +
                       "/tools/invoke " + command + " 2>'" + (home / "invoke.err").string() + "'";
    Invoked run{-1, {}};
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    run.status = pclose(pipe);
    return run;
}

// The text of the day's log file; "(no log file)" when there is none.
std::string log_text(const test::TempDir& home) {
    std::string all = "(no log file)";
    auto folder = home / "data" / "larkwhistle" / "logs";
    if (!std::filesystem::exists(folder)) return all;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("larkwhistle.")) all = test::read_file(entry.path());
    }
    return all;
}

TEST(InvokeLog, TheToolWritesTheDailyLogUnderTheProgramsFilter) {
    struct Case {
        std::string filter;
        std::vector<std::string> written, left_out;
    };
    const std::string tool_line = "invoke get_accounts", store_line = "using the default settings";
    const Case cases[] = {
        {"", {tool_line, store_line}, {}},
        {"warn", {}, {tool_line, store_line}},
        {"larkwhistle_lib::storage=off,info", {tool_line}, {store_line}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("LARKWHISTLE_LOG=" + c.filter);
        test::TempDir home;
        Invoked run = run_invoke(home, c.filter, "get_accounts");
        ASSERT_EQ(run.status, 0) << test::read_file(home / "invoke.err");
        // Standard output is the answer and nothing else.
        auto answer = nlohmann::json::parse(run.out, nullptr, false);
        EXPECT_FALSE(answer.is_discarded()) << run.out;
        std::string log = log_text(home);
        EXPECT_EQ(log.find("(no log file)"), std::string::npos);
        for (const auto& line : c.written) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        for (const auto& line : c.left_out) EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

// An argument nested past the bridge's depth is refused with the bridge's
// text, at any depth a command line can carry (an argument holds at most
// 128 KiB), and one key given twice as the bridge refuses it.
TEST(InvokeLog, TheToolRefusesWhatTheBridgeRefuses) {
    struct Case {
        std::string name;
        std::string args;
        int status;
        std::string error;
    };
    auto nested = [](std::size_t depth) {
        return "{\"accountId\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    const Case cases[] = {
        {"32 levels", nested(31), 1, "Malformed call: nested deeper than 32 levels"},
        {"65,000 levels", nested(65000), 1, "Malformed call: nested deeper than 32 levels"},
        {"a key twice", R"({"accountId":"a","accountId":"b"})", 1,
         "invalid args `accountId` for command `get_mailboxes`: duplicate field `accountId`"},
        {"no JSON", "{", 2, "The arguments are not JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir home;
        const auto args_file = home / "args.json";
        {
            std::FILE* out = std::fopen(args_file.c_str(), "w");
            ASSERT_NE(out, nullptr);
            std::fwrite(c.args.data(), 1, c.args.size(), out);
            std::fclose(out);
        }
        Invoked run = run_invoke(home, "", "get_mailboxes \"$(cat '" + args_file.string() + "')\"");
        ASSERT_TRUE(WIFEXITED(run.status)) << "the tool ended by a signal: " << run.status;
        EXPECT_EQ(WEXITSTATUS(run.status), c.status);
        EXPECT_EQ(test::read_file(home / "invoke.err"), c.error + "\n");
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

}  // namespace
}  // namespace lw
