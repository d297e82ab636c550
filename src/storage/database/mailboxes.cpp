// Queries and changes of whole mailboxes: the list of mailbox ids, renaming
// a mailbox's rows, and what compaction reads and rewrites.
#include "storage/database/database.hpp"
#include "storage/database/message_rows.hpp"
#include "storage/database/page_order.hpp"

#include "base/log.hpp"

#include <algorithm>

namespace lw::storage {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::storage::database";

using sqlite::RowReader;
using sqlite::Statement;

Result<std::vector<StoredLocation>> read_locations(Statement& s) {
    std::vector<StoredLocation> out;
    for (;;) {
        LW_TRY(bool row, s.step());
        if (!row) return out;
        RowReader r(s);
        StoredLocation at;
        at.id = r.next<std::string>();
        at.offset = std::max<std::int64_t>(r.next<std::int64_t>(), 0);
        at.length = std::max<std::int64_t>(r.next<std::int64_t>(), 0);
        at.has_attachments = r.next<bool>();
        LW_TRY_VOID(r.finish());
        out.push_back(std::move(at));
    }
}

}  // namespace

Result<std::vector<std::string>> Database::mailbox_ids() {
    LW_TRY(auto s, connection_.prepare("SELECT DISTINCT mailbox_id FROM messages"));
    std::vector<std::string> out;
    for (;;) {
        LW_TRY(bool row, s.step());
        if (!row) return out;
        LW_TRY(auto id, s.get<std::string>(0));
        out.push_back(std::move(id));
    }
}

Result<std::vector<MessageRecord>> Database::mailbox_messages(std::string_view mailbox_id) {
    LW_TRY(auto s, connection_.prepare("SELECT " LW_MESSAGE_COLUMNS " FROM " LW_MESSAGE_SOURCE " WHERE mailbox_id = ?1"));
    s.bind(1, mailbox_id);
    return message_rows::read_all(s);
}

Result<std::vector<StoredLocation>> Database::stored_locations_page(std::string_view mailbox_id, std::uint32_t limit,
                                                                    std::uint32_t offset) {
    LW_TRY(auto s, connection_.prepare_cached("SELECT id, mbox_offset, mbox_length, has_attachments FROM messages\n"
                                              "    JOIN message_bodies ON message_bodies.message_row = messages.rowid\n"
                                              "    WHERE mailbox_id = ?1\n"
                                              "    AND mbox_length > 0\n"
                                              "    ORDER BY id\n"
                                              "    LIMIT ?2 OFFSET ?3"));
    s.bind_all(mailbox_id, limit, offset);
    return read_locations(s);
}

Result<std::vector<StoredLocation>> Database::stored_locations(std::string_view mailbox_id) {
    LW_TRY(auto s, connection_.prepare("SELECT id, mbox_offset, mbox_length, has_attachments FROM messages "
                                       "JOIN message_bodies ON message_bodies.message_row = messages.rowid "
                                       "WHERE mailbox_id = ?1 AND mbox_length >= 0 ORDER BY mbox_offset, id"));
    s.bind(1, mailbox_id);
    return read_locations(s);
}

Result<std::size_t> Database::rename_mailbox_rows(std::string_view old_mailbox_id, std::string_view new_mailbox_id) {
    std::string_view new_path = new_mailbox_id.substr(std::min(new_mailbox_id.find(':'), new_mailbox_id.size() - 1) + 1);
    LW_TRY(auto transaction, connection_.begin(sqlite::Begin::Immediate));
    // The attachment rows follow their messages' new ids; the check that
    // each still has its message waits for the commit.
    LW_TRY_VOID(connection_.execute_batch("PRAGMA defer_foreign_keys = ON"));
    // length() counts characters, as substr() does.
    LW_TRY_VOID(connection_.execute(
        "UPDATE attachments SET message_id = ?1 || substr(message_id, length(?2) + 1) "
        "WHERE message_id IN (SELECT id FROM messages WHERE mailbox_id = ?2)",
        new_mailbox_id, old_mailbox_id));
    LW_TRY(auto moved, connection_.execute("UPDATE messages SET id = ?1 || substr(id, length(?2) + 1), "
                                           "mailbox_id = ?1, updated_at = CURRENT_TIMESTAMP WHERE mailbox_id = ?2",
                                           new_mailbox_id, old_mailbox_id));
    LW_TRY_VOID(connection_.execute("DELETE FROM sync_state WHERE id = ?1", new_mailbox_id));
    LW_TRY_VOID(connection_.execute("UPDATE sync_state SET id = ?1, mailbox_path = ?3 WHERE id = ?2", new_mailbox_id,
                                    old_mailbox_id, new_path));
    LW_TRY_VOID(transaction.commit());
    return std::size_t(moved);
}

