/*
 * Builds the menubars, refreshes them and acts on chosen items. build_menu and build_compose_menu
 * put together trees of items from translated texts, the configuration and the open windows, as
 * they stand at that moment, so a change in any of these shows up after refresh_menu_excluding has
 * run. Item ids tie the two halves together: prefixes such as "compose:" and "window:" decide in
 * handle_menu_event what is done here, and ids without a rule of their own are sent as kMenuAction
 * to a window. An id changed in a builder must be changed where it is handled too.
 */
#include "desktop/menu.hpp"

#include "base/log.hpp"
#include "desktop/windows.hpp"
#include "desktop/services.hpp"
#include "i18n.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <mutex>

namespace lw::menu {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::menu";

using Item = MenuItem;

// The text is looked up when the item is made, so an item keeps its language until the menu is
// rebuilt.
Item item(std::string id, std::string_view key, std::string accelerator = {}) {
    return Item::action(std::move(id), i18n::t(key), std::move(accelerator));
}

Item submenu(std::string_view key, std::vector<Item> items) { return Item::submenu(i18n::t(key), std::move(items)); }

bool blank(std::string_view text) { return utf8::trim(text).empty(); }

// Undo and redo (their ids after `prefix`), the clipboard items, then `tail`.
std::vector<Item> edit_items(std::string_view prefix, std::vector<Item> tail) {
    // Undo and redo alone take the prefix: a compose window gets "compose:undo", while "edit-cut"
    // and its neighbours have the same id in both menubars.
    std::vector<Item> items = {
        item(std::string(prefix) + "undo", "undo", "CmdOrCtrl+Z"),
        item(std::string(prefix) + "redo", "redo", "CmdOrCtrl+Shift+Z"),
        Item::separator(),
        item("edit-cut", "cut"),
        item("edit-copy", "copy"),
        item("edit-paste", "paste"),
        Item::separator(),
        item("edit-select-all", "selectAll"),
        Item::separator(),
    };
    for (Item& entry : tail) items.push_back(std::move(entry));
    return items;
}

struct AccountEntry {
    std::string id;
    std::string label;
};

// The accounts in configured order, labelled by name or, where the name is blank, by address. An
// account that fails to load is left out, and a failed lock gives an empty list.
std::vector<AccountEntry> account_entries(storage::StorageManager& storage) {
    std::vector<AccountEntry> out;
    auto config = storage.config.lock();
    if (!config.ok()) return out;
    for (const std::string& id : config->get().config.accounts) {
        auto account = storage.load_account(id);
        if (!account.ok()) continue;
        out.push_back({id, blank(account->name) ? account->email : account->name});
    }
    return out;
}

bool thread_messages(const desktop::DesktopServices* services) {
    if (!services) return false;
    auto config = services->storage->config.lock();
    return config.ok() && config->get().config.ui.thread_messages;
}

}  // namespace

// Pairs of id and name, copied out so that the configuration lock is released before a menu is
// built from them. Stationery with a blank name is left out, as it would make an empty item.
std::vector<std::pair<std::string, std::string>> stationery_items(AppHandle& app) {
    std::vector<std::pair<std::string, std::string>> out;
    auto services = desktop::services_of(app);
    if (!services) return out;
    auto config = services->storage->config.lock();
    if (!config.ok()) return out;
    for (const auto& stationery : config->get().config.stationery)
        if (!blank(stationery.name)) out.emplace_back(stationery.id, stationery.name);
    return out;
}

MenuItem stationery_submenu(std::string title, std::string_view id_prefix,
                            const std::vector<std::pair<std::string, std::string>>& items) {
    std::vector<Item> entries;
    for (const auto& [id, name] : items) entries.push_back(Item::action(std::string(id_prefix) + id, name));
    return Item::submenu(std::move(title), std::move(entries));
}

