// The interface preferences record the front end reads and saves.
#include "desktop/ui_preferences.hpp"

#include "app_twin.hpp"
#include "log_recorder.hpp"
#include "storage/config/manager.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace lw {
namespace {

using storage::config::UiPreferences;

// Six keys that are enough for a record to be accepted. Returned by value, so each test can change
// its own copy. Theme and composition mode differ from the defaults, so a record that was really
// read can be told from one that was never saved.
Json minimal() {
    return Json{{"layoutMode", "modern"},         {"theme", "dark"},          {"compositionMode", "html"},
                {"sidebarCollapsed", false},      {"previewPaneVisible", true}, {"classicWindowPositions", Json::object()}};
}

TEST(UiPreferencesRecord, NeverSavedGivesTheDefaults) {
    // The whole record is compared, so a new preference or a changed default has to be entered
    // here too. Optional values are written out rather than left off: no font choice appears as
    // null, and unset maps and lists as empty ones.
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
    // Writing the record fills in the defaults and reading it back stores them, so both values are
    // set after one round trip although they were unset before it.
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
    // Absent keys do not all end the same way. Fonts and open mailboxes stay unset, while the two
    // expanded-window maps below are set but empty; code that reads them has to handle both.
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
    // Each case spoils one thing in an otherwise accepted record. An absent locale is fine, but
    // null is not, and an object that is present must have its own required keys. 4294967296 is
    // 2^32, one more than an unsigned 32-bit width can hold.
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
        // Built anew for each case, so one case's damage does not carry over into the next.
        Json record = minimal();
        c.change(record);
        auto read = ui_preferences::from_json(record);
        ASSERT_FALSE(read.ok()) << c.what;
        // Only part of the message is looked for, as full() may say more around it.
        EXPECT_NE(read.error().full().find(c.error), std::string::npos) << c.what << ": " << read.error().full();
    }
}

TEST(UiPreferencesRecord, AcceptedValues) {
    Json record = minimal();
    // Positions may be negative, unlike the width, which is refused below zero.
    record["classicWindowPositions"] = {{"mailbox:acct:INBOX", {{"x", -40}, {"y", -3}, {"width", 300}, {"height", 200}}}};
    // A whole number is taken where a fraction is also allowed, so 20 is read as 20.0.
    record["paneSizes"] = {{"sidebar", 20}, {"messageList", 40.5}};
    record["classicOpenMailboxes"] = Json::array();
    record["fontSettings"] = nullptr;
    // A key the record does not know is passed over without an error.
    record["somethingNew"] = true;
    auto read = ui_preferences::from_json(record);
    ASSERT_TRUE(read.ok()) << read.error().full();
    EXPECT_EQ(read->classic_window_positions.at("mailbox:acct:INBOX").x, -40);
    EXPECT_EQ(read->pane_sizes.at("sidebar"), 20.0);
    // An empty list is stored as unset, yet it is written out as [] again, so the front end sees
    // the same record either way.
    EXPECT_FALSE(read->classic_open_mailboxes);
    EXPECT_EQ(ui_preferences::to_json(*read)["classicOpenMailboxes"], Json::array());
}

TEST(UiPreferencesRecord, AChangeKeepsEveryOtherStoredField) {
    UiPreferences stored;
    stored.locale = "de";
    stored.thread_messages = true;
    stored.theme = "dark";
    stored.pane_sizes = {{"sidebar", 25.0}};
    // Only the keys in the change are applied. Going through from_json with this object alone
    // would fail, as it has no theme or layout.
    auto after = ui_preferences::merged(stored, Json{{"paneSizes", {{"sidebar", 30}}}, {"unknown", 1}});
    ASSERT_TRUE(after.ok()) << after.error().full();
    EXPECT_EQ(after->locale, "de");
    EXPECT_TRUE(after->thread_messages);
    EXPECT_EQ(after->theme, "dark");
    EXPECT_EQ(after->pane_sizes.at("sidebar"), 30.0);

    // Applied to the result of the first change, which has to last: the sidebar stays at 30 and
    // does not return to 25.
    auto language = ui_preferences::merged(*after, Json{{"locale", "ja"}});
    ASSERT_TRUE(language.ok());
    EXPECT_EQ(language->locale, "ja");
    EXPECT_EQ(language->pane_sizes.at("sidebar"), 30.0);

    // A value of the wrong type makes the whole change fail instead of being skipped like an
    // unknown key.
    EXPECT_FALSE(ui_preferences::merged(stored, Json{{"theme", 3}}).ok());
}

