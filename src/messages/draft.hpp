// The message being composed, as the composer hands it to the back end:
// one record for sending, saving a draft and the outbox, with one JSON form
// for the command argument, the outbox file and the outbox's answers.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "email/smtp/draft.hpp"
#include "email/types.hpp"
#include "storage/config/fields.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::messages {

using email::smtp::BodyKind;
using email::types::Address;

// One attached file as the page names it.
struct AttachmentInput {
    std::string name;                      // the file name the message gives it
    std::string path;                      // the file on disk whose contents are attached
    std::optional<std::string> mime_type;  // none leaves the type to the builder

    friend bool operator==(const AttachmentInput&, const AttachmentInput&) = default;
};

struct DraftInput {
    std::optional<std::string> id;  // the draft's own identifier, none before its first save
    std::string account_id;
    std::vector<Address> to;
    std::vector<Address> cc;
    std::vector<Address> bcc;
    std::string subject;
    std::string body;
    std::string body_type;  // "markdown", "html", anything else plain text
    std::optional<std::vector<AttachmentInput>> attachments;
    std::optional<std::string> reply_to_message_id;
    std::optional<std::string> forward_message_id;
    std::optional<std::string> redirect_message_id;
    bool sign_message = false;
    bool encrypt_message = false;
    std::optional<std::uint8_t> priority;  // 1 highest to 5 lowest; any number is kept as given
    std::optional<std::string> identity_id;
    bool request_receipt = false;
    std::optional<std::string> replaces_message_id;

    friend bool operator==(const DraftInput&, const DraftInput&) = default;
};

// Reads the record from its JSON form. Errors: "missing field `{}`" (the
// first required key missing, in the record's order, after every present
// key was read), "duplicate field `{}`", or a type error naming what was
// found and what was expected ("invalid type: null, expected a string at
// `subject`"). Keys the record does not have are ignored.
Result<DraftInput> read_draft(const Json& value);
// A draft as the outbox file may hold it: also written as the list of its
// values in key order (at least the 14 up to `encryptMessage`), and its
// addresses and attachments likewise ([name, email], [name, path,
// mimeType]). "invalid length {}, expected struct {} with {} to {}
// elements" for a list of another length.
Result<DraftInput> read_stored_draft(const Json& value);
// The same for the draft's JSON text (the outbox file); a text that is no
// JSON is refused with the parser's error, a key given twice with
// "duplicate field `{}`".
Result<DraftInput> read_draft_text(std::string_view text);

// `attachments`: null gives none, a list each attachment in order,
// anything else an error.
Result<std::optional<std::vector<AttachmentInput>>> read_attachment_list(const Json& value);

// All 18 keys in the record's order, an empty one as null.
Json draft_json(const DraftInput& draft);
// An array of {name, email} objects, `name` null when none.
Json addresses_json(const std::vector<Address>& list);
// An array of {name, path, mimeType}; `[]` when empty.
Json attachments_json(const std::vector<AttachmentInput>& attachments);
// Sets `priority` on `object`: the number as stored, or null.
void write_priority(Json& object, const std::optional<std::uint8_t>& priority);

// "markdown" and "html" exactly; every other text is plain text.
BodyKind body_kind_of(std::string_view body_type);
// "text", "markdown", "html".
std::string_view body_kind_name(BodyKind kind);

// The message the builder makes of the draft: its recipients, subject,
// `body` (the caller's form of it), body kind, attachments, priority and
// switches.
email::smtp::MessageDraft builder_draft(const DraftInput& draft, std::string body);

// The attachments in the builder's form, in order; none gives none.
std::vector<email::smtp::DraftAttachment> builder_attachments(const std::optional<std::vector<AttachmentInput>>& list);

}  // namespace lw::messages

namespace lw::storage::config {

// The page sees these records twice: as the composer sends them ("DraftInput",
// "AttachedFileInput", optional keys left out) and as they come back in a
// queued message ("Draft", "AttachedFile"). The message's own attachments are
// "Attachment".
template <>
inline constexpr auto fields_of<messages::AttachmentInput> = record("AttachedFile",
    required("name", &messages::AttachmentInput::name),
    required("path", &messages::AttachmentInput::path),
    optional("mimeType", &messages::AttachmentInput::mime_type));

// The record's order is that of the outbox file and the answers.
template <>
inline constexpr auto fields_of<messages::DraftInput> = record("Draft",
    optional("id", &messages::DraftInput::id),
    required("accountId", &messages::DraftInput::account_id),
    required("to", &messages::DraftInput::to),
    required("cc", &messages::DraftInput::cc),
    required("bcc", &messages::DraftInput::bcc),
    required("subject", &messages::DraftInput::subject),
    required("body", &messages::DraftInput::body),
    required("bodyType", &messages::DraftInput::body_type),
    optional("attachments", &messages::DraftInput::attachments),
    optional("replyToMessageId", &messages::DraftInput::reply_to_message_id),
    optional("forwardMessageId", &messages::DraftInput::forward_message_id),
    optional("redirectMessageId", &messages::DraftInput::redirect_message_id),
    required("signMessage", &messages::DraftInput::sign_message),
    required("encryptMessage", &messages::DraftInput::encrypt_message),
    optional("priority", &messages::DraftInput::priority),
    optional("identityId", &messages::DraftInput::identity_id),
    defaulted("requestReceipt", &messages::DraftInput::request_receipt),
    optional("replacesMessageId", &messages::DraftInput::replaces_message_id));

}  // namespace lw::storage::config
