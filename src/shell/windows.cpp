// Windows: a GTK window around one web view, opened by label, with its
// menu bar, its remembered geometry, and a close the page may refuse.
#include "base/log.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/impl.hpp"

#include <algorithm>

namespace lw::shell {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::shell";

std::string own_page_uri(std::string_view page) {
    while (page.starts_with("/")) page.remove_prefix(1);
    return std::string(kOwnOrigin) + "/" + std::string(page);
}

void capture_geometry(Window& w) {
    if (!gtk_widget_get_realized(GTK_WIDGET(w.window))) return;
    w.geometry.visible = gtk_widget_get_visible(GTK_WIDGET(w.window));
    w.geometry.decorated = gtk_window_get_decorated(w.window);
    if (w.geometry.maximized || w.geometry.fullscreen) return;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(w.window, &x, &y);
    gtk_window_get_size(w.window, &width, &height);
    w.geometry.x = x;
    w.geometry.y = y;
    if (width > 0 && height > 0) {
        w.geometry.width = width;
        w.geometry.height = height;
    }
}

void save_window_states_file(Shell::Impl& impl) {
    if (auto saved = save_window_states(impl.self->app_config_dir() / kWindowStateFile, impl.window_states);
        !saved.ok())
        LW_WARN("{}", saved.error().full());
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    capture_geometry(*w);
    w->impl->window_event(w->label, WindowEvent::Resized);
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->geometry.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    w->geometry.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    w->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

// Keys go to the page first: an editable field keeps Delete, Backspace,
// Ctrl+Z and the like. The web view answers a key at once and hands it to the
// page; a key the page did not use comes back later as the same event, sent
// through the window again, and the view lets that second pass through.
// Only then may the key reach the menu accelerators and the window's own key
// bindings. The window's default handler must never see a key while the view
// has the focus: it would hand the key to the view once more, the view would
// take it as new, and the page and the window would pass it to each other
// without end.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
    GtkWindow* window = GTK_WINDOW(widget);
    GtkWidget* focus = gtk_window_get_focus(window);
    if (focus == nullptr || !WEBKIT_IS_WEB_VIEW(focus)) return FALSE;
    if (gtk_window_propagate_key_event(window, event)) return TRUE;
    if (gtk_window_activate_key(window, event)) return TRUE;
    gtk_bindings_activate_event(G_OBJECT(window), event);
    return TRUE;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    Shell::Impl* impl = w->impl;
    std::string label = w->label;
    if (w->listed) {
        impl->window_states[label] = w->geometry;
        save_window_states_file(*impl);
    }
    g_signal_handlers_disconnect_by_data(w->content, w);
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_object_set_data(G_OBJECT(w->view), "larkwhistle-shell", nullptr);
    g_object_unref(w->content);
    g_object_unref(w->accelerators);
    auto node = impl->windows.extract(label);
    impl->window_event(label, WindowEvent::Destroyed);
}

void copy_to_clipboard(GSimpleAction*, GVariant*, gpointer data) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, static_cast<const char*>(data), -1);
    // Kept by the clipboard manager after the program has ended.
    gtk_clipboard_store(clipboard);
}

// A link of a shown message is written as an openlink address: its copy entry
// copies the real address, and nothing offers to open or save the written one.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    const gchar* uri = webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
    if (uri == nullptr) return FALSE;
    auto link = impl->config.link_menu(uri);
    if (!link) return FALSE;
    rewrite_link_menu(menu, link->first, link->second);
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // A new page starts without listeners.
    if (event == WEBKIT_LOAD_COMMITTED) w->listened.clear();
    if (event == WEBKIT_LOAD_FINISHED && w->impl->config.on_page_load)
        w->impl->config.on_page_load(*w->impl->self, w->label);
}

}  // namespace

void rewrite_link_menu(WebKitContextMenu* menu, const std::string& address, const std::string& copy_text) {
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    guint position = 0;
    for (GList* entry = items; entry != nullptr; entry = entry->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(entry->data);
        switch (webkit_context_menu_item_get_stock_action(item)) {
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
                webkit_context_menu_remove(menu, item);
                break;
            case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD: {
                GSimpleAction* copy = g_simple_action_new("lkw-copy-link", nullptr);
                g_signal_connect_data(copy, "activate", G_CALLBACK(&copy_to_clipboard), g_strdup(address.c_str()),
                                      +[](gpointer text, GClosure*) { g_free(text); }, GConnectFlags(0));
                webkit_context_menu_insert(
                    menu, webkit_context_menu_item_new_from_gaction(G_ACTION(copy), copy_text.c_str(), nullptr),
                    gint(position));
                g_object_unref(copy);
                webkit_context_menu_remove(menu, item);
                ++position;
                break;
            }
            default: ++position;
        }
    }
    g_list_free(items);
}

