#include "commands/insights.hpp"

#include "app_state.hpp"
#include "desktop/insights.hpp"
#include "storage/config/front_form.hpp"

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::commands::insights {

namespace {

// Read with its range: a negative or too large count is refused, not wrapped.
Result<std::optional<std::uint32_t>> days_of(const ipc::Call& call) {
    auto given = call.args().find("days");
    if (given == call.args().end() || given->is_null()) return std::optional<std::uint32_t>();
    auto read = storage::config::front::read_u32(*given);
    if (!read.ok()) return call.argument_error("days", read.error().full());
    return std::optional<std::uint32_t>(*read);
}

}  // namespace

runtime::Task<Result<Json>> mail_statistics(const ipc::Call& call) {
    LW_CO_TRY(std::optional<std::uint32_t> days, days_of(call));
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await runtime::spawn_blocking([&] { return desktop::insights::mail_statistics(state->storage, days); });
}

runtime::Task<Result<Json>> distil_message(const ipc::Call& call) {
    LW_CO_TRY(std::string body, call.arg<std::string>("body"));
    co_return desktop::insights::distil_message(body);
}

}  // namespace lw::commands::insights
