// Reading the desktop's look: style sheets, the portal, KDE and the palettes.
#include "desktop/system_theme.hpp"
#include "storage/config/record_form.hpp"

#include <gtest/gtest.h>

#include <map>

namespace lw::system_theme {
namespace {

TEST(SystemTheme, GtkColours) {
    struct Case {
        const char* css;
        const char* key;
        std::optional<std::string> expected;
    };
    // A key is also found under its `theme_` name, as the first case shows, and a definition of
    // another colour before it is passed over. rgb() parts may be percentages or numbers: 100%,
    // 0%, 40% become 255, 0, 102, hence #ff0066. A hex value is returned as written, capitals
    // included. References to other colours, rgba(), parts out of range and lines without
    // @define-color give nullopt.
    const Case cases[] = {
        {"@define-color theme_selected_bg_color rgb(100%, 0%, 40%);", "selected_bg_color", "#ff0066"},
        {"@define-color accent_bg_color @blue_3;", "accent_bg_color", std::nullopt},
        {"@define-color theme_bg_color #FFFFFF;", "theme_bg_color", "#FFFFFF"},
        {"@define-color theme_bg_color rgba(1, 2, 3, 0.5);", "theme_bg_color", std::nullopt},
        {"  @define-color bg_color rgb(53, 132, 228);\r\n", "bg_color", "#3584e4"},
        {"@define-color fg_color rgb(-1, 2, 3);", "fg_color", std::nullopt},
        {"@define-color a @b;\n@define-color theme_fg_color #eeeeec;", "fg_color", "#eeeeec"},
        {"theme_bg_color #ffffff;", "theme_bg_color", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_gtk_color(c.css, c.key), c.expected) << c.css;
}

TEST(SystemTheme, ColourComponents) {
    // Percentages scale to 255, so 40% gives 102, and a negative one is raised to 0. Plain numbers
    // are not clamped: 256 and -1 are refused, as are empty text and a leading space.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"100%", 255}, {"-10%", 0}, {"40%", 102}, {"+12", 12}, {"255", 255}, {"256", std::nullopt},
        {"-1", std::nullopt}, {"", std::nullopt}, {" 3", std::nullopt}, {"x%", std::nullopt}};
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_color_component(text), expected) << text;
}

TEST(SystemTheme, PortalAnswer) {
    // Each fraction is scaled by 255: 0.2078, 0.5176 and 0.8941 give 53, 132 and 228, which are
    // 35, 84 and e4 in hex. Fractions above 1 are refused rather than clamped, and so is an answer
    // with fewer than three numbers.
    EXPECT_EQ(portal_accent("(<<(0.20784313976764679, 0.51764708757400513, 0.89411765336990356)>>,)\n"), "#3584e4");
    EXPECT_EQ(portal_accent("(<<(2.0, 3.0, 4.0)>>,)"), std::nullopt);
    EXPECT_EQ(portal_accent("(1, 2)"), std::nullopt);
}

TEST(SystemTheme, KdeSelection) {
    EXPECT_EQ(kde_accent("[Colors:Selection]\nBackgroundNormal=61,174,233\n"), "#3daee9");
    EXPECT_EQ(kde_accent("[Colors:View]\nBackgroundNormal=61,174,233\n"), std::nullopt);
    EXPECT_EQ(kde_accent("[Colors:Selection]\nBackgroundNormal=61, 174, 233\n"), std::nullopt);
    // The first line has only two parts and is passed over, so the second one counts; its fourth
    // number is ignored.
    EXPECT_EQ(kde_accent("[Colors:Selection]\nBackgroundNormal=1,2\nBackgroundNormal=1,2,3,255\n"), "#010203");
}

TEST(SystemTheme, Palettes) {
    EXPECT_EQ(gnome_accent("slate"), "#6f8396");
    // An unknown name still gets a colour, the palette's own fallback. Theme names differ:
    // `mint-y` without a colour falls back too, but plain `adwaita` gives nullopt.
    EXPECT_EQ(gnome_accent("chartreuse"), "#3584e4");
    EXPECT_EQ(mint_accent("sand"), "#c5a07c");
    EXPECT_EQ(mint_accent("chartreuse"), "#1a9d9d");
    const std::pair<const char*, std::optional<std::string>> names[] = {
        {"mint-y-aqua", "#1a9d9d"}, {"mint-y", "#1a9d9d"}, {"adwaita-red", "#e82127"}, {"adwaita", std::nullopt}};
    for (const auto& [name, expected] : names) EXPECT_EQ(theme_name_accent(name), expected) << name;
}

// A desktop of programs' answers, variables and files.
Desktop fake(std::map<std::string, std::string> programs, std::map<std::string, std::string> env,
             std::map<std::string, std::string> files = {}) {
    Desktop d;
    // The maps are captured by value, because the returned Desktop outlives the arguments of
    // fake().
    d.run = [programs](const std::vector<std::string>& argv) -> std::optional<Desktop::Ran> {
        std::string key;
        // The arguments are joined with single spaces, so a test lists a command just as it would
        // be typed.
        for (const auto& a : argv) key += (key.empty() ? "" : " ") + a;
        auto it = programs.find(key);
        // A command that is not listed gives no answer at all, which differs from one that answers
        // with empty text.
        if (it == programs.end()) return std::nullopt;
        return Desktop::Ran{it->second, true};
    };
    d.env = [env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    d.read_file = [files](const std::string& path) -> std::optional<std::string> {
        auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        return it->second;
    };
    return d;
}

TEST(SystemTheme, WholeDetection) {
    SystemTheme nothing = detect(fake({}, {}));
    EXPECT_FALSE(nothing.is_dark);
    EXPECT_FALSE(nothing.accent_color);
    EXPECT_FALSE(nothing.background_color);
    EXPECT_FALSE(nothing.desktop_environment);

    // The answers carry the quotes and line end that gsettings prints, and detection has to strip
    // them. Both style sheets define a background; #303030 from the gtk-4.0 one is taken over
    // #242424 from gtk-3.0. The text colour is defined only in the gtk-4.0 sheet.
    SystemTheme gnome = detect(fake(
        {{"gsettings get org.gnome.desktop.interface color-scheme", "'prefer-dark'\n"},
         {"gsettings get org.gnome.desktop.interface gtk-theme", "'Adwaita'\n"},
         {"gsettings get org.gnome.desktop.interface accent-color", "'slate'\n"}},
        {{"DESKTOP_SESSION", "gnome"}, {"HOME", "/home/u"}},
        {{"/usr/share/themes/Adwaita/gtk-3.0/gtk.css", "@define-color theme_bg_color #242424;\n"},
         {"/usr/share/themes/Adwaita/gtk-4.0/gtk.css",
          "@define-color theme_bg_color #303030;\n@define-color theme_fg_color rgb(255, 255, 255);\n"}}));
    EXPECT_TRUE(gnome.is_dark);
    EXPECT_EQ(gnome.accent_color, "#6f8396");
    EXPECT_EQ(gnome.background_color, "#303030");
    EXPECT_EQ(gnome.text_color, "#ffffff");
    EXPECT_EQ(gnome.desktop_environment, "gnome");

    // HOME is not set here. The look is still found to be dark, but no background comes out even
    // though the map holds a sheet for this theme that defines one.
    SystemTheme no_home = detect(fake({{"gsettings get org.gnome.desktop.interface gtk-theme", "'Adwaita-dark'"}},
                                      {{"GTK_THEME", "x"}},
                                      {{"/usr/share/themes/Adwaita-dark/gtk-3.0/gtk.css",
                                        "@define-color theme_bg_color #000000;\n@define-color theme_fg_color #ffffff;"}}));
    EXPECT_TRUE(no_home.is_dark);
    EXPECT_FALSE(no_home.background_color);
    // The page's record: every key in its order, what is unknown as null.
    EXPECT_EQ(storage::config::json_with_nulls(no_home).dump(),
              R"({"isDark":true,"accentColor":null,"backgroundColor":null,"textColor":null,"desktopEnvironment":null})");
}

}  // namespace
}  // namespace lw::system_theme
