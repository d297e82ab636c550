// Read state and flags of stored messages. The local database changes
// first, with the cached counts, the launcher badge and the notifications;
// then, for an IMAP account, the server, on the account's pooled
// connection. A failure on the server is the command's error while the
// local change stays.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "desktop/notifications.hpp"
#include "mail_services.hpp"
#include "runtime.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::messages {

runtime::Task<Result<void>> mark_message_read(AppHandle& app, MailServices& state, std::string message_id, bool read);

// Every unread message of the mailbox read: the rows with one statement,
// the server in stores of at most 500 UIDs. Returns how many rows changed.
// Withdraws the notifications of that mailbox's messages only.
runtime::Task<Result<std::size_t>> mark_mailbox_read(AppHandle& app, MailServices& state, std::string mailbox_id);

// The ids of the notifications in `shown` that announced a message of the mailbox.
std::vector<std::uint32_t> announced_in(const std::vector<desktop::SentNotification>& shown,
                                        std::string_view mailbox_id);

struct StatusFlags {
    std::optional<bool> seen;
    std::optional<bool> answered;
    std::optional<bool> forwarded;
    std::optional<bool> redirected;  // kept locally only
};
// A change of the seen state also recounts the launcher badge.
runtime::Task<Result<void>> set_message_status(AppHandle& app, MailServices& state, std::string message_id,
                                               StatusFlags flags);

// Sets the flagged state to the value given; never inverts the stored one.
runtime::Task<Result<void>> toggle_message_flag(MailServices& state, std::string message_id, bool flagged);

}  // namespace lw::messages
