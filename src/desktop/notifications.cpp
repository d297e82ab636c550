/*
 * Sends, replaces and withdraws desktop notifications over the session bus with GDBus, and turns a
 * click on one into an opened message. A send takes the kept connection, makes sure the click
 * listener is subscribed, calls Notify and then records the id the server returned beside the
 * message id. The listener thread looks that record up when a click arrives and drops it when the
 * server reports the notification closed. The list of records is therefore shared between threads
 * and is reached through its lock. Notify and CloseNotification block while they wait for an
 * answer, so the coroutines hand them to runtime::spawn_blocking.
 */
#include "desktop/notifications.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "desktop/bus.hpp"
#include "desktop/child_process.hpp"
#include "desktop/launcher.hpp"
#include "desktop/windows.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::desktop {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::desktop::notifications";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A server that takes a call and never answers holds one task this long.
constexpr int kCallTimeoutMs = 25000;

// One connection holder for the process, made on first use. Sending goes through get(), while
// withdrawing uses if_open() and gives up when that yields null.
KeptConnection& notify_bus() {
    static KeptConnection bus;
    return bus;
}

// The id of the last new-mail notification; 0 before the first.
std::atomic<std::uint32_t> last_new_mail{0};
// Set once the server's identity, or the lack of a server, has been logged, so that later
// notifications skip the query.
std::atomic<bool> described{false};

// Takes over `error` and frees it, so the caller must not touch it afterwards. The message is
// copied before the free, and a null error gives `otherwise`.
std::string error_text(GError* error, std::string_view otherwise) {
    std::string text = error != nullptr ? error->message : std::string(otherwise);
    if (error != nullptr) g_error_free(error);
    return text;
}

// ASCII only and independent of the locale: each byte of a non-ASCII UTF-8 letter counts as a
// separator in cinnamon_settings_path.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The click listener: the signals of the notification server, taken one at a
// time in arrival order on a thread of its own with its own GLib main loop,
// so that they are heard whether or not a window shell runs the default one.
struct Listener {
    // Borrowed; it must stay valid as long as the listener thread can deliver a click.
    AppHandle* app = nullptr;
};

