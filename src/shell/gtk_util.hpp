// Small helpers shared by the shell's GTK code.
#pragma once

#include "app_handle.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::shell {

// Owns one GObject reference.
template <typename T>
class GRef {
public:
    GRef() = default;
    explicit GRef(T* object) : object_(object) {}  // adopts a reference
    static GRef share(T* object) { return GRef(object ? static_cast<T*>(g_object_ref(object)) : nullptr); }
    GRef(const GRef& other) : object_(other.object_ ? static_cast<T*>(g_object_ref(other.object_)) : nullptr) {}
    GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GRef& operator=(GRef other) {
        std::swap(object_, other.object_);
        return *this;
    }
    ~GRef() {
        if (object_) g_object_unref(object_);
    }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// Lets go of a reference on the GUI thread. Script contexts and web requests
// belong to the GUI thread's web engine: their last reference must not be
// dropped on a worker thread, where a reply or responder may end up. Off the
// GUI thread the reference travels there in a job; a shell already stopped
// takes no jobs, and then it is let go here.
template <typename T>
void release_on_gui_thread(AppHandle& app, GRef<T> object) {
    if (!object || app.on_gui_thread()) return;
    app.post([held = std::move(object)]() {});
}

// Calls `body` in the view's page with `arguments` (an a{sv} list, which
// may be floating) and no answer awaited. WebKit only reads the list and
// never takes a floating one: it is sunk here and let go after the call,
// else it and every text in it stayed for good.
inline void call_page_function(WebKitWebView* view, std::string_view body, GVariant* arguments) {
    g_variant_ref_sink(arguments);
    webkit_web_view_call_async_javascript_function(view, body.data(), gssize(body.size()), arguments, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
    g_variant_unref(arguments);
}

// Takes a text GLib allocated and frees it; null gives "".
inline std::string take_string(char* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// "CmdOrCtrl+Shift+N" -> GDK key and modifiers; false when it cannot be read.
bool parse_accelerator(std::string_view text, guint* key, GdkModifierType* modifiers);

// Builds a menu bar; clicks call `clicked` with the item's id.
GtkWidget* build_menu_bar(const Menu& menu, GtkAccelGroup* accelerators,
                          std::function<void(const std::string& id)> clicked);

// WebKit's context menu of a link whose real address is `address`: its copy
// entry becomes one with the text `copy_text` that copies `address` to the
// clipboard, in the same place; the entries that open the link in a new
// window or download it go. Every other entry stays as it is.
void rewrite_link_menu(WebKitContextMenu* menu, const std::string& address, const std::string& copy_text);

// Native dialogs, run without blocking the GUI thread; the callback runs on it.
void run_open_dialog(GtkWindow* parent, const OpenDialogOptions& options,
                     std::function<void(std::optional<std::vector<std::filesystem::path>>)> done);
void run_save_dialog(GtkWindow* parent, const SaveDialogOptions& options,
                     std::function<void(std::optional<std::filesystem::path>)> done);
void run_message_dialog(GtkWindow* parent, const MessageDialogOptions& options, std::function<void(bool)> done);
// Under automation, the answer a test left for the next open-file chooser
// (kAutomationDialogAnswers): the paths, or none for a cancel; nothing when
// the chooser is to be shown. A save chooser takes the first path.
std::optional<std::optional<std::vector<std::filesystem::path>>> automation_open_answer(bool automation);

}  // namespace lw::shell
