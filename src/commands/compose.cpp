#include "commands/compose.hpp"

#include "app_state.hpp"
#include "messages/drafts.hpp"
#include "messages/send.hpp"

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::commands::compose {

Result<lw::messages::DraftInput> draft_argument(const ipc::Call& call) {
    if (call.args().is_binary() || !call.args().is_object() || !call.args().contains("draft"))
        return call.argument_error("draft", fmt::format("command {} missing required key draft", call.command()));
    auto draft = lw::messages::read_draft(call.args()["draft"]);
    if (!draft.ok()) return call.argument_error("draft", draft.error().full());
    return draft;
}

runtime::Task<Result<Json>> send_message(const ipc::Call& call) {
    LW_CO_TRY(auto draft, draft_argument(call));
    LW_CO_TRY(auto state, call.state<AppState>());
    // Passed, not left to the default argument: g++ 12 destroys a default
    // argument built inside a co_await expression twice.
    lw::messages::SendOptions options;
    LW_CO_TRY_VOID(co_await lw::messages::send_draft(call.app(), state, std::move(draft), std::move(options)));
    co_return Json();
}

runtime::Task<Result<Json>> save_draft(const ipc::Call& call) {
    LW_CO_TRY(auto draft, draft_argument(call));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto id, co_await lw::messages::save_draft(*state, std::move(draft)));
    co_return Json(id);
}

runtime::Task<Result<Json>> load_draft(const ipc::Call& call) {
    LW_CO_TRY(auto message_id, call.arg<std::string>("messageId"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto draft, co_await lw::messages::load_draft(*state, std::move(message_id)));
    co_return lw::messages::to_json(draft);
}

}  // namespace lw::commands::compose
