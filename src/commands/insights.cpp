#include "commands/insights.hpp"

#include "app_state.hpp"
#include "desktop/insights.hpp"
#include "storage/config/front_form.hpp"

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::commands::insights {

runtime::Task<Result<desktop::insights::MailStatistics>> mail_statistics(const ipc::Call& call, StatisticsArgs args) {
    // A negative or too large count is refused, not wrapped.
    std::optional<std::uint32_t> days;
    if (args.days) {
        auto read = storage::config::front::read_u32(args.days->value);
        if (!read.ok()) co_return call.argument_error("days", read.error().full());
        days = *read;
    }
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await runtime::spawn_blocking([&] { return desktop::insights::mail_statistics(state->storage, days); });
}

// `body`, the message's plain text, or `html` for a message in HTML alone.
runtime::Task<Result<desktop::insights::DistilledText>> distil_message(const ipc::Call& call, DistilArgs args) {
    if (args.html) co_return desktop::insights::distil_html_message(*args.html);
    // Neither given: refused as a missing `body`, as before `html` was read.
    if (!args.body) co_return std::move(call.arg<std::string>("body")).error();
    co_return desktop::insights::distil_message(*args.body);
}

}  // namespace lw::commands::insights
