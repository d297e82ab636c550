// The outbox commands: queue a draft for later, list, change and remove
// queued drafts, and send them (all that are due, those whose chosen time
// has come, or one at once).
#pragma once

#include "ipc/command_table.hpp"
#include "messages/draft.hpp"
#include "messages/outbox.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace lw::commands::queue {

struct EntryArgs {
    std::string id;
};
// `sendAfter` is read after the draft, so that a faulty draft is named first.
struct QueueArgs {
    ipc::JsonOf<ipc::InputOf<lw::messages::DraftInput>> draft;
    std::optional<ipc::JsonOf<std::string>> send_after;
};
struct UpdateArgs {
    std::string id;
    ipc::JsonOf<ipc::InputOf<lw::messages::DraftInput>> draft;
    std::optional<ipc::JsonOf<std::string>> send_after;
};
// `held`: ids of entries open in a composer, left for it to send or change.
struct PassArgs {
    std::optional<std::vector<std::string>> held;
};

// queue_message {draft, sendAfter}: the new entry.
runtime::Task<Result<lw::messages::outbox::QueuedMessage>> queue_message(const ipc::Call& call, QueueArgs args);
// get_queued_messages {}: every entry in outbox order.
runtime::Task<Result<std::vector<lw::messages::outbox::QueuedMessage>>> get_queued_messages(const ipc::Call& call,
                                                                                           ipc::NoArgs);
// update_queued_message {id, draft, sendAfter}: the changed entry.
runtime::Task<Result<lw::messages::outbox::QueuedMessage>> update_queued_message(const ipc::Call& call,
                                                                                UpdateArgs args);
// remove_queued_message {id}: null.
runtime::Task<Result<std::nullptr_t>> remove_queued_message(const ipc::Call& call, EntryArgs args);
// send_queued_messages {held?}: the pass over every due entry, its summary.
runtime::Task<Result<lw::messages::outbox::FlushSummary>> send_queued_messages(const ipc::Call& call, PassArgs args);
// send_scheduled_messages {held?}: the pass over entries whose chosen time has come.
runtime::Task<Result<lw::messages::outbox::FlushSummary>> send_scheduled_messages(const ipc::Call& call,
                                                                                 PassArgs args);
// send_queued_message_now {id}: that entry, whatever its time; announces
// the change.
runtime::Task<Result<lw::messages::outbox::FlushSummary>> send_queued_message_now(const ipc::Call& call,
                                                                                 EntryArgs args);

}  // namespace lw::commands::queue

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<commands::queue::EntryArgs> =
    record("EntryArgs", required("id", &commands::queue::EntryArgs::id));
template <>
inline constexpr auto fields_of<commands::queue::QueueArgs> = record("QueueArgs",
    required("draft", &commands::queue::QueueArgs::draft),
    optional("sendAfter", &commands::queue::QueueArgs::send_after));
template <>
inline constexpr auto fields_of<commands::queue::UpdateArgs> = record("UpdateArgs",
    required("id", &commands::queue::UpdateArgs::id),
    required("draft", &commands::queue::UpdateArgs::draft),
    optional("sendAfter", &commands::queue::UpdateArgs::send_after));
template <>
inline constexpr auto fields_of<commands::queue::PassArgs> =
    record("PassArgs", optional("held", &commands::queue::PassArgs::held));

}  // namespace lw::storage::config
