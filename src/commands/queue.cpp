/*
 * Carries outbox requests from the front end to the outbox code. Queueing and changing an entry
 * keep one order: the draft is decoded, then the send time, and only then is the state fetched, so
 * malformed arguments are reported before the outbox is touched. The sending commands all end in
 * flush_queue and differ in the entries they select.
 */
#include "commands/queue.hpp"

#include "commands/compose.hpp"
#include "app_state.hpp"
#include "messages/outbox.hpp"

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::commands::queue {

namespace outbox = lw::messages::outbox;

namespace {

// Decodes the JSON value kept undecoded in `given`. An absent value gives an empty optional, a
// readable one gives its string, and an unreadable one gives an argument error naming sendAfter.
// Whether the string is a usable time is not checked here.
Result<std::optional<std::string>> send_after_of(const ipc::Call& call, const std::optional<ipc::JsonOf<std::string>>& given) {
    if (!given) return std::optional<std::string>();
    auto read = ipc::read_argument<std::string>(given->value);
    if (!read.ok()) return call.argument_error("sendAfter", read.error().full());
    return std::optional<std::string>(std::move(*read));
}

// Shared by the two passes that select by due time. The `{}` fills the place of the entry id,
// which only a ById flush supplies, and an omitted `held` becomes an empty list, so no entry is
// held back.
runtime::Task<Result<outbox::FlushSummary>> pass(const ipc::Call& call, outbox::Selection selection, PassArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await outbox::flush_queue(call.app(), state, selection, {},
                                           std::move(args.held).value_or(std::vector<std::string>{}));
}

}  // namespace

runtime::Task<Result<outbox::QueuedMessage>> queue_message(const ipc::Call& call, QueueArgs args) {
    LW_CO_TRY(auto draft, compose::read_draft_argument(call, args.draft.value));
    LW_CO_TRY(auto send_after, send_after_of(call, args.send_after));
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await outbox::queue_message(call.app(), *state, std::move(draft), std::move(send_after));
}

runtime::Task<Result<std::vector<outbox::QueuedMessage>>> get_queued_messages(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await outbox::get_queued_messages(*state);
}

runtime::Task<Result<outbox::QueuedMessage>> update_queued_message(const ipc::Call& call, UpdateArgs args) {
    LW_CO_TRY(auto draft, compose::read_draft_argument(call, args.draft.value));
    LW_CO_TRY(auto send_after, send_after_of(call, args.send_after));
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await outbox::update_queued_message(call.app(), *state, std::move(args.id), std::move(draft),
                                                     std::move(send_after));
}

runtime::Task<Result<std::nullptr_t>> remove_queued_message(const ipc::Call& call, EntryArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(co_await outbox::remove_queued_message(call.app(), *state, std::move(args.id)));
    co_return nullptr;
}

runtime::Task<Result<outbox::FlushSummary>> send_queued_messages(const ipc::Call& call, PassArgs args) {
    // This is a plain function returning the task that `pass` creates, not a coroutine. `args`
    // moves into that coroutine's own parameter, but `call` stays a reference and must outlive the
    // task.
    return pass(call, outbox::Selection::Due, std::move(args));
}

runtime::Task<Result<outbox::FlushSummary>> send_scheduled_messages(const ipc::Call& call, PassArgs args) {
    return pass(call, outbox::Selection::ScheduledAndDue, std::move(args));
}

runtime::Task<Result<outbox::FlushSummary>> send_queued_message_now(const ipc::Call& call, EntryArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto summary,
              co_await outbox::flush_queue(call.app(), state, outbox::Selection::ById, std::move(args.id)));
    // Reached only when the flush gave a summary: on an error the step above has already returned,
    // and nothing is announced here.
    outbox::announce_queue_changed(call.app());
    co_return summary;
}

}  // namespace lw::commands::queue