TEST(UiPreferencesRecord, ANonFinitePaneSizeTravelsAsNullAndSurvivesOtherChanges) {
    UiPreferences stored;
    // JSON has no way to write infinity, so the record carries null in its place. A merge must not
    // take that null for a new value: changing the theme has to leave the stored size as it was.
    stored.pane_sizes = {{"sidebar", std::numeric_limits<double>::infinity()}};
    EXPECT_TRUE(ui_preferences::to_json(stored)["paneSizes"]["sidebar"].is_null());
    auto after = ui_preferences::merged(stored, Json{{"theme", "light"}});
    ASSERT_TRUE(after.ok()) << after.error().full();
    EXPECT_TRUE(std::isinf(after->pane_sizes.at("sidebar")));
}

// Through the commands, with config.toml read back as another process would.
class UiPreferencesCommands : public ::testing::Test {
protected:
    // Opens the config folder with a new manager on each call, so it sees what was written to the
    // file and not what the running twin holds. If the file cannot be read the test is marked
    // failed, and defaults are returned so that it can go on.
    storage::config::UiPreferences stored() {
        auto read = storage::config::ConfigManager::open(twin.folders.config);
        EXPECT_TRUE(read.ok()) << read.error().full();
        return read.ok() ? read->config.ui : UiPreferences{};
    }
    // The temporary lock lives until the end of the full expression, so the copy is made while it
    // is held. After a poisoned lock this cannot be used; stored() still can.
    UiPreferences in_memory() { return twin.state->storage.config.lock()->get().config.ui; }
    // Builds the arguments as raw text, because a Json object could not hold the same key twice.
    // The closing brace of the minimal record is cut off, `extra` is added, and `}}` closes the
    // record and the arguments. `extra` must therefore begin with a comma, as in `,
    // "threadMessages": null`.
    static std::string with(const std::string& extra) {
        std::string record = minimal().dump();
        record.pop_back();
        return R"({"preferences": )" + record + extra + "}}";
    }

    // Declared before the twin, which is built from it. Members are destroyed in reverse, so the
    // folder outlasts the twin that uses it.
    test::TempDir home;
    test::AppTwin twin{home};
};

