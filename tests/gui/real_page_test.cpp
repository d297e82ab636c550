// The program's own front end (the embedded page, under the program's own
// content security policy) in the program's own shell: the policy the page
// runs under, the main window's minimum size, the loading ring drawn before
// the front end's code runs, and a long Markdown rendering or a desktop
// program that hangs never holding up the GUI thread.
#include "context/app_context.hpp"
#include "context/asset_server.hpp"
#include "gui_harness.hpp"
#include "lib/startup.hpp"
#include "shell/bridge_scripts.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <future>

namespace lw::test {
namespace {

using J = nlohmann::json;
using Clock = std::chrono::steady_clock;

class RealPage : public ::testing::Test {
protected:
    void SetUp() override {
        // The program's own shell takes the session's single-instance name;
        // it needs a process of its own (as ctest runs each test).
        if (g_application_get_default() != nullptr) GTEST_SKIP() << "another shell runs in this process";
        setenv("HOME", home_.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
        // Kept until the process ends, like the program's own shell.
        shell_ = new shell::Shell(program_shell_config({"larkwhistle"}));
        loop_ = std::make_unique<ShellLoop>(*shell_, std::vector<std::string>{"larkwhistle"});
        ASSERT_TRUE(shell_->wait_until_ready(std::chrono::seconds(60)));
        ASSERT_TRUE(eventually("return !!document.querySelector('h1');")) << "the front end did not come up";
    }

    void TearDown() override {
        if (loop_) EXPECT_TRUE(loop_->stop());
    }

    bool eventually(const std::string& body, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            auto answer = shell_->evaluate("main", body);
            if (answer.ok() && *answer == Json(true)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    J eval(const std::string& body) {
        auto answer = shell_->evaluate("main", body);
        EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().full());
        return answer.ok() ? J::parse(answer->dump()) : J();
    }

    // How long a job posted to the GUI thread waits before it runs.
    std::chrono::milliseconds gui_latency() {
        auto ran = std::make_shared<std::promise<void>>();
        auto future = ran->get_future();
        auto posted = Clock::now();
        if (!shell_->post([ran] { ran->set_value(); })) return std::chrono::hours(1);
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::chrono::hours(1);
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - posted);
    }

    TempDir home_;
    shell::Shell* shell_ = nullptr;
    std::unique_ptr<ShellLoop> loop_;
};

TEST_F(RealPage, RunsUnderTheProgramsPolicyAndTheMainWindowKeepsItsMinimum) {
    // The policy as the web view read it from the response, reported by the
    // violation that an inline script added later causes.
    J seen = eval(R"(
        const seen = new Promise((resolve) =>
          document.addEventListener('securitypolicyviolation', (e) => resolve(e.originalPolicy), { once: true }));
        const script = document.createElement('script');
        script.textContent = 'window.addedInlineRan = true;';
        document.body.append(script);
        let evalRefused = false;
        try { new Function('return 1')(); } catch (e) { evalRefused = true; }
        return { policy: await seen, ran: window.addedInlineRan === true, evalRefused,
                 sheets: document.styleSheets.length, scripts: document.scripts.length };)");
    const std::string expected =
        context::complete_policy(context::kContentSecurityPolicy,
                                 {context::csp_hash(shell::kPageBridgeScript), context::csp_hash(shell::kRelayScript)});
    EXPECT_EQ(seen["policy"], J(expected));
    EXPECT_EQ(seen["ran"], J(false));
    EXPECT_EQ(seen["evalRefused"], J(true));
    EXPECT_GE(seen["sheets"].get<int>(), 1) << "the front end's own style sheet loaded under the policy";
    EXPECT_GE(seen["scripts"].get<int>(), 1);

    // Asked to shrink below 800 by 600, the main window stops there.
    ASSERT_TRUE(shell_->post([] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* at = windows; at != nullptr; at = at->next) {
            GtkWindow* window = GTK_WINDOW(at->data);
            const char* title = gtk_window_get_title(window);
            if (title != nullptr && std::string_view(title) == "Larkwhistle") gtk_window_resize(window, 400, 300);
        }
        g_list_free(windows);
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    J size = eval("return await window.__LARKWHISTLE__.invoke('plugin:window|outer_size');");
    EXPECT_EQ(size, J({{"width", 800}, {"height", 600}}));
}

TEST_F(RealPage, TheLoadingRingIsDrawnBeforeTheFrontEndsCodeRuns) {
    // The first frame is marked from the ring's requestAnimationFrame, the
    // start at the top of the entry module: a module that ran as soon as the
    // page was parsed would start before any frame was drawn.
    J marks = eval(R"(
        const at = (name) => performance.getEntriesByName(name).map((entry) => entry.startTime);
        return { frame: at('larkwhistle-first-frame'), start: at('larkwhistle-start') };)");
    ASSERT_EQ(marks["frame"].size(), 1u) << marks.dump();
    ASSERT_EQ(marks["start"].size(), 1u) << "the entry module ran once: " << marks.dump();
    EXPECT_LT(marks["frame"][0].get<double>(), marks["start"][0].get<double>()) << marks.dump();
    // The ring is gone once the front end has drawn itself.
    EXPECT_EQ(eval("return document.getElementById('boot') === null;"), J(true));
}

TEST_F(RealPage, ALongMarkdownTableIsRenderedWithoutHoldingUpTheGuiThreadOrOtherCalls) {
    // About 800 KB of table, asked for by the page without waiting.
    eval(R"(
        const rows = ['| Name | Address | Note |', '|---|---|---|'];
        for (let i = 0, length = 0; length < 800000; ++i) {
          const row = `| Person ${i} | person${i}@example.org | **note** ${i} with _some_ text |`;
          rows.push(row);
          length += row.length + 1;
        }
        window.markdownBytes = rows.join('\n').length;
        window.rendered = undefined;
        const started = performance.now();
        window.answers = [];
        window.__LARKWHISTLE__.invoke('render_markdown', { markdown: rows.join('\n') }).then(
          (html) => {
            window.renderMs = performance.now() - started;
            window.answers.push('render_markdown');
            window.rendered = { table: html.startsWith('<table>'), rows: html.split('<tr>').length - 1 };
          },
          (error) => { window.rendered = 'failed: ' + error; });
        // Asked for after the rendering: it must not wait for it.
        window.__LARKWHISTLE__.invoke('get_system_theme').then(() => window.answers.push('get_system_theme'),
                                                               () => window.answers.push('get_system_theme failed'));
        return true;)");

    std::chrono::milliseconds worst{0};
    auto until = Clock::now() + std::chrono::seconds(120);
    bool done = false;
    while (!done && Clock::now() < until) {
        worst = std::max(worst, gui_latency());
        auto answer = shell_->evaluate("main", "return window.rendered !== undefined;");
        done = answer.ok() && *answer == Json(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(done) << "the page never got its answer";
    J result = eval(R"(
        return { bytes: window.markdownBytes, ms: Math.round(window.renderMs ?? -1),
                 table: window.rendered.table === true, rows: window.rendered.rows ?? 0 };)");
    EXPECT_EQ(eval("return window.answers;"), J({"get_system_theme", "render_markdown"}))
        << "a call made after the rendering waited for it";
    EXPECT_GE(result["bytes"].get<int>(), 800000);
    EXPECT_EQ(result["table"], J(true)) << result.dump();
    EXPECT_GT(result["rows"].get<int>(), 5000) << result.dump();
    // The GUI thread kept answering while the table was rendered. Rendered
    // on it, its longest wait would be the whole rendering; a loaded machine
    // slows both, so the bound grows with the rendering time.
    const long long render_ms = result["ms"].get<long long>();
    EXPECT_LT(worst.count(), std::max(250LL, render_ms / 3)) << "rendering took " << render_ms << " ms";
    std::printf("render_markdown of %d bytes: %d ms in the page, GUI thread's longest wait %lld ms\n",
                result["bytes"].get<int>(), result["ms"].get<int>(), static_cast<long long>(worst.count()));
}

TEST_F(RealPage, TheGuiThreadAndOtherCallsGoOnWhileTheDesktopPortalHangs) {
    // Stand-ins first on the search path: a portal that answers only after
    // five seconds, and a GNOME accent setting.
    TempDir bin;
    test::write_file(bin / "gdbus", "#!/bin/sh\nsleep 5\necho '(<<(1.0, 0.0, 0.0)>>,)'\n");
    test::write_file(bin / "gsettings",
                     "#!/bin/sh\n[ \"$*\" = 'get org.gnome.desktop.interface accent-color' ] && echo \"'teal'\" && exit 0\n"
                     "exit 1\n");
    ::chmod((bin / "gdbus").c_str(), 0755);
    ::chmod((bin / "gsettings").c_str(), 0755);
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1);

    eval(R"(
        window.calls = [];
        window.theme = undefined;
        const started = performance.now();
        window.__LARKWHISTLE__.invoke('get_system_theme').then(
          (theme) => { window.themeMs = performance.now() - started; window.calls.push('get_system_theme'); window.theme = theme; },
          (error) => { window.theme = 'failed: ' + error; });
        // Asked for after the theme: it must not wait for the portal.
        window.__LARKWHISTLE__.invoke('get_ui_preferences').then(
          () => { window.preferencesMs = performance.now() - started; window.calls.push('get_ui_preferences'); },
          () => window.calls.push('get_ui_preferences failed'));
        return true;)");

    std::chrono::milliseconds worst{0};
    auto until = Clock::now() + std::chrono::seconds(30);
    bool done = false;
    while (!done && Clock::now() < until) {
        worst = std::max(worst, gui_latency());
        auto answer = shell_->evaluate("main", "return window.theme !== undefined;");
        done = answer.ok() && *answer == Json(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    setenv("PATH", saved_path.c_str(), 1);
    ASSERT_TRUE(done) << "the page never got the theme";
    J result = eval(R"(
        return { calls: window.calls, theme: window.theme, themeMs: Math.round(window.themeMs ?? -1),
                 preferencesMs: Math.round(window.preferencesMs ?? -1) };)");
    EXPECT_EQ(result["calls"], J({"get_ui_preferences", "get_system_theme"})) << result.dump();
    ASSERT_TRUE(result["theme"].is_object()) << result.dump();
    // The portal was given up on at its time limit; the GNOME accent answered.
    EXPECT_EQ(result["theme"]["accentColor"], J("#2190a4")) << result.dump();
    EXPECT_LT(result["themeMs"].get<int>(), 4500) << result.dump();
    EXPECT_LT(worst.count(), 250) << "the GUI thread waited while the portal hung";
    std::printf("get_system_theme with a hanging portal: %d ms, get_ui_preferences %d ms, GUI thread's longest wait %lld ms\n",
                result["themeMs"].get<int>(), result["preferencesMs"].get<int>(), static_cast<long long>(worst.count()));
}

}  // namespace
}  // namespace lw::test
