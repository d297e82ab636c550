// The row layout of the `messages` table, private to this folder: the
// column list every whole-record query selects, the upsert statement, and
// the binder and reader of a MessageRecord. Nothing outside Database uses
// them; SQL stays behind Database.
#pragma once

#include "storage/database/database.hpp"

#include <vector>

// The 34 record columns, in table order; reading depends on this order.
#define LW_MESSAGE_COLUMNS                                                                                      \
    "id, account_id, mailbox_id, uid, message_id, in_reply_to, references_header, from_name, from_email, "      \
    "to_addresses, cc_addresses, subject, date, date_timestamp, size, seen, flagged, answered, deleted, draft, " \
    "has_attachments, is_encrypted, is_signed, priority, forwarded, redirected, snippet, list_id, "             \
    "list_unsubscribe, delivered_to, auth_results, return_path, mbox_offset, mbox_length"

namespace lw::storage::message_rows {

// Inserts a record or updates the row with its id (see Database::upsert_message);
// ?1 to ?34 are the fields of MessageRecord in order.
extern const sqlite::Sql kUpsert;

// Binds the 34 fields of `record` to ?1 to ?34.
void bind(sqlite::Statement& statement, const MessageRecord& record);

// The current row of a statement that selected LW_MESSAGE_COLUMNS.
Result<MessageRecord> read(const sqlite::Statement& statement);
// Every remaining row of such a statement.
Result<std::vector<MessageRecord>> read_all(sqlite::Statement& statement);

}  // namespace lw::storage::message_rows
