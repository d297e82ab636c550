/*
 * Converts stored rows and parsed messages into the records the page receives: address headers
 * become flat lists, a database row becomes a header line, and message parts become an attachment
 * list. The functions keep no state and do not call one another. Values that do not fit or cannot
 * be read are left unset or empty instead of failing the whole record.
 */
#include "messages/records.hpp"

#include "base/ascii.hpp"
#include "base64.hpp"
#include "storage/config/record_form.hpp"

#include <limits>

namespace lw::messages {
namespace {

Address address_of(const mail::MailboxAddress& mailbox) { return Address{mailbox.name, mailbox.address}; }

}  // namespace

std::vector<Address> extract_addresses(const std::optional<mail::AddressHeader>& header) {
    std::vector<Address> out;
    if (!header) return out;
    // The header holds either plain mailboxes or groups, never both, so the std::get below can
    // rely on groups once this test fails.
    if (const auto* plain = std::get_if<std::vector<mail::MailboxAddress>>(&*header)) {
        for (const auto& mailbox : *plain) out.push_back(address_of(mailbox));
        return out;
    }
    for (const auto& group : std::get<std::vector<mail::AddressGroup>>(*header))
        for (const auto& mailbox : group.members) out.push_back(address_of(mailbox));
    return out;
}

// The record is taken by value so that its strings can be moved out; callers that are done with a
// row should move it in.
MessageHeader message_record_to_header(storage::MessageRecord record) {
    MessageHeader h;
    h.id = std::move(record.id);
    h.message_id = std::move(record.message_id).value_or("");
    h.account_id = std::move(record.account_id);
    h.mailbox_id = std::move(record.mailbox_id);
    // Without an address there is no sender, even when the row has a name; from has one entry at
    // most.
    if (record.from_email) h.from.push_back(Address{std::move(record.from_name), std::move(*record.from_email)});
    if (record.to_addresses) {
        if (auto to = email::types::read_address_list(*record.to_addresses); to.ok()) h.to = std::move(*to);
    }
    h.subject = std::move(record.subject).value_or("");
    h.date = std::move(record.date).value_or("");
    h.in_reply_to = std::move(record.in_reply_to);
    h.references = std::move(record.references_header);
    h.list_id = std::move(record.list_id);
    h.list_unsubscribe = std::move(record.list_unsubscribe);
    h.delivered_to = std::move(record.delivered_to);
    h.auth_results = std::move(record.auth_results);
    h.return_path = std::move(record.return_path);
    h.seen = record.seen;
    h.flagged = record.flagged;
    h.answered = record.answered;
    h.forwarded = record.forwarded;
    h.redirected = record.redirected;
    // The range is tested before the cast, since 256 would otherwise turn into priority 0. The
    // size below is guarded in the same way.
    if (record.priority && *record.priority >= 0 && *record.priority <= 255) h.priority = std::uint8_t(*record.priority);
    if (record.size && *record.size >= 0 && *record.size <= std::int64_t(std::numeric_limits<std::uint32_t>::max()))
        h.size = std::uint32_t(*record.size);
    h.has_attachments = record.has_attachments;
    h.encrypted = record.is_encrypted;
    h.is_signed = record.is_signed;
    h.snippet = std::move(record.snippet);
    return h;
}

std::vector<email::types::Attachment> attachments_of(const std::vector<mail::AttachmentPart>& parts) {
    std::vector<email::types::Attachment> out;
    for (size_t i = 0; i < parts.size(); ++i) {
        const mail::AttachmentPart& part = parts[i];
        // Skipped parts still use up their number: with a pgp-encrypted part at 0 and a document
        // at 1, the document's id is "1". So an id remains the part's index in parts.
        if (ascii::iequals(part.mime_type, "application/pgp-encrypted") ||
            ascii::iequals(part.mime_type, "application/pgp-signature"))
            continue;
        email::types::Attachment a;
        a.id = std::to_string(i);
        a.filename = part.name.value_or("unnamed");
        a.mime_type = part.mime_type;
        a.size = part.contents.size();
        a.is_inline = part.disposition == "inline";
        a.content_id = part.content_id;
        // Data is embedded only for an inline image with a content id. Base64 adds a third, so the
        // largest one allowed, 2097152 bytes, travels as 2796204 characters.
        if (a.is_inline && a.content_id && part.mime_type.starts_with("image/") &&
            part.contents.size() <= kInlineDataLimit)
            a.inline_data = base64::encode(part.contents);
        out.push_back(std::move(a));
    }
    return out;
}

void to_json(Json& json, const MessageHeader& h) { json = storage::config::json_with_nulls(h); }

}  // namespace lw::messages
