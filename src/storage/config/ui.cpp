/*
 * Turns parsed nodes into the interface preferences and the preferences back into stored forms.
 * Each reader opens its node as Fields, fetches the fields by key and position, and returns at the
 * first error. The form_of overloads go the other way and add members in the order the readers
 * number them. Both halves spell out the same keys, so a renamed or added field has to be changed
 * in both, or a written value is not found on the next read.
 */
#include "storage/config/ui.hpp"

#include "storage/config/readers.hpp"

namespace lw::storage::config {
namespace {

Result<WindowSize> read_window_size(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct WindowSize"));
    WindowSize out;
    // The number is the field's place when a record is given as an array instead of a table: [700,
    // 600] reads as width 700 and height 600.
    LW_TRY(out.width, f.required("width", 0, read_u32));
    LW_TRY(out.height, f.required("height", 1, read_u32));
    return out;
}

Result<WindowPosition> read_window_position(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct WindowPosition"));
    WindowPosition out;
    // Coordinates are signed, since a window can lie left of or above the origin; the sizes below
    // are unsigned.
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
    // The default comes from the same function that initialises the struct member, so a missing
    // key and a missing table give the same value.
    LW_TRY(out.layout_mode, f.or_default("layout_mode", 0, read_string, default_layout_mode()));
    LW_TRY(out.theme, f.or_default("theme", 1, read_string, default_theme()));
    LW_TRY(out.composition_mode, f.or_default("composition_mode", 2, read_string, default_composition_mode()));
    // The result overwrites the "standalone" the struct starts with, so an absent key ends as an
    // empty optional.
    LW_TRY(out.compose_window_mode, f.optional("compose_window_mode", 3, read_string));
    LW_TRY(out.compose_window_size, f.optional("compose_window_size", 4, read_window_size));
    LW_TRY(out.sidebar_collapsed, f.or_default("sidebar_collapsed", 5, read_bool, false));
    // This literal repeats the member's initialiser in UiPreferences; change the two together.
    LW_TRY(out.preview_pane_visible, f.or_default("preview_pane_visible", 6, read_bool, true));
    // map_of turns the reader of one element into a reader of a whole map keyed by text.
    LW_TRY(out.classic_window_positions,
           f.or_default("classic_window_positions", 7, map_of<WindowPosition>(read_window_position),
                        std::map<std::string, WindowPosition>{}));
    // Kept optional, so an absent map and an empty one stay distinct; form_of below preserves the
    // difference.
    LW_TRY(out.classic_window_expanded_heights,
           f.optional("classic_window_expanded_heights", 8, map_of<uint32_t>(read_u32)));
    LW_TRY(out.classic_window_expanded, f.optional("classic_window_expanded", 9, map_of<bool>(read_bool)));
    // read_vector takes the element reader as a third argument, so the lambda gives it the
    // two-argument shape the other readers have.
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

// For an argument of this type, overload resolution prefers this plain function to the form_of
// template in record_form.hpp.
Form form_of(const WindowSize& value) {
    Form out = Form::table();
    out.add("width", value.width);
    out.add("height", value.height);
    return out;
}

Form form_of(const WindowPosition& value) {
    Form out = Form::table();
    out.add("x", value.x);
    out.add("y", value.y);
    out.add("width", value.width);
    out.add("height", value.height);
    return out;
}

Form form_of(const ClassicMailboxWindow& value) {
    Form out = Form::table();
    out.add("id", value.id);
    // Keys here are the stored spellings, not the front-end ones such as mailboxId.
    out.add("mailbox_id", value.mailbox_id);
    out.add("mailbox_name", value.mailbox_name);
    out.add("is_expanded", value.is_expanded);
    return out;
}

Form form_of(const FontSettings& value) {
    Form out = Form::table();
    out.add("font_family", value.font_family);
    out.add("font_size", value.font_size);
    return out;
}

Form form_of(const UiPreferences& value) {
    auto same = [](const auto& v) { return Form(v); };
    // An overloaded name cannot be passed as a callable by itself, so the lambda lets the
    // argument's type pick the overload.
    auto record = [](const auto& v) { return form_of(v); };
    Form out = Form::table();
    out.add("layout_mode", value.layout_mode);
    out.add("theme", value.theme);
    out.add("composition_mode", value.composition_mode);
    out.add_optional("compose_window_mode", value.compose_window_mode);
    out.add_optional("compose_window_size", value.compose_window_size);
    out.add("sidebar_collapsed", value.sidebar_collapsed);
    out.add("preview_pane_visible", value.preview_pane_visible);
    // Member order is not quite file order: the TOML writer puts tables like this one below plain
    // values such as `locale`.
    out.add("classic_window_positions", form_of_map(value.classic_window_positions, record));
    // form_of_map needs a function for the elements, so the optional is unwrapped by hand here. A
    // map that is present but empty is still added, as an empty table.
    if (value.classic_window_expanded_heights)
        out.add("classic_window_expanded_heights", form_of_map(*value.classic_window_expanded_heights, same));
    if (value.classic_window_expanded)
        out.add("classic_window_expanded", form_of_map(*value.classic_window_expanded, same));
    out.add_optional("classic_open_mailboxes", value.classic_open_mailboxes);
    out.add("pane_sizes", form_of_map(value.pane_sizes, same));
    out.add_optional("font_settings", value.font_settings);
    out.add("locale", value.locale);
    out.add("thread_messages", value.thread_messages);
    return out;
}

}  // namespace lw::storage::config
