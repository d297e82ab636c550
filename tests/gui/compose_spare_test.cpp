// The compose window made ahead of time in the program's own shell: it waits
// hidden and unlisted with an empty page, the next composer takes it (its
// label, its draft) and a new one is made once that composer has closed; a
// waiting window that is gone only means a new window opens as before.
#include "desktop/compose_spare.hpp"
#include "gui_harness.hpp"
#include "lib/startup.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace lw::test {
namespace {

using compose_spare::kSpareLabel;

bool waits_for(std::chrono::seconds limit, const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// Leaves a draft with `subject` for the composer given `key`, as an opener does.
std::string leave_draft(std::string_view key, std::string_view subject, std::string_view body = "text",
                        std::string_view body_type = "text") {
    Json draft = {{"accountId", "nobody"}, {"to", Json::array()},  {"cc", Json::array()},
                  {"bcc", Json::array()},  {"subject", subject},   {"body", body},
                  {"bodyType", body_type}, {"attachments", Json::array()}, {"signMessage", false},
                  {"encryptMessage", false}};
    Json entry = {{"key", key}, {"draft", draft}};
    return fmt::format(
        "{{ const list = JSON.parse(localStorage.getItem('pendingCompose') ?? '[]'); list.push({}); "
        "localStorage.setItem('pendingCompose', JSON.stringify(list)); }} ",
        entry.dump());
}

std::string open_composer(std::string_view key) {
    return fmt::format(
        "return await window.__LARKWHISTLE__.invoke('open_compose_window', {{width: 700, height: 600, handover: {}}});",
        Json(key).dump());
}

std::string hand_over(std::string_view key, std::string_view subject) {
    return leave_draft(key, subject) + open_composer(key);
}

// Whether each window titled `title` is realized and whether it is shown,
// read on the GUI thread.
std::vector<std::pair<bool, bool>> windows_titled(shell::Shell& shell, const std::string& title) {
    auto result = std::make_shared<std::promise<std::vector<std::pair<bool, bool>>>>();
    auto future = result->get_future();
    shell.post([result, title] {
        std::vector<std::pair<bool, bool>> found;
        GList* windows = gtk_window_list_toplevels();
        for (GList* it = windows; it; it = it->next) {
            if (!GTK_IS_WINDOW(it->data)) continue;
            const char* named = gtk_window_get_title(GTK_WINDOW(it->data));
            if (named && title == named)
                found.emplace_back(gtk_widget_get_realized(GTK_WIDGET(it->data)),
                                   gtk_widget_get_visible(GTK_WIDGET(it->data)));
        }
        g_list_free(windows);
        result->set_value(std::move(found));
    });
    return future.get();
}

constexpr const char* kSubject = "return document.querySelector('.composer input.subject')?.value ?? null;";
constexpr const char* kWaiting =
    "return document.querySelector('.composer')?.dataset.loaded === 'false' && "
    "(document.querySelector('.composer input.subject')?.value ?? '') === '' && location.search.includes('spare=true');";

TEST(ComposeSpare, IsTakenOnceAndReplacedAndNeverShowsAnEarlierDraft) {
    if (g_application_get_default() != nullptr) GTEST_SKIP() << "another shell runs in this process";
    TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);

    auto* shell = new shell::Shell(program_shell_config({"larkwhistle"}));
    std::atomic<bool> ended{false};
    std::thread runner([shell, &ended] {
        shell->run({"larkwhistle"});
        ended = true;
    });
    ASSERT_TRUE(shell->wait_until_ready(std::chrono::seconds(60)));
    ASSERT_TRUE(eventually(*shell, "main", "return !!document.querySelector('h1');"));

    // Made once the main window has loaded: hidden, out of the window list, waiting.
    ASSERT_TRUE(waits_for(std::chrono::seconds(30), [&] { return shell->has_window(kSpareLabel); }));
    EXPECT_EQ(shell->window_labels(), std::vector<std::string>{"main"});
    ASSERT_TRUE(eventually(*shell, std::string(kSpareLabel), kWaiting));
    // Realized, so that its first showing paints at once, and still off the screen.
    using Shown = std::vector<std::pair<bool, bool>>;
    EXPECT_EQ(windows_titled(*shell, "New Message"), (Shown{{true, false}}));

    // The first composer takes it: the lowest label, the draft of its key.
    auto opened = shell->evaluate("main", hand_over("first-key", "First draft"));
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    EXPECT_EQ(*opened, Json("compose"));
    ASSERT_TRUE(eventually(*shell, "compose", "return document.querySelector('.composer input.subject')?.value === 'First draft';"));
    auto page = shell->evaluate("compose", "return [window.__LARKWHISTLE_LABEL__, location.search];");
    ASSERT_TRUE(page.ok());
    EXPECT_EQ((*page)[0], Json("compose"));
    EXPECT_EQ((*page)[1], Json("?standalone=true&handover=first-key"));
    EXPECT_TRUE(waits_for(std::chrono::seconds(10), [&] {
        return windows_titled(*shell, "First draft - New Message") == Shown{{true, true}};
    })) << "the composer that took it is not on the screen";

    // Taken once. No new one is made while a composer is open (its start
    // would hold up the typing in the open one); one waits, empty and out
    // of the list, once the composer has closed.
    std::this_thread::sleep_for(compose_spare::kSpareDelay * 2);
    EXPECT_FALSE(shell->has_window(kSpareLabel));
    ASSERT_TRUE(shell->destroy_window("compose").ok());
    ASSERT_TRUE(waits_for(std::chrono::seconds(30), [&] { return shell->has_window(kSpareLabel); }));
    ASSERT_TRUE(eventually(*shell, std::string(kSpareLabel), kWaiting));
    EXPECT_EQ(shell->window_labels(), std::vector<std::string>{"main"});

    // The next composer gets its own draft, never the first one's, nor that
    // of a later entry the waiting page read ahead.
    opened = shell->evaluate("main", leave_draft("second-key", "Second draft", "<p>Second body</p>", "html") +
                                         leave_draft("later-key", "Later draft", "<p>Later body</p>", "html") +
                                         open_composer("second-key"));
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    EXPECT_EQ(*opened, Json("compose"));
    ASSERT_TRUE(eventually(*shell, "compose", "return document.querySelector('.composer input.subject')?.value === 'Second draft';"));
    ASSERT_TRUE(eventually(*shell, "compose",
                           "return document.querySelector('.composer .html-editor')?.textContent === 'Second body';"));
    page = shell->evaluate("compose", "return [window.__LARKWHISTLE_LABEL__, location.search];");
    ASSERT_TRUE(page.ok());
    EXPECT_EQ((*page)[0], Json("compose"));
    EXPECT_EQ((*page)[1], Json("?standalone=true&handover=second-key"));

    // The reply the main window expects is made ready in the waiting window,
    // hidden and with its fields there but empty. The composer that takes it with that
    // very body keeps the editor as it was laid out; one with another body
    // shows its own, never the one read ahead.
    constexpr const char* kReadAhead =
        "localStorage.setItem('replyAhead', JSON.stringify({messageId: 'm-1', accountId: 'nobody', "
        "body: '<p>Read ahead</p>'})); return true;";
    constexpr const char* kStoodIn =
        "const c = document.querySelector('.composer'); const e = document.querySelector('.html-editor'); "
        "if (c?.dataset.readAhead !== 'ready' || e?.textContent !== 'Read ahead') return false; "
        "e.firstChild.laidOutAhead = true; window.sizeWhileWaiting = [innerWidth, innerHeight]; return true;";
    struct Taken {
        const char* key;
        const char* body;
        const char* shown;
        bool kept;
    };
    for (const Taken& c : {Taken{"ahead-key", "<p>Read ahead</p>", "Read ahead", true},
                           Taken{"other-key", "<p>Another body</p>", "Another body", false}}) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(shell->destroy_window("compose").ok());
        ASSERT_TRUE(waits_for(std::chrono::seconds(30), [&] { return shell->has_window(kSpareLabel); }));
        ASSERT_TRUE(shell->evaluate("main", kReadAhead).ok());
        ASSERT_TRUE(eventually(*shell, std::string(kSpareLabel), kStoodIn));
        ASSERT_TRUE(eventually(*shell, std::string(kSpareLabel), kWaiting));
        EXPECT_EQ(windows_titled(*shell, "New Message"), (Shown{{true, false}}));
        opened = shell->evaluate("main", leave_draft(c.key, "Answer", c.body, "html") + open_composer(c.key));
        ASSERT_TRUE(opened.ok()) << opened.error().full();
        ASSERT_TRUE(eventually(*shell, "compose", "return document.querySelector('.composer')?.dataset.loaded === 'true';"));
        // Shown at the size it was laid out at while it waited (its menu bar
        // was there from the start): the quote is not laid out again.
        auto editor = shell->evaluate(
            "compose",
            "await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))); "
            "const e = document.querySelector('.html-editor'); "
            "return [e?.textContent ?? null, e?.firstChild?.laidOutAhead === true, "
            "document.querySelector('.composer input.subject')?.value ?? null, "
            "JSON.stringify(window.sizeWhileWaiting) === JSON.stringify([innerWidth, innerHeight])];");
        ASSERT_TRUE(editor.ok()) << editor.error().full();
        EXPECT_EQ((*editor)[0], Json(c.shown));
        EXPECT_EQ((*editor)[1], Json(c.kept));
        EXPECT_EQ((*editor)[2], Json("Answer"));
        EXPECT_EQ((*editor)[3], Json(true)) << "the page changed its size when its window was shown";
    }

