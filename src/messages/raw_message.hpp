// A message stored from its raw bytes rather than from an IMAP header
// fetch (a POP3 download): its row, its index document and the header
// readers they are made with.
#pragma once

#include "email/types.hpp"
#include "gmime_init.hpp"
#include "search/index_doc.hpp"
#include "search/message_text.hpp"
#include "storage/database/database.hpp"
#include "base/time.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GMimeMessage GMimeMessage;

namespace lw::messages {

// What the row and the index document are made of, read once from the
// parsed message: a header record as the IMAP sync stores it (addresses,
// decoded subject, Date as RFC 2822 with its own offset, empty when
// unreadable; threading ids; list and delivery headers; the attachment
// flag), and what only a whole message gives.
struct ReadMessage {
    email::types::MessageHeader header;
    std::optional<std::string> message_id;  // without angle brackets; none when absent
    std::optional<int64_t> date_timestamp;
    std::string text;  // the first text body (HTML rendered as text); empty when none
    std::vector<std::string> attachment_names;
    search::MessageText indexed;  // what the index reads of the whole message

    friend bool operator==(const ReadMessage&, const ReadMessage&) = default;
};

// Nothing when the bytes do not parse as a message.
std::optional<ReadMessage> read_message(std::string_view raw);
// The same from a parse of every byte, bodies of attachments included:
// what read_message must always agree with.
std::optional<ReadMessage> read_whole_message(std::string_view raw);

// The ids of a message-id header's value, each in one pair of angle
// brackets, joined by one space; nothing when none is left.
std::optional<std::string> message_ids(std::string_view value);
// The raw value of the last header of that name (any letter case), its
// white space runs made single spaces; nothing when absent, empty or not UTF-8.
std::optional<std::string> raw_header(GMimeMessage* message, std::string_view name);

// The row of a downloaded message stored at `at` as UID `uid` of the
// account's INBOX (or of the local mailbox named). A message whose date
// could not be read has an empty date: unknown, never the time it came.
storage::MessageRecord downloaded_record(const ReadMessage& m, std::string_view account_id, int64_t uid,
                                         size_t size, mbox::Location at, std::string_view mailbox_path = "INBOX");
// Its index document: the row's fields with what the index reads of the
// whole message, the document a re-index makes of the stored message.
search::IndexDoc downloaded_index_doc(const ReadMessage& m, const storage::MessageRecord& row);

// "Name", else the address, of the first From address; "(unknown sender)".
std::string sender_text(const std::vector<email::types::Address>& from);

}  // namespace lw::messages
