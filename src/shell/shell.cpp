/*
 * Runs a desktop program's windows as GTK windows, each holding one WebKit view, and carries
 * calls, answers and events between their pages and the program. Shell's window methods pack their
 * work for Shell::Impl, which runs it on the GUI thread through a queue, so other threads can call
 * them. A page's call arrives on the GUI thread, is parsed on an intake thread, then goes to the
 * program's handler or back to the GUI thread for the built-in operations; its answer returns
 * through a second, slower queue. Shell::run fixes the GUI thread, opens the configured windows at
 * the first command line and, once the loop ends, stops the intake and both queues and saves the
 * window geometry.
 */
#include "shell/shell.hpp"

#include "base/log.hpp"
#include "base/panic.hpp"
#include "context/asset_server.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/gtk_util.hpp"
#include "shell/window_state.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace lw::shell {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::shell";

// The GUI thread runs posted work in slices of this length, so that a flood
// of replies never holds off input and painting.
constexpr auto kJobSlice = std::chrono::milliseconds(4);
// Below GTK's redraw (G_PRIORITY_HIGH_IDLE + 20) and its input.
constexpr int kReplyPriority = G_PRIORITY_HIGH_IDLE + 30;

// Takes over a string allocated by GLib and frees it. Null becomes an empty string, which callers
// rely on: g_uri_parse_scheme gives null for a text without a scheme.
std::string take_string(char* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// Compact output without indentation. The replace handler turns bytes that are not valid UTF-8
// into the replacement character; the default handler would throw in the middle of an answer or
// event.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The origin must be followed by nothing or by a slash. A bare prefix test would also accept a
// longer host name that merely begins with the same characters.
bool is_own_page(const char* uri) {
    if (uri == nullptr) return false;
    std::string_view text(uri);
    return text.starts_with(kOwnOrigin) && (text.size() == kOwnOrigin.size() || text[kOwnOrigin.size()] == '/');
}

}  // namespace

// State of one open window. Impl::windows owns it through a unique_ptr because its address is the
// user data of the signal handlers below and must not move. The widgets belong to GTK's tree;
// content and accelerators carry references of their own, which on_window_destroyed gives back
// before the struct goes.
struct Window {
    Shell::Impl* impl = nullptr;
    std::string label;
    GtkWindow* window = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* menu_bar = nullptr;
    GtkAccelGroup* accelerators = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Event names the current page has subscribed to. deliver drops an event whose name is not
    // here, and a newly committed page starts with an empty set.
    std::set<std::string, std::less<>> listened;
    // Events held for the page until it listens to them: (event, payload).
    std::vector<std::pair<std::string, std::string>> held;
    // Set by set_window_menu: the window's own bar, or none at all; a window
    // without one shows the application's bar.
    bool own_menu_set = false;
    std::optional<Menu> own_menu;
    // Size and position of the window in its plain state, together with flags such as maximized.
    // capture_geometry refreshes it, and it goes into window_states under the window's label when
    // the window is destroyed or the loop ends.
    WindowGeometry geometry;
    std::optional<int> min_width, min_height;
    // True from the moment the page is asked whether it may close. Further close requests are
    // ignored meanwhile; a refusal sets it back to false.
    bool closing = false;
    bool minimized = false;
};

// User data of WebKit's scheme callback, so the entries are held by unique_ptr and keep their
// address while the vector grows. An entry with a null handler stands for the program's own pages.
struct SchemeEntry {
    Shell::Impl* impl;
    SchemeRegistration registration;
};

// The GUI thread owns the windows, widgets and menus, and these have no lock: other threads reach
// them through post or call. The mutexes guard the hand-over points alone. jobs_mutex covers both
// lanes, their scheduled flags and stopped; intake_mutex covers the call queue; ready_mutex covers
// ready.
struct Shell::Impl {
    Shell* self;
    ShellConfig config;
    context::AssetServer assets;
    GtkApplication* application = nullptr;
    WebKitWebContext* web_context = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    std::vector<std::unique_ptr<SchemeEntry>> scheme_entries;
    std::optional<Menu> app_menu;
    WindowStates window_states;
    // Set at the top of Shell::run. Until then it is a default id that equals no running thread's
    // id, so on_gui_thread is false and work is queued for the loop.
    std::thread::id gui_thread;
    // Set when this process handles its own first command line. It stays false in a second launch
    // that merely passes its arguments to the running instance, and that keeps such a process from
    // writing the window state file.
    bool started = false;
    int exit_status = 0;
    int automation_windows = 0;

    std::mutex jobs_mutex;
    std::deque<std::function<void()>> jobs;
    // True while an idle source for the lane is installed. It changes under the same lock as the
    // lane, so a lane has at most one source and no queued job is left without one.
    bool jobs_scheduled = false;
    // Answers to the pages, in a lane of their own below painting and input,
    // so that a flood of answers never holds off a frame.
    std::deque<std::function<void()>> replies;
    bool replies_scheduled = false;
    bool stopped = false;

    // Calls of the pages are read (JSON) and handed on by a thread of their
    // own, never by the GUI thread.
    struct Intake {
        std::string label;
        std::string text;
        std::shared_ptr<Reply> reply;
    };
    std::mutex intake_mutex;
    std::condition_variable intake_ready;
    std::deque<Intake> intake;
    bool intake_stopping = false;
    std::thread intake_thread;

    std::mutex ready_mutex;
    std::condition_variable ready_changed;
    bool ready = false;

    // assets is built from config, not from cfg, which has been moved from by then. This depends
    // on config being declared ahead of assets, since members are initialised in declaration
    // order.
    Impl(Shell* shell, ShellConfig cfg)
        : self(shell),
          config(std::move(cfg)),
          assets(config.context.assets, config.context.content_security_policy,
                 {context::csp_hash(kPageBridgeScript), context::csp_hash(kRelayScript)}) {}

    // ---- GUI-thread work -------------------------------------------------