// Runs on the listener's thread. The type of the body is checked before it is unpacked, so a
// signal of another shape is ignored.
void on_server_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                      GVariant* body, gpointer data) {
    auto* listener = static_cast<Listener*>(data);
    if (g_strcmp0(member, "NotificationClosed") == 0 && g_variant_is_of_type(body, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0, reason = 0;
        g_variant_get(body, "(uu)", &id, &reason);
        if (auto locked = sent_notifications().lock(); locked.ok())
            std::erase_if(locked->get(), [id](const SentNotification& n) { return n.id == id; });
    } else if (g_strcmp0(member, "ActionInvoked") == 0 && g_variant_is_of_type(body, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const gchar* key = nullptr;
        // "&s" lends the string out of `body`, so `key` is not freed and is good only while `body`
        // lives.
        g_variant_get(body, "(u&s)", &id, &key);
        // "default" is the action key that call_notify registers; any other key is not a click to
        // open.
        if (g_strcmp0(key, "default") != 0) return;
        // The message id is copied out under the lock and the lock is released before the window
        // work below, so senders are not held up by it.
        std::optional<std::string> message_id;
        if (auto locked = sent_notifications().lock(); locked.ok()) {
            auto& list = locked->get();
            auto found = std::find_if(list.begin(), list.end(), [id](const SentNotification& n) { return n.id == id; });
            if (found != list.end()) message_id = found->message_id;
        }
        open_from_notification(*listener->app, message_id);
    }
}

// Subscribes before it returns, so that a click on the first notification is heard.
void ensure_click_listener(AppHandle& app, GDBusConnection* bus) {
    static std::once_flag started;
    // Callers that arrive during the first run wait for it to finish, so none of them sends before
    // the subscription has been tried.
    std::call_once(started, [&] {
        auto* listener = new Listener{&app};  // lives for the run with its thread
        std::promise<bool> subscribed;
        auto ready = subscribed.get_future();
        std::thread([bus, listener, &subscribed] {
            GMainContext* context = g_main_context_new();
            // GDBus delivers signals to the context that is the thread's default when the
            // subscription is made, so this push must come first; otherwise they would go to the
            // default main loop.
            g_main_context_push_thread_default(context);
            guint id = g_dbus_connection_signal_subscribe(bus, kService, kInterface, nullptr, nullptr, nullptr,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, &on_server_signal, listener,
                                                          nullptr);
            // Releases the waiting caller before the loop runs. A signal that arrives in between
            // waits in the context until the loop starts.
            subscribed.set_value(id != 0);
            if (id == 0) return;
            // Runs until the process ends; the connection is never closed.
            GMainLoop* loop = g_main_loop_new(context, FALSE);
            g_main_loop_run(loop);
        }).detach();
        if (!ready.get()) LW_WARN("Could not listen for notification clicks: {}", "the subscription was refused");
    });
}

// Blocks for up to kCallTimeoutMs. A `replaces` of 0 asks for a new notification; any other value
// asks the server to update that one in place.
Result<std::uint32_t> call_notify(const Notification& n, std::uint32_t replaces, GDBusConnection* bus) {
    std::string summary = escape_pango(n.title);
    std::string body = escape_pango(n.body);
    // Key and label in a flat list, ended by null because "^as" reads up to it.
    const gchar* actions[] = {"default", "Open", nullptr};
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    // Asks the server to keep the notification after its action has been invoked.
    g_variant_builder_add(&hints, "{sv}", "resident", g_variant_new_boolean(TRUE));
    if (n.app_hints) {
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry_name().c_str()));
        g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("email.arrived"));
    }
    std::string app_name(kProductName);
    // g_variant_new uses up the builder, and the call below takes the floating `args`, so neither
    // is freed here. The final -1 leaves the time on screen to the server.
    GVariant* args = g_variant_new("(susss^asa{sv}i)", app_name.c_str(), replaces, "larkwhistle", summary.c_str(),
                                   body.c_str(), actions, &hints, -1);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, kInterface, "Notify", args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr)
        return Error::format("The desktop refused the notification: {}", error_text(error, "no answer"));
    Result<std::uint32_t> id = Error("");
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)"))) {
        guint32 value = 0;
        g_variant_get(reply, "(u)", &value);
        id = std::uint32_t(value);
    } else {
        // The type string belongs to `reply`, so the text is built before the unref below.
        id = Error::format("The desktop's answer could not be read: expected (u), got {}",
                           g_variant_get_type_string(reply));
    }
    g_variant_unref(reply);
    return id;
}

// Empty when the server took the withdrawal, else why not.
std::optional<std::string> call_close(GDBusConnection* bus, std::uint32_t id) {
    GError* error = nullptr;
    GVariant* result = g_dbus_connection_call_sync(bus, kService, kPath, kInterface, "CloseNotification",
                                                   g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                   kCallTimeoutMs, nullptr, &error);
    if (result == nullptr) return error_text(error, "no answer");
    g_variant_unref(result);
    return std::nullopt;
}

// Name, vendor, version and specification version, or nothing.
std::optional<std::array<std::string, 4>> server_information() {
    auto bus = notify_bus().get();
    if (!bus.ok()) return std::nullopt;
    GError* error = nullptr;
    // The expected reply type is given here, so GLib turns any other shape into an error and the
    // unpacking below needs no check.
    GVariant* reply =
        g_dbus_connection_call_sync(*bus, kService, kPath, kInterface, "GetServerInformation", nullptr,
                                    G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        if (error != nullptr) g_error_free(error);
        return std::nullopt;
    }
    const gchar *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    g_variant_get(reply, "(&s&s&s&s)", &name, &vendor, &version, &spec);
    // Copies the four strings, which are only lent by `reply`, before it is released.
    std::array<std::string, 4> out{name, vendor, version, spec};
    g_variant_unref(reply);
    return out;
}

}  // namespace

Guarded<std::vector<SentNotification>>& sent_notifications() {
    static Guarded<std::vector<SentNotification>> list;
    return list;
}

