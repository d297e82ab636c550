/*
 * Turns message records into rows of two tables and back. A record is written in two steps, first
 * its row and then, if it has one, the place of its text; the second statement finds the row by
 * id, so the order matters. Reading goes by position through a joined query, and binding and
 * reading both depend on the column order fixed in the header. A column added there has to be
 * added to the placeholders, the binder and the reader at the same place.
 */
#include "storage/database/message_rows.hpp"

namespace lw::storage::message_rows {

using sqlite::RowReader;
using sqlite::Sql;
using sqlite::Statement;

// On a conflict only the UID, the listed flags, the priority and the time of change are taken
// over; headers, snippet, has_attachments and redirected keep their stored values. Being an update
// and not a replacement, it keeps the row's rowid, by which message_bodies refers to it.
const Sql kUpsert =
    "INSERT INTO messages (" LW_MESSAGE_ROW_COLUMNS ", updated_at) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, "
    "?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, CURRENT_TIMESTAMP) "
    "ON CONFLICT(id) DO UPDATE SET "
    "uid = excluded.uid, seen = excluded.seen, flagged = excluded.flagged, answered = excluded.answered, "
    "deleted = excluded.deleted, draft = excluded.draft, priority = excluded.priority, "
    "forwarded = excluded.forwarded, "
    "updated_at = CURRENT_TIMESTAMP";

// A header sync does not know where the whole text lies: it binds no
// location, and the stored one stays.
const Sql kStoreLocation =
    "INSERT INTO message_bodies (message_row, mbox_offset, mbox_length) "
    "SELECT rowid, ?2, ?3 FROM messages WHERE id = ?1 "
    "ON CONFLICT(message_row) DO UPDATE SET mbox_offset = excluded.mbox_offset, mbox_length = excluded.mbox_length";

// The position in this list is the parameter number: id is ?1 and return_path is ?32.
void bind(Statement& s, const MessageRecord& m) {
    s.bind_all(m.id, m.account_id, m.mailbox_id, m.uid, m.message_id, m.in_reply_to, m.references_header, m.from_name,
               m.from_email, m.to_addresses, m.cc_addresses, m.subject, m.date, m.date_timestamp, m.size, m.seen,
               m.flagged, m.answered, m.deleted, m.draft, m.has_attachments, m.is_encrypted, m.is_signed, m.priority,
               m.forwarded, m.redirected, m.snippet, m.list_id, m.list_unsubscribe, m.delivered_to, m.auth_results,
               m.return_path);
}

bool bind_location(Statement& s, const MessageRecord& m) {
    // Tests for presence, not for value: offset 0 and length 0 are bound like any others.
    if (!m.mbox_offset || !m.mbox_length) return false;
    s.bind_all(m.id, *m.mbox_offset, *m.mbox_length);
    return true;
}

// Opens no transaction of its own, so a caller that needs row and location stored together must
// hold one around this call.
Result<void> write(Statement& row, Statement& location, const MessageRecord& record) {
    bind(row, record);
    LW_TRY_VOID(row.run());
    if (bind_location(location, record)) LW_TRY_VOID(location.run());
    return {};
}

Result<MessageRecord> read(const Statement& s) {
    RowReader r(s);
    MessageRecord m;
    // Each next() takes the following column, so swapping two lines of the same type would compile
    // and silently exchange two fields.
    m.id = r.next<std::string>();
    m.account_id = r.next<std::string>();
    m.mailbox_id = r.next<std::string>();
    m.uid = r.next<std::optional<std::int64_t>>();
    m.message_id = r.next<std::optional<std::string>>();
    m.in_reply_to = r.next<std::optional<std::string>>();
    m.references_header = r.next<std::optional<std::string>>();
    m.from_name = r.next<std::optional<std::string>>();
    m.from_email = r.next<std::optional<std::string>>();
    m.to_addresses = r.next<std::optional<std::string>>();
    m.cc_addresses = r.next<std::optional<std::string>>();
    m.subject = r.next<std::optional<std::string>>();
    m.date = r.next<std::optional<std::string>>();
    m.date_timestamp = r.next<std::optional<std::int64_t>>();
    m.size = r.next<std::optional<std::int64_t>>();
    m.seen = r.next<bool>();
    m.flagged = r.next<bool>();
    m.answered = r.next<bool>();
    m.deleted = r.next<bool>();
    m.draft = r.next<bool>();
    m.has_attachments = r.next<bool>();
    m.is_encrypted = r.next<bool>();
    m.is_signed = r.next<bool>();
    m.priority = r.next<std::optional<std::int64_t>>();
    m.forwarded = r.next<bool>();
    m.redirected = r.next<bool>();
    m.snippet = r.next<std::optional<std::string>>();
    m.list_id = r.next<std::optional<std::string>>();
    m.list_unsubscribe = r.next<std::optional<std::string>>();
    m.delivered_to = r.next<std::optional<std::string>>();
    m.auth_results = r.next<std::optional<std::string>>();
    m.return_path = r.next<std::optional<std::string>>();
    // The LEFT JOIN gives NULL for both when the message has no row in message_bodies, and both
    // members are then empty.
    m.mbox_offset = r.next<std::optional<std::int64_t>>();
    m.mbox_length = r.next<std::optional<std::int64_t>>();
    LW_TRY_VOID(r.finish());
    return m;
}

Result<std::vector<MessageRecord>> read_all(Statement& s) {
    std::vector<MessageRecord> out;
    for (;;) {
        LW_TRY(bool row, s.step());
        if (!row) return out;
        // One unreadable row fails the whole call; the rows read before it are dropped.
        LW_TRY(auto message, read(s));
        out.push_back(std::move(message));
    }
}

}  // namespace lw::storage::message_rows
