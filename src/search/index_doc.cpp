#include "search/index_doc.hpp"

#include "email/types.hpp"

namespace lw::search {

std::string addresses_to_string(const std::optional<std::string>& stored) {
    if (!stored) return {};
    auto addresses = email::types::read_address_list(*stored);
    if (!addresses.ok()) return {};
    return email::types::addrs_to_string(*addresses);
}

IndexDoc record_to_index_doc(const storage::MessageRecord& record, std::string attachment_names) {
    IndexDoc doc;
    doc.message_id = record.id;
    doc.account_id = record.account_id;
    doc.mailbox_id = record.mailbox_id;
    if (record.from_email) doc.from = record.from_name ? *record.from_name + " " + *record.from_email : *record.from_email;
    doc.to = addresses_to_string(record.to_addresses);
    doc.cc = addresses_to_string(record.cc_addresses);
    doc.subject = record.subject.value_or("");
    doc.body = record.snippet.value_or("");
    doc.attachments = std::move(attachment_names);
    doc.date = record.date.value_or("");
    doc.has_attachment = record.has_attachments;
    doc.is_encrypted = record.is_encrypted;
    doc.is_signed = record.is_signed;
    return doc;
}

}  // namespace lw::search
