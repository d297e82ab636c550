#include "commands/unsubscribe.hpp"

#include "app_state.hpp"
#include "messages/reader.hpp"
#include "messages/unsubscribe.hpp"

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::commands::unsubscribe {

runtime::Task<Result<lw::messages::unsubscribe::UnsubscribeOutcome>> unsubscribe_from_list(const ipc::Call& call,
                                                                                  UnsubscribeArgs args) {
    std::string message_id = std::move(args.message_id);
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto raw, co_await lw::messages::raw_message_bytes(*state, message_id));
    // Passed, not left to the default argument: g++ 12 destroys a default
    // argument built inside a co_await expression twice.
    http::Vetting vetting;
    LW_CO_TRY(auto outcome, co_await messages::unsubscribe::unsubscribe_message(state->storage, std::move(message_id),
                                                                                std::move(raw), std::move(vetting)));
    co_return outcome;
}

}  // namespace lw::commands::unsubscribe
