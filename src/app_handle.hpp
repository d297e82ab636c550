// What the back end sees of the window shell: events to the pages, windows
// by label, work posted to the GUI thread, the shell's folders, native
// dialogs, the desktop's opener, menus and the managed application state.
// No GTK type appears here; src/shell implements it, tests implement it
// headlessly (tests/support/headless_app.hpp).
#pragma once

#include "base/error.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace lw {

using Json = nlohmann::ordered_json;

// A native menu. The top level of a menu bar holds submenus.
struct MenuItem {
    enum class Kind { Action, Check, Separator, Submenu, Standard };
    // What a Standard item does to the window whose menu bar holds it; the
    // shell does it itself and reports no click.
    enum class Standard { None, Minimize, Maximize, CloseWindow };
    Kind kind = Kind::Action;
    std::string id;           // reported to the menu hook when clicked
    std::string text;
    std::string accelerator;  // "CmdOrCtrl+Shift+N", "Delete", "F5"; empty for none
    bool enabled = true;
    bool checked = false;
    std::vector<MenuItem> items;
    Standard standard = Standard::None;

    static MenuItem action(std::string id, std::string text, std::string accelerator = {}) {
        return MenuItem{Kind::Action, std::move(id), std::move(text), std::move(accelerator), true, false, {}};
    }
    static MenuItem check(std::string id, std::string text, bool checked, std::string accelerator = {}) {
        return MenuItem{Kind::Check, std::move(id), std::move(text), std::move(accelerator), true, checked, {}};
    }
    static MenuItem separator() { return MenuItem{Kind::Separator, {}, {}, {}, true, false, {}}; }
    static MenuItem submenu(std::string text, std::vector<MenuItem> items) {
        return MenuItem{Kind::Submenu, {}, std::move(text), {}, true, false, std::move(items)};
    }
    static MenuItem standard_action(Standard action, std::string text) {
        return MenuItem{Kind::Standard, {}, std::move(text), {}, true, false, {}, action};
    }
    bool operator==(const MenuItem&) const = default;
};

struct Menu {
    std::vector<MenuItem> items;
    bool operator==(const Menu&) const = default;
};

// A window opened by the back end. `page` is a path of the program's own
// origin ("/compose?standalone=true"); every window gets the same front end.
struct WindowOptions {
    std::string label{};
    std::string page = "index.html";
    std::string title{};
    int width = 800;
    int height = 600;
    std::optional<int> min_width{};
    std::optional<int> min_height{};
    // Where the window opens; the window manager places it when unset.
    std::optional<int> x{};
    std::optional<int> y{};
    bool resizable = true;
    bool visible = true;
    bool focus = true;
    bool center = false;
    // An open window whose web process the new page shares: it loads at once
    // instead of waiting for a process of its own to start. Unset, or a label
    // no window has, gives the page a process of its own.
    std::optional<std::string> share_process_with{};
    // The window shows a menu bar of its own, set by set_window_menu, and
    // never the application's in the meantime.
    bool own_menu = false;
    // That bar from the start (with `own_menu`): a window made hidden is laid
    // out with it, and its page keeps its size when the window is shown.
    std::optional<Menu> menu{};
    // An unlisted window is left out of window_labels(): made ahead of time,
    // it waits hidden until relabel_window gives it its real label.
    bool listed = true;
    // A window opened hidden has its drawing surfaces (its own and its
    // page's) made at once instead of at its first showing, which then
    // paints without waiting for them. It stays off the screen until shown.
    bool realized = false;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;  // "*.mbox"
};

struct OpenDialogOptions {
    std::string title;
    std::optional<std::filesystem::path> default_path;
    std::vector<FileFilter> filters;
    bool multiple = false;
    bool directory = false;
    std::optional<std::string> parent;  // label of the window the dialog belongs to
};

struct SaveDialogOptions {
    std::string title;
    std::optional<std::filesystem::path> default_path;
    std::vector<FileFilter> filters;
    std::optional<std::string> parent;
};

struct MessageDialogOptions {
    enum class Kind { Info, Warning, Error };
    enum class Buttons { Ok, OkCancel, YesNo };
    std::string title;
    std::string message;
    Kind kind = Kind::Info;
    Buttons buttons = Buttons::Ok;
    std::optional<std::string> parent;
};

// The page's form of a failure whose chain ends in a sentence with a stable
// name (Error::coded): the whole text, the name and its values, and the
// text of the contexts before that sentence, which a page keeps as they
// are. Nothing for a failure without one.
inline std::optional<Json> coded_failure(const Error& error) {
    std::string before;
    for (const Error* link = &error; link != nullptr; link = link->cause()) {
        if (const ErrorCode* code = link->code()) {
            Json values = Json::object();
            for (const auto& [name, value] : code->values) values[name] = value;
            return Json{{"text", error.full()}, {"code", code->name}, {"args", std::move(values)},
                        {"before", std::move(before)}};
        }
        before += link->message() + ": ";
    }
    return std::nullopt;
}

// The answer channel of one IPC call: exactly one of resolve or reject
// takes effect; later calls are ignored. Callable from any thread.
class Reply {
public:
    virtual ~Reply() = default;
    virtual void resolve(Json value) = 0;
    virtual void reject(std::string text) = 0;
    // A failed command. A channel that can carry a failure's stable name
    // beside its text (coded_failure) does; the others send the text.
    virtual void reject_error(const Error& error) { reject(error.full()); }
};

