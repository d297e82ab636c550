// Where saved attachments go, the dialogs that let the reader choose a file
// or a folder, and the paths the page may hand back.
//
// The page never names a file of its own choosing: a path it sends back
// (to show a saved file in the file manager) must be one this program handed
// out — a file it saved, anything inside the attachment folder, or a draft's
// attachment folder — after symbolic links are resolved.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "messages/draft.hpp"
#include "runtime.hpp"
#include "storage/mod.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::messages {

// The XDG_DOWNLOAD_DIR of a user-dirs.dirs text: the first line whose key is
// XDG_DOWNLOAD_DIR and whose value is a quoted "$HOME/…" or absolute path.
std::optional<std::filesystem::path> download_folder_in(std::string_view user_dirs, const std::filesystem::path& home);

// The desktop's download folder from $XDG_CONFIG_HOME/user-dirs.dirs (when
// that variable is absolute) or ~/.config/user-dirs.dirs; whether it exists
// is not looked at.
std::optional<std::filesystem::path> download_folder();

// The folder to save attachments into: the configured one (created when
// missing), else the download folder, else `attachments` in the data folder.
// Never fails; an unusable configured folder is logged and passed over.
std::filesystem::path resolve_attachment_folder(storage::StorageManager& storage);

// The native dialogs, run on the blocking pool. Nothing when cancelled.
runtime::Task<std::optional<std::filesystem::path>> pick_folder(AppHandle& app);
// The save dialog starts in the attachment folder, with `default_name`.
runtime::Task<std::optional<std::filesystem::path>> pick_save_path(AppHandle& app, storage::StorageManager& storage,
                                                                   std::string default_name);

// Remembers a file this program wrote (or a path the reader chose in a
// dialog) so that the page may name it later.
void hand_out(const std::filesystem::path& path);

// The page's `path` resolved (symbolic links followed) when it is one that
// was handed out; else "Nothing at {}: {}" when it does not exist, or
// "Larkwhistle did not save {}, so it will not show it".
Result<std::filesystem::path> handed_out_path(storage::StorageManager& storage, std::string_view path);

// Every attachment of a draft must name a file that was handed out (the
// attach dialog's answers, a reopened draft's files, the attachment folder),
// so the page can never mail a file of its own choosing. Errors: "Could not
// attach {}: only files chosen in the attach dialog can be attached", or
// "Could not attach {}: Nothing at {}: {}".
Result<void> check_attachable(storage::StorageManager& storage,
                              const std::optional<std::vector<AttachmentInput>>& attachments);

// A forward takes the original's attachments along in a folder of the
// forward's own, "forward-<key>" beside the reopened drafts' folders of the
// message's account; `key` is the page's (letters, digits and "-" only:
// "Invalid forward key: {}").
Result<std::filesystem::path> forwarded_attachment_folder(storage::StorageManager& storage,
                                                          std::string_view account_id, std::string_view key);
// The forward's files go with it: each attachment that lies in such a
// folder is removed, then the folder once it is empty. Failures are logged.
void remove_forwarded_files(storage::StorageManager& storage,
                            const std::optional<std::vector<AttachmentInput>>& attachments);
// The folders of forwards that no outbox entry needs any more (`kept`, its
// attachments' paths): a forward discarded in its composer, or left open
// when the program ended. Run at start, before any composer opens.
void sweep_forwarded_folders(storage::StorageManager& storage, const std::vector<std::filesystem::path>& kept);

// A path as the page receives it: invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace lw::messages
