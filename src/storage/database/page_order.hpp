// Deep header pages without walking to their offset (Database::page_messages).
//
// SQLite finds the row at OFFSET n by stepping through n index entries:
// several milliseconds per page deep in a mailbox of 100,000 messages. A
// connection therefore keeps, for the few mailboxes it paged last, the
// rowids of the mailbox in page order as far as a page has reached
// (MailboxOrder), stamped with the file's data version when they were read.
// While the version is unchanged a page is read row by row by rowid, and a
// page beyond the kept part extends it from its last row with a range seek
// in the index, not from the start. Any commit to the file (this
// connection's, another connection's, another process's) changes the
// version. The first deep page after a change is read by the plain query
// (gathering the order costs about twice its walk, a loss while a sync
// changes the file between every two pages); a second one at the same
// version gathers the order as far as it reaches.
#pragma once

#include "storage/database/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::storage {

// The first rows of one mailbox in page order: date_timestamp descending,
// rows without a date last, rowid descending among equal dates.
struct MailboxOrder {
    std::string mailbox_id;
    std::uint32_t data_version = 0;
    std::vector<std::int64_t> rowids;
    bool complete = false;  // rowids holds every row of the mailbox
    bool gathering = false; // a deep page was read at this version
};

struct PageOrders {
    // Pages before this offset are read by the plain query: its walk is short.
    static constexpr std::uint64_t kDeepOffset = 1000;
    // Mailboxes kept per connection; the one paged last comes first.
    static constexpr std::size_t kKept = 3;

    std::vector<MailboxOrder> mailboxes;
};

// The page read through the kept order of the mailbox, or nothing when the
// plain query is to answer instead: a shallow page, an empty limit, the
// first deep page at this version, a transaction of the caller's open on
// the connection (its own changes are not committed, so the version does not
// show them), or any failure on the way (the plain query then reports it,
// or succeeds).
std::optional<std::vector<MessageRecord>> deep_page(sqlite::Connection& connection, PageOrders& orders,
                                                    std::string_view mailbox_id, std::uint64_t offset,
                                                    std::uint64_t limit);

}  // namespace lw::storage
