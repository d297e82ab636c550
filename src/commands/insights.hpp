// Mail statistics and message distilling: read-only views for the front end.
#pragma once

#include "desktop/insights.hpp"
#include "ipc/command_table.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace lw::commands::insights {

struct StatisticsArgs {
    // Read with its range by the settings' integer reader, whose refusals it keeps.
    std::optional<ipc::JsonOf<std::uint32_t>> days;
};
struct DistilArgs {
    std::optional<std::string> html;  // a message in HTML alone, made plain here
    std::optional<std::string> body;
};

// mail_statistics {days?}: the statistics over the last `days` days (30 when not given).
runtime::Task<Result<desktop::insights::MailStatistics>> mail_statistics(const ipc::Call& call, StatisticsArgs args);
// distil_message {body} or {html}: the writer's own words of a message's text.
runtime::Task<Result<desktop::insights::DistilledText>> distil_message(const ipc::Call& call, DistilArgs args);

}  // namespace lw::commands::insights

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<commands::insights::StatisticsArgs> =
    record("StatisticsArgs", optional("days", &commands::insights::StatisticsArgs::days));
template <>
inline constexpr auto fields_of<commands::insights::DistilArgs> =
    record("DistilArgs", optional("html", &commands::insights::DistilArgs::html),
           optional("body", &commands::insights::DistilArgs::body));

}  // namespace lw::storage::config
