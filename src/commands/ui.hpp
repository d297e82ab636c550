// The interface preferences, the desktop's theme and the native menus'
// language, as the front end asks for them.
#pragma once

#include "ipc/command_table.hpp"

namespace lw::commands::ui {

// get_ui_preferences: the stored record, with defaults for what was never stored.
runtime::Task<Result<Json>> get_ui_preferences(const ipc::Call& call);
// save_ui_preferences {preferences}: replaces the whole record; rewrites config.toml.
runtime::Task<Result<Json>> save_ui_preferences(const ipc::Call& call);
// update_ui_preferences {changes}: lays the given keys over the stored record
// and rewrites config.toml, all under the configuration lock, so that windows
// saving at once never undo each other's fields.
runtime::Task<Result<Json>> update_ui_preferences(const ipc::Call& call);
// get_system_theme: the desktop's dark preference, accent and window colours.
runtime::Task<Result<Json>> get_system_theme(const ipc::Call& call);
// set_menu_locale {locale}: the native menus' language; rebuilds them when it changed.
runtime::Task<Result<Json>> set_menu_locale(const ipc::Call& call);
// refresh_menu: rebuilds every native menu bar.
runtime::Task<Result<Json>> refresh_menu(const ipc::Call& call);

}  // namespace lw::commands::ui
