// The composer's commands: sending a message, saving and reopening drafts.
#pragma once

#include "ipc/command_table.hpp"
#include "messages/draft.hpp"

namespace lw::commands::compose {

// The `draft` argument of the commands that take a composed message:
// "invalid args `draft` for command `{}`: {}" with the record reader's text.
Result<lw::messages::DraftInput> draft_argument(const ipc::Call& call);

// send_message {draft}: null once the server has accepted the message.
runtime::Task<Result<Json>> send_message(const ipc::Call& call);
// save_draft {draft}: the draft's id, once its copy is in the Drafts folder.
runtime::Task<Result<Json>> save_draft(const ipc::Call& call);
// load_draft {messageId}: the stored message as a draft for the composer.
runtime::Task<Result<Json>> load_draft(const ipc::Call& call);

}  // namespace lw::commands::compose
