// Reading stored messages: pages of header lines from the local database,
// one whole message for the reader, and the raw bytes of a message for
// every command that needs them (source view, unsubscribe, saving).
//
// A message's bytes come from its local mbox copy whenever the row has
// one; otherwise from the server, never stored. Opening a message for the
// reader uses the account's pooled connection; raw_message_bytes opens a
// connection of its own, so it can run while the reader holds the pooled one.
// Nothing here changes a flag: opening a message does not mark it read.
#pragma once

#include "base/error.hpp"
#include "crypto/open.hpp"
#include "mail_services.hpp"
#include "messages/records.hpp"
#include "runtime.hpp"
#include "storage/config/account.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lw::messages {

// The rows of one mailbox, newest first, `limit` of them after skipping
// `offset`. Errors: "Failed to open database: {}", "Failed to get messages: {}".
Result<std::vector<MessageHeader>> header_page(const storage::StorageManager& storage, std::string_view mailbox_id,
                                               std::uint64_t offset, std::uint64_t limit);

// The message as the reader shows it (crypto::pgp::open), decrypted
// within the max_decrypted_mib setting. Every command that shows or saves
// what a message says opens it here, so all of them see the same message.
crypto::pgp::Opened open_for_display(MailServices& state, std::string raw);

// The whole message of a stored row, for the reader (get_message).
runtime::Task<Result<Message>> open_message(MailServices& state, std::string message_id);

// What open_message makes of the bytes once they are read: OpenPGP, the
// unsubscribe offer, the parse and the record. Error: "Failed to parse message".
Result<Message> message_from_bytes(MailServices& state, const std::string& message_id,
                                   const storage::MessageRecord& row, std::string raw);

// The raw bytes of a message by its id: the local copy, else a fetch over a
// connection of its own. Errors as fetch_original_message's, and "Invalid
// message ID format", the poisoned lock's, "Failed to load account: {}".
runtime::Task<Result<std::string>> raw_message_bytes(MailServices& state, std::string message_id);

// raw_message_bytes once the account is loaded.
runtime::Task<Result<std::string>> fetch_original_message(MailServices& state, storage::config::AccountConfig account,
                                                          std::string message_id);

}  // namespace lw::messages
