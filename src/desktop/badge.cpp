#include "desktop/badge.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "desktop/bus.hpp"
#include "desktop/launcher.hpp"
#include "desktop/services.hpp"
#include "mailboxes/list.hpp"
#include "storage/database/database.hpp"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::desktop {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::desktop::badge";
constexpr auto kDebounce = std::chrono::milliseconds(250);
constexpr std::chrono::milliseconds kStartupSends[] = {std::chrono::milliseconds(500), std::chrono::milliseconds(1500),
                                                       std::chrono::milliseconds(4000), std::chrono::milliseconds(8000)};
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// True from the moment a debounced count is scheduled until it begins.
std::atomic<bool> pending{false};
// Held by whoever counts and sends: the last count taken is the last sent.
std::mutex announcing;
KeptConnection& badge_bus() {
    static KeptConnection bus;
    return bus;
}

// The desktops known to ignore the launcher entry signal.
void explain_desktop_once() {
    static std::once_flag announced;
    std::call_once(announced, [] {
        LW_INFO("Launcher badge is being sent for application://{}", desktop_file_id());
        const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
        if (desktop == nullptr) return;
        std::string lowered = ascii::lower(desktop);
        for (std::string_view name : {"cinnamon", "xfce", "gnome", "mate", "lxqt"})
            if (lowered.find(name) != std::string::npos) {
                LW_INFO("{} does not draw launcher badges itself -- the protocol is Canonical's and it implements no "
                        "listener for it. The signal is still sent, because a dock that does listen (Plank, Latte, "
                        "Dash to Dock) may be running alongside. If no dock is, no badge will appear and there is "
                        "nothing here that can change that.",
                        desktop);
                return;
            }
    });
}

// Counts and sends, one at a time; nothing when the store is gone. The
// tasks hold the store weakly: a badge never keeps a closing program alive.
void announce(const std::weak_ptr<storage::StorageManager>& weak) {
    std::lock_guard lock(announcing);
    std::shared_ptr<storage::StorageManager> storage = weak.lock();
    if (!storage) return;
    if (auto count = inbox_unread(*storage)) send_badge_count(*count);
}

runtime::Task<void> announce_after(std::weak_ptr<storage::StorageManager> storage, std::chrono::milliseconds delay) {
    co_await runtime::sleep(delay);
    co_await runtime::spawn_blocking([&storage] { announce(storage); });
}

// The store handed to `app`, if it has been.
std::weak_ptr<storage::StorageManager> store_of(const AppHandle& app) {
    auto services = services_of(app);
    if (!services) return {};
    return services->storage;
}

}  // namespace

std::optional<std::uint32_t> inbox_unread(storage::StorageManager& storage) {
    std::vector<std::string> accounts;
    {
        auto config = storage.config.lock();
        if (!config.ok()) {
            LW_WARN("Could not read the account list for the badge: {}", config.error().full());
            return std::nullopt;
        }
        accounts = config->get().config.accounts;
    }
    std::uint32_t total = 0;
    std::vector<std::string> parts;
    for (const std::string& account : accounts) {
        auto failed = [&] {
            LW_WARN("Launcher badge not updated: {} could not be counted. If this repeats, the badge is stuck at its "
                    "last good value.",
                    account);
            return std::nullopt;
        };
        auto list = mailboxes::load_mailboxes(storage, account);
        if (!list.ok()) {
            LW_DEBUG("Could not read {}'s mailbox list for the badge: {}", account, list.error().full());
            return failed();
        }
        auto inbox = std::find_if(list->begin(), list->end(),
                                  [](const mailboxes::Mailbox& m) { return ascii::iequals(m.path, "INBOX"); });
        std::uint32_t count = 0;
        if (inbox != list->end()) {
            auto database = storage.open_database(account);
            if (!database.ok()) {
                LW_DEBUG("No database to count {}'s inbox from: {}", account, database.error().full());
                return failed();
            }
            // The unseen rows of those not deleted, clamped to 32 bits.
            auto counted = database->count_messages(inbox->id);
            if (!counted.ok()) {
                LW_DEBUG("Could not count {}'s inbox: {}", account, counted.error().full());
                return failed();
            }
            count = counted->unread;
            if (count != inbox->unread_messages)
                LW_DEBUG("Badge count for {} differs from the cached list: cached {}, counted {} (inbox id \"{}\", "
                         "database {})",
                         account, inbox->unread_messages, count, inbox->id, database->path().string());
        }
        parts.push_back(fmt::format("{}={}", account, count));
        total = kMaxCount - total < count ? kMaxCount : total + count;
    }
    LW_DEBUG("Launcher badge: {} from [{}]", total, fmt::join(parts, " "));
    return total;
}

void send_badge_count(std::uint32_t count) {
    LW_INFO("Launcher badge: asking for {}", count);
    auto bus = badge_bus().get();
    if (!bus.ok()) {
        LW_DEBUG("Could not set the launcher badge: {}", bus.error().full());
        return;
    }
    std::string uri = "application://" + desktop_file_id();
    explain_desktop_once();
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(std::int64_t(count)));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    GError* error = nullptr;
    g_dbus_connection_emit_signal(*bus, nullptr, launcher_object_path(uri).c_str(), "com.canonical.Unity.LauncherEntry",
                                  "Update", g_variant_new("(sa{sv})", uri.c_str(), &properties), &error);
    if (error == nullptr) g_dbus_connection_flush_sync(*bus, nullptr, &error);
    if (error != nullptr) {
        LW_DEBUG("Could not set the launcher badge: {}", error->message);
        g_error_free(error);
    }
}

void refresh_badge(AppHandle& app) {
    if (pending.exchange(true)) return;
    runtime::spawn(
        [](std::weak_ptr<storage::StorageManager> storage) -> runtime::Task<void> {
            co_await runtime::sleep(kDebounce);
            pending = false;
            co_await runtime::spawn_blocking([&storage] { announce(storage); });
        }(store_of(app)),
        "launcher badge");
}

void assert_badge_at_startup(AppHandle& app) {
    for (auto delay : kStartupSends) runtime::spawn(announce_after(store_of(app), delay), "start-up badge");
}

}  // namespace lw::desktop
