// The built menu bars, whole, against reviewed dumps in tests/fixtures/menus:
// no account, one, two (with stationery), panes and windows listed, the
// compose window's bar, and Japanese. After a deliberate change of a menu,
// run this test once with LW_WRITE_MENU_DUMPS=1 set and review the diff.
#include "app_twin.hpp"
#include "desktop/menu.hpp"
#include "i18n.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace lw::test {
namespace {

// Renders a built menu as indented JSON and compares it whole with a stored dump of the given
// name. item_json turns one item into a value and calls itself for submenus, dump gathers the
// top-level menus, and expect_dump compares the text or rewrites the file. The tests change
// accounts, stationery, windows or locale on the fixture's twin first and build afterwards,
// because a menu shows the state at the time it is built.
Json item_json(const MenuItem& item) {
    switch (item.kind) {
        case MenuItem::Kind::Separator: return "separator";
        case MenuItem::Kind::Submenu: {
            Json items = Json::array();
            for (const MenuItem& child : item.items) items.push_back(item_json(child));
            return Json{{"submenu", item.text}, {"items", std::move(items)}};
        }
        case MenuItem::Kind::Standard: {
            // The last branch takes whatever is neither Minimize nor Maximize, so a further
            // standard entry would need its own branch to be told apart in the dumps.
            const char* action = item.standard == MenuItem::Standard::Minimize   ? "minimize"
                                 : item.standard == MenuItem::Standard::Maximize ? "maximize"
                                                                                 : "close-window";
            return Json{{"standard", action}, {"text", item.text}};
        }
        case MenuItem::Kind::Action:
        case MenuItem::Kind::Check: break;
    }
    // Reached by actions and checks alone; the other kinds have returned. An unchecked check item
    // still gets "checked": false, which tells it from a plain action.
    Json out{{"id", item.id}, {"text", item.text}};
    if (!item.accelerator.empty()) out["accelerator"] = item.accelerator;
    if (item.kind == MenuItem::Kind::Check) out["checked"] = item.checked;
    // Which items are off depends on which screens this build has, not on
    // the menu's shape: the dumps leave it out.
    return out;
}

std::string dump(const Menu& menu) {
    Json bar = Json::array();
    for (const MenuItem& top : menu.items) bar.push_back(item_json(top));
    // The comparison is byte for byte, so the indent of 2 and the closing newline are part of the
    // stored format.
    return bar.dump(2) + "\n";
}

void expect_dump(const std::string& name, const Result<Menu>& menu) {
    ASSERT_TRUE(menu.ok()) << menu.error().full();
    const auto path = std::filesystem::path(LW_SOURCE_DIR) / "tests" / "fixtures" / "menus" / (name + ".json");
    const std::string text = dump(*menu);
    // Being set is enough, whatever the value. Nothing is compared in this mode, so such a run
    // passes even where the menu has changed.
    if (std::getenv("LW_WRITE_MENU_DUMPS") != nullptr) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
        return;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << "no reviewed dump " << path;
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(text, expected.str()) << name;
}

class MenuDumps : public ::testing::Test {
protected:
    void TearDown() override { i18n::set_locale("en"); }

    void add_account(const std::string& id, const std::string& name) {
        write_file(twin.state->storage.account_dir(id) / "account.toml",
                   "id = \"" + id + "\"\nname = \"" + name + "\"\nemail = \"" + id +
                       "@example.org\"\nprotocol = \"imap\"\n"
                       "[incoming]\nhost = \"h\"\nport = 993\nsecurity = \"tls\"\nauth = \"password\"\n"
                       "[outgoing]\nhost = \"h\"\nport = 465\nsecurity = \"tls\"\nauth = \"password\"\n");
        // The account needs both halves: its account.toml on disk and its id in the
        // configuration's list.
        twin.state->storage.config.lock()->get().config.accounts.push_back(id);
    }

    // Declared before twin, which is built from it; the directory is thus also destroyed after the
    // twin.
    TempDir home;
    AppTwin twin{home};
};

TEST_F(MenuDumps, ByNumberOfAccounts) {
    expect_dump("main-no-account", menu::build_menu(twin.app));
    add_account("a1", "Work");
    expect_dump("main-one-account", menu::build_menu(twin.app));
    add_account("a2", "Home");
    {
        // The block ends the guard's life before the menus are built from the same configuration.
        auto config = twin.state->storage.config.lock();
        storage::config::Stationery letter;
        letter.id = "s1";
        letter.name = "Letter";
        config->get().config.stationery.push_back(letter);
        config->get().config.ui.thread_messages = true;
    }
    expect_dump("main-two-accounts", menu::build_menu(twin.app));
    expect_dump("compose-with-stationery", menu::build_compose_menu(twin.app));
}

TEST_F(MenuDumps, WindowsAndPanes) {
    for (const char* label : {"compose", "settings", "message-a1_3AINBOX_3A7"})
        ASSERT_TRUE(twin.app.open_window(WindowOptions{.label = label}).ok());
    twin.state->inner_windows.lock()->get() = {{"main", "Inbox"}, {"search", "Search"}};
    expect_dump("main-inner-windows", menu::build_menu(twin.app));
    // The window going away is listed nowhere.
    expect_dump("main-inner-windows-closing-compose", menu::build_menu(twin.app, std::string("compose")));
}

TEST_F(MenuDumps, Japanese) {
    add_account("a1", "仕事");
    i18n::set_locale("ja");
    expect_dump("main-japanese", menu::build_menu(twin.app));
    expect_dump("compose-japanese", menu::build_compose_menu(twin.app));
}

}  // namespace
}  // namespace lw::test
