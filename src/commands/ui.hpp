// The interface preferences, the desktop's theme and the native menus'
// language, as the front end asks for them.
#pragma once

#include "desktop/system_theme.hpp"
#include "ipc/command_table.hpp"
#include "storage/config/ui.hpp"

#include <cstddef>
#include <string>

namespace lw::commands::ui {

// The whole record, read by the interface preferences' own reader (its
// refusals are that reader's).
struct PreferencesArgs {
    ipc::JsonOf<storage::config::UiPreferences> preferences;
};
// The keys to lay over the stored record, any of them.
struct ChangesArgs {
    ipc::JsonOf<ipc::InputOf<storage::config::UiPreferences>> changes;
};
struct LocaleArgs {
    std::string locale;
};

// get_ui_preferences: the stored record, with defaults for what was never stored.
runtime::Task<Result<ipc::JsonOf<storage::config::UiPreferences>>> get_ui_preferences(const ipc::Call& call,
                                                                                      ipc::NoArgs);
// save_ui_preferences {preferences}: replaces the whole record; rewrites config.toml.
runtime::Task<Result<std::nullptr_t>> save_ui_preferences(const ipc::Call& call, PreferencesArgs args);
// update_ui_preferences {changes}: lays the given keys over the stored record
// and rewrites config.toml, all under the configuration lock, so that windows
// saving at once never undo each other's fields.
runtime::Task<Result<std::nullptr_t>> update_ui_preferences(const ipc::Call& call, ChangesArgs args);
// get_system_theme: the desktop's dark preference, accent and window colours.
runtime::Task<Result<system_theme::SystemTheme>> get_system_theme(const ipc::Call& call, ipc::NoArgs);
// set_menu_locale {locale}: the native menus' language; rebuilds them when it changed.
runtime::Task<Result<std::nullptr_t>> set_menu_locale(const ipc::Call& call, LocaleArgs args);
// refresh_menu: rebuilds every native menu bar.
runtime::Task<Result<std::nullptr_t>> refresh_menu(const ipc::Call& call, ipc::NoArgs);

}  // namespace lw::commands::ui

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<commands::ui::PreferencesArgs> =
    record("PreferencesArgs", required("preferences", &commands::ui::PreferencesArgs::preferences));
template <>
inline constexpr auto fields_of<commands::ui::ChangesArgs> =
    record("ChangesArgs", required("changes", &commands::ui::ChangesArgs::changes));
template <>
inline constexpr auto fields_of<commands::ui::LocaleArgs> =
    record("LocaleArgs", required("locale", &commands::ui::LocaleArgs::locale));

}  // namespace lw::storage::config