Window* Shell::Impl::find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

Window* Shell::Impl::find(WebKitWebView* view) {
    for (auto& [label, window] : windows)
        if (window->view == view) return window.get();
    return nullptr;
}

Result<void> Shell::Impl::create_window(const WindowOptions& options) {
    if (options.label.empty()) return Error("A window needs a label");
    if (find(options.label)) return Error::format("A window labelled {} is already open", options.label);
    auto owned = std::make_unique<Window>();
    Window* w = owned.get();
    w->impl = this;
    w->label = options.label;
    w->listed = options.listed;
    w->min_width = options.min_width;
    w->min_height = options.min_height;
    w->own_menu_set = options.own_menu;
    if (options.own_menu) w->own_menu = options.menu;

    w->content = webkit_user_content_manager_new();
    install_bridge(*w);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "enable-back-forward-navigation-gestures", FALSE,
        "javascript-can-open-windows-automatically", FALSE, nullptr);
    // Filter sounds (a rule's own file or the default chime) start from arriving mail, with no
    // click or key behind them; WebKit's default lets only silent media start
    // that way.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    Window* sharing = options.share_process_with ? find(*options.share_process_with) : nullptr;
    if (sharing)
        // A related view takes the other's context, process and automation
        // flag; it keeps its own content manager and settings.
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", sharing->view,
                                               "user-content-manager", w->content, "settings", settings,
                                               "website-policies", policies, nullptr));
    else
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                               "user-content-manager", w->content, "settings", settings,
                                               "website-policies", policies,
                                               "is-controlled-by-automation", config.automation ? TRUE : FALSE,
                                               nullptr));
    g_object_unref(policies);
    g_object_unref(settings);
    g_object_set_data(G_OBJECT(w->view), "larkwhistle-shell", this);
    connect_navigation_policy(*w);
    connect_script_dialogs(*w);
    if (config.link_menu) g_signal_connect(w->view, "context-menu", G_CALLBACK(&on_context_menu), this);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&on_load_changed), w);
    g_signal_connect(w->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         auto* window = static_cast<Window*>(data);
                         window->impl->destroy(*window);
                     }),
                     w);
    g_signal_connect(w->view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) {
                         // Pages never open windows; the back end does.
                         return static_cast<GtkWidget*>(nullptr);
                     }),
                     nullptr);
    g_signal_connect(w->view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
                         auto* window = static_cast<Window*>(data);
                         LW_WARN("The page of window {} stopped ({}); reloading", window->label, int(reason));
                         webkit_web_view_reload(view);
                     }),
                     w);
    // The page's web process is started by its first load and takes far
    // longer to come up than the rest of the window, so it starts before the
    // window is built. The view's handlers connected above need only the
    // window's label and shell.
    webkit_web_view_load_uri(w->view, own_page_uri(options.page).c_str());

    w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_application(w->window, application);
    gtk_window_set_title(w->window, options.title.c_str());
    gtk_window_set_resizable(w->window, options.resizable);
    w->accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(w->window, w->accelerators);
    w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w->window), w->box);

    if (options.min_width || options.min_height) {
        GdkGeometry hints{};
        hints.min_width = options.min_width.value_or(1);
        hints.min_height = options.min_height.value_or(1);
        gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    w->geometry.width = options.width;
    w->geometry.height = options.height;
    if (auto saved = window_states.find(options.label); saved != window_states.end()) {
        w->geometry = saved->second;
        w->geometry.width = std::max(w->geometry.width, options.min_width.value_or(1));
        w->geometry.height = std::max(w->geometry.height, options.min_height.value_or(1));
    }
    if (options.x && options.y) {
        w->geometry.x = options.x;
        w->geometry.y = options.y;
    }
    gtk_window_set_default_size(w->window, w->geometry.width, w->geometry.height);
    if (w->geometry.x && w->geometry.y)
        gtk_window_move(w->window, *w->geometry.x, *w->geometry.y);
    else if (options.center)
        gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
    if (w->geometry.maximized) gtk_window_maximize(w->window);
    if (w->geometry.fullscreen) gtk_window_fullscreen(w->window);

    g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                         auto* window = static_cast<Window*>(data);
                         window->impl->request_close(*window);
                         return TRUE;
                     }),
                     w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(&on_window_destroyed), w);
    g_signal_connect(w->window, "configure-event", G_CALLBACK(&on_configure), w);
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(&on_window_state), w);
    g_signal_connect(w->window, "key-press-event", G_CALLBACK(&on_key_press), w);
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                         auto* window = static_cast<Window*>(data);
                         window->impl->window_event(window->label, WindowEvent::Focused);
                         return FALSE;
                     }),
                     w);

    windows.emplace(w->label, std::move(owned));
    install_menu_bar(*w);
    gtk_widget_show_all(w->box);
    if (options.visible) {
        if (options.focus)
            gtk_window_present(w->window);
        else
            gtk_widget_show(GTK_WIDGET(w->window));
    } else if (options.realized) {
        gtk_widget_realize(GTK_WIDGET(w->window));
    }
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    return {};
}

