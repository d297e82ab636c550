// Several processes opening one brand-new messages.db at the same instant,
// as the program and a second copy (or a tool) may: every one of them gets
// the database, none "database is locked".
#include "storage/database/database.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace lw::storage {
namespace {

TEST(DatabaseProcesses, ABrandNewFileOpenedByManyProcessesAtOnceOpensInEach) {
    constexpr int kRounds = 30;
    constexpr int kProcesses = 8;
    test::TempDir dir;
    std::vector<std::string> failures;
    for (int round = 0; round < kRounds; ++round) {
        std::filesystem::path path = dir / ("messages-" + std::to_string(round) + ".db");
        // All start together, a little after the last one is forked.
        auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                std::this_thread::sleep_until(start);
                auto db = Database::open(path);
                int code = 0;
                if (!db.ok()) {
                    std::ofstream(dir / ("failure-" + std::to_string(round) + "-" + std::to_string(p))) << db.error().full();
                    code = 1;
                } else if (!db->upsert_messages(std::vector<MessageRecord>{}).ok()) {
                    code = 2;
                }
                std::fflush(nullptr);
                ::_exit(code);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                failures.push_back("round " + std::to_string(round) + ": status " + std::to_string(status));
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with("failure-")) continue;
        std::ifstream in(entry.path());
        failures.push_back(name + ": " + std::string(std::istreambuf_iterator<char>(in), {}));
    }
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace lw::storage
