// Window labels, addresses, compose placement, menu clicks and the quit.
#include "desktop/menu.hpp"
#include "desktop/windows.hpp"
#include "app_twin.hpp"
#include "headless_app.hpp"
#include "i18n.hpp"
#include "app_state.hpp"
#include "lib/startup.hpp"
#include "log_recorder.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace lw {
namespace {

// "composer" rules out a plain prefix check and "message-compose" a search inside the label: a
// number may follow "compose" only after a hyphen.
TEST(WindowLabels, ComposeLabels) {
    const std::pair<const char*, bool> cases[] = {{"compose", true},    {"compose-2", true}, {"composer", false},
                                                  {"main", false},      {"message-compose", false}};
    for (const auto& [label, expected] : cases) EXPECT_EQ(windows::is_compose(label), expected) << label;
}

TEST(WindowLabels, MessageIdsInLabelsAndAddresses) {
    // Each replaced byte turns into an underscore and its two hex digits: ':' is 0x3A and gives
    // _3A, '/' is 0x2F and gives _2F.
    EXPECT_EQ(windows::label_safe("acct1:INBOX/Sub:42"), "acct1_3AINBOX_2FSub_3A42");
    // The replacement works on UTF-8 bytes, not characters, so the two bytes of "é" give two
    // groups, while the hyphen and the digit stay.
    EXPECT_EQ(windows::label_safe("é-1"), "_C3_A9-1");
    // Ids that differ only where characters are replaced keep their own labels.
    const char* ids[] = {"a:Work/Old:1", "a:Work_Old:1", "a:Work:Old:1", "a:Work_2FOld:1", "a:Work.Old:1"};
    // The set drops duplicates, so its size equals the number of ids only if no two labels are the
    // same. The hard pair is "a:Work/Old:1" and "a:Work_2FOld:1": if underscores were passed
    // through as they are, both would end up as a_3AWork_2FOld_3A1.
    std::set<std::string> labels;
    for (const char* id : ids) labels.insert(windows::label_safe(id));
    EXPECT_EQ(labels.size(), std::size(ids));
    EXPECT_EQ(windows::percent_encode("acct1:INBOX:42"), "acct1%3AINBOX%3A42");
    // A space becomes %20 rather than '+', and '~' stays as it is.
    EXPECT_EQ(windows::percent_encode("a b~é"), "a%20b~%C3%A9");
}

TEST(WindowLabels, PreferencesRoutes) {
    // Spaces around a path are trimmed before it is looked up, and the whole path has to match:
    // "/settings/filters" is not taken for "/filters". A missing or unlisted path falls back to
    // "/settings"; that includes "/search", which has a window of its own.
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {" /filters ", "/filters"}, {"/links", "/links"},       {"/settings/filters", "/settings"},
        {"/search", "/settings"},   {std::nullopt, "/settings"}, {"/accounts", "/accounts"}};
    for (const auto& [path, expected] : cases) EXPECT_EQ(windows::settings_route(path), expected);
}

// The plain "compose" counts as the first number, and the next one is "compose-2". Gaps are filled
// from the bottom, so closing the first composer frees its label even while later ones are open.
TEST(WindowLabels, LowestFreeComposeLabel) {
    EXPECT_EQ(windows::next_compose_label({"main"}), "compose");
    EXPECT_EQ(windows::next_compose_label({"main", "compose"}), "compose-2");
    EXPECT_EQ(windows::next_compose_label({"main", "compose-2", "compose-3"}), "compose");
    EXPECT_EQ(windows::next_compose_label({"compose", "compose-3"}), "compose-2");
}

// The hand-over key goes into the compose window's address as given, or the
// call is refused: a key that could add to the query never reaches it.
TEST(WindowLabels, ComposePageCarriesTheHandOverKey) {
    EXPECT_EQ(windows::compose_page(std::nullopt).value(), "/compose?standalone=true");
    EXPECT_EQ(windows::compose_page(std::string("3f2a-9C")).value(), "/compose?standalone=true&handover=3f2a-9C");
    // The refused keys cover the empty key, characters with a meaning in a query or a path, a
    // space, a letter outside ASCII, and a length of 65, one over the limit. The 64 characters
    // below are the longest key accepted.
    for (const std::string& bad : std::vector<std::string>{"", "a&standalone=false", "a b", "x/../y", std::string(65, 'a'), "ä"})
        EXPECT_FALSE(windows::compose_page(bad).ok()) << bad;
    EXPECT_TRUE(windows::compose_page(std::string(64, 'a')).ok());
}

