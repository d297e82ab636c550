/*
 * Builds the application's menu bar as a tree of MenuItem values. build_menu puts the top-level
 * submenus in order and hands the mailbox and window menus to their own functions, as these depend
 * on the accounts, the settings and the open windows found at the time of the call. Those
 * functions copy what they need out of the shared AppState under a lock and make the items from
 * the copy. An item's id carries its meaning, sometimes as a prefix followed by an account,
 * stationery or window id. State that is absent or cannot be locked gives a shorter menu, not an
 * error.
 */
#include "menu.hpp"

#include "i18n.hpp"
#include "lib/app_state.hpp"
#include "utf8.hpp"

#include <algorithm>

namespace lw::menu {
namespace {

using Item = MenuItem;

// Takes a translation key, not the text to show. The accelerator may be left empty, which makes an
// item without a shortcut.
Item item(std::string id, std::string_view key, std::string accelerator = {}) {
    return Item::action(std::move(id), i18n::t(key), std::move(accelerator));
}

Item submenu(std::string_view key, std::vector<Item> items) { return Item::submenu(i18n::t(key), std::move(items)); }

// Text that trims to nothing counts as blank, so a name made of spaces is handled like a missing
// one.
bool blank(std::string_view text) { return utf8::trim(text).empty(); }

struct AccountEntry {
    std::string id;
    std::string label;
};

// The configuration guard is held for the whole loop, account loading included, and released on
// return. Entries keep the order of the configured account list. An account that cannot be loaded
// is left out, so it does not count when mailbox_submenu chooses between its two layouts.
std::vector<AccountEntry> account_entries(AppState& state) {
    std::vector<AccountEntry> out;
    auto config = state.storage.config.lock();
    if (!config.ok()) return out;
    for (const std::string& id : config->get().config.accounts) {
        auto account = storage::config::ConfigManager::load_account(state.storage.account_dir(id));
        if (!account.ok()) continue;
        // An account without a usable name is shown by its email, so its submenu gets a title of
        // some kind.
        out.push_back({id, blank(account->name) ? account->email : account->name});
    }
    return out;
}

// Reports the setting as off when there is no state or the configuration cannot be locked.
bool thread_messages(AppState* state) {
    if (!state) return false;
    auto config = state->storage.config.lock();
    return config.ok() && config->get().config.ui.thread_messages;
}

}  // namespace

// Gives (id, name) pairs in configuration order and skips blank names, which would show as empty
// menu lines. build_menu takes an empty list as the sign to leave out both stationery submenus.
std::vector<std::pair<std::string, std::string>> stationery_items(AppHandle& app) {
    std::vector<std::pair<std::string, std::string>> out;
    auto state = app.state<AppState>();
    if (!state) return out;
    auto config = state->storage.config.lock();
    if (!config.ok()) return out;
    for (const auto& stationery : config->get().config.stationery)
        if (!blank(stationery.name)) out.emplace_back(stationery.id, stationery.name);
    return out;
}

// The title is text to show, already translated, where submenu() takes a key. Each id is joined to
// the prefix, so stationery "a1" becomes "new-with:a1" in one submenu and "reply-with:a1" in the
// other, and one list serves both without clashing ids.
MenuItem stationery_submenu(std::string title, std::string_view id_prefix,
                            const std::vector<std::pair<std::string, std::string>>& items) {
    std::vector<Item> entries;
    for (const auto& [id, name] : items) entries.push_back(Item::action(std::string(id_prefix) + id, name));
    return Item::submenu(std::move(title), std::move(entries));
}

// Has two layouts. With fewer than two accounts the four mailbox kinds stand directly in the menu,
// with ids such as "mailbox-inbox" and their shortcuts. With two or more, each account gets a
// submenu whose ids name it, such as "mailbox:a1:inbox", and no shortcuts, since the same keys
// would otherwise stand once per account.
MenuItem mailbox_submenu(AppHandle& app) {
    // The first string of each pair is used both as the last part of the item id and as the
    // translation key, so changing one changes both.
    static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
        {"inbox", "CmdOrCtrl+1"}, {"sent", "CmdOrCtrl+2"}, {"drafts", "CmdOrCtrl+3"}, {"trash", "CmdOrCtrl+4"}};
    auto state = app.state<AppState>();
    // The configuration lock is released before any item is made.
    std::vector<AccountEntry> accounts = state ? account_entries(*state) : std::vector<AccountEntry>{};
    std::vector<Item> items;
    // Counts the accounts that loaded, not those configured: with two configured and one
    // unreadable, the flat layout is used.
    if (accounts.size() < 2) {
        for (const auto& [kind, accelerator] : kKinds)
            items.push_back(item("mailbox-" + std::string(kind), kind, std::string(accelerator)));
    } else {
        for (const AccountEntry& account : accounts) {
            std::vector<Item> kinds;
            for (const auto& [kind, accelerator] : kKinds)
                kinds.push_back(item("mailbox:" + account.id + ":" + std::string(kind), kind));
            items.push_back(Item::submenu(account.label, std::move(kinds)));
        }
    }
    items.push_back(item("show-outbox", "outbox"));
    items.push_back(Item::separator());
    items.push_back(item("new-mailbox", "newMailbox"));
    items.push_back(Item::separator());
    items.push_back(item("empty-trash", "emptyTrash"));
    items.push_back(item("compact-mailboxes", "compactMailboxes"));
    items.push_back(Item::separator());
    // The check mark shows the setting as it is at the moment of building; thread_messages takes
    // the configuration lock anew for it.
    items.push_back(Item::check("thread-messages", i18n::t("threadMessages"), thread_messages(state.get()),
                                "CmdOrCtrl+Shift+T"));
    return submenu("mailbox", std::move(items));
}

