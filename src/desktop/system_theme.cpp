/*
 * Works out dark mode, accent colour and window colours from external programs, environment
 * variables and theme files, moving on when a source gives nothing usable. detect starts the known
 * programs together and wraps the given Desktop so that later steps read the stored answers.
 * detect_accent_color then tries its sources in a fixed order, and the first colour found wins.
 * The parsers work on text alone; contact with the system goes through the three functions of
 * Desktop, which Desktop::real fills in.
 */
#include "desktop/system_theme.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "desktop/child_process.hpp"
#include "utf8.hpp"

#include <glib.h>

#include <charconv>
#include <future>
#include <map>
#include <memory>
#include <cmath>
#include <fstream>
#include <sstream>

namespace lw::system_theme {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::system_theme";
// A desktop program that has not answered by then never will in time to
// matter; the next one is asked instead.
constexpr std::chrono::milliseconds kProgramLimit{2000};

// Each channel must be within 0..255 to take exactly two digits: (53, 132, 228) gives "#3584e4".
std::string hex(int r, int g, int b) { return fmt::format("#{:02x}{:02x}{:02x}", r, g, b); }

// A whole number 0..255: digits with an optional leading "+".
std::optional<int> byte_value(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    // Three digits at most keeps the conversion from overflowing. Leading zeros count, so "+255"
    // gives 255 but "0255" is refused.
    if (text.size() > 3) return std::nullopt;
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > 255) return std::nullopt;
    return value;
}

std::optional<double> read_double(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // strtod needs a terminating null, which a string_view does not promise.
    std::string owned(text);
    char* end = nullptr;
    double value = std::strtod(owned.c_str(), &end);
    // The whole text must be consumed, so "0.5x" is refused. NaN is refused too, since clamping
    // cannot bring it into range and converting it to int is undefined.
    if (end != owned.c_str() + owned.size() || std::isnan(value)) return std::nullopt;
    return value;
}

// Values out of range are limited, not refused; halves round away from zero, so 127.5 becomes 128.
int scaled(double value) { return int(std::clamp(std::round(value), 0.0, 255.0)); }

// The output of a gsettings value: white space, then single quotes, removed.
std::string unquote(std::string_view text) {
    // The trim has to come first: in "'Mint-Y'" followed by a newline, the closing quote is not at
    // the end until the newline is gone.
    text = ascii::trim(text);
    while (text.starts_with('\'')) text.remove_prefix(1);
    while (text.ends_with('\'')) text.remove_suffix(1);
    return std::string(ascii::trim(text));
}

std::vector<std::string> style_sheets(const std::string& home, const std::string& theme) {
    // The order is a preference: GTK 3 before GTK 4, and for each the home directory before
    // /usr/share. Callers stop at the first sheet that gives them what they need.
    return {fmt::format("{}/.themes/{}/gtk-3.0/gtk.css", home, theme),
            fmt::format("{}/.local/share/themes/{}/gtk-3.0/gtk.css", home, theme),
            fmt::format("/usr/share/themes/{}/gtk-3.0/gtk.css", theme),
            fmt::format("{}/.themes/{}/gtk-4.0/gtk.css", home, theme),
            fmt::format("/usr/share/themes/{}/gtk-4.0/gtk.css", theme)};
}

// The output of a program, or nothing when it could not start or, when
// `need_success`, did not end with status 0.
std::optional<std::string> output_of(const Desktop& desktop, const std::vector<std::string>& argv, bool need_success) {
    auto ran = desktop.run(argv);
    if (!ran || (need_success && !ran->success)) return std::nullopt;
    return std::move(ran->output);
}