TEST_F(UiPreferencesCommands, SavedWholeAndReadBack) {
    auto never = twin.invoke("get_ui_preferences");
    ASSERT_TRUE(never.ok()) << never.error().full();
    EXPECT_EQ(*never, ui_preferences::to_json(UiPreferences::defaults()));

    // Every key, in the order the record is written in.
    Json full = ui_preferences::to_json(UiPreferences::defaults());
    // Kept in a variable because items() only refers to the object; a temporary in the loop head
    // could be gone before the first pass.
    const Json required = minimal();
    // Assigning to a key that is already there keeps its place, so the order of the record does
    // not change.
    for (const auto& [key, value] : required.items()) full[key] = value;
    full["composeWindowMode"] = "inline";
    full["composeWindowSize"] = {{"width", 900}, {"height", 700}};
    full["classicWindowPositions"] = {{"mailbox", {{"x", -5}, {"y", 10}, {"width", 400}, {"height", 300}}}};
    full["classicWindowExpandedHeights"] = {{"mailbox", 250}};
    full["classicWindowExpanded"] = {{"mailbox", true}};
    full["classicOpenMailboxes"] = Json::array({{{"id", "w1"}, {"mailboxId", "acc:INBOX"}, {"mailboxName", "Inbox"}, {"isExpanded", true}}});
    full["paneSizes"] = {{"sidebar", 22.5}};
    full["fontSettings"] = {{"fontFamily", "serif"}, {"fontSize", "14px"}};
    full["locale"] = "ja";
    full["threadMessages"] = true;
    test::LogRecorder log;
    // A successful save answers with null, which is what an empty Json() is.
    ASSERT_EQ(*twin.invoke("save_ui_preferences", {{"preferences", full}}), Json());
    EXPECT_EQ(log.starting_with("Saved UI preferences").size(), 1u);
    EXPECT_EQ(*twin.invoke("get_ui_preferences"), full);
    UiPreferences file = stored();
    // The file and the settings in memory have to agree after a save.
    EXPECT_EQ(file, in_memory());
    EXPECT_EQ(file.compose_window_mode, "inline");
    EXPECT_EQ(file.classic_window_positions.at("mailbox").x, -5);
    ASSERT_TRUE(file.classic_open_mailboxes);
    EXPECT_EQ(file.classic_open_mailboxes->at(0).mailbox_name, "Inbox");
    EXPECT_EQ(file.font_settings->font_size, "14px");

    // The minimal record replaces every stored value: nothing of the last one survives.
    ASSERT_EQ(*twin.invoke("save_ui_preferences", {{"preferences", minimal()}}), Json());
    file = stored();
    EXPECT_EQ(file.locale, "");
    EXPECT_FALSE(file.thread_messages);
    EXPECT_FALSE(file.font_settings);
    EXPECT_FALSE(file.classic_open_mailboxes);
    EXPECT_EQ(file.compose_window_mode, "standalone");
    EXPECT_EQ(file.compose_window_size, (storage::config::WindowSize{700, 600}));
    ASSERT_TRUE(file.classic_window_expanded);
    EXPECT_TRUE(file.classic_window_expanded->empty());
    EXPECT_TRUE(file.pane_sizes.empty());
    EXPECT_TRUE(file.classic_window_positions.empty());
}

TEST_F(UiPreferencesCommands, ARefusedRecordReachesNeitherTheSettingsNorTheFile) {
    Json first = minimal();
    // Different from the default, so falling back to defaults after a refusal would be noticed as
    // well as a partial save.
    first["locale"] = "de";
    ASSERT_TRUE(twin.invoke("save_ui_preferences", {{"preferences", first}}).ok());
    const UiPreferences before = stored();
    struct Case {
        std::string args;
        std::string refusal;
    };
    // The duplicates are given once at the top level and once inside an object, since both have to
    // be caught. Where the full message is listed it names the argument and the command; the other
    // cases look only for the part that matters. The last two have no record at all: a string in
    // its place, and no argument.
    const Case cases[] = {
        {with(R"(, "paneSizes": {}, "paneSizes": {"a": 1})"),
         "invalid args `preferences` for command `save_ui_preferences`: duplicate field `paneSizes`"},
        {with(R"(, "composeWindowSize": {"width": 1, "width": 2, "height": 3})"), "duplicate field `width`"},
        {R"({"preferences": {"layoutMode": "modern", "compositionMode": "html", "sidebarCollapsed": false,
             "previewPaneVisible": true, "classicWindowPositions": {}}})",
         "invalid args `preferences` for command `save_ui_preferences`: missing field `theme`"},
        {with(R"(, "composeWindowSize": {"width": 800})"), "missing field `height`"},
        {with(R"(, "composeWindowSize": {"width": -1, "height": 600})"), "invalid args `preferences`"},
        {with(R"(, "threadMessages": null)"), "invalid args `preferences`"},
        {R"({"preferences": "modern"})", "invalid args `preferences`"},
        {R"({})", "invalid args `preferences`"},
    };
    for (const Case& c : cases) {
        // Sent as text, so that a repeated key reaches the command instead of being merged
        // beforehand.
        auto answer = twin.invoke_text("save_ui_preferences", c.args);
        ASSERT_FALSE(answer.ok()) << c.args;
        EXPECT_NE(answer.error().full().find(c.refusal), std::string::npos) << c.args << ": " << answer.error().full();
        // Checked after every case, in the file and in memory, so a refusal that had already
        // changed one of them is tied to its arguments.
        EXPECT_EQ(stored(), before) << c.args;
        EXPECT_EQ(in_memory(), before) << c.args;
    }
    // Keys no record has are passed over, at every level.
    auto taken = twin.invoke_text(
        "save_ui_preferences",
        with(R"(, "later": 1, "fontSettings": {"fontFamily": "mono", "fontSize": "12pt", "weight": 700})"));
    ASSERT_TRUE(taken.ok()) << taken.error().full();
    // The unknown `weight` inside the fonts is dropped and the two known values are kept.
    EXPECT_EQ(stored().font_settings, (storage::config::FontSettings{"mono", "12pt"}));
}

