// The row layout of the `messages` table, private to this folder: the
// column list every whole-record query selects, the upsert statement, and
// the binder and reader of a MessageRecord. Nothing outside Database uses
// them; SQL stays behind Database.
#pragma once

#include "storage/database/database.hpp"

#include <vector>

// The 32 columns of a row of `messages`, in table order.
#define LW_MESSAGE_ROW_COLUMNS                                                                                  \
    "id, account_id, mailbox_id, uid, message_id, in_reply_to, references_header, from_name, from_email, "      \
    "to_addresses, cc_addresses, subject, date, date_timestamp, size, seen, flagged, answered, deleted, draft, " \
    "has_attachments, is_encrypted, is_signed, priority, forwarded, redirected, snippet, list_id, "             \
    "list_unsubscribe, delivered_to, auth_results, return_path"
// The 34 record columns: the row's, then its stored location (NULL while
// the message is not stored locally). Reading depends on this order. They
// are selected FROM LW_MESSAGE_SOURCE; a query of it names the row's rowid
// as messages.rowid.
#define LW_MESSAGE_COLUMNS LW_MESSAGE_ROW_COLUMNS ", mbox_offset, mbox_length"
#define LW_MESSAGE_SOURCE "messages LEFT JOIN message_bodies ON message_bodies.message_row = messages.rowid"

namespace lw::storage::message_rows {

// Inserts a record or updates the row with its id (see Database::upsert_message);
// ?1 to ?32 are the fields of MessageRecord in order, without its location.
extern const sqlite::Sql kUpsert;
// Records the location of the row with id ?1 as offset ?2 and length ?3,
// replacing the one stored; changes nothing when there is no such row.
extern const sqlite::Sql kStoreLocation;

// Binds the 32 row fields of `record` to ?1 to ?32.
void bind(sqlite::Statement& statement, const MessageRecord& record);
// Binds the id and the location of `record` to kStoreLocation; false when
// the record has none (both mbox_offset and mbox_length given), so the
// stored one stays.
bool bind_location(sqlite::Statement& statement, const MessageRecord& record);

// Runs kUpsert (`row`) for `record`, then, when the record has a location,
// kStoreLocation (`location`).
Result<void> write(sqlite::Statement& row, sqlite::Statement& location, const MessageRecord& record);

// The current row of a statement that selected LW_MESSAGE_COLUMNS.
Result<MessageRecord> read(const sqlite::Statement& statement);
// Every remaining row of such a statement.
Result<std::vector<MessageRecord>> read_all(sqlite::Statement& statement);

}  // namespace lw::storage::message_rows