// Mailbox items come in two shapes of id: "mailbox-inbox" when there is at most one account,
// "mailbox:<account id>:inbox" when there are several. Whoever receives the action must understand
// both.
MenuItem mailbox_submenu(AppHandle& app) {
    static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
        {"inbox", "CmdOrCtrl+1"}, {"sent", "CmdOrCtrl+2"}, {"drafts", "CmdOrCtrl+3"}, {"trash", "CmdOrCtrl+4"}};
    auto services = desktop::services_of(app);
    // The configuration lock is released before any item is made.
    std::vector<AccountEntry> accounts = services ? account_entries(*services->storage) : std::vector<AccountEntry>{};
    std::vector<Item> items;
    // Counts the accounts that loaded, not those configured: two accounts of which one cannot be
    // read still give the flat list.
    if (accounts.size() < 2) {
        for (const auto& [kind, accelerator] : kKinds)
            items.push_back(item("mailbox-" + std::string(kind), kind, std::string(accelerator)));
    } else {
        for (const AccountEntry& account : accounts) {
            std::vector<Item> kinds;
            // The shortcuts are left off here, since the same four would otherwise appear once per
            // account.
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
    items.push_back(Item::check("thread-messages", i18n::t("threadMessages"), thread_messages(services.get()),
                                "CmdOrCtrl+Shift+T"));
    return submenu("mailbox", std::move(items));
}

// Standard window items first, then the open windows without `excluded`, which lets a caller leave
// out a window that window_labels still lists.
MenuItem window_submenu(AppHandle& app, const std::optional<std::string>& excluded) {
    std::vector<Item> items = {
        Item::standard_action(Item::Standard::Minimize, i18n::t("minimize")),
        Item::standard_action(Item::Standard::Maximize, i18n::t("maximize")),
        Item::separator(),
        Item::standard_action(Item::Standard::CloseWindow, i18n::t("closeWindow")),
        item("close-other-windows", "closeOtherWindows", "CmdOrCtrl+Shift+W"),
    };

    struct Entry {
        std::string label;
        std::string title;
        std::string folded;
    };
    std::vector<Entry> windows;
    for (std::string& label : app.window_labels()) {
        if (excluded && label == *excluded) continue;
        std::string title = app.window_title(label).value_or("");
        if (blank(title)) title = label;
        std::string folded = utf8::to_lower(title);
        // `label` refers into the list being walked and is moved from here, so it must not be read
        // after this line.
        windows.push_back({std::move(label), std::move(title), std::move(folded)});
    }
    // The main window comes first, then titles without regard to case, then labels. "Archive" and
    // "archive" fold to the same text, so their labels decide, and the order does not hang on how
    // the windows were listed.
    std::stable_sort(windows.begin(), windows.end(), [](const Entry& a, const Entry& b) {
        bool a_main = a.label == "main", b_main = b.label == "main";
        if (a_main != b_main) return a_main;
        if (a.folded != b.folded) return a.folded < b.folded;
        return a.label < b.label;
    });

    // A copy, so the lock on the panes is not held while items are made. It stays empty without
    // services or lock, and main is then listed as one window.
    std::vector<InnerWindow> inner;
    if (auto services = desktop::services_of(app)) {
        if (auto locked = services->inner_windows->lock(); locked.ok()) inner = locked->get();
    }
    std::vector<Item> dynamic;
    for (const Entry& window : windows) {
        // The panes take the place of the main window's single entry. Panes "main" and "p2" give
        // "window:main" and "inner-window:p2", so the first is handled as a window and the second
        // is passed on to the main window.
        if (window.label == "main" && !inner.empty()) {
            for (const InnerWindow& pane : inner)
                dynamic.push_back(Item::action(pane.id == "main" ? "window:main" : "inner-window:" + pane.id, pane.title));
        } else {
            dynamic.push_back(Item::action("window:" + window.label, window.title));
        }
    }
    if (!dynamic.empty()) {
        items.push_back(Item::separator());
        for (Item& entry : dynamic) items.push_back(std::move(entry));
    }
    return submenu("window", std::move(items));
}

// Takes a snapshot and does not fail itself: accounts, stationery or panes that cannot be read are
// left out of the menu. `excluded` affects the Window submenu alone.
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
    menu.items.push_back(submenu("edit", edit_items("", {
                                                            item("find", "find", "CmdOrCtrl+F"),
                                                            item("find-next", "findNext", "CmdOrCtrl+G"),
                                                            item("search-mailboxes", "searchMailboxes",
                                                                 "CmdOrCtrl+Shift+F"),
                                                            Item::separator(),
                                                            item("settings", "preferences", "CmdOrCtrl+,"),
                                                        })));
    menu.items.push_back(mailbox_submenu(app));

    auto stationery = stationery_items(app);
    std::vector<Item> message;
    // Without stationery both submenus, this one and the reply one below, are dropped rather than
    // shown empty.
    if (!stationery.empty()) {
        message.push_back(stationery_submenu(i18n::t("newMessageWith"), "new-with:", stationery));
        message.push_back(Item::separator());
    }
    message.push_back(item("reply", "reply", "CmdOrCtrl+R"));
    message.push_back(item("reply-all", "replyAll", "CmdOrCtrl+Shift+R"));
    message.push_back(item("forward", "forward", "CmdOrCtrl+J"));
    message.push_back(item("redirect", "redirect", "CmdOrCtrl+D"));
    if (!stationery.empty()) message.push_back(stationery_submenu(i18n::t("replyWith"), "reply-with:", stationery));
    // A named vector type rather than a bare braced list, because the elements of an initializer
    // list are const and could not be moved out. The temporary lives until the loop ends.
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

// The "compose:" ids are what handle_menu_event accepts from compose windows alone. Items without
// it, such as the clipboard ones, take the same route as in the main menubar.
Result<Menu> build_compose_menu(AppHandle& app, const std::optional<std::string>& excluded) {
    Menu menu;
    menu.items.push_back(Item::submenu(i18n::t("file"), {
                                                            Item::action("compose:send", "Send", "CmdOrCtrl+Return"),
                                                            Item::action("compose:send-later", "Send Later..."),
                                                            Item::separator(),
                                                            Item::action("compose:save-draft", "Save as Draft",
                                                                         "CmdOrCtrl+S"),
                                                            Item::separator(),
                                                            Item::action("compose:close", "Close", "CmdOrCtrl+W"),
                                                        }));
    menu.items.push_back(submenu("edit", edit_items("compose:", {item("compose:find", "find", "CmdOrCtrl+F")})));
    std::vector<Item> message = {Item::action("compose:attach", "Attach File...", "CmdOrCtrl+Shift+A")};
    if (auto stationery = stationery_items(app); !stationery.empty()) {
        message.push_back(Item::separator());
        message.push_back(stationery_submenu(i18n::t("stationery"), "compose:stationery:", stationery));
    }
    menu.items.push_back(submenu("message", std::move(message)));
    menu.items.push_back(window_submenu(app, excluded));
    return menu;
}

namespace {

// One refresh at a time. A refresh asked for while another runs is done by
// that one, once more after it has handed its menus over: a refresh that was
// building while the language changed (half its texts in each) is then
// always followed by one wholly in the new language instead of overtaking
// it, and no caller ever waits for another (the GUI thread asks too).
std::mutex refreshing;
// Guards `asked` and `asked_excluded`. It is held just long enough to read or write them, never
// during a build, so recording a request does not wait for a refresh.
std::mutex asked_mutex;
bool asked = false;
// The latest request alone counts: its exclusion replaces that of one not yet picked up.
std::optional<std::string> asked_excluded;

Result<void> refresh_once(AppHandle& app, const std::optional<std::string>& excluded);

}  // namespace

// Records the request first, then tries to become the one that carries it out. If A is building
// when B calls, B sets `asked` and returns at once; A finishes its pass, finds `asked` set and
// makes another with B's exclusion. The request has to be recorded before the attempt on
// `refreshing`, or A could stop between the two and B's would be lost.
Result<void> refresh_menu_excluding(AppHandle& app, const std::optional<std::string>& excluded) {
    {
        std::lock_guard lock(asked_mutex);
        asked = true;
        asked_excluded = excluded;
    }
    std::unique_lock running(refreshing, std::try_to_lock);
    // Success here means the request was handed over, not that the menus are done; a failure is
    // returned to the caller that is running.
    if (!running.owns_lock()) return {};
    Result<void> outcome;
    for (;;) {
        std::optional<std::string> leave_out;
        {
            std::lock_guard lock(asked_mutex);
            // Let go while no one can ask: whoever asks next finds it free.
            if (!asked) {
                running.unlock();
                return outcome;
            }
            // Cleared before the build, so a request made during it sets the flag again and earns
            // another pass.
            asked = false;
            leave_out = asked_excluded;
        }
        // A failure is kept even if a later pass succeeds, and a later failure replaces it.
        if (auto done = refresh_once(app, leave_out); !done.ok()) outcome = std::move(done);
    }
}

namespace {

// Sets the application's menubar, then deals with windows by label. A failure in the first two
// steps returns before any window's own menu is touched.
Result<void> refresh_once(AppHandle& app, const std::optional<std::string>& excluded) {
    LW_TRY(Menu main, build_menu(app, excluded));
    LW_TRY_VOID(app.set_app_menu(main));
    std::vector<std::string> compose;
    for (const std::string& label : app.window_labels()) {
        if (label == "settings" || label == "search" || label.starts_with("message-") || label.starts_with("source-"))
            (void)app.set_window_menu(label, std::nullopt);
        else if (windows::is_compose(label) && (!excluded || label != *excluded))
            compose.push_back(label);
    }
    for (const std::string& label : compose) {
        // Built anew per window, since the menu is moved into the call below. A failed build is
        // logged and ends the loop, leaving the remaining compose windows as they were; the
        // refresh still returns success.
        auto built = build_compose_menu(app, excluded);
        if (!built.ok()) {
            LW_WARN("Could not rebuild the compose menubar: {}", built.error().full());
            break;
        }
        (void)app.set_window_menu(label, std::move(*built));
    }
    return {};
}

}  // namespace

// Newest is decided by name, not by file time: the greatest path in text order wins, so
// "larkwhistle.2026-01-05.log" beats "larkwhistle.2026-01-04.log". That holds as long as the
// varying part of the name sorts as time does, with fixed-width fields. A folder that cannot be
// opened gives nothing.
std::optional<std::filesystem::path> newest_log_file(const std::filesystem::path& folder) {
    std::error_code error;
    std::optional<std::filesystem::path> newest;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (!entry.is_regular_file(error)) continue;
        std::string name = entry.path().filename().string();
        // The prefix and the ending may share a dot, so a plain "larkwhistle.log" matches as well.
        if (name.size() < 12 || !name.starts_with("larkwhistle.") || !name.ends_with(".log")) continue;
        if (utf8::lossy(name) != name) continue;
        if (!newest || entry.path() > *newest) newest = entry.path();
    }
    return newest;
}

