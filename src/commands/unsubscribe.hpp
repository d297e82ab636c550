// The unsubscribe command: leaving the mailing list a stored message names
// (messages/unsubscribe.hpp does the work).
#pragma once

#include "base/error.hpp"
#include "ipc/command_table.hpp"
#include "messages/unsubscribe.hpp"
#include "runtime.hpp"

#include <string>

namespace lw::commands::unsubscribe {

struct UnsubscribeArgs {
    std::string message_id;
};

// unsubscribe_from_list {messageId}: `unsubscribe_message` for a stored
// message, read from its local copy or, before its body is downloaded, from
// the server.
runtime::Task<Result<lw::messages::unsubscribe::UnsubscribeOutcome>> unsubscribe_from_list(const ipc::Call& call,
                                                                                  UnsubscribeArgs args);

}  // namespace lw::commands::unsubscribe

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<commands::unsubscribe::UnsubscribeArgs> =
    record("UnsubscribeArgs", required("messageId", &commands::unsubscribe::UnsubscribeArgs::message_id));

}  // namespace lw::storage::config
