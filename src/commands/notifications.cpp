#include "commands/notifications.hpp"

#include "base/log.hpp"
#include "desktop/notifications.hpp"

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::commands::notifications {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::notifications";

}  // namespace

runtime::Task<Result<Json>> notify(const ipc::Call& call) {
    LW_CO_TRY(auto title, call.arg<std::string>("title"));
    LW_CO_TRY(auto body, call.arg<std::string>("body"));
    LW_CO_TRY(auto message_id, call.optional_arg<std::string>("messageId"));
    // Named: g++ 12 destroys an aggregate temporary of a co_await expression twice.
    desktop::Notification notification{std::move(title), std::move(body), std::move(message_id), true, true};
    auto shown = co_await desktop::show_notification(call.app(), std::move(notification));
    if (!shown.ok()) LW_WARN("{}", shown.error().full());
    co_return Json();
}

runtime::Task<Result<Json>> send_test_notification(const ipc::Call& call) {
    LW_CO_TRY_VOID(co_await desktop::send_test_notifications(call.app()));
    co_return Json();
}

}  // namespace lw::commands::notifications
