/*
 * Splits the colon-separated ids of messages and mailboxes into their pieces and uses the account
 * piece to open the right database. Parsing is pure text work; the account is checked when a
 * database is about to be opened, through open_account_database.
 */
#include "messages/ids.hpp"

#include "mailboxes/special.hpp"

#include <limits>

namespace lw::messages {

std::optional<std::uint32_t> parse_uid(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + std::uint64_t(c - '0');
        // Checked after each digit, so the 64-bit value stays below 42949672960 and cannot wrap.
        // 4294967295 passes; 4294967296 is refused at its tenth digit.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return std::uint32_t(value);
}

Result<MessageId> parse_message_id_without_uid(std::string_view id) {
    size_t first = id.find(':');
    size_t last = id.rfind(':');
    // Equal positions mean a single colon, which leaves no room for a path. "a1:Work:2024:17"
    // splits into account "a1", path "Work:2024" and, in parse_message_id, UID 17.
    if (first == std::string_view::npos || first == last) return Error("Invalid message ID format");
    return MessageId{std::string(id.substr(0, first)), std::string(id.substr(first + 1, last - first - 1)), 0};
}

Result<MessageId> parse_message_id(std::string_view id) {
    LW_TRY(MessageId parsed, parse_message_id_without_uid(id));
    auto uid = parse_uid(id.substr(id.rfind(':') + 1));
    if (!uid) return Error("Invalid UID in message ID");
    parsed.uid = *uid;
    return parsed;
}

Result<storage::MailboxId> parse_mailbox_id_strict(std::string_view mailbox_id) {
    size_t colon = mailbox_id.find(':');
    if (colon == std::string_view::npos) return Error("Invalid mailbox ID format");
    return storage::MailboxId{std::string(mailbox_id.substr(0, colon)), std::string(mailbox_id.substr(colon + 1))};
}

Result<storage::CachedDatabase> open_account_database(const storage::StorageManager& storage, std::string_view account_id) {
    LW_TRY_VOID(mailboxes::known_account_dir(storage, account_id));
    return storage.open_database(account_id);
}

Result<storage::MessageRecord> stored_message(const storage::StorageManager& storage, std::string_view message_id) {
    // Without a colon the whole text is taken as the account, and the lookup of known accounts
    // decides.
    LW_TRY(auto database, open_account_database(storage, message_id.substr(0, message_id.find(':'))));
    return stored_message(database, message_id);
}

Result<storage::MessageRecord> stored_message(storage::Database& database, std::string_view message_id) {
    LW_TRY(auto row, database.get_message(message_id));
    if (!row) return Error::format("No stored message has the id \"{}\"", message_id);
    return std::move(*row);
}

bool is_pop_account(storage::StorageManager& storage, std::string_view account_id) {
    auto account = mailboxes::load_account(storage, account_id);
    return account.ok() && account->is_pop3();
}

}  // namespace lw::messages
