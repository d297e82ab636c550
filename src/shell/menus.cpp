/*
 * Turns menu descriptions into GTK menu bars and accelerator text into GDK keys. The bar builder
 * hands each top-level entry to build_item, which calls itself for submenus and registers readable
 * accelerators of action and check items with the caller's accelerator group. A used item reports
 * back in one of two ways: action and check items pass their id to the caller's callback, while
 * standard items act directly on the window their menu hangs from. What an item needs at that
 * moment travels with its signal connection, so the description may be gone by then.
 */
#include "base/ascii.hpp"
#include "i18n.hpp"
#include "shell/gtk_util.hpp"

#include <algorithm>
#include <cctype>

namespace lw::shell {
namespace {

// Tries the alias table first, then a single letter or digit, then the F keys, and last GDK's own
// key names.
guint key_from_name(std::string_view name) {
    // The left column is lower case because it is compared with the folded name; the right one
    // keeps GDK's exact spelling, which is case-sensitive.
    static const std::pair<std::string_view, std::string_view> aliases[] = {
        {"delete", "Delete"},     {"backspace", "BackSpace"}, {"enter", "Return"},     {"return", "Return"},
        {"escape", "Escape"},     {"esc", "Escape"},          {"tab", "Tab"},          {"space", "space"},
        {"up", "Up"},             {"down", "Down"},           {"left", "Left"},        {"right", "Right"},
        {"home", "Home"},         {"end", "End"},             {"pageup", "Page_Up"},   {"pagedown", "Page_Down"},
        {"plus", "plus"},         {"minus", "minus"},         {"comma", "comma"},      {"period", "period"},
        {"insert", "Insert"},     {"=", "equal"},             {"-", "minus"},          {",", "comma"},
        {".", "period"},          {"/", "slash"},             {";", "semicolon"},      {"[", "bracketleft"},
        {"]", "bracketright"},    {"\\", "backslash"},        {"'", "apostrophe"},     {"`", "grave"},
    };
    std::string folded = ascii::lower(name);
    for (const auto& [alias, gdk_name] : aliases)
        if (folded == alias) return gdk_keyval_from_name(std::string(gdk_name).c_str());
    // "N" and "n" both give the key of the small letter; Shift counts only when it is written as a
    // modifier.
    if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0])))
        return gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(ascii::to_lower(name[0]))));
    // "f11" becomes "F11", the spelling GDK knows. A lone "f" was already taken as a letter above.
    if (folded.size() >= 2 && folded[0] == 'f' && std::all_of(folded.begin() + 1, folded.end(), ::isdigit))
        return gdk_keyval_from_name(("F" + folded.substr(1)).c_str());
    // The name goes in unfolded, so that "Page_Up" is found. GDK answers VoidSymbol for an unknown
    // name, which becomes 0 because parse_accelerator reads 0 as no key.
    guint key = gdk_keyval_from_name(std::string(name).c_str());
    return key == GDK_KEY_VoidSymbol ? 0 : key;
}

// An accelerator as the program's language writes it ("Strg+Umschalt+Z",
// "Entf"). GTK's own label would follow the system's language instead.
std::string accelerator_label(guint key, GdkModifierType modifiers) {
    std::string out;
    // The order here is the order shown, so "Shift+Ctrl+N" is also written with Ctrl first.
    const std::pair<GdkModifierType, const char*> names[] = {{GDK_CONTROL_MASK, "common.keyCtrl"},
                                                             {GDK_SHIFT_MASK, "common.keyShift"},
                                                             {GDK_MOD1_MASK, "common.keyAlt"},
                                                             {GDK_SUPER_MASK, "common.keySuper"}};
    for (const auto& [mask, name] : names)
        if ((modifiers & mask) != 0) out += i18n::t(name) + "+";
    // Delete and Enter have no printable character and would otherwise end up below with GDK's
    // untranslated names.
    if (key == GDK_KEY_Delete) return out + i18n::t("common.keyDel");
    if (key == GDK_KEY_Return || key == GDK_KEY_KP_Enter) return out + i18n::t("common.keyEnter");
    // Upper case is for display only: the key n is shown as "N".
    gunichar c = gdk_keyval_to_unicode(gdk_keyval_to_upper(key));
    if (c != 0 && g_unichar_isgraph(c)) {
        // g_unichar_to_utf8 writes at most six bytes and no terminator; the zeroed buffer supplies
        // it.
        char utf8[8] = {};
        g_unichar_to_utf8(c, utf8);
        return out + utf8;
    }
    // Keys without a visible character, such as F5 or the space bar, are shown by their GDK name.
    const char* name = gdk_keyval_name(key);
    return out + (name ? name : "");
}

