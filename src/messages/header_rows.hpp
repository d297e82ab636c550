// The stored row of a message's header record and its index document, made
// the same way whether the header came from a server or from the bytes.
#pragma once

#include "email/types.hpp"
#include "search/engine.hpp"
#include "storage/database/database.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace lw::messages {

// The UID at the end of a message id: the piece after the last ":" (the
// whole id without one), a decimal number with an optional sign. Nothing
// for an empty piece, a lone sign, any other character or an overflow.
std::optional<int64_t> message_uid(std::string_view message_id);

// The stored row of one header record, and its index document: the row's
// fields with the From, To and Cc lists of the header as words.
storage::MessageRecord header_record(const email::types::MessageHeader& header, std::string_view account_id,
                                     std::string_view mailbox_id);
// The same row with the header's texts moved into it: what is left of the
// header is its id and its flags.
storage::MessageRecord header_record(email::types::MessageHeader&& header, std::string_view account_id,
                                     std::string_view mailbox_id);
search::IndexDoc header_index_doc(const email::types::MessageHeader& header, const storage::MessageRecord& row);

}  // namespace lw::messages
