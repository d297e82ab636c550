/*
 * Converts the UI preferences to and from a JSON record and applies partial changes to them.
 * to_json writes a full record, putting a default, an empty container or null where an optional
 * field is unset. from_json checks a record key by key through small typed readers, and the first
 * error ends the read. merged joins the two: it turns the stored preferences into a record,
 * overlays the changed keys and reads the result back, so a change passes the same checks as a
 * whole record. No state is kept between calls, and the inputs are left as they were.
 */
#include "ui_preferences.hpp"

#include <cmath>
#include <limits>

namespace lw::ui_preferences {
namespace {

using storage::config::ClassicMailboxWindow;
using storage::config::FontSettings;
using storage::config::UiPreferences;
using storage::config::WindowPosition;
using storage::config::WindowSize;

// The keys of the record, in the order they are written.
constexpr const char* kKeys[] = {"layoutMode",
                                 "theme",
                                 "compositionMode",
                                 "composeWindowMode",
                                 "composeWindowSize",
                                 "sidebarCollapsed",
                                 "previewPaneVisible",
                                 "classicWindowPositions",
                                 "classicWindowExpandedHeights",
                                 "classicWindowExpanded",
                                 "classicOpenMailboxes",
                                 "paneSizes",
                                 "fontSettings",
                                 "locale",
                                 "threadMessages"};

const char* type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "a sequence";
        case Json::value_t::object: return "a map";
        case Json::value_t::number_float: return "a floating point number";
        // The JSON library keeps signed and unsigned integers as two separate types; both end up
        // here.
        default: return "an integer";
    }
}

Error type_error(const Json& value, std::string_view expected) {
    return Error::format("invalid type: {}, expected {}", type_name(value), expected);
}

Error missing(std::string_view key) { return Error::format("missing field `{}`", key); }

Result<std::string> read_string(const Json& value) {
    if (!value.is_string()) return type_error(value, "a string");
    return value.get<std::string>();
}

Result<bool> read_bool(const Json& value) {
    if (!value.is_boolean()) return type_error(value, "a boolean");
    return value.get<bool>();
}

// Reads a JSON integer into T, checking the range before the cast so that nothing wraps: as
// uint32_t, 4294967296 is an error instead of 0. A number stored as floating point is refused,
// even a whole one such as 700.0.
template <typename T>
Result<T> read_integer(const Json& value) {
    if (!value.is_number_integer()) return type_error(value, "an integer");
    // Parsed non-negative numbers are held as unsigned. They are compared as uint64_t, since the
    // largest of them do not fit int64_t.
    if (value.is_number_unsigned()) {
        auto number = value.get<uint64_t>();
        if (number > uint64_t(std::numeric_limits<T>::max()))
            return Error::format("invalid value: integer `{}`, expected {}", number,
                                 std::is_signed_v<T> ? "i32" : "u32");
        return T(number);
    }
    // Reached by negative numbers, and also by positive ones that to_json stored from a signed
    // field such as a window's x, so both bounds are needed. -5 passes as int32_t and fails as
    // uint32_t, whose minimum is 0.
    auto number = value.get<int64_t>();
    if (number < int64_t(std::numeric_limits<T>::min()) || number > int64_t(std::numeric_limits<T>::max()))
        return Error::format("invalid value: integer `{}`, expected {}", number, std::is_signed_v<T> ? "i32" : "u32");
    return T(number);
}

// Integers are accepted too, so 240 reads as 240.0. Null is not a number and gives an error, which
// matters for the pane sizes that to_json writes as null.
Result<double> read_double(const Json& value) {
    if (!value.is_number()) return type_error(value, "f64");
    return value.get<double>();
}

// A required key of a nested record.
Result<const Json*> field(const Json& object, const char* key) {
    // The result points into `object` and is valid only while that object lives unchanged. A key
    // that is present with null counts as found; the reader applied to it then reports the wrong
    // type.
    auto it = object.find(key);
    if (it == object.end()) return missing(key);
    return &*it;
}

Result<WindowSize> read_size(const Json& value) {
    if (!value.is_object()) return type_error(value, "struct WindowSize");
    // Both keys are looked up before either value is read, so a missing height is reported ahead
    // of a width of the wrong type. The other nested readers keep the same order.
    LW_TRY(const Json* width, field(value, "width"));
    LW_TRY(const Json* height, field(value, "height"));
    WindowSize out;
    LW_TRY(out.width, read_integer<uint32_t>(*width));
    LW_TRY(out.height, read_integer<uint32_t>(*height));
    return out;
}

Result<WindowPosition> read_position(const Json& value) {
    if (!value.is_object()) return type_error(value, "struct WindowPosition");
    WindowPosition out;
    LW_TRY(const Json* x, field(value, "x"));
    LW_TRY(const Json* y, field(value, "y"));
    LW_TRY(const Json* width, field(value, "width"));
    LW_TRY(const Json* height, field(value, "height"));
    LW_TRY(out.x, read_integer<int32_t>(*x));
    LW_TRY(out.y, read_integer<int32_t>(*y));
    LW_TRY(out.width, read_integer<uint32_t>(*width));
    LW_TRY(out.height, read_integer<uint32_t>(*height));
    return out;
}