// A menu item whose text is followed, at the right edge, by its
// accelerator in the program's language.
GtkWidget* item_with_accelerator(bool check, const std::string& text, const std::string& accelerator) {
    // Made without a label, since a menu item holds a single child and that place goes to the row.
    GtkWidget* item = check ? gtk_check_menu_item_new() : gtk_menu_item_new();
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    // The text takes all spare width, which pushes the keys to the right edge and lines them up
    // across the menu.
    gtk_widget_set_hexpand(label, TRUE);
    GtkWidget* keys = gtk_label_new(accelerator.c_str());
    gtk_label_set_xalign(GTK_LABEL(keys), 1.0f);
    gtk_style_context_add_class(gtk_widget_get_style_context(keys), "dim-label");
    gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(row), keys, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(item), row);
    return item;
}

// Belongs to the signal connection of one item, which deletes it when the connection goes. It
// holds copies because the description and the callback passed to build_item need not outlive the
// building.
struct ItemData {
    std::function<void(const std::string&)> clicked;
    std::string id;
};

// The shell's own window actions act on the window whose menu bar was used.
void on_standard_activate(GtkMenuItem* item, gpointer data) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(item));
    // A menu item's toplevel is its popup; the window is the menu's attach widget's.
    if (GTK_IS_MENU(gtk_widget_get_parent(GTK_WIDGET(item)))) {
        GtkWidget* attach = gtk_menu_get_attach_widget(GTK_MENU(gtk_widget_get_parent(GTK_WIDGET(item))));
        // Climbs from nested menus to the item in the bar. For Minimize in File > Window, the
        // attach widget is first the "Window" item, which sits in a menu, then the "File" item,
        // which sits in the bar and ends the loop.
        while (attach && GTK_IS_MENU_ITEM(attach) && GTK_IS_MENU(gtk_widget_get_parent(attach)))
            attach = gtk_menu_get_attach_widget(GTK_MENU(gtk_widget_get_parent(attach)));
        if (attach) top = gtk_widget_get_toplevel(attach);
    }
    if (!GTK_IS_WINDOW(top)) return;
    GtkWindow* window = GTK_WINDOW(top);
    // The pointer carries the enum value itself, so there is nothing to free.
    switch (static_cast<MenuItem::Standard>(GPOINTER_TO_INT(data))) {
    case MenuItem::Standard::Minimize: gtk_window_iconify(window); break;
    case MenuItem::Standard::Maximize:
        if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
        else gtk_window_maximize(window);
        break;
    // Works like the close button of the window frame: a delete-event handler may still refuse.
    case MenuItem::Standard::CloseWindow: gtk_window_close(window); break;
    case MenuItem::Standard::None: break;
    }
}

// Check items arrive here too; the callback learns the id but not the new check state.
void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<ItemData*>(data);
    item->clicked(item->id);
}

