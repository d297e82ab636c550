/*
 * Builds the IndexDoc of a message from its database row and the best text at hand. The
 * stored_document overloads try the message in its mailbox file first, then the text kept from an
 * earlier opening, and last the row's snippet with the attachment names. The record_to_index_doc
 * overloads all end in the one taking five strings, which fills the fields; those given a
 * MessageText then replace the body.
 */
#include "search/index_doc.hpp"

#include "base/log.hpp"
#include "email/types.hpp"
#include "mbox.hpp"

namespace lw::search {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::search";

}  // namespace

std::string addresses_to_string(const std::optional<std::string>& stored) {
    if (!stored) return {};
    return email::types::address_list_words(*stored);
}

namespace {

// "name email", or whichever of the two the sender has.
std::string sender_words(const storage::MessageRecord& record) {
    // The space goes in only between two non-empty parts, so a sender with just a name or just an
    // address gets no stray blank.
    std::string from;
    if (record.from_name) from = *record.from_name;
    if (record.from_email && !record.from_email->empty()) {
        if (!from.empty()) from += ' ';
        from += *record.from_email;
    }
    return from;
}

}  // namespace

IndexDoc record_to_index_doc(const storage::MessageRecord& record, std::string attachment_names) {
    return record_to_index_doc(record, std::move(attachment_names), sender_words(record),
                               addresses_to_string(record.to_addresses), addresses_to_string(record.cc_addresses));
}

IndexDoc record_to_index_doc(const storage::MessageRecord& record, MessageText text) {
    // Only the attachments are moved out here; text.body is still intact for the next line, where
    // it replaces the snippet even if it is empty.
    IndexDoc doc = record_to_index_doc(record, std::move(text.attachments));
    doc.body = std::move(text.body);
    return doc;
}

IndexDoc record_to_index_doc(const storage::MessageRecord& record, MessageText text,
                             std::span<const email::types::Address> to, std::span<const email::types::Address> cc) {
    // Recipients come from the parsed addresses given, not from the row's stored columns; the
    // sender still comes from the row.
    IndexDoc doc = record_to_index_doc(record, std::move(text.attachments), sender_words(record),
                                       email::types::addrs_to_string(to), email::types::addrs_to_string(cc));
    doc.body = std::move(text.body);
    return doc;
}

namespace {

// The document of a row whose whole message its mailbox's file holds, read
// from there; none when it has no place there or the file cannot be read.
std::optional<IndexDoc> document_from_file(const storage::StorageManager& storage, const storage::MessageRecord& row) {
    // A failed read is not reported: it gives nullopt, as a missing location does, and the caller
    // goes on to its next source.
    if (auto at = row.location())
        if (auto raw = mbox::read_message_at(storage.mbox_path(row.mailbox_id), *at); raw.ok())
            return record_to_index_doc(row, message_text(*raw));
    return std::nullopt;
}

std::string joined_names(std::span<const std::string> names) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += ' ';
        out += name;
    }
    return out;
}

}  // namespace

IndexDoc stored_document(const storage::StorageManager& storage, storage::Database& db,
                         const storage::MessageRecord& row) {
    if (auto doc = document_from_file(storage, row)) return std::move(*doc);
    // A failed query counts as no kept text, so a database error here still leads to a document.
    if (auto opened = db.opened_text(row.id); opened.ok() && *opened)
        return record_to_index_doc(row, MessageText{std::move((*opened)->body), std::move((*opened)->attachments)});
    std::vector<std::string> names;
    if (auto attachments = db.get_attachments(row.id); attachments.ok())
        for (storage::AttachmentRecord& attachment : *attachments) names.push_back(std::move(attachment.filename));
    // Passing a plain string picks the overload that leaves the snippet as the body. If the
    // attachments could not be read, the names are simply empty.
    return record_to_index_doc(row, joined_names(names));
}

// The same order of sources, with the database's part already loaded in `extras`. The opened text
// is moved out of its entry, so an entry serves one call only; the attachment names are left in
// place.
IndexDoc stored_document(const storage::StorageManager& storage, const storage::MessageRecord& row,
                         storage::IndexExtras& extras) {
    if (auto doc = document_from_file(storage, row)) return std::move(*doc);
    if (auto opened = extras.opened.find(row.id); opened != extras.opened.end())
        return record_to_index_doc(row, MessageText{std::move(opened->second.body), std::move(opened->second.attachments)});
    auto names = extras.attachment_names.find(row.id);
    return record_to_index_doc(row, names == extras.attachment_names.end() ? std::string()
                                                                          : joined_names(names->second));
}

void keep_opened_text(const storage::StorageManager& storage, const storage::MessageRecord& row, const MessageText& text) {
    // The lambda gives LW_TRY a function to return from, so failing to open the database and
    // failing to write both end in the one warning below. The caller is not told.
    auto kept = [&]() -> Result<void> {
        LW_TRY(auto db, storage.open_database(row.account_id));
        return db.keep_opened_text(row.id, storage::OpenedText{text.body, text.attachments});
    }();
    if (!kept.ok()) LW_WARN("Could not keep the text of {} for the search index: {}", row.id, kept.error().full());
}

IndexDoc record_to_index_doc(const storage::MessageRecord& record, std::string attachment_names, std::string from,
                             std::string to, std::string cc) {
    IndexDoc doc;
    doc.message_id = record.id;
    doc.account_id = record.account_id;
    doc.mailbox_id = record.mailbox_id;
    doc.from = std::move(from);
    doc.to = std::move(to);
    doc.cc = std::move(cc);
    doc.subject = record.subject.value_or("");
    // The snippet is the body unless a caller overwrites it afterwards. An absent subject, snippet
    // or date becomes an empty string.
    doc.body = record.snippet.value_or("");
    doc.attachments = std::move(attachment_names);
    doc.date = record.date.value_or("");
    doc.has_attachment = record.has_attachments;
    doc.is_encrypted = record.is_encrypted;
    doc.is_signed = record.is_signed;
    return doc;
}

}  // namespace lw::search
