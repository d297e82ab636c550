// Native dialogs: file choosers and messages over a parent window, run
// without blocking the GUI thread, and the blocking forms the back end calls.
#include "base/log.hpp"
#include "shell/impl.hpp"

#include <cstdlib>
#include <fstream>

namespace lw::shell {
namespace {

// Filters appear in the order given. A new filter has a floating reference, which the chooser
// takes over, so nothing is released here. An empty list leaves the chooser unfiltered.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const FileFilter& spec : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, spec.name.c_str());
        for (const std::string& pattern : spec.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// A directory is opened as it stands. Any other path is split: /home/u/report.txt opens /home/u,
// and when saving also proposes report.txt as the name. Opening drops the name, since GTK accepts
// a current name for save choosers only.
void set_default_path(GtkFileChooser* chooser, const std::optional<std::filesystem::path>& path, bool saving) {
    if (!path) return;
    // Chooses the overload that does not throw; a path that is missing or cannot be read counts as
    // not a directory and is split below.
    std::error_code ec;
    if (std::filesystem::is_directory(*path, ec)) {
        gtk_file_chooser_set_current_folder(chooser, path->c_str());
        return;
    }
    // A bare file name has no parent, so the chooser keeps its own starting folder.
    if (path->has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path->parent_path().c_str());
    if (saving && path->has_filename()) gtk_file_chooser_set_current_name(chooser, path->filename().c_str());
}

// Carries a C++ callback through the signal's untyped data pointer. It is freed by the closure's
// destroy notification, not by the response handler, so it goes away even if no response comes.
template <typename Done>
struct DialogState {
    Done done;
};

}  // namespace

// Returns as soon as the chooser is shown; `done` runs later from the response signal on the GUI
// thread. It receives nothing for any response other than accept.
void run_open_dialog(GtkWindow* parent, const OpenDialogOptions& options,
                     std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) {
    GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    // A native chooser is not a widget and no parent container owns it: the reference returned
    // here is kept until the response handler drops it. Null button labels select GTK's defaults.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.empty() ? nullptr : options.title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    add_filters(chooser, options.filters);
    set_default_path(chooser, options.default_path, false);
    using Done = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
            auto* state = static_cast<DialogState<Done>*>(data);
            std::optional<std::vector<std::filesystem::path>> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
                // Engaged before the names are read, so an accepted chooser without local files
                // gives an empty list, distinct from a cancelled one.
                chosen.emplace();
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
                for (GSList* at = files; at != nullptr; at = at->next) {
                    chosen->emplace_back(static_cast<char*>(at->data));
                    // Both the names and the list nodes belong to the caller: each string is freed
                    // in the loop and the nodes after it.
                    g_free(at->data);
                }
                g_slist_free(files);
            }
            // Moved out first, because dropping the last reference to the dialog destroys the
            // closure and `state` with it. Calling `done` last also lets it open another dialog
            // with this one already released.
            Done done = std::move(state->done);
            g_object_unref(native);
            done(std::move(chosen));
        }),
        new DialogState<Done>{std::move(done)},
        [](gpointer data, GClosure*) { delete static_cast<DialogState<Done>*>(data); }, GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void run_save_dialog(GtkWindow* parent, const SaveDialogOptions& options,
                     std::function<void(std::optional<std::filesystem::path>)> done) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.empty() ? nullptr : options.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr,
        nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // The chooser itself asks before an existing file is picked, so `done` receives a path whose
    // replacement the user has already agreed to.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, options.filters);
    set_default_path(chooser, options.default_path, true);
    using Done = std::function<void(std::optional<std::filesystem::path>)>;
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
            auto* state = static_cast<DialogState<Done>*>(data);
            std::optional<std::filesystem::path> chosen;
            if (response == GTK_RESPONSE_ACCEPT) {
                // The name is null when the choice has no local path; that is then reported just
                // like a cancelled dialog.
                if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
                    chosen.emplace(name);
                    g_free(name);
                }
            }
            // Same order as for the open chooser: the callback has to leave `state` before the
            // unref can free it.
            Done done = std::move(state->done);
            g_object_unref(native);
            done(std::move(chosen));
        }),
        new DialogState<Done>{std::move(done)},
        [](gpointer data, GClosure*) { delete static_cast<DialogState<Done>*>(data); }, GConnectFlags(0));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void run_message_dialog(GtkWindow* parent, const MessageDialogOptions& options, std::function<void(bool)> done) {
    GtkMessageType type = options.kind == MessageDialogOptions::Kind::Error     ? GTK_MESSAGE_ERROR
                          : options.kind == MessageDialogOptions::Kind::Warning ? GTK_MESSAGE_WARNING
                                                                                : GTK_MESSAGE_INFO;
    GtkButtonsType buttons = options.buttons == MessageDialogOptions::Buttons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                             : options.buttons == MessageDialogOptions::Buttons::YesNo  ? GTK_BUTTONS_YES_NO
                                                                                        : GTK_BUTTONS_OK;
    // The message goes in as an argument of "%s", so a text such as "50% done" is shown as written
    // and not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, buttons, "%s", options.message.c_str());
    if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    using Done = std::function<void(bool)>;
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* widget, gint response, gpointer data) {
            auto* state = static_cast<DialogState<Done>*>(data);
            Done done = std::move(state->done);
            // Destroying the dialog can free `state`, so only the local `done` and `response` are
            // used from here on.
            gtk_widget_destroy(GTK_WIDGET(widget));
            // Cancel, No and closing the dialog by its frame all count as false.
            done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
        }),
        new DialogState<Done>{std::move(done)},
        [](gpointer data, GClosure*) { delete static_cast<DialogState<Done>*>(data); }, GConnectFlags(0));
    gtk_widget_show(dialog);
}

