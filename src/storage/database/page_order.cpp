#include "storage/database/page_order.hpp"

#include "base/log.hpp"
#include "storage/database/message_rows.hpp"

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

// The kept order of a mailbox, first in the list, read at `version`.
MailboxOrder& order_for(PageOrders& orders, std::string_view mailbox_id, std::uint32_t version) {
    auto& kept = orders.mailboxes;
    auto it = std::find_if(kept.begin(), kept.end(), [&](const MailboxOrder& o) { return o.mailbox_id == mailbox_id; });
    if (it == kept.end()) {
        if (kept.size() >= PageOrders::kKept) kept.pop_back();
        kept.insert(kept.begin(), MailboxOrder{std::string(mailbox_id), version, {}, false, false});
    } else {
        std::rotate(kept.begin(), it, it + 1);
    }
    MailboxOrder& order = kept.front();
    if (order.data_version != version) {
        order.data_version = version;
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
    // The version is only current once the read has begun.
    LW_TRY(auto tx, connection.begin());
    LW_TRY_VOID(connection.query_value<std::int64_t>("PRAGMA schema_version"));
    MailboxOrder& order = order_for(orders, mailbox_id, connection.data_version());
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

}  // namespace

std::optional<std::vector<MessageRecord>> deep_page(sqlite::Connection& connection, PageOrders& orders,
                                                    std::string_view mailbox_id, std::uint64_t offset,
                                                    std::uint64_t limit) {
    if (offset < PageOrders::kDeepOffset || limit == 0 || connection.in_transaction()) return std::nullopt;
    auto page = read_page(connection, orders, mailbox_id, offset, limit);
    if (!page.ok()) {
        // Whatever went wrong, the kept order is not to be trusted.
        LW_WARN("Reading a deep page of {} by the plain query instead: {}", mailbox_id, page.error().full());
        std::erase_if(orders.mailboxes, [&](const MailboxOrder& o) { return o.mailbox_id == mailbox_id; });
        return std::nullopt;
    }
    return std::move(page).value();
}

}  // namespace lw::storage
