#include "shell/window_state.hpp"
#include "json_text.hpp"

#include "base/log.hpp"
#include "files.hpp"

#include <nlohmann/json.hpp>

namespace lw::shell {
namespace {
constexpr std::string_view log_target = "larkwhistle_lib::shell";
}

WindowStates load_window_states(const std::filesystem::path& file) {
    WindowStates states;
    Result<std::string> text = files::read_file(file);
    if (!text.ok()) return states;
    nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
    if (!document.is_object()) {
        LW_WARN("Ignoring unreadable window state in {}", file.string());
        return states;
    }
    for (const auto& item : document.items()) {
        const std::string& label = item.key();
        const nlohmann::json& entry = item.value();
        if (!entry.is_object()) continue;
        auto number = [&](const char* key) -> std::optional<int> {
            auto it = entry.find(key);
            if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
            return it->get<int>();
        };
        auto flag = [&](const char* key, bool fallback) {
            auto it = entry.find(key);
            return it != entry.end() && it->is_boolean() ? it->get<bool>() : fallback;
        };
        auto width = number("width"), height = number("height");
        if (!width || !height || *width <= 0 || *height <= 0) continue;
        states[label] = WindowGeometry{number("x"), number("y"), *width, *height, flag("maximized", false),
                                       flag("fullscreen", false), flag("visible", true), flag("decorated", true)};
    }
    return states;
}

Result<void> save_window_states(const std::filesystem::path& file, const WindowStates& states) {
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    for (const auto& [label, geometry] : states) {
        nlohmann::ordered_json entry;
        if (geometry.x) entry["x"] = *geometry.x;
        if (geometry.y) entry["y"] = *geometry.y;
        entry["width"] = geometry.width;
        entry["height"] = geometry.height;
        entry["maximized"] = geometry.maximized;
        entry["fullscreen"] = geometry.fullscreen;
        entry["visible"] = geometry.visible;
        entry["decorated"] = geometry.decorated;
        document[label] = std::move(entry);
    }
    return files::write_atomic(file, json_text(document, 2) + "\n").context("Failed to save the window state");
}

}  // namespace lw::shell
