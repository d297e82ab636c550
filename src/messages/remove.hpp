// Taking a message out of its mailbox: deleting it (to the account's Trash,
// or for good) and moving it to another mailbox of the same account. The
// server goes first; the row is removed only once the server has done its
// part, and a moved message appears in its new mailbox with the next sync.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "mail_services.hpp"
#include "runtime.hpp"

#include <string>

namespace lw::messages {

// A message outside the Trash goes to the Trash; one in the Trash, or with
// `permanent`, is deleted for good (its UID alone). A POP3 account's
// message only leaves the local store.
runtime::Task<Result<void>> delete_message(AppHandle& app, MailServices& state, std::string message_id, bool permanent);

// Returns the target mailbox id.
runtime::Task<Result<std::string>> move_message(AppHandle& app, MailServices& state, std::string message_id,
                                                std::string target_mailbox_id);

}  // namespace lw::messages
