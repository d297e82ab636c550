// The desktop's look as the front end follows it: dark preference, accent
// colour, the GTK theme's window colours and the desktop environment. Every
// source is optional and nothing is cached; a call asks the desktop again.
#pragma once

#include "app_handle.hpp"
#include "storage/config/fields.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::system_theme {

struct SystemTheme {
    bool is_dark = false;
    std::optional<std::string> accent_color;
    std::optional<std::string> background_color;
    std::optional<std::string> text_color;
    std::optional<std::string> desktop_environment;
};

// What the detection reads of the desktop; tests give their own.
struct Desktop {
    // A program found on the search path, run to its end: its standard
    // output and whether it ended with status 0; nothing when it could not start.
    struct Ran {
        std::string output;
        bool success = false;
    };
    std::function<std::optional<Ran>(const std::vector<std::string>& argv)> run;
    std::function<std::optional<std::string>(const std::string& name)> env;
    std::function<std::optional<std::string>(const std::string& path)> read_file;

    static Desktop real();
};

SystemTheme detect(const Desktop& desktop);
std::optional<std::string> detect_accent_color(const Desktop& desktop);

// One named colour of a GTK style sheet ("@define-color name value;").
std::optional<std::string> extract_gtk_color(std::string_view css, std::string_view key);
// One component of "rgb(...)": 0..255, or a percentage.
std::optional<int> parse_color_component(std::string_view text);
// The first run of three numbers within 0..1 in the portal's answer.
std::optional<std::string> portal_accent(std::string_view output);
// The selection colour of KDE's kdeglobals.
std::optional<std::string> kde_accent(std::string_view kdeglobals);
std::string gnome_accent(std::string_view name);
std::string mint_accent(std::string_view name);
std::optional<std::string> theme_name_accent(std::string_view lowered_name);

}  // namespace lw::system_theme

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<system_theme::SystemTheme> = record("SystemTheme",
    required("isDark", &system_theme::SystemTheme::is_dark),
    optional("accentColor", &system_theme::SystemTheme::accent_color),
    optional("backgroundColor", &system_theme::SystemTheme::background_color),
    optional("textColor", &system_theme::SystemTheme::text_color),
    optional("desktopEnvironment", &system_theme::SystemTheme::desktop_environment));

}  // namespace lw::storage::config
