// The reader's message commands, the licence texts and opening a web link,
// as the front end asks for them.
#pragma once

#include "ipc/command_table.hpp"

namespace lw::commands::messages {

// read_license: {notice, license}, the two texts installed with the program.
runtime::Task<Result<Json>> read_license(const ipc::Call& call);
// open_third_party_notices: opens the notices file with the desktop's viewer.
runtime::Task<Result<Json>> open_third_party_notices(const ipc::Call& call);
// open_link {url}: an http or https address in the desktop's browser.
runtime::Task<Result<Json>> open_link(const ipc::Call& call);
// open_flagged_link {token}: the message link the link check held, once the
// person confirmed it: opened and recorded in the link history.
runtime::Task<Result<Json>> open_flagged_link(const ipc::Call& call);

// get_message_headers {mailboxId, offset, limit}: one page of header lines, newest first.
runtime::Task<Result<Json>> get_message_headers(const ipc::Call& call);
// get_message {messageId}: the whole message for the reader; marks nothing read.
runtime::Task<Result<Json>> get_message(const ipc::Call& call);
// get_message_source {messageId}: the raw message as text (invalid UTF-8 replaced).
runtime::Task<Result<Json>> get_message_source(const ipc::Call& call);

// mark_message_read {messageId, read}: null.
runtime::Task<Result<Json>> mark_message_read(const ipc::Call& call);
// mark_mailbox_read {mailboxId}: how many messages changed from unread to read.
runtime::Task<Result<Json>> mark_mailbox_read(const ipc::Call& call);
// set_message_status {messageId, seen?, answered?, forwarded?, redirected?}: null.
runtime::Task<Result<Json>> set_message_status(const ipc::Call& call);
// toggle_message_flag {messageId, flagged}: null; sets the value given.
runtime::Task<Result<Json>> toggle_message_flag(const ipc::Call& call);
// delete_message {messageId, permanent?}: null.
runtime::Task<Result<Json>> delete_message(const ipc::Call& call);
// move_message {messageId, targetMailboxId}: the target mailbox id.
runtime::Task<Result<Json>> move_message(const ipc::Call& call);

}  // namespace lw::commands::messages
