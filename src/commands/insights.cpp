#include "commands/insights.hpp"

#include "desktop/insights.hpp"

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::commands::insights {

runtime::Task<Result<Json>> mail_statistics(const ipc::Call& call) {
    LW_CO_TRY(std::optional<std::uint32_t> days, call.optional_arg<std::uint32_t>("days"));
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await runtime::spawn_blocking([&] { return desktop::insights::mail_statistics(*state, days); });
}

runtime::Task<Result<Json>> distil_message(const ipc::Call& call) {
    LW_CO_TRY(std::string body, call.arg<std::string>("body"));
    co_return desktop::insights::distil_message(body);
}

}  // namespace lw::commands::insights
