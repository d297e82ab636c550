// WebKit's context menu of a rewritten message link, as the shell changes it:
// the copy entry copies the real address to the clipboard from the same
// place, and the entries that would open the written link in a new window or
// download it are gone.
#include "gui_harness.hpp"
#include "shell/gtk_util.hpp"

#include <gtest/gtest.h>

#include <future>

namespace lw::test {
namespace {

// Runs `job` on the shell's GUI thread and waits for it.
template <typename Job>
auto on_gui_thread(Job job) -> decltype(job()) {
    std::packaged_task<decltype(job())()> task(std::move(job));
    auto done = task.get_future();
    EXPECT_TRUE(GuiShell::get().shell().post([&task] { task(); }));
    return done.get();
}

const char* stock_name(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK: return "open";
        case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW: return "open-in-new-window";
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK: return "download";
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD: return "copy";
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT: return "inspect";
        case WEBKIT_CONTEXT_MENU_ACTION_CUSTOM: return "custom";
        default: return "other";
    }
}

struct Rewritten {
    std::vector<std::string> entries;  // stock names; "ours" for the copy entry put in
    std::string clipboard;             // after choosing it
};

Rewritten rewrite(const std::vector<WebKitContextMenuAction>& stock) {
    return on_gui_thread([&] {
        WebKitContextMenu* menu = webkit_context_menu_new();
        for (WebKitContextMenuAction action : stock)
            webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
        shell::rewrite_link_menu(menu, "https://example.org/real?a=1&b=2", "Copy Link Location");
        Rewritten out;
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, "before", -1);
        for (GList* at = webkit_context_menu_get_items(menu); at != nullptr; at = at->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(at->data);
            GAction* action = webkit_context_menu_item_get_gaction(item);
            if (action != nullptr && g_strcmp0(g_action_get_name(action), "lkw-copy-link") == 0) {
                out.entries.push_back("ours");
                g_action_activate(action, nullptr);
            } else {
                out.entries.push_back(stock_name(webkit_context_menu_item_get_stock_action(item)));
            }
        }
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        out.clipboard = text ? text : "";
        g_free(text);
        g_object_unref(menu);
        return out;
    });
}

TEST(LinkMenu, TheCopyEntryCopiesTheRealAddressAndNothingOpensOrSavesTheWrittenOne) {
    using V = std::vector<std::string>;
    struct Case {
        std::vector<WebKitContextMenuAction> stock;
        V entries;
        std::string clipboard;
    };
    const Case cases[] = {
        {{WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
          WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
          WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
         V{"open", "ours", "inspect"}, "https://example.org/real?a=1&b=2"},
        // The download entry before the copy entry: ours takes the copy
        // entry's place, one earlier in the menu that is left.
        {{WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
          WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK},
         V{"ours", "open"}, "https://example.org/real?a=1&b=2"},
        {{WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW},
         V{"ours"}, "https://example.org/real?a=1&b=2"},
        // No copy entry to take the place of: only the removals.
        {{WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW}, V{"open"},
         "before"},
    };
    for (const Case& c : cases) {
        Rewritten got = rewrite(c.stock);
        EXPECT_EQ(got.entries, c.entries) << ::testing::PrintToString(c.entries);
        EXPECT_EQ(got.clipboard, c.clipboard) << ::testing::PrintToString(c.entries);
    }
}

}  // namespace
}  // namespace lw::test
