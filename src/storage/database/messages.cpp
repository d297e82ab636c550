// Queries and changes of single messages and of whole mailboxes. Every
// value travels as a bound parameter; statement texts are the program's own.
#include "storage/database/database.hpp"
#include "storage/database/message_rows.hpp"
#include "storage/database/page_order.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <set>

namespace lw::storage {
namespace {

using sqlite::RowReader;
using sqlite::Sql;
using sqlite::Statement;

// Reads only the first column, as a plain integer; the queries passed to it exclude NULL UIDs
// themselves.
Result<std::vector<std::int64_t>> read_integers(Statement& s) {
    std::vector<std::int64_t> out;
    for (;;) {
        LW_TRY(bool row, s.step());
        if (!row) return out;
        LW_TRY(auto value, s.get<std::int64_t>(0));
        out.push_back(value);
    }
}

// Limits the number before narrowing it: -1 becomes 0, and 4294967296, which a bare cast would
// turn into 0, becomes 4294967295.
std::uint32_t clamp_u32(std::int64_t n) {
    return std::uint32_t(std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Rows of a mailbox with a UID whose whole text is not stored locally: ?1
// is the mailbox id, ?2 its account's id. By (account, mailbox, uid) in
// idx_messages_uid, whose entries carry the rowid that message_bodies is
// looked up by: the stored rows are skipped without reading them.
#define LW_WITHOUT_BODY                                                        \
    "account_id = ?2 AND mailbox_id = ?1 AND uid IS NOT NULL AND NOT EXISTS " \
    "(SELECT 1 FROM message_bodies WHERE message_bodies.message_row = messages.rowid)"

// The account id a mailbox id begins with (the whole id when it has no colon).
std::string_view account_of(std::string_view mailbox_id) { return mailbox_id.substr(0, mailbox_id.find(':')); }

// The current row of a query of "id, uid, from_email, date_timestamp,
// size, rowid, has_attachments", and every row of one.
Result<PendingBody> pending_row(const sqlite::Statement& s) {
    // Reads seven columns by position, so each query handed to it must select them in this order.
    // pending_with_message_ids selects an eighth after them and fetches that one itself.
    RowReader r(s);
    PendingBody p;
    p.id = r.next<std::string>();
    // IMAP UIDs are unsigned 32-bit numbers, so the narrowing keeps them whole. The queries leave
    // out rows without a UID, so no NULL is expected here.
    p.uid = static_cast<std::uint32_t>(r.next<std::int64_t>());
    p.from_email = r.next<std::optional<std::string>>();
    p.date_timestamp = r.next<std::optional<std::int64_t>>();
    // A NULL size leaves the member as it was constructed. A negative one is raised to 0 first,
    // since the conversion to unsigned would make -1 an enormous size.
    if (auto size = r.next<std::optional<std::int64_t>>()) p.size = std::uint64_t(std::max<std::int64_t>(*size, 0));
    p.row = r.next<std::int64_t>();
    p.has_attachments = r.next<bool>();
    LW_TRY_VOID(r.finish());
    return p;
}

Result<std::vector<PendingBody>> pending_rows(sqlite::Statement& s) {
    std::vector<PendingBody> out;
    for (;;) {
        LW_TRY(bool row, s.step());
        if (!row) return out;
        LW_TRY(auto p, pending_row(s));
        out.push_back(std::move(p));
    }
}

// A transaction for one write that may move rows in their mailbox's page
// order: its commit bumps their mailboxes' generations (page_order.hpp).
// Nothing when the caller's transaction is open already: its commit bumps.
Result<std::optional<sqlite::Transaction>> begin_unless_open(sqlite::Connection& connection) {
    // SQLite does not nest BEGIN. An empty optional inside a successful result therefore means
    // that the outer transaction covers the write, which is different from an error.
    if (connection.in_transaction()) return std::optional<sqlite::Transaction>();
    LW_TRY(auto transaction, connection.begin());
    return std::optional<sqlite::Transaction>(std::move(transaction));
}

// Counterpart of begin_unless_open: with an empty optional it succeeds without committing, so
// whether the write lasts is up to whoever opened the outer transaction.
Result<void> commit_if_begun(std::optional<sqlite::Transaction>& transaction) {
    if (!transaction) return {};
    return transaction->commit();
}

}  // namespace

std::optional<mbox::Location> MessageRecord::location() const {
    // The dereferences below rely on stored_locally() for the presence of both values. A negative
    // offset is turned away before the cast, which would make it a huge position in the file.
    if (!stored_locally() || *mbox_offset < 0) return std::nullopt;
    return mbox::Location{std::uint64_t(*mbox_offset), std::uint64_t(*mbox_length)};
}

// Mailbox "acc:INBOX" and UID 42 give "acc:INBOX:42". Renaming a mailbox replaces the leading
// mailbox id within these ids, so that part has to stay in front.
std::string message_id_for(std::string_view mailbox_id, std::int64_t uid) {
    return fmt::format("{}:{}", mailbox_id, uid);
}

// ---- reading ----

Result<std::optional<MessageRecord>> Database::get_message(std::string_view id) {
    // Read row by row by the index catch-up: parsed once per connection.
    LW_TRY(auto s, connection_.prepare_cached("SELECT " LW_MESSAGE_COLUMNS " FROM " LW_MESSAGE_SOURCE " WHERE id = ?1"));
    s.bind(1, id);
    LW_TRY(bool row, s.step());
    if (!row) return std::optional<MessageRecord>();
    LW_TRY(auto message, message_rows::read(s));
    return std::optional<MessageRecord>(std::move(message));
}

namespace {

// Every member of FilterColumns, for the operations that treat them alike.
constexpr bool FilterColumns::*kFilterColumnFlags[] = {
    &FilterColumns::from,          &FilterColumns::to,           &FilterColumns::cc,
    &FilterColumns::subject,       &FilterColumns::message_id,   &FilterColumns::in_reply_to,
    &FilterColumns::references,    &FilterColumns::list_id,      &FilterColumns::list_unsubscribe,
    &FilterColumns::delivered_to,  &FilterColumns::auth_results, &FilterColumns::return_path,
    &FilterColumns::location,
};
// The members are all bool, so the size of the struct counts them. A flag absent from the list
// would be skipped by all(), missing() and operator|= without any sign of it.
static_assert(sizeof(FilterColumns) == std::size(kFilterColumnFlags) * sizeof(bool),
              "a member of FilterColumns is missing from the list of its flags");

}  // namespace

FilterColumns FilterColumns::all() {
    FilterColumns out;
    for (auto flag : kFilterColumnFlags) out.*flag = true;
    return out;
}

// Tells what still has to be read to satisfy `wanted`. If this set has from and to, and to and
// subject are wanted, the result is subject alone.
FilterColumns FilterColumns::missing(const FilterColumns& wanted) const {
    FilterColumns out;
    for (auto flag : kFilterColumnFlags) out.*flag = wanted.*flag && !(this->*flag);
    return out;
}

// Compares with a default-constructed set instead of walking the list of flags.
bool FilterColumns::any() const { return !(*this == FilterColumns{}); }

FilterColumns& FilterColumns::operator|=(const FilterColumns& other) {
    for (auto flag : kFilterColumnFlags) this->*flag = this->*flag || other.*flag;
    return *this;
}

namespace {

// The text columns of a filter row after id and uid, each with the member
// it is read into, in the order they are selected.
struct FilterTextColumn {
    // Several columns may share one flag: `from` selects both the name and the address.
    bool FilterColumns::*wanted;
    // With its comma in front, the name can be appended straight after "messages.id, uid" or after
    // another column.
    Sql name;  // with the comma before it
    std::optional<std::string> MessageRecord::*member;
};
// The query builder and the row reader both walk this table with the same test, which keeps the
// selected columns and the reads in step. Reordering entries is harmless for that reason, while
// reordering only one of the two loops would not be.
const FilterTextColumn kFilterTextColumns[] = {
    {&FilterColumns::from, ", from_name", &MessageRecord::from_name},
    {&FilterColumns::from, ", from_email", &MessageRecord::from_email},
    {&FilterColumns::to, ", to_addresses", &MessageRecord::to_addresses},
    {&FilterColumns::cc, ", cc_addresses", &MessageRecord::cc_addresses},
    {&FilterColumns::subject, ", subject", &MessageRecord::subject},
    {&FilterColumns::message_id, ", message_id", &MessageRecord::message_id},
    {&FilterColumns::in_reply_to, ", in_reply_to", &MessageRecord::in_reply_to},
    {&FilterColumns::references, ", references_header", &MessageRecord::references_header},
    {&FilterColumns::list_id, ", list_id", &MessageRecord::list_id},
    {&FilterColumns::list_unsubscribe, ", list_unsubscribe", &MessageRecord::list_unsubscribe},
    {&FilterColumns::delivered_to, ", delivered_to", &MessageRecord::delivered_to},
    {&FilterColumns::auth_results, ", auth_results", &MessageRecord::auth_results},
    {&FilterColumns::return_path, ", return_path", &MessageRecord::return_path},
};

// The query of a filter row with only the columns asked for; the bodies'
// table is joined only for the location.
Sql filter_row_query(const FilterColumns& columns) {
    // For subject alone the text becomes "SELECT messages.id, uid, subject FROM messages WHERE
    // messages.id = ?1". Equal sets of flags give equal texts, so the statement cache can serve
    // them again.
    Sql sql = "SELECT messages.id, uid";
    for (const FilterTextColumn& c : kFilterTextColumns)
        if (columns.*c.wanted) sql = sql + c.name;
    // The location comes after the text columns, where read_filter_row expects it. The LEFT JOIN
    // still yields a row for a message whose body is not stored.
    if (columns.location) return sql + ", mbox_offset, mbox_length FROM " LW_MESSAGE_SOURCE " WHERE messages.id = ?1";
    return sql + " FROM messages WHERE messages.id = ?1";
}

// `columns` must be the set the statement was built from, or the reads shift. Members that were
// not asked for stay empty, so an empty member can mean either NULL or not requested.
Result<std::optional<MessageRecord>> read_filter_row(sqlite::Statement& s, std::string_view id,
                                                     const FilterColumns& columns) {
    // Ready again also after a failed step of the id before.
    s.reset();
    s.bind(1, id);
    LW_TRY(bool row, s.step());
    if (!row) {
        // An id without a row is a success with an empty optional, not an error.
        s.reset();
        return std::optional<MessageRecord>();
    }
    RowReader r(s);
    MessageRecord m;
    m.id = r.next<std::string>();
    m.uid = r.next<std::optional<std::int64_t>>();
    for (const FilterTextColumn& c : kFilterTextColumns)
        if (columns.*c.wanted) m.*c.member = r.next<std::optional<std::string>>();
    if (columns.location) {
        m.mbox_offset = r.next<std::optional<std::int64_t>>();
        m.mbox_length = r.next<std::optional<std::int64_t>>();
    }
    LW_TRY_VOID(r.finish());
    // Everything has been copied into the record by now. Resetting ends the statement's read, so
    // that it is not left standing on a row until the next id.
    s.reset();
    return std::optional<MessageRecord>(std::move(m));
}

}  // namespace

Result<std::optional<MessageRecord>> Database::get_filter_fields(std::string_view id) {
    return get_filter_fields(id, FilterColumns::all());
}

Result<std::optional<MessageRecord>> Database::get_filter_fields(std::string_view id, const FilterColumns& columns) {
    LW_TRY(auto s, connection_.prepare_cached(filter_row_query(columns)));
    return read_filter_row(s, id, columns);
}

// Calls `each` once per id, in the order of `ids`, also when something fails: errors reach the
// caller only through the result passed along. A transaction begun here is still open while `each`
// runs, so writes it makes on this connection fall inside it.
void Database::read_filter_rows(std::span<const std::string> ids, const FilterColumns& columns,
                                const std::function<void(size_t, Result<std::optional<MessageRecord>>&)>& each) {
    // A manual run reads thousands of rows one id at a time: in one read
    // transaction, the statements take the database's locks once.
    auto transaction = begin_unless_open(connection_);
    auto s = connection_.prepare_cached(filter_row_query(columns));
    for (size_t i = 0; i < ids.size(); ++i) {
        // A failed begin or prepare is reported for every id, the begin first if both failed. An
        // error in reading one row concerns that id alone, and the loop goes on.
        Result<std::optional<MessageRecord>> row = !transaction.ok() ? Result<std::optional<MessageRecord>>(transaction.error())
                                                   : !s.ok()          ? Result<std::optional<MessageRecord>>(s.error())
                                                                      : read_filter_row(*s, ids[i], columns);
        each(i, row);
    }
    // Every row has been handed out by now, so the outcome of the commit is not passed on.
    if (transaction.ok()) (void)commit_if_begun(*transaction);
}

// Loads the whole table into memory, in no promised order.
Result<std::vector<MessageRecord>> Database::get_all_messages() {
    LW_TRY(auto s, connection_.prepare("SELECT " LW_MESSAGE_COLUMNS " FROM " LW_MESSAGE_SOURCE));
    return message_rows::read_all(s);
}

namespace {

// The last index of the run of close UIDs that begins at `first` (`uids`
// ascending). A run ends where the next UID is far off: reading the rows
// between two runs would cost more than a statement of its own.
std::size_t run_end(std::span<const std::int64_t> uids, std::size_t first) {
    // The limit applies between neighbours, not to the length of the run. From UIDs 1, 2, 66 and
    // 131 the distances are 1, 64 and 65, so 1 to 66 form one run and 131 starts the next.
    constexpr std::int64_t kGap = 64;
    // `first` must be a valid index; a UID with no close successor is a run of its own.
    std::size_t last = first;
    while (last + 1 < uids.size() && uids[last + 1] - uids[last] <= kGap) ++last;
    return last;
}

}  // namespace

// The UIDs must be ascending, for the runs as well as for the matching below. Rows come back in
// ascending UID order, and a UID without a row is simply absent, so the result can be shorter than
// `uids` and must not be paired with it by index.
Result<std::vector<MessageRecord>> Database::get_index_rows(std::string_view account_id, std::string_view mailbox_id,
                                                            std::span<const std::int64_t> uids) {
    LW_TRY(auto s, connection_.prepare_cached(
                       "SELECT id, account_id, mailbox_id, uid, from_name, from_email, to_addresses, cc_addresses, "
                       "subject, date, has_attachments, is_encrypted, is_signed, snippet, mbox_offset, mbox_length "
                       "FROM " LW_MESSAGE_SOURCE " "
                       "WHERE account_id = ?1 AND mailbox_id = ?2 AND uid BETWEEN ?3 AND ?4 ORDER BY uid"));
    std::vector<MessageRecord> out;
    out.reserve(uids.size());
    for (std::size_t first = 0; first < uids.size();) {
        const std::size_t last = run_end(uids, first);
        // The same statement serves each run; it has to be reset before new bounds can be bound.
        s.reset();
        s.bind_all(account_id, mailbox_id, uids[first], uids[last]);
        // Steps through the wanted UIDs alongside the rows. With 5 and 9 wanted and rows 5, 6 and
        // 9, row 5 is kept, row 6 moves the index on to 9 without a match, and row 9 is kept.
        std::size_t want = first;
        for (;;) {
            LW_TRY(bool row, s.step());
            if (!row) break;
            RowReader r(s);
            MessageRecord m;
            m.id = r.next<std::string>();
            m.account_id = r.next<std::string>();
            m.mailbox_id = r.next<std::string>();
            // The range condition excludes NULL, so the UID is present when it is dereferenced
            // below. Fields that are not selected, such as the Message-ID and the seen flag, keep
            // their constructed values.
            m.uid = r.next<std::optional<std::int64_t>>();
            m.from_name = r.next<std::optional<std::string>>();
            m.from_email = r.next<std::optional<std::string>>();
            m.to_addresses = r.next<std::optional<std::string>>();
            m.cc_addresses = r.next<std::optional<std::string>>();
            m.subject = r.next<std::optional<std::string>>();
            m.date = r.next<std::optional<std::string>>();
            m.has_attachments = r.next<bool>();
            m.is_encrypted = r.next<bool>();
            m.is_signed = r.next<bool>();
            m.snippet = r.next<std::optional<std::string>>();
            m.mbox_offset = r.next<std::optional<std::int64_t>>();
            m.mbox_length = r.next<std::optional<std::int64_t>>();
            LW_TRY_VOID(r.finish());
            // Rows between the wanted UIDs of the run are not kept.
            while (want <= last && uids[want] < *m.uid) ++want;
            // The index stays on a match and moves on with the next higher row, so a UID listed
            // twice in `uids` still yields its row once.
            if (want <= last && uids[want] == *m.uid) out.push_back(std::move(m));
        }
        first = last + 1;
    }
    return out;
}

// Collects opened texts and attachment names by message id, over the same runs as get_index_rows.
// Here the rows lying between wanted UIDs are kept too, so the result may hold ids nobody asked
// for: look entries up by id and do not iterate to learn which messages were meant.
Result<IndexExtras> Database::get_index_extras(std::string_view account_id, std::string_view mailbox_id,
                                              std::span<const std::int64_t> uids) {
    LW_TRY(auto texts, connection_.prepare_cached(
                           "SELECT opened_texts.message_id, opened_texts.body, opened_texts.attachments "
                           "FROM messages JOIN opened_texts ON opened_texts.message_id = messages.id "
                           "WHERE messages.account_id = ?1 AND messages.mailbox_id = ?2 "
                           "AND messages.uid BETWEEN ?3 AND ?4"));
    LW_TRY(auto names, connection_.prepare_cached(
                           "SELECT attachments.message_id, attachments.filename "
                           "FROM messages JOIN attachments ON attachments.message_id = messages.id "
                           "WHERE messages.account_id = ?1 AND messages.mailbox_id = ?2 "
                           "AND messages.uid BETWEEN ?3 AND ?4 ORDER BY attachments.message_id, attachments.filename"));
    IndexExtras out;
    for (std::size_t first = 0; first < uids.size();) {
        const std::size_t last = run_end(uids, first);
        texts.reset();
        texts.bind_all(account_id, mailbox_id, uids[first], uids[last]);
        for (;;) {
            LW_TRY(bool row, texts.step());
            if (!row) break;
            RowReader r(texts);
            auto id = r.next<std::string>();
            OpenedText text;
            text.body = r.next<std::string>();
            text.attachments = r.next<std::string>();
            LW_TRY_VOID(r.finish());
            out.opened.insert_or_assign(std::move(id), std::move(text));
        }
        names.reset();
        names.bind_all(account_id, mailbox_id, uids[first], uids[last]);
        for (;;) {
            LW_TRY(bool row, names.step());
            if (!row) break;
            RowReader r(names);
            auto id = r.next<std::string>();
            auto name = r.next<std::string>();
            LW_TRY_VOID(r.finish());
            // The runs do not overlap, so no attachment is added twice. Names are in filename
            // order within a message, and a message without attachments gets no entry.
            out.attachment_names[std::move(id)].push_back(std::move(name));
        }
        first = last + 1;
    }
    return out;
}

Result<std::vector<MessageRecord>> Database::page_messages(std::string_view mailbox_id, std::uint32_t offset,
                                                           std::uint32_t limit) {
    // Deep in a mailbox, through the order kept with the connection while
    // no change could have moved its rows (page_order.hpp).
    if (offset >= PageOrders::kDeepOffset && limit > 0 && page_orders_) {
        // The kept order is only a shortcut: when it gives no page, the query below answers
        // instead.
        if (auto page = deep_page(connection_, *page_orders_, mailbox_id, offset, limit)) return std::move(*page);
    }
    // The page's rows are picked in idx_messages_mailbox_date alone, walked
    // backwards (the rows the offset skips are never read from the table),
    // then read. Rows of one date come newest stored first.
    LW_TRY(auto s, connection_.prepare_cached(
                       "SELECT " LW_MESSAGE_COLUMNS " FROM " LW_MESSAGE_SOURCE " WHERE messages.rowid IN (SELECT rowid FROM messages "
                       "INDEXED BY idx_messages_mailbox_date WHERE mailbox_id = ?1 "
                       "ORDER BY date_timestamp DESC, rowid DESC LIMIT ?2 OFFSET ?3) "
                       "ORDER BY date_timestamp DESC, messages.rowid DESC"));
    // The limit is ?2 and the offset ?3, the reverse of the function's parameters. Limit 50 with
    // offset 100 passes over the 100 newest rows and returns up to 50. IN does not carry the inner
    // order outward, hence the second ORDER BY; and because of INDEXED BY the statement cannot be
    // prepared if that index is missing.
    s.bind_all(mailbox_id, limit, offset);
    return message_rows::read_all(s);
}

Result<std::vector<AttachmentRecord>> Database::get_attachments(std::string_view message_id) {
    // A message without attachments and an id that does not exist both give an empty list.
    LW_TRY(auto s, connection_.prepare_cached("SELECT id, message_id, filename, content_type, content_id, size, file_path, "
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

Result<std::vector<std::int64_t>> Database::get_mailbox_uids(std::string_view mailbox_id) {
    // A mailbox id begins with its account's id: with both, the UIDs come
    // from the (account, mailbox, uid) index alone, in ascending order,
    // without reading the rows of a large mailbox.
    const auto colon = mailbox_id.find(':');
    // Without a colon no account id can be split off, so the search goes by the mailbox alone;
    // this query asks for no order.
    if (colon == std::string_view::npos) {
        LW_TRY(auto s, connection_.prepare_cached("SELECT uid FROM messages WHERE mailbox_id = ?1 AND uid IS NOT NULL"));
        s.bind(1, mailbox_id);
        return read_integers(s);
    }
    LW_TRY(auto s, connection_.prepare_cached("SELECT uid FROM messages WHERE account_id = ?1 AND mailbox_id = ?2 "
                                              "AND uid IS NOT NULL ORDER BY uid"));
    // Only the part before the first colon is the account: "acc:INBOX" binds "acc" as ?1 and the
    // full "acc:INBOX" as ?2.
    s.bind_all(mailbox_id.substr(0, colon), mailbox_id);
    return read_integers(s);
}

Result<std::vector<std::int64_t>> Database::unread_uids(std::string_view mailbox_id) {
    // Messages marked deleted are left out, as in count_messages and mark_mailbox_read. Unread
    // rows without a UID count there but cannot be listed here.
    LW_TRY(auto s, connection_.prepare("SELECT uid FROM messages WHERE mailbox_id = ?1 AND seen = 0 AND deleted = 0 "
                                       "AND uid IS NOT NULL ORDER BY uid ASC"));
    s.bind(1, mailbox_id);
    return read_integers(s);
}

Result<std::int64_t> Database::max_uid(std::string_view mailbox_id) {
    LW_TRY(auto max, connection_.query_value<std::optional<std::int64_t>>(
                         "SELECT MAX(uid) FROM messages WHERE mailbox_id = ?1", mailbox_id));
    // MAX over no rows still returns one row, holding NULL. The outer optional stands for a
    // missing row and the inner one for that NULL; both become 0.
    return max && *max ? **max : std::int64_t(0);
}

Result<MessageCounts> Database::count_messages(std::string_view mailbox_id) {
    // SUM over no rows is NULL whereas COUNT is 0, so COALESCE lets an empty mailbox read as two
    // zeros.
    LW_TRY(auto s, connection_.prepare("SELECT COUNT(*), COALESCE(SUM(CASE WHEN seen = 0 THEN 1 ELSE 0 END), 0) "
                                       "FROM messages WHERE mailbox_id = ?1 AND deleted = 0"));
    s.bind(1, mailbox_id);
    LW_TRY(bool row, s.step());
    if (!row) return MessageCounts{};
    LW_TRY(auto total, s.get<std::int64_t>(0));
    LW_TRY(auto unread, s.get<std::int64_t>(1));
    return MessageCounts{clamp_u32(total), clamp_u32(unread)};
}

Result<std::uint32_t> Database::count_messages_without_bodies(std::string_view mailbox_id) {
    // LW_WITHOUT_BODY fixes the numbers: the mailbox must be bound as ?1 and the account as ?2,
    // and a query's own parameters begin at ?3.
    LW_TRY(auto count, connection_.query_value<std::int64_t>("SELECT COUNT(*) FROM messages WHERE " LW_WITHOUT_BODY,
                                                             mailbox_id, account_of(mailbox_id)));
    return clamp_u32(count.value_or(0));
}

Result<bool> Database::has_messages_without_bodies(std::string_view mailbox_id) {
    // EXISTS stops at the first matching row, so this does less work than comparing the count with
    // zero when many bodies are waiting.
    LW_TRY(auto any, connection_.query_value<std::int64_t>("SELECT EXISTS (SELECT 1 FROM messages WHERE " LW_WITHOUT_BODY ")",
                                                           mailbox_id, account_of(mailbox_id)));
    return any.value_or(0) != 0;
}

// SQLite changes this number when another connection commits, but not for commits of this
// connection. BodylessCount therefore has to keep track of its own progress in recorded_.
Result<std::int64_t> Database::data_version() {
    LW_TRY(auto version, connection_.query_value<std::int64_t>("PRAGMA data_version"));
    if (!version) return Error("PRAGMA data_version gave no row");
    return *version;
}

Result<std::uint32_t> BodylessCount::now(Database& db) {
    LW_TRY(std::int64_t version, db.data_version());
    // While no other connection has committed, the last count is corrected instead of repeated:
    // 100 with 30 recorded gives 70, and 10 more recorded later give 60.
    if (version_ && *version_ == version) {
        // The comparison comes first because the numbers are unsigned: 5 minus 8 would wrap to a
        // huge count.
        count_ = recorded_ >= count_ ? 0 : count_ - std::uint32_t(recorded_);
        recorded_ = 0;
        return count_;
    }
    // Read before the walk: a commit of another connection between the
    // two shows in the next version, and the next count walks again.
    LW_TRY(count_, db.count_messages_without_bodies(mailbox_id_));
    // The version is remembered only after the count succeeded, so a failed count is tried again
    // on the next call. The recorded number is cleared because it must not be subtracted from a
    // fresh count.
    version_ = version;
    recorded_ = 0;
    return count_;
}

// Gives at most 2000 rows, highest UID first. A message leaves this set once its body is stored,
// so the offset counts only those still waiting: after a full first page has been stored, offset 0
// already gives the following messages and offset 2000 would pass over them.
Result<std::vector<PendingBody>> Database::messages_without_bodies(std::string_view mailbox_id, std::uint32_t offset) {
    // Called page after page on one connection by the body download.
    LW_TRY(auto s, connection_.prepare_cached("SELECT id, uid, from_email, date_timestamp, size, rowid, coalesce(has_attachments, 0) "
                                              "FROM messages WHERE "
                                              LW_WITHOUT_BODY " ORDER BY uid DESC LIMIT 2000 OFFSET ?3"));
    s.bind_all(mailbox_id, account_of(mailbox_id), offset);
    return pending_rows(s);
}

// Pages by UID instead of by position, so bodies stored in the meantime do not shift the pages.
// The bound is exclusive: after a page whose last row has UID 501, passing 501 continues with 500
// or the next lower one waiting.
Result<std::vector<PendingBody>> Database::messages_without_bodies_below(std::string_view mailbox_id,
                                                                         std::uint64_t below_uid) {
    LW_TRY(auto s, connection_.prepare_cached("SELECT id, uid, from_email, date_timestamp, size, rowid, coalesce(has_attachments, 0) "
                                              "FROM messages WHERE "
                                              LW_WITHOUT_BODY " AND uid < ?3 ORDER BY uid DESC LIMIT 2000"));
    s.bind_all(mailbox_id, account_of(mailbox_id), std::int64_t(below_uid));
    return pending_rows(s);
}

// The result is the position just past the furthest stored message: locations at offset 0 with
// length 500 and offset 500 with length 300 give 800.
Result<std::uint64_t> Database::stored_end(std::string_view mailbox_id) {
    LW_TRY(auto end, connection_.query_value<std::optional<std::int64_t>>(
                         "SELECT MAX(mbox_offset + mbox_length) FROM messages JOIN message_bodies "
                         "ON message_bodies.message_row = messages.rowid WHERE mailbox_id = ?1 AND mbox_length >= 0",
                         mailbox_id));
    // No row, a NULL maximum because nothing is stored, and a negative sum all count as position
    // 0.
    if (!end || !*end || **end < 0) return std::uint64_t(0);
    return std::uint64_t(**end);
}

// The pairs come by descending UID, not in the order of `message_ids`. Messages sharing a
// Message-ID each get a pair, and an id with no waiting message gets none.
Result<std::vector<std::pair<std::string, PendingBody>>> Database::pending_with_message_ids(
    std::string_view mailbox_id, std::span<const std::string_view> message_ids) {
    std::vector<std::pair<std::string, PendingBody>> out;
    if (message_ids.empty()) return out;
    // No index has the Message-ID: the rows waiting for a body are read
    // once and matched here.
    const std::set<std::string_view> wanted(message_ids.begin(), message_ids.end());
    LW_TRY(auto s, connection_.prepare_cached("SELECT id, uid, from_email, date_timestamp, size, rowid, coalesce(has_attachments, 0), "
                                              "message_id FROM messages WHERE " LW_WITHOUT_BODY
                                              " AND message_id IS NOT NULL ORDER BY uid DESC"));
    s.bind_all(mailbox_id, account_of(mailbox_id));
    for (;;) {
        LW_TRY(bool row, s.step());
        if (!row) return out;
        // Columns are numbered from 0, so 7 is the eighth, after those pending_row reads. It is
        // tested first so that a full PendingBody is built only for a match.
        LW_TRY(auto message_id, s.get<std::string>(7));
        if (!wanted.contains(message_id)) continue;
        LW_TRY(auto pending, pending_row(s));
        out.emplace_back(std::move(message_id), std::move(pending));
    }
}

// ---- writing ----

Result<void> Database::upsert_message(const MessageRecord& record) {
    // Row and location are written under one transaction, so a failure on the second does not
    // commit the first by itself. Inside a caller's transaction that decision is the caller's.
    LW_TRY(auto transaction, begin_unless_open(connection_));
    {
        LW_TRY(auto s, connection_.prepare_cached(message_rows::kUpsert));
        LW_TRY(auto at, connection_.prepare_cached(message_rows::kStoreLocation));
        LW_TRY_VOID(message_rows::write(s, at, record));
    }
    return commit_if_begun(transaction);
}

// Writes only the flags that have a value; the others stay as stored. An id without a row changes
// nothing and is still a success.
Result<void> Database::set_status(std::string_view id, const StatusChange& change) {
    struct Column {
        Sql assignment;
        // Refers to the caller's StatusChange without copying it, so the table is usable only
        // during this call.
        const std::optional<bool>& value;
    };
    const Column columns[] = {
        {"seen = ?", change.seen},           {"flagged = ?", change.flagged},     {"answered = ?", change.answered},
        {"deleted = ?", change.deleted},     {"forwarded = ?", change.forwarded}, {"redirected = ?", change.redirected},
    };
    // The two lists grow together, so the n-th value belongs to the n-th placeholder. Seen true
    // and flagged false give "seen = ?, flagged = ?" with the values true and false.
    std::vector<Sql> assignments;
    std::vector<bool> values;
    for (const auto& column : columns) {
        if (!column.value) continue;
        assignments.push_back(column.assignment);
        values.push_back(*column.value);
    }
    // With nothing to set, the row is left alone, including its updated_at.
    if (assignments.empty()) return {};
    // Added after the loop and without a placeholder, so the numbering of the values is not
    // disturbed.
    assignments.push_back("updated_at = CURRENT_TIMESTAMP");
    // A filter run sets the same columns of many rows: parsed once.
    LW_TRY(auto s, connection_.prepare_cached(Sql("UPDATE messages SET ") + Sql::join(assignments, ", ") +
                                              Sql(" WHERE id = ?")));
    // Parameters are numbered from 1, hence the increment before each use; the id takes the number
    // after the last flag.
    int index = 0;
    for (bool value : values) s.bind(++index, value);
    s.bind(++index, id);
    LW_TRY_VOID(s.run());
    return {};
}

Result<void> Database::update_priority(std::string_view id, std::int64_t priority) {
    LW_TRY(auto s, connection_.prepare_cached("UPDATE messages SET priority = ?1, updated_at = CURRENT_TIMESTAMP "
                                              "WHERE id = ?2"));
    s.bind_all(priority, id);
    LW_TRY_VOID(s.run());
    return {};
}

// All changes go into one transaction, and the first error returns before the commit. When the
// caller's transaction is already open, the changes made up to the error remain in it for the
// caller to settle.
Result<void> Database::apply_filter_changes(std::span<const FilterRowChange> changes) {
    if (changes.empty()) return {};
    LW_TRY(auto transaction, begin_unless_open(connection_));
    // Status and priority move no row in page order.
    OrderNeutral neutral(page_orders_.get());
    for (const FilterRowChange& change : changes) {
        // A change that carries only a priority passes through here without a statement, since
        // set_status returns early when no flag is given.
        LW_TRY_VOID(set_status(change.id, change.status));
        if (change.priority) LW_TRY_VOID(update_priority(change.id, *change.priority));
    }
    return commit_if_begun(transaction);
}

Result<std::size_t> Database::mark_mailbox_read(std::string_view mailbox_id) {
    // The condition on seen leaves the updated_at of messages already read untouched and makes the
    // returned number the count of messages that became read.
    LW_TRY(auto changed, connection_.execute("UPDATE messages SET seen = 1, updated_at = CURRENT_TIMESTAMP "
                                             "WHERE mailbox_id = ?1 AND seen = 0 AND deleted = 0",
                                             mailbox_id));
    return std::size_t(changed);
}

Result<void> Database::delete_message(std::string_view id) {
    LW_TRY(auto transaction, begin_unless_open(connection_));
    // An id that is not there deletes nothing and still succeeds.
    LW_TRY_VOID(connection_.execute("DELETE FROM messages WHERE id = ?1", id));
    return commit_if_begun(transaction);
}

Result<std::size_t> Database::delete_messages_for_mailbox(std::string_view mailbox_id) {
    LW_TRY(auto transaction, begin_unless_open(connection_));
    LW_TRY(auto changed, connection_.execute("DELETE FROM messages WHERE mailbox_id = ?1", mailbox_id));
    // The count is returned only once the commit has succeeded; inside a caller's transaction the
    // deletion is still pending at that point.
    LW_TRY_VOID(commit_if_begun(transaction));
    return std::size_t(changed);
}

}  // namespace lw::storage
