// Prints a document a page built (a message's print document): loaded into
// a web view of its own, off screen and without scripts, and printed with
// the desktop's print dialog over the window that asked. The dialog opens
// on the printer and options of the last print of this run; a print that
// fails is logged.
//
// The page does not print itself through a frame: WebKit shows the dialog
// for a frame's print() without a parent window, its public calls print
// only a view's main frame, and it ignores print() in pages under
// automation, where the end-to-end tests could then never reach a print.
#include "base/log.hpp"
#include "shell/impl.hpp"

#include <cstdlib>
#include <filesystem>

namespace lw::shell {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::shell";

// The file a print goes to under automation, when the test named one.
std::optional<std::filesystem::path> automation_print_file(bool automation) {
    if (!automation) return std::nullopt;
    const char* file = std::getenv(std::string(kAutomationPrintTo).c_str());
    if (file == nullptr || file[0] == '\0') return std::nullopt;
    return std::filesystem::path(file);
}

// One print under way: the off-screen window holding its view, until the
// print has finished or was cancelled.
struct PrintJob {
    Shell::Impl* impl;
    std::string label;
    GtkWidget* holder = nullptr;
    WebKitWebView* view = nullptr;
    bool started = false;
};

void end_job(PrintJob* job) {
    if (job->holder) gtk_widget_destroy(job->holder);
    delete job;
}

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
    auto* job = static_cast<PrintJob*>(data);
    LW_WARN("Printing from window {} failed: {}", job->label, error ? error->message : "unknown error");
}

void on_print_finished(WebKitPrintOperation* operation, gpointer data) {
    auto* job = static_cast<PrintJob*>(data);
    if (GtkPrintSettings* used = webkit_print_operation_get_print_settings(operation)) {
        // The printer and its options carry over; the file a print to file
        // wrote is that message's, not the next one's.
        GtkPrintSettings* kept = gtk_print_settings_copy(used);
        gtk_print_settings_unset(kept, GTK_PRINT_SETTINGS_OUTPUT_URI);
        job->impl->print_settings = GRef<GtkPrintSettings>(kept);
    }
    if (GtkPageSetup* setup = webkit_print_operation_get_page_setup(operation))
        job->impl->page_setup = GRef<GtkPageSetup>::share(setup);
    LW_INFO("Printed from window {}", job->label);
    g_object_unref(operation);
    end_job(job);
}

// The settings the dialog opens with.
GtkPrintSettings* starting_settings(Shell::Impl* impl) {
    GtkPrintSettings* settings =
        impl->print_settings ? gtk_print_settings_copy(impl->print_settings.get()) : gtk_print_settings_new();
    if (auto file = automation_print_file(impl->config.automation)) {
        // GTK's own name of its print-to-file printer, in the running language.
        gtk_print_settings_set_printer(settings, g_dgettext("gtk30", "Print to File"));
        gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
        char* uri = g_filename_to_uri(std::filesystem::absolute(*file).c_str(), nullptr, nullptr);
        if (uri) gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
        g_free(uri);
        LW_INFO("Printing to {} under automation", file->string());
    }
    return settings;
}

void run_print(PrintJob* job) {
    Shell::Impl* impl = job->impl;
    Window* asking = impl->find(job->label);
    WebKitPrintOperation* operation = webkit_print_operation_new(job->view);
    GtkPrintSettings* settings = starting_settings(impl);
    webkit_print_operation_set_print_settings(operation, settings);
    g_object_unref(settings);
    if (impl->page_setup) webkit_print_operation_set_page_setup(operation, impl->page_setup.get());
    g_signal_connect(operation, "failed", G_CALLBACK(&on_print_failed), job);
    g_signal_connect(operation, "finished", G_CALLBACK(&on_print_finished), job);
    // Runs the dialog to its answer; a print then goes on in the background
    // and ends with "finished".
    if (webkit_print_operation_run_dialog(operation, asking ? asking->window : nullptr) ==
        WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) {
        LW_INFO("Print from window {} cancelled", job->label);
        g_object_unref(operation);
        end_job(job);
    }
}

void on_document_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* job = static_cast<PrintJob*>(data);
    if (event != WEBKIT_LOAD_FINISHED || job->started) return;
    job->started = true;
    // Out of the load's own signal before a dialog runs its loop.
    g_idle_add_once([](gpointer data) { run_print(static_cast<PrintJob*>(data)); }, job);
}

gboolean on_document_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* job = static_cast<PrintJob*>(data);
    LW_WARN("Printing from window {} failed: the document did not load ({})", job->label,
            error ? error->message : "unknown error");
    job->started = true;
    g_idle_add_once([](gpointer data) { end_job(static_cast<PrintJob*>(data)); }, job);
    return TRUE;
}

}  // namespace

void Shell::Impl::print_html(const std::string& label, const std::string& html) {
    LW_INFO("Print asked for in window {}", label);
    auto* job = new PrintJob{this, label};
    WebKitSettings* settings = webkit_settings_new_with_settings("enable-javascript", FALSE, "enable-developer-extras",
                                                                 FALSE, nullptr);
    job->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings", settings, nullptr));
    g_object_unref(settings);
    // An off-screen window lays the view out as a shown one would be.
    job->holder = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(job->holder), 800, 600);
    gtk_container_add(GTK_CONTAINER(job->holder), GTK_WIDGET(job->view));
    gtk_widget_show_all(job->holder);
    g_signal_connect(job->view, "load-changed", G_CALLBACK(&on_document_loaded), job);
    g_signal_connect(job->view, "load-failed", G_CALLBACK(&on_document_failed), job);
    webkit_web_view_load_html(job->view, html.c_str(), nullptr);
}

Result<void> Shell::print_document(std::string_view label, std::string html) {
    if (!has_window(label)) return Error::format("No window labelled {}", label);
    if (!impl_->post([impl = impl_.get(), label = std::string(label), html = std::move(html)] { impl->print_html(label, html); }))
        return Error("The program is closing");
    return {};
}

}  // namespace lw::shell
