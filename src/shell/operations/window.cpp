// "window": the calling window's state, title, size and place, and its
// close. Sizes and places are in device pixels.
#include "shell/operations/table.hpp"

namespace lw::shell::operations::window {
namespace {

GtkWindow* gtk_window_of(const OperationCall& call) { return call.window().window; }

// GTK's scale is a whole number, such as 1 or 2.
int scale_of(const OperationCall& call) { return gtk_widget_get_scale_factor(GTK_WIDGET(gtk_window_of(call))); }

Json size(const OperationCall& call, int width, int height) {
    // GTK measures in logical pixels, so both sides are multiplied: 800 by 600 at scale 2 gives
    // 1600 by 1200.
    int scale = scale_of(call);
    return Json{{"width", width * scale}, {"height", height * scale}};
}

// Answers the page, then acts on its window: the act follows the answer in
// the answers' lane, so that the page has its answer before its window goes.
void answer_then(const OperationCall& call, const std::shared_ptr<Reply>& reply,
                 void (Shell::Impl::*act)(Window& w)) {
    reply->resolve(nullptr);
    Shell::Impl* impl = &call.shell();
    // The job runs after this call is over, so it captures the label by value and no reference to
    // the call or its window.
    impl->post_reply([impl, label = call.window().label, act] {
        // The window may have gone in the meantime; find then gives null and nothing is done.
        if (Window* w = impl->find(label)) (impl->*act)(*w);
    });
}

}  // namespace

// Like destroy, resolves with null before the act, so the answer tells the page nothing about how
// the act went.
void close(const OperationCall& call, const std::shared_ptr<Reply>& reply) {
    answer_then(call, reply, &Shell::Impl::request_close);
}

void destroy(const OperationCall& call, const std::shared_ptr<Reply>& reply) {
    answer_then(call, reply, &Shell::Impl::destroy);
}

Result<Json> set_title(const OperationCall& call) {
    LW_TRY(std::string title, call.text("title"));
    // GTK takes a C string, so a title holding a NUL character ends there.
    gtk_window_set_title(gtk_window_of(call), title.c_str());
    return Json();
}

Result<Json> title(const OperationCall& call) {
    const char* text = gtk_window_get_title(gtk_window_of(call));
    // GTK gives null for a window without a title; the page gets an empty text instead.
    return Json(text ? text : "");
}

// GTK's gboolean is an int: without the cast the page would get 1 or 0 instead of true or false.
// The same holds for the other casts below.
Result<Json> is_focused(const OperationCall& call) { return Json(bool(gtk_window_is_active(gtk_window_of(call)))); }

// Reads the widget's own shown flag, so a window that is minimized or covered by another still
// counts as visible.
Result<Json> is_visible(const OperationCall& call) {
    return Json(bool(gtk_widget_get_visible(GTK_WIDGET(gtk_window_of(call)))));
}

// Read from the state kept with the window, not asked of GTK, so it is as fresh as the last update
// of that state. is_minimized and is_fullscreen work the same way.
Result<Json> is_maximized(const OperationCall& call) { return Json(call.window().geometry.maximized); }

Result<Json> is_minimized(const OperationCall& call) { return Json(call.window().minimized); }

Result<Json> is_fullscreen(const OperationCall& call) { return Json(call.window().geometry.fullscreen); }

Result<Json> is_resizable(const OperationCall& call) {
    return Json(bool(gtk_window_get_resizable(gtk_window_of(call))));
}

Result<Json> is_decorated(const OperationCall& call) {
    return Json(bool(gtk_window_get_decorated(gtk_window_of(call))));
}

// Enabled here means GTK's sensitive flag, which decides whether the widget takes input.
Result<Json> is_enabled(const OperationCall& call) {
    return Json(bool(gtk_widget_get_sensitive(GTK_WIDGET(gtk_window_of(call)))));
}

Result<Json> scale_factor(const OperationCall& call) { return Json(scale_of(call)); }

Result<Json> inner_size(const OperationCall& call) {
    GtkAllocation allocation;
    // Measures the web view, the area the page is laid out in, where outer_size asks for the
    // window's size.
    gtk_widget_get_allocation(GTK_WIDGET(call.window().view), &allocation);
    return size(call, allocation.width, allocation.height);
}

Result<Json> outer_size(const OperationCall& call) {
    int width = 0, height = 0;
    gtk_window_get_size(gtk_window_of(call), &width, &height);
    return size(call, width, height);
}

// The inner and the outer position alike: GTK knows the window's place only.
Result<Json> position(const OperationCall& call) {
    // Scaled like the sizes: a window at 100, 50 with scale 2 is reported at 200, 100.
    int x = 0, y = 0;
    gtk_window_get_position(gtk_window_of(call), &x, &y);
    int scale = scale_of(call);
    return Json{{"x", x * scale}, {"y", y * scale}};
}

Result<Json> get_all_windows(const OperationCall& call) {
    // Starts as an array, since a default Json is null and would reach the page as such if nothing
    // were added. Only the labels are given, the calling window's among them.
    Json labels = Json::array();
    for (const auto& [label, window] : call.shell().windows) labels.push_back(label);
    return labels;
}

}  // namespace lw::shell::operations::window
