// The main menu bar as a value: texts of the active language, the Mailbox,
// Message and Window menus that follow the configuration and windows.
#include "app_twin.hpp"
#include "desktop/menu.hpp"
#include "headless_app.hpp"
#include "desktop/spellcheck.hpp"
#include "i18n.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace lw::test {
namespace {

// Builds menu bars from an AppTwin and checks chosen parts of them: titles, order, ids, check
// marks, and whether items are enabled. ids flattens one level of a menu into strings, with "-"
// for a separator, the bracketed text for a submenu and the id for the rest, so one comparison
// covers order and grouping. The menu tests set up configuration, panes or windows before they
// build, and build again after a change. The two tests at the end leave menus aside: they check
// which language the environment gives the spell checker and when checking is switched on.
std::vector<std::string> ids(const MenuItem& menu) {
    std::vector<std::string> out;
    for (const MenuItem& item : menu.items)
        out.push_back(item.kind == MenuItem::Kind::Separator ? "-"
                      : item.kind == MenuItem::Kind::Submenu ? "[" + item.text + "]"
                                                             : item.id);
    return out;
}

class MainMenu : public ::testing::Test {
protected:
    // The locale is set through a free function and outlives the fixture, so a test that switched
    // it would otherwise pass its language on to the next one.
    void TearDown() override { i18n::set_locale("en"); }
    // Returns a reference into the menu, which must therefore outlive it. The indexes used here
    // follow the order of the bar: 0 file, 2 mailbox, 3 message, 6 window. A missing index throws
    // instead of reading past the end.
    const MenuItem& top(const Menu& menu, size_t index) { return menu.items.at(index); }

