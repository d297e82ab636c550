// The inside of the window shell, shared by its files: the windows it holds
// and the state behind `Shell`. Everything here runs on the GUI thread
// unless it says otherwise. Only src/shell includes this header.
//
//   application.cpp   the application, the single instance, GUI-thread work
//   windows.cpp       creating, sizing, closing and listing windows
//   schemes.cpp       custom schemes, the program's own pages, navigation
//   bridge.cpp        calls from pages, events to pages, scripts in pages
//   operations/       the shell's own "plugin:" operations, one table
//   automation.cpp    WebKitWebDriver sessions
//   print.cpp         documents the pages ask to print
//   dialogs.cpp, menus.cpp, desktop.cpp   native dialogs, menu bars, the desktop's handlers
#pragma once

#include "context/asset_server.hpp"
#include "shell/gtk_util.hpp"
#include "shell/shell.hpp"
#include "shell/window_state.hpp"
#include "shell/work_lane.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace lw::shell {

struct Window {
    Shell::Impl* impl = nullptr;
    std::string label;
    GtkWindow* window = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* menu_bar = nullptr;
    GtkAccelGroup* accelerators = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::set<std::string, std::less<>> listened;
    // Events held for the page until it listens to them: (event, payload).
    std::vector<std::pair<std::string, std::string>> held;
    // Set by set_window_menu: the window's own bar, or none at all; a window
    // without one shows the application's bar.
    bool own_menu_set = false;
    std::optional<Menu> own_menu;
    // What the bar in place was built from: the same menu again is not
    // built again.
    std::optional<std::optional<Menu>> shown_menu;
    WindowGeometry geometry;
    std::optional<int> min_width, min_height;
    bool closing = false;
    bool minimized = false;
    // Left out of the window list (and of the saved geometry) until relabelled.
    bool listed = true;
};

struct SchemeEntry {
    Shell::Impl* impl;
    SchemeRegistration registration;
};

// Whether `uri` is a page of the program's own origin.
bool is_own_page(const char* uri);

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
    std::thread::id gui_thread;
    bool started = false;
    int exit_status = 0;
    int automation_windows = 0;

    // Work posted to the GUI thread, and the answers to the pages in a lane
    // of their own (see application.cpp for their priorities).
    WorkLane jobs;
    WorkLane replies;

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

    Impl(Shell* shell, ShellConfig cfg);

    // ---- the application (application.cpp) -------------------------------

    // Runs `job` on the GUI thread, later; any thread. False once stopped.
    bool post(std::function<void()> job);
    // Runs an answer to a page on the GUI thread, later, in the answers' lane; any thread.
    bool post_reply(std::function<void()> job);
    bool on_gui_thread() const { return std::this_thread::get_id() == gui_thread; }

    // Runs `work` on the GUI thread and waits for its result; any thread.
    template <typename F>
    auto call(F work) -> std::optional<decltype(work())> {
        using R = decltype(work());
        if (on_gui_thread()) return work();
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        if (!post([promise, work = std::move(work)]() mutable { promise->set_value(work()); })) return std::nullopt;
        return future.get();
    }

    template <typename F>
    Result<void> call_result(F work) {
        auto result = call(std::move(work));
        if (!result) return Error("The window shell has stopped");
        return std::move(*result);
    }

    // Opens the configured windows and runs the setup hook, once.
    void start();
    void set_ready();

    // ---- windows (windows.cpp) -------------------------------------------

    Window* find(std::string_view label);
    Window* find(WebKitWebView* view);
    Result<void> create_window(const WindowOptions& options);
    void window_event(const std::string& label, WindowEvent event);
    // Asks the page; the window closes when the page lets it.
    void request_close(Window& w);
    // Closes at once, without asking the page.
    void destroy(Window& w);
    void install_menu_bar(Window& w);
    // Records where every open window stands and saves it.
    void save_all_window_states();

    // ---- schemes (schemes.cpp) -------------------------------------------

    // Registers the program's own scheme and the configured ones with the web context.
    void register_schemes();
    // Hands navigations to a handling scheme to its handler and refuses the web.
    void connect_navigation_policy(Window& w);

    // ---- the bridge (bridge.cpp) -----------------------------------------

    // The page's bridge object, the relay and the message handler of a new window.
    void install_bridge(Window& w);
    // The label, page bridge and relay scripts of every page of the window.
    void add_bridge_scripts(Window& w);
    // Hands a page's call to the intake thread, which starts with the first call.
    void take_in(Intake call);
    // Ends the intake thread once the calls taken in are handed on.
    void stop_intake();
    void emit_all(std::string_view event, const Json& payload);
    void emit_one(std::string_view label, std::string_view event, const Json& payload);
    void emit_when_listening(std::string_view label, std::string_view event, const Json& payload);
    // Delivers the events held for `event` now that the page listens to it.
    void release_held(Window& w, std::string_view event);

    // ---- dialogs (dialogs.cpp) -------------------------------------------

    // The page's alert, confirm and prompt as the program's own dialogs,
    // titled with its name instead of the page's address.
    void connect_script_dialogs(Window& w);

    // ---- automation (automation.cpp) -------------------------------------

    void allow_automation();

    // ---- printing (print.cpp) --------------------------------------------

    // The printer, options and page set-up of the last print of this run.
    GRef<GtkPrintSettings> print_settings;
    GRef<GtkPageSetup> page_setup;
    // Prints `html` with the print dialog over window `label`.
    void print_html(const std::string& label, const std::string& html);
};

}  // namespace lw::shell