const std::vector<std::string> kGnomeTheme = {"gsettings", "get", "org.gnome.desktop.interface", "gtk-theme"};
const std::vector<std::string> kCinnamonTheme = {"gsettings", "get", "org.cinnamon.desktop.interface", "gtk-theme"};
const std::vector<std::string> kColorScheme = {"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"};
const std::vector<std::string> kCinnamonAccent = {"gsettings", "get", "org.cinnamon.desktop.interface", "accent-color"};
const std::vector<std::string> kGnomeAccent = {"gsettings", "get", "org.gnome.desktop.interface", "accent-color"};
const std::vector<std::string> kPortalAccent = {"gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop",
                                                "--object-path", "/org/freedesktop/portal/desktop", "--method",
                                                "org.freedesktop.portal.Settings.Read", "org.freedesktop.appearance",
                                                "accent-color"};
// detect starts these ahead of time and uses the argument lists as keys for the answers. A command
// missing here would still work, but would run only when it is asked for.
const std::vector<std::vector<std::string>> kAllPrograms = {kColorScheme,    kGnomeTheme,  kCinnamonTheme,
                                                            kCinnamonAccent, kGnomeAccent, kPortalAccent};

// The flag only changes which desktop is asked first. The second is asked when the first command
// fails, not when it succeeds with an empty name, which is returned as an empty string.
std::optional<std::string> theme_name(const Desktop& desktop, bool cinnamon_first) {
    const auto& first = cinnamon_first ? kCinnamonTheme : kGnomeTheme;
    const auto& second = cinnamon_first ? kGnomeTheme : kCinnamonTheme;
    auto output = output_of(desktop, first, true);
    if (!output) output = output_of(desktop, second, true);
    if (!output) return std::nullopt;
    return unquote(*output);
}

}  // namespace

std::optional<int> parse_color_component(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.ends_with('%')) {
        while (text.ends_with('%')) text.remove_suffix(1);
        auto value = read_double(text);
        if (!value) return std::nullopt;
        // One percent is 2.55 steps, so "20%" gives 51. A percentage beyond the range is limited,
        // so "120%" gives 255, whereas a plain "300" is refused.
        return scaled(*value * 2.55);
    }
    return byte_value(text);
}

// Goes through the sheet line by line and returns the first matching definition it can read; an
// unreadable one does not end the search. For the key "theme_bg_color", the line "@define-color
// theme_bg_color rgb(20%, 51, 0);" leaves "rgb(20%, 51, 0)" and gives "#333300".
std::optional<std::string> extract_gtk_color(std::string_view css, std::string_view key) {
    size_t start = 0;
    while (start <= css.size()) {
        size_t end = css.find('\n', start);
        std::string_view line = css.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // After the last line the start is set past the end, which ends the loop; a last line
        // without a newline is still read.
        start = end == std::string_view::npos ? css.size() + 1 : end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = ascii::trim(line);
        if (line.find("@define-color") == std::string_view::npos) continue;
        size_t at = line.find(key);
        if (at == std::string_view::npos) continue;
        std::string_view value = ascii::trim(line.substr(at + key.size()));
        while (value.ends_with(';')) value.remove_suffix(1);
        value = ascii::trim(value);
        if (value.empty()) continue;
        // Returned as written, so the number of digits and their case follow the style sheet.
        if (value.starts_with('#')) return std::string(value);
        // Other forms, such as a reference to another named colour or "rgba(...)", are skipped in
        // favour of a later line.
        if (!value.starts_with("rgb(")) continue;
        value.remove_prefix(4);
        while (value.ends_with(')')) value.remove_suffix(1);
        std::vector<std::string_view> parts;
        size_t from = 0;
        for (;;) {
            size_t comma = value.find(',', from);
            parts.push_back(ascii::trim(value.substr(from, comma == std::string_view::npos ? std::string_view::npos
                                                                                            : comma - from)));
            if (comma == std::string_view::npos) break;
            from = comma + 1;
        }
        if (parts.size() != 3) continue;
        auto r = parse_color_component(parts[0]), g = parse_color_component(parts[1]),
             b = parse_color_component(parts[2]);
        if (r && g && b) return hex(*r, *g, *b);
    }
    return std::nullopt;
}