    TempDir home;
    AppTwin twin{home};
};

TEST_F(MainMenu, TheEightMenusCarryTheTextsOfTheActiveLanguage) {
    i18n::set_locale("de");
    auto menu = menu::build_menu(twin.app);
    ASSERT_TRUE(menu.ok());
    std::vector<std::string> titles;
    for (const MenuItem& item : menu->items) titles.push_back(item.text);
    EXPECT_EQ(titles, (std::vector<std::string>{i18n::t("file"), i18n::t("edit"), i18n::t("mailbox"),
                                                i18n::t("message"), i18n::t("transfer"), i18n::t("tools"),
                                                i18n::t("window"), i18n::t("help")}));
    // The comparison above takes both sides from the active language and would also hold if the
    // switch to German had no effect. The literal text rules that out.
    EXPECT_EQ(titles[0], "Datei");
    const MenuItem& quit = top(*menu, 0).items.back();
    EXPECT_EQ(quit.id, "quit");
    EXPECT_EQ(quit.text, "Larkwhistle beenden");
    EXPECT_EQ(quit.accelerator, "CmdOrCtrl+Q");
    // The window menu's standard entries are named in the language too.
    std::vector<std::string> window;
    for (const MenuItem& item : top(*menu, 6).items) window.push_back(item.text);
    EXPECT_NE(std::find(window.begin(), window.end(), "Fenster schließen"), window.end());
    EXPECT_EQ(std::find(window.begin(), window.end(), "Close Window"), window.end());
}

TEST_F(MainMenu, MailboxAndMessageMenusFollowTheAccountsAndStationery) {
    // Starts without accounts or stationery: the mailbox entries then stand directly in the menu
    // under plain ids, and the message menu begins with "reply".
    auto single = menu::build_menu(twin.app);
    EXPECT_EQ(ids(top(*single, 2)), (std::vector<std::string>{"mailbox-inbox", "mailbox-sent", "mailbox-drafts",
                                                              "mailbox-trash", "show-outbox", "-", "new-mailbox", "-",
                                                              "empty-trash", "compact-mailboxes", "-",
                                                              "thread-messages"}));
    // The last entry is "thread-messages", whose mark follows ui.thread_messages; it is off until
    // the test sets it.
    EXPECT_FALSE(top(*single, 2).items.back().checked);
    EXPECT_EQ(ids(top(*single, 3)).front(), "reply");

    const std::string account =
        "id = \"{}\"\nname = \"{}\"\nemail = \"{}@example.org\"\nprotocol = \"imap\"\n"
        "[incoming]\nhost = \"h\"\nport = 993\nsecurity = \"tls\"\nauth = \"password\"\n"
        "[outgoing]\nhost = \"h\"\nport = 465\nsecurity = \"tls\"\nauth = \"password\"\n";
    // The placeholders take the id, the name and the local part of the address. The leading space
    // in " Work" and the blank name of a2 are deliberate inputs for the checks on the submenu
    // titles below.
    write_file(twin.state->storage.account_dir("a1") / "account.toml", fmt::format(fmt::runtime(account), "a1", " Work", "a1"));
    write_file(twin.state->storage.account_dir("a2") / "account.toml", fmt::format(fmt::runtime(account), "a2", "  ", "a2"));
    {
        auto config = twin.state->storage.config.lock();
        config->get().config.accounts = {"a1", "a2"};
        config->get().config.ui.thread_messages = true;
        // The second stationery has a blank name, to show that it gets no entry.
        for (auto [id, name] : {std::pair{"s1", "Letter"}, std::pair{"s2", "   "}}) {
            storage::config::Stationery stationery;
            stationery.id = id;
            stationery.name = name;
            config->get().config.stationery.push_back(stationery);
        }
    }
    auto menu = menu::build_menu(twin.app);
    const MenuItem& mailbox = top(*menu, 2);
    // With two accounts each one gets a submenu. The name is shown as configured, so " Work" keeps
    // its space inside the brackets that ids adds.
    EXPECT_EQ(ids(mailbox).front(), "[ Work]");
    // Here the ids must say which account is meant: "mailbox:a1:inbox" in place of the plain
    // "mailbox-inbox".
    EXPECT_EQ(ids(mailbox.items[0]), (std::vector<std::string>{"mailbox:a1:inbox", "mailbox:a1:sent",
                                                               "mailbox:a1:drafts", "mailbox:a1:trash"}));
    // A blank name gives way to the account's address.
    EXPECT_EQ(mailbox.items[1].text, "a2@example.org");
    EXPECT_TRUE(mailbox.items.back().checked);
    const MenuItem& message = top(*menu, 3);
    EXPECT_EQ(ids(message).front(), "[New Message With]");
    // Only s1 is listed, although two stationeries are configured.
    EXPECT_EQ(ids(message.items[0]), std::vector<std::string>{"new-with:s1"});
    // The position counts separators too, as ids gives each of them an element.
    EXPECT_EQ(ids(message)[6], "[Reply With]");
}

TEST_F(MainMenu, AnAccountThatDoesNotLoadIsLeftOutOfTheMailboxMenu) {
    write_file(twin.state->storage.account_dir("a1") / "account.toml",
               "id = \"a1\"\nname = \"Work\"\nemail = \"a1@example.org\"\nprotocol = \"imap\"\n"
               "[incoming]\nhost = \"h\"\nport = 993\nsecurity = \"tls\"\nauth = \"password\"\n"
               "[outgoing]\nhost = \"h\"\nport = 465\nsecurity = \"tls\"\nauth = \"password\"\n");
    // The id "gone" is listed but has no account.toml. What counts is the accounts that load: one
    // is left, so the menu takes the form without submenus, with "mailbox-inbox" and not
    // "mailbox:a1:inbox".
    twin.state->storage.config.lock()->get().config.accounts = {"a1", "gone"};
    auto menu = menu::build_menu(twin.app);
    ASSERT_TRUE(menu.ok());
    std::vector<std::string> mailbox = ids(top(*menu, 2));
    EXPECT_EQ(std::vector<std::string>(mailbox.begin(), mailbox.begin() + 4),
              (std::vector<std::string>{"mailbox-inbox", "mailbox-sent", "mailbox-drafts", "mailbox-trash"}));
    EXPECT_EQ(top(*menu, 2).items[0].accelerator, "CmdOrCtrl+1");
}

// Every enabled item of the menu bar and its submenus, by id.
void collect_enabled(const MenuItem& menu, std::vector<std::string>& on, std::vector<std::string>& off) {
    for (const MenuItem& item : menu.items) {
        // Both lists are appended to, so one pair can gather a whole bar. A submenu contributes
        // the items below it but not its own state, and an item without an id goes into neither
        // list.
        if (item.kind == MenuItem::Kind::Submenu) collect_enabled(item, on, off);
        else if (!item.id.empty()) (item.enabled ? on : off).push_back(item.id);
    }
}

TEST_F(MainMenu, EveryItemIsAnswered) {
    auto menu = menu::build_menu(twin.app);
    ASSERT_TRUE(menu.ok());
    std::vector<std::string> on, off;
    for (const MenuItem& top_item : menu->items) collect_enabled(top_item, on, off);
    // These ids must be present and enabled even with no account configured. The list need not be
    // complete: the check on off below covers the remaining items, so a disabled item anywhere in
    // the bar fails the test.
    for (std::string_view id : {"check-mail", "import-mbox", "new-mailbox", "mailbox-inbox", "empty-trash",
                                "compact-mailboxes", "settings", "about", "edit-copy", "quit", "find", "find-next",
                                "view-source", "mark-read", "mark-unread", "toggle-flag", "delete", "transfer-to",
                                "send-queued", "show-outbox", "search-mailboxes", "new-message", "reply",
                                "reply-all", "forward", "redirect", "undo", "redo", "check-updates", "make-filter",
                                "filter-messages", "print", "save-as"})
        EXPECT_NE(std::find(on.begin(), on.end(), id), on.end()) << id;
    // Nothing is shown off for want of a screen.
    EXPECT_TRUE(off.empty()) << fmt::format("{}", fmt::join(off, ", "));
}

TEST_F(MainMenu, EveryComposeItemIsAnswered) {
    // With stationery, so that its submenu is built too.
    {
        storage::config::Stationery plain;
        plain.id = "s1";
        plain.name = "Plain";
        // The guard is a temporary that ends with this statement, before the menu is built.
        twin.state->storage.config.lock()->get().config.stationery.push_back(plain);
    }
    auto menu = menu::build_compose_menu(twin.app);
    ASSERT_TRUE(menu.ok());
    std::vector<std::string> on, off;
    for (const MenuItem& top_item : menu->items) collect_enabled(top_item, on, off);
    // The clipboard commands and select-all keep the plain "edit-" ids, while the others carry the
    // "compose:" prefix. A stationery entry ends in the configured id, so s1 gives
    // "compose:stationery:s1".
    for (std::string_view id : {"compose:send", "compose:send-later", "compose:save-draft", "compose:close",
                                "compose:undo", "compose:redo", "edit-cut", "edit-copy", "edit-paste",
                                "edit-select-all", "compose:find", "compose:attach", "compose:stationery:s1"})
        EXPECT_NE(std::find(on.begin(), on.end(), id), on.end()) << id;
    EXPECT_TRUE(off.empty()) << fmt::format("{}", fmt::join(off, ", "));
}

TEST_F(MainMenu, TheWindowMenuListsTheWindowsWithThePanesInPlaceOfMain) {
    WindowOptions compose;
    compose.label = "compose-1";
    ASSERT_TRUE(twin.app.open_window(compose).ok());
    auto plain = menu::build_menu(twin.app);
    std::vector<std::string> window = ids(top(*plain, 6));
    // Compares the tail alone, so the standard entries ahead of the separator may change without
    // touching this check.
    EXPECT_EQ(std::vector<std::string>(window.end() - 3, window.end()),
              (std::vector<std::string>{"-", "window:main", "window:compose-1"}));
    EXPECT_EQ(top(*plain, 6).items[0].kind, MenuItem::Kind::Standard);

    // The pane labelled "main" gets no inner-window entry, since "window:main" stands for it. The
    // "search" pane follows directly, ahead of the other windows, which makes the tail four
    // entries long.
    twin.state->inner_windows.lock()->get() = {{"main", "Inbox"}, {"search", "Search"}};
    window = ids(top(*menu::build_menu(twin.app), 6));
    EXPECT_EQ(std::vector<std::string>(window.end() - 4, window.end()),
              (std::vector<std::string>{"-", "window:main", "inner-window:search", "window:compose-1"}));
    // When main is the window going away, its panes leave the list with it, and the compose window
    // remains.
    window = ids(top(*menu::build_menu(twin.app, std::string("main")), 6));
    EXPECT_EQ(window.back(), "window:compose-1");
    EXPECT_EQ(std::count(window.begin(), window.end(), "inner-window:search"), 0);
}

TEST_F(MainMenu, WindowsAreListedMainFirstThenByTitleInAnyCaseThenByLabel) {
    // Opened in an order that matches neither the titles nor the labels, so the expected list
    // can't come from the order of opening. "Alpha" and "alpha" tie once case is ignored, and
    // "compose" sorts before "settings".
    const std::pair<const char*, const char*> windows[] = {
        {"search", "beta"}, {"settings", "Alpha"}, {"source-b", "  "}, {"source-a", ""}, {"compose", "alpha"}};
    for (const auto& [label, title] : windows) {
        ASSERT_TRUE(twin.app.open_window(WindowOptions{.label = label}).ok());
        ASSERT_TRUE(twin.app.set_window_title(label, title).ok());
    }
    // By title "Larkwhistle" would fall between "beta" and "source-a"; its place at the head shows
    // that main is exempt from the sorting.
    ASSERT_TRUE(twin.app.set_window_title("main", "Larkwhistle").ok());
    auto menu = menu::build_menu(twin.app);
    ASSERT_TRUE(menu.ok());
    const MenuItem& window = top(*menu, 6);
    std::vector<std::pair<std::string, std::string>> listed;
    // Entries 0 to 5 come before the list of windows, the last of them being the separator. A new
    // fixed entry in this menu moves the start.
    for (size_t i = 6; i < window.items.size(); ++i) listed.emplace_back(window.items[i].id, window.items[i].text);
    // A blank title gives way to the label, as text and as sort key; equal
    // titles in any case go by label.
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"window:main", "Larkwhistle"},
                                                                        {"window:compose", "alpha"},
                                                                        {"window:settings", "Alpha"},
                                                                        {"window:search", "beta"},
                                                                        {"window:source-a", "source-a"},
                                                                        {"window:source-b", "source-b"}}));
    // The window going away is left out, wherever it would stand.
    auto closing = menu::build_menu(twin.app, std::string("settings"));
    // closing has to be a named value, because the loop runs over a reference into the menu it
    // holds.
    for (const MenuItem& item : top(*closing, 6).items) EXPECT_NE(item.id, "window:settings");
}

