// A message's attachments saved to files or opened with the desktop's
// default application. Every command reads the message afresh and opens it
// the way the reader does (crypto::pgp::open), so an attachment id the
// reader listed names the same part here.
//
// A file written here never gets an execute bit, and a file that would run
// (a program, a script, a desktop launcher) or open as a local web page
// (HTML, SVG, XML) is never handed to the desktop to open.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "mail_services.hpp"
#include "read_message.hpp"
#include "runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::messages {

// ASCII digits with at most one leading '+', at most 64 bits.
std::optional<std::uint64_t> parse_attachment_id(std::string_view id);

// The attachment parts of a message as the reader sees them, in its order.
// Errors: raw_message_bytes's, "Could not parse the message".
runtime::Task<Result<std::vector<mail::AttachmentPart>>> message_attachments(MailServices& state, std::string message_id);

struct AttachmentFile {
    std::string name;  // sanitized, never empty
    std::string mime_type;
    std::string contents;
};

// The attachment's file name and contents. Errors: "Unknown attachment id: {}"
// (before anything is read), message_attachments's, "The message has no such attachment".
runtime::Task<Result<AttachmentFile>> attachment_contents(MailServices& state, std::string message_id,
                                                          std::string attachment_id);

// True when the desktop would run the file rather than show it: its
// extension, its declared type or its first bytes say program, script,
// launcher or web page.
bool opens_as_program(std::string_view name, std::string_view mime_type, std::string_view contents);

// Who may read a file written: as the umask says (the reader's own
// folders), or its owner only (the program's data and cache folders).
enum class Access { FollowUmask, OwnerOnly };

// Writes `contents` to a new file for `name` in `folder` ("report.pdf",
// then "report-2.pdf"); no symbolic link is followed, no execute bit set.
// Error: "Could not write {}: {}".
Result<std::filesystem::path> write_new_file(const std::filesystem::path& folder, std::string_view name,
                                             std::string_view contents, Access access = Access::FollowUmask);
// Replaces or creates the file at `path` (chosen by the reader) without an execute bit.
Result<void> write_chosen_file(const std::filesystem::path& path, std::string_view contents);

// The commands. Paths written are handed out (attachment_folder.hpp).
// `forward`: written into that forward's own folder in the message's
// account (forwarded_attachment_folder) instead of the attachment folder,
// where the reader keeps what they chose to save.
runtime::Task<Result<std::filesystem::path>> download_attachment(MailServices& state, std::string message_id,
                                                                 std::string attachment_id,
                                                                 std::optional<std::string> forward);
runtime::Task<Result<std::optional<std::filesystem::path>>> save_attachment_as(AppHandle& app, MailServices& state,
                                                                               std::string message_id,
                                                                               std::string attachment_id);
runtime::Task<Result<std::vector<std::filesystem::path>>> save_all_attachments(AppHandle& app, MailServices& state,
                                                                               std::string message_id);
runtime::Task<Result<std::vector<std::filesystem::path>>> save_all_attachments_to_folder(MailServices& state,
                                                                                         std::string message_id);
runtime::Task<Result<void>> open_attachment(AppHandle& app, MailServices& state, std::string message_id,
                                            std::string attachment_id);

}  // namespace lw::messages