Result<ClassicMailboxWindow> read_mailbox_window(const Json& value) {
    if (!value.is_object()) return type_error(value, "struct ClassicMailboxWindow");
    ClassicMailboxWindow out;
    LW_TRY(const Json* id, field(value, "id"));
    LW_TRY(const Json* mailbox_id, field(value, "mailboxId"));
    LW_TRY(const Json* mailbox_name, field(value, "mailboxName"));
    LW_TRY(const Json* expanded, field(value, "isExpanded"));
    LW_TRY(out.id, read_string(*id));
    LW_TRY(out.mailbox_id, read_string(*mailbox_id));
    LW_TRY(out.mailbox_name, read_string(*mailbox_name));
    LW_TRY(out.is_expanded, read_bool(*expanded));
    return out;
}

Result<FontSettings> read_fonts(const Json& value) {
    if (!value.is_object()) return type_error(value, "struct FontSettings");
    FontSettings out;
    LW_TRY(const Json* family, field(value, "fontFamily"));
    LW_TRY(const Json* size, field(value, "fontSize"));
    LW_TRY(out.font_family, read_string(*family));
    LW_TRY(out.font_size, read_string(*size));
    return out;
}

// Reads an object with arbitrary keys, passing each value to `read`. One bad entry fails the whole
// map, so no partly filled map is returned; an empty object gives an empty map.
template <typename T, typename Read>
Result<std::map<std::string, T>> read_map(const Json& value, Read read) {
    if (!value.is_object()) return type_error(value, "a map");
    std::map<std::string, T> out;
    for (const auto& [key, entry] : value.items()) {
        LW_TRY(T item, read(entry));
        out.emplace(key, std::move(item));
    }
    return out;
}

Json size_json(const WindowSize& size) { return Json{{"width", size.width}, {"height", size.height}}; }

}  // namespace

// Writes each name in kKeys, whether or not its field is set. merged relies on this: from_json
// must find its required keys in the record even when the change names only one key.
Json to_json(const UiPreferences& stored) {
    Json out = Json::object();
    out["layoutMode"] = stored.layout_mode;
    out["theme"] = stored.theme;
    out["compositionMode"] = stored.composition_mode;
    // The fallbacks here and on the next line are repeated in from_json for absent keys. Keep both
    // places equal, or an unset field and an absent key would come to mean different things.
    out["composeWindowMode"] = stored.compose_window_mode.value_or("standalone");
    out["composeWindowSize"] = size_json(stored.compose_window_size.value_or(WindowSize{700, 600}));
    out["sidebarCollapsed"] = stored.sidebar_collapsed;
    out["previewPaneVisible"] = stored.preview_pane_visible;
    Json positions = Json::object();
    for (const auto& [key, p] : stored.classic_window_positions)
        positions[key] = Json{{"x", p.x}, {"y", p.y}, {"width", p.width}, {"height", p.height}};
    out["classicWindowPositions"] = std::move(positions);
    Json heights = Json::object();
    // An unset map is written as {}, which from_json reads back as a map that is set but empty.
    if (stored.classic_window_expanded_heights)
        for (const auto& [key, height] : *stored.classic_window_expanded_heights) heights[key] = height;
    out["classicWindowExpandedHeights"] = std::move(heights);
    Json expanded = Json::object();
    if (stored.classic_window_expanded)
        for (const auto& [key, flag] : *stored.classic_window_expanded) expanded[key] = flag;
    out["classicWindowExpanded"] = std::move(expanded);
    Json mailboxes = Json::array();
    // Unset and empty lists both become [], and from_json turns [] into unset.
    if (stored.classic_open_mailboxes)
        for (const ClassicMailboxWindow& w : *stored.classic_open_mailboxes)
            mailboxes.push_back(Json{{"id", w.id},
                                     {"mailboxId", w.mailbox_id},
                                     {"mailboxName", w.mailbox_name},
                                     {"isExpanded", w.is_expanded}});
    out["classicOpenMailboxes"] = std::move(mailboxes);
    Json panes = Json::object();
    // JSON has no NaN or infinity, so such a size becomes null while 240.5 stays a number.
    // read_double refuses that null, so a record holding one does not pass from_json; merged works
    // around this.
    for (const auto& [key, size] : stored.pane_sizes) panes[key] = std::isfinite(size) ? Json(size) : Json();
    out["paneSizes"] = std::move(panes);
    out["fontSettings"] = stored.font_settings ? Json{{"fontFamily", stored.font_settings->font_family},
                                                      {"fontSize", stored.font_settings->font_size}}
                                               : Json();
    out["locale"] = stored.locale;
    out["threadMessages"] = stored.thread_messages;
    return out;
}

