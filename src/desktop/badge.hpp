// The launcher badge: how many unread messages wait in the inboxes of all
// accounts, announced with the launcher entry's `Update` signal on the
// session bus for whatever dock listens (none answers it).
#pragma once

#include "app_handle.hpp"
#include "runtime.hpp"
#include "storage/mod.hpp"

#include <cstdint>
#include <optional>

namespace lw::desktop {

// The unseen, undeleted messages of each account's inbox (its first mailbox
// whose path is "INBOX" in any case), summed over the configured accounts in
// their order, saturating at 2^32 - 1. Nothing when any account cannot be
// counted: a partial total would under-count.
std::optional<std::uint32_t> inbox_unread(storage::StorageManager& storage);

// Counts and sends 250 ms from now and returns at once; calls made while a
// count waits to start add nothing. Never fails.
void refresh_badge(AppHandle& app);

// Sends the badge 0.5, 1.5, 4 and 8 s after start-up, for a dock that starts
// with the session and is not listening yet.
void assert_badge_at_startup(AppHandle& app);

// One `Update` signal with `count`; failures are logged.
void send_badge_count(std::uint32_t count);

}  // namespace lw::desktop
