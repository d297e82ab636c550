// The real front end in the program's own shell: a native menu click acts in
// its own window only, and a language chosen in the preferences window
// relabels the native menus of every window that has them, the accelerators
// beside their items too.
#include "gui_harness.hpp"
#include "lib/startup.hpp"
#include "log_recorder.hpp"
#include "native_menus.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace lw::test {
namespace {

using J = nlohmann::json;

// A script that fails is recorded as a test failure without ending the test and yields null, which
// equals none of the values expected below. The answer goes through its text form to become a J.
J eval(shell::Shell& shell, const std::string& label, const std::string& body) {
    auto answer = shell.evaluate(label, body);
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().full());
    return answer.ok() ? J::parse(answer->dump()) : J();
}

// Pictures of native menus go beside the end-to-end tests' screenshots.
std::string menu_picture(const std::string& name) {
    // Two levels up from the program and into tests/screenshots: a program at /x/build/app puts
    // the picture "a" at /x/tests/screenshots/a.png.
    auto folder = std::filesystem::path(LW_PROGRAM).parent_path().parent_path() / "tests" / "screenshots";
    std::filesystem::create_directories(folder);
    return (folder / (name + ".png")).string();
}

// Run once in each page before any click. Awaiting listen means the script answers only when the
// listener is registered, so later clicks are not missed, and the payloads stay in order of
// arrival.
const char* kRecordMenuActions = R"(
    window.menuActions = [];
    await window.__LARKWHISTLE__.listen('menu-action', (event) => window.menuActions.push(event.payload));
    return true;)";

