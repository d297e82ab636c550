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

// `held`: ids of entries open in a composer, left for it to send or change.
runtime::Task<Result<Json>> pass(const ipc::Call& call, outbox::Selection selection) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto held, call.optional_arg<std::vector<std::string>>("held"));
    LW_CO_TRY(auto summary, co_await outbox::flush_queue(call.app(), state, selection, {}, held.value_or(std::vector<std::string>{})));
    co_return summary.to_json();
}

}  // namespace

runtime::Task<Result<Json>> queue_message(const ipc::Call& call) {
    LW_CO_TRY(auto draft, compose::draft_argument(call));
    LW_CO_TRY(auto send_after, call.optional_arg<std::string>("sendAfter"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto entry, co_await outbox::queue_message(call.app(), *state, std::move(draft), std::move(send_after)));
    co_return outbox::to_json(entry);
}

runtime::Task<Result<Json>> get_queued_messages(const ipc::Call& call) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto entries, co_await outbox::get_queued_messages(*state));
    Json out = Json::array();
    for (const auto& entry : entries) out.push_back(outbox::to_json(entry));
    co_return out;
}

runtime::Task<Result<Json>> update_queued_message(const ipc::Call& call) {
    LW_CO_TRY(std::string id, call.arg<std::string>("id"));
    LW_CO_TRY(auto draft, compose::draft_argument(call));
    LW_CO_TRY(auto send_after, call.optional_arg<std::string>("sendAfter"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto entry, co_await outbox::update_queued_message(call.app(), *state, std::move(id), std::move(draft),
                                                                 std::move(send_after)));
    co_return outbox::to_json(entry);
}

runtime::Task<Result<std::nullptr_t>> remove_queued_message(const ipc::Call& call, EntryArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY_VOID(co_await outbox::remove_queued_message(call.app(), *state, std::move(args.id)));
    co_return nullptr;
}

runtime::Task<Result<Json>> send_queued_messages(const ipc::Call& call) {
    return pass(call, outbox::Selection::Due);
}

runtime::Task<Result<Json>> send_scheduled_messages(const ipc::Call& call) {
    return pass(call, outbox::Selection::ScheduledAndDue);
}

runtime::Task<Result<Json>> send_queued_message_now(const ipc::Call& call) {
    LW_CO_TRY(std::string id, call.arg<std::string>("id"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto summary, co_await outbox::flush_queue(call.app(), state, outbox::Selection::ById, std::move(id)));
    outbox::announce_queue_changed(call.app());
    co_return summary.to_json();
}

}  // namespace lw::commands::queue
