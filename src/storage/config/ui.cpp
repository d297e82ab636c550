#include "storage/config/ui.hpp"

#include "storage/config/readers.hpp"

namespace lw::storage::config {
namespace {

using json = nlohmann::ordered_json;

Result<WindowSize> read_window_size(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct WindowSize"));
    WindowSize out;
    LW_TRY(out.width, f.required("width", 0, read_u32));
    LW_TRY(out.height, f.required("height", 1, read_u32));
    return out;
}

Result<WindowPosition> read_window_position(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct WindowPosition"));
    WindowPosition out;
    LW_TRY(out.x, f.required("x", 0, read_i32));
    LW_TRY(out.y, f.required("y", 1, read_i32));
    LW_TRY(out.width, f.required("width", 2, read_u32));
    LW_TRY(out.height, f.required("height", 3, read_u32));
    return out;
}

Result<ClassicMailboxWindow> read_classic_mailbox_window(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct ClassicMailboxWindow"));
    ClassicMailboxWindow out;
    LW_TRY(out.id, f.required("id", 0, read_string));
    LW_TRY(out.mailbox_id, f.required("mailbox_id", 1, read_string));
    LW_TRY(out.mailbox_name, f.required("mailbox_name", 2, read_string));
    LW_TRY(out.is_expanded, f.required("is_expanded", 3, read_bool));
    return out;
}

Result<FontSettings> read_font_settings(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct FontSettings"));
    FontSettings out;
    LW_TRY(out.font_family, f.required("font_family", 0, read_string));
    LW_TRY(out.font_size, f.required("font_size", 1, read_string));
    return out;
}

}  // namespace

Result<UiPreferences> read_ui_preferences(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct UiPreferences"));
    UiPreferences out;
    LW_TRY(out.layout_mode, f.or_default("layout_mode", 0, read_string, default_layout_mode()));
    LW_TRY(out.theme, f.or_default("theme", 1, read_string, default_theme()));
    LW_TRY(out.composition_mode, f.or_default("composition_mode", 2, read_string, default_composition_mode()));
    LW_TRY(out.compose_window_mode, f.optional("compose_window_mode", 3, read_string));
    LW_TRY(out.compose_window_size, f.optional("compose_window_size", 4, read_window_size));
    LW_TRY(out.sidebar_collapsed, f.or_default("sidebar_collapsed", 5, read_bool, false));
    LW_TRY(out.preview_pane_visible, f.or_default("preview_pane_visible", 6, read_bool, true));
    LW_TRY(out.classic_window_positions,
           f.or_default("classic_window_positions", 7, map_of<WindowPosition>(read_window_position),
                        std::map<std::string, WindowPosition>{}));
    LW_TRY(out.classic_window_expanded_heights,
           f.optional("classic_window_expanded_heights", 8, map_of<uint32_t>(read_u32)));
    LW_TRY(out.classic_window_expanded, f.optional("classic_window_expanded", 9, map_of<bool>(read_bool)));
    LW_TRY(out.classic_open_mailboxes,
           f.optional("classic_open_mailboxes", 10, [](const Node& n, const Path& p) {
               return read_vector<ClassicMailboxWindow>(n, p, read_classic_mailbox_window);
           }));
    LW_TRY(out.pane_sizes, f.or_default("pane_sizes", 11, map_of<double>(read_f64), std::map<std::string, double>{}));
    LW_TRY(out.font_settings, f.optional("font_settings", 12, read_font_settings));
    LW_TRY(out.locale, f.or_default("locale", 13, read_string, std::string()));
    LW_TRY(out.thread_messages, f.or_default("thread_messages", 14, read_bool, false));
    return out;
}

void to_json(json& out, const WindowSize& value) {
    out = json::object();
    out["width"] = value.width;
    out["height"] = value.height;
}

void to_json(json& out, const WindowPosition& value) {
    out = json::object();
    out["x"] = value.x;
    out["y"] = value.y;
    out["width"] = value.width;
    out["height"] = value.height;
}

void to_json(json& out, const ClassicMailboxWindow& value) {
    out = json::object();
    out["id"] = value.id;
    out["mailbox_id"] = value.mailbox_id;
    out["mailbox_name"] = value.mailbox_name;
    out["is_expanded"] = value.is_expanded;
}

void to_json(json& out, const FontSettings& value) {
    out = json::object();
    out["font_family"] = value.font_family;
    out["font_size"] = value.font_size;
}

void to_json(json& out, const UiPreferences& value) {
    auto same = [](const auto& v) { return json(v); };
    out = json::object();
    out["layout_mode"] = value.layout_mode;
    out["theme"] = value.theme;
    out["composition_mode"] = value.composition_mode;
    if (value.compose_window_mode) out["compose_window_mode"] = *value.compose_window_mode;
    if (value.compose_window_size) out["compose_window_size"] = *value.compose_window_size;
    out["sidebar_collapsed"] = value.sidebar_collapsed;
    out["preview_pane_visible"] = value.preview_pane_visible;
    out["classic_window_positions"] = map_to_json(value.classic_window_positions, same);
    if (value.classic_window_expanded_heights)
        out["classic_window_expanded_heights"] = map_to_json(*value.classic_window_expanded_heights, same);
    if (value.classic_window_expanded)
        out["classic_window_expanded"] = map_to_json(*value.classic_window_expanded, same);
    if (value.classic_open_mailboxes) out["classic_open_mailboxes"] = *value.classic_open_mailboxes;
    out["pane_sizes"] = map_to_json(value.pane_sizes, same);
    if (value.font_settings) out["font_settings"] = *value.font_settings;
    out["locale"] = value.locale;
    out["thread_messages"] = value.thread_messages;
}

}  // namespace lw::storage::config
