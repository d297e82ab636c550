// The records the reader's commands hand to the page: one line of a header
// list made from a stored row, and one whole opened message.
#pragma once

#include "app_handle.hpp"
#include "email/opened.hpp"
#include "email/types.hpp"
#include "read_message.hpp"
#include "storage/config/fields.hpp"
#include "storage/database/database.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The mail-format library's module.
#include <unsubscribe.hpp>

namespace lw::messages {

using email::types::Address;

struct MessageHeader {
    std::string id;
    std::string message_id;
    std::string account_id;
    std::string mailbox_id;
    std::vector<Address> from;
    std::vector<Address> to;
    std::string subject;
    std::string date;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> references;
    std::optional<std::string> list_id;
    std::optional<std::string> list_unsubscribe;
    std::optional<std::string> delivered_to;
    std::optional<std::string> auth_results;
    std::optional<std::string> return_path;
    bool seen = false;
    bool flagged = false;
    bool answered = false;
    bool forwarded = false;
    bool redirected = false;
    std::optional<std::uint8_t> priority;
    std::optional<std::uint32_t> size;
    bool has_attachments = false;
    bool encrypted = false;
    bool is_signed = false;
    std::optional<std::string> snippet;

    friend bool operator==(const MessageHeader&, const MessageHeader&) = default;
};

struct Message {
    std::string id;
    std::string message_id;
    std::string account_id;
    std::string mailbox_id;
    std::vector<Address> from, to, cc, bcc, reply_to;
    std::string subject;
    std::string date;
    std::optional<std::string> text_body;
    std::optional<std::string> html_body;
    std::vector<email::types::Attachment> attachments;
    bool seen = false;
    bool flagged = false;
    bool answered = false;
    std::optional<email::types::SignatureInfo> signature_info;
    std::optional<email::types::EncryptionInfo> encryption_info;
    std::map<std::string, std::string> headers;  // always empty
    std::optional<lw::unsubscribe::UnsubscribeOffer> unsubscribe;
};

// An address header as a list: a group's members take its place, its name
// is dropped; no header gives the empty list.
std::vector<Address> extract_addresses(const std::optional<mail::AddressHeader>& header);

// A stored row as a line of the list. A priority outside 0-255 or a size
// outside 32 bits is left out rather than cut; unreadable recipients give
// an empty list.
MessageHeader message_record_to_header(storage::MessageRecord record);

// Inline images up to this size travel with the message as data.
inline constexpr std::uint64_t kInlineDataLimit = 2 * 1024 * 1024;

// The attachment list of a read message. Numbers count every part; OpenPGP
// parts are left out and keep theirs, so ids may have gaps.
std::vector<email::types::Attachment> attachments_of(const std::vector<mail::AttachmentPart>& parts);

// A header line's JSON by its field table.
void to_json(Json& json, const MessageHeader& header);

}  // namespace lw::messages

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<messages::MessageHeader> = record("MessageHeader",
    required("id", &messages::MessageHeader::id),
    required("messageId", &messages::MessageHeader::message_id),
    required("accountId", &messages::MessageHeader::account_id),
    required("mailboxId", &messages::MessageHeader::mailbox_id),
    required("from", &messages::MessageHeader::from),
    required("to", &messages::MessageHeader::to),
    required("subject", &messages::MessageHeader::subject),
    required("date", &messages::MessageHeader::date),
    optional("inReplyTo", &messages::MessageHeader::in_reply_to),
    optional("references", &messages::MessageHeader::references),
    optional("listId", &messages::MessageHeader::list_id),
    optional("listUnsubscribe", &messages::MessageHeader::list_unsubscribe),
    optional("deliveredTo", &messages::MessageHeader::delivered_to),
    optional("authResults", &messages::MessageHeader::auth_results),
    optional("returnPath", &messages::MessageHeader::return_path),
    required("seen", &messages::MessageHeader::seen),
    required("flagged", &messages::MessageHeader::flagged),
    required("answered", &messages::MessageHeader::answered),
    required("forwarded", &messages::MessageHeader::forwarded),
    required("redirected", &messages::MessageHeader::redirected),
    optional("priority", &messages::MessageHeader::priority),
    optional("size", &messages::MessageHeader::size),
    required("hasAttachments", &messages::MessageHeader::has_attachments),
    required("encrypted", &messages::MessageHeader::encrypted),
    required("signed", &messages::MessageHeader::is_signed),
    optional("snippet", &messages::MessageHeader::snippet));

// The reader's message is answered by its table; handed over whole, its
// bodies are moved into the answer rather than copied.
template <>
inline constexpr auto fields_of<messages::Message> = record("Message",
    required("id", &messages::Message::id),
    required("messageId", &messages::Message::message_id),
    required("accountId", &messages::Message::account_id),
    required("mailboxId", &messages::Message::mailbox_id),
    required("from", &messages::Message::from),
    required("to", &messages::Message::to),
    required("cc", &messages::Message::cc),
    required("bcc", &messages::Message::bcc),
    required("replyTo", &messages::Message::reply_to),
    required("subject", &messages::Message::subject),
    required("date", &messages::Message::date),
    optional("textBody", &messages::Message::text_body),
    optional("htmlBody", &messages::Message::html_body),
    required("attachments", &messages::Message::attachments),
    required("seen", &messages::Message::seen),
    required("flagged", &messages::Message::flagged),
    required("answered", &messages::Message::answered),
    optional("signatureInfo", &messages::Message::signature_info),
    optional("encryptionInfo", &messages::Message::encryption_info),
    required("headers", &messages::Message::headers),
    optional("unsubscribe", &messages::Message::unsubscribe));

// The mail-format library's offer, described here since that library stands
// below the field tables.
template <>
inline constexpr auto fields_of<lw::unsubscribe::UnsubscribeOffer> = record("UnsubscribeOffer",
    required("kind", &lw::unsubscribe::UnsubscribeOffer::kind),
    required("target", &lw::unsubscribe::UnsubscribeOffer::target),
    optional("unsubscribedAt", &lw::unsubscribe::UnsubscribeOffer::unsubscribed_at));

}  // namespace lw::storage::config
