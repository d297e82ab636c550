// Desktop notifications over the session bus (org.freedesktop.Notifications):
// showing one, describing the server once per run, the Cinnamon switch that
// hides this program's notifications, and the notifications shown for
// messages, remembered so that marking a message read (or its whole
// mailbox) withdraws what announced it.
#pragma once

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "runtime.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace lw::desktop {

struct SentNotification {
    std::uint32_t id = 0;                   // the notification server's id
    std::optional<std::string> message_id;  // the message it announced

    friend bool operator==(const SentNotification&, const SentNotification&) = default;
};

// The process-wide list. Hold its lock only to copy or change entries,
// never across a D-Bus call.
Guarded<std::vector<SentNotification>>& sent_notifications();

// The desktop entry the notifications and the launcher name.
inline constexpr const char* kDesktopEntry = "org.larkwhistle.larkwhistle";

struct Notification {
    std::string title;
    std::string body;  // plain text; escaped for the server's markup
    std::optional<std::string> message_id;
    // Hints that name the program (its desktop entry, category email.arrived).
    bool app_hints = true;
    // Takes the place of the last new-mail notification and becomes it.
    bool replace_last = false;
};

// Sends Notify and remembers the id with the message id. Errors: "Could not
// reach the session bus: {}", "The desktop refused the notification: {}",
// "The desktop's answer could not be read: {}".
runtime::Task<Result<std::uint32_t>> send_notification(Notification notification);

// Logs which server answers GetServerInformation (or that none does), the
// first time it is called in the run; later calls do nothing.
runtime::Task<void> describe_notification_server();

// Whether the Cinnamon desktop has this program's notifications switched
// off: nothing when the desktop is not Cinnamon or gsettings did not answer.
std::optional<bool> cinnamon_muted_this_app();

// The relocatable settings path Cinnamon keeps an application's switch
// under, from its desktop entry name ("org.larkwhistle.larkwhistle").
std::string cinnamon_settings_path(std::string_view desktop_entry);

// A notification the front end asked for: the server described and the
// Cinnamon switch checked once per run, then sent. Logs "Desktop accepted
// notification {} ({})" or "Could not show a notification: {}" and returns
// send_notification's error.
runtime::Task<Result<void>> show_notification(Notification notification);

// Two test notifications (with and without the hints naming the program);
// an error when either is not accepted or Cinnamon hides them.
runtime::Task<Result<void>> send_test_notifications();

// Asks the notification server to withdraw the notification. When it did,
// the entry leaves the list; otherwise a warning is logged and the entry
// stays. Never fails.
runtime::Task<void> close_notification(std::uint32_t id);

}  // namespace lw::desktop