TEST(WindowLabels, ComposePlacement) {
    using P = windows::Placement;
    // Compares all four fields, so that an unset position differs from a position of 0.
    auto same = [](const P& a, const P& b) {
        return a.width == b.width && a.height == b.height && a.x == b.x && a.y == b.y;
    };
    const std::string saved = R"({"compose":{"width":640,"height":480,"x":100,"y":50}})";
    // With nothing saved and an index of 0 the position stays unset, which leaves the placing to
    // the shell.
    EXPECT_TRUE(same(windows::compose_placement(std::nullopt, 0, 800, 600), P{800, 600, std::nullopt, std::nullopt}));
    // Each step of the index moves the window 28 pixels right and down. Without a saved position
    // the steps count from 0, so index 1 gives 28, 28.
    EXPECT_TRUE(same(windows::compose_placement(std::nullopt, 1, 800, 600), P{800, 600, 28, 28}));
    // The saved size replaces the default one, and the steps count from the saved position: 100 +
    // 28 = 128 and 50 + 28 = 78. For index 2 below it is 100 + 56 = 156 and 50 + 56 = 106.
    EXPECT_TRUE(same(windows::compose_placement(saved, 1, 800, 600), P{640, 480, 128, 78}));
    EXPECT_TRUE(same(windows::compose_placement(saved, 2, 800, 600), P{640, 480, 156, 106}));
    // A saved entry counts as a whole or not at all. One pixel under the least size of 500 by 400,
    // or a missing y, also discards the fields that were fine, and the defaults are used as if
    // nothing had been saved.
    for (const char* bad : {R"({"compose":{"width":499,"height":480,"x":1,"y":1}})",
                            R"({"compose":{"width":640,"height":399,"x":1,"y":1}})",
                            R"({"compose":{"width":640,"height":480,"x":1}})", "not json"})
        EXPECT_TRUE(same(windows::compose_placement(std::string(bad), 0, 700, 600), P{700, 600, std::nullopt, std::nullopt}))
            << bad;
}

// A shell that keeps what each window was opened with.
class RecordingWindows : public test::HeadlessApp {
public:
    Result<void> open_window(const WindowOptions& options) override {
        // The base class goes first, so that only windows that really opened are recorded.
        LW_TRY_VOID(HeadlessApp::open_window(options));
        std::lock_guard lock(mutex_);
        opened_.push_back(options);
        return {};
    }
    // Returns a copy made under the lock, so a caller can go through it while further windows
    // open.
    std::vector<WindowOptions> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    std::mutex mutex_;
    std::vector<WindowOptions> opened_;
};

