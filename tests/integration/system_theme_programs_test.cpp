// The desktop's look read through the real programs' interface: stand-in
// `gsettings` and `gdbus` scripts first on PATH, HOME a folder of the test.
// A program that hangs is stopped at its time limit and the answer still
// comes, while other commands are answered meanwhile.
#include "app_twin.hpp"
#include "desktop/child_process.hpp"
#include "desktop/system_theme.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace lw::system_theme {
namespace {

using namespace std::chrono_literals;

// A script that prints the answer of its argument line, or fails.
void fake_program(const test::TempDir& bin, const std::string& name, const std::map<std::string, std::string>& answers,
                  const std::string& before = "") {
    std::string script = "#!/bin/sh\n" + before + "case \"$*\" in\n";
    for (const auto& [args, output] : answers) script += "  '" + args + "') printf '%s\\n' \"" + output + "\" ;;\n";
    script += "  *) exit 1 ;;\nesac\n";
    test::write_file(bin / name, script);
    ::chmod((bin / name).c_str(), 0755);
}

const std::string kPortal =
    "call --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop --method "
    "org.freedesktop.portal.Settings.Read org.freedesktop.appearance accent-color";

class ThemeProgramsTest : public ::testing::Test {
protected:
    ThemeProgramsTest() : saved_path_(std::getenv("PATH")) {
        ::setenv("PATH", (bin_.path().string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("HOME", home_.path().c_str(), 1);
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GTK_THEME"}) ::unsetenv(name);
    }
    ~ThemeProgramsTest() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    std::string saved_path_;
    test::TempDir bin_;
    test::TempDir home_;
};

TEST_F(ThemeProgramsTest, EachSourceOfTheAccent) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> gsettings;
        std::map<std::string, std::string> gdbus;
        std::optional<std::string> kdeglobals;
        std::optional<std::string> accent;
        bool dark;
        // The style sheet of the theme "Custom" under HOME, and the window colours it gives.
        std::optional<std::string> css = std::nullopt;
        std::optional<std::string> background = std::nullopt;
        std::optional<std::string> text = std::nullopt;
    };
    const Case cases[] = {
        {"portal colours",
         {{"get org.gnome.desktop.interface color-scheme", "'prefer-dark'"}},
         {{kPortal, "(<<(0.20784313976764679, 0.51764708757400513, 0.89411765336990356)>>,)"}},
         std::nullopt,
         "#3584e4",
         true},
        {"GNOME accent",
         {{"get org.gnome.desktop.interface accent-color", "'slate'"}},
         {},
         std::nullopt,
         "#6f8396",
         false},
        {"Cinnamon",
         {{"get org.cinnamon.desktop.interface accent-color", "'sand'"},
          {"get org.cinnamon.desktop.interface gtk-theme", "'Mint-Y-Dark-Sand'"}},
         {},
         std::nullopt,
         "#c5a07c",
         true},
        {"KDE kdeglobals", {}, {}, "[Colors:Selection]\nBackgroundNormal=61,174,233\n", "#3daee9", false},
        {"none", {}, {}, std::nullopt, std::nullopt, false},
        {"GTK style sheet",
         {{"get org.gnome.desktop.interface gtk-theme", "'Custom'"}},
         {},
         std::nullopt,
         "#112233",
         false,
         "@define-color theme_selected_bg_color #112233;\n@define-color theme_bg_color #ffffff;\n"
         "@define-color theme_fg_color rgb(0, 0, 0);\n",
         "#ffffff",
         "#000000"},
    };
    for (const auto& c : cases) {
        fake_program(bin_, "gsettings", c.gsettings);
        fake_program(bin_, "gdbus", c.gdbus);
        std::filesystem::remove(home_ / ".config" / "kdeglobals");
        if (c.kdeglobals) test::write_file(home_ / ".config" / "kdeglobals", *c.kdeglobals);
        std::filesystem::remove_all(home_ / ".themes");
        if (c.css) test::write_file(home_ / ".themes" / "Custom" / "gtk-3.0" / "gtk.css", *c.css);
        SystemTheme theme = detect(Desktop::real());
        EXPECT_EQ(theme.accent_color, c.accent) << c.name;
        EXPECT_EQ(theme.is_dark, c.dark) << c.name;
        EXPECT_EQ(theme.background_color, c.background) << c.name;
        EXPECT_EQ(theme.text_color, c.text) << c.name;
    }
}

TEST_F(ThemeProgramsTest, AHangingProgramIsStoppedAndOtherCallsAreAnsweredMeanwhile) {
    fake_program(bin_, "gsettings", {{"get org.gnome.desktop.interface accent-color", "'teal'"}});
    fake_program(bin_, "gdbus", {{kPortal, "(<<(1.0, 0.0, 0.0)>>,)"}}, "sleep 5\n");
    test::TempDir home;
    test::AppTwin twin(home);

    auto started = std::chrono::steady_clock::now();
    auto theme = std::async(std::launch::async, [&] { return twin.invoke("get_system_theme"); });
    // The window's other calls go on while the theme waits for the portal.
    auto preferences = twin.invoke("get_ui_preferences");
    EXPECT_TRUE(preferences.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_NE(theme.wait_for(0ms), std::future_status::ready);

    auto answer = theme.get();
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer.ok()) << answer.error().full();
    // The portal gave up on, the GNOME accent answers.
    EXPECT_EQ((*answer)["accentColor"], "#2190a4");
    EXPECT_LT(took, 4500ms);
}

TEST(ChildProcess, OutputStatusAndTimeLimit) {
    auto ran = desktop::run_child({"sh", "-c", "printf 'a\\nb'; exit 3"}, 2s);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->output, "a\nb");
    EXPECT_FALSE(ran->success);
    EXPECT_TRUE(desktop::run_child({"true"}, 2s)->success);
    EXPECT_FALSE(desktop::run_child({"no-such-program-anywhere"}, 2s));
    // Closing its output does not end a program that goes on running.
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(desktop::run_child({"sh", "-c", "exec >&-; sleep 5"}, 500ms));
    EXPECT_FALSE(desktop::run_child({"sleep", "5"}, 500ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// The window's web processes are started by other threads at any moment and
// live as long as their windows, keeping every descriptor they were handed
// that was not marked close-on-exec. A program run meanwhile must still end
// at its limit, whatever such a process holds open.
TEST(ChildProcess, EndsWhileLongLivedProgramsAreStartedBesideIt) {
    std::atomic<bool> stop{false};
    std::vector<GPid> sleepers;
    std::thread starter([&] {
        while (!stop && sleepers.size() < 300) {
            // Spawned as the web engine spawns its helpers: descriptors not
            // marked close-on-exec are inherited.
            const gchar* argv[] = {"sleep", "20", nullptr};
            GPid pid = 0;
            if (g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                              GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                          G_SPAWN_LEAVE_DESCRIPTORS_OPEN | G_SPAWN_STDOUT_TO_DEV_NULL |
                                          G_SPAWN_STDERR_TO_DEV_NULL),
                              nullptr, nullptr, &pid, nullptr))
                sleepers.push_back(pid);
            std::this_thread::sleep_for(2ms);
        }
    });
    std::vector<std::future<std::chrono::steady_clock::duration>> runs;
    for (int thread = 0; thread < 6; ++thread)
        runs.push_back(std::async(std::launch::async, [] {
            auto slowest = std::chrono::steady_clock::duration::zero();
            for (int i = 0; i < 15; ++i) {
                auto started = std::chrono::steady_clock::now();
                auto ran = desktop::run_child({"true"}, 2s);
                slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
                EXPECT_TRUE(ran && ran->success);
            }
            return slowest;
        }));
    std::vector<std::chrono::steady_clock::duration> slowest;
    for (auto& run : runs) slowest.push_back(run.get());
    stop = true;
    starter.join();
    for (GPid pid : sleepers) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        g_spawn_close_pid(pid);
    }
    for (auto took : slowest) EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace lw::system_theme
