// The filter editor's and the label pickers' commands: the rule list, a
// trial evaluation, manual runs over chosen messages, the labels and the
// labels and personalities of messages, and the automatic-reply interval.
// The work itself is in src/filters.
#pragma once

#include "filters/evaluate.hpp"
#include "filters/manual.hpp"
#include "ipc/command_table.hpp"
#include "storage/config/lists.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lw::commands::filters {

// The lists and records are read by the settings' own readers, whose
// refusals they keep.
struct SaveFiltersArgs {
    ipc::JsonOf<std::vector<storage::config::Filter>> filters;
};
struct EvaluateArgs {
    ipc::JsonOf<lw::filters::MessageFields> fields;
    std::optional<ipc::JsonOf<lw::filters::FilterTarget>> target;
};
struct FilterMessagesArgs {
    std::vector<std::string> message_ids;
};
struct IntervalArgs {
    ipc::JsonOf<std::uint32_t> days;
};
struct SaveLabelsArgs {
    ipc::JsonOf<std::vector<storage::config::Label>> labels;
};

struct MessageLabelArgs {
    std::string message_id;
    std::optional<std::string> label_id;
};

// get_filters {}: the rule list, in stored order.
runtime::Task<Result<std::vector<storage::config::Filter>>> get_filters(const ipc::Call& call, ipc::NoArgs);
// save_filters {filters}: null; replaces the whole list.
runtime::Task<Result<std::nullptr_t>> save_filters(const ipc::Call& call, SaveFiltersArgs args);
// evaluate_filters {fields, target?}: the actions the rules choose (for incoming mail unless told).
runtime::Task<Result<std::vector<storage::config::FilterAction>>> evaluate_filters(const ipc::Call& call,
                                                                                 EvaluateArgs args);

// filter_messages {messageIds}: the report of a manual run.
runtime::Task<Result<lw::filters::FilterRunReport>> filter_messages(const ipc::Call& call, FilterMessagesArgs args);

// get_labels {}: the labels, padded to the fifteen slots.
runtime::Task<Result<std::vector<storage::config::Label>>> get_labels(const ipc::Call& call, ipc::NoArgs);
// save_labels {labels}: null.
runtime::Task<Result<std::nullptr_t>> save_labels(const ipc::Call& call, SaveLabelsArgs args);
// set_message_label {messageId, labelId?}: null; no or a blank label clears.
runtime::Task<Result<std::nullptr_t>> set_message_label(const ipc::Call& call, MessageLabelArgs args);
// get_all_message_labels {}: {messageId: labelId}.
runtime::Task<Result<std::map<std::string, std::string>>> get_all_message_labels(const ipc::Call& call, ipc::NoArgs);
// get_all_message_personalities {}: {messageId: personality}.
runtime::Task<Result<std::map<std::string, std::string>>> get_all_message_personalities(const ipc::Call& call,
                                                                                       ipc::NoArgs);
// get_auto_reply_interval {}: days (1 when unset).
runtime::Task<Result<std::uint32_t>> get_auto_reply_interval(const ipc::Call& call, ipc::NoArgs);
// set_auto_reply_interval {days}: null.
runtime::Task<Result<std::nullptr_t>> set_auto_reply_interval(const ipc::Call& call, IntervalArgs args);

}  // namespace lw::commands::filters

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<commands::filters::SaveFiltersArgs> =
    record("SaveFiltersArgs", required("filters", &commands::filters::SaveFiltersArgs::filters));
template <>
inline constexpr auto fields_of<commands::filters::EvaluateArgs> = record("EvaluateArgs",
    required("fields", &commands::filters::EvaluateArgs::fields),
    optional("target", &commands::filters::EvaluateArgs::target));
template <>
inline constexpr auto fields_of<commands::filters::FilterMessagesArgs> =
    record("FilterMessagesArgs", required("messageIds", &commands::filters::FilterMessagesArgs::message_ids));
template <>
inline constexpr auto fields_of<commands::filters::IntervalArgs> =
    record("IntervalArgs", required("days", &commands::filters::IntervalArgs::days));
template <>
inline constexpr auto fields_of<commands::filters::SaveLabelsArgs> =
    record("SaveLabelsArgs", required("labels", &commands::filters::SaveLabelsArgs::labels));
template <>
inline constexpr auto fields_of<commands::filters::MessageLabelArgs> = record("MessageLabelArgs",
    required("messageId", &commands::filters::MessageLabelArgs::message_id),
    optional("labelId", &commands::filters::MessageLabelArgs::label_id));

}  // namespace lw::storage::config
