// Window labels, addresses, compose placement, menu clicks and the quit.
#include "desktop/menu.hpp"
#include "desktop/windows.hpp"
#include "headless_app.hpp"
#include "lib/app_state.hpp"
#include "log_recorder.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace lw {
namespace {

TEST(WindowLabels, ComposeLabels) {
    const std::pair<const char*, bool> cases[] = {{"compose", true},    {"compose-2", true}, {"composer", false},
                                                  {"main", false},      {"message-compose", false}};
    for (const auto& [label, expected] : cases) EXPECT_EQ(windows::is_compose(label), expected) << label;
}

TEST(WindowLabels, MessageIdsInLabelsAndAddresses) {
    EXPECT_EQ(windows::label_safe("acct1:INBOX/Sub:42"), "acct1_3AINBOX_2FSub_3A42");
    EXPECT_EQ(windows::label_safe("é-1"), "_C3_A9-1");
    // Ids that differ only where characters are replaced keep their own labels.
    const char* ids[] = {"a:Work/Old:1", "a:Work_Old:1", "a:Work:Old:1", "a:Work_2FOld:1", "a:Work.Old:1"};
    std::set<std::string> labels;
    for (const char* id : ids) labels.insert(windows::label_safe(id));
    EXPECT_EQ(labels.size(), std::size(ids));
    EXPECT_EQ(windows::percent_encode("acct1:INBOX:42"), "acct1%3AINBOX%3A42");
    EXPECT_EQ(windows::percent_encode("a b~é"), "a%20b~%C3%A9");
}

TEST(WindowLabels, PreferencesRoutes) {
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {" /filters ", "/filters"}, {"/links", "/links"},       {"/settings/filters", "/settings"},
        {"/search", "/settings"},   {std::nullopt, "/settings"}, {"/accounts", "/accounts"}};
    for (const auto& [path, expected] : cases) EXPECT_EQ(windows::settings_route(path), expected);
}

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
    for (const std::string& bad : std::vector<std::string>{"", "a&standalone=false", "a b", "x/../y", std::string(65, 'a'), "ä"})
        EXPECT_FALSE(windows::compose_page(bad).ok()) << bad;
    EXPECT_TRUE(windows::compose_page(std::string(64, 'a')).ok());
}

TEST(WindowLabels, ComposePlacement) {
    using P = windows::Placement;
    auto same = [](const P& a, const P& b) {
        return a.width == b.width && a.height == b.height && a.x == b.x && a.y == b.y;
    };
    const std::string saved = R"({"compose":{"width":640,"height":480,"x":100,"y":50}})";
    EXPECT_TRUE(same(windows::compose_placement(std::nullopt, 0, 800, 600), P{800, 600, std::nullopt, std::nullopt}));
    EXPECT_TRUE(same(windows::compose_placement(std::nullopt, 1, 800, 600), P{800, 600, 28, 28}));
    EXPECT_TRUE(same(windows::compose_placement(saved, 1, 800, 600), P{640, 480, 128, 78}));
    EXPECT_TRUE(same(windows::compose_placement(saved, 2, 800, 600), P{640, 480, 156, 106}));
    for (const char* bad : {R"({"compose":{"width":499,"height":480,"x":1,"y":1}})",
                            R"({"compose":{"width":640,"height":399,"x":1,"y":1}})",
                            R"({"compose":{"width":640,"height":480,"x":1}})", "not json"})
        EXPECT_TRUE(same(windows::compose_placement(std::string(bad), 0, 700, 600), P{700, 600, std::nullopt, std::nullopt}))
            << bad;
}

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
    ASSERT_EQ(events.size(), 4u);
    const std::pair<const char*, const char*> expected[] = {
        {"main", "delete"}, {"compose-2", "compose:send"}, {"compose", "edit-copy"}, {"main", "inner-window:mailbox:a"}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].target, expected[i].first);
        EXPECT_EQ(events[i].name, "menu-action");
        EXPECT_EQ(events[i].payload, expected[i].second);
    }
}

TEST(MenuClicks, TheBackEndsOwnItems) {
    test::HeadlessApp app;
    ASSERT_TRUE(app.open_window(WindowOptions{.label = "compose"}).ok());
    ASSERT_TRUE(app.open_window(WindowOptions{.label = "settings"}).ok());
    menu::handle_menu_event(app, "compose:close", "compose");
    EXPECT_FALSE(app.has_window("compose"));
    menu::handle_menu_event(app, "window:settings", "main");
    menu::handle_menu_event(app, "window:gone", "main");
    menu::handle_menu_event(app, "close-other-windows", "main");
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
    EXPECT_TRUE(app.events().empty());
}

TEST(MenuClicks, NewestDailyLogFile) {
    test::TempDir folder;
    for (const char* name : {"larkwhistle.2026-01-02.log", "larkwhistle.2026-01-10.log", "other.log"})
        std::ofstream(folder / name) << "x";
    EXPECT_EQ(menu::newest_log_file(folder.path())->filename(), "larkwhistle.2026-01-10.log");
    test::TempDir other;
    std::ofstream(other / "other.log") << "x";
    EXPECT_FALSE(menu::newest_log_file(other.path()));
}

// Pages that answer a close request after a while, some by staying; the
// main window's page lets it go at once.
class AnsweringPages : public test::HeadlessApp {
public:
    AnsweringPages(std::chrono::milliseconds delay, std::set<std::string> refusing)
        : delay_(delay), refusing_(std::move(refusing)) {}
    ~AnsweringPages() override {
        for (auto& t : answers_) t.join();
    }
    Result<void> close_window(std::string_view label) override {
        if (!has_window(label)) return Error::format("No window {}", label);
        if (label == "main") return destroy_window(label);
        std::lock_guard lock(mutex_);
        answers_.emplace_back([this, label = std::string(label)] {
            std::this_thread::sleep_for(delay_);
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
        test::LogRecorder log;
        AnsweringPages app(c.answer_after, c.refusing);
        for (const char* label : {"compose", "compose-2", "search"})
            ASSERT_TRUE(app.open_window(WindowOptions{.label = label}).ok());
        windows::request_quit(app);
        std::this_thread::sleep_for(c.answer_after + std::chrono::milliseconds(300));
        for (int i = 0; i < 100 && app.window_labels() != c.left; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        app.drain();
        EXPECT_EQ(app.window_labels(), c.left) << c.name;
        EXPECT_EQ(log.starting_with("Quit cancelled").size(), c.left.empty() ? 0u : 1u) << c.name;
    }
}

TEST(Quitting, OnlyMainLeftClosesMain) {
    test::HeadlessApp app;
    ASSERT_TRUE(app.open_window(WindowOptions{.label = "search"}).ok());
    windows::request_quit(app);
    for (int i = 0; i < 100 && app.has_window("main"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(app.window_labels().empty());
}

}  // namespace
}  // namespace lw
