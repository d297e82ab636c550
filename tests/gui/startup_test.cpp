// The program's own start-up in a real window shell: the stored menu
// language, the native menu bar, and a mailto: link handed over by a second
// launch to a page that starts listening only afterwards.
#include "gui_harness.hpp"
#include "lib/startup.hpp"
#include "log_recorder.hpp"
#include "native_menus.hpp"

#include <gtest/gtest.h>


#include <gio/gio.h>

#include <future>

namespace lw::test {
namespace {

using J = nlohmann::json;

// Starts the program's shell configuration with a small page in place of the front end, and
// follows it through recorded log lines and scripts evaluated in the main window. The order
// carries the test: the environment and config.toml are in place before the configuration is
// built, the recorder exists before the shell, and the page subscribes only after the link's
// arrival has been logged. That is why the page merely defines window.subscribe and leaves the
// call to the test, which then polls window.received for the payloads.
const char* kLatePage = R"js(
window.received = [];
window.subscribe = () =>
  window.__LARKWHISTLE__.listen('mailto-requested', (event) => window.received.push(event.payload));
)js";

// Searches everything recorded so far every 25 ms, so a line logged before the call counts too.
// The whole line has to match, not a part of it. Returns false once the limit has passed; a limit
// of zero returns false without looking.
bool wait_for_line(const LogRecorder& log, const std::string& line, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto lines = log.messages();
        if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

TEST(StartUp, TheStoredLanguageBuildsTheMenuBarAndAHandedOverMailtoLinkWaitsForThePage) {
    // The program's own shell takes the session's single-instance name; it
    // needs a process of its own (as ctest runs each test).
    if (g_application_get_default() != nullptr) GTEST_SKIP() << "another shell runs in this process";
    TempDir home;
    // Every directory lies below the temporary home, which keeps the user's own settings out of
    // the test.
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    // Has to exist before the shell starts: the "de" here is what the logged menu language and the
    // German titles below are checked against.
    write_file(home / "config" / "larkwhistle" / "config.toml", "[ui]\nlocale = \"de\"\n");
    LogRecorder log("larkwhistle_lib=info,larkwhistle_core=info,warn");

    shell::ShellConfig config = program_shell_config({"larkwhistle"});
    // Replaced before the configuration is moved into the shell.
    config.context.assets = std::make_shared<MapAssets>(std::map<std::string, std::string>{
        {"/index.html", "<!doctype html><html><head><meta charset=\"UTF-8\"><title>Main</title>"
                        "<script src=\"/late.js\"></script></head><body></body></html>"},
        {"/late.js", kLatePage},
    });
    // Kept until the process ends, like the program's own shell.
    auto* shell = new shell::Shell(std::move(config));
    ShellLoop loop(*shell, {"larkwhistle"});
    ASSERT_TRUE(shell->wait_until_ready(std::chrono::seconds(60)));
    ASSERT_TRUE(wait_for_line(log, "Native menubar initialized", std::chrono::seconds(60)));

    // The filter keeps order and repeats, so the comparison also fails if a step is logged twice
    // or the menu bar comes before its language.
    std::vector<std::string> setup;
    for (const std::string& line : log.messages())
        if (line == "Application state initialized" || line.starts_with("Menubar language") ||
            line == "Native menubar initialized")
            setup.push_back(line);
    EXPECT_EQ(setup, (std::vector<std::string>{"Application state initialized", "Menubar language: de",
                                               "Native menubar initialized"}));
    EXPECT_EQ(menu_titles(*shell), (std::vector<std::string>{"Datei", "Bearbeiten", "Postfach", "Nachricht",
                                                             "Übertragen", "Werkzeuge", "Fenster", "Hilfe"}));

    ASSERT_TRUE(shell->has_window("main"));
    // late.js defines window.subscribe, so its presence shows that the script has run.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        auto ready = shell->evaluate("main", "return document.readyState === 'complete' && !!window.subscribe;");
        if (ready.ok() && *ready == Json(true)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The second launch has to exit with 0 by itself within a minute. Its scheme is in capitals,
    // so the link must be recognised whatever the case.
    ASSERT_EQ(run_program({LW_PROGRAM, "MAILTO:someone@example.org?subject=Hallo%20Welt"},
                          std::filesystem::current_path(), std::chrono::seconds(60)),
              0);
    // From here the link is known to have arrived while the page has no listener.
    ASSERT_TRUE(wait_for_line(log, "Opening a message from a mailto link", std::chrono::seconds(30)));
    auto visible = shell->evaluate("main", "return await window.__LARKWHISTLE__.invoke('plugin:window|is_visible');");
    ASSERT_TRUE(visible.ok());
    EXPECT_EQ(*visible, Json(true));

    // The page listens only now; the link was held for it.
    ASSERT_TRUE(shell->evaluate("main", "await window.subscribe(); return true;").ok());
    J received;
    until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        auto got = shell->evaluate("main", "return window.received;");
        // The array stays empty until the event is delivered.
        if (got.ok() && got->size() > 0) {
            received = J::parse(got->dump());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One element in the outer array means that the link arrived exactly once. Fields the link
    // leaves out come as empty strings, and "Hallo%20Welt" is decoded to "Hallo Welt".
    EXPECT_EQ(received, J::array({{{"to", "someone@example.org"},
                                   {"cc", ""},
                                   {"bcc", ""},
                                   {"subject", "Hallo Welt"},
                                   {"body", ""}}}));
    EXPECT_TRUE(loop.stop());
}

}  // namespace
}  // namespace lw::test
