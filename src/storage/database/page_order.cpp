// sqlite3.h declares the pre-update hook only under this switch, which says
// the library was built with it (Debian's libsqlite3 is; a library without
// it fails the link rather than the hook failing quietly).
#define SQLITE_ENABLE_PREUPDATE_HOOK 1

#include "storage/database/page_order.hpp"

#include "base/log.hpp"
#include "storage/database/message_rows.hpp"

#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

namespace lw::storage {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::storage::database";

using sqlite::Sql;

// Walks idx_messages_mailbox_date backwards over the rows of mailbox ?1 that
// pass `terms`, in page order, and collects the rowid of each of the first
// ?3 + 1 into ?2. Only the last of them comes back as a row: stepping out
// for every row would cost several times the walk.
#define LW_ORDER_WALK(terms)                                                                               \
    "SELECT rowid FROM messages INDEXED BY idx_messages_mailbox_date WHERE mailbox_id = ?1 " terms        \
    " AND lw_collect(?2, rowid) ORDER BY date_timestamp DESC, rowid DESC LIMIT 1 OFFSET ?3"

// From the start of the mailbox.
const Sql kWalkAll = LW_ORDER_WALK("");
// After a row of date ?4 and rowid ?5: its own date first, then older
// dates, then the rows without a date.
const Sql kWalkSameDate = LW_ORDER_WALK("AND date_timestamp = ?4 AND rowid < ?5");
const Sql kWalkOlder = LW_ORDER_WALK("AND date_timestamp < ?4");
const Sql kWalkUndated = LW_ORDER_WALK("AND date_timestamp IS NULL");
// After a row without a date and rowid ?4.
const Sql kWalkUndatedAfter = LW_ORDER_WALK("AND date_timestamp IS NULL AND rowid < ?4");

#undef LW_ORDER_WALK

// Appends up to `wanted` rowids of one walk to `order`; returns how many.
Result<std::uint64_t> walk(sqlite::Connection& connection, const Sql& sql, MailboxOrder& order,
                           std::uint64_t wanted, std::initializer_list<std::int64_t> after) {
    LW_TRY(auto s, connection.prepare_cached(sql));
    const std::size_t before = order.rowids.size();
    s.bind(1, order.mailbox_id);
    s.bind_collector(2, order.rowids);
    s.bind(3, std::int64_t(std::min<std::uint64_t>(wanted, std::numeric_limits<std::int64_t>::max()) - 1));
    int index = 4;
    for (std::int64_t value : after) s.bind(index++, value);
    auto run = s.run();
    const std::uint64_t got = order.rowids.size() - before;
    if (!run.ok()) return std::move(run).error();
    if (got > wanted) return Error("The page order walk passed its limit");
    return got;
}

// Extends the order of a mailbox by up to `wanted` rows.
Result<void> extend(sqlite::Connection& connection, MailboxOrder& order, std::uint64_t wanted) {
    auto next = [&](const Sql& sql, std::initializer_list<std::int64_t> after) -> Result<bool> {
        LW_TRY(std::uint64_t got, walk(connection, sql, order, wanted, after));
        wanted -= got;
        return wanted == 0;
    };
    bool filled = false;
    if (order.rowids.empty()) {
        LW_TRY(filled, next(kWalkAll, {}));
    } else {
        const std::int64_t last = order.rowids.back();
        LW_TRY(auto date, connection.query_value<std::optional<std::int64_t>>(
                              "SELECT date_timestamp FROM messages WHERE rowid = ?1", last));
        if (!date) return Error("The last row of the page order is gone");
        if (*date) {
            LW_TRY(filled, next(kWalkSameDate, {**date, last}));
            if (!filled) {
                LW_TRY(filled, next(kWalkOlder, {**date}));
            }
            if (!filled) {
                LW_TRY(filled, next(kWalkUndated, {}));
            }
        } else {
            LW_TRY(filled, next(kWalkUndatedAfter, {last}));
        }
    }
    if (!filled) order.complete = true;
    return {};
}

// What a read of the connection sees of the file: the order of a mailbox
// read under other values is not to be trusted.
struct Seen {
    std::int64_t data_version = 0;
    std::int64_t schema_version = 0;
};

Result<std::int64_t> pragma_value(sqlite::Connection& connection, const Sql& sql) {
    LW_TRY(auto s, connection.prepare_cached(sql));
    LW_TRY(bool row, s.step());
    if (!row) return Error::format("{} gave no row", sql.text());
    LW_TRY(auto value, s.get<std::int64_t>(0));
    s.reset();
    return value;
}

// The generation of a mailbox plus the file-wide one (kept under the empty
// mailbox id): both only grow, so the sum changes whenever either does. A
// real mailbox named "" only bumps every mailbox with its own.
// The second column is the mailbox's own part.
const Sql kGeneration =
    "SELECT COALESCE(SUM(generation), 0), COALESCE(SUM(CASE WHEN mailbox_id = ?1 THEN generation END), 0) "
    "FROM page_generations WHERE mailbox_id IN (?1, '')";
const Sql kBump =
    "INSERT INTO page_generations (mailbox_id, generation) VALUES (?1, 1) "
    "ON CONFLICT(mailbox_id) DO UPDATE SET generation = generation + 1 RETURNING generation";
// A NULL row marks a generation that cannot be followed.
const Sql kLogChange = "INSERT OR IGNORE INTO page_changes (mailbox_id, generation, row) VALUES (?1, ?2, ?3)";
const Sql kPruneChanges = "DELETE FROM page_changes WHERE mailbox_id = ?1 AND generation <= ?2";
const Sql kChanges =
    "SELECT generation, row FROM page_changes WHERE mailbox_id = ?1 AND generation > ?2 AND generation <= ?3 "
    "ORDER BY generation";
constexpr std::string_view kEveryMailbox = "";

struct Generation {
    std::int64_t total = 0;  // the mailbox's plus the file-wide one
    std::int64_t own = 0;
};

Result<Generation> generation_of(sqlite::Connection& connection, std::string_view mailbox_id) {
    LW_TRY(auto s, connection.prepare_cached(kGeneration));
    s.bind(1, mailbox_id);
    LW_TRY(bool row, s.step());
    if (!row) return Error("The page generation query gave no row");
    Generation generation;
    LW_TRY(generation.total, s.get<std::int64_t>(0));
    LW_TRY(generation.own, s.get<std::int64_t>(1));
    s.reset();
    return generation;
}

// Files whose generations a commit of this process left behind.
std::atomic<bool> any_distrusted{false};
std::mutex distrusted_mutex;
std::vector<FileIdentity> distrusted;

void distrust(const FileIdentity& file) {
    std::lock_guard guard(distrusted_mutex);
    if (std::find(distrusted.begin(), distrusted.end(), file) == distrusted.end()) distrusted.push_back(file);
    any_distrusted.store(true);
}

void reset(MailboxOrder& order, Seen seen, Generation generation) {
    order.data_version = seen.data_version;
    order.schema_version = seen.schema_version;
    order.generation = generation.total;
    order.own_generation = generation.own;
    order.rowids.clear();
    order.complete = false;
    order.gathering = false;
}

// Where a row sits in page order.
struct Place {
    std::optional<std::int64_t> date;
    std::int64_t rowid = 0;
};

// Whether `a` comes before `b` in page order.
bool before(const Place& a, const Place& b) {
    if (a.date.has_value() != b.date.has_value()) return a.date.has_value();
    if (a.date && *a.date != *b.date) return *a.date > *b.date;
    return a.rowid > b.rowid;
}

// Follows in the kept order the rows that the mailbox's generations after
// the order's up to `to` logged: each comes out, and goes back in where it
// now belongs if it is in the mailbox now. False when a generation in
// between cannot be followed or is no longer logged: the order is then to
// be read again.
Result<bool> replay(sqlite::Connection& connection, MailboxOrder& order, std::int64_t to) {
    if (order.mailbox_id.empty() || to <= order.own_generation) return false;
    std::vector<std::int64_t> rows;
    {
        LW_TRY(auto s, connection.prepare_cached(kChanges));
        s.bind(1, order.mailbox_id);
        s.bind(2, order.own_generation);
        s.bind(3, to);
        std::int64_t generations = 0;
        std::int64_t last = order.own_generation;
        for (;;) {
            LW_TRY(bool more, s.step());
            if (!more) break;
            LW_TRY(auto generation, s.get<std::int64_t>(0));
            LW_TRY(auto row, s.get<std::optional<std::int64_t>>(1));
            if (!row) {
                s.reset();
                return false;
            }
            if (generation != last) {
                ++generations;
                last = generation;
            }
            rows.push_back(*row);
        }
        s.reset();
        if (generations != to - order.own_generation) return false;
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());

    auto& kept = order.rowids;
    if (rows.size() <= 8) {
        for (std::int64_t row : rows) {
            auto at = std::find(kept.begin(), kept.end(), row);
            if (at != kept.end()) kept.erase(at);
        }
    } else {
        std::erase_if(kept, [&](std::int64_t row) { return std::binary_search(rows.begin(), rows.end(), row); });
    }

    LW_TRY(auto current, connection.prepare_cached("SELECT mailbox_id, date_timestamp FROM messages WHERE rowid = ?1"));
    LW_TRY(auto date_of, connection.prepare_cached("SELECT date_timestamp FROM messages WHERE rowid = ?1"));
    for (std::int64_t row : rows) {
        current.reset();
        current.bind(1, row);
        LW_TRY(bool found, current.step());
        if (!found) continue;  // gone
        LW_TRY(auto mailbox, current.get<std::optional<std::string>>(0));
        if (mailbox != order.mailbox_id) continue;
        Place place{.date = std::nullopt, .rowid = row};
        LW_TRY(place.date, current.get<std::optional<std::int64_t>>(1));
        current.reset();
        std::size_t low = 0;
        std::size_t high = kept.size();
        while (low < high) {
            const std::size_t mid = low + (high - low) / 2;
            date_of.reset();
            date_of.bind(1, kept[mid]);
            LW_TRY(bool there, date_of.step());
            if (!there) return Error("A row of the page order is gone");
            Place probe{.date = std::nullopt, .rowid = kept[mid]};
            LW_TRY(probe.date, date_of.get<std::optional<std::int64_t>>(0));
            if (before(probe, place))
                low = mid + 1;
            else
                high = mid;
        }
        date_of.reset();
        // Past the end of a part of the order: it stays a prefix.
        if (low == kept.size() && !order.complete) continue;
        kept.insert(kept.begin() + std::ptrdiff_t(low), row);
    }
    current.reset();
    return true;
}

// The kept order of a mailbox, first in the list, current for `seen` (read
// in the same transaction).
Result<MailboxOrder*> order_for(sqlite::Connection& connection, PageOrders& orders, std::string_view mailbox_id,
                                Seen seen) {
    auto& kept = orders.mailboxes;
    auto it = std::find_if(kept.begin(), kept.end(), [&](const MailboxOrder& o) { return o.mailbox_id == mailbox_id; });
    bool fresh = false;
    if (it == kept.end()) {
        if (kept.size() >= PageOrders::kKept) kept.pop_back();
        MailboxOrder order;
        order.mailbox_id = std::string(mailbox_id);
        kept.insert(kept.begin(), std::move(order));
        fresh = true;
    } else {
        std::rotate(kept.begin(), it, it + 1);
    }
    MailboxOrder& order = kept.front();
    if (!fresh && order.schema_version == seen.schema_version) {
        // Nobody else committed: the hook saw every change of this connection.
        if (order.data_version == seen.data_version) return &order;
        if (generations_trusted(orders.file)) {
            LW_TRY(Generation generation, generation_of(connection, mailbox_id));
            if (generation.total == order.generation) {
                order.data_version = seen.data_version;
                return &order;
            }
            // Only the mailbox's own generation moved on: follow what it logged.
            if (generation.total - generation.own == order.generation - order.own_generation) {
                LW_TRY(bool followed, replay(connection, order, generation.own));
                if (followed) {
                    order.data_version = seen.data_version;
                    order.generation = generation.total;
                    order.own_generation = generation.own;
                    return &order;
                }
            }
            reset(order, seen, generation);
            return &order;
        }
    }
    LW_TRY(Generation generation, generation_of(connection, mailbox_id));
    reset(order, seen, generation);
    return &order;
}

// Nothing when the plain query is to read this page.
Result<std::optional<std::vector<MessageRecord>>> read_page(sqlite::Connection& connection, PageOrders& orders,
                                                            std::string_view mailbox_id, std::uint64_t offset,
                                                            std::uint64_t limit) {
    // Both are read inside the transaction, so they belong to the rows read.
    LW_TRY(auto tx, connection.begin());
    Seen seen;
    LW_TRY(seen.data_version, pragma_value(connection, "PRAGMA data_version"));
    LW_TRY(seen.schema_version, pragma_value(connection, "PRAGMA schema_version"));
    LW_TRY(MailboxOrder * found, order_for(connection, orders, mailbox_id, seen));
    MailboxOrder& order = *found;
    if (!order.gathering) {
        order.gathering = true;
        return std::optional<std::vector<MessageRecord>>();
    }

    const std::uint64_t end = offset > std::numeric_limits<std::uint64_t>::max() - limit
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : offset + limit;
    if (!order.complete && order.rowids.size() < end) LW_TRY_VOID(extend(connection, order, end - order.rowids.size()));

    std::vector<MessageRecord> page;
    const std::uint64_t stop = std::min<std::uint64_t>(end, order.rowids.size());
    if (offset < stop) page.reserve(stop - offset);
    LW_TRY(auto s, connection.prepare_cached("SELECT " LW_MESSAGE_COLUMNS " FROM " LW_MESSAGE_SOURCE " WHERE messages.rowid = ?1"));
    for (std::uint64_t i = offset; i < stop; ++i) {
        s.reset();
        s.bind(1, order.rowids[i]);
        LW_TRY(bool row, s.step());
        if (!row) return Error("A row of the page order is gone");
        LW_TRY(auto record, message_rows::read(s));
        page.push_back(std::move(record));
    }
    s.reset();
    LW_TRY_VOID(tx.commit());
    return std::optional<std::vector<MessageRecord>>(std::move(page));
}

// What the connection's hooks need: the orders to drop and the mailboxes to
// bump, and where the two columns that place a row in its mailbox's order
// sit in a row.
struct Watch {
    std::shared_ptr<PageOrders> orders;
    int mailbox_column = 0;
    int date_column = 0;
};

bool same_value(sqlite3_value* a, sqlite3_value* b) {
    const int type = sqlite3_value_type(a);
    if (type != sqlite3_value_type(b)) return false;
    switch (type) {
    case SQLITE_NULL: return true;
    case SQLITE_INTEGER: return sqlite3_value_int64(a) == sqlite3_value_int64(b);
    case SQLITE_FLOAT: return sqlite3_value_double(a) == sqlite3_value_double(b);
    default: {
        const int size = sqlite3_value_bytes(a);
        return size == sqlite3_value_bytes(b) && std::memcmp(sqlite3_value_blob(a), sqlite3_value_blob(b), size_t(size)) == 0;
    }
    }
}

// A row of every mailbox may have moved: drops every kept order, and the
// commit bumps the file-wide generation.
void moved_anywhere(PageOrders& orders) {
    forget_orders(orders);
    orders.moved_unknown = true;
}

// A row of the mailbox `value` names came, went or moved: drops its kept
// order and notes it with the rowids `rows` for the commit to bump and log.
// Every mailbox when the value could not be read or is not text.
void moved(PageOrders& orders, int read, sqlite3_value* value, std::initializer_list<std::int64_t> rows) {
    if (read != SQLITE_OK || value == nullptr || sqlite3_value_type(value) != SQLITE_TEXT) {
        moved_anywhere(orders);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    const std::string_view mailbox_id(text, std::size_t(sqlite3_value_bytes(value)));
    if (!orders.mailboxes.empty())
        std::erase_if(orders.mailboxes, [&](const MailboxOrder& o) { return o.mailbox_id == mailbox_id; });
    auto& noted = orders.moved;
    try {
        // A batch mostly stays in one mailbox: the last one noted comes first.
        auto it = !noted.empty() && noted.back().mailbox_id == mailbox_id
                      ? noted.end() - 1
                      : std::find_if(noted.begin(), noted.end(),
                                     [&](const PageOrders::Moved& m) { return m.mailbox_id == mailbox_id; });
        if (it == noted.end()) {
            noted.push_back(PageOrders::Moved{std::string(mailbox_id), {}, false});
            it = noted.end() - 1;
        }
        if (it->too_many) return;
        if (it->rows.size() + rows.size() > PageOrders::kLoggedRows) {
            it->too_many = true;
            std::vector<std::int64_t>().swap(it->rows);
            return;
        }
        it->rows.insert(it->rows.end(), rows.begin(), rows.end());
    } catch (const std::bad_alloc&) {
        // Nothing may leave a hook of SQLite; the file-wide bump needs no memory.
        moved_anywhere(orders);
    }
}

// Called by SQLite before each row this connection inserts, deletes or
// changes, including rows that REPLACE removes (the hook also keeps SQLite
// from emptying a table without visiting its rows). A row dropped in a
// transaction that is rolled back later drops the order all the same: it is
// only read again.
void on_row_change(void* arg, sqlite3* db, int op, const char* database, const char* table, sqlite3_int64 old_rowid,
                   sqlite3_int64 new_rowid) {
    if (std::strcmp(database, "main") != 0 || std::strcmp(table, "messages") != 0) return;
    const auto* watch = static_cast<const Watch*>(arg);
    PageOrders* orders = watch->orders.get();
    sqlite3_value* old_mailbox = nullptr;
    sqlite3_value* new_mailbox = nullptr;
    switch (op) {
    case SQLITE_INSERT: {
        const int read = sqlite3_preupdate_new(db, watch->mailbox_column, &new_mailbox);
        moved(*orders, read, new_mailbox, {new_rowid});
        break;
    }
    case SQLITE_DELETE: {
        const int read = sqlite3_preupdate_old(db, watch->mailbox_column, &old_mailbox);
        moved(*orders, read, old_mailbox, {old_rowid});
        break;
    }
    case SQLITE_UPDATE: {
        if (orders->order_neutral) return;
        // A flag change leaves the row where it was.
        sqlite3_value* old_date = nullptr;
        sqlite3_value* new_date = nullptr;
        const int read_old = sqlite3_preupdate_old(db, watch->mailbox_column, &old_mailbox);
        const int read_new = sqlite3_preupdate_new(db, watch->mailbox_column, &new_mailbox);
        const bool dates_read = sqlite3_preupdate_old(db, watch->date_column, &old_date) == SQLITE_OK &&
                                sqlite3_preupdate_new(db, watch->date_column, &new_date) == SQLITE_OK;
        if (read_old == SQLITE_OK && read_new == SQLITE_OK && dates_read && old_rowid == new_rowid &&
            same_value(old_mailbox, new_mailbox) && same_value(old_date, new_date))
            return;
        moved(*orders, read_old, old_mailbox, {old_rowid, new_rowid});
        moved(*orders, read_new, new_mailbox, {old_rowid, new_rowid});
        break;
    }
    default: moved_anywhere(*orders);
    }
}

// Called by SQLite as any transaction of the connection commits, after the
// before-commit step (bump_generations) ran, if it ran. Moved rows still
// noted here were changed outside a transaction of ours: their commit
// cannot carry the bump any more, so the file's generations are no longer
// trusted in this process.
int on_commit(void* arg) {
    auto& orders = *static_cast<const Watch*>(arg)->orders;
    if (orders.moved.empty() && !orders.moved_unknown) return 0;
    distrust(orders.file);
    LW_ERROR("Rows of {} moved outside a transaction: deep header pages of this file are read by the plain "
             "query after every change from now on",
             orders.moved_unknown || orders.moved.empty() ? std::string("some mailbox")
                                                          : orders.moved.front().mailbox_id);
    orders.moved.clear();
    orders.moved_unknown = false;
    return 0;  // the commit goes ahead
}

// Called by SQLite as a transaction of the connection rolls back: what it
// moved is gone with it.
void on_rollback(void* arg) {
    auto& orders = *static_cast<const Watch*>(arg)->orders;
    orders.moved.clear();
    orders.moved_unknown = false;
}

// The before-commit step: bumps the generation of every mailbox the
// transaction moved a row of, inside the transaction, and logs the rows
// under the new generation.
Result<void> bump_generations(sqlite::Connection& connection, PageOrders& orders) {
    if (orders.moved.empty() && !orders.moved_unknown) return {};
    LW_TRY(auto bump, connection.prepare_cached(kBump));
    LW_TRY(auto log, connection.prepare_cached(kLogChange));
    LW_TRY(auto prune, connection.prepare_cached(kPruneChanges));
    auto next_generation = [&](std::string_view mailbox_id) -> Result<std::int64_t> {
        bump.bind(1, mailbox_id);
        LW_TRY(bool row, bump.step());
        if (!row) return Error("The page generation bump gave no row");
        LW_TRY(auto generation, bump.get<std::int64_t>(0));
        LW_TRY_VOID(bump.run());  // to its end: the row is written
        return generation;
    };
    for (const PageOrders::Moved& m : orders.moved) {
        LW_TRY(std::int64_t generation, next_generation(m.mailbox_id));
        log.bind(1, m.mailbox_id);
        log.bind(2, generation);
        if (m.too_many) {
            log.bind(3, std::nullopt);
            LW_TRY_VOID(log.run());
        }
        for (std::int64_t row : m.rows) {
            log.bind(3, row);
            LW_TRY_VOID(log.run());
        }
        prune.bind(1, m.mailbox_id);
        prune.bind(2, generation - PageOrders::kLoggedGenerations);
        LW_TRY_VOID(prune.run());
    }
    if (orders.moved_unknown) {
        LW_TRY(std::int64_t everywhere, next_generation(kEveryMailbox));
        (void)everywhere;
    }
    orders.moved.clear();
    orders.moved_unknown = false;
    return {};
}

void forget_watch(void* watch) { delete static_cast<Watch*>(watch); }

// A function that does nothing: SQLite has no slot for a hook's data that
// it frees with the connection, but it frees a function's.
void keep_watch_function(sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_null(context); }

Result<int> column_of(sqlite::Connection& connection, const char* name) {
    LW_TRY(auto column, connection.query_value<std::int64_t>(
                            "SELECT cid FROM pragma_table_info('messages') WHERE name = ?1", std::string_view(name)));
    if (!column) return Error::format("messages has no column {}", name);
    return int(*column);
}

}  // namespace

std::optional<std::vector<MessageRecord>> deep_page(sqlite::Connection& connection, PageOrders& orders,
                                                    std::string_view mailbox_id, std::uint64_t offset,
                                                    std::uint64_t limit) {
    if (offset < PageOrders::kDeepOffset || limit == 0 || !orders.watching || connection.in_transaction())
        return std::nullopt;
    auto page = read_page(connection, orders, mailbox_id, offset, limit);
    if (!page.ok()) {
        // Whatever went wrong, the kept order is not to be trusted.
        LW_WARN("Reading a deep page of {} by the plain query instead: {}", mailbox_id, page.error().full());
        std::erase_if(orders.mailboxes, [&](const MailboxOrder& o) { return o.mailbox_id == mailbox_id; });
        return std::nullopt;
    }
    return std::move(page).value();
}

Result<void> watch_own_changes(sqlite::Connection& connection, const std::shared_ptr<PageOrders>& orders) {
    LW_TRY(int mailbox_column, column_of(connection, "mailbox_id"));
    LW_TRY(int date_column, column_of(connection, "date_timestamp"));
    struct stat st {};
    if (::stat(connection.path().c_str(), &st) != 0)
        return Error::format("Could not look at {}: {}", connection.path().string(), std::strerror(errno));
    orders->file = FileIdentity{st.st_dev, st.st_ino};
    auto* watch = new Watch{orders, mailbox_column, date_column};
    // SQLite frees the watch with the connection, or at once when this fails.
    if (sqlite3_create_function_v2(connection.handle(), "lw_page_order_watch", 0, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                   watch, keep_watch_function, nullptr, nullptr, forget_watch) != SQLITE_OK)
        return Error(sqlite3_errmsg(connection.handle()));
    sqlite3_preupdate_hook(connection.handle(), on_row_change, watch);
    sqlite3_commit_hook(connection.handle(), on_commit, watch);
    sqlite3_rollback_hook(connection.handle(), on_rollback, watch);
    connection.set_before_commit(
        [orders](sqlite::Connection& c) -> Result<void> { return bump_generations(c, *orders); });
    orders->watching = true;
    return {};
}

bool generations_trusted(const FileIdentity& file) {
    if (!any_distrusted.load()) return true;
    std::lock_guard guard(distrusted_mutex);
    return std::find(distrusted.begin(), distrusted.end(), file) == distrusted.end();
}

void forget_orders(PageOrders& orders) { orders.mailboxes.clear(); }

}  // namespace lw::storage
