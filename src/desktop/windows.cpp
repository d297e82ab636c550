/*
 * Opens, finds, places and closes the program's windows, each known by a label that also decides
 * whether a request opens a new window or focuses an existing one. Composers get a fresh label
 * each time and are placed from the saved geometry; the other kinds reuse the window that already
 * has their label. Changes that affect the Window menu go through note_window_change, at once or
 * after a delay. Quitting is spread over several calls: request_quit registers a waiter per window
 * and asks it to close, report_close_answer releases the waiters, and decide_quit then looks at
 * what is still open. The waiters are shared state behind a lock.
 */
#include "desktop/windows.hpp"

#include "base/guarded.hpp"
#include "base/log.hpp"
#include "desktop/compose_spare.hpp"
#include "desktop/menu.hpp"
#include "desktop/services.hpp"
#include "desktop/spellcheck.hpp"
#include "runtime.hpp"
#include "utf8.hpp"

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace lw::windows {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::windows";

constexpr std::string_view kSettingsRoutes[] = {"/links",    "/labels",     "/filters",    "/accounts",
                                                "/contacts", "/signatures", "/stationery", "/statistics"};

// Shift in pixels, right and down, for each compose window already open, so that a new one does
// not cover the last.
constexpr int kComposeOffset = 28;
constexpr std::chrono::milliseconds kMenuRefreshAfterTaking{800};

// Spelled out rather than left to std::isalnum, whose answer depends on the locale; labels and
// addresses must come out the same everywhere.
bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Shows and focuses an open window, or opens it; the search, source and
// message windows are made the same way.
Result<std::string> focus_or_open(AppHandle& app, WindowOptions options) {
    // The label is the window's identity: a second request for the same one changes neither its
    // page nor its size and only brings it forward.
    if (app.has_window(options.label)) {
        LW_TRY_VOID(app.focus_window(options.label));
        return options.label;
    }
    options.center = true;
    LW_TRY_VOID(app.open_window(options));
    (void)app.set_window_menu(options.label, std::nullopt);
    LW_TRY_VOID(app.focus_window(options.label));
    note_window_change(app);
    return options.label;
}

// Nothing when the file cannot be opened, which compose_placement treats like a missing geometry.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A window for a message of no account would only show a failure: the
// message's account must be there ("Unknown account: <id>" otherwise).
Result<void> of_an_account(AppHandle& app, std::string_view message_id) {
    // Without the services there is nothing to check against, and the window is allowed to open.
    auto services = desktop::services_of(app);
    if (!services) return {};
    // Only success or failure matters here; the loaded account is dropped.
    LW_TRY_VOID(services->storage->load_account(storage::parse_mailbox_id(message_id).account));
    return {};
}

}  // namespace

// The hyphen is part of the test, so a label such as "composer" does not count as a compose
// window.
bool is_compose(std::string_view label) { return label == "compose" || label.starts_with("compose-"); }

