/*
 * Drives GTK menu bars from a test's own thread. Each reader or click wraps its GTK work in a
 * lambda for `on_menu_bars`, which posts it to the GUI thread with the bars of the matching
 * visible windows and blocks until the answer is back, so callers belong on another thread than
 * the GUI's. Menus and entries are matched by the text they show, with underscores removed. Taking
 * a picture needs several such trips, because the GUI loop must run between them to draw the
 * pop-up.
 */
#include "native_menus.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace lw::test {
namespace {

// Walks the widget tree depth first and appends to `out`, so bars keep the order in which their
// containers list them.
void collect_menu_bars(GtkWidget* widget, std::vector<GtkWidget*>& out) {
    if (GTK_IS_MENU_BAR(widget)) out.push_back(widget);
    if (!GTK_IS_CONTAINER(widget)) return;
    // The caller owns the returned list but not the widgets in it, so only the list nodes are
    // freed.
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* it = children; it; it = it->next) collect_menu_bars(GTK_WIDGET(it->data), out);
    g_list_free(children);
}

// The labels an item shows: its text first, then its accelerator when the
// item draws one beside it.
std::vector<std::string> labels_of(GtkWidget* item) {
    std::vector<std::string> out;
    GtkWidget* child = GTK_IS_BIN(item) ? gtk_bin_get_child(GTK_BIN(item)) : nullptr;
    if (child && GTK_IS_BOX(child)) {
        GList* parts = gtk_container_get_children(GTK_CONTAINER(child));
        for (GList* it = parts; it; it = it->next)
            if (GTK_IS_LABEL(it->data)) out.emplace_back(gtk_label_get_text(GTK_LABEL(it->data)));
        g_list_free(parts);
    } else if (const char* label = GTK_IS_MENU_ITEM(item) ? gtk_menu_item_get_label(GTK_MENU_ITEM(item)) : nullptr) {
        out.emplace_back(label);
    }
    // Takes out mnemonic marks, so "_File" is matched as "File". Every underscore goes, so a name
    // to look for must be given without one.
    for (std::string& text : out) std::erase(text, '_');
    return out;
}

// An item without text gives an empty string, so it cannot match a menu or entry that has a name.
std::string label_of(GtkWidget* item) {
    auto labels = labels_of(item);
    return labels.empty() ? std::string() : labels.front();
}

// Runs `work` with every menu bar of the matching windows on the screen, on
// the GUI thread. A window waiting hidden (the compose window made ahead of
// time, which carries the composer's bar) is nobody's to click.
template <typename T, typename Work>
T on_menu_bars(shell::Shell& shell, const std::string& window_title, Work work) {
    // A promise cannot be copied; sharing it lets the posted lambda be copied and keeps the
    // promise alive until the GUI thread has filled it.
    auto result = std::make_shared<std::promise<T>>();
    auto future = result->get_future();
    shell.post([result, window_title, work] {
        std::vector<GtkWidget*> bars;
        GList* windows = gtk_window_list_toplevels();
        for (GList* it = windows; it; it = it->next) {
            const char* title = GTK_IS_WINDOW(it->data) ? gtk_window_get_title(GTK_WINDOW(it->data)) : nullptr;
            // An empty title lets every window through; otherwise a window without a title is
            // passed over.
            if (!window_title.empty() && (!title || window_title != title)) continue;
            if (!gtk_widget_get_visible(GTK_WIDGET(it->data))) continue;
            collect_menu_bars(GTK_WIDGET(it->data), bars);
        }
        g_list_free(windows);
        result->set_value(work(bars));
    });
    return future.get();
}

}  // namespace

std::vector<std::string> menu_titles(shell::Shell& shell, const std::string& window_title) {
    return on_menu_bars<std::vector<std::string>>(shell, window_title, [](const std::vector<GtkWidget*>& bars) {
        std::vector<std::string> titles;
        for (GtkWidget* bar : bars) {
            GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
            for (GList* item = items; item; item = item->next) titles.push_back(label_of(GTK_WIDGET(item->data)));
            g_list_free(items);
        }
        return titles;
    });
}

std::vector<std::pair<std::string, std::string>> menu_accelerators(shell::Shell& shell, const std::string& window_title,
                                                                  const std::string& menu) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    return on_menu_bars<Pairs>(shell, window_title, [menu](const std::vector<GtkWidget*>& bars) {
        Pairs out;
        for (GtkWidget* bar : bars) {
            GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
            for (GList* top = tops; top; top = top->next) {
                GtkWidget* submenu = label_of(GTK_WIDGET(top->data)) == menu
                                         ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(top->data))
                                         : nullptr;
                if (!submenu) continue;
                GList* entries = gtk_container_get_children(GTK_CONTAINER(submenu));
                for (GList* entry = entries; entry; entry = entry->next) {
                    auto labels = labels_of(GTK_WIDGET(entry->data));
                    // Two labels come only from an item built as a box, text then accelerator; an
                    // item with a plain label gives at most one and is left out.
                    if (labels.size() == 2) out.emplace_back(labels[0], labels[1]);
                }
                g_list_free(entries);
            }
            g_list_free(tops);
        }
        return out;
    });
}

