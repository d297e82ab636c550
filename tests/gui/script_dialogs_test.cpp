// A page's alert, confirm and prompt: the program's own dialog over its
// window, titled with the program's name (never the page's internal
// address), whose answer reaches the page.
#include "gui_harness.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

namespace lw::test {
namespace {

// Raises each kind of script dialog from a page and answers it as a user would. The test's thread
// lets the page call the dialog from a timer, then polls answer_dialog, which posts a job to the
// GUI thread; that one job finds the dialog, copies what it shows and responds to it. The copy
// returns through a promise, so GTK is touched only on the GUI thread. The page's own result comes
// back separately through window.asked, which reads 'waiting' until the dialog call returns.
struct Shown {
    std::string title;
    std::string text;
    bool has_entry = false;
};

// The script dialog open now, answered with `response` (and `typed` in a
// prompt's field) on the GUI thread; nothing when none is open.
std::optional<Shown> answer_dialog(gint response, const std::string& typed) {
    auto result = std::make_shared<std::promise<std::optional<Shown>>>();
    auto future = result->get_future();
    // The job holds its own reference to the promise and copies of the arguments, so it needs
    // nothing from this stack frame.
    GuiShell::get().shell().post([result, response, typed] {
        std::optional<Shown> found;
        GList* windows = gtk_window_list_toplevels();
        // Stops at the first match, so a call answers one dialog at most.
        for (GList* it = windows; it && !found; it = it->next) {
            if (!GTK_IS_MESSAGE_DIALOG(it->data) || !gtk_widget_get_visible(GTK_WIDGET(it->data))) continue;
            auto* dialog = GTK_MESSAGE_DIALOG(it->data);
            found.emplace();
            const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
            found->title = title ? title : "";
            gchar* text = nullptr;
            // g_object_get hands out a copy of the string, which has to be freed here.
            g_object_get(dialog, "text", &text, nullptr);
            found->text = text ? text : "";
            g_free(text);
            GList* parts = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(dialog)));
            for (GList* part = parts; part; part = part->next)
                if (GTK_IS_ENTRY(part->data)) {
                    found->has_entry = true;
                    gtk_entry_set_text(GTK_ENTRY(part->data), typed.c_str());
                }
            g_list_free(parts);
            gtk_dialog_response(GTK_DIALOG(dialog), response);
        }
        // Frees the list alone; the windows belong to GTK.
        g_list_free(windows);
        result->set_value(std::move(found));
    });
    return future.get();
}

TEST(ScriptDialogs, AreTheProgramsOwnAndAnswerThePage) {
    GuiShell& gui = GuiShell::get();
    gui.open("dialogs");
    struct Case {
        const char* call;
        const char* text;
        gint response;
        std::string typed;
        bool has_entry;
        Json answer;
    } cases[] = {
        {"alert('Draft saved successfully')", "Draft saved successfully", GTK_RESPONSE_OK, "", false, "undefined"},
        {"confirm('Empty the Trash?')", "Empty the Trash?", GTK_RESPONSE_OK, "", false, true},
        {"confirm('Empty the Trash?')", "Empty the Trash?", GTK_RESPONSE_CANCEL, "", false, false},
        {"prompt('Enter URL:', 'https://')", "Enter URL:", GTK_RESPONSE_OK, "https://example.org", true,
         "https://example.org"},
        {"prompt('Enter URL:', 'https://')", "Enter URL:", GTK_RESPONSE_CANCEL, "ignored", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Asked once this script's answer is on its way: the dialog holds the page.
        gui.eval("dialogs", std::string("window.asked = 'waiting'; setTimeout(() => { const a = ") + c.call +
                                "; window.asked = a === undefined ? 'undefined' : a; }, 200); return true;");
        std::optional<Shown> shown;
        // Up to 400 tries 25 ms apart, about ten seconds. The first ones normally find nothing, as
        // the page's timer waits 200 ms.
        for (int i = 0; i < 400 && !shown; ++i) {
            shown = answer_dialog(c.response, c.typed);
            if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_TRUE(shown) << "no dialog";
        EXPECT_EQ(shown->title, "Larkwhistle");
        EXPECT_EQ(shown->text, c.text);
        EXPECT_EQ(shown->has_entry, c.has_entry);
        ASSERT_TRUE(gui.eventually("dialogs", "return window.asked !== 'waiting';"));
        // A cancelled prompt has to give null although "ignored" was typed into it. alert returns
        // undefined, which JSON cannot carry, hence the string in its place.
        EXPECT_EQ(gui.eval("dialogs", "return window.asked;"), c.answer);
    }
}

}  // namespace
}  // namespace lw::test
