#include "storage/database/page_order.hpp"

#include "base/log.hpp"
#include "storage/database/message_rows.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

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

// The kept order of a mailbox, first in the list, current for `seen`.
MailboxOrder& order_for(PageOrders& orders, std::string_view mailbox_id, Seen seen) {
    auto& kept = orders.mailboxes;
    auto it = std::find_if(kept.begin(), kept.end(), [&](const MailboxOrder& o) { return o.mailbox_id == mailbox_id; });
    if (it == kept.end()) {
        if (kept.size() >= PageOrders::kKept) kept.pop_back();
        kept.insert(kept.begin(), MailboxOrder{std::string(mailbox_id), seen.data_version, seen.schema_version});
    } else {
        std::rotate(kept.begin(), it, it + 1);
    }
    MailboxOrder& order = kept.front();
    if (order.data_version != seen.data_version || order.schema_version != seen.schema_version) {
        order.data_version = seen.data_version;
        order.schema_version = seen.schema_version;
        order.rowids.clear();
        order.complete = false;
        order.gathering = false;
    }
    return order;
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
    MailboxOrder& order = order_for(orders, mailbox_id, seen);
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
    LW_TRY(auto s, connection.prepare_cached("SELECT " LW_MESSAGE_COLUMNS " FROM messages WHERE rowid = ?1"));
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

// lw_order_changed(mailbox_id): called by the connection's temporary
// triggers for each row whose place in the order of its mailbox may have
// changed; drops that mailbox's kept order. Its user data is a weak
// reference to the connection's PageOrders. A change inside a transaction
// that is later rolled back drops the order too: it is read again.
void order_changed_function(sqlite3_context* context, int, sqlite3_value** args) {
    auto* watched = static_cast<std::weak_ptr<PageOrders>*>(sqlite3_user_data(context));
    if (auto orders = watched->lock()) {
        if (sqlite3_value_type(args[0]) != SQLITE_TEXT) {
            forget_orders(*orders);
        } else {
            const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
            const std::string_view mailbox_id(text, std::size_t(sqlite3_value_bytes(args[0])));
            std::erase_if(orders->mailboxes, [&](const MailboxOrder& o) { return o.mailbox_id == mailbox_id; });
        }
    }
    sqlite3_result_null(context);
}

void forget_watch(void* watched) { delete static_cast<std::weak_ptr<PageOrders>*>(watched); }

// Every change of `messages` that can move a row within a mailbox's order,
// into one or out of one. Rows that REPLACE removes fire the delete trigger
// only with recursive triggers on.
const Sql kWatchOwnChanges = R"sql(
PRAGMA recursive_triggers = ON;
CREATE TEMP TRIGGER IF NOT EXISTS lw_order_insert AFTER INSERT ON main.messages
BEGIN SELECT lw_order_changed(NEW.mailbox_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS lw_order_delete AFTER DELETE ON main.messages
BEGIN SELECT lw_order_changed(OLD.mailbox_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS lw_order_update AFTER UPDATE ON main.messages
WHEN OLD.rowid IS NOT NEW.rowid OR OLD.mailbox_id IS NOT NEW.mailbox_id
    OR OLD.date_timestamp IS NOT NEW.date_timestamp
BEGIN SELECT lw_order_changed(OLD.mailbox_id); SELECT lw_order_changed(NEW.mailbox_id); END;
)sql";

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
    auto* watched = new std::weak_ptr<PageOrders>(orders);
    // Only the temporary triggers call it (SQLITE_DIRECTONLY keeps it out of
    // the file's own schema). SQLite frees the reference with the
    // connection or a later registration, also when this one fails.
    if (sqlite3_create_function_v2(connection.handle(), "lw_order_changed", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                   watched, order_changed_function, nullptr, nullptr, forget_watch) != SQLITE_OK)
        return Error(sqlite3_errmsg(connection.handle()));
    LW_TRY_VOID(connection.execute_batch(kWatchOwnChanges));
    orders->watching = true;
    return {};
}

void forget_orders(PageOrders& orders) { orders.mailboxes.clear(); }

}  // namespace lw::storage
