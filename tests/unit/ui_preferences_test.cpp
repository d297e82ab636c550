// The interface preferences record the front end reads and saves.
#include "desktop/ui_preferences.hpp"

#include <gtest/gtest.h>

namespace lw {
namespace {

using storage::config::UiPreferences;

Json minimal() {
    return Json{{"layoutMode", "modern"},         {"theme", "dark"},          {"compositionMode", "html"},
                {"sidebarCollapsed", false},      {"previewPaneVisible", true}, {"classicWindowPositions", Json::object()}};
}

TEST(UiPreferencesRecord, NeverSavedGivesTheDefaults) {
    Json record = ui_preferences::to_json(UiPreferences::defaults());
    EXPECT_EQ(record, Json::parse(R"({"layoutMode":"modern","theme":"system","compositionMode":"markdown",
        "composeWindowMode":"standalone","composeWindowSize":{"width":700,"height":600},"sidebarCollapsed":false,
        "previewPaneVisible":true,"classicWindowPositions":{},"classicWindowExpandedHeights":{},
        "classicWindowExpanded":{},"classicOpenMailboxes":[],"paneSizes":{},"fontSettings":null,"locale":"",
        "threadMessages":false})"));
}

TEST(UiPreferencesRecord, UnsetOptionalsComeBackWithDefaultsAndAreStoredOnSave) {
    UiPreferences stored;
    stored.compose_window_mode.reset();
    stored.compose_window_size.reset();
    auto again = ui_preferences::from_json(ui_preferences::to_json(stored));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->compose_window_mode, "standalone");
    EXPECT_EQ(again->compose_window_size, (storage::config::WindowSize{700, 600}));
}

TEST(UiPreferencesRecord, AbsentKeysOnSave) {
    auto read = ui_preferences::from_json(minimal());
    ASSERT_TRUE(read.ok()) << read.error().full();
    EXPECT_EQ(read->locale, "");
    EXPECT_FALSE(read->thread_messages);
    EXPECT_FALSE(read->font_settings);
    EXPECT_FALSE(read->classic_open_mailboxes);
    ASSERT_TRUE(read->classic_window_expanded_heights);
    EXPECT_TRUE(read->classic_window_expanded_heights->empty());
    ASSERT_TRUE(read->classic_window_expanded);
}

TEST(UiPreferencesRecord, RefusedRecords) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"no theme", [](Json& r) { r.erase("theme"); }, "missing field `theme`"},
        {"no sidebarCollapsed", [](Json& r) { r.erase("sidebarCollapsed"); }, "missing field `sidebarCollapsed`"},
        {"size without height", [](Json& r) { r["composeWindowSize"] = {{"width", 800}}; }, "missing field `height`"},
        {"negative width", [](Json& r) { r["composeWindowSize"] = {{"width", -1}, {"height", 600}}; }, "invalid value"},
        {"width too large", [](Json& r) { r["composeWindowSize"] = {{"width", 4294967296}, {"height", 600}}; },
         "invalid value"},
        {"layout as a number", [](Json& r) { r["layoutMode"] = 5; }, "invalid type"},
        {"null locale", [](Json& r) { r["locale"] = nullptr; }, "invalid type"},
        {"mailbox window without isExpanded",
         [](Json& r) { r["classicOpenMailboxes"] = Json::array({{{"id", "a"}, {"mailboxId", "x"}, {"mailboxName", "X"}}}); },
         "missing field `isExpanded`"},
        {"fonts without size", [](Json& r) { r["fontSettings"] = {{"fontFamily", "serif"}}; }, "missing field `fontSize`"},
    };
    for (const Case& c : cases) {
        Json record = minimal();
        c.change(record);
        auto read = ui_preferences::from_json(record);
        ASSERT_FALSE(read.ok()) << c.what;
        EXPECT_NE(read.error().full().find(c.error), std::string::npos) << c.what << ": " << read.error().full();
    }
}

TEST(UiPreferencesRecord, AcceptedValues) {
    Json record = minimal();
    record["classicWindowPositions"] = {{"mailbox:acct:INBOX", {{"x", -40}, {"y", -3}, {"width", 300}, {"height", 200}}}};
    record["paneSizes"] = {{"sidebar", 20}, {"messageList", 40.5}};
    record["classicOpenMailboxes"] = Json::array();
    record["fontSettings"] = nullptr;
    record["somethingNew"] = true;
    auto read = ui_preferences::from_json(record);
    ASSERT_TRUE(read.ok()) << read.error().full();
    EXPECT_EQ(read->classic_window_positions.at("mailbox:acct:INBOX").x, -40);
    EXPECT_EQ(read->pane_sizes.at("sidebar"), 20.0);
    EXPECT_FALSE(read->classic_open_mailboxes);
    EXPECT_EQ(ui_preferences::to_json(*read)["classicOpenMailboxes"], Json::array());
}

TEST(UiPreferencesRecord, AChangeKeepsEveryOtherStoredField) {
    UiPreferences stored;
    stored.locale = "de";
    stored.thread_messages = true;
    stored.theme = "dark";
    stored.pane_sizes = {{"sidebar", 25.0}};
    auto after = ui_preferences::merged(stored, Json{{"paneSizes", {{"sidebar", 30}}}, {"unknown", 1}});
    ASSERT_TRUE(after.ok()) << after.error().full();
    EXPECT_EQ(after->locale, "de");
    EXPECT_TRUE(after->thread_messages);
    EXPECT_EQ(after->theme, "dark");
    EXPECT_EQ(after->pane_sizes.at("sidebar"), 30.0);

    auto language = ui_preferences::merged(*after, Json{{"locale", "ja"}});
    ASSERT_TRUE(language.ok());
    EXPECT_EQ(language->locale, "ja");
    EXPECT_EQ(language->pane_sizes.at("sidebar"), 30.0);

    EXPECT_FALSE(ui_preferences::merged(stored, Json{{"theme", 3}}).ok());
}

TEST(UiPreferencesRecord, ANonFinitePaneSizeTravelsAsNullAndSurvivesOtherChanges) {
    UiPreferences stored;
    stored.pane_sizes = {{"sidebar", std::numeric_limits<double>::infinity()}};
    EXPECT_TRUE(ui_preferences::to_json(stored)["paneSizes"]["sidebar"].is_null());
    auto after = ui_preferences::merged(stored, Json{{"theme", "light"}});
    ASSERT_TRUE(after.ok()) << after.error().full();
    EXPECT_TRUE(std::isinf(after->pane_sizes.at("sidebar")));
}

}  // namespace
}  // namespace lw
