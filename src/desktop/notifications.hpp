// Desktop notifications over the session bus (org.freedesktop.Notifications):
// showing one, describing the server once per run, the Cinnamon switch that
// hides this program's notifications, and the notifications shown for
// messages, remembered so that marking a message read (or its whole
// mailbox) withdraws what announced it. A click on one raises the main
// window and hands the message to its page, or opens the message in a
// window of its own when the main window is closed.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"
#include "event.hpp"
#include "runtime.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace lw::desktop {

// Told to the main window when a new-mail notification of one message was
// clicked: the message's id.
inline constexpr Event<std::string> kNotificationClicked{"notification-clicked"};

struct SentNotification {
    std::uint32_t id = 0;                   // the notification server's id
    std::optional<std::string> message_id;  // the message it announced

    friend bool operator==(const SentNotification&, const SentNotification&) = default;
};

// The process-wide list, oldest first, at most kRememberedNotifications
// entries with distinct ids. Hold its lock only to copy or change entries,
// never across a D-Bus call.
Guarded<std::vector<SentNotification>>& sent_notifications();
inline constexpr size_t kRememberedNotifications = 64;

// Records the server's answer: an entry with the same id goes (a server that
// replaced a notification answers with the old id), the new one is appended
// and the oldest forgotten when the list was full.
void remember_notification(std::vector<SentNotification>& list, SentNotification sent);

// The notification shown for the message, if one is remembered.
std::optional<std::uint32_t> notification_for_message(std::string_view message_id);

// The server's markup escaped: & < > " and ' as entities.
std::string escape_pango(std::string_view text);

struct Notification {
    std::string title;
    std::string body;  // plain text; escaped for the server's markup
    std::optional<std::string> message_id;
    // Hints that name the program (its desktop entry, category email.arrived).
    bool app_hints = true;
    // Takes the place of the last new-mail notification and becomes it.
    bool replace_last = false;
};

// Sends Notify and remembers the id with the message id; the first call of
// the run opens the notification bus connection and starts listening for
// clicks on it. Errors: "Could not reach the session bus: {}", "The desktop
// refused the notification: {}", "The desktop's answer could not be read: {}".
runtime::Task<Result<std::uint32_t>> send_notification(AppHandle& app, Notification notification);

// Logs which server answers GetServerInformation (or that none does), the
// first time it is called in the run; later calls do nothing.
runtime::Task<void> describe_notification_server();

// Whether the Cinnamon desktop has this program's notifications switched
// off: nothing when the desktop is not Cinnamon or gsettings did not answer.
std::optional<bool> cinnamon_muted_this_app();

// The relocatable settings path Cinnamon keeps an application's switch
// under, from its desktop entry name ("Larkwhistle").
std::string cinnamon_settings_path(std::string_view desktop_entry);

// A notification the front end asked for: the server described and the
// Cinnamon switch checked once per run, then sent. Logs "Desktop accepted
// notification {} ({})" or "Could not show a notification: {}" and returns
// send_notification's error.
runtime::Task<Result<void>> show_notification(AppHandle& app, Notification notification);

// Two test notifications (with and without the hints naming the program);
// an error when either is not accepted or Cinnamon hides them.
runtime::Task<Result<void>> send_test_notifications(AppHandle& app);

// Asks the notification server to withdraw the notification; nothing when no
// notification was sent in this run. The entry leaves the list when the
// server says it closed it. A failure is logged, never returned.
runtime::Task<void> close_notification(std::uint32_t id);
// Withdraws every remembered notification, one after the other.
runtime::Task<void> close_all_notifications();

// What a click on a notification does: "main" raised and, for a message,
// `notification-clicked` with its id; without "main", the message's own window.
void open_from_notification(AppHandle& app, const std::optional<std::string>& message_id);

}  // namespace lw::desktop
