#include "desktop/notifications.hpp"

#include "base/log.hpp"

#include <gio/gio.h>

#include <algorithm>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::desktop {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::desktop::notifications";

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

}  // namespace lw::desktop
