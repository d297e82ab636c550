#include "context/app_context.hpp"

#include <algorithm>

namespace lw::context {

bool label_matches(std::string_view pattern, std::string_view label) {
    // Greedy wildcard match with backtracking to the last "*".
    size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool Capability::covers_window(std::string_view label) const {
    return std::any_of(window_patterns.begin(), window_patterns.end(),
                       [&](const std::string& pattern) { return label_matches(pattern, label); });
}

bool Capability::grants(std::string_view family, std::string_view operation) const {
    for (const std::string& entry : operations) {
        size_t bar = entry.find('|');
        if (std::string_view(entry).substr(0, bar) == family && std::string_view(entry).substr(bar + 1) == operation)
            return true;
    }
    return false;
}

bool AppContext::allows(std::string_view label, std::string_view family, std::string_view operation) const {
    return std::any_of(capabilities.begin(), capabilities.end(), [&](const Capability& capability) {
        return capability.covers_window(label) && capability.grants(family, operation);
    });
}

Capability default_capability() {
    Capability capability;
    capability.identifier = "default";
    capability.window_patterns = {"compose", "compose-*", "main", "message-*", "search", "settings", "source-*"};
    auto add = [&](std::string_view family, std::initializer_list<std::string_view> operations) {
        for (std::string_view operation : operations)
            capability.operations.push_back(std::string(family) + "|" + std::string(operation));
    };
    add("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                "supports_multiple_windows", "version", "shell_version"});
    add("dialog", {"message", "open", "save"});
    add("event", {"emit", "emit_to", "listen", "unlisten"});
    add("image", {"from_bytes", "from_path", "new", "rgba", "size"});
    add("menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                 "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                 "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                 "set_text", "text"});
    add("notification", {"is_permission_granted"});
    add("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                 "resolve_directory"});
    add("resources", {"close"});
    add("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                 "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                 "set_visible"});
    add("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
    add("window", {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "destroy",
                   "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                   "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
                   "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
                   "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
                   "scene_identifier", "set_title", "theme", "title"});
    return capability;
}

AppContext build_context() {
    AppContext context;
    context.identity = Identity{
        .product_name = "Larkwhistle",
        .version = "1.0.1",
        .version_major = 1,
        .version_minor = 0,
        .version_patch = 1,
        .identifier = "org.larkwhistle.larkwhistle",
        .authors = "Larkwhistle Team",
        .description = "A modern e-mail client for the Linux desktop",
        .package_name = "larkwhistle",
    };
    context.windows.push_back(WindowConfig{
        .label = "main",
        .page = "index.html",
        .title = "Larkwhistle",
        .width = 1200,
        .height = 800,
        .min_width = 800,
        .min_height = 600,
    });
    context.content_security_policy = std::string(kContentSecurityPolicy);
    context.capabilities.push_back(default_capability());
    context.assets = std::make_shared<EmbeddedAssets>();
    return context;
}

}  // namespace lw::context