    // A waiting window that went away leaves the next composer a new window.
    ASSERT_TRUE(shell->destroy_window("compose").ok());
    ASSERT_TRUE(waits_for(std::chrono::seconds(30), [&] { return shell->has_window(kSpareLabel); }));
    ASSERT_TRUE(shell->destroy_window(kSpareLabel).ok());
    ASSERT_TRUE(waits_for(std::chrono::seconds(10), [&] { return !shell->has_window(kSpareLabel); }));
    opened = shell->evaluate("main", hand_over("third-key", "Third draft"));
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    EXPECT_EQ(*opened, Json("compose"));
    ASSERT_TRUE(eventually(*shell, "compose", "return document.querySelector('.composer input.subject')?.value === 'Third draft';"));

    // With composers in place of the mail view none is made: it would never be taken.
    ASSERT_TRUE(shell->destroy_window("compose").ok());
    ASSERT_TRUE(waits_for(std::chrono::seconds(30), [&] { return shell->has_window(kSpareLabel); }));
    ASSERT_TRUE(shell->destroy_window(kSpareLabel).ok());
    constexpr const char* kInPlace =
        "await window.__LARKWHISTLE__.invoke('update_ui_preferences', {changes: {composeWindowMode: 'tab'}}); "
        "setTimeout(() => location.reload(), 0); return true;";
    ASSERT_TRUE(shell->evaluate("main", kInPlace).ok());
    ASSERT_TRUE(eventually(*shell, "main", "return document.readyState === 'complete' && !!document.querySelector('h1');"));
    std::this_thread::sleep_for(compose_spare::kSpareDelay * 2);
    EXPECT_FALSE(shell->has_window(kSpareLabel));
    constexpr const char* kInWindows =
        "await window.__LARKWHISTLE__.invoke('update_ui_preferences', {changes: {composeWindowMode: 'standalone'}}); "
        "setTimeout(() => location.reload(), 0); return true;";
    ASSERT_TRUE(shell->evaluate("main", kInWindows).ok());

    // Closing the main window ends the program though a new one waits.
    ASSERT_TRUE(waits_for(std::chrono::seconds(30), [&] { return shell->has_window(kSpareLabel); }));
    ASSERT_TRUE(eventually(*shell, std::string(kSpareLabel), kWaiting));
    ASSERT_TRUE(shell->destroy_window("main").ok());
    EXPECT_TRUE(waits_for(std::chrono::seconds(30), [&] { return ended.load(); }))
        << "the waiting window kept the program running";
    if (!ended) shell->quit();
    runner.join();
}

}  // namespace
}  // namespace lw::test