Result<std::size_t> Database::move_locations(std::span<const LocationMove> moves) {
    if (moves.empty()) return std::size_t(0);
    LW_TRY(auto transaction, connection_.begin(sqlite::Begin::Immediate));
    std::size_t total = 0;
    {
        LW_TRY(auto s, connection_.prepare("UPDATE message_bodies SET mbox_offset = ?1, mbox_length = ?2 "
                                           "WHERE message_row = (SELECT rowid FROM messages WHERE id = ?3) "
                                           "AND mbox_offset = ?4 AND mbox_length = ?5"));
        for (const LocationMove& move : moves) {
            s.bind_all(move.to.offset, move.to.length, move.id, move.from.offset, move.from.length);
            LW_TRY(auto changed, s.run());
            total += std::size_t(changed);
        }
    }
    LW_TRY_VOID(transaction.commit());
    return total;
}

Result<std::size_t> Database::set_has_attachments(std::span<const StoredLocation> rows) {
    if (rows.empty()) return std::size_t(0);
    LW_TRY(auto transaction, connection_.begin());
    std::size_t total = 0;
    {
        LW_TRY(auto s, connection_.prepare("UPDATE messages SET has_attachments = ?1, updated_at = CURRENT_TIMESTAMP "
                                           "WHERE id = ?2"));
        for (const StoredLocation& row : rows) {
            s.bind_all(row.has_attachments, row.id);
            LW_TRY(auto changed, s.run());
            total += std::size_t(changed);
        }
    }
    LW_TRY_VOID(transaction.commit());
    return total;
}

Result<void> Database::vacuum() {
    // VACUUM may give rows new rowids, and the change hook does not see it.
    if (page_orders_) forget_orders(*page_orders_);
    // The stored locations are found by rowid. Each is kept by its row's id
    // and rowid in a table of the file itself before the rebuild and
    // matched to the rows again after it; should the program stop in
    // between, the next open matches them (rematch_kept_locations).
    {
        LW_TRY(auto transaction, connection_.begin(sqlite::Begin::Immediate));
        LW_TRY_VOID(connection_.execute_batch(
            "DROP TABLE IF EXISTS locations_kept_over_vacuum;\n"
            "CREATE TABLE locations_kept_over_vacuum AS SELECT messages.id AS id, messages.rowid AS row, "
            "mbox_offset, mbox_length FROM messages JOIN message_bodies "
            "ON message_bodies.message_row = messages.rowid;"));
        LW_TRY_VOID(transaction.commit());
    }
    auto rebuilt = connection_.execute_batch("VACUUM");
    LW_TRY_VOID(rematch_kept_locations());
    LW_TRY_VOID(std::move(rebuilt));
    // The rebuilt pages sit in the write-ahead log until a checkpoint.
    return connection_.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
}

Result<void> Database::rematch_kept_locations() {
    LW_TRY(auto kept, connection_.query_value<std::int64_t>(
                          "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                          "'locations_kept_over_vacuum'"));
    if (kept.value_or(0) == 0) return {};
    LW_TRY(auto transaction, connection_.begin(sqlite::Begin::Immediate));
    // SQLite's VACUUM keeps every rowid today, and then nothing moves. Were
    // a row to come back under another rowid, every location is matched
    // again by id: one written by another connection during the rebuild is
    // lost then, and its body is downloaded again, rather than a location
    // pointing at another message's bytes.
    LW_TRY(auto moved, connection_.query_value<std::int64_t>(
                           "SELECT COUNT(*) FROM locations_kept_over_vacuum JOIN messages "
                           "ON messages.id = locations_kept_over_vacuum.id "
                           "WHERE messages.rowid != locations_kept_over_vacuum.row"));
    if (moved.value_or(0) > 0) {
        LW_TRY_VOID(connection_.execute_batch(
            "DELETE FROM message_bodies;\n"
            "INSERT INTO message_bodies (message_row, mbox_offset, mbox_length) SELECT messages.rowid, "
            "locations_kept_over_vacuum.mbox_offset, locations_kept_over_vacuum.mbox_length "
            "FROM locations_kept_over_vacuum JOIN messages ON messages.id = locations_kept_over_vacuum.id;"));
        LW_WARN("Matched {} stored message locations to their rows again after the file was rebuilt", *moved);
    }
    LW_TRY_VOID(connection_.execute_batch("DROP TABLE locations_kept_over_vacuum"));
    return transaction.commit();
}

}  // namespace lw::storage
