// Quitting in the program's own shell: a compose window whose page refuses to
// close keeps itself and the main window open, and the log says why; once the
// page lets go, the next quit ends the program.
#include "gui_harness.hpp"
#include "lib/startup.hpp"
#include "log_recorder.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace lw::test {
namespace {

TEST(Quitting, ARefusingComposeWindowKeepsTheProgramRunning) {
    if (g_application_get_default() != nullptr) GTEST_SKIP() << "another shell runs in this process";
    TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    LogRecorder log("larkwhistle_lib=info,warn");

    auto* shell = new shell::Shell(program_shell_config({"larkwhistle"}));
    std::atomic<bool> ended{false};
    std::thread runner([shell, &ended] {
        shell->run({"larkwhistle"});
        ended = true;
    });
    ASSERT_TRUE(shell->wait_until_ready(std::chrono::seconds(60)));
    ASSERT_TRUE(eventually(*shell, "main", "return !!document.querySelector('h1');"));
    ASSERT_TRUE(shell->evaluate("main", "return await window.__LARKWHISTLE__.invoke('open_compose_window', "
                                        "{width: 700, height: 600});")
                    .ok());
    ASSERT_TRUE(eventually(*shell, "compose", "return !!document.querySelector('h1');"));
    // The page asks to stay, and takes its time to say so.
    ASSERT_TRUE(eventually(*shell, "compose", R"(
        window.keepOpen = true;
        window.__LARKWHISTLE__.onCloseRequested(async (request) => {
          await new Promise((resolve) => setTimeout(resolve, 2500));
          if (window.keepOpen) request.preventDefault();
        });
        return true;)"));

    auto quit = shell->evaluate("main", "return await window.__LARKWHISTLE__.invoke('quit_app');");
    ASSERT_TRUE(quit.ok());
    EXPECT_EQ(*quit, Json());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && log.starting_with("Quit cancelled").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.starting_with("Quit cancelled"),
              std::vector<std::string>{"Quit cancelled: a window asked to stay open"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(shell->has_window("main"));
    EXPECT_TRUE(shell->has_window("compose"));

    // Now the page lets go, slowly: the quit waits for it and then ends the program.
    ASSERT_TRUE(eventually(*shell, "compose", "window.keepOpen = false; return true;"));
    ASSERT_TRUE(shell->evaluate("main", "window.__LARKWHISTLE__.invoke('quit_app'); return true;").ok());
    until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && !ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ended) << "the program still runs";
    if (!ended) shell->quit();
    runner.join();
    EXPECT_EQ(log.starting_with("Quit cancelled").size(), 1u);
}

}  // namespace
}  // namespace lw::test