TEST(ExtraWindows, EachKindOpensWithItsAddressTitleSizeAndMenu) {
    struct Case {
        // Kept as a function because the test calls it twice on the same app: once to open the
        // window and once to ask for it again.
        std::function<Result<std::string>(AppHandle&)> open;
        std::string label, page, title;
        int width, height, min_width, min_height;
        bool own_menu;
    };
    const Case cases[] = {
        {[](AppHandle& a) { return windows::open_settings_window(a, std::string(" /filters ")); }, "settings",
         "/filters?standalone=true", "Preferences", 900, 620, 640, 420, false},
        {[](AppHandle& a) { return windows::open_search_window(a); }, "search", "/search?standalone=true",
         "Search Mailboxes", 1100, 700, 820, 480, false},
        {[](AppHandle& a) { return windows::open_source_window(a, "acct1:INBOX:42"); }, "source-acct1_3AINBOX_3A42",
         "/source?id=acct1%3AINBOX%3A42", "Message Source", 900, 720, 420, 300, false},
        {[](AppHandle& a) { return windows::open_message_window(a, "acct1:Work/Old:7"); },
         "message-acct1_3AWork_2FOld_3A7", "/message/view?standalone=true&id=acct1%3AWork%2FOld%3A7", "Message", 800,
         600, 420, 320, false},
        {[](AppHandle& a) { return windows::open_compose_window(a, 800, 600); }, "compose", "/compose?standalone=true",
         "New Message", 800, 600, 500, 400, true},
    };
    for (const Case& c : cases) {
        RecordingWindows app;
        // Nothing here creates this folder, so no saved placement can change the composer's
        // expected 800 by 600.
        app.config_dir = std::filesystem::temp_directory_path() / "no-such-larkwhistle-config";
        auto label = c.open(app);
        ASSERT_TRUE(label.ok()) << c.label << ": " << label.error().full();
        EXPECT_EQ(*label, c.label);
        auto opened = app.opened();
        ASSERT_EQ(opened.size(), 1u) << c.label;
        const WindowOptions& w = opened[0];
        EXPECT_EQ(w.label, c.label);
        EXPECT_EQ(w.page, c.page) << c.label;
        EXPECT_EQ(w.title, c.title) << c.label;
        EXPECT_EQ(std::pair(w.width, w.height), std::pair(c.width, c.height)) << c.label;
        EXPECT_EQ(std::pair(w.min_width, w.min_height),
                  std::pair(std::optional<int>(c.min_width), std::optional<int>(c.min_height)))
            << c.label;
        EXPECT_TRUE(w.center) << c.label;
        auto menus = app.window_menus();
        // Checked before the lookups below, because operator[] on a map would add a missing label
        // with an empty value. An entry without a value stands for a window that shows the
        // application's bar.
        ASSERT_TRUE(menus.contains(c.label)) << c.label;
        EXPECT_EQ(menus[c.label].has_value(), c.own_menu) << c.label;
        // The Window menu now lists it, the composer's own bar too.
        ASSERT_TRUE(app.app_menu().has_value()) << c.label;
        // The Window menu is the seventh menu of the application's bar but the fourth of the
        // composer's, hence 6 here and 3 below. In both, the window just opened is the last item.
        EXPECT_EQ(app.app_menu()->items.at(6).items.back().id, "window:" + c.label);
        if (c.own_menu) {
            ASSERT_TRUE(menus[c.label].has_value());
            EXPECT_EQ(menus[c.label]->items.at(3).items.back().id, "window:" + c.label);
        }
        // A composer opens with its own bar from the start, in the main
        // window's web process; the others show the application's bar.
        EXPECT_EQ(w.own_menu, c.own_menu) << c.label;
        EXPECT_EQ(w.share_process_with, c.own_menu ? std::optional<std::string>("main") : std::nullopt) << c.label;

        // Asked again: the one window is brought forward (a compose request
        // always opens a new one, placed 28 pixels further in).
        auto again = c.open(app);
        ASSERT_TRUE(again.ok());
        if (c.own_menu) {
            EXPECT_EQ(*again, "compose-2");
            ASSERT_EQ(app.opened().size(), 2u);
            // The second composer gets index 1. With no saved position that gives 28, 28, and a
            // window with a position of its own must not be centred as well.
            EXPECT_EQ(std::pair(app.opened()[1].x, app.opened()[1].y),
                      std::pair(std::optional<int>(28), std::optional<int>(28)));
            EXPECT_FALSE(app.opened()[1].center);
        } else {
            EXPECT_EQ(*again, c.label);
            EXPECT_EQ(app.opened().size(), 1u) << c.label;
        }
    }
}

// Three requests lead to one window and two messages. The first route travels in the page address,
// since no page is there yet to receive an event; the later ones are sent as "navigate-to" to the
// window that is already open.
TEST(ExtraWindows, AnOpenPreferencesWindowIsToldWhereToGo) {
    RecordingWindows app;
    ASSERT_EQ(windows::open_settings_window(app, std::nullopt).value(), "settings");
    ASSERT_EQ(windows::open_settings_window(app, std::string("/signatures")).value(), "settings");
    // An unknown path is still passed on, as the fallback "/settings", so the open window does
    // move to a page.
    ASSERT_EQ(windows::open_settings_window(app, std::string("/nowhere")).value(), "settings");
    EXPECT_EQ(app.opened().size(), 1u);
    EXPECT_EQ(app.opened()[0].page, "/settings?standalone=true");
    std::vector<std::pair<std::optional<std::string>, Json>> told;
    // Other events may be sent along the way, so only the navigation ones are compared, in the
    // order they were sent.
    for (const auto& e : app.events())
        if (e.name == "navigate-to") told.emplace_back(e.target, e.payload);
    EXPECT_EQ(told, (std::vector<std::pair<std::optional<std::string>, Json>>{{"settings", "/signatures"},
                                                                              {"settings", "/settings"}}));
}

