// The queries of the message database. Every value travels as a bound
// parameter; statement texts are the program's own.
#include "storage/database.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lw::storage {
namespace {

using sqlite::RowReader;
using sqlite::Sql;
using sqlite::Statement;

// The 34 record columns, in table order; reading depends on this order.
#define LW_MESSAGE_COLUMNS                                                                                      \
    "id, account_id, mailbox_id, uid, message_id, in_reply_to, references_header, from_name, from_email, "      \
    "to_addresses, cc_addresses, subject, date, date_timestamp, size, seen, flagged, answered, deleted, draft, " \
    "has_attachments, is_encrypted, is_signed, priority, forwarded, redirected, snippet, list_id, "             \
    "list_unsubscribe, delivered_to, auth_results, return_path, mbox_offset, mbox_length"

// The placeholders ?1 to ?34 follow LW_MESSAGE_COLUMNS, and bind_message supplies them in that
// order. When the id exists, only the columns named after DO UPDATE SET change; subject,
// addresses, date, mailbox and the redirected flag stay as first inserted. With a stored
// mbox_offset of 4096, an incoming NULL leaves 4096, while an incoming 9000 replaces it.
const Sql kUpsert =
    "INSERT INTO messages (" LW_MESSAGE_COLUMNS ", updated_at) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, "
    "?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, CURRENT_TIMESTAMP) "
    "ON CONFLICT(id) DO UPDATE SET "
    "uid = excluded.uid, seen = excluded.seen, flagged = excluded.flagged, answered = excluded.answered, "
    "deleted = excluded.deleted, draft = excluded.draft, priority = excluded.priority, "
    "forwarded = excluded.forwarded, "
    // A header sync does not know where the whole text lies; keep what is stored.
    "mbox_offset = COALESCE(excluded.mbox_offset, messages.mbox_offset), "
    "mbox_length = COALESCE(excluded.mbox_length, messages.mbox_length), "
    "updated_at = CURRENT_TIMESTAMP";

// Shared by every query that returns whole records.
Result<MessageRecord> read_message(const Statement& s) {
    // The reader moves one column on with each next(). Many neighbouring fields share a type, so
    // two swapped lines would still compile and put values into the wrong fields.
    RowReader r(s);
    MessageRecord m;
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
    m.mbox_offset = r.next<std::optional<std::int64_t>>();
    m.mbox_length = r.next<std::optional<std::int64_t>>();
    LW_TRY_VOID(r.finish());
    return m;
}

// Expects a bound statement that selects exactly LW_MESSAGE_COLUMNS. An error at a later row
// discards the rows already gathered, so a caller gets the full result or an error, not a
// shortened list.
Result<std::vector<MessageRecord>> read_messages(Statement& s) {
    std::vector<MessageRecord> out;
    for (;;) {
        LW_TRY(bool row, s.step());
        if (!row) return out;
        LW_TRY(auto message, read_message(s));
        out.push_back(std::move(message));
    }
}

// Reads column 0 as a plain integer, not an optional one, which is why the UID queries that use it
// filter out NULL in their SQL.
Result<std::vector<std::int64_t>> read_integers(Statement& s) {
    std::vector<std::int64_t> out;
    for (;;) {
        LW_TRY(bool row, s.step());
        if (!row) return out;
        LW_TRY(auto value, s.get<std::int64_t>(0));
        out.push_back(value);
    }
}

// Limits instead of wrapping: -1 becomes 0, and 5,000,000,000 becomes 4,294,967,295, where a bare
// cast would give 705,032,704.
std::uint32_t clamp_u32(std::int64_t n) {
    return std::uint32_t(std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Rows of a mailbox with a UID whose whole text is not stored locally.
#define LW_WITHOUT_BODY \
    "mailbox_id = ?1 AND uid IS NOT NULL AND (mbox_offset IS NULL OR mbox_length IS NULL OR mbox_length = 0)"

}  // namespace

// Gives code outside this unnamed namespace the same statement, to be filled by bind_message so
// that both paths follow one set of conflict rules.
const Sql& Database::upsert_sql() { return kUpsert; }

// The argument order is the numbering of kUpsert's placeholders. updated_at is not bound because
// the statement sets it itself. A new record column has to be added in four places together:
// LW_MESSAGE_COLUMNS, the VALUES list, read_message and this call.
void Database::bind_message(Statement& s, const MessageRecord& m) {
    s.bind_all(m.id, m.account_id, m.mailbox_id, m.uid, m.message_id, m.in_reply_to, m.references_header, m.from_name,
               m.from_email, m.to_addresses, m.cc_addresses, m.subject, m.date, m.date_timestamp, m.size, m.seen,
               m.flagged, m.answered, m.deleted, m.draft, m.has_attachments, m.is_encrypted, m.is_signed, m.priority,
               m.forwarded, m.redirected, m.snippet, m.list_id, m.list_unsubscribe, m.delivered_to, m.auth_results,
               m.return_path, m.mbox_offset, m.mbox_length);
}

// ---- reading ----

Result<std::optional<MessageRecord>> Database::get_message(std::string_view id) {
    // An unknown id is a success holding an empty optional, so callers can tell a missing message
    // from a failed query.
    LW_TRY(auto s, connection_.prepare("SELECT " LW_MESSAGE_COLUMNS " FROM messages WHERE id = ?1"));
    s.bind(1, id);
    LW_TRY(bool row, s.step());
    if (!row) return std::optional<MessageRecord>();
    LW_TRY(auto message, read_message(s));
    return std::optional<MessageRecord>(std::move(message));
}

// Holds every row of the table in memory at once, in no promised order; page_messages is the
// bounded, sorted way to read.
Result<std::vector<MessageRecord>> Database::get_all_messages() {
    LW_TRY(auto s, connection_.prepare("SELECT " LW_MESSAGE_COLUMNS " FROM messages"));
    return read_messages(s);
}

Result<std::vector<MessageRecord>> Database::page_messages(std::string_view mailbox_id, std::uint32_t offset,
                                                           std::uint32_t limit) {
    // No index orders one mailbox by date, so there are two ways to a page:
    // walk idx_messages_date and keep the mailbox's rows, which costs about
    // (offset + limit) * account rows / mailbox rows; or take the mailbox's
    // rows and sort them, which costs about the mailbox's rows, with a
    // larger cost per row. Counting the mailbox up to where the two meet
    // (a covering index scan, far cheaper than either) picks the cheaper.
    LW_TRY(auto last_row, connection_.query_value<std::optional<std::int64_t>>("SELECT MAX(rowid) FROM messages"));
    // The highest rowid serves as an estimate of the table's row count that needs no counting;
    // after deletions it can be too high, which affects only the choice of plan, not the rows
    // returned. MAX over an empty table yields NULL, hence the second optional, and the estimate
    // is then 0.
    double account_rows = double(last_row && *last_row ? **last_row : 0);
    // Solves (offset + limit) * account rows / m = 4 * m for the mailbox size m, a sorted row
    // being weighted as four walked ones. For offset 0, limit 100 and 100,000 rows this is
    // sqrt(2,500,000), about 1581, so even is 1582. The added 1 keeps it above 0, so an empty
    // mailbox never counts as large.
    auto even = std::int64_t(std::sqrt(0.25 * (double(offset) + double(limit)) * account_rows)) + 1;
    LW_TRY(auto counted, connection_.query_value<std::int64_t>(
                             "SELECT COUNT(*) FROM (SELECT 1 FROM messages WHERE mailbox_id = ?1 LIMIT ?2)", mailbox_id,
                             even));
    // The inner LIMIT stops the count at even, so counted is never above it and this test means
    // "at least that many rows". With even at 1582, a mailbox of 50,000 rows is counted only to
    // 1582.
    bool large = counted.value_or(0) >= even;
    // INDEXED BY makes SQLite walk the date index instead of leaving the choice to its planner.
    // The statement fails to prepare if that index is missing, so renaming or dropping
    // idx_messages_date breaks paging in large mailboxes.
    LW_TRY(auto s, large ? connection_.prepare_cached("SELECT " LW_MESSAGE_COLUMNS
                                                      " FROM messages INDEXED BY idx_messages_date WHERE mailbox_id = ?1 "
                                                      "ORDER BY date_timestamp DESC LIMIT ?2 OFFSET ?3")
                         : connection_.prepare_cached("SELECT " LW_MESSAGE_COLUMNS " FROM messages WHERE mailbox_id = ?1 "
                                                      "ORDER BY date_timestamp DESC LIMIT ?2 OFFSET ?3"));
    // In both statements ?2 is the limit and ?3 the offset, the reverse of this method's
    // parameters.
    s.bind_all(mailbox_id, limit, offset);
    return read_messages(s);
}

Result<std::vector<AttachmentRecord>> Database::get_attachments(std::string_view message_id) {
    LW_TRY(auto s, connection_.prepare("SELECT id, message_id, filename, content_type, content_id, size, file_path, "
                                       "is_inline FROM attachments WHERE message_id = ?1 ORDER BY filename ASC"));
    s.bind(1, message_id);
    std::vector<AttachmentRecord> out;
    for (;;) {
        LW_TRY(bool row, s.step());
        if (!row) return out;
        RowReader r(s);
        AttachmentRecord a;
        a.id = r.next<std::string>();
        a.message_id = r.next<std::string>();
        a.filename = r.next<std::string>();
        a.content_type = r.next<std::optional<std::string>>();
        a.content_id = r.next<std::optional<std::string>>();
        a.size = r.next<std::optional<std::int64_t>>();
        a.file_path = r.next<std::string>();
        a.is_inline = r.next<bool>();
        LW_TRY_VOID(r.finish());
        out.push_back(std::move(a));
    }
}

// Includes messages marked deleted, unlike unread_uids, and promises no order. Rows without a UID
// are left out.
Result<std::vector<std::int64_t>> Database::get_mailbox_uids(std::string_view mailbox_id) {
    LW_TRY(auto s, connection_.prepare("SELECT uid FROM messages WHERE mailbox_id = ?1 AND uid IS NOT NULL"));
    s.bind(1, mailbox_id);
    return read_integers(s);
}

// Uses the same seen and deleted conditions as mark_mailbox_read. Once that has run, these rows no
// longer match, so a caller that needs the UIDs must fetch them first.
Result<std::vector<std::int64_t>> Database::unread_uids(std::string_view mailbox_id) {
    LW_TRY(auto s, connection_.prepare("SELECT uid FROM messages WHERE mailbox_id = ?1 AND seen = 0 AND deleted = 0 "
                                       "AND uid IS NOT NULL ORDER BY uid ASC"));
    s.bind(1, mailbox_id);
    return read_integers(s);
}

Result<std::int64_t> Database::max_uid(std::string_view mailbox_id) {
    LW_TRY(auto max, connection_.query_value<std::optional<std::int64_t>>(
                         "SELECT MAX(uid) FROM messages WHERE mailbox_id = ?1", mailbox_id));
    // MAX skips NULL UIDs and yields NULL when none is left, so an empty mailbox gives 0. IMAP
    // UIDs start at 1, so 0 cannot be mistaken for one.
    return max && *max ? **max : std::int64_t(0);
}

// Messages marked deleted count in neither number. SUM over no rows is NULL, and COALESCE turns it
// into 0 so that an empty mailbox reads as 0 and 0. Three rows with seen 1, 0, 0 give a total of 3
// and 2 unread.
Result<MessageCounts> Database::count_messages(std::string_view mailbox_id) {
    LW_TRY(auto s, connection_.prepare("SELECT COUNT(*), COALESCE(SUM(CASE WHEN seen = 0 THEN 1 ELSE 0 END), 0) "
                                       "FROM messages WHERE mailbox_id = ?1 AND deleted = 0"));
    s.bind(1, mailbox_id);
    LW_TRY(bool row, s.step());
    if (!row) return MessageCounts{};
    LW_TRY(auto total, s.get<std::int64_t>(0));
    LW_TRY(auto unread, s.get<std::int64_t>(1));
    return MessageCounts{clamp_u32(total), clamp_u32(unread)};
}

// Shares its condition with messages_without_bodies, so the count and the list agree on which rows
// are pending.
Result<std::uint32_t> Database::count_messages_without_bodies(std::string_view mailbox_id) {
    LW_TRY(auto count,
           connection_.query_value<std::int64_t>("SELECT COUNT(*) FROM messages WHERE " LW_WITHOUT_BODY, mailbox_id));
    return clamp_u32(count.value_or(0));
}

// The offset counts rows that are pending now, not those pending at the first call. If 1,500 of
// the first 2,000 rows get their location stored, they leave the set and the other 500 move to the
// front; the next unseen row is then at offset 500, and asking for 2000 would skip 1,500 rows.
Result<std::vector<PendingBody>> Database::messages_without_bodies(std::string_view mailbox_id, std::uint32_t offset) {
    // Called page after page on one connection by the body download.
    LW_TRY(auto s, connection_.prepare_cached("SELECT id, uid, from_email, date_timestamp, size FROM messages WHERE "
                                              LW_WITHOUT_BODY " ORDER BY uid DESC LIMIT 2000 OFFSET ?2"));
    s.bind_all(mailbox_id, offset);
    std::vector<PendingBody> out;
    for (;;) {
        LW_TRY(bool row, s.step());
        if (!row) return out;
        RowReader r(s);
        PendingBody p;
        p.id = r.next<std::string>();
        // The condition excludes NULL UIDs, and IMAP UIDs are 32-bit numbers, so the narrowing
        // keeps their value.
        p.uid = static_cast<std::uint32_t>(r.next<std::int64_t>());
        p.from_email = r.next<std::optional<std::string>>();
        p.date_timestamp = r.next<std::optional<std::int64_t>>();
        // A negative size becomes 0; cast directly, it would turn into a huge unsigned number. A
        // NULL size leaves the field at its default.
        if (auto size = r.next<std::optional<std::int64_t>>()) p.size = std::uint64_t(std::max<std::int64_t>(*size, 0));
        LW_TRY_VOID(r.finish());
        out.push_back(std::move(p));
    }
}

// ---- writing ----

Result<void> Database::upsert_message(const MessageRecord& record) {
    LW_TRY(auto s, connection_.prepare_cached(kUpsert));
    bind_message(s, record);
    LW_TRY_VOID(s.run());
    return {};
}

// All records go into one transaction, and a failure at any of them returns before the commit. If
// an id occurs twice, the second takes the conflict branch, so its flags win while the first one's
// subject and addresses stay.
Result<void> Database::upsert_messages(std::span<const MessageRecord> records) {
    if (records.empty()) return {};
    LW_TRY(auto transaction, connection_.begin());
    {
        // The inner block ends the statement's use before the transaction commits.
        LW_TRY(auto s, connection_.prepare_cached(kUpsert));
        for (const auto& record : records) {
            bind_message(s, record);
            LW_TRY_VOID(s.run());
        }
    }
    return transaction.commit();
}

// Builds each row's id from the mailbox and UID, so no lookup is needed first. A change for a UID
// that is not stored matches nothing and does not fail: three changes with one unknown UID return
// 2. SQLite also counts a row whose flags already had the new values.
Result<std::size_t> Database::apply_flags(std::string_view mailbox_id, std::span<const FlagChange> changes) {
    if (changes.empty()) return std::size_t(0);
    LW_TRY(auto transaction, connection_.begin());
    std::size_t total = 0;
    {
        LW_TRY(auto s, connection_.prepare("UPDATE messages SET seen = ?1, flagged = ?2, answered = ?3, "
                                           "updated_at = CURRENT_TIMESTAMP WHERE id = ?4"));
        for (const auto& change : changes) {
            s.bind_all(change.seen, change.flagged, change.answered, message_id_for(mailbox_id, change.uid));
            LW_TRY(auto changed, s.run());
            total += std::size_t(changed);
        }
    }
    LW_TRY_VOID(transaction.commit());
    return total;
}

// Writes only the fields that hold a value; an empty optional means "leave as it is", which
// differs from false. The column texts come from the fixed table below, and the caller supplies
// only bound values.
Result<void> Database::set_status(std::string_view id, const StatusChange& change) {
    struct Column {
        Sql assignment;
        // Refers into the caller's change instead of copying, which holds because the table lives
        // no longer than this call.
        const std::optional<bool>& value;
    };
    const Column columns[] = {
        {"seen = ?", change.seen},           {"flagged = ?", change.flagged},     {"answered = ?", change.answered},
        {"deleted = ?", change.deleted},     {"forwarded = ?", change.forwarded}, {"redirected = ?", change.redirected},
    };
    std::vector<Sql> assignments;
    std::vector<bool> values;
    for (const auto& column : columns) {
        if (!column.value) continue;
        assignments.push_back(column.assignment);
        values.push_back(*column.value);
    }
    // Checked before updated_at is added: with no field set, the list would otherwise hold the
    // timestamp alone, and the row would look changed.
    if (assignments.empty()) return {};
    assignments.push_back("updated_at = CURRENT_TIMESTAMP");
    // With seen true and deleted false the text becomes "UPDATE messages SET seen = ?, deleted =
    // ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?".
    LW_TRY(auto s, connection_.prepare(Sql("UPDATE messages SET ") + Sql::join(assignments, ", ") +
                                       Sql(" WHERE id = ?")));
    // Plain ? parameters are numbered from 1, left to right, so the values must be bound in the
    // order their assignments were added, with the id last. In the example, 1 is true, 2 is false
    // and 3 is the id.
    int index = 0;
    for (bool value : values) s.bind(++index, value);
    s.bind(++index, id);
    LW_TRY_VOID(s.run());
    return {};
}

Result<void> Database::update_priority(std::string_view id, std::int64_t priority) {
    LW_TRY_VOID(connection_.execute("UPDATE messages SET priority = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
                                    priority, id));
    return {};
}

// Rows already seen are left out, so their updated_at stays and the result is the number of
// messages that were unread.
Result<std::size_t> Database::mark_mailbox_read(std::string_view mailbox_id) {
    LW_TRY(auto changed, connection_.execute("UPDATE messages SET seen = 1, updated_at = CURRENT_TIMESTAMP "
                                             "WHERE mailbox_id = ?1 AND seen = 0 AND deleted = 0",
                                             mailbox_id));
    return std::size_t(changed);
}

// Overwrites offset and length directly, without the COALESCE of kUpsert, so a new location
// replaces the stored one. A row given an offset and a nonzero length drops out of
// messages_without_bodies. Ids not found are not counted.
Result<std::size_t> Database::store_locations(std::span<const LocationUpdate> updates) {
    if (updates.empty()) return std::size_t(0);
    LW_TRY(auto transaction, connection_.begin());
    std::size_t total = 0;
    {
        LW_TRY(auto s, connection_.prepare("UPDATE messages SET mbox_offset = ?1, mbox_length = ?2, "
                                           "updated_at = CURRENT_TIMESTAMP WHERE id = ?3"));
        for (const auto& update : updates) {
            s.bind_all(update.location.offset, update.location.length, update.id);
            LW_TRY(auto changed, s.run());
            total += std::size_t(changed);
        }
    }
    // The total is returned only once the commit has succeeded.
    LW_TRY_VOID(transaction.commit());
    return total;
}

// Deleting an id that does not exist also succeeds. Nothing here touches the message's text in the
// mbox file.
Result<void> Database::delete_message(std::string_view id) {
    LW_TRY_VOID(connection_.execute("DELETE FROM messages WHERE id = ?1", id));
    return {};
}

Result<std::size_t> Database::delete_messages_for_mailbox(std::string_view mailbox_id) {
    LW_TRY(auto changed, connection_.execute("DELETE FROM messages WHERE mailbox_id = ?1", mailbox_id));
    return std::size_t(changed);
}

}  // namespace lw::storage
