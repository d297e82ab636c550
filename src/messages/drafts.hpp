// Drafts kept on the server, in the account's Drafts folder: saving a
// composed message there (replacing its older copies) and reopening a
// stored message in the composer. Three headers of our own at the top of a
// saved draft let it reopen as it was: its id, its body kind and whether it
// was to be signed or encrypted. A saved draft keeps its Bcc line.
#pragma once

#include "base/error.hpp"
#include "email/imap/session.hpp"
#include "mail_services.hpp"
#include "messages/draft.hpp"
#include "runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::messages {

inline constexpr std::string_view kDraftHeader = "X-Larkwhistle-Draft";
inline constexpr std::string_view kDraftModeHeader = "X-Larkwhistle-Draft-Mode";
inline constexpr std::string_view kDraftIntentHeader = "X-Larkwhistle-Draft-Intent";

// A stored message reopened for the composer.
struct LoadedDraft {
    std::optional<std::string> id;
    std::string account_id;
    std::vector<Address> to, cc, bcc;
    std::string subject;
    std::string body;
    std::string body_type;  // "text", "markdown" or "html"
    std::vector<AttachmentInput> attachments;
    bool sign_message = false;
    bool encrypt_message = false;
    std::optional<std::uint8_t> priority;
    bool request_receipt = false;
    std::string replaces_message_id;
};

// The three draft header lines for the draft's id, body kind and switches.
// Error: "The draft id contains a control character" (it would add header lines).
Result<std::string> draft_headers(std::string_view id, BodyKind kind, bool sign, bool encrypt);

// Saves the draft and returns its id (the draft's own, else a new UUID).
// Errors: "Failed to load account: {}", "Failed to build draft message: {}",
// "Failed to connect to IMAP: {}", "Failed to list mailboxes: {}",
// "Failed to save draft: {}". Older copies that cannot be removed are
// logged; the save still succeeds.
runtime::Task<Result<std::string>> save_draft(MailServices& state, DraftInput draft);

// The UID of `replaces` when it names a message of `folder` ("<account>:<folder>:<uid>").
std::optional<std::uint32_t> uid_being_replaced(std::string_view replaces, std::string_view folder);

// Removes the copies of the draft in `folder` other than the newest, and
// the copy `replaces` names. A copy counts only when its draft header is
// exactly `id`: the server's header search also finds ids that merely
// contain it.
runtime::Task<Result<void>> prune_replaced_drafts(email::imap::ImapSession& session, std::string folder, std::string id,
                                                  std::optional<std::string> replaces);

// The folder a draft's attachments are written to when it is reopened: one
// per draft (by its id, else by the stored message's id), so two drafts
// never share files.
std::filesystem::path draft_attachment_folder(const std::filesystem::path& account_dir, std::string_view draft_key);

// An attachment name made safe as a file name: NUL, "/", "\", control
// characters to "_", white space then dots trimmed; "attachment" when empty.
std::string clean_attachment_name(std::string_view name);

// Reopens a stored message. Errors: "Invalid message ID format", the raw
// message reader's, "Could not read the draft", "Could not make room for
// the draft's attachments: {}", "Could not write {}: {}".
runtime::Task<Result<LoadedDraft>> load_draft(MailServices& state, std::string message_id);

}  // namespace lw::messages

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<messages::LoadedDraft> = record("LoadedDraft",
    optional("id", &messages::LoadedDraft::id),
    required("accountId", &messages::LoadedDraft::account_id),
    required("to", &messages::LoadedDraft::to),
    required("cc", &messages::LoadedDraft::cc),
    required("bcc", &messages::LoadedDraft::bcc),
    required("subject", &messages::LoadedDraft::subject),
    required("body", &messages::LoadedDraft::body),
    required("bodyType", &messages::LoadedDraft::body_type),
    required("attachments", &messages::LoadedDraft::attachments),
    required("signMessage", &messages::LoadedDraft::sign_message),
    required("encryptMessage", &messages::LoadedDraft::encrypt_message),
    optional("priority", &messages::LoadedDraft::priority),
    required("requestReceipt", &messages::LoadedDraft::request_receipt),
    required("replacesMessageId", &messages::LoadedDraft::replaces_message_id));

}  // namespace lw::storage::config
