// The outbox commands: queue a draft for later, list, change and remove
// queued drafts, and send them (all that are due, those whose chosen time
// has come, or one at once).
#pragma once

#include "ipc/command_table.hpp"

#include <cstddef>
#include <string>

namespace lw::commands::queue {

struct EntryArgs {
    std::string id;
};

// queue_message {draft, sendAfter}: the new entry.
runtime::Task<Result<Json>> queue_message(const ipc::Call& call);
// get_queued_messages {}: every entry in outbox order.
runtime::Task<Result<Json>> get_queued_messages(const ipc::Call& call);
// update_queued_message {id, draft, sendAfter}: the changed entry.
runtime::Task<Result<Json>> update_queued_message(const ipc::Call& call);
// remove_queued_message {id}: null.
runtime::Task<Result<std::nullptr_t>> remove_queued_message(const ipc::Call& call, EntryArgs args);
// send_queued_messages {}: the pass over every due entry, its summary.
runtime::Task<Result<Json>> send_queued_messages(const ipc::Call& call);
// send_scheduled_messages {}: the pass over entries whose chosen time has come.
runtime::Task<Result<Json>> send_scheduled_messages(const ipc::Call& call);
// send_queued_message_now {id}: that entry, whatever its time; announces
// the change.
runtime::Task<Result<Json>> send_queued_message_now(const ipc::Call& call);

}  // namespace lw::commands::queue

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<commands::queue::EntryArgs> =
    record("EntryArgs", required("id", &commands::queue::EntryArgs::id));

}  // namespace lw::storage::config
