// Desktop notifications the front end asks for.
#pragma once

#include "ipc/command_table.hpp"

namespace lw::commands::notifications {

// notify {title, body, messageId}: null, always; replaces the last new-mail notification.
runtime::Task<Result<Json>> notify(const ipc::Call& call);
// send_test_notification: null when the desktop accepted and will draw both test notifications.
runtime::Task<Result<Json>> send_test_notification(const ipc::Call& call);

}  // namespace lw::commands::notifications