    bool post(std::function<void()> job) {
        // Callable from any thread, because g_idle_add_full is. A false return means the shell has
        // stopped and the job was dropped, so a caller that waits for a result has to check it.
        std::lock_guard lock(jobs_mutex);
        if (stopped) return false;
        jobs.push_back(std::move(job));
        if (!jobs_scheduled) {
            jobs_scheduled = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::run_jobs, this, nullptr);
        }
        return true;
    }

    // Same scheme as post, but for answers to pages. GLib runs larger priority numbers later:
    // G_PRIORITY_HIGH_IDLE is 100, so this lane runs at 130, after GTK's redraw at 120 and after
    // posted jobs at 0. Answers and jobs may therefore run in a different order than they were
    // queued.
    bool post_reply(std::function<void()> job) {
        std::lock_guard lock(jobs_mutex);
        if (stopped) return false;
        replies.push_back(std::move(job));
        if (!replies_scheduled) {
            replies_scheduled = true;
            g_idle_add_full(kReplyPriority, &Impl::run_replies, this, nullptr);
        }
        return true;
    }

    static gboolean run_jobs(gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        return impl->run_lane(impl->jobs, impl->jobs_scheduled);
    }

    static gboolean run_replies(gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        return impl->run_lane(impl->replies, impl->replies_scheduled);
    }

    // Drains one lane for at most a slice, and then lets the main loop look at other sources. The
    // clock is read before a job starts and a running job is not interrupted. With jobs of 3 ms
    // each, the first starts at 0 ms, the second at 3 ms, and at 6 ms the 4 ms slice is over, so
    // two jobs ran and the source stays installed for the rest.
    gboolean run_lane(std::deque<std::function<void()>>& lane, bool& scheduled) {
        auto until = std::chrono::steady_clock::now() + kJobSlice;
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(jobs_mutex);
                if (lane.empty()) {
                    // Cleared under the lock that saw the empty lane. If the lock were released in
                    // between, a post could find the flag still true, install no source, and leave
                    // its job waiting until some later post.
                    scheduled = false;
                    return G_SOURCE_REMOVE;
                }
                if (std::chrono::steady_clock::now() >= until) return G_SOURCE_CONTINUE;
                // The job is moved out and run without the lock, so it may itself post more work;
                // jobs_mutex is not recursive and would deadlock otherwise.
                job = std::move(lane.front());
                lane.pop_front();
            }
            // An exception must not unwind through GLib's C frames. A failed job is logged and the
            // lane goes on with the next one.
            try {
                job();
            } catch (const std::exception& e) {
                LW_ERROR("Work posted to the GUI thread failed: {}", e.what());
            }
        }
    }

    bool on_gui_thread() const { return std::this_thread::get_id() == gui_thread; }

    // Runs `work` on the GUI thread and waits for its result.
    template <typename F>
    auto call(F work) -> std::optional<decltype(work())> {
        using R = decltype(work());
        // On the GUI thread the work runs at once. Queuing it and then waiting would block the
        // very loop that has to run it.
        if (on_gui_thread()) return work();
        // Shared because std::function needs a copyable callable and a std::promise can only be
        // moved.
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        // An empty optional means that the shell had stopped and the work never ran. Otherwise the
        // calling thread blocks until the loop reaches the job, so it must hold no lock that
        // GUI-thread work may want.
        if (!post([promise, work = std::move(work)]() mutable { promise->set_value(work()); })) return std::nullopt;
        return future.get();
    }

    // Flattens the optional around the Result: a shell that has stopped becomes an ordinary error,
    // and otherwise the work's own result passes through.
    template <typename F>
    Result<void> call_result(F work) {
        auto result = call(std::move(work));
        if (!result) return Error("The window shell has stopped");
        return std::move(*result);
    }

    // The pointer holds until the window is destroyed, and only the GUI thread may use it. Work
    // that runs later therefore captures the label and looks the window up again.
    Window* find(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    // Maps a view back to its window for scheme requests, which arrive with the view alone. The
    // result is null for a view that belongs to no window in the map.
    Window* find(WebKitWebView* view) {
        for (auto& [label, window] : windows)
            if (window->view == view) return window.get();
        return nullptr;
    }

    // ---- start-up --------------------------------------------------------

    void create_web_context() {
        // Runs from on_startup, before the first window, because create_window hands web_context
        // to each view. Data and cache go into directories named after the program's identifier,
        // so that they persist between runs.
        std::filesystem::path data = self->app_data_dir();
        std::filesystem::path cache = std::filesystem::path(g_get_user_cache_dir()) / config.context.identity.identifier;
        // One persistent store for every window: local storage is shared.
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", (data / "webview").c_str(), "base-cache-directory", (cache / "webview").c_str(),
            nullptr);
        web_context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        auto add_scheme = [&](SchemeRegistration registration) {
            // Copied first, since the registration is moved into the entry on the next line while
            // the calls below still need the name.
            const std::string name = registration.scheme;
            auto& entry = scheme_entries.emplace_back(new SchemeEntry{this, std::move(registration)});
            webkit_web_context_register_uri_scheme(web_context, name.c_str(), &Impl::on_scheme_request, entry.get(),
                                                   nullptr);
            webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
        };
        // The null handler makes on_scheme_request answer this scheme through serve_own_page
        // instead of a callback of the program.
        add_scheme(SchemeRegistration{std::string(kOwnScheme), nullptr, false});
        for (const SchemeRegistration& registration : config.schemes) add_scheme(registration);

        if (config.automation) {
            webkit_web_context_set_automation_allowed(web_context, TRUE);
            g_signal_connect(web_context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
        }
    }

    void load_default_icon() {
        // The icon is optional: without assets, or without that file, GTK's default stays in
        // place.
        auto png = config.context.assets ? config.context.assets->read("/icon.png") : std::nullopt;
        if (!png) return;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
                  gdk_pixbuf_loader_close(loader, nullptr);
        if (GdkPixbuf* full = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
            // The full pixbuf belongs to the loader, so the scaled copy is made before the loader
            // is released at the end. GTK keeps its own reference to the copy.
            GdkPixbuf* icon = gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_BILINEAR);
            gtk_window_set_default_icon(icon);
            g_object_unref(icon);
        } else if (!ok) {
            // Reached after a failed write or close. A loader has to be closed before its last
            // reference goes, otherwise GdkPixbuf complains.
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }

    // GApplication emits startup in the primary instance, ahead of its first command line. The web
    // context and the saved states have to exist by then, because start opens windows that use
    // both.
    static void on_startup(GApplication*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->create_web_context();
        impl->load_default_icon();
        impl->window_states = load_window_states(impl->self->app_config_dir() / kWindowStateFile);
    }

    // Called in the primary instance for its own launch and for those forwarded by later launches.
    // A forwarded one goes to on_second_instance and gives the other process exit status 0; the
    // local one opens the windows, once, and returns the status that a failed setup may have set.
    static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (g_application_command_line_get_is_remote(command_line)) {
            gint count = 0;
            gchar** argv = g_application_command_line_get_arguments(command_line, &count);
            // The argument array is a copy that belongs to this function, so its strings are taken
            // over before g_strfreev releases them.
            std::vector<std::string> arguments(argv, argv + count);
            g_strfreev(argv);
            const gchar* cwd = g_application_command_line_get_cwd(command_line);
            LW_DEBUG("Second launch with {} arguments", arguments.size());
            if (impl->config.on_second_instance)
                impl->config.on_second_instance(*impl->self, std::move(arguments), cwd ? cwd : "");
            return 0;
        }
        if (!impl->started) impl->start();
        return impl->exit_status;
    }

    // Opens the configured windows; one that fails is logged and the others still open. Waiters on
    // wait_until_ready are released before setup runs, so other threads may already be using the
    // shell while setup is at work. A failed setup sets exit_status before quitting, so that both
    // on_command_line and run report it.
    void start() {
        started = true;
        for (const context::WindowConfig& window : config.context.windows) {
            WindowOptions options{.label = window.label,
                                  .page = window.page,
                                  .title = window.title,
                                  .width = window.width,
                                  .height = window.height,
                                  .min_width = window.min_width,
                                  .min_height = window.min_height,
                                  .resizable = window.resizable,
                                  .visible = window.visible,
                                  .focus = window.focus};
            if (auto created = create_window(options); !created.ok())
                LW_ERROR("Could not open the window {}: {}", window.label, created.error().full());
        }
        {
            std::lock_guard lock(ready_mutex);
            ready = true;
        }
        ready_changed.notify_all();
        if (config.setup) {
            Result<void> setup = config.setup(*self);
            if (!setup.ok()) {
                LW_ERROR("Failed to setup app: {}", setup.error().full());
                exit_status = 1;
                g_application_quit(G_APPLICATION(application));
            }
        }
    }

    // ---- windows ---------------------------------------------------------

    Result<void> create_window(const WindowOptions& options) {
        // GUI thread only. The label is the key of the windows map and of the saved geometry, so
        // it must be non-empty and unique among open windows. The build order below matters:
        // scripts go into the content manager before the view exists, and the window enters the
        // map before its page starts to load.
        if (options.label.empty()) return Error("A window needs a label");
        if (find(options.label)) return Error::format("A window labelled {} is already open", options.label);
        auto owned = std::make_unique<Window>();
        // This raw pointer becomes the handlers' user data. It stays valid when the unique_ptr is
        // moved into the map, because the Window itself does not move.
        Window* w = owned.get();
        w->impl = this;
        w->label = options.label;
        w->min_width = options.min_width;
        w->min_height = options.min_height;

        w->content = webkit_user_content_manager_new();
        // Null-terminated list of URI patterns. The scripts are injected into documents of the
        // program's own scheme and into no others.
        const char* allow[] = {"larkwhistle://*/*", nullptr};
        auto add_script = [&](std::string_view source, const char* world) {
            std::string text(source);
            WebKitUserScript* script =
                world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow,
                                                         nullptr)
                      : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
            webkit_user_content_manager_add_script(w->content, script);
            webkit_user_script_unref(script);
        };
        // The label script and the page bridge run in the page's own script world. The relay runs
        // in kBridgeWorld, the world in which the message handler is registered, so page code does
        // not see that handler directly and its calls pass through the relay.
        add_script(label_script(w->label), nullptr);
        add_script(kPageBridgeScript, nullptr);
        add_script(kRelayScript, kBridgeWorld);
        // The detail after the two colons selects the message handler by name, so it has to agree
        // with kMessageHandler. Connecting ahead of the registration leaves no moment in which a
        // message could arrive unheard.
        g_signal_connect(w->content, "script-message-with-reply-received::lwipc", G_CALLBACK(&Impl::on_script_message),
                         w);
        webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kMessageHandler,
                                                                               kBridgeWorld);

        WebKitSettings* settings = webkit_settings_new_with_settings(
            "enable-developer-extras", FALSE, "enable-back-forward-navigation-gestures", FALSE,
            "javascript-can-open-windows-automatically", FALSE, nullptr);
        // Built with g_object_new because the web context, the content manager and the automation
        // flag can be set at construction only.
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                               w->content, "settings", settings, "is-controlled-by-automation",
                                               config.automation ? TRUE : FALSE, nullptr));
        g_object_unref(settings);
        // Lets the callback of request_close find the shell from the view alone, without a Window
        // pointer that may have gone. on_window_destroyed clears it.
        g_object_set_data(G_OBJECT(w->view), "larkwhistle-shell", this);
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), w);
        g_signal_connect(w->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), w);
        // Emitted when the page closes itself by script. The page has already decided, so the
        // window is destroyed without asking it again.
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

        w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_application(w->window, application);
        gtk_window_set_title(w->window, options.title.c_str());
        gtk_window_set_resizable(w->window, options.resizable);
        w->accelerators = gtk_accel_group_new();
        gtk_window_add_accel_group(w->window, w->accelerators);
        w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        // The view is packed from the end and the menu bar from the start, so the bar sits above
        // the page even when it is installed or replaced later.
        gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(w->window), w->box);

        if (options.min_width || options.min_height) {
            GdkGeometry hints{};
            // A bound that is not given becomes 1. With min_width 400 and no min_height, for
            // instance, the window can shrink to 400 by 1.
            hints.min_width = options.min_width.value_or(1);
            hints.min_height = options.min_height.value_or(1);
            gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        w->geometry.width = options.width;
        w->geometry.height = options.height;
        // Saved geometry wins over the size in the options, but is raised to the minimum: a saved
        // width of 500 with a min_width of 600 opens at 600. Without a minimum the floor is 1, so
        // a zero or negative saved size does not get through. An explicit position in the options
        // then overrides the saved one, if both x and y are given.
        if (auto saved = window_states.find(options.label); saved != window_states.end()) {
            w->geometry = saved->second;
            w->geometry.width = std::max(w->geometry.width, options.min_width.value_or(1));
            w->geometry.height = std::max(w->geometry.height, options.min_height.value_or(1));
        }
        if (options.x && options.y) {
            w->geometry.x = options.x;
            w->geometry.y = options.y;
        }
        // The plain size and position are set before maximizing or going full screen, so the
        // window has them to fall back to when it leaves that state.
        gtk_window_set_default_size(w->window, w->geometry.width, w->geometry.height);
        if (w->geometry.x && w->geometry.y)
            gtk_window_move(w->window, *w->geometry.x, *w->geometry.y);
        else if (options.center)
            gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
        if (w->geometry.maximized) gtk_window_maximize(w->window);
        if (w->geometry.fullscreen) gtk_window_fullscreen(w->window);

        // TRUE stops GTK from destroying the window at once. The page is asked first, and
        // request_close destroys the window later if the page agrees.
        g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                             auto* window = static_cast<Window*>(data);
                             window->impl->request_close(*window);
                             return TRUE;
                         }),
                         w);
        g_signal_connect(w->window, "destroy", G_CALLBACK(&Impl::on_window_destroyed), w);
        g_signal_connect(w->window, "configure-event", G_CALLBACK(&Impl::on_configure), w);
        g_signal_connect(w->window, "window-state-event", G_CALLBACK(&Impl::on_window_state), w);
        g_signal_connect(w->window, "key-press-event", G_CALLBACK(&Impl::on_key_press), w);
        g_signal_connect(w->window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                             auto* window = static_cast<Window*>(data);
                             window->impl->window_event(window->label, WindowEvent::Focused);
                             return FALSE;
                         }),
                         w);

        // Entered before the load starts, so that a request made by the page can already be traced
        // to this label through find.
        windows.emplace(w->label, std::move(owned));
        install_menu_bar(*w);
        webkit_web_view_load_uri(w->view, page_uri(options.page).c_str());
        // Shows the box and its children, not the window itself, so a window created with visible
        // false stays hidden but is complete when it is shown later.
        gtk_widget_show_all(w->box);
        if (options.visible) {
            if (options.focus)
                gtk_window_present(w->window);
            else
                gtk_widget_show(GTK_WIDGET(w->window));
        }
        // on_key_press sends keys to the page first only while the web view holds the focus.
        gtk_widget_grab_focus(GTK_WIDGET(w->view));
        return {};
    }

    // Leading slashes are dropped and one is put back, so "/a.html" and "a.html" give the same
    // address and an empty page gives the origin with a single slash.
    static std::string page_uri(std::string_view page) {
        while (page.starts_with("/")) page.remove_prefix(1);
        return std::string(kOwnOrigin) + "/" + std::string(page);
    }

    void window_event(const std::string& label, WindowEvent event) {
        if (config.on_window_event) config.on_window_event(*self, label, event);
    }

    // Records what should be restored at the next launch. An unrealized window has no real
    // position yet, so the earlier values stay. While maximized or full screen the size is that of
    // the screen; the early return keeps the last plain size and updates nothing but the visible
    // and decorated flags.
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

    void save_window_states_file() {
        // Writes the states of all labels known so far, including windows closed earlier. A
        // failure is logged and otherwise has no effect on the caller.
        if (auto saved = save_window_states(self->app_config_dir() / kWindowStateFile, window_states); !saved.ok())
            LW_WARN("{}", saved.error().full());
    }

    // GTK sends configure-event for moves as well as for size changes, so the program gets Resized
    // for both. FALSE leaves the event to GTK, which needs it to lay out the window.
    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        w->impl->capture_geometry(*w);
        w->impl->window_event(w->label, WindowEvent::Resized);
        return FALSE;
    }

    // The flags stored here answer is_maximized, is_minimized and is_fullscreen, and tell
    // capture_geometry whether the current size is worth keeping.
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* w = static_cast<Window*>(data);
        w->geometry.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        w->geometry.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        w->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }

    // Keys go to the page first: an editable field keeps Delete, Backspace,
    // Ctrl+Z and the like. The web view hands back the keys the page did not
    // use, and only those reach the menu accelerators.
    static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
        GtkWindow* window = GTK_WINDOW(widget);
        GtkWidget* focus = gtk_window_get_focus(window);
        // With no focus, or with the focus in some other widget, GTK's default key handling
        // applies.
        if (focus == nullptr || !WEBKIT_IS_WEB_VIEW(focus)) return FALSE;
        if (gtk_window_propagate_key_event(window, event)) return TRUE;
        if (gtk_window_activate_key(window, event)) return TRUE;
        return FALSE;
    }

    void request_close(Window& w) {
        // Asks the page by script and returns at once; the answer arrives in the callback below.
        // The window stays open only if the page returns the boolean false. An error, undefined or
        // a value of another type counts as consent.
        if (w.closing) return;
        w.closing = true;
        // The callback gets a copy of the label instead of the Window, which may be destroyed
        // before the page answers. The unique_ptr in the callback frees the copy on each of its
        // returns.
        auto* label = new std::string(w.label);
        webkit_web_view_call_async_javascript_function(
            w.view, kCloseRequestedBody.data(), gssize(kCloseRequestedBody.size()), nullptr, nullptr, nullptr,
            nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::string> label(static_cast<std::string*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                // A page that cannot answer (not loaded, stopped) does not hold its window open.
                bool allow = value == nullptr || !jsc_value_is_boolean(value) || jsc_value_to_boolean(value);
                if (value) g_object_unref(value);
                if (error) g_error_free(error);
                // Null once on_window_destroyed has run for this view; there is nothing left to
                // close then.
                auto* impl = static_cast<Impl*>(g_object_get_data(source, "larkwhistle-shell"));
                if (impl == nullptr) return;
                Window* window = impl->find(*label);
                // By now the label may belong to a newer window. Comparing the views keeps a late
                // answer for the old page from closing the new one.
                if (window == nullptr || window->view != WEBKIT_WEB_VIEW(source)) return;
                if (allow)
                    impl->destroy(*window);
                else
                    window->closing = false;
            },
            label);
    }

    // Geometry is captured while the widget is still realized. gtk_widget_destroy then runs
    // on_window_destroyed, which deletes the Window, so the caller must not touch w after this
    // returns.
    void destroy(Window& w) {
        capture_geometry(w);
        gtk_widget_destroy(GTK_WIDGET(w.window));
    }

    // The single place where a Window ends, whether the page, the user or the program closed it.
    // The geometry is saved first, then the handlers that hold w are cut off, then the references
    // taken in create_window are given back. Since the view may outlive this call in an unfinished
    // script, its handlers and its link to the shell have to go here.
    static void on_window_destroyed(GtkWidget*, gpointer data) {
        auto* w = static_cast<Window*>(data);
        Impl* impl = w->impl;
        std::string label = w->label;
        impl->window_states[label] = w->geometry;
        impl->save_window_states_file();
        g_signal_handlers_disconnect_by_data(w->content, w);
        g_signal_handlers_disconnect_by_data(w->view, w);
        g_object_set_data(G_OBJECT(w->view), "larkwhistle-shell", nullptr);
        g_object_unref(w->content);
        g_object_unref(w->accelerators);
        // The extracted node keeps the Window alive until the end of this function, while the map
        // no longer lists it. A program that reacts to Destroyed by looking up the label finds
        // nothing and may open a window with that label again.
        auto node = impl->windows.extract(label);
        impl->window_event(label, WindowEvent::Destroyed);
    }

    void install_menu_bar(Window& w) {
        // Three cases: a window without a menu of its own shows app_menu; one with its own menu
        // shows that; one whose own menu was set to empty shows no bar, even if there is an
        // app_menu.
        const std::optional<Menu>& menu = w.own_menu_set ? w.own_menu : app_menu;
        if (w.menu_bar) {
            gtk_widget_destroy(w.menu_bar);
            w.menu_bar = nullptr;
        }
        gtk_window_remove_accel_group(w.window, w.accelerators);
        // A fresh group replaces the old one so that shortcuts of the removed menu do not stay
        // active. This happens before the early return, since a window that loses its bar must
        // lose the shortcuts too.
        g_object_unref(w.accelerators);
        w.accelerators = gtk_accel_group_new();
        gtk_window_add_accel_group(w.window, w.accelerators);
        if (!menu) return;
        // The menu callback carries the label by value and not a reference to the window, and
        // passes it on so that the program knows where the item was chosen.
        std::string label = w.label;
        w.menu_bar = build_menu_bar(*menu, w.accelerators, [this, label](const std::string& id) {
            if (config.on_menu) config.on_menu(*self, id, label);
        });
        gtk_box_pack_start(GTK_BOX(w.box), w.menu_bar, FALSE, FALSE, 0);
    }

    // ---- page loads and navigation ---------------------------------------

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // The listeners are cleared at commit, not at the start of a load, because until then the
        // old page is still running and may listen. Events in held stay, and go out when the new
        // page listens for them.
        auto* w = static_cast<Window*>(data);
        // A new page starts without listeners.
        if (event == WEBKIT_LOAD_COMMITTED) w->listened.clear();
        if (event == WEBKIT_LOAD_FINISHED && w->impl->config.on_page_load)
            w->impl->config.on_page_load(*w->impl->self, w->label);
    }

    const SchemeEntry* scheme_entry(std::string_view scheme) const {
        for (const auto& entry : scheme_entries)
            if (entry->registration.scheme == scheme) return entry.get();
        return nullptr;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        // Responses keep WebKit's default. The remaining kinds, navigation and new window, both
        // carry a navigation decision, which the cast below needs.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* w = static_cast<Window*>(data);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string scheme = uri ? take_string(g_uri_parse_scheme(uri)) : std::string();
        // The entry for the program's own scheme has no handler, so its navigations skip this
        // branch and load normally.
        if (const SchemeEntry* entry = w->impl->scheme_entry(scheme);
            entry && entry->registration.handles_navigation && entry->registration.handler) {
            // The program is told about the navigation, and the page stays where it is. No load is
            // waiting for an answer, so the handler gets a responder that drops whatever it is
            // given. An address that g_uri_parse rejects is passed on with path left at its
            // default.
            SchemeRequest request;
            request.uri = uri;
            GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
            if (parsed) {
                request.path = g_uri_get_path(parsed);
                g_uri_unref(parsed);
            }
            request.window_label = w->label;
            request.user_navigation = webkit_navigation_action_is_user_gesture(action);
            struct Discard : SchemeResponder {
                void respond(SchemeResponse) override {}
            };
            entry->registration.handler(*w->impl->self, std::move(request), std::make_shared<Discard>());
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // The windows show the program's own pages only; the web is opened by the back end.
        if (scheme == "http" || scheme == "https" || scheme == "file" || scheme == "ftp") {
            LW_DEBUG("Refused a navigation of window {} to a {} address", w->label, scheme);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    // ---- custom schemes --------------------------------------------------

    class Responder : public SchemeResponder {
    public:
        // Answers one custom scheme request, from whichever thread the handler ends up on. The
        // atomic flag lets a single answer through: the first respond call wins, and later ones do
        // nothing.
        Responder(Impl* impl, WebKitURISchemeRequest* request) : impl_(impl), request_(GRef<WebKitURISchemeRequest>::share(request)) {}
        // Runs when the handler has let go of the last reference. If nothing was answered, the
        // page gets status 500 instead of a load that never ends.
        ~Responder() override {
            if (!answered_.exchange(true))
                deliver(SchemeResponse{.status = 500, .mime_type = "text/plain", .headers = {}, .body = "No response"});
        }
        void respond(SchemeResponse response) override {
            if (answered_.exchange(true)) return;
            deliver(std::move(response));
        }

    private:
        void deliver(SchemeResponse response) {
            // The job captures the request and the response, not this: deliver is also called from
            // the destructor, and a posted job runs after the object is gone.
            auto job = [request = request_, response = std::move(response)]() {
                finish(request.get(), response);
            };
            if (impl_->on_gui_thread())
                job();
            else
                impl_->post(std::move(job));
        }

        Impl* impl_;
        GRef<WebKitURISchemeRequest> request_;
        std::atomic<bool> answered_{false};
    };

    static void finish(WebKitURISchemeRequest* request, const SchemeResponse& response) {
        // Builds the whole answer on the GUI thread. g_bytes_new copies the body, so the response
        // may be released as soon as this returns.
        GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, gint64(response.body.size()));
        webkit_uri_scheme_response_set_status(answer, guint(response.status), nullptr);
        webkit_uri_scheme_response_set_content_type(answer, response.mime_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : response.headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        // WebKit takes ownership of the headers here, which is why they are missing from the
        // releases below.
        webkit_uri_scheme_response_set_http_headers(answer, headers);
        webkit_uri_scheme_request_finish_with_response(request, answer);
        g_object_unref(answer);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // Entry point for each registered scheme; the user data tells which one. Requests to a scheme
    // with a handler are copied into a plain SchemeRequest, because the handler may keep it and
    // work on another thread.
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* entry = static_cast<SchemeEntry*>(data);
        Impl* impl = entry->impl;
        const char* path = webkit_uri_scheme_request_get_path(request);
        if (!entry->registration.handler) {
            impl->serve_own_page(request, path ? path : "/");
            return;
        }
        SchemeRequest out;
        if (const char* method = webkit_uri_scheme_request_get_http_method(request)) out.method = method;
        out.uri = webkit_uri_scheme_request_get_uri(request);
        out.path = path ? path : "";
        if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
            soup_message_headers_foreach(
                headers,
                +[](const char* name, const char* value, gpointer data) {
                    static_cast<SchemeRequest*>(data)->headers.emplace_back(name, value);
                },
                &out);
        }
        if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
            char buffer[16384];
            gsize read = 0;
            // Reads whole blocks until a short one marks the end. A body of 40000 bytes comes as
            // 16384, 16384 and 7232, and the last one breaks the loop. A body that is an exact
            // multiple of the buffer ends with one more read of 0 bytes.
            while (g_input_stream_read_all(body, buffer, sizeof buffer, &read, nullptr, nullptr) && read > 0) {
                out.body.append(buffer, read);
                if (read < sizeof buffer) break;
            }
            g_object_unref(body);
        }
        // The label is filled in only if the requesting view belongs to one of the shell's
        // windows.
        if (Window* w = impl->find(webkit_uri_scheme_request_get_web_view(request))) out.window_label = w->label;
        // Resource loads (images, fonts, media, fetches) are never navigations the user started;
        // navigations to a handling scheme are taken in decide-policy and never get here.
        out.user_navigation = false;
        entry->registration.handler(*impl->self, std::move(out), std::make_shared<Responder>(impl, request));
    }

    void serve_own_page(WebKitURISchemeRequest* request, std::string_view path) {
        std::string_view uri = webkit_uri_scheme_request_get_uri(request);
        // The scheme alone is not enough: an address with the same scheme but another host gets a
        // 404 before the assets are consulted.
        if (!is_own_page(uri.data())) {
            finish(request, SchemeResponse{.status = 404, .mime_type = "text/plain", .headers = {}, .body = "Not found"});
            return;
        }
        context::ServedAsset served = assets.serve(path);
        SchemeResponse response{.status = served.status, .mime_type = served.mime_type, .headers = {},
                                .body = std::move(served.body)};
        // The policy is sent as a header only if the asset server supplied one for this answer.
        if (!served.content_security_policy.empty())
            response.headers.emplace_back("Content-Security-Policy", served.content_security_policy);
        response.headers.emplace_back("Cache-Control", "no-cache");
        finish(request, response);
    }

    // ---- IPC -------------------------------------------------------------

    class PageReply : public Reply {
    public:
        // Carries the answer to one call from a page. As with Responder, the atomic flag admits
        // the first of resolve, reject and the destructor, from any thread.
        PageReply(Impl* impl, WebKitScriptMessageReply* reply, JSCContext* context)
            : impl_(impl), reply_(webkit_script_message_reply_ref(reply)), context_(GRef<JSCContext>::share(context)) {}
        // A command that drops its reply unanswered is reported to the page as an error, so that
        // the page's promise does not stay pending. The reference to WebKit's reply is then
        // released on the GUI thread, or right here if the loop takes no more work.
        ~PageReply() override {
            if (!answered_.exchange(true)) send(false, "The command ended without an answer");
            auto release = [reply = reply_]() { webkit_script_message_reply_unref(reply); };
            if (impl_->on_gui_thread() || !impl_->post(release)) release();
        }
        void resolve(Json value) override {
            if (answered_.exchange(true)) return;
            send(true, dump(value));
        }
        void reject(std::string text) override {
            if (answered_.exchange(true)) return;
            send(false, std::move(text));
        }

    private:
        void send(bool ok, std::string text) {
            // The job takes a reference of its own. The destructor's release goes into the faster
            // jobs lane and can run before this job, which waits in the reply lane; without the
            // extra reference the reply would be gone by then.
            auto job = [reply = webkit_script_message_reply_ref(reply_), context = context_, ok,
                        text = std::move(text)]() {
                if (ok) {
                    JSCValue* value = jsc_value_new_string(context.get(), text.c_str());
                    webkit_script_message_reply_return_value(reply, value);
                    g_object_unref(value);
                } else {
                    webkit_script_message_reply_return_error_message(reply, text.c_str());
                }
                webkit_script_message_reply_unref(reply);
            };
            if (!impl_->post_reply(job)) {
                // The shell is gone; the page is gone with it.
            }
        }

        Impl* impl_;
        WebKitScriptMessageReply* reply_;
        GRef<JSCContext> context_;
        std::atomic<bool> answered_{false};
    };

    // Does as little as possible on the GUI thread: it checks the sender, takes the text and
    // queues it. The JSON is parsed on the intake thread. TRUE tells WebKit that the reply will be
    // used, now or later.
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* w = static_cast<Window*>(data);
        Impl* impl = w->impl;
        // Created before the checks, so that each refusal below can answer through it.
        auto answer = std::make_shared<PageReply>(impl, reply, jsc_value_get_context(value));
        // The relay runs in the top frame of our own pages only; check the page all the same.
        if (!is_own_page(webkit_web_view_get_uri(w->view))) {
            answer->reject("Calls are accepted from the program's own pages only");
            return TRUE;
        }
        if (!jsc_value_is_string(value)) {
            answer->reject("Malformed call");
            return TRUE;
        }
        impl->take_in(Intake{w->label, take_string(jsc_value_to_string(value)), answer});
        return TRUE;
    }

    void take_in(Intake call) {
        {
            // The first call starts the intake thread. Checking joinable under the lock keeps a
            // second thread from being started.
            std::lock_guard lock(intake_mutex);
            if (!intake_thread.joinable())
                intake_thread = std::thread([this] {
                    set_thread_name("ipc-intake");
                    read_calls();
                });
            intake.push_back(std::move(call));
        }
        intake_ready.notify_one();
    }

    // On the intake thread: reads each call and hands it on; the shell's own
    // operations go back to the GUI thread, the program's commands to their
    // handler.
    void read_calls() {
        for (;;) {
            Intake call;
            {
                std::unique_lock lock(intake_mutex);
                // With the predicate satisfied, an empty queue can only mean that the shell is
                // stopping. Calls queued before the stop are therefore still read before the
                // thread ends.
                intake_ready.wait(lock, [this] { return intake_stopping || !intake.empty(); });
                if (intake.empty()) return;
                call = std::move(intake.front());
                intake.pop_front();
            }
            // Parsing without exceptions yields a discarded value for broken text. That is not an
            // object, so it falls into the same rejection as a message without a textual cmd.
            Json message = Json::parse(call.text, nullptr, false);
            if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
                call.reply->reject("Malformed call");
                continue;
            }
            // A call such as {"cmd":"save","args":{"id":3}} gives the command save and its args.
            // Missing args, or args that are not an object, become an empty object, so handlers
            // can look up keys without a check of their own.
            std::string command = message["cmd"].get<std::string>();
            Json args =
                message.contains("args") && message["args"].is_object() ? std::move(message["args"]) : Json::object();
            if (command.starts_with("plugin:")) {
                // Built-in operations touch widgets, so they are posted. The window is carried by
                // label and looked up again, because it may have closed between the call and the
                // job.
                post([this, label = call.label, command = std::move(command), args = std::move(args),
                      reply = call.reply]() {
                    Window* w = find(label);
                    if (!w) return reply->reject(fmt::format("No window {}", label));
                    plugin_call(*w, command, args, reply);
                });
                continue;
            }
            // The handler runs on this thread, so one that blocks holds up the calls queued behind
            // it. A false return means that the program does not know the command.
            Invocation invocation{command, std::move(args), call.label, call.reply};
            if (!config.invoke || !config.invoke(*self, std::move(invocation)))
                call.reply->reject(fmt::format("Command {} not found", command));
        }
    }

    void stop_intake() {
        {
            // Called from run and again from the destructor; the second time the thread is no
            // longer joinable and nothing happens. The thread may be posting work, so the caller
            // must not hold jobs_mutex while it waits here.
            std::lock_guard lock(intake_mutex);
            intake_stopping = true;
        }
        intake_ready.notify_all();
        if (intake_thread.joinable()) intake_thread.join();
    }

    // The shell's own operations, "plugin:family|operation", admitted by the
    // calling window's capability.
    void plugin_call(Window& w, const std::string& command, const Json& args, const std::shared_ptr<Reply>& reply) {
        // Splits the name and asks the window's capability before anything else is done. For
        // "plugin:window|set_title" the family is window and the operation is set_title. A name
        // without a bar is refused in the same way as one that is not allowed.
        std::string_view name = std::string_view(command).substr(std::string_view("plugin:").size());
        size_t bar = name.find('|');
        std::string family(name.substr(0, bar));
        std::string operation(bar == std::string_view::npos ? std::string_view() : name.substr(bar + 1));
        if (bar == std::string_view::npos || !config.context.allows(w.label, family, operation)) {
            reply->reject(fmt::format("Command {} not allowed by ACL", command));
            return;
        }
        // An absent key and a value that is not a string both give an empty optional, and the
        // callers turn that into the missing error.
        auto text_arg = [&](const char* key) -> std::optional<std::string> {
            auto it = args.find(key);
            if (it == args.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        auto missing = [&](const char* key) {
            reply->reject(fmt::format("invalid args `{}` for command `{}`: expected a text", key, command));
        };
        auto unimplemented = [&] { reply->reject(fmt::format("The window shell does not provide {}", command)); };

        if (family == "event") {
            auto event = text_arg("event");
            if (!event || event->empty()) return missing("event");
            // An event may come without a payload; its listeners then get JSON null.
            Json payload = args.contains("payload") ? args["payload"] : Json();
            if (operation == "listen") {
                // The name has to be in the set before release_held runs, because that sends the
                // held events through deliver, which drops events nobody listens to.
                w.listened.insert(*event);
                release_held(w, *event);
            } else if (operation == "unlisten") {
                w.listened.erase(*event);
            } else if (operation == "emit") {
                emit_all(*event, payload);
            } else if (operation == "emit_to") {
                auto target = text_arg("target");
                if (!target) return missing("target");
                emit_one(*target, *event, payload);
            }
            return reply->resolve(nullptr);
        }
        if (family == "app") {
            const context::Identity& identity = config.context.identity;
            if (operation == "version") return reply->resolve(identity.version);
            if (operation == "name") return reply->resolve(identity.product_name);
            if (operation == "identifier") return reply->resolve(identity.identifier);
            if (operation == "shell_version")
                return reply->resolve(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                                  webkit_get_micro_version()));
            if (operation == "supports_multiple_windows") return reply->resolve(true);
            return unimplemented();
        }
        if (family == "window") return window_call(w, operation, args, reply, unimplemented, text_arg, missing);
        if (family == "dialog") return dialog_call(w, operation, args, reply);
        if (family == "path") return path_call(operation, args, reply, unimplemented, text_arg, missing);
        if (family == "notification" && operation == "is_permission_granted") return reply->resolve(true);
        unimplemented();
    }

    template <typename Unimplemented, typename TextArg, typename Missing>
    void window_call(Window& w, const std::string& operation, const Json&, const std::shared_ptr<Reply>& reply,
                     Unimplemented unimplemented, TextArg text_arg, Missing missing) {
        GtkWindow* window = w.window;
        // GTK measures in logical pixels, while the pages are given device pixels. At a scale
        // factor of 2, a window of 800 by 600 is reported as 1600 by 1200, and positions are
        // multiplied likewise.
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
        auto size = [&](int width, int height) { return Json{{"width", width * scale}, {"height", height * scale}}; };
        if (operation == "close") {
            reply->resolve(nullptr);
            return request_close(w);
        }
        // Answered first, because w is gone once destroy returns. The answer itself waits in the
        // reply lane with its own references.
        if (operation == "destroy") {
            reply->resolve(nullptr);
            return destroy(w);
        }
        if (operation == "set_title") {
            auto title = text_arg("title");
            if (!title) return missing("title");
            gtk_window_set_title(window, title->c_str());
            return reply->resolve(nullptr);
        }
        if (operation == "title") return reply->resolve(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
        if (operation == "is_focused") return reply->resolve(bool(gtk_window_is_active(window)));
        if (operation == "is_visible") return reply->resolve(bool(gtk_widget_get_visible(GTK_WIDGET(window))));
        if (operation == "is_maximized") return reply->resolve(w.geometry.maximized);
        if (operation == "is_minimized") return reply->resolve(w.minimized);
        if (operation == "is_fullscreen") return reply->resolve(w.geometry.fullscreen);
        if (operation == "is_resizable") return reply->resolve(bool(gtk_window_get_resizable(window)));
        if (operation == "is_decorated") return reply->resolve(bool(gtk_window_get_decorated(window)));
        if (operation == "is_enabled") return reply->resolve(bool(gtk_widget_get_sensitive(GTK_WIDGET(window))));
        if (operation == "is_closable" || operation == "is_maximizable" || operation == "is_minimizable")
            return reply->resolve(true);
        if (operation == "is_always_on_top") return reply->resolve(false);
        if (operation == "scale_factor") return reply->resolve(scale);
        if (operation == "inner_size") {
            GtkAllocation allocation;
            gtk_widget_get_allocation(GTK_WIDGET(w.view), &allocation);
            return reply->resolve(size(allocation.width, allocation.height));
        }
        if (operation == "outer_size") {
            int width = 0, height = 0;
            gtk_window_get_size(window, &width, &height);
            return reply->resolve(size(width, height));
        }
        if (operation == "inner_position" || operation == "outer_position") {
            int x = 0, y = 0;
            gtk_window_get_position(window, &x, &y);
            return reply->resolve(Json{{"x", x * scale}, {"y", y * scale}});
        }
        if (operation == "get_all_windows") {
            Json labels = Json::array();
            for (const auto& [label, window_entry] : windows) labels.push_back(label);
            return reply->resolve(std::move(labels));
        }
        if (operation == "theme") return reply->resolve(nullptr);
        unimplemented();
    }

    // Turns extension names into glob patterns: "png" becomes "*.png". Entries that are not
    // objects are skipped, and so is a filter that ends up without patterns, since it would match
    // no file.
    static std::vector<FileFilter> filters_from(const Json& args) {
        std::vector<FileFilter> filters;
        auto it = args.find("filters");
        if (it == args.end() || !it->is_array()) return filters;
        for (const Json& entry : *it) {
            if (!entry.is_object()) continue;
            FileFilter filter;
            filter.name = entry.value("name", std::string());
            if (auto extensions = entry.find("extensions"); extensions != entry.end() && extensions->is_array())
                for (const Json& extension : *extensions)
                    if (extension.is_string()) filter.patterns.push_back("*." + extension.get<std::string>());
            if (!filter.patterns.empty()) filters.push_back(std::move(filter));
        }
        return filters;
    }

    void dialog_call(Window& w, const std::string& operation, const Json& args, const std::shared_ptr<Reply>& reply) {
        // Options are accepted either nested under "options" or directly in the arguments.
        // Json::value throws if a key is present with the wrong type; run_lane then logs it, and
        // the page receives the error that PageReply sends when it is dropped unanswered.
        Json options = args.contains("options") && args["options"].is_object() ? args["options"] : args;
        std::string title = options.value("title", std::string());
        std::optional<std::filesystem::path> default_path;
        if (options.contains("defaultPath") && options["defaultPath"].is_string())
            default_path = options["defaultPath"].get<std::string>();
        if (operation == "open") {
            OpenDialogOptions open{title, default_path, filters_from(options), options.value("multiple", false),
                                   options.value("directory", false), w.label};
            bool multiple = open.multiple;
            run_open_dialog(w.window, open, [reply, multiple](std::optional<std::vector<std::filesystem::path>> chosen) {
                // The page gets null for a cancelled dialog, one path as a text if multiple is
                // off, and an array of paths if it is on, even for a single choice. The callback
                // holds the reply until the dialog is done.
                if (!chosen || chosen->empty()) return reply->resolve(nullptr);
                if (!multiple) return reply->resolve(chosen->front().string());
                Json paths = Json::array();
                for (const auto& path : *chosen) paths.push_back(path.string());
                reply->resolve(std::move(paths));
            });
        } else if (operation == "save") {
            SaveDialogOptions save{title, default_path, filters_from(options), w.label};
            run_save_dialog(w.window, save, [reply](std::optional<std::filesystem::path> chosen) {
                reply->resolve(chosen ? Json(chosen->string()) : Json());
            });
        } else {
            // Operations other than open and save end up here. An unknown kind falls back to Info
            // and an unknown button set to Ok.
            MessageDialogOptions message;
            message.title = title;
            message.message = options.value("message", std::string());
            std::string kind = options.value("kind", std::string("info"));
            message.kind = kind == "error"     ? MessageDialogOptions::Kind::Error
                           : kind == "warning" ? MessageDialogOptions::Kind::Warning
                                               : MessageDialogOptions::Kind::Info;
            std::string buttons = options.value("buttons", std::string("Ok"));
            message.buttons = buttons == "OkCancel" ? MessageDialogOptions::Buttons::OkCancel
                              : buttons == "YesNo"  ? MessageDialogOptions::Buttons::YesNo
                                                    : MessageDialogOptions::Buttons::Ok;
            run_message_dialog(w.window, message, [reply](bool confirmed) { reply->resolve(confirmed); });
        }
    }

    template <typename Unimplemented, typename TextArg, typename Missing>
    static void path_call(const std::string& operation, const Json& args, const std::shared_ptr<Reply>& reply,
                          Unimplemented unimplemented, TextArg text_arg, Missing missing) {
        namespace fs = std::filesystem;
        if (operation == "join") {
            auto parts = args.find("paths");
            if (parts == args.end() || !parts->is_array()) return missing("paths");
            // Follows std::filesystem: "/a", "b" and "../c" give "/a/c", but an absolute part
            // discards what came before, so "/a" and "/b" give "/b". Normalizing works on the text
            // alone and does not follow symbolic links. Parts that are not strings are skipped.
            fs::path joined;
            for (const Json& part : *parts)
                if (part.is_string()) joined /= part.get<std::string>();
            return reply->resolve(joined.lexically_normal().string());
        }
        auto path = text_arg("path");
        if (!path) return missing("path");
        fs::path value(*path);
        if (operation == "basename") return reply->resolve(value.filename().string());
        if (operation == "dirname") return reply->resolve(value.parent_path().string());
        if (operation == "extname") {
            // Returned without the dot: "a.tar.gz" gives "gz". A name such as ".profile" has no
            // extension by the rules of std::filesystem and gives an empty text.
            std::string extension = value.extension().string();
            return reply->resolve(extension.empty() ? extension : extension.substr(1));
        }
        if (operation == "is_absolute") return reply->resolve(value.is_absolute());
        if (operation == "normalize") return reply->resolve(value.lexically_normal().string());
        unimplemented();
    }

    // ---- events ----------------------------------------------------------

    void deliver(Window& w, std::string_view event, const std::string& payload) {
        // Events for a page that has not subscribed are dropped here; emit_when_listening is the
        // path that keeps them.
        if (w.listened.find(event) == w.listened.end()) return;
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        // Name and payload reach the script as variables, not as part of its source, so no content
        // needs escaping. The event is copied into a string because a string_view need not end in
        // a zero byte.
        g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(std::string(event).c_str()));
        g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
        webkit_web_view_call_async_javascript_function(w.view, kDispatchEventBody.data(),
                                                       gssize(kDispatchEventBody.size()),
                                                       g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
                                                       nullptr, nullptr);
    }

    void emit_all(std::string_view event, const Json& payload) {
        // Serialized once and shared by the deliveries to all windows.
        std::string text = dump(payload);
        for (auto& [label, window] : windows) deliver(*window, event, text);
    }

    void emit_one(std::string_view label, std::string_view event, const Json& payload) {
        if (Window* w = find(label)) deliver(*w, event, dump(payload));
    }

    void emit_when_listening(std::string_view label, std::string_view event, const Json& payload) {
        // An event for an unknown window is dropped. For a known one it is sent at once or kept in
        // held, already serialized, until the page listens for that name.
        Window* w = find(label);
        if (!w) return;
        if (w->listened.contains(event))
            deliver(*w, event, dump(payload));
        else
            w->held.emplace_back(std::string(event), dump(payload));
    }

    void release_held(Window& w, std::string_view event) {
        // The stable partition keeps the order of arrival on both sides. With (a,1), (b,2), (a,3)
        // held and event a, (b,2) stays and (a,1), (a,3) go out in that order. They leave held
        // before the first delivery, so none is sent twice.
        auto first = std::stable_partition(w.held.begin(), w.held.end(),
                                           [&](const auto& entry) { return entry.first != event; });
        std::vector<std::pair<std::string, std::string>> due(std::make_move_iterator(first),
                                                             std::make_move_iterator(w.held.end()));
        w.held.erase(first, w.held.end());
        for (const auto& [name, payload] : due) deliver(w, name, payload);
    }

    // ---- automation ------------------------------------------------------

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        const context::Identity& identity = impl->config.context.identity;
        webkit_application_info_set_name(info, identity.package_name.c_str());
        webkit_application_info_set_version(info, guint64(identity.version_major), guint64(identity.version_minor),
                                            guint64(identity.version_patch));
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_create_view), impl);
        LW_INFO("Automation session started");
    }

    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
        // The counter is raised by each request that a session makes. The first gets the view of
        // the first configured window, if it is open; the second opens a window labelled
        // automation-2. Without such a main window the first one is labelled automation-1.
        auto* impl = static_cast<Impl*>(data);
        // The first browsing context of a session is the main window.
        if (impl->automation_windows++ == 0 && !impl->config.context.windows.empty())
            if (Window* main = impl->find(impl->config.context.windows.front().label)) return main->view;
        std::string label = fmt::format("automation-{}", impl->automation_windows);
        WindowOptions options;
        options.label = label;
        options.title = label;
        if (!impl->create_window(options).ok()) return nullptr;
        return impl->find(label)->view;
    }
};

