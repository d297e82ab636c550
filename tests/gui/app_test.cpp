// Windows and the single instance, in the real shell.
#include "gui_harness.hpp"

#include <gtest/gtest.h>


#include <fstream>

namespace lw::test {
namespace {

using J = nlohmann::json;

TEST(SingleInstance, ASecondLaunchHandsOverItsArgumentsAndWorkingFolderAndEnds) {
    auto& gui = GuiShell::get();
    TempDir folder;
    const std::vector<std::string> arguments = {LW_PROGRAM, "MAILTO:someone@example.org?subject=Hi", "--other"};
    ASSERT_EQ(run_program(arguments, folder.path(), std::chrono::seconds(60)), 0);
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(gui.mutex);
            if (!gui.second_launches.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::lock_guard lock(gui.mutex);
    ASSERT_EQ(gui.second_launches.size(), 1u);
    EXPECT_EQ(gui.second_launches[0].first, arguments);
    EXPECT_EQ(std::filesystem::path(gui.second_launches[0].second), folder.path());
}

TEST(Windows, MainOpensAtItsConfiguredSize) {
    auto& gui = GuiShell::get();
    ASSERT_TRUE(gui.shell().has_window("main"));
    ASSERT_TRUE(gui.eventually("main", "return document.readyState === 'complete' && !!window.__LARKWHISTLE__;"));
    EXPECT_EQ(gui.eval("main", "return await window.__LARKWHISTLE__.invoke('plugin:window|outer_size');"),
              J({{"width", 1200}, {"height", 800}}));
    EXPECT_EQ(gui.eval("main", "return document.title;"), J("Test page"));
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

    ASSERT_TRUE(gui.shell().close_window("compose-9").ok());
    ASSERT_TRUE(gui.eventually("compose-9", "return window.asked === 1;"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(gui.shell().has_window("compose-9"));

    // The page's own close goes through the same question.
    gui.eval("compose-9", "window.allowClose = true; await window.__LARKWHISTLE__.close(); return true;");
    for (int i = 0; i < 200 && gui.shell().has_window("compose-9"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_FALSE(gui.shell().has_window("compose-9"));

    std::ifstream in(gui.shell().app_config_dir() / ".window-state.json");
    ASSERT_TRUE(in.good());
    J saved = J::parse(in, nullptr, false);
    ASSERT_TRUE(saved.contains("compose-9")) << saved.dump();
    EXPECT_EQ(saved["compose-9"]["width"], 800);
    EXPECT_EQ(saved["compose-9"]["height"], 600);
}

TEST(Windows, ABackEndCloseOfAWindowWithoutHandlersClosesIt) {
    auto& gui = GuiShell::get();
    gui.open("message-closing");
    ASSERT_TRUE(gui.shell().close_window("message-closing").ok());
    for (int i = 0; i < 200 && gui.shell().has_window("message-closing"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_FALSE(gui.shell().has_window("message-closing"));
    EXPECT_FALSE(gui.shell().close_window("message-closing").ok());
}

}  // namespace
}  // namespace lw::test
