// The unsubscribe command: leaving the mailing list a stored message names
// (messages/unsubscribe.hpp does the work).
#pragma once

#include "base/error.hpp"
#include "ipc/command_table.hpp"
#include "runtime.hpp"

namespace lw::commands::unsubscribe {

// unsubscribe_from_list {messageId}: `unsubscribe_message` for a stored
// message, read from its local copy or, before its body is downloaded, from
// the server.
runtime::Task<Result<Json>> unsubscribe_from_list(const ipc::Call& call);

}  // namespace lw::commands::unsubscribe
