// The indexed form of one message and how a stored row becomes one.
#pragma once

#include "email/types.hpp"
#include "search/message_text.hpp"
#include "storage/database/database.hpp"
#include "storage/mod.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lw::search {

// Every text member is always present; an unknown value is empty.
struct IndexDoc {
    std::string message_id;  // "<accountId>:<path>:<uid>", the key that replaces an older document
    std::string account_id;
    std::string mailbox_id;
    std::string from;
    std::string to;
    std::string cc;
    std::string subject;
    std::string body;         // the text the caller has; the re-index uses the stored snippet
    std::string attachments;  // file names joined by one space
    std::string date;         // as stored, normally an RFC 2822 date; read into date_ts
    bool has_attachment = false;
    bool is_encrypted = false;
    bool is_signed = false;

    friend bool operator==(const IndexDoc&, const IndexDoc&) = default;
};

// A stored address list ("[{"name":..,"email":..}]") as words: "name email"
// per address, joined by spaces; empty when absent or unreadable.
std::string addresses_to_string(const std::optional<std::string>& stored);

// The row's fields; its body is the row's snippet.
IndexDoc record_to_index_doc(const storage::MessageRecord& record, std::string attachment_names);
// The row's fields with what the index reads of its whole message.
IndexDoc record_to_index_doc(const storage::MessageRecord& record, MessageText text);
// The same with the To and Cc lists the row was written from at hand, so
// that its JSON of them need not be read back.
IndexDoc record_to_index_doc(const storage::MessageRecord& record, MessageText text,
                             std::span<const email::types::Address> to, std::span<const email::types::Address> cc);
// The same with the three address texts given by a caller that has the
// address lists at hand (the row's JSON need not be read back).
IndexDoc record_to_index_doc(const storage::MessageRecord& record, std::string attachment_names, std::string from,
                             std::string to, std::string cc);

// The document of a stored row, the same on every path that indexes it:
// when its whole message is in its mailbox's file, with the words of the
// message's text and its attachment names read from there; otherwise (or
// when the file cannot be read there) with the text kept when the message
// was opened from the server (keep_opened_text), and without one with the
// row's snippet and the names of its attachment rows. Blocks: reads the file.
IndexDoc stored_document(const storage::StorageManager& storage, storage::Database& db,
                         const storage::MessageRecord& row);
// The same, with the kept text and attachment names of the row read ahead
// with those of other rows (Database::get_index_extras); the row's kept
// text is moved out of `extras`.
IndexDoc stored_document(const storage::StorageManager& storage, const storage::MessageRecord& row,
                         storage::IndexExtras& extras);

// Keeps what the index read of a message opened from the server, so that
// the index made again from the store (stored_document) finds its words as
// well. A failure is logged: the message's words are then found until the
// index is made again.
void keep_opened_text(const storage::StorageManager& storage, const storage::MessageRecord& row, const MessageText& text);

}  // namespace lw::search
