// Readers of the settings records from a TOML or JSON value (see node.hpp).
// Internal to the configuration code; the records' own headers expose the
// JSON entry points the commands use.
#pragma once

#include "storage/config/account.hpp"
#include "storage/config/app_config.hpp"
#include "storage/config/lists.hpp"
#include "storage/config/node.hpp"
#include "storage/config/ui.hpp"

namespace lw::storage::config {

Result<UiPreferences> read_ui_preferences(const Node& node, const Path& path);

Result<Stationery> read_stationery(const Node& node, const Path& path);
Result<Signature> read_signature(const Node& node, const Path& path);
Result<Label> read_label(const Node& node, const Path& path);
Result<Filter> read_filter(const Node& node, const Path& path);
Result<LinkVisit> read_link_visit(const Node& node, const Path& path);
Result<SavedSearchRecord> read_saved_search(const Node& node, const Path& path);
Result<SpamModel> read_spam_model(const Node& node, const Path& path);

Result<Identity> read_identity(const Node& node, const Path& path);
Result<PopOptions> read_pop_options(const Node& node, const Path& path);
Result<AccountConfig> read_account_config(const Node& node, const Path& path);

Result<AppConfig> read_app_config(const Node& node, const Path& path);

}  // namespace lw::storage::config
