#include "desktop/notifications.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::desktop {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::desktop::notifications";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Empty when the server withdrew it, else why not.
std::optional<std::string> call_close(std::uint32_t id) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus != nullptr) {
        GVariant* result = g_dbus_connection_call_sync(
            bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
            "CloseNotification", g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        g_object_unref(bus);
        if (result != nullptr) {
            g_variant_unref(result);
            return std::nullopt;
        }
    }
    std::string why = error != nullptr ? error->message : "no session bus";
    if (error != nullptr) g_error_free(error);
    return why;
}

}  // namespace

Guarded<std::vector<SentNotification>>& sent_notifications() {
    static Guarded<std::vector<SentNotification>> list;
    return list;
}

runtime::Task<void> close_notification(std::uint32_t id) {
    auto failure = co_await runtime::spawn_blocking([id] { return call_close(id); });
    if (failure) {
        LW_WARN("Could not withdraw notification {}: {}", id, *failure);
        co_return;
    }
    if (auto locked = sent_notifications().lock(); locked.ok())
        std::erase_if(locked->get(), [id](const SentNotification& n) { return n.id == id; });
}

namespace {

// The id of the last new-mail notification; 0 before the first.
std::atomic<std::uint32_t> last_new_mail{0};
std::atomic<bool> described{false};

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

Result<std::uint32_t> call_notify(const Notification& n, std::uint32_t replaces) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::string why = error != nullptr ? error->message : "no session bus";
        if (error != nullptr) g_error_free(error);
        return Error::format("Could not reach the session bus: {}", why);
    }
    gchar* escaped = g_markup_escape_text(n.body.c_str(), gssize(n.body.size()));
    const gchar* actions[] = {"default", "Open", nullptr};
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    g_variant_builder_add(&hints, "{sv}", "resident", g_variant_new_boolean(TRUE));
    if (n.app_hints) {
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntry));
        g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("email.arrived"));
    }
    GVariant* args = g_variant_new("(susss^asa{sv}i)", "Larkwhistle", replaces, "larkwhistle", n.title.c_str(), escaped,
                                   actions, &hints, -1);
    g_free(escaped);
    GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, kInterface, "Notify", args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        std::string why = error != nullptr ? error->message : "no answer";
        if (error != nullptr) g_error_free(error);
        return Error::format("The desktop refused the notification: {}", why);
    }
    Result<std::uint32_t> id = Error("");
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)"))) {
        guint32 value = 0;
        g_variant_get(reply, "(u)", &value);
        id = std::uint32_t(value);
    } else {
        id = Error::format("The desktop's answer could not be read: expected (u), got {}",
                           g_variant_get_type_string(reply));
    }
    g_variant_unref(reply);
    return id;
}

// Name, vendor, version and specification version, or nothing.
std::optional<std::array<std::string, 4>> server_information() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        if (error != nullptr) g_error_free(error);
        return std::nullopt;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, kInterface, "GetServerInformation", nullptr,
                                                  G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        if (error != nullptr) g_error_free(error);
        return std::nullopt;
    }
    const gchar *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    g_variant_get(reply, "(&s&s&s&s)", &name, &vendor, &version, &spec);
    std::array<std::string, 4> out{name, vendor, version, spec};
    g_variant_unref(reply);
    return out;
}

}  // namespace

runtime::Task<Result<std::uint32_t>> send_notification(Notification notification) {
    std::uint32_t replaces = notification.replace_last ? last_new_mail.load() : 0;
    auto sent = co_await runtime::spawn_blocking([&notification, replaces] { return call_notify(notification, replaces); });
    if (!sent.ok()) co_return sent;
    std::uint32_t id = *sent;
    if (notification.replace_last) last_new_mail.store(id);
    if (auto locked = sent_notifications().lock(); locked.ok()) {
        auto& list = locked->get();
        std::erase_if(list, [&](const SentNotification& n) { return n.id == id || (replaces != 0 && n.id == replaces); });
        list.push_back(SentNotification{id, std::move(notification.message_id)});
    }
    co_return id;
}

runtime::Task<void> describe_notification_server() {
    if (described.load()) co_return;
    auto info = co_await runtime::spawn_blocking([] { return server_information(); });
    if (info)
        LW_INFO("Notifications are handled by {} {} from {} (spec {})", (*info)[0], (*info)[2], (*info)[1], (*info)[3]);
    else
        LW_WARN("Nothing is answering org.freedesktop.Notifications; notifications will go nowhere on this desktop");
    described.store(true);
}

std::string cinnamon_settings_path(std::string_view desktop_entry) {
    std::string name = ascii::lower(desktop_entry);
    for (std::string_view ending : {":flatpak", ".desktop"})
        if (std::string_view(name).ends_with(ending)) name.resize(name.size() - ending.size());
    // Runs of other characters between two letters or digits become one "-".
    std::string out;
    for (size_t i = 0; i < name.size();) {
        if (alnum(name[i])) {
            out += name[i++];
            continue;
        }
        size_t end = i;
        while (end < name.size() && !alnum(name[end])) ++end;
        if (!out.empty() && end < name.size()) out += '-';
        i = end;
    }
    return fmt::format("org.cinnamon.desktop.notifications.application:/org/cinnamon/desktop/notifications/application/{}/",
                       out);
}

std::optional<bool> cinnamon_muted_this_app() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (desktop == nullptr || ascii::lower(desktop).find("cinnamon") == std::string::npos) return std::nullopt;
    std::string schema = cinnamon_settings_path(kDesktopEntry);
    const gchar* argv[] = {"gsettings", "get", schema.c_str(), "enabled", nullptr};
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                                nullptr, nullptr, &out, nullptr, &status, &error);
    if (error != nullptr) g_error_free(error);
    std::string text = out != nullptr ? out : "";
    g_free(out);
    if (!ran || !g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
    return ascii::trim(text) == "false";
}

runtime::Task<Result<void>> show_notification(Notification notification) {
    co_await describe_notification_server();
    co_await runtime::spawn_blocking([] {
        static std::once_flag checked;
        std::call_once(checked, [] {
            if (cinnamon_muted_this_app() == true)
                LW_WARN("Cinnamon has notifications from this application switched off (System Settings → "
                        "Notifications); it will accept and sound every one of these and draw none of them");
        });
    });
    std::string title = notification.title;
    auto sent = co_await send_notification(std::move(notification));
    if (!sent.ok()) {
        LW_WARN("Could not show a notification: {}", sent.error().full());
        co_return std::move(sent).error();
    }
    LW_INFO("Desktop accepted notification {} ({})", *sent, title);
    co_return Result<void>();
}

runtime::Task<Result<void>> send_test_notifications() {
    LW_INFO("Sending test notifications at the reader's request");
    LW_CO_TRY_VOID(co_await show_notification(
        Notification{"Larkwhistle test 1 of 2", "Sent exactly the way new mail is.", std::nullopt, true, false}));
    LW_CO_TRY_VOID(co_await show_notification(Notification{
        "Larkwhistle test 2 of 2", "Sent without the hints that name the application.", std::nullopt, false, false}));
    if (co_await runtime::spawn_blocking([] { return cinnamon_muted_this_app(); }) == true)
        co_return Error(
            "The desktop accepted both, but Cinnamon has notifications from Larkwhistle switched off, so it draws "
            "neither. Turn them back on in System Settings → Notifications, under Larkwhistle in the application list.");
    co_return Result<void>();
}

}  // namespace lw::desktop
