/*
 * Checks the program's own settings by parsing TOML text into an AppConfig and writing it back.
 * The first tests cover defaults, number limits, error wording and the dropping of unknown keys.
 * The last sends one large scrambled file through both steps and compares the whole output, so a
 * change to the order, the defaults or the layout of the written file shows up there.
 */
#include "storage/config/app_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lw::storage::config {
namespace {

using ::testing::HasSubstr;

// Only for texts that should parse: a refusal is recorded as a test failure and an empty AppConfig
// is returned in its place. Tests that expect a refusal call parse_config_toml themselves.
AppConfig read_app(const std::string& text) {
    auto config = parse_config_toml(text);
    EXPECT_TRUE(config.ok()) << config.error().full();
    return config.ok() ? *config : AppConfig{};
}

TEST(ProgramSettings, OnlyUiGivesEmptyListsAndUnsetOptionals) {
    AppConfig config = read_app("[ui]\ntheme = \"dark\"\n");
    AppConfig expected;
    // The expected ui comes from parsing a bare [ui] table, so the test doesn't assume that the
    // parser's defaults equal those of a fresh AppConfig. Everything outside ui is compared with a
    // default AppConfig.
    expected.ui = read_app("[ui]\n").ui;
    expected.ui.theme = "dark";
    EXPECT_EQ(config, expected);
    // Equality alone would also hold if both sides carried the same preset value, so the optionals
    // are checked to be unset as well.
    EXPECT_FALSE(config.auto_reply_interval_days.has_value());
    EXPECT_FALSE(config.attachment_folder.has_value());
}

TEST(ProgramSettings, RootValuesAndTheirLimits) {
    // Zero is a real value here and differs from unset: comparing an empty optional with 0u would
    // fail.
    EXPECT_EQ(read_app("auto_reply_interval_days = 0\n").auto_reply_interval_days, 0u);
    EXPECT_EQ(read_app("auto_reply_interval_days = 4294967295\n").auto_reply_interval_days, 4294967295u);
    EXPECT_EQ(read_app("max_decrypted_mib = 1\n").max_decrypted_mib, 1u);

    struct Case {
        std::string text;
        std::string error;
    };
    // max_decrypted_mib is refused for two different reasons: -1 is no u32 at all, while 0 is a
    // valid u32 that falls below the minimum of 1. Key paths in errors show map keys without
    // quotes, as in `message_labels.a:INBOX:1`, and list places in brackets.
    const Case cases[] = {
        {"auto_reply_interval_days = -1\n", "invalid value: integer `-1`, expected u32 for key `auto_reply_interval_days`"},
        {"auto_reply_interval_days = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
        {"auto_reply_interval_days = 1.5\n", "invalid type: floating point `1.5`, expected u32"},
        {"auto_reply_interval_days = \"3\"\n", "invalid type: string \"3\", expected u32"},
        // No encrypted message could be opened under a limit of 0 MiB.
        {"max_decrypted_mib = 0\n", "invalid value: integer `0`, expected at least 1 for key `max_decrypted_mib` at line 1"},
        {"max_decrypted_mib = -1\n", "invalid value: integer `-1`, expected u32 for key `max_decrypted_mib`"},
        {"accounts = \"acc-1\"\n", "invalid type: string \"acc-1\", expected a sequence for key `accounts`"},
        {"accounts = [1]\n", "expected a string for key `accounts[0]`"},
        {"attachment_folder = false\n", "expected a string for key `attachment_folder`"},
        {"[message_labels]\n\"a:INBOX:1\" = \"label-1\"\n", "expected a sequence for key `message_labels.a:INBOX:1`"},
        {"[message_personalities]\nm = 1\n", "expected a string for key `message_personalities.m`"},
        {"unsubscribed_lists = []\n", "expected a map for key `unsubscribed_lists`"},
        {"spam_model = 0\n", "expected struct SpamModel"},
        {"accounts = []\naccounts = []\n", "accounts"},
        {"accounts = [\n", "encountered end-of-file at line 1"},
    };
    for (const auto& c : cases) {
        auto config = parse_config_toml(c.text);
        ASSERT_FALSE(config.ok()) << c.text;
        EXPECT_THAT(config.error().full(), HasSubstr(c.error)) << c.text;
    }
}

TEST(ProgramSettings, UiKeysAtTheRootAreUnknownAndDropped) {
    // The same key stands at the root and in [ui] with different values, so the result shows which
    // one was read.
    AppConfig config = read_app("theme = \"dark\"\nlocale = \"fr\"\nmystery = { a = 1 }\n[ui]\ntheme = \"light\"\n");
    EXPECT_EQ(config.ui.theme, "light");
    EXPECT_EQ(config.ui.locale, "");
    std::string text = *config_toml(config);
    EXPECT_THAT(text, ::testing::Not(HasSubstr("mystery")));
    // Only the part before the [ui] header is searched, because theme rightly appears below it.
    // Without that header, find would return npos and the whole text would be searched.
    EXPECT_THAT(text.substr(0, text.find("[ui]")), ::testing::Not(HasSubstr("theme")));
}

// Keys in a scrambled order, inline tables, comments and unknown keys come
// back in the file's own order.
TEST(ProgramSettings, FixtureOutOfOrderIsWrittenInTheFileOrder) {
    AppConfig config = read_app(R"(# edited by hand
attachment_folder = "/home/me/Mail files"
unsubscribed_lists = { "list-id:news.example.org" = "2026-03-01T10:00:00+00:00" }
link_history = [{ openedAt = "2026-01-01T00:00:00+00:00", url = "https://example.org/", subject = "Hi" }]
auto_reply_interval_days = 2
message_personalities = { "acc:INBOX:3" = "formal" }
labels = [{ color = "#dc2626", name = "Red", id = "label-1" }]
accounts = ["acc-2", "acc-1"]

[[filters]]
manual = false
name = "News"
id = "f1"
actions = [{ value = "Archive", action = "move" }]
conditions = [{ value = "news", op = "contains", field = "from" }]

[spam_model]
hamMessages = 2
hamCounts = { hello = 2 }
spamMessages = 1
spamCounts = { free = 1 }

[ui]
thread_messages = true
pane_sizes = { sidebar = 250 }
theme = "dark"
font_settings = { font_size = "large", font_family = "serif" }

[signatures]
acc-1 = [{ format = "markdown", content = "*Me*", name = "Main", id = "sig-1" }]

[message_labels]
"acc:INBOX:3" = ["label-1"]

[auto_reply_history]
"f1\u0001bob@example.org" = "2026-02-01T00:00:00+00:00"

[[stationery]]
name = "Note"
id = "st-1"

[[saved_searches]]
filters = { subject = "invoice", accountIds = ["acc-1"] }
query = "paid"
name = "Invoices"
id = "ss-1"
)");
    // Compared as a whole, including layout: a list of two is spread over lines with a trailing
    // comma, a list of one stays on its line. The sidebar size 250 comes back as 250.0, fields
    // missing from the input appear with their defaults, and empty maps such as
    // ui.classic_window_positions keep their header.
    EXPECT_EQ(*config_toml(config), R"(accounts = [
    "acc-2",
    "acc-1",
]
auto_reply_interval_days = 2
attachment_folder = "/home/me/Mail files"

[ui]
layout_mode = "modern"
theme = "dark"
composition_mode = "markdown"
sidebar_collapsed = false
preview_pane_visible = true
locale = ""
thread_messages = true

[ui.classic_window_positions]

[ui.pane_sizes]
sidebar = 250.0

[ui.font_settings]
font_family = "serif"
font_size = "large"

[spam_model]
spamMessages = 1
hamMessages = 2

[spam_model.spamCounts]
free = 1

[spam_model.hamCounts]
hello = 2

[[saved_searches]]
id = "ss-1"
name = "Invoices"
query = "paid"

[saved_searches.filters]
accountIds = ["acc-1"]
subject = "invoice"

[[stationery]]
id = "st-1"
name = "Note"
subject = ""
body = ""
bodyType = ""
to = ""
cc = ""
bcc = ""

[signatures]

[[signatures.acc-1]]
id = "sig-1"
name = "Main"
content = "*Me*"
isDefault = false
format = "markdown"

[[labels]]
id = "label-1"
name = "Red"
color = "#dc2626"

[[filters]]
id = "f1"
name = "News"
enabled = true
matchType = "all"
incoming = true
outgoing = false
manual = false

[[filters.conditions]]
field = "from"
op = "contains"
value = "news"

[[filters.actions]]
action = "move"
value = "Archive"

[message_labels]
"acc:INBOX:3" = ["label-1"]

[message_personalities]
"acc:INBOX:3" = "formal"

[auto_reply_history]
"f1\u0001bob@example.org" = "2026-02-01T00:00:00+00:00"

[[link_history]]
url = "https://example.org/"
subject = "Hi"
openedAt = "2026-01-01T00:00:00+00:00"

[unsubscribed_lists]
"list-id:news.example.org" = "2026-03-01T10:00:00+00:00"
)");
    // The literal is split because a hex escape takes every hex digit that follows: "\x01bob"
    // would be read as \x1b and "ob".
    EXPECT_EQ(config.auto_reply_history.begin()->first, std::string("f1\x01") + "bob@example.org");
    // The written text must parse to an equal config, so the filled-in defaults and 250.0 change
    // nothing on the next read.
    EXPECT_EQ(read_app(*config_toml(config)), config);
}

}  // namespace
}  // namespace lw::storage::config