void Shell::Impl::window_event(const std::string& label, WindowEvent event) {
    if (config.on_window_event) config.on_window_event(*self, label, event);
}

void Shell::Impl::request_close(Window& w) {
    if (w.closing) return;
    w.closing = true;
    auto* label = new std::string(w.label);
    webkit_web_view_call_async_javascript_function(
        w.view, kCloseRequestedBody.data(), gssize(kCloseRequestedBody.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::string> label(static_cast<std::string*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // A page that cannot answer (not loaded, stopped) does not hold its window open.
            bool allow = value == nullptr || !jsc_value_is_boolean(value) || jsc_value_to_boolean(value);
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
            auto* impl = static_cast<Shell::Impl*>(g_object_get_data(source, "larkwhistle-shell"));
            if (impl == nullptr) return;
            Window* window = impl->find(*label);
            if (window == nullptr || window->view != WEBKIT_WEB_VIEW(source)) return;
            if (allow) {
                impl->destroy(*window);
                return;
            }
            window->closing = false;
            impl->window_event(window->label, WindowEvent::CloseRefused);
        },
        label);
}

void Shell::Impl::destroy(Window& w) {
    capture_geometry(w);
    gtk_widget_destroy(GTK_WIDGET(w.window));
}

void Shell::Impl::install_menu_bar(Window& w) {
    const std::optional<Menu>& menu = w.own_menu_set ? w.own_menu : app_menu;
    // Every window's bar is set again whenever any menu changes; most stay
    // as they are, and building a bar is the dearest part of it.
    if (w.shown_menu && *w.shown_menu == menu) return;
    w.shown_menu = menu;
    if (w.menu_bar) {
        gtk_widget_destroy(w.menu_bar);
        w.menu_bar = nullptr;
    }
    gtk_window_remove_accel_group(w.window, w.accelerators);
    g_object_unref(w.accelerators);
    w.accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(w.window, w.accelerators);
    if (!menu) return;
    std::string label = w.label;
    w.menu_bar = build_menu_bar(*menu, w.accelerators, [this, label](const std::string& id) {
        // A check item has toggled itself: the next menu set builds the bar
        // again, whether or not the click changed what the menu says.
        if (Window* clicked = find(label)) clicked->shown_menu.reset();
        if (config.on_menu) config.on_menu(*self, id, label);
    });
    gtk_box_pack_start(GTK_BOX(w.box), w.menu_bar, FALSE, FALSE, 0);
}

void Shell::Impl::save_all_window_states() {
    for (auto& [label, window] : windows) {
        if (!window->listed) continue;
        capture_geometry(*window);
        window_states[label] = window->geometry;
    }
    save_window_states_file(*this);
}

// ---- Shell ------------------------------------------------------------------

std::string Shell::page_uri(std::string_view page) { return own_page_uri(page); }

std::optional<std::string> Shell::window_title(std::string_view label) {
    auto title = impl_->call([impl = impl_.get(), label = std::string(label)]() -> std::optional<std::string> {
        Window* w = impl->find(label);
        if (!w) return std::nullopt;
        const char* text = gtk_window_get_title(w->window);
        return std::string(text ? text : "");
    });
    return title ? std::move(*title) : std::nullopt;
}

std::vector<std::string> Shell::window_labels() {
    auto labels = impl_->call([impl = impl_.get()] {
        std::vector<std::string> out;
        for (const auto& [label, window] : impl->windows)
            if (window->listed) out.push_back(label);
        return out;
    });
    return labels.value_or(std::vector<std::string>{});
}

bool Shell::has_window(std::string_view label) {
    return impl_->call([impl = impl_.get(), label = std::string(label)] { return impl->find(label) != nullptr; })
        .value_or(false);
}

Result<void> Shell::open_window(const WindowOptions& options) {
    return impl_->call_result([impl = impl_.get(), options] { return impl->create_window(options); });
}

#define LW_WINDOW_OP(method, body)                                                                         \
    Result<void> Shell::method(std::string_view label) {                                                   \
        return impl_->call_result([impl = impl_.get(), label = std::string(label)]() -> Result<void> {     \
            Window* w = impl->find(label);                                                                  \
            if (!w) return Error::format("No window {}", label);                                           \
            body;                                                                                           \
            return {};                                                                                      \
        });                                                                                                 \
    }

LW_WINDOW_OP(show_window, gtk_widget_show(GTK_WIDGET(w->window)))
LW_WINDOW_OP(unminimize_window, gtk_window_deiconify(w->window))
LW_WINDOW_OP(focus_window, gtk_window_present(w->window))
LW_WINDOW_OP(close_window, impl->request_close(*w))
LW_WINDOW_OP(destroy_window, impl->destroy(*w))
#undef LW_WINDOW_OP

Result<void> Shell::set_window_title(std::string_view label, std::string_view title) {
    return impl_->call_result(
        [impl = impl_.get(), label = std::string(label), title = std::string(title)]() -> Result<void> {
            Window* w = impl->find(label);
            if (!w) return Error::format("No window {}", label);
            gtk_window_set_title(w->window, title.c_str());
            return {};
        });
}

Result<void> Shell::relabel_window(std::string_view label, std::string_view new_label) {
    return impl_->call_result(
        [impl = impl_.get(), label = std::string(label), new_label = std::string(new_label)]() -> Result<void> {
            if (new_label.empty()) return Error("A window needs a label");
            if (impl->find(new_label)) return Error::format("A window labelled {} is already open", new_label);
            auto node = impl->windows.extract(label);
            if (node.empty()) return Error::format("No window {}", label);
            Window* w = node.mapped().get();
            w->label = new_label;
            w->listed = true;
            node.key() = new_label;
            impl->windows.insert(std::move(node));
            // A reload of the page reads the new label from its start, the
            // page as it is reads it now.
            webkit_user_content_manager_remove_all_scripts(w->content);
            impl->add_bridge_scripts(*w);
            std::string relabel = "Object.defineProperty(window, '__LARKWHISTLE_LABEL__', {value: label, "
                                  "writable: false, configurable: true});";
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&builder, "{sv}", "label", g_variant_new_string(new_label.c_str()));
            call_page_function(w->view, relabel, g_variant_builder_end(&builder));
            // The menu bar reports clicks with the window's label: built again.
            w->shown_menu.reset();
            impl->install_menu_bar(*w);
            return {};
        });
}