std::string label_safe(std::string_view message_id) {
    // "_" always starts an escape, so two ids never share a label.
    std::string out;
    // For example "a_b@c" becomes "a_5Fb_40c". Escaping "_" itself keeps a literal "_40" in an id
    // apart from an escaped "@". The bytes are read as unsigned, so each gives exactly two hex
    // digits.
    for (unsigned char c : message_id) {
        if (ascii_alnum(c) || c == '-')
            out.push_back(char(c));
        else
            out += fmt::format("_{:02X}", c);
    }
    return out;
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte; a space becomes "%20", not
// "+".
std::string percent_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(char(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string settings_route(const std::optional<std::string>& path) {
    if (!path) return "/settings";
    std::string_view trimmed = utf8::trim(*path);
    // Only exact matches from the fixed list get through, so the caller's text never reaches the
    // window's address; "/links/1" falls back to "/settings".
    for (std::string_view route : kSettingsRoutes)
        if (trimmed == route) return std::string(route);
    return "/settings";
}

std::string next_compose_label(const std::vector<std::string>& open) {
    auto taken = [&](const std::string& label) { return std::find(open.begin(), open.end(), label) != open.end(); };
    if (!taken("compose")) return "compose";
    size_t count = std::count_if(open.begin(), open.end(), [](const std::string& l) { return is_compose(l); });
    // The range holds count + 1 labels and at most `count` of them can be taken, so the loop finds
    // a free one. With "compose" and "compose-3" open, count is 2 and "compose-2" is returned.
    for (size_t k = 2; k <= count + 2; ++k) {
        std::string label = fmt::format("compose-{}", k);
        if (!taken(label)) return label;
    }
    return fmt::format("compose-{}", count + 2);
}

// Saved geometry wins over the size asked for, but only as a whole: one missing, non-finite or too
// small value discards all four. With two composers open the offset is 56, so a saved position of
// 100, 80 becomes 156, 136.
Placement compose_placement(const std::optional<std::string>& geometry_file, size_t open_compose, int width,
                            int height) {
    const int offset = kComposeOffset * int(open_compose);
    if (geometry_file) {
        // Parsed without exceptions: a damaged file gives a discarded value, which is no object,
        // so `saved` stays null and each number is absent.
        Json parsed = Json::parse(*geometry_file, nullptr, false);
        const Json* saved = parsed.is_object() && parsed.contains("compose") ? &parsed["compose"] : nullptr;
        auto number = [&](const char* key) -> std::optional<double> {
            if (!saved || !saved->is_object() || !saved->contains(key) || !(*saved)[key].is_number())
                return std::nullopt;
            double value = (*saved)[key].get<double>();
            return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
        };
        auto w = number("width"), h = number("height"), x = number("x"), y = number("y");
        if (w && h && x && y && *w >= kComposeMinWidth && *h >= kComposeMinHeight)
            return Placement{int(*w), int(*h), int(*x) + offset, int(*y) + offset};
    }
    // Without usable geometry the first composer is centred and later ones step away from the
    // screen's origin: the second opens at 28, 28.
    if (open_compose > 0) return Placement{width, height, offset, offset};
    return Placement{width, height, std::nullopt, std::nullopt};
}

Result<std::string> compose_page(const std::optional<std::string>& handover) {
    if (!handover) return std::string("/compose?standalone=true");
    // The key goes into the address as it is, so only characters that need no escaping are let
    // through. An empty key is refused, unlike an absent one, which means a blank composer.
    const bool fits = !handover->empty() && handover->size() <= 64 &&
                      std::all_of(handover->begin(), handover->end(), [](char c) {
                                      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                             c == '-';
                                  });
    if (!fits) return Error("The hand-over key may hold only letters, digits and \"-\"");
    return fmt::format("/compose?standalone=true&handover={}", *handover);
}

Placement next_compose_placement(AppHandle& app, int width, int height) {
    std::vector<std::string> open = app.window_labels();
    // Counted before the new window exists, so the first composer gets no offset.
    size_t count = std::count_if(open.begin(), open.end(), [](const std::string& l) { return is_compose(l); });
    return compose_placement(read_text(app.app_config_dir() / ".window-state.json"), count, width, height);
}

Result<std::string> open_compose_window(AppHandle& app, int width, int height,
                                        const std::optional<std::string>& handover) {
    // A bad hand-over key is refused here, before any window is taken or opened.
    LW_TRY(std::string page, compose_page(handover));
    std::string label = next_compose_label(app.window_labels());
    Placement placement = next_compose_placement(app, width, height);
    // The window made ahead of time when it is there; a new one otherwise.
    const bool taken = compose_spare::take(app, label, placement, width, height);
    if (!taken) {
        WindowOptions options{.label = label,
                              .page = std::move(page),
                              .title = "New Message",
                              .width = placement.width,
                              .height = placement.height,
                              .min_width = kComposeMinWidth,
                              .min_height = kComposeMinHeight};
        options.x = placement.x;
        options.y = placement.y;
        // `x` and `y` are set together or not at all, so testing `x` is enough.
        options.center = !placement.x;
        // The page shares the main window's web process rather than waiting
        // for one of its own to start; its menu bar is the composer's, made
        // once by the refresh below, which lists the new window in every
        // window's Window menu.
        options.share_process_with = std::string(kMain);
        options.own_menu = true;
        LW_TRY_VOID(app.open_window(options));
    }
    spellcheck::enable(app, label);
    if (taken) {
        // Shown with its own menu bar at once, and only then handed its
        // draft: showing waits for the page's process, which filling the
        // page keeps busy. The other windows' Window menus list it once its
        // page has had the time to fill itself: rebuilding them holds up
        // the thread its page's calls are answered on.
        if (auto menu = menu::build_compose_menu(app); menu.ok()) (void)app.set_window_menu(label, std::move(*menu));
        (void)app.show_window(label);
        (void)app.focus_window(label);
        // A window made ahead of time was not opened with `page`, so the key reaches it here; a
        // new window carries it in its address.
        compose_spare::hand_over(app, label, handover);
        // The lambda captures nothing and takes the pointer as a parameter: parameters are copied
        // into the coroutine's frame, while captures would be gone with the temporary lambda once
        // this statement ends.
        runtime::spawn(
            [](AppHandle* app) -> runtime::Task<void> {
                // After the wait the rebuild is posted to the GUI thread instead of running in
                // this task.
                co_await runtime::sleep(kMenuRefreshAfterTaking);
                (void)app->post([app] { note_window_change(*app); });
            }(&app),
            "Window menu after a composer opened");
    } else {
        note_window_change(app);
    }
    return label;
}

Result<std::string> open_settings_window(AppHandle& app, const std::optional<std::string>& path) {
    std::string route = settings_route(path);
    if (app.has_window("settings")) {
        // A window already open is told its new route by event and keeps its page; a new one gets
        // the route in its address below.
        emit_event_to(app, "settings", kNavigateTo, route);
        (void)app.unminimize_window("settings");
        (void)app.show_window("settings");
        LW_TRY_VOID(app.focus_window("settings"));
        return std::string("settings");
    }
    WindowOptions options{.label = "settings",
                          .page = route + "?standalone=true",
                          .title = "Preferences",
                          .width = 900,
                          .height = 620,
                          .min_width = 640,
                          .min_height = 420};
    options.center = true;
    LW_TRY_VOID(app.open_window(options));
    (void)app.set_window_menu("settings", std::nullopt);
    LW_TRY_VOID(app.focus_window("settings"));
    note_window_change(app);
    return std::string("settings");
}

Result<std::string> open_search_window(AppHandle& app) {
    return focus_or_open(app, WindowOptions{.label = "search",
                                            .page = "/search?standalone=true",
                                            .title = "Search Mailboxes",
                                            .width = 1100,
                                            .height = 700,
                                            .min_width = 820,
                                            .min_height = 480});
}

// The id is encoded twice for two purposes: label_safe gives a label that finds this message's
// window again, percent_encode gives the page the exact id back.
Result<std::string> open_source_window(AppHandle& app, std::string_view message_id) {
    LW_TRY_VOID(of_an_account(app, message_id));
    return focus_or_open(app, WindowOptions{.label = "source-" + label_safe(message_id),
                                            .page = "/source?id=" + percent_encode(message_id),
                                            .title = "Message Source",
                                            .width = 900,
                                            .height = 720,
                                            .min_width = 420,
                                            .min_height = 300});
}

Result<std::string> open_message_window(AppHandle& app, std::string_view message_id) {
    LW_TRY_VOID(of_an_account(app, message_id));
    return focus_or_open(app, WindowOptions{.label = "message-" + label_safe(message_id),
                                            .page = "/message/view?standalone=true&id=" + percent_encode(message_id),
                                            .title = "Message",
                                            .width = 800,
                                            .height = 600,
                                            .min_width = 420,
                                            .min_height = 320});
}

// Closing "main" is not an error, just without effect; it goes through request_quit instead.
Result<void> close_current_window(AppHandle& app, std::string_view label) {
    if (label == kMain) return {};
    return app.close_window(label);
}

Result<void> set_inner_windows(AppHandle& app, Guarded<std::vector<InnerWindow>>& panes,
                               std::vector<InnerWindow> windows) {
    {
        // The block releases the lock before the menus are rebuilt, since that rebuild lists these
        // same panes. An unchanged list returns early and saves the rebuild.
        LW_TRY(auto locked, panes.lock());
        if (locked.get() == windows) return {};
        locked.get() = std::move(windows);
    }
    note_window_change(app);
    return {};
}

// Returns nothing on purpose for its callers: the window has already opened or the panes have
// changed, and a stale menu must not turn that into a failure.
void note_window_change(AppHandle& app) {
    if (auto rebuilt = menu::refresh_menu_excluding(app, std::nullopt); !rebuilt.ok())
        LW_WARN("Could not rebuild the Window menu: {}", rebuilt.error().full());
}

// Does not wait for the pages' answers and leaves "main" alone; request_quit is the one that
// waits.
void close_auxiliary_windows(AppHandle& app) {
    for (const std::string& label : app.window_labels())
        if (label != kMain) (void)app.close_window(label);
}

namespace {

// The quits waiting for a window's page to answer a close request, by label.
Guarded<std::map<std::string, std::vector<std::function<void(bool)>>, std::less<>>>& close_waiters() {
    // A label holds a list because a second quit may be requested while the first still waits for
    // the same window. std::less<> lets a string_view be looked up without building a string.
    static Guarded<std::map<std::string, std::vector<std::function<void(bool)>>, std::less<>>> waiters;
    return waiters;
}

// On the GUI thread, once every window has answered: "main" goes too unless
// a window is still open.
void decide_quit(AppHandle& app) {
    // The windows still open decide, not the answers collected, so a composer opened while the
    // quit was waiting cancels it too.
    for (const std::string& label : app.window_labels())
        if (label != kMain) {
            LW_INFO("Quit cancelled: a window asked to stay open");
            return;
        }
    if (app.has_window(kMain)) (void)app.close_window(kMain);
}

}  // namespace

void report_close_answer(std::string_view label, bool closed) {
    std::vector<std::function<void(bool)>> waiting;
    if (auto locked = close_waiters().lock(); locked.ok()) {
        auto found = locked->get().find(label);
        // Windows also close outside a quit; an answer nobody waits for ends here.
        if (found == locked->get().end()) return;
        // The waiters are moved out and their entry erased under the lock, then called after it is
        // released. Each runs once, and none runs with the lock held.
        waiting = std::move(found->second);
        locked->get().erase(found);
    }
    for (auto& answered : waiting) answered(closed);
}

void request_quit(AppHandle& app) {
    std::vector<std::string> others;
    for (const std::string& label : app.window_labels())
        if (label != kMain) others.push_back(label);
    // A page may take its time to answer (a draft asking whether to save):
    // the decision waits for the last answer, however long it takes.
    auto waiting = std::make_shared<std::atomic<size_t>>(others.size() + 1);
    // The count starts one above the number of windows, and that extra one belongs to request_quit
    // itself. With three windows it starts at 4, and early answers cannot bring it to zero while
    // the loop is still asking. fetch_sub returns the value before subtracting, so 1 marks the
    // last answer. The bool is ignored because decide_quit checks the windows themselves.
    auto answered = [&app, waiting](bool) {
        if (waiting->fetch_sub(1) == 1) (void)app.post([&app] { decide_quit(app); });
    };
    for (const std::string& label : others) {
        // Registered before the close request, as the answer may arrive before close_window
        // returns. The lock ends with this statement, so report_close_answer can take it again.
        if (auto locked = close_waiters().lock(); locked.ok()) locked->get()[label].push_back(answered);
        // A window that is already gone answers nothing more.
        if (!app.close_window(label).ok()) report_close_answer(label, true);
    }
    // Gives up the extra count. With no other window open this is the only answer, and the
    // decision is posted right away.
    answered(true);
}

}  // namespace lw::windows