TEST(ExtraWindows, ClosingTheCallersWindowKeepsMain) {
    test::HeadlessApp app;
    ASSERT_TRUE(app.open_window(WindowOptions{.label = "search"}).ok());
    // Asking to close "main" succeeds but does nothing, so a page can make the call without
    // knowing which window it is in.
    EXPECT_TRUE(windows::close_current_window(app, "main").ok());
    EXPECT_TRUE(app.has_window("main"));
    EXPECT_TRUE(windows::close_current_window(app, "search").ok());
    EXPECT_FALSE(app.has_window("search"));
}

TEST(ExtraWindows, TheWindowMenuIsRebuiltOnlyWhenThePanesChange) {
    test::TempDir home;
    auto state = runtime::block_on(AppState::build(test::folders_under(home)));
    ASSERT_TRUE(state.ok()) << state.error().full();
    RecordingWindows app;
    manage_state(app, *state);
    const std::vector<InnerWindow> panes = {{"main", "Inbox"}, {"mailbox:a", "Work"}};
    struct Step {
        std::vector<InnerWindow> reported;
        int rebuilds;  // in all, after this report
    };
    // The steps build on each other, since each report is compared with the one stored before it.
    // Titles are compared exactly: the trailing space in "Work " is enough for a rebuild, and an
    // empty list after a filled one is a change like the others.
    const Step steps[] = {
        {panes, 1},
        {panes, 1},                                   // the same again
        {{{"main", "Inbox"}, {"mailbox:a", "Work "}}, 2},  // one title changed
        {{{"main", "Inbox"}}, 3},
        {{}, 4},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(windows::set_inner_windows(app, (*state)->inner_windows, step.reported).ok());
        EXPECT_EQ(app.app_menu_installs(), step.rebuilds) << step.reported.size();
        // The stored list must follow each report, or the next comparison would be made against
        // old panes.
        EXPECT_EQ((*state)->inner_windows.lock()->get(), step.reported);
    }
}

TEST(MenuRefresh, ALanguageChangeRebuildsEveryMenuBarAndTheSameLanguageNone) {
    test::TempDir home;
    test::AppTwin twin(home);
    // The language is set for the whole process and outlasts a test, so this one starts from a
    // known language and sets English again at its end.
    i18n::set_locale("en");
    ASSERT_TRUE(twin.app.open_window(WindowOptions{.label = "compose"}).ok());
    ASSERT_TRUE(twin.app.open_window(WindowOptions{.label = "search"}).ok());
    // The install counts add up over the steps: the first "de" makes 1, the repeated one leaves it
    // at 1, "refresh_menu" rebuilds without a change of language and makes 2, and "pt-BR" makes 3.
    struct Step {
        const char* command;
        Json args;
        int installs;  // of the application's bar, in all
        const char* file_menu;
    };
    const Step steps[] = {
        {"set_menu_locale", {{"locale", "en"}}, 0, nullptr},      // already the language
        {"set_menu_locale", {{"locale", "xx-YY"}}, 0, nullptr},   // unknown: English, unchanged
        {"set_menu_locale", {{"locale", "de"}}, 1, "Datei"},
        {"set_menu_locale", {{"locale", "de"}}, 1, "Datei"},
        {"refresh_menu", Json::object(), 2, "Datei"},
        {"set_menu_locale", {{"locale", "pt-BR"}}, 3, "Arquivo"},
    };
    for (const Step& step : steps) {
        auto answer = twin.invoke(step.command, step.args);
        ASSERT_TRUE(answer.ok()) << answer.error().full();
        // Both commands answer with JSON null, also when there was nothing to rebuild.
        EXPECT_EQ(*answer, Json()) << step.command << " " << step.args.dump();
        EXPECT_EQ(twin.app.app_menu_installs(), step.installs) << step.command << " " << step.args.dump();
        // Until the first install the application has no bar to read, so the steps with a count of
        // 0 stop here.
        if (!step.file_menu) continue;
        EXPECT_EQ(twin.app.app_menu()->items.at(0).text, step.file_menu);
        auto own = twin.app.window_menus();
        // The compose window gets its own bar in the language, its fixed
        // texts in English; the search window none.
        ASSERT_TRUE(own["compose"].has_value());
        EXPECT_EQ(own["compose"]->items.at(0).text, step.file_menu);
        EXPECT_EQ(own["compose"]->items.at(0).items.at(0).text, "Send");
        ASSERT_TRUE(own.contains("search"));
        EXPECT_FALSE(own["search"].has_value());
    }
    i18n::set_locale("en");
}