TEST_F(UiPreferencesCommands, AFailedWriteIsReportedUnloggedAndKeptInMemory) {
    // A folder where the lock file beside config.toml belongs: no save can take it.
    const auto lock = twin.folders.config / ".config.toml.lock";
    // An ordinary lock file may already be there, and a folder cannot be created over it.
    std::filesystem::remove(lock);
    std::filesystem::create_directories(lock);
    Json record = minimal();
    record["locale"] = "fr";
    test::LogRecorder log;
    auto answer = twin.invoke("save_ui_preferences", {{"preferences", record}});
    ASSERT_FALSE(answer.ok());
    // The error has to name the file that could not be saved.
    EXPECT_NE(answer.error().full().find("config.toml"), std::string::npos) << answer.error().full();
    EXPECT_TRUE(log.starting_with("Saved UI preferences").empty());
    // The two sides differ now: the file still has the empty locale, while the command already
    // returns the new one from memory.
    EXPECT_EQ(stored().locale, "");
    EXPECT_EQ((*twin.invoke("get_ui_preferences"))["locale"], "fr");

    // Works because the folder is empty; with it gone, saves can take the lock again.
    std::filesystem::remove(lock);
    // This command changes something else, but saving it writes the settings held in memory, the
    // French locale among them.
    ASSERT_TRUE(twin.invoke("record_link_visit", {{"url", "https://a.test/"}}).ok());
    EXPECT_EQ(stored().locale, "fr") << "the next save of any setting writes it";
}

TEST_F(UiPreferencesCommands, APoisonedLockChangesNothing) {
    const UiPreferences before = stored();
    try {
        // The exception leaves while the lock is held, and unwinding releases it in that state.
        // That is what poisons it for everyone after.
        auto config = twin.state->storage.config.lock();
        throw std::runtime_error("a task failed inside");
    } catch (const std::runtime_error&) {
    }
    // Reading is refused as well as saving, both with the same message, so settings that may be
    // half changed are not handed out.
    for (const auto& [command, args] : {std::pair<const char*, Json>{"get_ui_preferences", Json::object()},
                                        {"save_ui_preferences", Json{{"preferences", minimal()}}}}) {
        auto answer = twin.invoke(command, args);
        ASSERT_FALSE(answer.ok()) << command;
        EXPECT_EQ(answer.error().full(), "poisoned lock: another task failed inside") << command;
    }
    Json other = minimal();
    // Differs from the minimal record's theme, so a save that got through would show in the file.
    other["theme"] = "light";
    ASSERT_FALSE(twin.invoke("save_ui_preferences", {{"preferences", other}}).ok());
    // stored() reads through its own manager and does not need the poisoned lock.
    EXPECT_EQ(stored(), before);
}

}  // namespace
}  // namespace lw
