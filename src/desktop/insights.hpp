// Two read-only views of the mail: statistics over the local store of every
// account (totals, arrivals per day, top senders, fullness of mailboxes), and
// a message's text distilled to the writer's own words.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "storage/mod.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lw::desktop::insights {

// The period in days: 30 when not given, then at least 1 and at most 3650.
std::uint32_t statistics_days(std::optional<std::uint32_t> days);

// The statistics record: totalMessages, unreadMessages, withAttachments,
// totalBytes, perDay (the last `days` UTC dates up to `today`, oldest first),
// topSenders (10 at most), perMailbox (fullest first) and errors (an account
// whose database could not be opened). Fails only on a poisoned
// configuration lock.
Result<Json> mail_statistics(storage::StorageManager& storage, std::optional<std::uint32_t> days);

// {text, removedLines, changed}: the body without its signature or forwarded
// part, quoted lines and the attributions above them, trailing boilerplate
// paragraphs and surplus blank lines. A body that would distil to nothing
// comes back unchanged.
Json distil_message(std::string_view body);

}  // namespace lw::desktop::insights