// Five clicks give four events. "compose:send" from "main" is dropped, as that window is no
// composer. An inner-window item goes to "main" even when it was clicked in the composer's menu,
// because the panes belong to the main window.
TEST(MenuClicks, AnActionGoesOnlyToTheWindowWhoseMenuWasClicked) {
    test::HeadlessApp app;
    ASSERT_TRUE(app.open_window(WindowOptions{.label = "compose"}).ok());
    ASSERT_TRUE(app.open_window(WindowOptions{.label = "compose-2"}).ok());
    menu::handle_menu_event(app, "delete", "main");
    menu::handle_menu_event(app, "compose:send", "compose-2");
    menu::handle_menu_event(app, "edit-copy", "compose");
    menu::handle_menu_event(app, "compose:send", "main");
    menu::handle_menu_event(app, "inner-window:mailbox:a", "compose");
    auto events = app.events();
    // An ASSERT rather than an EXPECT: the loop below reads four entries by index and must not run
    // on a shorter list.
    ASSERT_EQ(events.size(), 4u);
    const std::pair<const char*, const char*> expected[] = {
        {"main", "delete"}, {"compose-2", "compose:send"}, {"compose", "edit-copy"}, {"main", "inner-window:mailbox:a"}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].target, expected[i].first);
        EXPECT_EQ(events[i].name, "menu-action");
        EXPECT_EQ(events[i].payload, expected[i].second);
    }
}

// These items are carried out here instead of being passed to a page, which is why the event list
// has to be empty at the end.
TEST(MenuClicks, TheBackEndsOwnItems) {
    test::HeadlessApp app;
    ASSERT_TRUE(app.open_window(WindowOptions{.label = "compose"}).ok());
    ASSERT_TRUE(app.open_window(WindowOptions{.label = "settings"}).ok());
    menu::handle_menu_event(app, "compose:close", "compose");
    EXPECT_FALSE(app.has_window("compose"));
    menu::handle_menu_event(app, "window:settings", "main");
    // No window has this label, as when a menu still lists one that has closed. The click is
    // ignored and does not reach the page either.
    menu::handle_menu_event(app, "window:gone", "main");
    menu::handle_menu_event(app, "close-other-windows", "main");
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
    EXPECT_TRUE(app.events().empty());
}

TEST(MenuClicks, NewestDailyLogFile) {
    test::TempDir folder;
    for (const char* name : {"larkwhistle.2026-01-02.log", "larkwhistle.2026-01-10.log", "other.log"})
        std::ofstream(folder / name) << "x";
    // The dates are written year first with leading zeros, so the order of the names is the order
    // of the days. "other.log" sorts after both, so it would win if the start of the name were not
    // checked.
    EXPECT_EQ(menu::newest_log_file(folder.path())->filename(), "larkwhistle.2026-01-10.log");
    test::TempDir other;
    std::ofstream(other / "other.log") << "x";
    // With no daily log in the folder the result is empty, even though another .log file is there.
    EXPECT_FALSE(menu::newest_log_file(other.path()));
}

TEST(MenuClicks, OpenLogFileRevealsTheNewestDailyLogOrSaysThereIsNone) {
    test::TempDir home;
    test::AppTwin twin(home);
    const std::filesystem::path logs = twin.state->storage.data_folder() / "logs";
    // The folder exists but is still empty at the first click, so the message is about a missing
    // file and not a missing folder.
    std::filesystem::create_directories(logs);
    {
        // The recorder lives only in this block, so it sees just the click that finds no file.
        test::LogRecorder log;
        menu::handle_menu_event(twin.app, "help-log", "main");
        EXPECT_EQ(log.starting_with("No log file to open"),
                  std::vector<std::string>{"No log file to open; expected one in " + logs.string()});
    }
    for (const char* name : {"larkwhistle.2026-01-02.log", "larkwhistle.2026-01-10.log", "notes.log"})
        std::ofstream(logs / name) << "x";
    menu::handle_menu_event(twin.app, "help-log", "main");
    // The path handed to the shell has its symbolic links resolved, so the expected one goes
    // through canonical() too; the temporary folder may itself lie behind a link.
    EXPECT_EQ(twin.app.opened_urls(),
              std::vector<std::string>{"reveal:" + std::filesystem::canonical(logs / "larkwhistle.2026-01-10.log").string()});
    // Nothing of it goes to the page.
    EXPECT_TRUE(twin.app.events().empty());
}

