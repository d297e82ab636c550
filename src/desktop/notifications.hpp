// The desktop notifications shown for messages, remembered so that marking
// a message read (or its whole mailbox) withdraws what announced it.
#pragma once

#include "base/guarded.hpp"
#include "runtime.hpp"

#include <cstdint>
#include <optional>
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

// Asks the notification server to withdraw the notification. When it did,
// the entry leaves the list; otherwise a warning is logged and the entry
// stays. Never fails.
runtime::Task<void> close_notification(std::uint32_t id);

}  // namespace lw::desktop