// ---- Shell ------------------------------------------------------------------

Shell::Shell(ShellConfig config) : impl_(std::make_unique<Impl>(this, std::move(config))) {}

// The intake thread is joined before jobs_mutex is taken, because it may need that mutex to finish
// its last call. After that, stopped makes late posts return false.
Shell::~Shell() {
    impl_->stop_intake();
    std::lock_guard lock(impl_->jobs_mutex);
    impl_->stopped = true;
}

std::string Shell::page_uri(std::string_view page) { return Impl::page_uri(page); }

int Shell::run(const std::vector<std::string>& arguments) {
    // Recorded before GTK runs anything, since call and the emit methods decide by it whether they
    // may run directly.
    impl_->gui_thread = std::this_thread::get_id();
    auto flags = GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE);
    // An automated run must not hand its arguments to an instance that is already open, so it
    // gives up uniqueness just like a program that does not ask for a single instance.
    if (impl_->config.automation || !impl_->config.single_instance)
        flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
    impl_->application = gtk_application_new(impl_->config.context.identity.identifier.c_str(), flags);
    g_signal_connect(impl_->application, "startup", G_CALLBACK(&Impl::on_startup), impl_.get());
    g_signal_connect(impl_->application, "command-line", G_CALLBACK(&Impl::on_command_line), impl_.get());
    std::vector<char*> argv;
    // The pointers borrow from arguments, which outlives g_application_run. The array ends in a
    // null pointer, as C expects, and that entry is not counted in argc.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(impl_->application), int(arguments.size()), argv.data());
    // Same order as in the destructor: join first, then refuse new work under the lock.
    impl_->stop_intake();
    {
        std::lock_guard lock(impl_->jobs_mutex);
        impl_->stopped = true;
    }
    // Windows still open when the loop was told to quit have not been through on_window_destroyed,
    // so their geometry is collected here. A process that only forwarded its arguments skips this
    // and leaves the file to the running instance.
    if (impl_->started) {
        for (auto& [label, window] : impl_->windows) {
            impl_->capture_geometry(*window);
            impl_->window_states[label] = window->geometry;
        }
        impl_->save_window_states_file();
    }
    {
        std::lock_guard lock(impl_->ready_mutex);
        // Set here as well, so that a thread in wait_until_ready wakes up even if no window was
        // ever opened.
        impl_->ready = true;
    }
    impl_->ready_changed.notify_all();
    // A status from GApplication comes first; exit_status covers a setup that failed.
    return status != 0 ? status : impl_->exit_status;
}