// Pages that answer a close request after a while, some by staying; the
// main window's page lets it go at once.
class AnsweringPages : public test::HeadlessApp {
public:
    AnsweringPages(std::chrono::milliseconds delay, std::set<std::string> refusing)
        : delay_(delay), refusing_(std::move(refusing)) {}
    ~AnsweringPages() override {
        // The threads use this object, so they must end before its members and the base class are
        // destroyed. Destroying a thread that can still be joined would also end the program.
        for (auto& t : answers_) t.join();
    }
    // Success means only that the page was asked. The answer comes later from another thread:
    // either the window is destroyed, or the refusal is reported through report_close_answer.
    Result<void> close_window(std::string_view label) override {
        if (!has_window(label)) return Error::format("No window {}", label);
        if (label == "main") return destroy_window(label);
        std::lock_guard lock(mutex_);
        // The label is copied into the thread, because the string_view may point to text that is
        // gone by the time the delay is over.
        answers_.emplace_back([this, label = std::string(label)] {
            std::this_thread::sleep_for(delay_);
            // refusing_ is not changed after construction, so the threads can read it without the
            // lock.
            if (refusing_.contains(label))
                windows::report_close_answer(label, false);
            else
                (void)destroy_window(label);
        });
        return {};
    }

private:
    std::chrono::milliseconds delay_;
    std::set<std::string> refusing_;
    std::mutex mutex_;
    std::vector<std::thread> answers_;
};

// Three windows besides "main" are asked. In the refusing case "compose-2" and "search" agree and
// go, while "compose" stays and keeps "main" open with it.
TEST(Quitting, TheDecisionWaitsForEveryAnswer) {
    struct Case {
        const char* name;
        std::chrono::milliseconds answer_after;
        std::set<std::string> refusing;
        std::vector<std::string> left;
    };
    // A page that takes longer than any fixed patience to agree still lets
    // the quit go on; one that refuses keeps itself and "main" open.
    const Case cases[] = {
        {"slow pages that agree", std::chrono::milliseconds(2500), {}, {}},
        {"a refusing compose window", std::chrono::milliseconds(300), {"compose"}, {"compose", "main"}},
    };
    for (const auto& c : cases) {
        // Declared before the app, so it is destroyed after it: the app's destructor joins its
        // threads while the recorder is still there.
        test::LogRecorder log;
        AnsweringPages app(c.answer_after, c.refusing);
        for (const char* label : {"compose", "compose-2", "search"})
            ASSERT_TRUE(app.open_window(WindowOptions{.label = label}).ok());
        windows::request_quit(app);
        // Sleeps past the moment the pages answer, 2800 ms in the slow case, then looks every 20
        // ms for up to 2 more seconds. Checking the labels at once would match too early or too
        // late, depending on how the threads are scheduled.
        std::this_thread::sleep_for(c.answer_after + std::chrono::milliseconds(300));
        for (int i = 0; i < 100 && app.window_labels() != c.left; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        app.drain();
        EXPECT_EQ(app.window_labels(), c.left) << c.name;
        // A cancelled quit is logged once as a whole, not once for each window, and a quit that
        // goes through logs no such line.
        EXPECT_EQ(log.starting_with("Quit cancelled").size(), c.left.empty() ? 0u : 1u) << c.name;
    }
}

TEST(Quitting, OnlyMainLeftClosesMain) {
    test::HeadlessApp app;
    ASSERT_TRUE(app.open_window(WindowOptions{.label = "search"}).ok());
    windows::request_quit(app);
    // "main" closes only after "search" has gone, which may happen after request_quit returns, so
    // the test waits up to 2 seconds and stops as soon as the window is gone.
    for (int i = 0; i < 100 && app.has_window("main"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(app.window_labels().empty());
}

}  // namespace
}  // namespace lw
