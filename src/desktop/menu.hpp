// The main native menu bar: File, Edit, Mailbox, Message, Transfer, Tools,
// Window and Help, with texts of the active language (i18n::t). A build is
// a value made from the current configuration, language and windows; it is
// rebuilt whole, never edited.
#pragma once

#include "app_handle.hpp"
#include "event.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lw::menu {

// A menu entry chosen, by its id, to the window whose menu bar it is in.
inline constexpr Event<std::string> kMenuAction{"menu-action"};

// (stationery id, name) of the stationery with a non-blank name, in order;
// empty when the state is missing or its configuration lock is poisoned.
std::vector<std::pair<std::string, std::string>> stationery_items(AppHandle& app);

// The Mailbox menu: the four mailboxes, per account when there are two or more.
MenuItem mailbox_submenu(AppHandle& app);

// The Window menu, leaving out the window `excluded` (one being closed).
MenuItem window_submenu(AppHandle& app, const std::optional<std::string>& excluded);

MenuItem stationery_submenu(std::string title, std::string_view id_prefix,
                            const std::vector<std::pair<std::string, std::string>>& items);

// The whole main menu bar.
Result<Menu> build_menu(AppHandle& app, const std::optional<std::string>& excluded = std::nullopt);

// The menu bar of a compose window: File, Edit, Message and Window.
Result<Menu> build_compose_menu(AppHandle& app, const std::optional<std::string>& excluded = std::nullopt);

// Rebuilds every menu bar: the main one, none for the preferences, search,
// message and source windows, and each compose window's own; `excluded` is
// a window that is going away.
Result<void> refresh_menu_excluding(AppHandle& app, const std::optional<std::string>& excluded);

// A click on an item of the menu bar of window `label`. Quitting, closing
// the other windows, the log file and the "window:" items are done here;
// every other item goes to that window alone as `menu-action`, so that one
// click acts once.
void handle_menu_event(AppHandle& app, const std::string& id, const std::string& label);

// The newest daily log file in `folder`, if any.
std::optional<std::filesystem::path> newest_log_file(const std::filesystem::path& folder);

}  // namespace lw::menu
