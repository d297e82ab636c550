// The interface preferences kept in the `ui` table of config.toml. The store
// checks none of the values: it keeps what the interface sends.
#pragma once

#include "storage/config/form.hpp"

#include <nlohmann/json.hpp>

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

// The place and size of one window of the classic layout.
struct WindowPosition {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
};

// One mailbox window open in the classic layout.
struct ClassicMailboxWindow {
    std::string id;
    std::string mailbox_id;  // "<accountId>:<path>"
    std::string mailbox_name;
    bool is_expanded = false;
    friend bool operator==(const ClassicMailboxWindow&, const ClassicMailboxWindow&) = default;
};

struct FontSettings {
    std::string font_family;
    std::string font_size;
    friend bool operator==(const FontSettings&, const FontSettings&) = default;
};

inline std::string default_layout_mode() { return "modern"; }
inline std::string default_theme() { return "system"; }
inline std::string default_composition_mode() { return "markdown"; }

// A default-built record is the one used when the `ui` table or the whole
// file is missing. A present table that lacks `compose_window_mode` or
// `compose_window_size` reads as having neither (see the reader).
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

// The stored form (snake_case keys, absent optionals left out), as the TOML
// writer takes it.
Form form_of(const WindowSize& value);
Form form_of(const WindowPosition& value);
Form form_of(const ClassicMailboxWindow& value);
Form form_of(const FontSettings& value);
Form form_of(const UiPreferences& value);

}  // namespace lw::storage::config
