/*
 * Checks how the [ui] table of the application's TOML configuration is read, refused and written
 * back. Input goes through the full configuration parser and output through the full writer, with
 * one helper on each side narrowing the result to the interface preferences. Much of it turns on
 * the difference between an absent value, a present but empty one and a default. Several tests end
 * by reading the written text again and comparing whole structures, so a field lost in either
 * direction shows up.
 */
#include "storage/config/app_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lw::storage::config {
namespace {

using ::testing::HasSubstr;

// The text is parsed as a complete configuration, so the other sections may be left out. On
// failure the error is recorded and a default-constructed value returned, which lets the calling
// test run on.
UiPreferences read_ui(const std::string& ui_table) {
    auto config = parse_config_toml(ui_table);
    EXPECT_TRUE(config.ok()) << config.error().full();
    return config.ok() ? config->ui : UiPreferences{};
}

// The written `[ui]` section, up to the next top-level table.
std::string written_ui(const UiPreferences& ui) {
    // The section is cut out of a complete written configuration, so it relies on [spam_model]
    // being the first top-level table after [ui]. The cut falls before the blank line's newline,
    // so the result ends with the newline of the last [ui] line.
    AppConfig config;
    config.ui = ui;
    std::string text = *config_toml(config);
    size_t begin = text.find("[ui]");
    size_t end = text.find("\n[spam_model]");
    return text.substr(begin, end - begin);
}

TEST(UiPreferences, MissingTableAndEmptyTableHaveDifferentDefaults) {
    // Without a [ui] table the result is defaults(), which names a compose window mode and size.
    // With an empty table each key falls back by itself, and those two fall back to nothing.
    UiPreferences missing = read_ui("");
    EXPECT_EQ(missing, UiPreferences::defaults());
    EXPECT_EQ(missing.compose_window_mode, "standalone");
    EXPECT_EQ(missing.compose_window_size, (WindowSize{700, 600}));

    UiPreferences empty = read_ui("[ui]\n");
    EXPECT_EQ(empty.layout_mode, "modern");
    EXPECT_EQ(empty.theme, "system");
    EXPECT_EQ(empty.composition_mode, "markdown");
    EXPECT_FALSE(empty.compose_window_mode.has_value());
    EXPECT_FALSE(empty.compose_window_size.has_value());
    EXPECT_FALSE(empty.sidebar_collapsed);
    EXPECT_TRUE(empty.preview_pane_visible);
    EXPECT_TRUE(empty.classic_window_positions.empty());
    EXPECT_FALSE(empty.classic_window_expanded_heights.has_value());
    EXPECT_FALSE(empty.classic_window_expanded.has_value());
    EXPECT_FALSE(empty.classic_open_mailboxes.has_value());
    EXPECT_TRUE(empty.pane_sizes.empty());
    EXPECT_FALSE(empty.font_settings.has_value());
    EXPECT_EQ(empty.locale, "");
    EXPECT_FALSE(empty.thread_messages);

    // Optionals without a value leave no line at all. The window positions and pane sizes are
    // plain maps, so they are written even when empty, as bare headers.
    EXPECT_EQ(written_ui(empty),
              "[ui]\n"
              "layout_mode = \"modern\"\n"
              "theme = \"system\"\n"
              "composition_mode = \"markdown\"\n"
              "sidebar_collapsed = false\n"
              "preview_pane_visible = true\n"
              "locale = \"\"\n"
              "thread_messages = false\n"
              "\n[ui.classic_window_positions]\n"
              "\n[ui.pane_sizes]\n");
    EXPECT_THAT(written_ui(missing), HasSubstr("compose_window_mode = \"standalone\"\n"));
    EXPECT_THAT(written_ui(missing), HasSubstr("[ui.compose_window_size]\nwidth = 700\nheight = 600\n"));
}

TEST(UiPreferences, RefusesWrongTypesRangesAndMissingSubKeys) {
    struct Case {
        std::string ui;
        std::string error;
    };
    // The numbers sit just outside the ranges: 4294967296 is one above the largest u32 and
    // 2147483648 one above the largest i32. Column 15 is where the 5 itself stands, after the 11
    // letters of layout_mode, a space, the equals sign and another space. The list [700] is read
    // as a positional WindowSize, so it fails on its length and not on its type.
    const Case cases[] = {
        {"[ui.compose_window_size]\nwidth = 700\n", "missing field `height` for key `ui.compose_window_size`"},
        {"[ui.font_settings]\nfont_family = \"serif\"\n", "missing field `font_size` for key `ui.font_settings`"},
        {"[[ui.classic_open_mailboxes]]\nid = \"mailbox-1\"\nmailbox_id = \"a:INBOX\"\nmailbox_name = \"Inbox\"\n",
         "missing field `is_expanded` for key `ui.classic_open_mailboxes[0]`"},
        {"[ui.compose_window_size]\nwidth = -1\nheight = 1\n", "invalid value: integer `-1`, expected u32"},
        {"[ui.compose_window_size]\nwidth = 4294967296\nheight = 1\n",
         "invalid value: integer `4294967296`, expected u32"},
        {"[ui.classic_window_positions.mailbox]\nx = 0\ny = 0\nwidth = -1\nheight = 1\n",
         "invalid value: integer `-1`, expected u32 for key `ui.classic_window_positions.mailbox.width`"},
        {"[ui.classic_window_positions.mailbox]\nx = 2147483648\ny = 0\nwidth = 1\nheight = 1\n",
         "expected i32"},
        {"[ui.classic_window_expanded_heights]\nmailbox = 4294967296\n", "expected u32"},
        {"[ui]\nlayout_mode = 5\n",
         "invalid type: integer `5`, expected a string for key `ui.layout_mode` at line 2 column 15"},
        {"[ui]\nsidebar_collapsed = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
        {"[ui.pane_sizes]\nsidebar = \"20\"\n", "expected f64"},
        {"ui = \"dark\"\n", "invalid type: string \"dark\", expected struct UiPreferences"},
        {"ui = 1\n", "expected struct UiPreferences"},
        {"[ui]\ncompose_window_size = [700]\n",
         "invalid length 1, expected struct WindowSize with 2 elements for key `ui.compose_window_size`"},
    };
    for (const auto& c : cases) {
        auto config = parse_config_toml(c.ui);
        ASSERT_FALSE(config.ok()) << c.ui;
        // Some entries hold only part of the message, hence a substring match.
        EXPECT_THAT(config.error().full(), HasSubstr(c.error)) << c.ui;
    }
}

TEST(UiPreferences, AcceptsWhatTheInterfaceMayStore) {
    // The size sits at both ends of the u32 range, and y is the lowest i32. Unknown keys are
    // placed at three levels, in [ui], in an inline table and in a window position, and none of
    // them may cause an error.
    UiPreferences ui = read_ui(
        "[ui]\n"
        "layout_mode = \"experimental\"\n"
        "unknown_key = [1, 2]\n"
        "compose_window_size = { width = 0, height = 4294967295, depth = 3 }\n"
        "[ui.classic_window_positions.\"mailbox:acc-1:INBOX/Sub\"]\n"
        "x = -40\ny = -2147483648\nwidth = 10\nheight = 20\nextra = true\n"
        "[ui.pane_sizes]\nsidebar = 20\nmessageList = 33.5\n");
    EXPECT_EQ(ui.layout_mode, "experimental");
    EXPECT_EQ(ui.compose_window_size, (WindowSize{0, 4294967295u}));
    EXPECT_EQ(ui.classic_window_positions.at("mailbox:acc-1:INBOX/Sub"), (WindowPosition{-40, INT32_MIN, 10, 20}));
    // The file says 20, an integer, which is accepted for a floating-point field and written below
    // as 20.0.
    EXPECT_EQ(ui.pane_sizes.at("sidebar"), 20.0);

    std::string written = written_ui(ui);
    EXPECT_THAT(written, HasSubstr("[ui.classic_window_positions.\"mailbox:acc-1:INBOX/Sub\"]\n"));
    EXPECT_THAT(written, HasSubstr("sidebar = 20.0\n"));
    // Unknown keys are tolerated on reading but not carried along, so saving drops them.
    EXPECT_THAT(written, ::testing::Not(HasSubstr("unknown_key")));
    EXPECT_THAT(written, ::testing::Not(HasSubstr("extra")));
    EXPECT_THAT(written, ::testing::Not(HasSubstr("depth")));
    EXPECT_EQ(read_ui(written), ui);
}

TEST(UiPreferences, PositionalFormFillsFieldsInDeclaredOrder) {
    // A list in place of the table fills the fields by position. The nested [800, 500] works the
    // same way for the window size, giving width 800 and height 500, and the sixth element, true,
    // lands in sidebar_collapsed.
    UiPreferences ui = read_ui("ui = [\"classic\", \"dark\", \"html\", \"tab\", [800, 500], true]\n");
    EXPECT_EQ(ui.layout_mode, "classic");
    EXPECT_EQ(ui.theme, "dark");
    EXPECT_EQ(ui.composition_mode, "html");
    EXPECT_EQ(ui.compose_window_mode, "tab");
    EXPECT_EQ(ui.compose_window_size, (WindowSize{800, 500}));
    EXPECT_TRUE(ui.sidebar_collapsed);
    // The rest take the defaults of a key missing from a present table.
    EXPECT_TRUE(ui.preview_pane_visible);
    // Fields beyond the sixth were not supplied, and an optional among them stays without a value.
    EXPECT_FALSE(ui.font_settings.has_value());

    // Elements past the fifteenth are ignored.
    UiPreferences full = read_ui(
        "ui = [\"m\", \"t\", \"c\", \"standalone\", [1, 2], false, false, {}, {}, {}, [], {}, "
        "[\"serif\", \"large\"], \"fr\", true, \"ignored\", 42]\n");
    // Counting from one, the font settings are element 13, the locale 14 and thread_messages 15.
    // "ignored" and 42 are elements 16 and 17.
    EXPECT_EQ(full.font_settings, (FontSettings{"serif", "large"}));
    EXPECT_EQ(full.locale, "fr");
    EXPECT_TRUE(full.thread_messages);
    EXPECT_FALSE(full.preview_pane_visible);
    // The eleventh element is an empty list, which gives a present, empty vector; a nullopt would
    // not compare equal to it.
    EXPECT_EQ(full.classic_open_mailboxes, std::vector<ClassicMailboxWindow>{});
}

TEST(UiPreferences, PresentButEmptyOptionalsAreWrittenAsEmpty) {
    UiPreferences ui = read_ui("[ui]\n");
    // Start from an empty table, where both fields are nullopt, then give them empty containers.
    // The writer has to keep the two states apart: an empty list becomes "= []" and an empty map a
    // bare header.
    ui.classic_window_expanded = std::map<std::string, bool>{};
    ui.classic_open_mailboxes = std::vector<ClassicMailboxWindow>{};
    std::string written = written_ui(ui);
    EXPECT_THAT(written, HasSubstr("classic_open_mailboxes = []\n"));
    EXPECT_THAT(written, HasSubstr("\n[ui.classic_window_expanded]\n"));
    // Equality holds only if both fields come back present, since an empty container differs from
    // nullopt.
    EXPECT_EQ(read_ui(written), ui);
}

}  // namespace
}  // namespace lw::storage::config
