#include "desktop/ui_preferences.hpp"

#include "storage/config/front_form.hpp"

namespace lw::ui_preferences {

using storage::config::UiPreferences;

Json to_json(const UiPreferences& stored) { return storage::config::front::write(stored); }

Result<UiPreferences> from_json(const Json& record) { return storage::config::front::read<UiPreferences>(record); }

Result<UiPreferences> merged(const UiPreferences& stored, const Json& changes) {
    if (!changes.is_object()) return storage::config::front::type_error(changes, "struct UiPreferences");
    Json record = to_json(stored);
    std::apply(
        [&](const auto&... field) {
            auto lay = [&](const auto& f) {
                const std::string key(f.front_name());
                if (auto it = changes.find(key); it != changes.end()) record[key] = *it;
            };
            (lay(field), ...);
        },
        storage::config::fields_of<UiPreferences>.fields);
    // A stored pane size that is not a finite number (a hand-edited file)
    // travels as null; it stays as stored unless the change replaces it.
    const bool panes_given = changes.contains("paneSizes");
    if (!panes_given) record["paneSizes"] = Json::object();
    LW_TRY(UiPreferences out, from_json(record));
    if (!panes_given) out.pane_sizes = stored.pane_sizes;
    return out;
}

}  // namespace lw::ui_preferences