TEST(SpellcheckLanguage, TheFirstLocaleVariableThatNamesALanguageWins) {
    // A null pointer means that the variable is unset for that case.
    struct Case {
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        std::string language;
    };
    // In the first case "C.UTF-8" names no language and is passed over, so LANG decides and loses
    // its charset: "de_DE". A modifier such as "@latin" stays. Where no variable names a language
    // the answer is "en_US", and in the last case LC_ALL goes before the other two.
    const Case cases[] = {
        {nullptr, "C.UTF-8", "de_DE.UTF-8", "de_DE"},
        {"", nullptr, "sr_RS@latin", "sr_RS@latin"},
        {nullptr, nullptr, "POSIX", "en_US"},
        {nullptr, nullptr, nullptr, "en_US"},
        {"fr_FR.UTF-8", "de_DE", "it_IT", "fr_FR"},
    };
    for (const Case& c : cases) {
        const std::pair<const char*, const char*> variables[] = {
            {"LC_ALL", c.lc_all}, {"LC_MESSAGES", c.lc_messages}, {"LANG", c.lang}};
        // The environment belongs to the whole process, so each case settles all three variables;
        // otherwise values from the case before would still be there.
        for (const auto& [name, value] : variables) {
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        }
        EXPECT_EQ(spellcheck::language_from_environment(), c.language);
    }
}

