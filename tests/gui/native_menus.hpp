// The native menu bars of the shell's windows, read and clicked on the GUI
// thread as a user would.
#pragma once

#include "shell/shell.hpp"

#include <string>
#include <vector>

namespace lw::test {

// The titles of the menus of the window titled `window_title` (every window
// when empty), in order.
std::vector<std::string> menu_titles(shell::Shell& shell, const std::string& window_title = {});

// The items of the menu `menu` of the window titled `window_title` that
// show an accelerator, as (text, accelerator) in order.
std::vector<std::pair<std::string, std::string>> menu_accelerators(shell::Shell& shell, const std::string& window_title,
                                                                  const std::string& menu);

// Opens the menu `menu` of the window titled `window_title` as a person
// would, saves a picture of it as a PNG at `file` and closes it again; false
// when there is no such menu or it could not be drawn.
bool save_menu_picture(shell::Shell& shell, const std::string& window_title, const std::string& menu,
                       const std::string& file);

enum class MenuClick { Clicked, NoSuchItem, Disabled };

// Clicks the item `item` of the menu `menu` of the window titled
// `window_title` as a person would: an item shown disabled (or in a disabled
// menu) takes no click. "Submenu<TAB>entry" names an entry of a submenu.
MenuClick press_menu_item(shell::Shell& shell, const std::string& window_title, const std::string& menu,
                          const std::string& item);

// press_menu_item, true when the item was there and took the click.
bool click_menu_item(shell::Shell& shell, const std::string& window_title, const std::string& menu,
                     const std::string& item);

}  // namespace lw::test