// The excluded label is left out of the window list only; the fixed items stay. Excluding "main"
// also drops the inner windows, because they are listed in main's place.
MenuItem window_submenu(AppHandle& app, const std::optional<std::string>& excluded) {
    std::vector<Item> items = {
        Item::standard_action(Item::Standard::Minimize, i18n::t("minimize")),
        Item::standard_action(Item::Standard::Maximize, i18n::t("maximize")),
        Item::separator(),
        Item::standard_action(Item::Standard::CloseWindow, "Close Window"),
        item("close-other-windows", "closeOtherWindows", "CmdOrCtrl+Shift+W"),
    };

    // The folded field holds the lower-cased title, worked out once per window instead of in every
    // comparison of the sort.
    struct Entry {
        std::string label;
        std::string title;
        std::string folded;
    };
    std::vector<Entry> windows;
    for (std::string& label : app.window_labels()) {
        if (excluded && label == *excluded) continue;
        // A window with a missing or blank title is listed under its label, so no line is empty.
        std::string title = app.window_title(label).value_or("");
        if (blank(title)) title = label;
        std::string folded = utf8::to_lower(title);
        // The title is moved away here, so the folded copy has to be made before this.
        windows.push_back({std::move(label), std::move(title), std::move(folded)});
    }
    // The main window comes first, then titles without regard to case, then labels. Windows titled
    // "beta" and "Alpha" beside main give main, Alpha, beta. The label settles equal titles, so
    // the order does not depend on how window_labels lists them.
    std::stable_sort(windows.begin(), windows.end(), [](const Entry& a, const Entry& b) {
        bool a_main = a.label == "main", b_main = b.label == "main";
        if (a_main != b_main) return a_main;
        if (a.folded != b.folded) return a.folded < b.folded;
        return a.label < b.label;
    });

    // The inner windows are copied out so that their lock is gone before the items are made.
    std::vector<InnerWindow> inner;
    if (auto state = app.state<AppState>()) {
        if (auto locked = state->inner_windows.lock(); locked.ok()) inner = locked->get();
    }
    std::vector<Item> dynamic;
    // When there are inner windows, the main window's line is replaced by one line for each of
    // them, in their stored order. The pane with id "main" keeps "window:main", while a pane "p2"
    // gets "inner-window:p2".
    for (const Entry& window : windows) {
        if (window.label == "main" && !inner.empty()) {
            for (const InnerWindow& pane : inner)
                dynamic.push_back(Item::action(pane.id == "main" ? "window:main" : "inner-window:" + pane.id, pane.title));
        } else {
            dynamic.push_back(Item::action("window:" + window.label, window.title));
        }
    }
    // The separator is added only when a window line follows it.
    if (!dynamic.empty()) {
        items.push_back(Item::separator());
        for (Item& entry : dynamic) items.push_back(std::move(entry));
    }
    return submenu("window", std::move(items));
}

