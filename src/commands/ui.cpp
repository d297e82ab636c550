/*
 * Reads and changes the stored interface preferences, detects the desktop's theme and keeps the
 * native menus in the chosen language. Both ways of saving preferences go through `store`, which
 * holds the configuration lock from reading the old record to saving the new one. They differ only
 * in the function they give it: one ignores the stored record, the other merges into it. Saving
 * and theme detection run through runtime::spawn_blocking.
 */
#include "commands/ui.hpp"

#include "base/log.hpp"
#include "desktop/menu.hpp"
#include "desktop/system_theme.hpp"
#include "desktop/ui_preferences.hpp"
#include "i18n.hpp"
#include "app_state.hpp"

namespace lw::commands::ui {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::ui";

// Replaces the stored record with `change(stored)` and saves, under the lock.
template <typename Change>
Result<std::nullptr_t> store(AppState& state, Change change) {
    // `config` holds the lock until this function returns, so no other holder can change the
    // record between `change` reading it and the save.
    LW_TRY(auto config, state.storage.config.lock());
    LW_TRY_VOID(config.get().update([&](storage::config::AppConfig& next) -> Result<void> {
        // When `change` fails, its error leaves the lambda before next.ui is assigned.
        LW_TRY(next.ui, change(next.ui));
        return {};
    }));
    LW_INFO("Saved UI preferences");
    return nullptr;
}

}  // namespace

runtime::Task<Result<ipc::JsonOf<storage::config::UiPreferences>>> get_ui_preferences(const ipc::Call& call,
                                                                                      ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    storage::config::UiPreferences copy;
    {
        // The inner block ends the lock's life once the record is copied, so the JSON is built
        // without holding up other users of the configuration.
        LW_CO_TRY(auto config, state->storage.config.lock());
        copy = config.get().config.ui;
    }
    co_return ipc::JsonOf<storage::config::UiPreferences>{ui_preferences::to_json(copy)};
}

runtime::Task<Result<std::nullptr_t>> save_ui_preferences(const ipc::Call& call, PreferencesArgs args) {
    auto read = ui_preferences::from_json(args.preferences.value);
    if (!read.ok()) co_return call.argument_error("preferences", read.error().full());
    LW_CO_TRY(auto state, call.state<AppState>());
    // The lambdas hold references into this frame, which outlives the wait
    // (g++ 12 mishandles temporaries with owning captures in co_await).
    const storage::config::UiPreferences& preferences = *read;
    co_return co_await runtime::spawn_blocking(
        [&] { return store(*state, [&](const auto&) { return Result(preferences); }); });
}

runtime::Task<Result<std::nullptr_t>> update_ui_preferences(const ipc::Call& call, ChangesArgs args) {
    const Json& changes = args.changes.value;
    // An array, a string or null is refused here, before the configuration is locked; an empty
    // object goes through.
    if (!changes.is_object()) co_return call.argument_error("changes", "expected a map");
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await runtime::spawn_blocking([&] {
        return store(*state, [&](const storage::config::UiPreferences& stored) {
            return ui_preferences::merged(stored, changes);
        });
    });
}

runtime::Task<Result<system_theme::SystemTheme>> get_system_theme(const ipc::Call&, ipc::NoArgs) {
    // Up to a dozen desktop programs run one after another: never on the GUI thread.
    co_return co_await runtime::spawn_blocking(
        [] { return Result(system_theme::detect(system_theme::Desktop::real())); });
}

runtime::Task<Result<std::nullptr_t>> set_menu_locale(const ipc::Call& call, LocaleArgs args) {
    // When set_locale returns false the menus are left alone and the command still succeeds.
    if (!i18n::set_locale(args.locale)) co_return nullptr;
    LW_INFO("Menubar language is now {}", i18n::locale());
    // The locale is already set at this point, so an error means the menus were not rebuilt, not
    // that the language was refused.
    if (auto rebuilt = menu::refresh_menu_excluding(call.app(), std::nullopt); !rebuilt.ok())
        co_return Error::format("Could not rebuild the menu: {}", rebuilt.error().full());
    co_return nullptr;
}

runtime::Task<Result<std::nullptr_t>> refresh_menu(const ipc::Call& call, ipc::NoArgs) {
    // Rebuilds without looking at the locale, unlike set_menu_locale.
    if (auto rebuilt = menu::refresh_menu_excluding(call.app(), std::nullopt); !rebuilt.ok())
        co_return Error::format("Failed to rebuild the menu: {}", rebuilt.error().full());
    co_return nullptr;
}

}  // namespace lw::commands::ui
