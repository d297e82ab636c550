// Saving and opening attachments, the attachment folder, and saving
// messages to files, as the front end asks for them.
#pragma once

#include "ipc/command_table.hpp"

namespace lw::commands::attachments {

// download_attachment {messageId, attachmentId, forward?}: the path written in the attachment
// folder, or with `forward` (a key of the page's) in that forward's own folder.
runtime::Task<Result<Json>> download_attachment(const ipc::Call& call);
// save_attachment_as {messageId, attachmentId}: the path chosen and written, or null when cancelled.
runtime::Task<Result<Json>> save_attachment_as(const ipc::Call& call);
// save_all_attachments {messageId}: the paths written into a chosen folder ([] when cancelled).
runtime::Task<Result<Json>> save_all_attachments(const ipc::Call& call);
// save_all_attachments_to_folder {messageId}: the paths written into the attachment folder.
runtime::Task<Result<Json>> save_all_attachments_to_folder(const ipc::Call& call);
// open_attachment {messageId, attachmentId}: null; programs and web pages are refused.
runtime::Task<Result<Json>> open_attachment(const ipc::Call& call);

// get_attachment_folder: the folder saving would use now.
runtime::Task<Result<Json>> get_attachment_folder(const ipc::Call& call);
// set_attachment_folder: the folder chosen in the dialog and stored, or null when cancelled.
runtime::Task<Result<Json>> set_attachment_folder(const ipc::Call& call);
// reset_attachment_folder: null; forgets the chosen folder.
runtime::Task<Result<Json>> reset_attachment_folder(const ipc::Call& call);
// reveal_in_folder {path}: null; shows a file this program saved in the file manager.
runtime::Task<Result<Json>> reveal_in_folder(const ipc::Call& call);

// save_messages_to_file {messageIds, suggestedName, format}: the path written, or null when cancelled.
runtime::Task<Result<Json>> save_messages_to_file(const ipc::Call& call);

}  // namespace lw::commands::attachments
