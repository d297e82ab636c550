// Messages the program itself put into a mailbox (a filter run's move or
// copy, the user's move, delete to the Trash or restore), so that the
// incoming filters of that mailbox pass them over.
#include "storage/database/database.hpp"

namespace lw::storage {

using sqlite::RowReader;

// The insert and the trim share one transaction, so a failure of either returns before the commit
// and the new row is not committed without its trim.
Result<void> Database::record_filtered_arrival(const FilteredArrival& arrival) {
    LW_TRY(auto transaction, connection_.begin());
    {
        // The inner block ends the life of both statements before the transaction commits.
        LW_TRY(auto insert, connection_.prepare_cached(
                                "INSERT INTO filtered_arrivals (mailbox_id, uid_validity, uid, message_id, size, "
                                "new_mail) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
        insert.bind_all(arrival.mailbox_id, arrival.uid_validity, arrival.uid, arrival.message_id, arrival.size,
                        arrival.new_mail);
        LW_TRY_VOID(insert.run());
        // A destination that is never synchronised again must not make the
        // table grow without end.
        LW_TRY(auto trim, connection_.prepare_cached(
                              "DELETE FROM filtered_arrivals WHERE rowid <= "
                              "(SELECT MAX(rowid) FROM filtered_arrivals) - ?1"));
        // The bound is taken over the table as a whole, not per mailbox, and counts rowids rather
        // than rows. With a newest rowid of 5000 and a limit of 1000, rowids up to 4000 go; gaps
        // among the rest mean fewer than 1000 may stay.
        trim.bind_all(kFilteredArrivalsKept);
        LW_TRY_VOID(trim.run());
    }
    return transaction.commit();
}

// The bound after_row is exclusive and the rows come in ascending rowid order, so the row number
// of the last arrival returned can serve as the next after_row.
Result<std::vector<FilteredArrival>> Database::filtered_arrivals(std::string_view mailbox_id, std::int64_t after_row) {
    LW_TRY(auto s, connection_.prepare_cached("SELECT rowid, mailbox_id, uid_validity, uid, message_id, size, new_mail "
                                              "FROM filtered_arrivals WHERE mailbox_id = ?1 AND rowid > ?2 "
                                              "ORDER BY rowid"));
    s.bind_all(mailbox_id, after_row);
    std::vector<FilteredArrival> out;
    for (;;) {
        LW_TRY(bool row, s.step());
        if (!row) break;
        RowReader r(s);
        FilteredArrival a;
        a.row = r.next<std::int64_t>();
        a.mailbox_id = r.next<std::string>();
        a.uid_validity = r.next<std::optional<std::int64_t>>();
        a.uid = r.next<std::optional<std::int64_t>>();
        a.message_id = r.next<std::optional<std::string>>();
        a.size = r.next<std::optional<std::int64_t>>();
        a.new_mail = r.next<bool>();
        // The next() calls hand out plain values, so a failed read can only show here; the arrival
        // is kept only after this check.
        LW_TRY_VOID(r.finish());
        out.push_back(std::move(a));
    }
    return out;
}

// Removes everything up to and including through_row, plus single rows that may lie above it. With
// through_row 10 and rows 12 and 15, the arrivals 11, 13 and 14 stay.
Result<void> Database::forget_filtered_arrivals(std::string_view mailbox_id, std::int64_t through_row,
                                                std::span<const std::int64_t> rows) {
    LW_TRY(auto transaction, connection_.begin());
    {
        LW_TRY(auto s, connection_.prepare_cached("DELETE FROM filtered_arrivals WHERE mailbox_id = ?1 AND rowid <= ?2"));
        s.bind_all(mailbox_id, through_row);
        LW_TRY_VOID(s.run());
        LW_TRY(auto one, connection_.prepare_cached("DELETE FROM filtered_arrivals WHERE mailbox_id = ?1 AND rowid = ?2"));
        for (std::int64_t row : rows) {
            // The mailbox is part of the condition, so a row number belonging to another mailbox
            // deletes nothing; nor does one that is already gone.
            one.bind_all(mailbox_id, row);
            LW_TRY_VOID(one.run());
        }
    }
    return transaction.commit();
}

}  // namespace lw::storage