// False if the limit passes, and also if run ended without ever starting, as in a second launch:
// ready is true then, but started is not.
bool Shell::wait_until_ready(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->ready_mutex);
    return impl_->ready_changed.wait_for(lock, limit, [&] { return impl_->ready; }) && impl_->started;
}

void Shell::quit() {
    // Queued behind work already posted, so callers on any thread may use it; it returns before
    // the loop has ended.
    impl_->post([impl = impl_.get()] { g_application_quit(G_APPLICATION(impl->application)); });
}

// Runs body as the body of an async function, so a value comes back only through a return
// statement. Call it from a thread other than the GUI thread, because both the script and its
// callback need the loop to run while this waits.
Result<Json> Shell::evaluate(std::string_view label, std::string_view body, std::chrono::milliseconds limit) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    bool posted = impl_->post([impl = impl_.get(), label = std::string(label), body = std::string(body), promise] {
        Window* w = impl->find(label);
        if (!w) return promise->set_value(Error::format("No window {}", label));
        // The C callback takes a single pointer, so a shared_ptr to the promise travels on the
        // heap. It keeps the promise alive if the limit passes first; a late result is then stored
        // and nobody reads it.
        auto* held = new std::shared_ptr<std::promise<Result<Json>>>(promise);
        webkit_web_view_call_async_javascript_function(
            w->view, body.c_str(), gssize(body.size()), nullptr, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<std::promise<Result<Json>>>> promise(
                    static_cast<std::shared_ptr<std::promise<Result<Json>>>*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                    (*promise)->set_value(Error(error ? error->message : "The script failed"));
                    if (error) g_error_free(error);
                    return;
                }
                // undefined has no JSON form and is mapped to null. A value that cannot be
                // converted gives an empty text, which fails to parse and ends as null below.
                std::string text = jsc_value_is_undefined(value) ? "null" : take_string(jsc_value_to_json(value, 0));
                g_object_unref(value);
                Json parsed = Json::parse(text, nullptr, false);
                (*promise)->set_value(parsed.is_discarded() ? Json() : std::move(parsed));
            },
            held);
    });
    if (!posted) return Error("The window shell has stopped");
    if (future.wait_for(limit) != std::future_status::ready) return Error("The script did not finish in time");
    return future.get();
}