namespace {

// Lives from on_script_dialog until the box is destroyed. It holds a reference to `dialog`;
// `entry` belongs to the box and stays null for anything but a prompt.
struct ScriptDialog {
    WebKitScriptDialog* dialog;
    GtkEntry* entry;  // a prompt's answer
};

// Records the answer only. The page stays blocked until on_script_dialog_gone closes the dialog,
// so the answer has to be set before the box is destroyed.
void on_script_dialog_response(GtkDialog* box, gint response, gpointer data) {
    auto* state = static_cast<ScriptDialog*>(data);
    const bool yes = response == GTK_RESPONSE_OK;
    switch (webkit_script_dialog_get_dialog_type(state->dialog)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(state->dialog, yes);
            break;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            // Left unset, the prompt answers null, as a cancelled one does.
            if (yes) webkit_script_dialog_prompt_set_text(state->dialog, gtk_entry_get_text(state->entry));
            break;
        case WEBKIT_SCRIPT_DIALOG_ALERT: break;
    }
    // Emits "destroy", whose handler deletes `state`; nothing may use it after this line.
    gtk_widget_destroy(GTK_WIDGET(box));
}

// Also when the window goes first: the page's call returns.
void on_script_dialog_gone(GtkWidget*, gpointer data) {
    auto* state = static_cast<ScriptDialog*>(data);
    // Having taken a reference makes the dialog asynchronous, and WebKit then waits for this
    // explicit close before the page's script goes on. The reference can be dropped only
    // afterwards.
    webkit_script_dialog_close(state->dialog);
    webkit_script_dialog_unref(state->dialog);
    delete state;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    // FALSE leaves the question to WebKit's own handling.
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;  // the pages ask no such thing
    const bool asks = type != WEBKIT_SCRIPT_DIALOG_ALERT;
    GtkWidget* box = gtk_message_dialog_new(w->window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            asks ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                            asks ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                            webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), w->impl->config.context.identity.product_name.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    // The reference keeps the dialog alive after this handler returns, which lets the box be
    // answered later without a nested main loop.
    auto* state = new ScriptDialog{webkit_script_dialog_ref(dialog), nullptr};
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        state->entry = GTK_ENTRY(gtk_entry_new());
        gtk_entry_set_text(state->entry, webkit_script_dialog_prompt_get_default_text(dialog));
        // Enter in the field then activates the default response set above, OK.
        gtk_entry_set_activates_default(state->entry, TRUE);
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box));
        gtk_box_pack_end(GTK_BOX(area), GTK_WIDGET(state->entry), FALSE, FALSE, 0);
    }
    g_signal_connect(box, "response", G_CALLBACK(&on_script_dialog_response), state);
    // Cleanup hangs on "destroy" and not on "response", because a box that goes down with its
    // parent window need not have been answered.
    g_signal_connect(box, "destroy", G_CALLBACK(&on_script_dialog_gone), state);
    gtk_widget_show_all(box);
    return TRUE;
}

}  // namespace

void Shell::Impl::connect_script_dialogs(Window& w) {
    // Under WebKitWebDriver the dialogs stay WebKit's own, which the driver
    // reads and answers; it cannot answer one of ours.
    if (config.automation) return;
    g_signal_connect(w.view, "script-dialog", G_CALLBACK(&on_script_dialog), &w);
}