Result<void> Shell::place_window(std::string_view label, int width, int height, std::optional<int> x,
                                 std::optional<int> y) {
    return impl_->call_result([impl = impl_.get(), label = std::string(label), width, height, x, y]() -> Result<void> {
        Window* w = impl->find(label);
        if (!w) return Error::format("No window {}", label);
        w->geometry.width = std::max(width, w->min_width.value_or(1));
        w->geometry.height = std::max(height, w->min_height.value_or(1));
        gtk_window_resize(w->window, w->geometry.width, w->geometry.height);
        if (x && y) {
            w->geometry.x = x;
            w->geometry.y = y;
            gtk_window_set_position(w->window, GTK_WIN_POS_NONE);
            gtk_window_move(w->window, *x, *y);
        } else {
            w->geometry.x.reset();
            w->geometry.y.reset();
            gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
        }
        return {};
    });
}

Result<void> Shell::set_app_menu(const Menu& menu) {
    return impl_->call_result([impl = impl_.get(), menu]() -> Result<void> {
        impl->app_menu = menu;
        for (auto& [label, window] : impl->windows)
            if (!window->own_menu_set) impl->install_menu_bar(*window);
        return {};
    });
}

Result<void> Shell::set_window_menu(std::string_view label, std::optional<Menu> menu) {
    return impl_->call_result([impl = impl_.get(), label = std::string(label), menu]() -> Result<void> {
        Window* w = impl->find(label);
        if (!w) return Error::format("No window {}", label);
        w->own_menu_set = true;
        w->own_menu = menu;
        impl->install_menu_bar(*w);
        return {};
    });
}

}  // namespace lw::shell
