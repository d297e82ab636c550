#include "storage/config/app_config.hpp"

#include "storage/config/readers.hpp"
#include "storage/config/toml_writer.hpp"

namespace lw::storage::config {
namespace {

template <typename T>
Form plain_map(const std::map<std::string, T>& map) {
    return form_of_map(map, [](const T& v) { return Form(v); });
}

}  // namespace

Result<AppConfig> read_app_config(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct AppConfig"));
    using Strings = std::vector<std::string>;
    AppConfig out;
    // A missing `ui` table gives the whole-record defaults, not those of an empty table.
    LW_TRY(out.ui, f.or_default("ui", 0, read_ui_preferences, UiPreferences::defaults()));
    LW_TRY(out.accounts, f.or_default("accounts", 1, list_of<std::string>(read_string), Strings{}));
    LW_TRY(out.spam_model, f.or_default("spam_model", 2, read_spam_model, SpamModel{}));
    LW_TRY(out.saved_searches, f.or_default("saved_searches", 3, list_of<SavedSearchRecord>(read_saved_search),
                                            std::vector<SavedSearchRecord>{}));
    LW_TRY(out.stationery,
           f.or_default("stationery", 4, list_of<Stationery>(read_stationery), std::vector<Stationery>{}));
    LW_TRY(out.signatures,
           f.or_default("signatures", 5, map_of<std::vector<Signature>>(list_of<Signature>(read_signature)),
                        std::map<std::string, std::vector<Signature>>{}));
    LW_TRY(out.labels, f.or_default("labels", 6, list_of<Label>(read_label), std::vector<Label>{}));
    LW_TRY(out.filters, f.or_default("filters", 7, list_of<Filter>(read_filter), std::vector<Filter>{}));
    LW_TRY(out.message_labels, f.or_default("message_labels", 8, map_of<Strings>(list_of<std::string>(read_string)),
                                            std::map<std::string, Strings>{}));
    LW_TRY(out.message_personalities, f.or_default("message_personalities", 9, map_of<std::string>(read_string),
                                                   std::map<std::string, std::string>{}));
    LW_TRY(out.auto_reply_history, f.or_default("auto_reply_history", 10, map_of<std::string>(read_string),
                                                std::map<std::string, std::string>{}));
    LW_TRY(out.link_history,
           f.or_default("link_history", 11, list_of<LinkVisit>(read_link_visit), std::vector<LinkVisit>{}));
    LW_TRY(out.auto_reply_interval_days, f.optional("auto_reply_interval_days", 12, read_u32));
    LW_TRY(out.unsubscribed_lists, f.or_default("unsubscribed_lists", 13, map_of<std::string>(read_string),
                                                std::map<std::string, std::string>{}));
    LW_TRY(out.attachment_folder, f.optional("attachment_folder", 14, read_string));
    return out;
}

Result<AppConfig> parse_config_toml(std::string_view text) {
    LW_TRY(toml::table document, parse_toml(text));
    Path root;
    return read_app_config(Node(document), root);
}

Result<std::string> config_toml(const AppConfig& config) { return write_toml(form_of(config)); }

Form form_of(const AppConfig& value) {
    Form out = Form::table();
    out.add("ui", value.ui);
    out.add("accounts", value.accounts);
    out.add("spam_model", value.spam_model);
    out.add("saved_searches", value.saved_searches);
    out.add("stationery", value.stationery);
    out.add("signatures", form_of_map(value.signatures, [](const std::vector<Signature>& v) { return form_of_list(v); }));
    out.add("labels", value.labels);
    out.add("filters", value.filters);
    out.add("message_labels", plain_map(value.message_labels));
    out.add("message_personalities", plain_map(value.message_personalities));
    out.add("auto_reply_history", plain_map(value.auto_reply_history));
    out.add("link_history", value.link_history);
    out.add_optional("auto_reply_interval_days", value.auto_reply_interval_days);
    out.add("unsubscribed_lists", plain_map(value.unsubscribed_lists));
    out.add_optional("attachment_folder", value.attachment_folder);
    return out;
}

}  // namespace lw::storage::config