void Shell::emit(std::string_view event, const Json& payload) {
    // On the GUI thread the event goes out before this returns. From other threads the name and
    // payload are copied into the job, since the caller's views may be gone when it runs.
    if (impl_->on_gui_thread()) return impl_->emit_all(event, payload);
    impl_->post([impl = impl_.get(), event = std::string(event), payload] { impl->emit_all(event, payload); });
}

void Shell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    if (impl_->on_gui_thread()) return impl_->emit_one(label, event, payload);
    impl_->post([impl = impl_.get(), label = std::string(label), event = std::string(event), payload] {
        impl->emit_one(label, event, payload);
    });
}

void Shell::emit_to_when_listening(std::string_view label, std::string_view event, const Json& payload) {
    // The listening check and the choice to hold the event both happen on the GUI thread, so a
    // page cannot subscribe between the two and miss the event.
    if (impl_->on_gui_thread()) return impl_->emit_when_listening(label, event, payload);
    impl_->post([impl = impl_.get(), label = std::string(label), event = std::string(event), payload] {
        impl->emit_when_listening(label, event, payload);
    });
}

std::optional<std::string> Shell::window_title(std::string_view label) {
    auto title = impl_->call([impl = impl_.get(), label = std::string(label)]() -> std::optional<std::string> {
        Window* w = impl->find(label);
        if (!w) return std::nullopt;
        const char* text = gtk_window_get_title(w->window);
        return std::string(text ? text : "");
    });
    // Empty if the window does not exist or the shell has stopped. A window without a title gives
    // an empty string instead.
    return title ? std::move(*title) : std::nullopt;
}

