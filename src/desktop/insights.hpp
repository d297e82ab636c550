// Two read-only views of the mail: statistics over the local store of every
// account (totals, arrivals per day, top senders, fullness of mailboxes), and
// a message's text distilled to the writer's own words.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "storage/config/fields.hpp"
#include "storage/mod.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::desktop::insights {

// The period in days: 30 when not given, then at least 1 and at most 3650.
std::uint32_t statistics_days(std::optional<std::uint32_t> days);

struct DayCount {
    std::string day;  // a UTC date, "2026-01-05"
    std::uint32_t count = 0;
};

struct SenderCount {
    std::string address;
    std::string name;
    std::uint32_t count = 0;
};

struct MailboxCount {
    std::string mailbox_id;
    std::uint32_t count = 0;
};

struct MailStatistics {
    std::uint32_t total_messages = 0;
    std::uint32_t unread_messages = 0;
    std::uint32_t with_attachments = 0;
    std::uint64_t total_bytes = 0;
    std::vector<DayCount> per_day;          // the last `days` UTC dates up to today, oldest first
    std::vector<SenderCount> top_senders;   // 10 at most
    std::vector<MailboxCount> per_mailbox;  // fullest first
    std::vector<std::string> errors;        // an account whose database could not be opened
};

// The statistics over every account. Fails only on a poisoned configuration lock.
Result<MailStatistics> mail_statistics(storage::StorageManager& storage, std::optional<std::uint32_t> days);

struct DistilledText {
    std::string text;
    std::uint64_t removed_lines = 0;
    bool changed = false;
};

// The body without its signature or forwarded part, quoted lines and the
// attributions above them, trailing boilerplate paragraphs and surplus blank
// lines. A body that would distil to nothing comes back unchanged.
DistilledText distil_message(std::string_view body);

// The same for a message in HTML alone, made plain first as the program
// makes every HTML body plain (one line per block).
DistilledText distil_html_message(std::string_view html);

}  // namespace lw::desktop::insights

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<desktop::insights::DayCount> = record("DayCount",
    required("day", &desktop::insights::DayCount::day),
    required("count", &desktop::insights::DayCount::count));

template <>
inline constexpr auto fields_of<desktop::insights::SenderCount> = record("SenderCount",
    required("address", &desktop::insights::SenderCount::address),
    required("name", &desktop::insights::SenderCount::name),
    required("count", &desktop::insights::SenderCount::count));

template <>
inline constexpr auto fields_of<desktop::insights::MailboxCount> = record("MailboxCount",
    required("mailboxId", &desktop::insights::MailboxCount::mailbox_id),
    required("count", &desktop::insights::MailboxCount::count));

template <>
inline constexpr auto fields_of<desktop::insights::MailStatistics> = record("MailStatistics",
    required("totalMessages", &desktop::insights::MailStatistics::total_messages),
    required("unreadMessages", &desktop::insights::MailStatistics::unread_messages),
    required("withAttachments", &desktop::insights::MailStatistics::with_attachments),
    required("totalBytes", &desktop::insights::MailStatistics::total_bytes),
    required("perDay", &desktop::insights::MailStatistics::per_day),
    required("topSenders", &desktop::insights::MailStatistics::top_senders),
    required("perMailbox", &desktop::insights::MailStatistics::per_mailbox),
    required("errors", &desktop::insights::MailStatistics::errors));

template <>
inline constexpr auto fields_of<desktop::insights::DistilledText> = record("DistilledText",
    required("text", &desktop::insights::DistilledText::text),
    required("removedLines", &desktop::insights::DistilledText::removed_lines),
    required("changed", &desktop::insights::DistilledText::changed));

}  // namespace lw::storage::config