// The order of the push_back calls is the order on the menu bar.
Result<Menu> build_menu(AppHandle& app, const std::optional<std::string>& excluded) {
    Menu menu;
    menu.items.push_back(submenu("file", {
                                             item("new-message", "newMessage", "CmdOrCtrl+N"),
                                             Item::separator(),
                                             item("check-mail", "checkMail", "CmdOrCtrl+M"),
                                             item("send-queued", "sendQueued", "CmdOrCtrl+T"),
                                             Item::separator(),
                                             item("import-mbox", "importMailbox"),
                                             Item::separator(),
                                             item("save-as", "saveAs", "CmdOrCtrl+S"),
                                             item("print", "print", "CmdOrCtrl+P"),
                                             Item::separator(),
                                             item("quit", "quit", "CmdOrCtrl+Q"),
                                         }));
    menu.items.push_back(submenu("edit", {
                                             item("undo", "undo", "CmdOrCtrl+Z"),
                                             item("redo", "redo", "CmdOrCtrl+Shift+Z"),
                                             Item::separator(),
                                             item("edit-cut", "cut"),
                                             item("edit-copy", "copy"),
                                             item("edit-paste", "paste"),
                                             Item::separator(),
                                             item("edit-select-all", "selectAll"),
                                             Item::separator(),
                                             item("find", "find", "CmdOrCtrl+F"),
                                             item("find-next", "findNext", "CmdOrCtrl+G"),
                                             item("search-mailboxes", "searchMailboxes", "CmdOrCtrl+Shift+F"),
                                             Item::separator(),
                                             item("settings", "preferences", "CmdOrCtrl+,"),
                                         }));
    menu.items.push_back(mailbox_submenu(app));

    // Read once and used for both stationery submenus, so the two offer the same entries.
    auto stationery = stationery_items(app);
    std::vector<Item> message;
    if (!stationery.empty()) {
        message.push_back(stationery_submenu(i18n::t("newMessageWith"), "new-with:", stationery));
        message.push_back(Item::separator());
    }
    message.push_back(item("reply", "reply", "CmdOrCtrl+R"));
    message.push_back(item("reply-all", "replyAll", "CmdOrCtrl+Shift+R"));
    message.push_back(item("forward", "forward", "CmdOrCtrl+J"));
    message.push_back(item("redirect", "redirect", "CmdOrCtrl+D"));
    if (!stationery.empty()) message.push_back(stationery_submenu(i18n::t("replyWith"), "reply-with:", stationery));
    // The items are put in a vector because the elements of a bare braced list are const and could
    // not be moved out. The loop keeps the temporary vector alive until it ends.
    for (Item& entry : std::vector<Item>{
             Item::separator(),
             item("mark-read", "markRead", "CmdOrCtrl+Shift+U"),
             item("mark-unread", "markUnread"),
             item("toggle-flag", "toggleFlag", "CmdOrCtrl+Shift+L"),
             Item::separator(),
             item("view-source", "viewSource", "CmdOrCtrl+U"),
             Item::separator(),
             item("make-filter", "makeFilter", "CmdOrCtrl+Shift+K"),
             item("filter-messages", "filterMessages", "CmdOrCtrl+Shift+J"),
             Item::separator(),
             item("delete", "delete", "Delete"),
         })
        message.push_back(std::move(entry));
    menu.items.push_back(submenu("message", std::move(message)));

    menu.items.push_back(submenu("transfer", {item("transfer-to", "transferTo", "CmdOrCtrl+Shift+M")}));
    menu.items.push_back(submenu("tools", {
                                              item("address-book", "addressBook", "CmdOrCtrl+Shift+B"),
                                              item("signatures", "signatures"),
                                              item("stationery", "stationery"),
                                              item("filters", "filters"),
                                              item("labels", "labels"),
                                              Item::separator(),
                                              item("statistics", "statistics"),
                                              item("link-history", "linkHistory"),
                                          }));
    menu.items.push_back(window_submenu(app, excluded));
    menu.items.push_back(submenu("help", {
                                             item("help-docs", "documentation"),
                                             item("help-log", "openLog"),
                                             Item::separator(),
                                             item("check-updates", "checkUpdates"),
                                             Item::separator(),
                                             item("donate", "donate"),
                                             Item::separator(),
                                             item("help-license", "license"),
                                             Item::separator(),
                                             item("about", "about"),
                                         }));
    return menu;
}

}  // namespace lw::menu
