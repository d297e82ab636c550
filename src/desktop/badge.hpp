// The launcher badge: how many unread messages wait in the inboxes.
#pragma once

#include "app_handle.hpp"
#include "storage/mod.hpp"

#include <cstdint>

namespace lw::desktop {

// The unseen, undeleted messages of every known account's INBOX; an account
// whose database cannot be read counts 0.
std::uint64_t unread_inbox_count(const storage::StorageManager& storage);

// Brings the badge up to date 250 ms from now and returns at once; calls
// made while an update waits add nothing. Never fails.
void refresh_badge(AppHandle& app);

}  // namespace lw::desktop