TEST(FrontEnd, MenuClicksActInTheirOwnWindowAndGermanRelabelsEveryMenuBar) {
    if (g_application_get_default() != nullptr) GTEST_SKIP() << "another shell runs in this process";
    TempDir home;
    // The environment has to change before the shell is made, so that it starts with an empty home
    // of its own and leaves the user's settings alone.
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    LogRecorder log("larkwhistle_lib=info,warn");

    // Not deleted here: ShellLoop runs it on a detached thread, which may still be using it when a
    // failed assertion leaves the test early.
    auto* shell = new shell::Shell(program_shell_config({"larkwhistle"}));
    ShellLoop loop(*shell, {"larkwhistle"});
    ASSERT_TRUE(shell->wait_until_ready(std::chrono::seconds(60)));
    ASSERT_TRUE(eventually(*shell, "main", "return !!document.querySelector('h1');"));

    EXPECT_EQ(eval(*shell, "main", "return await window.__LARKWHISTLE__.invoke('open_compose_window', {width: 700, height: 600});"),
              J("compose"));
    EXPECT_EQ(eval(*shell, "main", "return await window.__LARKWHISTLE__.invoke('open_settings_window', {path: '/settings'});"),
              J("settings"));
    ASSERT_TRUE(eventually(*shell, "compose", "return !!document.querySelector('.composer');"));
    ASSERT_TRUE(eventually(*shell, "settings", "return !!document.querySelector('h1');"));
    // The preferences window records too, though nothing is clicked for it, so that its empty list
    // can be checked at the end.
    for (const char* label : {"main", "compose", "settings"}) eval(*shell, label, kRecordMenuActions);

    // Accelerators read as the program's language writes them, whatever
    // language the system would give GTK's own labels.
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Keeps the order of the menu, not that of `items`, and leaves out an item the menu lacks. A
    // missing or renamed item therefore shows up as a shorter list in the comparison.
    auto shown = [&](const std::string& window, const std::string& menu, const std::vector<std::string>& items) {
        Pairs out;
        for (const auto& pair : menu_accelerators(*shell, window, menu))
            if (std::find(items.begin(), items.end(), pair.first) != items.end()) out.push_back(pair);
        return out;
    };
    EXPECT_EQ(shown("Larkwhistle", "Edit", {"Redo"}), (Pairs{{"Redo", "Ctrl+Shift+Z"}}));
    EXPECT_EQ(shown("Larkwhistle", "Message", {"Reply to All", "Delete"}),
              (Pairs{{"Reply to All", "Ctrl+Shift+R"}, {"Delete", "Del"}}));

    // The compose window has its own bar; the preferences window none.
    EXPECT_EQ(menu_titles(*shell, "New Message"), (std::vector<std::string>{"File", "Edit", "Message", "Window"}));
    EXPECT_TRUE(menu_titles(*shell, "Preferences").empty());

    // One click for main and two for compose. Clicks find a window by its title, while scripts
    // address it by its label.
    ASSERT_TRUE(click_menu_item(*shell, "Larkwhistle", "Message", "Mark as Read"));
    ASSERT_TRUE(click_menu_item(*shell, "New Message", "Edit", "Copy"));
    ASSERT_TRUE(click_menu_item(*shell, "New Message", "File", "Send"));
    ASSERT_TRUE(eventually(*shell, "main", "return window.menuActions.length === 1;"));
    ASSERT_TRUE(eventually(*shell, "compose", "return window.menuActions.length === 2;"));
    // The waits above end as soon as the expected counts are reached. This pause gives an event
    // sent to the wrong window time to arrive, so that the exact comparisons below catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(eval(*shell, "main", "return window.menuActions;"), J({"mark-read"}));
    EXPECT_EQ(eval(*shell, "compose", "return window.menuActions;"), J({"edit-copy", "compose:send"}));
    EXPECT_EQ(eval(*shell, "settings", "return window.menuActions;"), J::array());

    // The About item opens the about box in the main window only.
    ASSERT_TRUE(click_menu_item(*shell, "Larkwhistle", "Help", "About Larkwhistle"));
    ASSERT_TRUE(eventually(*shell, "main", "return !!document.querySelector('#about-title');"));
    EXPECT_EQ(eval(*shell, "compose", "return !!document.querySelector('#about-title');"), J(false));

    // German, chosen in the preferences window.
    ASSERT_TRUE(eventually(*shell, "settings", R"(
        const button = [...document.querySelectorAll('button')].find((b) => b.textContent.includes('Deutsch'));
        if (!button) return false;
        button.click();
        return true;)"));
    // The page's own heading changes first to be checked here; the native menus are polled
    // separately below, as they need not have changed by then.
    ASSERT_TRUE(eventually(*shell, "settings", "return document.querySelector('h1').textContent === 'Einstellungen';"));
    auto german_main = std::vector<std::string>{"Datei",      "Bearbeiten", "Postfach", "Nachricht",
                                                "Übertragen", "Werkzeuge",  "Fenster",  "Hilfe"};
    auto german_compose = std::vector<std::string>{"Datei", "Bearbeiten", "Nachricht", "Fenster"};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Goes on while either bar still differs. Running out of time is no failure in itself: the
    // expectations after the loop then report which titles were wrong.
    while (std::chrono::steady_clock::now() < until && (menu_titles(*shell, "Larkwhistle") != german_main ||
                                                        menu_titles(*shell, "New Message") != german_compose))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(menu_titles(*shell, "Larkwhistle"), german_main);
    EXPECT_EQ(menu_titles(*shell, "New Message"), german_compose);
    // The same keys as before under German names: Ctrl+Shift+Z becomes Strg+Umschalt+Z, and Del
    // becomes Entf.
    EXPECT_EQ(shown("Larkwhistle", "Bearbeiten", {"Wiederholen"}), (Pairs{{"Wiederholen", "Strg+Umschalt+Z"}}));
    EXPECT_EQ(shown("Larkwhistle", "Nachricht", {"Allen antworten", "Löschen"}),
              (Pairs{{"Allen antworten", "Strg+Umschalt+R"}, {"Löschen", "Entf"}}));
    EXPECT_TRUE(save_menu_picture(*shell, "Larkwhistle", "Nachricht", menu_picture("native-menu-message-de")));
    // True only if the shell's run returned within the limit, so a loop that hangs on quitting
    // fails the test.
    EXPECT_TRUE(loop.stop());
}

}  // namespace
}  // namespace lw::test