// Six keys must be present: layoutMode, theme, compositionMode, sidebarCollapsed,
// previewPaneVisible and classicWindowPositions. The others may be absent, but when present they
// must have the right type. Unknown keys are ignored.
Result<UiPreferences> from_json(const Json& record) {
    if (!record.is_object()) return type_error(record, "struct UiPreferences");
    // Gives null for an absent key, but a valid pointer for a key whose value is JSON null. Only
    // fontSettings treats the two alike.
    auto at = [&](const char* key) -> const Json* {
        auto it = record.find(key);
        return it == record.end() ? nullptr : &*it;
    };
    auto required = [&](const char* key) -> Result<const Json*> {
        if (const Json* value = at(key)) return value;
        return missing(key);
    };
    UiPreferences out;
    LW_TRY(const Json* layout, required("layoutMode"));
    LW_TRY(out.layout_mode, read_string(*layout));
    LW_TRY(const Json* theme, required("theme"));
    LW_TRY(out.theme, read_string(*theme));
    LW_TRY(const Json* composition, required("compositionMode"));
    LW_TRY(out.composition_mode, read_string(*composition));
    if (const Json* mode = at("composeWindowMode")) {
        LW_TRY(out.compose_window_mode, read_string(*mode));
    } else {
        out.compose_window_mode = "standalone";
    }
    if (const Json* size = at("composeWindowSize")) {
        LW_TRY(out.compose_window_size, read_size(*size));
    } else {
        out.compose_window_size = WindowSize{700, 600};
    }
    LW_TRY(const Json* sidebar, required("sidebarCollapsed"));
    LW_TRY(out.sidebar_collapsed, read_bool(*sidebar));
    LW_TRY(const Json* preview, required("previewPaneVisible"));
    LW_TRY(out.preview_pane_visible, read_bool(*preview));
    LW_TRY(const Json* positions, required("classicWindowPositions"));
    LW_TRY(out.classic_window_positions, read_map<WindowPosition>(*positions, read_position));
    // Set to an empty map first, so that an absent key gives the same result as {}. The expanded
    // flags below do likewise.
    out.classic_window_expanded_heights.emplace();
    if (const Json* heights = at("classicWindowExpandedHeights")) {
        LW_TRY(out.classic_window_expanded_heights, read_map<uint32_t>(*heights, read_integer<uint32_t>));
    }
    out.classic_window_expanded.emplace();
    if (const Json* expanded = at("classicWindowExpanded")) {
        LW_TRY(out.classic_window_expanded, read_map<bool>(*expanded, read_bool));
    }
    out.classic_open_mailboxes.reset();
    if (const Json* list = at("classicOpenMailboxes")) {
        if (!list->is_array()) return type_error(*list, "a sequence");
        std::vector<ClassicMailboxWindow> windows;
        for (const Json& entry : *list) {
            LW_TRY(ClassicMailboxWindow window, read_mailbox_window(entry));
            windows.push_back(std::move(window));
        }
        // An empty list leaves the field unset, so "no open mailboxes" has a single form in the
        // result.
        if (!windows.empty()) out.classic_open_mailboxes = std::move(windows);
    }
    // With the key absent, the pane sizes keep what a new UiPreferences holds; the same goes for
    // locale and threadMessages below.
    if (const Json* panes = at("paneSizes")) {
        LW_TRY(out.pane_sizes, read_map<double>(*panes, read_double));
    }
    out.font_settings.reset();
    // Null is how to_json writes unset fonts, so it is accepted here and means the same as an
    // absent key.
    if (const Json* fonts = at("fontSettings"); fonts && !fonts->is_null()) {
        LW_TRY(out.font_settings, read_fonts(*fonts));
    }
    if (const Json* locale = at("locale")) {
        LW_TRY(out.locale, read_string(*locale));
    }
    if (const Json* thread = at("threadMessages")) {
        LW_TRY(out.thread_messages, read_bool(*thread));
    }
    return out;
}

// Returns a new set of preferences, or an error with `stored` untouched. Keys are replaced whole,
// not merged inside: a composeWindowSize of {"width": 800} fails for lack of a height instead of
// keeping the stored one. A null fontSettings clears the fonts, while a null theme is a type
// error. Optional fields unset in `stored` may come back as defaults, such as "standalone" for the
// compose window mode.
Result<UiPreferences> merged(const UiPreferences& stored, const Json& changes) {
    if (!changes.is_object()) return type_error(changes, "struct UiPreferences");
    Json record = to_json(stored);
    // Going through kKeys rather than through `changes` drops unknown keys. A new preference must
    // be listed there, or changes to it are silently ignored.
    for (const char* key : kKeys)
        if (auto it = changes.find(key); it != changes.end()) record[key] = *it;
    // A stored pane size that is not a finite number (a hand-edited file)
    // travels as null; it stays as stored unless the change replaces it.
    const bool panes_given = changes.contains("paneSizes");
    // An empty map stands in for the stored sizes, because one null among them would make
    // from_json fail and block even a change of theme. The real sizes, non-finite ones included,
    // are copied back after the read.
    if (!panes_given) record["paneSizes"] = Json::object();
    LW_TRY(UiPreferences out, from_json(record));
    if (!panes_given) out.pane_sizes = stored.pane_sizes;
    return out;
}

}  // namespace lw::ui_preferences
