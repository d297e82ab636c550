// Prints a page asks for (a message's print frame calls print()): WebKit
// shows its print dialog for the frame that asked; the shell opens that
// dialog on the printer and options chosen at the last print of this run
// and logs a print that fails.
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

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
    const auto* label = static_cast<const std::string*>(data);
    LW_WARN("Printing from window {} failed: {}", *label, error ? error->message : "unknown error");
}

void on_print_finished(WebKitPrintOperation* operation, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    if (GtkPrintSettings* used = webkit_print_operation_get_print_settings(operation)) {
        // The printer and its options carry over; the file a print to file
        // wrote is that message's, not the next one's.
        GtkPrintSettings* kept = gtk_print_settings_copy(used);
        gtk_print_settings_unset(kept, GTK_PRINT_SETTINGS_OUTPUT_URI);
        impl->print_settings = GRef<GtkPrintSettings>(kept);
    }
    if (GtkPageSetup* setup = webkit_print_operation_get_page_setup(operation))
        impl->page_setup = GRef<GtkPageSetup>::share(setup);
}

gboolean on_print(WebKitWebView*, WebKitPrintOperation* operation, gpointer data) {
    auto* w = static_cast<Window*>(data);
    Shell::Impl* impl = w->impl;
    LW_INFO("Print asked for in window {}", w->label);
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
    webkit_print_operation_set_print_settings(operation, settings);
    g_object_unref(settings);
    if (impl->page_setup) webkit_print_operation_set_page_setup(operation, impl->page_setup.get());
    g_signal_connect_data(operation, "failed", G_CALLBACK(&on_print_failed), new std::string(w->label),
                          +[](gpointer label, GClosure*) { delete static_cast<std::string*>(label); }, GConnectFlags(0));
    g_signal_connect(operation, "finished", G_CALLBACK(&on_print_finished), impl);
    // Not handled here: WebKit runs the dialog for the frame that asked,
    // which the public print calls cannot name.
    return FALSE;
}

}  // namespace

void Shell::Impl::connect_print(Window& w) { g_signal_connect(w.view, "print", G_CALLBACK(&on_print), &w); }

}  // namespace lw::shell