// Brackets and commas become spaces, so the nesting around the numbers does not matter: "(<<(0.2,
// 0.4, 0.6)>>,)" leaves three words, which scale to 51, 102 and 153 and give "#336699".
std::optional<std::string> portal_accent(std::string_view output) {
    std::string text(output);
    for (char& c : text)
        if (c == '<' || c == '>' || c == '(' || c == ')' || c == ',') c = ' ';
    std::vector<std::string> words;
    std::istringstream split(text);
    for (std::string word; split >> word;) words.push_back(word);
    // The window moves one word at a time, so words before the numbers are passed over. Adding to
    // the index, not subtracting from the size, avoids wrapping round when there are fewer than
    // three words.
    for (size_t i = 0; i + 2 < words.size(); ++i) {
        double values[3];
        bool ok = true;
        for (int k = 0; k < 3 && ok; ++k) {
            auto value = read_double(words[i + k]);
            // The portal uses numbers out of range to say that no accent is set, so they must not
            // be clamped into a colour.
            ok = value && *value >= 0.0 && *value <= 1.0;
            if (ok) values[k] = *value;
        }
        if (ok) return hex(scaled(values[0] * 255), scaled(values[1] * 255), scaled(values[2] * 255));
    }
    return std::nullopt;
}

// Follows the section headers, because KDE uses the same key in other colour sections. In the
// selection section, "BackgroundNormal=61,174,233" gives "#3daee9".
std::optional<std::string> kde_accent(std::string_view kdeglobals) {
    bool in_selection = false;
    std::istringstream lines{std::string(kdeglobals)};
    for (std::string raw; std::getline(lines, raw);) {
        std::string_view line = ascii::trim(raw);
        if (line.empty()) continue;
        if (line == "[Colors:Selection]") {
            in_selection = true;
            continue;
        }
        if (line.starts_with('[')) {
            in_selection = false;
            continue;
        }
        if (!in_selection || !line.starts_with("BackgroundNormal=")) continue;
        std::string_view value = line.substr(std::string_view("BackgroundNormal=").size());
        std::vector<std::string_view> parts;
        size_t from = 0;
        for (;;) {
            size_t comma = value.find(',', from);
            parts.push_back(value.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
            if (comma == std::string_view::npos) break;
            from = comma + 1;
        }
        // Too few parts lets the search go on, and parts after the third are ignored. Three parts
        // that are not all bytes end the search with nothing.
        if (parts.size() < 3) continue;
        auto r = byte_value(parts[0]), g = byte_value(parts[1]), b = byte_value(parts[2]);
        if (r && g && b) return hex(*r, *g, *b);
        return std::nullopt;
    }
    return std::nullopt;
}

// Matches whole lower-case names, so the caller lowers the name first. An unknown name gets the
// colour of "blue", so there is no empty result for the caller to handle.
std::string gnome_accent(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> kPalette[] = {
        {"blue", "#3584e4"},  {"teal", "#2190a4"}, {"green", "#3a944a"}, {"yellow", "#c88800"}, {"orange", "#ed5b00"},
        {"red", "#e62d42"},   {"pink", "#d56199"}, {"purple", "#9141ac"}, {"slate", "#6f8396"}};
    for (const auto& [key, colour] : kPalette)
        if (key == name) return std::string(colour);
    return "#3584e4";
}

// Like gnome_accent, but with its own palette, in which several names share a colour; an unknown
// name gets that of "aqua" and "teal".
std::string mint_accent(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> kPalette[] = {
        {"red", "#e82127"},    {"mint", "#92b372"},   {"green", "#92b372"},  {"aqua", "#1a9d9d"},
        {"teal", "#1a9d9d"},   {"blue", "#0c75de"},   {"pink", "#e54980"},   {"purple", "#8c5dd9"},
        {"orange", "#ff7139"}, {"yellow", "#c5a07c"}, {"sand", "#c5a07c"},   {"grey", "#70737a"},
        {"gray", "#70737a"}};
    for (const auto& [key, colour] : kPalette)
        if (key == name) return std::string(colour);
    return "#1a9d9d";
}

// The rules are tried in order and the first word found anywhere in the name wins. "mint-y" stands
// last because the coloured variants contain it as well: "mint-y-dark-blue" has to reach the blue
// rule and give "#0c75de", while plain "mint-y-dark" falls to the last one.
std::optional<std::string> theme_name_accent(std::string_view name) {
    static const std::pair<std::vector<std::string_view>, std::string_view> kRules[] = {
        {{"aqua", "teal"}, "#1a9d9d"}, {{"green"}, "#92b372"},          {{"blue"}, "#0c75de"},
        {{"purple"}, "#8c5dd9"},       {{"pink"}, "#e54980"},           {{"red"}, "#e82127"},
        {{"orange"}, "#ff7139"},       {{"sand", "yellow"}, "#c5a07c"}, {{"grey", "gray"}, "#70737a"},
        {{"mint-y"}, "#1a9d9d"}};
    for (const auto& [words, colour] : kRules)
        for (std::string_view word : words)
            if (name.find(word) != std::string_view::npos) return std::string(colour);
    return std::nullopt;
}

// The order is portal, GTK style sheets, KDE, Cinnamon's accent name, GNOME's accent name, and
// last a guess from the theme name. A source that answers without a readable colour is treated
// like one that did not answer.
std::optional<std::string> detect_accent_color(const Desktop& desktop) {
    if (auto output = output_of(desktop, kPortalAccent, true)) {
        LW_INFO("Portal accent-color response: {}", *output);
        if (auto colour = portal_accent(*output)) {
            LW_INFO("Detected accent from XDG portal: {}", *colour);
            return colour;
        }
    }
    // Without a home directory both the style sheets, including those under /usr/share, and the
    // KDE file are skipped.
    auto home = desktop.env("HOME");
    if (auto name = theme_name(desktop, false)) {
        LW_INFO("GTK theme: {}", *name);
        if (home) {
            for (const std::string& path : style_sheets(*home, *name)) {
                auto css = desktop.read_file(path);
                if (!css) continue;
                // The file outranks the key: the last key found in an earlier sheet wins over the
                // first key in a later one.
                for (const char* key : {"selected_bg_color", "theme_selected_bg_color", "accent_bg_color"})
                    if (auto colour = extract_gtk_color(*css, key)) {
                        LW_INFO("Detected accent from GTK CSS: {}", *colour);
                        return colour;
                    }
            }
        }
    }
    if (home)
        if (auto kde = desktop.read_file(*home + "/.config/kdeglobals"))
            if (auto colour = kde_accent(*kde)) {
                LW_INFO("Detected accent from KDE: {}", *colour);
                return colour;
            }
    if (auto output = output_of(desktop, kCinnamonAccent, true)) {
        std::string name = unquote(*output);
        // A name that is not empty ends the search here, since mint_accent has a colour for
        // unknown names too. GNOME's name and the theme name count only when this one is missing
        // or empty.
        if (!name.empty()) {
            LW_INFO("Detected Cinnamon accent color name: {}", name);
            return mint_accent(utf8::to_lower(name));
        }
    }
    if (auto output = output_of(desktop, kGnomeAccent, true)) {
        std::string name = unquote(*output);
        if (!name.empty()) {
            LW_INFO("Detected GNOME accent color name: {}", name);
            return gnome_accent(utf8::to_lower(name));
        }
    }
    // Cinnamon is asked first here, unlike above. The name is lowered because the rule words are
    // in lower case.
    if (auto name = theme_name(desktop, true)) {
        std::string lowered = utf8::to_lower(*name);
        LW_INFO("GTK theme name: {}", lowered);
        if (auto colour = theme_name_accent(lowered)) {
            LW_INFO("Detected accent from GTK theme name: {}", *colour);
            return colour;
        }
    }
    LW_INFO("No accent color detected");
    return std::nullopt;
}

SystemTheme detect(const Desktop& given) {
    // Every program the detection may ask runs once, all at the same time;
    // the steps below then read their answers.
    std::map<std::vector<std::string>, std::shared_future<std::optional<Desktop::Ran>>> answers;
    // The async policy gives each program its own thread; a deferred one would start only when its
    // answer is read. The given run function must therefore bear concurrent calls. The futures are
    // shared because the wrapper copies the map and the same answer is read several times, the
    // GNOME theme for instance.
    for (const auto& argv : kAllPrograms)
        answers.emplace(argv, std::async(std::launch::async, given.run, argv).share());
    Desktop desktop = given;
    // Only run is replaced; env and read_file stay as given. Reading an answer waits until that
    // program is done. The last copy of each future also waits for its thread, so detect does not
    // return before the started programs have finished, even when an answer was not needed.
    desktop.run = [answers, run = given.run](const std::vector<std::string>& argv) {
        if (auto it = answers.find(argv); it != answers.end()) return it->second.get();
        return run(argv);
    };
    SystemTheme theme;
    theme.desktop_environment = desktop.env("XDG_CURRENT_DESKTOP");
    // Asked only when the first variable gives nothing; one that is set but empty still counts as
    // an answer.
    if (!theme.desktop_environment) theme.desktop_environment = desktop.env("DESKTOP_SESSION");

    auto contains_dark = [](const std::optional<std::string>& text, bool lower) {
        if (!text) return false;
        return (lower ? utf8::to_lower(*text) : *text).find("dark") != std::string::npos;
    };
    // One source that mentions "dark" is enough, and the later ones are then not consulted. Theme
    // names are lowered first, so "Mint-Y-Dark" matches, while the colour scheme is searched as it
    // stands. The output counts here even when the program ended with an error.
    theme.is_dark = contains_dark(output_of(desktop, kColorScheme, false), false) ||
                    contains_dark(output_of(desktop, kGnomeTheme, false), true) ||
                    contains_dark(output_of(desktop, kCinnamonTheme, false), true) ||
                    contains_dark(desktop.env("GTK_THEME"), true);

    theme.accent_color = detect_accent_color(desktop);

    if (auto name = theme_name(desktop, false)) {
        LW_INFO("Reading colors from GTK theme: {}", *name);
        if (auto home = desktop.env("HOME")) {
            for (const std::string& path : style_sheets(*home, *name)) {
                auto css = desktop.read_file(path);
                if (!css) continue;
                std::optional<std::string> background, text;
                // Keys are listed by preference; once one has given a colour, the rest are not
                // looked up.
                for (const char* key : {"theme_bg_color", "bg_color", "window_bg_color"})
                    if (!background) background = extract_gtk_color(*css, key);
                for (const char* key : {"theme_fg_color", "fg_color", "window_fg_color"})
                    if (!text) text = extract_gtk_color(*css, key);
                // Both colours must come from the same sheet, so that text and background fit
                // together. A sheet with only one of them is passed over, and when no sheet has
                // both, the two fields stay empty.
                if (background && text) {
                    LW_INFO("Detected GTK colors: bg={}, fg={}", *background, *text);
                    theme.background_color = background;
                    theme.text_color = text;
                    break;
                }
            }
        }
    }
    return theme;
}

// The functions capture nothing, so copies of the result share no state.
Desktop Desktop::real() {
    Desktop desktop;
    desktop.run = [](const std::vector<std::string>& argv) -> std::optional<Desktop::Ran> {
        auto ran = desktop::run_child(argv, kProgramLimit);
        if (!ran) return std::nullopt;
        // Invalid bytes in the output are converted, not refused, so the parsers still get the
        // rest of the text.
        return Desktop::Ran{utf8::lossy(ran->output), ran->success};
    };
    desktop.env = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        // Unlike program output, a variable that is not valid UTF-8 counts as unset. The length -1
        // makes GLib check up to the terminating null.
        if (!value || !g_utf8_validate(value, -1, nullptr)) return std::nullopt;
        return std::string(value);
    };
    desktop.read_file = [](const std::string& path) -> std::optional<std::string> {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        // Only a read error gives nothing; an empty file gives an empty text.
        if (in.bad()) return std::nullopt;
        return text.str();
    };
    return desktop;
}

}  // namespace lw::system_theme