// The widget returned is floating; the menu it is appended to takes ownership.
GtkWidget* build_item(const MenuItem& spec, GtkAccelGroup* accelerators,
                      const std::function<void(const std::string&)>& clicked) {
    GtkWidget* widget = nullptr;
    guint key = 0;
    GdkModifierType modifiers{};
    // An accelerator that cannot be read does not fail the item: it is built as one without any.
    const bool has_accelerator = (spec.kind == MenuItem::Kind::Action || spec.kind == MenuItem::Kind::Check) &&
                                 !spec.accelerator.empty() && parse_accelerator(spec.accelerator, &key, &modifiers);
    switch (spec.kind) {
    case MenuItem::Kind::Separator:
        return gtk_separator_menu_item_new();
    case MenuItem::Kind::Submenu: {
        widget = gtk_menu_item_new_with_label(spec.text.c_str());
        GtkWidget* submenu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(submenu), accelerators);
        for (const MenuItem& child : spec.items)
            gtk_menu_shell_append(GTK_MENU_SHELL(submenu), build_item(child, accelerators, clicked));
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        break;
    }
    case MenuItem::Kind::Check:
        widget = has_accelerator ? item_with_accelerator(true, spec.text, accelerator_label(key, modifiers))
                                 : gtk_check_menu_item_new_with_label(spec.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), spec.checked);
        break;
    case MenuItem::Kind::Action:
        widget = has_accelerator ? item_with_accelerator(false, spec.text, accelerator_label(key, modifiers))
                                 : gtk_menu_item_new_with_label(spec.text.c_str());
        break;
    case MenuItem::Kind::Standard:
        widget = gtk_menu_item_new_with_label(spec.text.c_str());
        // Standard items return early, so they never reach `clicked` and their accelerator text is
        // not used.
        g_signal_connect(widget, "activate", G_CALLBACK(on_standard_activate),
                         GINT_TO_POINTER(static_cast<int>(spec.standard)));
        gtk_widget_set_sensitive(widget, spec.enabled);
        return widget;
    }
    gtk_widget_set_sensitive(widget, spec.enabled);
    // Opening a submenu is no click; its children were connected when they were built.
    if (spec.kind == MenuItem::Kind::Submenu) return widget;
    // The item draws the accelerator itself; GTK only acts on it.
    if (has_accelerator) gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
    // Connected after the check state is set, so building reports no click.
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new ItemData{clicked, spec.id},
                          [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }, GConnectFlags(0));
    return widget;
}

}  // namespace

// Splits the text at "+" and collects modifiers in any order, whatever their case.
// "CmdOrCtrl+Shift+N" gives Control and Shift with the key n. A second key after a found one is
// refused, and the outputs are written only on success.
bool parse_accelerator(std::string_view text, guint* key, GdkModifierType* modifiers) {
    unsigned mods = 0;
    guint found = 0;
    size_t start = 0;
    // With "<=" the empty part after a last "+" is still looked at, so "Ctrl+" and an empty text
    // are refused below.
    while (start <= text.size()) {
        size_t end = text.find('+', start);
        // A trailing "+" is the plus key itself ("Ctrl++").
        if (end == start && end + 1 == text.size()) end = text.size();
        if (end == std::string_view::npos) end = text.size();
        // Folded only to compare modifiers; key_from_name gets the original spelling.
        std::string part = ascii::lower(text.substr(start, end - start));
        if (part == "ctrl" || part == "control" || part == "cmdorctrl" || part == "commandorcontrol" ||
            part == "cmd" || part == "command")
            mods |= GDK_CONTROL_MASK;
        else if (part == "shift")
            mods |= GDK_SHIFT_MASK;
        else if (part == "alt" || part == "option")
            mods |= GDK_MOD1_MASK;
        else if (part == "super" || part == "meta")
            mods |= GDK_SUPER_MASK;
        else if (found == 0 && !part.empty())
            found = key_from_name(text.substr(start, end - start));
        else
            return false;
        start = end + 1;
    }
    // Modifiers alone, such as "Ctrl+Shift", are no accelerator.
    if (found == 0) return false;
    *key = found;
    *modifiers = static_cast<GdkModifierType>(mods);
    return true;
}

// Each action and check item keeps its own copy of `clicked`, so whatever it captures must stay
// valid as long as the bar lives.
GtkWidget* build_menu_bar(const Menu& menu, GtkAccelGroup* accelerators,
                          std::function<void(const std::string& id)> clicked) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const MenuItem& item : menu.items)
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_item(item, accelerators, clicked));
    // GTK 3 widgets start hidden, including the rows and labels inside the items.
    gtk_widget_show_all(bar);
    return bar;
}

}  // namespace lw::shell