bool save_menu_picture(shell::Shell& shell, const std::string& window_title, const std::string& menu,
                       const std::string& file) {
    // The submenu pointer crosses to the calling thread only to be tested for null and handed
    // back; GTK calls on it stay in posted work.
    auto opened = on_menu_bars<GtkWidget*>(shell, window_title, [menu](const std::vector<GtkWidget*>& bars) {
        for (GtkWidget* bar : bars) {
            GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
            for (GList* top = tops; top; top = top->next) {
                if (label_of(GTK_WIDGET(top->data)) != menu) continue;
                GtkWidget* item = GTK_WIDGET(top->data);
                // The item was read from its node first, since this early return has to free the
                // list before leaving.
                g_list_free(tops);
                gtk_menu_shell_select_item(GTK_MENU_SHELL(bar), item);
                return gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
            }
            g_list_free(tops);
        }
        return static_cast<GtkWidget*>(nullptr);
    });
    if (!opened) return false;
    // The pop-up maps once the window system has drawn it: on a loaded
    // machine that can take well over the usual fraction of a second.
    bool saved = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    do {
        // Sleeping here, on the calling thread, leaves the GUI loop free to map and draw the menu
        // between attempts.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        saved = on_menu_bars<bool>(shell, window_title, [opened, file](const std::vector<GtkWidget*>&) {
            // The menu pops up in a toplevel of its own, so this is the pop-up's window and the
            // picture holds just the menu.
            GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(opened));
            if (!window || !gtk_widget_get_mapped(opened)) return false;
            GdkPixbuf* picture =
                gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
            if (!picture) return false;
            const bool written = gdk_pixbuf_save(picture, file.c_str(), "png", nullptr, nullptr);
            g_object_unref(picture);
            return written;
        });
    } while (!saved && std::chrono::steady_clock::now() < give_up);
    // Runs after a failed save too, so the menu does not stay open for later steps. It returns a
    // value because the promise is filled with the result of the work.
    on_menu_bars<bool>(shell, window_title, [](const std::vector<GtkWidget*>& bars) {
        for (GtkWidget* bar : bars) gtk_menu_shell_deactivate(GTK_MENU_SHELL(bar));
        return true;
    });
    return saved;
}

MenuClick press_menu_item(shell::Shell& shell, const std::string& window_title, const std::string& menu,
                          const std::string& item) {
    // "Submenu<TAB>entry" names an entry of a nested submenu.
    std::vector<std::string> path;
    // With "Move<TAB>Archive" the first tab is at 4, giving "Move"; the search restarts at 5 and
    // finds no more tabs, giving "Archive". Without a tab the path is the whole text, so it is
    // never empty.
    for (size_t start = 0;;) {
        size_t tab = item.find('\t', start);
        path.push_back(item.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return on_menu_bars<MenuClick>(shell, window_title, [menu, path](const std::vector<GtkWidget*>& bars) {
        for (GtkWidget* bar : bars) {
            GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
            GtkWidget* holder = nullptr;
            for (GList* top = tops; top && !holder; top = top->next)
                if (label_of(GTK_WIDGET(top->data)) == menu && gtk_menu_item_get_submenu(GTK_MENU_ITEM(top->data)))
                    holder = GTK_WIDGET(top->data);
            g_list_free(tops);
            bool usable = holder && gtk_widget_is_sensitive(holder);
            // Goes down one level per label: `holder` starts as the menu's title in the bar and
            // becomes the entry found. It is cleared before each search, so a missing submenu or
            // label leaves it null.
            for (const std::string& label : path) {
                GtkWidget* submenu = holder ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(holder)) : nullptr;
                holder = nullptr;
                if (!submenu) break;
                GList* entries = gtk_container_get_children(GTK_CONTAINER(submenu));
                for (GList* entry = entries; entry && !holder; entry = entry->next)
                    if (label_of(GTK_WIDGET(entry->data)) == label) holder = GTK_WIDGET(entry->data);
                g_list_free(entries);
                // Sensitivity is gathered at each level because a submenu is not a child widget of
                // its item: an entry can look enabled by itself under a disabled menu.
                usable = usable && holder && gtk_widget_is_sensitive(holder);
            }
            // A bar without the item passes the search to the next one, while a disabled match
            // ends it.
            if (!holder) continue;
            if (!usable) return MenuClick::Disabled;
            // Emits the item's activation without opening the menu and whatever its sensitivity,
            // hence the check before it. Handlers run before the result is returned.
            gtk_menu_item_activate(GTK_MENU_ITEM(holder));
            return MenuClick::Clicked;
        }
        return MenuClick::NoSuchItem;
    });
}

bool click_menu_item(shell::Shell& shell, const std::string& window_title, const std::string& menu,
                     const std::string& item) {
    // A disabled item and a missing one both give false; `press_menu_item` tells them apart.
    return press_menu_item(shell, window_title, menu, item) == MenuClick::Clicked;
}

}  // namespace lw::test
