// Windows and the single instance, in the real shell.
#include "gui_harness.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace lw::test {
namespace {

using J = nlohmann::json;

// Polls `done` every 25 ms for up to 30 s (a loaded machine is slow, not
// wrong); whether it came true.
template <typename F>
bool within_30s(F&& done) {
    // The steady clock is not moved by changes to the time of day. `done` is asked before the
    // deadline is looked at, so a condition that already holds returns without a sleep.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
}

TEST(SingleInstance, ASecondLaunchHandsOverItsArgumentsAndWorkingFolderAndEnds) {
    auto& gui = GuiShell::get();
    TempDir folder;
    const std::vector<std::string> arguments = {LW_PROGRAM, "MAILTO:someone@example.org?subject=Hi", "--other"};
    ASSERT_EQ(run_program(arguments, folder.path(), std::chrono::seconds(60)), 0);
    // The lock is taken anew for each poll and let go during the sleep, so that the launch can be
    // recorded meanwhile. A timeout is not reported here: the list is then still empty and the
    // size check below fails.
    within_30s([&] {
        std::lock_guard lock(gui.mutex);
        return !gui.second_launches.empty();
    });
    std::lock_guard lock(gui.mutex);
    ASSERT_EQ(gui.second_launches.size(), 1u);
    EXPECT_EQ(gui.second_launches[0].first, arguments);
    EXPECT_EQ(std::filesystem::path(gui.second_launches[0].second), folder.path());
}

// Under the common umask 022 the web view's data and cache folders (local
// storage with the trusted senders and searches, the HSTS store) are made
// owner-only before WebKit writes anything into them.
TEST(WebViewFolders, AreOwnerOnlyUnderAnOpenUmask) {
    ::umask(022);
    auto& gui = GuiShell::get();
    gui.open("private-1");
    EXPECT_EQ(gui.eval("private-1", "localStorage.setItem('trusted', 'alice@example.test'); return true;"), J(true));
    const auto data = gui.shell().app_data_dir() / "webview";
    const auto cache = gui.home() / "cache" / gui.shell().app_data_dir().filename() / "webview";
    for (const auto& folder : {data, cache}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        // The mask drops the file type bits from the mode. A plain mkdir with mode 0777 under
        // umask 022 would give 0755, so 0700 cannot come from the umask alone.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    ASSERT_TRUE(gui.shell().close_window("private-1").ok());
}

TEST(Printing, ADocumentForAWindowThatIsNotOpenIsRefused) {
    auto& gui = GuiShell::get();
    auto printed = gui.shell().print_document("nowhere-7", "<h1>Subject</h1>");
    ASSERT_FALSE(printed.ok());
    EXPECT_EQ(printed.error().message(), "No window labelled nowhere-7");
}

TEST(Windows, MainOpensAtItsConfiguredSize) {
    auto& gui = GuiShell::get();
    ASSERT_TRUE(gui.shell().has_window("main"));
    // A window exists before its page has loaded, so the test waits for both the finished document
    // and the bridge object that the next call uses.
    ASSERT_TRUE(gui.eventually("main", "return document.readyState === 'complete' && !!window.__LARKWHISTLE__;"));
    EXPECT_EQ(gui.eval("main", "return await window.__LARKWHISTLE__.invoke('plugin:window|outer_size');"),
              J({{"width", 1200}, {"height", 800}}));
    EXPECT_EQ(gui.eval("main", "return document.title;"), J("Test page"));
    // A label names one open window at a time: a second window called main is refused.
    WindowOptions again;
    again.label = "main";
    EXPECT_FALSE(gui.shell().open_window(again).ok());
}

TEST(Windows, ThePageMayRefuseToCloseItsWindowAndItsGeometryIsSaved) {
    auto& gui = GuiShell::get();
    gui.open("compose-9");
    gui.eval("compose-9", R"(
        window.asked = 0;
        window.__LARKWHISTLE__.onCloseRequested((request) => {
          window.asked += 1;
          if (!window.allowClose) request.preventDefault();
        });
        await window.__LARKWHISTLE__.setTitle('Draft');
        return true;)");
    EXPECT_EQ(gui.eval("compose-9", "return await window.__LARKWHISTLE__.invoke('plugin:window|title');"), J("Draft"));

    // An ok here means that the request was taken, not that the window went: the page's handler is
    // asked first and refuses, `allowClose` being still undefined.
    ASSERT_TRUE(gui.shell().close_window("compose-9").ok());
    ASSERT_TRUE(gui.eventually("compose-9", "return window.asked === 1;"));
    // Something that must not happen cannot be polled for, so a fixed wait gives a wrong close the
    // time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(gui.shell().has_window("compose-9"));

    // The page's own close goes through the same question.
    gui.eval("compose-9", "window.allowClose = true; await window.__LARKWHISTLE__.close(); return true;");
    EXPECT_TRUE(within_30s([&] { return !gui.shell().has_window("compose-9"); }));

    J saved;
    // The file may be missing or half written at any one poll. With exceptions off the parse then
    // yields a discarded value, which is no object, and the polling goes on.
    within_30s([&] {
        std::ifstream in(gui.shell().app_config_dir() / ".window-state.json");
        saved = J::parse(in, nullptr, false);
        return saved.is_object() && saved.contains("compose-9");
    });
    ASSERT_TRUE(saved.is_object() && saved.contains("compose-9")) << saved.dump();
    EXPECT_EQ(saved["compose-9"]["width"], 800);
    EXPECT_EQ(saved["compose-9"]["height"], 600);
}

TEST(Windows, ABackEndCloseOfAWindowWithoutHandlersClosesIt) {
    auto& gui = GuiShell::get();
    gui.open("message-closing");
    ASSERT_TRUE(gui.shell().close_window("message-closing").ok());
    EXPECT_TRUE(within_30s([&] { return !gui.shell().has_window("message-closing"); }));
    // By now no window carries the label, so a second close has nothing to act on and reports a
    // failure.
    EXPECT_FALSE(gui.shell().close_window("message-closing").ok());
}

}  // namespace
}  // namespace lw::test
