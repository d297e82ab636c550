// tools/invoke logs as the program does: into the daily file in the data
// folder's logs/, under the LARKWHISTLE_LOG filter, while its standard output
// stays the command's answer alone.
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace lw
