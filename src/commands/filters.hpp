// The filter editor's and the label pickers' commands: the rule list, a
// trial evaluation, manual runs over chosen messages, the labels and the
// labels and personalities of messages, and the automatic-reply interval.
// The work itself is in src/filters.
#pragma once

#include "ipc/command_table.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace lw::commands::filters {

struct MessageLabelArgs {
    std::string message_id;
    std::optional<std::string> label_id;
};

// get_filters {}: the rule list, in stored order.
runtime::Task<Result<Json>> get_filters(const ipc::Call& call);
// save_filters {filters}: null; replaces the whole list.
runtime::Task<Result<Json>> save_filters(const ipc::Call& call);
// evaluate_filters {fields, target?}: the actions the rules choose.
runtime::Task<Result<Json>> evaluate_filters(const ipc::Call& call);

// filter_messages {messageIds}: the report of a manual run.
runtime::Task<Result<Json>> filter_messages(const ipc::Call& call);

// get_labels {}: the labels, padded to the fifteen slots.
runtime::Task<Result<Json>> get_labels(const ipc::Call& call);
// save_labels {labels}: null.
runtime::Task<Result<Json>> save_labels(const ipc::Call& call);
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
runtime::Task<Result<Json>> set_auto_reply_interval(const ipc::Call& call);

}  // namespace lw::commands::filters

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<commands::filters::MessageLabelArgs> = record("MessageLabelArgs",
    required("messageId", &commands::filters::MessageLabelArgs::message_id),
    optional("labelId", &commands::filters::MessageLabelArgs::label_id));

}  // namespace lw::storage::config