// ---- Shell ------------------------------------------------------------------

namespace {

constexpr std::string_view log_target = "larkwhistle_lib::shell";

// Waits for a dialog that runs on the GUI thread; never called on it.
template <typename T, typename Start>
std::optional<T> wait_for_dialog(Shell::Impl* impl, Start start) {
    // Waiting here would block the very loop that has to show the dialog and deliver its response.
    // The caller sees the same empty result as for a cancelled dialog, and only the log tells them
    // apart.
    if (impl->on_gui_thread()) {
        LW_ERROR("A blocking dialog was asked for on the GUI thread");
        return std::nullopt;
    }
    // Shared because the callbacks end up in std::function, which needs copyable callables, and a
    // promise can only be moved.
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    auto future = promise->get_future();
    if (!impl->post([start = std::move(start), promise]() mutable {
            start([promise](std::optional<T> answer) { promise->set_value(std::move(answer)); });
        }))
        return std::nullopt;
    // There is no time limit: the calling thread sleeps until the user answers.
    return future.get();
}

// Looks the window up, so it is called inside the posted job. No label, or one whose window has
// closed, gives a dialog without a parent.
GtkWindow* parent_window(Shell::Impl* impl, const std::optional<std::string>& label) {
    Window* w = label ? impl->find(*label) : nullptr;
    return w ? w->window : nullptr;
}

}  // namespace

// Under automation a test cannot click through a native file chooser: when
// kAutomationDialogAnswers names a file that exists, its lines are the
// paths chosen (no line: cancelled) and no chooser is shown. A save chooser
// takes the first line.
std::optional<std::optional<std::vector<std::filesystem::path>>> automation_open_answer(bool automation) {
    // Three outcomes share the nested optional. An empty outer one means show the real chooser, an
    // empty inner one means cancelled, and otherwise the list holds at least one path. Lines
    // "/tmp/a", "" and "/tmp/b" give two paths; a file with blank lines alone gives a
    // cancellation.
    if (!automation) return std::nullopt;
    const char* answers = std::getenv(std::string(kAutomationDialogAnswers).c_str());
    if (answers == nullptr || answers[0] == '\0') return std::nullopt;
    std::ifstream in{std::filesystem::path(answers)};
    if (!in) return std::nullopt;
    std::vector<std::filesystem::path> paths;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) paths.emplace_back(line);
    LW_INFO("Answering a file chooser from {} ({} paths)", answers, paths.size());
    // The inner optional is spelled out, because returning nullopt here would empty the outer one
    // and bring up the chooser.
    if (paths.empty()) return std::optional<std::vector<std::filesystem::path>>();
    return std::optional(std::move(paths));
}

std::optional<std::vector<std::filesystem::path>> Shell::open_dialog(const OpenDialogOptions& options) {
    using Paths = std::vector<std::filesystem::path>;
    // Answered before any thread check or posting, so a prepared answer is given on whichever
    // thread asks.
    if (auto answered = automation_open_answer(impl_->config.automation)) return std::move(*answered);
    return wait_for_dialog<Paths>(impl_.get(), [impl = impl_.get(), options](auto done) {
        // An accepted but empty selection is folded into "nothing chosen", so a caller that gets a
        // list can rely on its first element.
        run_open_dialog(parent_window(impl, options.parent), options, [done](std::optional<Paths> chosen) {
            done(chosen && !chosen->empty() ? std::move(chosen) : std::nullopt);
        });
    });
}

// Taking the front of a prepared answer relies on automation_open_answer not returning an empty
// list inside an engaged optional.
std::optional<std::filesystem::path> Shell::save_dialog(const SaveDialogOptions& options) {
    // A save chooser answered by a test takes the first path given.
    if (auto answered = automation_open_answer(impl_->config.automation))
        return *answered ? std::optional((*answered)->front()) : std::nullopt;
    return wait_for_dialog<std::filesystem::path>(impl_.get(), [impl = impl_.get(), options](auto done) {
        run_save_dialog(parent_window(impl, options.parent), options, done);
    });
}

// False stands for a refusal and also for a dialog that could not be shown, so a caller should ask
// its question such that false means leaving things as they are.
bool Shell::message_dialog(const MessageDialogOptions& options) {
    auto answer = wait_for_dialog<bool>(impl_.get(), [impl = impl_.get(), options](auto done) {
        run_message_dialog(parent_window(impl, options.parent), options, [done](bool confirmed) { done(confirmed); });
    });
    return answer.value_or(false);
}

}  // namespace lw::shell
