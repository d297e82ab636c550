// The interface preferences kept in the `ui` table of config.toml. The store
// checks none of the values: it keeps what the interface sends.
#pragma once

#include "storage/config/record_form.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lw::storage::config {

// The size of a standalone compose window.
struct WindowSize {
    uint32_t width = 0;
    uint32_t height = 0;
    friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

template <>
inline constexpr auto fields_of<WindowSize> = record("WindowSize",
    required("width", &WindowSize::width),
    required("height", &WindowSize::height));

// The place and size of one window of the classic layout.
struct WindowPosition {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
};

template <>
inline constexpr auto fields_of<WindowPosition> = record("WindowPosition",
    required("x", &WindowPosition::x),
    required("y", &WindowPosition::y),
    required("width", &WindowPosition::width),
    required("height", &WindowPosition::height));

// One mailbox window open in the classic layout.
struct ClassicMailboxWindow {
    std::string id;
    std::string mailbox_id;  // "<accountId>:<path>"
    std::string mailbox_name;
    bool is_expanded = false;
    friend bool operator==(const ClassicMailboxWindow&, const ClassicMailboxWindow&) = default;
};

template <>
inline constexpr auto fields_of<ClassicMailboxWindow> = record("ClassicMailboxWindow",
    required("id", &ClassicMailboxWindow::id),
    required("mailbox_id", &ClassicMailboxWindow::mailbox_id).front("mailboxId"),
    required("mailbox_name", &ClassicMailboxWindow::mailbox_name).front("mailboxName"),
    required("is_expanded", &ClassicMailboxWindow::is_expanded).front("isExpanded"));

struct FontSettings {
    std::string font_family;
    std::string font_size;
    friend bool operator==(const FontSettings&, const FontSettings&) = default;
};

template <>
inline constexpr auto fields_of<FontSettings> = record("FontSettings",
    required("font_family", &FontSettings::font_family).front("fontFamily"),
    required("font_size", &FontSettings::font_size).front("fontSize"));

inline std::string default_layout_mode() { return "modern"; }
inline std::string default_theme() { return "system"; }
inline std::string default_composition_mode() { return "markdown"; }

// A default-built record is the one used when the `ui` table or the whole
// file is missing.
struct UiPreferences {
    std::string layout_mode = default_layout_mode();
    std::string theme = default_theme();
    std::string composition_mode = default_composition_mode();
    std::optional<std::string> compose_window_mode = "standalone";
    std::optional<WindowSize> compose_window_size = WindowSize{700, 600};
    bool sidebar_collapsed = false;
    bool preview_pane_visible = true;
    // Keyed by window: "mailbox", "messageView", "mailbox:<mailbox id>".
    std::map<std::string, WindowPosition> classic_window_positions;
    std::optional<std::map<std::string, uint32_t>> classic_window_expanded_heights;
    std::optional<std::map<std::string, bool>> classic_window_expanded;
    std::optional<std::vector<ClassicMailboxWindow>> classic_open_mailboxes;
    std::map<std::string, double> pane_sizes;
    std::optional<FontSettings> font_settings;
    std::string locale;  // empty: no language chosen
    bool thread_messages = false;

    static UiPreferences defaults() { return {}; }
    friend bool operator==(const UiPreferences&, const UiPreferences&) = default;
};

// The `ui` table. A present table without `compose_window_mode` or
// `compose_window_size` has neither: both are optional, though a
// default-built record (no `ui` table at all) has them. The front end
// exchanges the record under camelCase keys (front_form.hpp) and must send
// the first six it has always had; the later ones may be left out.
template <>
inline constexpr auto fields_of<UiPreferences> = record("UiPreferences",
    defaulted("layout_mode", &UiPreferences::layout_mode).front("layoutMode", true),
    defaulted("theme", &UiPreferences::theme).front("theme", true),
    defaulted("composition_mode", &UiPreferences::composition_mode).front("compositionMode", true),
    optional("compose_window_mode", &UiPreferences::compose_window_mode).front("composeWindowMode"),
    optional("compose_window_size", &UiPreferences::compose_window_size).front("composeWindowSize"),
    defaulted("sidebar_collapsed", &UiPreferences::sidebar_collapsed).front("sidebarCollapsed", true),
    defaulted("preview_pane_visible", &UiPreferences::preview_pane_visible).front("previewPaneVisible", true),
    defaulted("classic_window_positions", &UiPreferences::classic_window_positions).front("classicWindowPositions", true),
    optional("classic_window_expanded_heights", &UiPreferences::classic_window_expanded_heights)
        .front("classicWindowExpandedHeights"),
    optional("classic_window_expanded", &UiPreferences::classic_window_expanded).front("classicWindowExpanded"),
    optional("classic_open_mailboxes", &UiPreferences::classic_open_mailboxes).front("classicOpenMailboxes"),
    defaulted("pane_sizes", &UiPreferences::pane_sizes).front("paneSizes"),
    optional("font_settings", &UiPreferences::font_settings).front("fontSettings"),
    defaulted("locale", &UiPreferences::locale),
    defaulted("thread_messages", &UiPreferences::thread_messages).front("threadMessages"));

}  // namespace lw::storage::config
