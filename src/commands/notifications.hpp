// Desktop notifications the front end asks for.
#pragma once

#include "ipc/command_table.hpp"

#include <optional>
#include <string>

namespace lw::commands::notifications {

struct NotifyArgs {
    std::string title;
    std::string body;
    std::optional<std::string> message_id;
};

// notify {title, body, messageId}: null, always; replaces the last new-mail notification.
runtime::Task<Result<std::nullptr_t>> notify(const ipc::Call& call, NotifyArgs args);
// send_test_notification: null when the desktop accepted and will draw both test notifications.
runtime::Task<Result<std::nullptr_t>> send_test_notification(const ipc::Call& call, ipc::NoArgs);

}  // namespace lw::commands::notifications

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<commands::notifications::NotifyArgs> = record("NotifyArgs",
    required("title", &commands::notifications::NotifyArgs::title),
    required("body", &commands::notifications::NotifyArgs::body),
    optional("messageId", &commands::notifications::NotifyArgs::message_id));

}  // namespace lw::storage::config
