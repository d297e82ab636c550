// The interface preferences as the front end exchanges them: the camelCase
// record of the `ui` table of config.toml, read with the save rules (required
// keys, defaults for the others, unknown keys ignored) and written with the
// defaults for what was never stored.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "storage/config/ui.hpp"

namespace lw::ui_preferences {

// The front end's record of the stored preferences.
Json to_json(const storage::config::UiPreferences& stored);

// A whole record as `save_ui_preferences` takes it: "missing field `theme`"
// for an absent required key, a type or range error for a wrong value.
Result<storage::config::UiPreferences> from_json(const Json& record);

// The stored preferences with the given keys of a record laid over them;
// keys the record does not know are ignored, each given key is read by the
// same rules as a whole record.
Result<storage::config::UiPreferences> merged(const storage::config::UiPreferences& stored, const Json& changes);

}  // namespace lw::ui_preferences