namespace {

void show_log_file(AppHandle& app) {
    auto services = desktop::services_of(app);
    if (!services) return;
    std::filesystem::path folder = services->storage->data_folder() / "logs";
    auto newest = newest_log_file(folder);
    if (!newest) {
        LW_WARN("No log file to open; expected one in {}", folder.string());
        return;
    }
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(*newest, error);
    if (error) {
        LW_WARN("Could not show the log file at {}: {}", newest->string(), error.message());
        return;
    }
    if (auto shown = app.reveal_path(canonical); !shown.ok())
        LW_WARN("Could not show the log file at {}: {}", newest->string(), shown.error().full());
}

void send_action(AppHandle& app, const std::string& label, const std::string& id) {
    emit_event_to(app, label, kMenuAction, id);
}

}  // namespace

// What the back end does itself is tested first; an id that matches nothing is passed on to the
// window `label`, so a new menu item needs no change here unless the program must act on it.
void handle_menu_event(AppHandle& app, const std::string& id, const std::string& label) {
    LW_DEBUG("Menu event: {}", id);
    if (id.starts_with("compose:")) {
        // The compose window's own items; the application's handling leaves them alone.
        if (!windows::is_compose(label)) return;
        LW_DEBUG("Compose menu event: {}", id);
        if (id == "compose:close") {
            (void)app.close_window(label);
            return;
        }
        return send_action(app, label, id);
    }
    if (id == "close-other-windows") return windows::close_auxiliary_windows(app);
    if (id == "help-log") return show_log_file(app);
    if (id == "quit") return windows::request_quit(app);
    if (id.starts_with("inner-window:")) {
        // The panes belong to the main window, whichever window's menu listed them.
        if (!app.has_window(windows::kMain)) return;
        (void)app.unminimize_window(windows::kMain);
        (void)app.show_window(windows::kMain);
        (void)app.focus_window(windows::kMain);
        // The whole id is sent, prefix included, so the receiver picks the pane out of it.
        return send_action(app, std::string(windows::kMain), id);
    }
    if (id.starts_with("window:")) {
        std::string target = id.substr(std::string_view("window:").size());
        // The menu may be older than the window's closing. A target that is gone leads to a
        // rebuild, which drops the stale entry, instead of an action.
        if (!app.has_window(target)) {
            (void)refresh_menu_excluding(app, std::nullopt);
            return;
        }
        (void)app.unminimize_window(target);
        (void)app.show_window(target);
        if (auto focused = app.focus_window(target); !focused.ok())
            LW_WARN("Could not focus window '{}': {}", target, focused.error().full());
        return;
    }
    send_action(app, label, id);
}

}  // namespace lw::menu
