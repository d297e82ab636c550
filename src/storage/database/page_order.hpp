// Deep header pages without walking to their offset (Database::page_messages).
//
// SQLite finds the row at OFFSET n by stepping through n index entries:
// several milliseconds per page deep in a mailbox of 100,000 messages. A
// connection therefore keeps, for the few mailboxes it paged last, the
// rowids of the mailbox in page order as far as a page has reached
// (MailboxOrder). While the order is known to be current a page is read row
// by row by rowid, and a page beyond the kept part extends it from its last
// row with a range seek in the index, not from the start.
//
// The order stays current while nothing could have moved a row of that
// mailbox. The connection's own changes are seen through SQLite's pre-update
// hook on the connection (watch_own_changes): only a row of that mailbox
// coming, going or changing its date or rowid drops the order; a flag change
// or a new row in another mailbox keeps it. Other connections' and
// processes' commits show only as a new PRAGMA data_version, which says that
// something changed and not what; for them the file keeps a generation per
// mailbox (table page_generations, a missing row being 0). The same hook
// notes the mailboxes whose rows an open transaction moves, and the
// transaction's commit (Transaction::commit) bumps their generations inside
// it. A connection that sees a new data_version keeps an order whose
// mailbox's generation is still the one it was read under. A change of the
// schema (schema_version; VACUUM, which renumbers rowids, bumps it too)
// drops every order.
// The same commit writes, under the new generation, the rowids the
// transaction made come, go or move in that mailbox (table page_changes,
// the last kLoggedGenerations generations of each mailbox), or marks the
// generation as one that cannot be followed when there were more than
// kLoggedRows (a sync window, a mailbox emptied or renamed). A reader whose
// mailbox's generation moved on by followable generations only takes each
// logged row out of its kept order and puts it back where it now belongs:
// new mail arriving while the user pages deep keeps the order.
// A change that moves rows outside such a transaction (autocommit, or a
// COMMIT not made through Transaction) cannot be bumped with its rows: the
// connection's commit hook then marks the file's generations untrusted in
// this process, which falls back to dropping every order on any new
// data_version, and logs an error. Every write path of Database that can
// move a row therefore runs in a transaction.
// The first deep page after a drop is read by the plain query (gathering
// the order costs about twice its walk, a loss while a sync moves rows of the
// mailbox between every two pages); a second one at the same generation
// gathers the order as far as it reaches.
#pragma once

#include "storage/database/database.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::storage {

// The first rows of one mailbox in page order: date_timestamp descending,
// rows without a date last, rowid descending among equal dates.
struct MailboxOrder {
    std::string mailbox_id;
    // What the connection read when the order was read: PRAGMA
    // data_version and schema_version.
    std::int64_t data_version = 0;
    std::int64_t schema_version = 0;
    // The mailbox's generation (with the file-wide one) it was read under,
    // and the mailbox's own part of it.
    std::int64_t generation = 0;
    std::int64_t own_generation = 0;
    std::vector<std::int64_t> rowids;
    bool complete = false;  // rowids holds every row of the mailbox
    bool gathering = false; // a deep page was read at this version
};

struct PageOrders {
    // Pages before this offset are read by the plain query: its walk is short.
    static constexpr std::uint64_t kDeepOffset = 1000;
    // Mailboxes kept per connection; the one paged last comes first.
    static constexpr std::size_t kKept = 3;
    // A commit that moved more rows of a mailbox than this logs none.
    static constexpr std::size_t kLoggedRows = 64;
    // Generations of each mailbox whose rows stay logged.
    static constexpr std::int64_t kLoggedGenerations = 256;

    std::vector<MailboxOrder> mailboxes;
    // Set once watch_own_changes holds for the connection: without it no
    // order is kept.
    bool watching = false;

    // What the connection's open transaction moved, for its commit to bump:
    // these mailboxes, and every mailbox (the file-wide generation) when a
    // moved row's mailbox could not be read.
    struct Moved {
        std::string mailbox_id;
        std::vector<std::int64_t> rows;  // empty when too_many
        bool too_many = false;
    };
    std::vector<Moved> moved;
    bool moved_unknown = false;
    // Set while the connection runs only UPDATEs that leave every row's
    // mailbox, date and rowid as they were (OrderNeutral): the pre-update
    // hook passes over those rows without reading them.
    bool order_neutral = false;
    // The file the connection opened.
    FileIdentity file;
};

// Whether the generations of this file are trusted in this process: false
// once any connection of the process committed a moved row without bumping.
bool generations_trusted(const FileIdentity& file);

// Installs the hooks through which the connection's own changes of
// `messages` drop the kept orders they may have made stale and are bumped at
// commit. Call once per connection (it takes the connection's one
// pre-update, commit and rollback hook and its before-commit step), after
// the schema, page_generations included, is in place.
Result<void> watch_own_changes(sqlite::Connection& connection, const std::shared_ptr<PageOrders>& orders);

// For the length of a scope, the connection's UPDATEs of `messages` are
// known to move no row in page order (they set neither mailbox_id nor
// date_timestamp): the hook skips reading each changed row, which is most
// of what it costs a write of many rows. Inserts and deletes are still seen.
class OrderNeutral {
public:
    explicit OrderNeutral(PageOrders* orders) : orders_(orders) {
        if (orders_ != nullptr) orders_->order_neutral = true;
    }
    ~OrderNeutral() {
        if (orders_ != nullptr) orders_->order_neutral = false;
    }
    OrderNeutral(const OrderNeutral&) = delete;
    OrderNeutral& operator=(const OrderNeutral&) = delete;

private:
    PageOrders* orders_;
};

// Drops every kept order: after a change of the connection that the hook
// does not see (VACUUM may give rows new rowids).
void forget_orders(PageOrders& orders);

// The page read through the kept order of the mailbox, or nothing when the
// plain query is to answer instead: a shallow page, an empty limit, a
// connection not watched, the first deep page after the order was dropped,
// a transaction of the caller's open on the connection, or any failure on
// the way (the plain query then reports it, or succeeds).
std::optional<std::vector<MessageRecord>> deep_page(sqlite::Connection& connection, PageOrders& orders,
                                                    std::string_view mailbox_id, std::uint64_t offset,
                                                    std::uint64_t limit);

}  // namespace lw::storage