// One call of a page: a command name, its argument object and the calling window.
struct Invocation {
    std::string command;
    Json args = Json::object();  // the named arguments; a binary value when the page sent raw bytes
    std::string window_label;
    std::shared_ptr<Reply> reply;
};

// A request of a web view for a URL of a custom scheme.
struct SchemeRequest {
    std::string method = "GET";
    std::string uri;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string window_label;  // empty when the window is unknown
    // A navigation the user started (a click on a link). Loads of images,
    // fonts, media and scripted navigations are not.
    bool user_navigation = false;
};

struct SchemeResponse {
    int status = 200;
    std::string mime_type = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Answers one scheme request, once, at any later time, from any thread. A
// responder dropped without answering fails the request.
class SchemeResponder {
public:
    virtual ~SchemeResponder() = default;
    virtual void respond(SchemeResponse response) = 0;
};

class AppHandle;

using InvokeHandler = std::function<bool(AppHandle& app, Invocation invocation)>;
using SchemeHandler =
    std::function<void(AppHandle& app, SchemeRequest request, std::shared_ptr<SchemeResponder> responder)>;

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Events: a name and a JSON payload, to every window or to one. Any thread.
    virtual void emit(std::string_view event, const Json& payload) = 0;
    virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
    // As emit_to, but when the window's page does not listen to `event` yet
    // the event is held and delivered once it does, so that news for a page
    // that is still loading is not lost.
    virtual void emit_to_when_listening(std::string_view label, std::string_view event, const Json& payload) {
        emit_to(label, event, payload);
    }

    // Windows by label. Any thread; the work is done on the GUI thread and
    // waited for. "No window {}" when the label is unknown.
    virtual std::vector<std::string> window_labels() = 0;
    virtual bool has_window(std::string_view label) = 0;
    virtual Result<void> open_window(const WindowOptions& options) = 0;  // fails when the label is taken
    virtual Result<void> show_window(std::string_view label) = 0;
    virtual Result<void> unminimize_window(std::string_view label) = 0;
    virtual Result<void> focus_window(std::string_view label) = 0;
    // As the window's close button: the page may refuse.
    virtual Result<void> close_window(std::string_view label) = 0;
    // At once, without asking the page.
    virtual Result<void> destroy_window(std::string_view label) = 0;
    virtual Result<void> set_window_title(std::string_view label, std::string_view title) = 0;
    // Gives window `label` the label `new_label` (which no window has) and
    // lists it; its page reads the new label at once.
    virtual Result<void> relabel_window(std::string_view label, std::string_view new_label) {
        (void)label;
        (void)new_label;
        return Error("Windows cannot be relabelled here");
    }
    // Gives a window not yet shown its size and place (none: centred).
    virtual Result<void> place_window(std::string_view label, int width, int height, std::optional<int> x,
                                      std::optional<int> y) {
        (void)width;
        (void)height;
        (void)x;
        (void)y;
        return has_window(label) ? Result<void>{} : Error::format("No window {}", label);
    }
    // The window's current title; nothing when there is no such window.
    virtual std::optional<std::string> window_title(std::string_view label) {
        return has_window(label) ? std::optional<std::string>(std::string(label)) : std::nullopt;
    }

    // Menu bars. The application's bar shows in every window without a bar
    // of its own; clicks reach the shell's menu hook.
    virtual Result<void> set_app_menu(const Menu& menu) = 0;
    // A window's own bar; nothing removes the bar from that window.
    virtual Result<void> set_window_menu(std::string_view label, std::optional<Menu> menu) = 0;

    // Runs `job` on the GUI thread, later. False when the shell has stopped.
    virtual bool post(std::function<void()> job) = 0;
    virtual bool on_gui_thread() const = 0;

    // The shell's own folders, named by the application identifier.
    virtual std::filesystem::path app_config_dir() const = 0;
    virtual std::filesystem::path app_data_dir() const = 0;

    // Native dialogs. They block until the user answers: call them from the
    // runtime's blocking pool, never from the GUI thread. Nothing when cancelled.
    virtual std::optional<std::vector<std::filesystem::path>> open_dialog(const OpenDialogOptions& options) = 0;
    virtual std::optional<std::filesystem::path> save_dialog(const SaveDialogOptions& options) = 0;
    // True for OK or Yes.
    virtual bool message_dialog(const MessageDialogOptions& options) = 0;

    // Prints an HTML document a page built, with the desktop's print dialog
    // over window `label`; returns once the dialog is on its way. Printing
    // failures are logged, not returned.
    virtual Result<void> print_document(std::string_view label, std::string html) {
        (void)label;
        (void)html;
        return Error("Printing is not available here");
    }

    // The desktop's default handlers.
    virtual Result<void> open_url(std::string_view url) = 0;
    virtual Result<void> open_path(const std::filesystem::path& path) = 0;
    virtual Result<void> reveal_path(const std::filesystem::path& path) = 0;

    // Spell checking of editable text in every window, in these languages ("en_GB").
    virtual void enable_spell_checking(const std::vector<std::string>& languages) = 0;

    // Managed state, found by its type.
    template <typename T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        states_[std::type_index(typeid(T))] = std::move(value);
    }
    template <typename T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(state_mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex state_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace lw