// Keeps ids unique and the newest last. Fullness is measured after the old entry with the same id
// is gone, so a replacement evicts nothing. With a limit of 3 and ids 5, 6, 7, sending 6 again
// gives 5, 7, 6, while sending 8 gives 6, 7, 8.
void remember_notification(std::vector<SentNotification>& list, SentNotification sent) {
    std::erase_if(list, [&](const SentNotification& n) { return n.id == sent.id; });
    bool full = list.size() >= kRememberedNotifications;
    list.push_back(std::move(sent));
    if (full) list.erase(list.begin());
}

// Entries without a message id match nothing, not even an empty text. A failed lock looks the same
// to the caller as no match.
std::optional<std::uint32_t> notification_for_message(std::string_view message_id) {
    auto locked = sent_notifications().lock();
    if (!locked.ok()) return std::nullopt;
    for (const auto& n : locked->get())
        if (n.message_id == message_id) return n.id;
    return std::nullopt;
}

// One pass over the input, so an ampersand written by an escape is not escaped again: "R&D"
// becomes "R&amp;D".
std::string escape_pango(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

runtime::Task<Result<std::uint32_t>> send_notification(AppHandle& app, Notification notification) {
    auto bus = notify_bus().get();
    if (!bus.ok()) co_return Error::format("Could not reach the session bus: {}", bus.error().full());
    GDBusConnection* connection = *bus;
    co_await runtime::spawn_blocking([&app, connection] { ensure_click_listener(app, connection); });
    // The first new-mail notification passes 0. If the server answers 7, the next one passes 7 and
    // takes its place. A failed send leaves the stored id as it was.
    std::uint32_t replaces = notification.replace_last ? last_new_mail.load() : 0;
    // The lambda reads `notification` by reference from this coroutine's frame, so its message id
    // may be moved out only after the await.
    auto sent = co_await runtime::spawn_blocking(
        [&notification, replaces, connection] { return call_notify(notification, replaces, connection); });
    if (!sent.ok()) co_return sent;
    std::uint32_t id = *sent;
    if (auto locked = sent_notifications().lock(); locked.ok())
        remember_notification(locked->get(), SentNotification{id, std::move(notification.message_id)});
    if (notification.replace_last) last_new_mail.store(id);
    co_return id;
}

runtime::Task<void> close_notification(std::uint32_t id) {
    GDBusConnection* bus = notify_bus().if_open();
    if (bus == nullptr) co_return;
    auto failure = co_await runtime::spawn_blocking([bus, id] { return call_close(bus, id); });
    if (failure) LW_WARN("Could not withdraw notification {}: {}", id, *failure);
}

runtime::Task<void> close_all_notifications() {
    std::vector<std::uint32_t> ids;
    // The ids are copied so that the lock is not held across the awaits below, as the listener
    // needs it to remove each entry when the closing signal comes.
    if (auto locked = sent_notifications().lock(); locked.ok())
        for (const auto& n : locked->get()) ids.push_back(n.id);
    for (std::uint32_t id : ids) co_await close_notification(id);
}

// An existing main window is brought forward and told which message was clicked. Without one, the
// message gets a window of its own, and with neither a main window nor a message id nothing
// happens.
void open_from_notification(AppHandle& app, const std::optional<std::string>& message_id) {
    if (app.has_window(windows::kMain)) {
        (void)app.unminimize_window(windows::kMain);
        (void)app.focus_window(windows::kMain);
        if (message_id) emit_event(app, kNotificationClicked, *message_id);
        return;
    }
    if (!message_id) return;
    if (auto opened = windows::open_message_window(app, *message_id); !opened.ok())
        LW_WARN("Could not open message {} from its notification: {}", *message_id, opened.error().full());
}

runtime::Task<void> describe_notification_server() {
    if (described.load()) co_return;
    auto info = co_await runtime::spawn_blocking([] { return server_information(); });
    if (info)
        LW_INFO("Notifications are handled by {} {} from {} (spec {})", (*info)[0], (*info)[2], (*info)[1], (*info)[3]);
    else
        LW_WARN("Nothing is answering org.freedesktop.Notifications; notifications will go nowhere on this desktop");
    // Stored after a failed query too, so the warning is not repeated with every notification.
    described.store(true);
}

// Builds the relocatable schema and path that gsettings takes for one application.
// "org.example.My_App.desktop" gives the path part "org-example-my-app".
std::string cinnamon_settings_path(std::string_view desktop_entry) {
    std::string name = ascii::lower(desktop_entry);
    // The order matters: "app.desktop:flatpak" loses ":flatpak" first, and only then does
    // ".desktop" stand at the end to be removed.
    for (std::string_view ending : {":flatpak", ".desktop"})
        if (std::string_view(name).ends_with(ending)) name.resize(name.size() - ending.size());
    // Runs of letters and digits joined by one "-"; everything else separates.
    std::string out;
    for (size_t i = 0; i < name.size();) {
        if (alnum(name[i])) {
            out += name[i++];
            continue;
        }
        size_t end = i;
        while (end < name.size() && !alnum(name[end])) ++end;
        // Separators at the start or the end add nothing, so "__a..b--" gives "a-b".
        if (!out.empty() && end < name.size()) out += '-';
        i = end;
    }
    return fmt::format("org.cinnamon.desktop.notifications.application:/org/cinnamon/desktop/notifications/application/{}/",
                       out);
}

// Empty means unknown: another desktop, or gsettings gave no usable answer. Callers compare with
// true, so unknown does not count as muted. It waits for a child process, so they run it through
// spawn_blocking.
std::optional<bool> cinnamon_muted_this_app() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (desktop == nullptr || ascii::lower(desktop).find("cinnamon") == std::string::npos) return std::nullopt;
    std::string schema = cinnamon_settings_path(desktop_entry_name());
    auto ran = run_child({"gsettings", "get", schema, "enabled"}, std::chrono::seconds(2));
    if (!ran || !ran->success) return std::nullopt;
    // The key says "enabled" and the result says muted, hence the comparison with "false".
    // Trimming removes the line end that gsettings prints.
    return ascii::trim(ran->output) == "false";
}

