#include "desktop/badge.hpp"

#include "base/log.hpp"
#include "lib/app_state.hpp"
#include "storage/database/database.hpp"

#include <gio/gio.h>

#include <atomic>
#include <chrono>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::desktop {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::desktop::badge";
constexpr auto kDebounce = std::chrono::milliseconds(250);
constexpr const char* kApplicationUri = "application://org.larkwhistle.larkwhistle.desktop";

std::atomic<bool> pending{false};

void send_count(std::uint64_t count) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus != nullptr) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(std::int64_t(count)));
        g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
        g_dbus_connection_emit_signal(bus, nullptr, "/org/larkwhistle/launcher", "com.canonical.Unity.LauncherEntry",
                                      "Update", g_variant_new("(sa{sv})", kApplicationUri, &properties), &error);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    if (error != nullptr) {
        LW_DEBUG("Could not update the launcher badge: {}", error->message);
        g_error_free(error);
    }
}

}  // namespace

std::uint64_t unread_inbox_count(const storage::StorageManager& storage) {
    std::uint64_t unread = 0;
    for (const auto& [account_id, folder] : storage.folders()) {
        auto database = storage.open_database(account_id);
        if (!database.ok()) continue;
        if (auto counts = database->count_messages(account_id + ":INBOX"); counts.ok()) unread += counts->unread;
    }
    return unread;
}

void refresh_badge(AppHandle& app) {
    if (pending.exchange(true)) return;
    std::shared_ptr<AppState> state = app.state<AppState>();
    if (!state) {
        pending = false;
        return;
    }
    runtime::spawn(
        [](std::shared_ptr<AppState> state) -> runtime::Task<void> {
            co_await runtime::sleep(kDebounce);
            pending = false;
            co_await runtime::spawn_blocking([&state] { send_count(unread_inbox_count(state->storage)); });
        }(std::move(state)),
        "launcher badge");
}

}  // namespace lw::desktop