// Start-up switches spell checking on only after its delay (loading the
// dictionaries would hold up the main page's start), once, in the
// environment's language; a window that is not there gets nothing.
TEST(SpellcheckLanguage, StartUpSwitchesItOnOnlyAfterItsDelay) {
    using Clock = std::chrono::steady_clock;
    // Stands in for the application and notes the time and languages of each call. The mutex is
    // there because the delayed call can arrive on another thread while the test is polling.
    struct Recording : HeadlessApp {
        std::mutex mutex;
        std::vector<std::pair<Clock::time_point, std::vector<std::string>>> calls;
        void enable_spell_checking(const std::vector<std::string>& languages) override {
            std::lock_guard lock(mutex);
            calls.emplace_back(Clock::now(), languages);
        }
        size_t count() {
            std::lock_guard lock(mutex);
            return calls.size();
        }
    } app;
    // Both variables rank above LANG and may be left over from the host or the test before, so
    // they are cleared to let "de_DE.UTF-8" decide.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "de_DE.UTF-8", 1);
    // Taken before the requests, so the measured gap can't come out shorter than the real delay.
    const auto asked = Clock::now();
    spellcheck::enable_later(app, "main");
    // HeadlessApp is expected to have no window of this name, so this second request must leave no
    // call behind.
    spellcheck::enable_later(app, "gone");
    // Ten seconds beyond the delay leave room for a slow machine. The loop ends with the first
    // call, so a normal run doesn't wait that long.
    const auto until = asked + spellcheck::kStartDelay + std::chrono::seconds(10);
    while (app.count() == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Both requests were made together and fall due at about the same time. This pause gives an
    // unwanted second call time to show up before the count is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Fatal on a mismatch, because the lines below read calls[0], which does not exist if no call
    // came.
    ASSERT_EQ(app.count(), 1u);
    EXPECT_GE(app.calls[0].first - asked, spellcheck::kStartDelay);
    EXPECT_EQ(app.calls[0].second, std::vector<std::string>{"de_DE"});
}

}  // namespace
}  // namespace lw::test
