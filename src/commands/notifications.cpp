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

runtime::Task<Result<std::nullptr_t>> notify(const ipc::Call& call, NotifyArgs args) {
    // Named: g++ 12 destroys an aggregate temporary of a co_await expression twice.
    desktop::Notification notification{std::move(args.title), std::move(args.body), std::move(args.message_id), true,
                                       true};
    auto shown = co_await desktop::show_notification(call.app(), std::move(notification));
    if (!shown.ok()) LW_WARN("{}", shown.error().full());
    co_return nullptr;
}

runtime::Task<Result<std::nullptr_t>> send_test_notification(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY_VOID(co_await desktop::send_test_notifications(call.app()));
    co_return nullptr;
}

}  // namespace lw::commands::notifications
