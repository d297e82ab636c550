// How the reader's commands read the ids the page sends, and how they find
// the account an id names. An id is never turned into a file path: the
// account must be one of the accounts the program knows.
#pragma once

#include "base/error.hpp"
#include "storage/database/database.hpp"
#include "storage/mod.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lw::messages {

// "<accountId>:<path>:<uid>". The account is cut at the first colon and the
// UID at the last one, so a mailbox path may itself hold colons.
struct MessageId {
    std::string account;
    std::string path;
    std::uint32_t uid = 0;

    // "<accountId>:<path>"
    std::string mailbox_id() const { return account + ":" + path; }
    friend bool operator==(const MessageId&, const MessageId&) = default;
};

// Errors: "Invalid message ID format" without two colons, "Invalid UID in
// message ID" when the text after the last colon is not a UID.
Result<MessageId> parse_message_id(std::string_view id);

// The account and mailbox pieces alone, for readers that try the local copy
// before they need a UID. Error: "Invalid message ID format".
Result<MessageId> parse_message_id_without_uid(std::string_view id);

// An unsigned 32-bit decimal number: digits, one leading "+" allowed.
std::optional<std::uint32_t> parse_uid(std::string_view text);

// A mailbox id that must name its account: "<accountId>:<path>", the path
// being all of the rest. Error: "Invalid mailbox ID format".
Result<storage::MailboxId> parse_mailbox_id_strict(std::string_view mailbox_id);

// The message database of a known account (mailboxes::known_account_dir).
Result<storage::CachedDatabase> open_account_database(const storage::StorageManager& storage, std::string_view account_id);

// The stored row of the message an id names, checked first by every command
// that acts on a stored message, so that none of them acts on (or answers
// for) a message the store does not hold. The account is the text before
// the first colon. Errors: "Unknown account: {}", "No stored message has
// the id \"{}\"", the database's.
Result<storage::MessageRecord> stored_message(const storage::StorageManager& storage, std::string_view message_id);
// The same in a database the caller has opened.
Result<storage::MessageRecord> stored_message(storage::Database& database, std::string_view message_id);

// Whether the account's protocol is POP3 (ASCII case ignored). An account
// that cannot be loaded counts as IMAP.
bool is_pop_account(storage::StorageManager& storage, std::string_view account_id);

}  // namespace lw::messages