runtime::Task<Result<void>> show_notification(AppHandle& app, Notification notification) {
    co_await describe_notification_server();
    co_await runtime::spawn_blocking([] {
        // Checked once per process, so switching the setting later is not logged here.
        static std::once_flag checked;
        std::call_once(checked, [] {
            if (cinnamon_muted_this_app() == true)
                LW_WARN("Cinnamon has notifications from this application switched off (System Settings → "
                        "Notifications); it will accept and sound every one of these and draw none of them");
        });
    });
    // Copied because the notification is moved into the send and the title is still needed for the
    // log line.
    std::string title = notification.title;
    auto sent = co_await send_notification(app, std::move(notification));
    if (!sent.ok()) {
        LW_WARN("Could not show a notification: {}", sent.error().full());
        co_return std::move(sent).error();
    }
    LW_INFO("Desktop accepted notification {} ({})", *sent, title);
    co_return Result<void>();
}

// Sends one notification with the application hints and one without, so the reader can see whether
// the hints make a difference. Neither sets replace_last, so both can stand side by side and the
// stored new-mail id is untouched. The first failure ends the test.
runtime::Task<Result<void>> send_test_notifications(AppHandle& app) {
    LW_INFO("Sending test notifications at the reader's request");
    // Named, not braced in the co_await: g++ 12 destroys an aggregate
    // temporary of a co_await expression twice.
    Notification first{"Larkwhistle test 1 of 2", "Sent exactly the way new mail is.", std::nullopt, true, false};
    LW_CO_TRY_VOID(co_await show_notification(app, std::move(first)));
    Notification second{"Larkwhistle test 2 of 2", "Sent without the hints that name the application.", std::nullopt,
                        false, false};
    LW_CO_TRY_VOID(co_await show_notification(app, std::move(second)));
    // Asked afresh each time, since acceptance by the server does not show that anything was
    // drawn.
    if (co_await runtime::spawn_blocking([] { return cinnamon_muted_this_app(); }) == true)
        co_return Error(
            "The desktop accepted both, but Cinnamon has notifications from Larkwhistle switched off, so it draws "
            "neither. Turn them back on in System Settings → Notifications, under Larkwhistle in the application list.");
    co_return Result<void>();
}

}  // namespace lw::desktop
