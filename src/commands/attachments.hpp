// Saving and opening attachments, the attachment folder, and saving
// messages to files, as the front end asks for them.
#pragma once

#include "ipc/command_table.hpp"

#include <optional>
#include <string>
#include <vector>

namespace lw::commands::attachments {

struct DownloadArgs {
    std::string message_id;
    std::string attachment_id;
    std::optional<std::string> forward;
};
struct AttachmentArgs {
    std::string message_id;
    std::string attachment_id;
};
struct MessageArgs {
    std::string message_id;
};
struct PathArgs {
    std::string path;
};
struct SaveMessagesArgs {
    std::vector<std::string> message_ids;
    std::string suggested_name;
    std::string format;
};

// download_attachment {messageId, attachmentId, forward?}: the path written in the attachment
// folder, or with `forward` (a key of the page's) in that forward's own folder.
runtime::Task<Result<std::string>> download_attachment(const ipc::Call& call, DownloadArgs args);
// save_attachment_as {messageId, attachmentId}: the path chosen and written, or null when cancelled.
runtime::Task<Result<std::optional<std::string>>> save_attachment_as(const ipc::Call& call, AttachmentArgs args);
// save_all_attachments {messageId}: the paths written into a chosen folder ([] when cancelled).
runtime::Task<Result<std::vector<std::string>>> save_all_attachments(const ipc::Call& call, MessageArgs args);
// save_all_attachments_to_folder {messageId}: the paths written into the attachment folder.
runtime::Task<Result<std::vector<std::string>>> save_all_attachments_to_folder(const ipc::Call& call,
                                                                              MessageArgs args);
// open_attachment {messageId, attachmentId}: null; programs and web pages are refused.
runtime::Task<Result<std::nullptr_t>> open_attachment(const ipc::Call& call, AttachmentArgs args);

// get_attachment_folder: the folder saving would use now.
runtime::Task<Result<std::string>> get_attachment_folder(const ipc::Call& call, ipc::NoArgs);
// set_attachment_folder: the folder chosen in the dialog and stored, or null when cancelled.
runtime::Task<Result<std::optional<std::string>>> set_attachment_folder(const ipc::Call& call, ipc::NoArgs);
// reset_attachment_folder: null; forgets the chosen folder.
runtime::Task<Result<std::nullptr_t>> reset_attachment_folder(const ipc::Call& call, ipc::NoArgs);
// reveal_in_folder {path}: null; shows a file this program saved in the file manager.
runtime::Task<Result<std::nullptr_t>> reveal_in_folder(const ipc::Call& call, PathArgs args);

// save_messages_to_file {messageIds, suggestedName, format}: the path written, or null when cancelled.
runtime::Task<Result<std::optional<std::string>>> save_messages_to_file(const ipc::Call& call, SaveMessagesArgs args);

}  // namespace lw::commands::attachments

namespace lw::storage::config {

namespace attachment_commands = commands::attachments;

template <>
inline constexpr auto fields_of<attachment_commands::DownloadArgs> = record("DownloadArgs",
    required("messageId", &attachment_commands::DownloadArgs::message_id),
    required("attachmentId", &attachment_commands::DownloadArgs::attachment_id),
    optional("forward", &attachment_commands::DownloadArgs::forward));
template <>
inline constexpr auto fields_of<attachment_commands::AttachmentArgs> = record("AttachmentArgs",
    required("messageId", &attachment_commands::AttachmentArgs::message_id),
    required("attachmentId", &attachment_commands::AttachmentArgs::attachment_id));
template <>
inline constexpr auto fields_of<attachment_commands::MessageArgs> =
    record("MessageArgs", required("messageId", &attachment_commands::MessageArgs::message_id));
template <>
inline constexpr auto fields_of<attachment_commands::PathArgs> =
    record("PathArgs", required("path", &attachment_commands::PathArgs::path));
template <>
inline constexpr auto fields_of<attachment_commands::SaveMessagesArgs> = record("SaveMessagesArgs",
    required("messageIds", &attachment_commands::SaveMessagesArgs::message_ids),
    required("suggestedName", &attachment_commands::SaveMessagesArgs::suggested_name),
    required("format", &attachment_commands::SaveMessagesArgs::format));

}  // namespace lw::storage::config