std::vector<std::string> Shell::window_labels() {
    auto labels = impl_->call([impl = impl_.get()] {
        std::vector<std::string> out;
        for (const auto& [label, window] : impl->windows) out.push_back(label);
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

// Defines a method that finds the window on the GUI thread and runs body there with impl and w in
// scope. The caller waits for it and gets an error for an unknown label or a stopped shell.
#define LW_WINDOW_OP(method, body)                                                                         \
    Result<void> Shell::method(std::string_view label) {                                                   \
        return impl_->call_result([impl = impl_.get(), label = std::string(label)]() -> Result<void> {     \
            Window* w = impl->find(label);                                                                  \
            if (!w) return Error::format("No window {}", label);                                           \
            body;                                                                                           \
            return {};                                                                                      \
        });                                                                                                 \
    }

// Success means that the request was made. close_window in particular returns once the page has
// been asked, and the window may stay open if the page refuses; destroy_window does not ask.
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

Result<void> Shell::set_app_menu(const Menu& menu) {
    return impl_->call_result([impl = impl_.get(), menu]() -> Result<void> {
        // Stored as well as applied, because create_window installs it in windows opened later.
        // Windows with a menu setting of their own are left alone.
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
        // An empty menu still counts as a setting and leaves the window without a bar. Nothing
        // sets the flag back, so later changes of the application's menu no longer reach this
        // window.
        w->own_menu_set = true;
        w->own_menu = menu;
        impl->install_menu_bar(*w);
        return {};
    });
}

bool Shell::post(std::function<void()> job) { return impl_->post(std::move(job)); }

bool Shell::on_gui_thread() const { return impl_->on_gui_thread(); }

std::filesystem::path Shell::app_config_dir() const {
    return std::filesystem::path(g_get_user_config_dir()) / impl_->config.context.identity.identifier;
}

std::filesystem::path Shell::app_data_dir() const {
    return std::filesystem::path(g_get_user_data_dir()) / impl_->config.context.identity.identifier;
}

namespace {
// Waits for a dialog that runs on the GUI thread; never called on it.
template <typename T, typename Start>
std::optional<T> wait_for_dialog(Shell::Impl* impl, Start start) {
    // Waiting here would stop the loop that has to show the dialog and take the answer, so such a
    // call gets no answer at all.
    if (impl->on_gui_thread()) {
        LW_ERROR("A blocking dialog was asked for on the GUI thread");
        return std::nullopt;
    }
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    auto future = promise->get_future();
    if (!impl->post([start = std::move(start), promise]() mutable {
            // The dialog calls back once with its answer, and an empty optional stands for a
            // cancelled dialog. A promise takes one value, so a second call would throw.
            start([promise](std::optional<T> answer) { promise->set_value(std::move(answer)); });
        }))
        return std::nullopt;
    // Waits without a limit, as long as the user leaves the dialog open.
    return future.get();
}

// Reads the windows map, so it is called from the posted job and not from the waiting thread.
// Without a label, or if the window has closed meanwhile, the dialog has no parent.
GtkWindow* parent_window(Shell::Impl* impl, const std::optional<std::string>& label) {
    Window* w = label ? impl->find(*label) : nullptr;
    return w ? w->window : nullptr;
}
}  // namespace

std::optional<std::vector<std::filesystem::path>> Shell::open_dialog(const OpenDialogOptions& options) {
    using Paths = std::vector<std::filesystem::path>;
    return wait_for_dialog<Paths>(impl_.get(), [impl = impl_.get(), options](auto done) {
        run_open_dialog(parent_window(impl, options.parent), options, [done](std::optional<Paths> chosen) {
            // An empty list is turned into no answer, so callers that get a value can rely on at
            // least one path.
            done(chosen && !chosen->empty() ? std::move(chosen) : std::nullopt);
        });
    });
}

std::optional<std::filesystem::path> Shell::save_dialog(const SaveDialogOptions& options) {
    return wait_for_dialog<std::filesystem::path>(impl_.get(), [impl = impl_.get(), options](auto done) {
        run_save_dialog(parent_window(impl, options.parent), options, done);
    });
}

bool Shell::message_dialog(const MessageDialogOptions& options) {
    auto answer = wait_for_dialog<bool>(impl_.get(), [impl = impl_.get(), options](auto done) {
        run_message_dialog(parent_window(impl, options.parent), options, [done](bool confirmed) { done(confirmed); });
    });
    // False stands for a refusal as well as for a dialog that could not be shown.
    return answer.value_or(false);
}

// Works on the calling thread without going through the queue, so it needs no running loop. The
// desktop's default application for the address is started.
Result<void> Shell::open_url(std::string_view url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) {
        Error failure = Error::format("Could not open {}: {}", url, error ? error->message : "no handler");
        if (error) g_error_free(error);
        return failure;
    }
    return {};
}

Result<void> Shell::open_path(const std::filesystem::path& path) {
    // Escapes special characters, and returns null for a path that is not absolute.
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return Error::format("Could not open {}: not an absolute path", path.string());
    std::string text = take_string(uri);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
        Error failure = Error::format("Could not open {}: {}", path.string(), error ? error->message : "no handler");
        if (error) g_error_free(error);
        return failure;
    }
    return {};
}

Result<void> Shell::reveal_path(const std::filesystem::path& path) {
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return Error::format("Could not show {}: not an absolute path", path.string());
    std::string text = take_string(uri);
    // The desktop's file manager selects the file; without one, its folder is opened.
    GError* error = nullptr;
    // One error variable serves both calls, because the second is made only if the first succeeded
    // and left it null. A failure of either leads to the fallback at the end.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
        const char* uris[] = {text.c_str(), nullptr};
        // "^ass" takes a null-terminated array of addresses and one more string. The call blocks
        // the calling thread for up to 5000 ms.
        GVariant* result = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        g_object_unref(bus);
        if (result) {
            g_variant_unref(result);
            return {};
        }
    }
    if (error) {
        LW_DEBUG("No file manager to show {}: {}", path.string(), error->message);
        g_error_free(error);
    }
    // For "/tmp/a/b.txt" this opens "/tmp/a".
    return open_path(path.parent_path());
}

void Shell::enable_spell_checking(const std::vector<std::string>& languages) {
    // The list is copied into the job, and names borrows its strings for the one call that reads
    // them. An empty list leaves WebKit's choice of languages as it is and just turns checking on.
    // If the job runs before the web context exists, it has no effect.
    post([impl = impl_.get(), languages] {
        if (!impl->web_context) return;
        std::vector<const char*> names;
        for (const std::string& language : languages) names.push_back(language.c_str());
        names.push_back(nullptr);
        if (!languages.empty()) webkit_web_context_set_spell_checking_languages(impl->web_context, names.data());
        webkit_web_context_set_spell_checking_enabled(impl->web_context, TRUE);
    });
}

}  // namespace lw::shell
