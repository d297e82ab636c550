// The filter editor's and the label pickers' commands: the rule list, a
// trial evaluation, manual runs over chosen messages, the labels and the
// labels and personalities of messages, and the automatic-reply interval.
// The work itself is in src/filters.
#pragma once

#include "ipc/command_table.hpp"

namespace lw::commands::filters {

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
runtime::Task<Result<Json>> set_message_label(const ipc::Call& call);
// get_all_message_labels {}: {messageId: labelId}.
runtime::Task<Result<Json>> get_all_message_labels(const ipc::Call& call);
// get_all_message_personalities {}: {messageId: personality}.
runtime::Task<Result<Json>> get_all_message_personalities(const ipc::Call& call);
// get_auto_reply_interval {}: days (1 when unset).
runtime::Task<Result<Json>> get_auto_reply_interval(const ipc::Call& call);
// set_auto_reply_interval {days}: null.
runtime::Task<Result<Json>> set_auto_reply_interval(const ipc::Call& call);

}  // namespace lw::commands::filters
