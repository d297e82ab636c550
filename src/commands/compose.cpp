#include "commands/compose.hpp"

#include "app_state.hpp"
#include "messages/drafts.hpp"
#include "messages/outbox.hpp"
#include "messages/send.hpp"

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::commands::compose {

Result<lw::messages::DraftInput> read_draft_argument(const ipc::Call& call, const Json& draft) {
    auto read = lw::messages::read_draft(draft);
    if (!read.ok()) return call.argument_error("draft", read.error().full());
    return read;
}

runtime::Task<Result<std::nullptr_t>> send_message(const ipc::Call& call, SendArgs args) {
    LW_CO_TRY(auto draft, read_draft_argument(call, args.draft.value));
    LW_CO_TRY(auto state, call.state<AppState>());
    if (args.queued_message_id) {
        LW_CO_TRY_VOID(co_await lw::messages::outbox::send_from_composer(call.app(), state,
                                                                        std::move(*args.queued_message_id),
                                                                        std::move(draft)));
        co_return nullptr;
    }
    // Passed, not left to the default argument: g++ 12 destroys a default
    // argument built inside a co_await expression twice.
    lw::messages::SendOptions options;
    LW_CO_TRY_VOID(co_await lw::messages::send_draft(call.app(), state, std::move(draft), std::move(options)));
    co_return nullptr;
}

runtime::Task<Result<std::string>> save_draft(const ipc::Call& call, DraftArgs args) {
    LW_CO_TRY(auto draft, read_draft_argument(call, args.draft.value));
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await lw::messages::save_draft(*state, std::move(draft));
}

runtime::Task<Result<lw::messages::LoadedDraft>> load_draft(const ipc::Call& call, LoadDraftArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await lw::messages::load_draft(*state, std::move(args.message_id));
}

}  // namespace lw::commands::compose
