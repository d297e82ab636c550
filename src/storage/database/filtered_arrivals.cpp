// Messages a filter run moved or copied into another mailbox, so that the
// incoming filters of that mailbox pass them over.
#include "storage/database/database.hpp"

namespace lw::storage {

using sqlite::RowReader;

Result<void> Database::record_filtered_arrival(const FilteredArrival& arrival) {
    LW_TRY(auto transaction, connection_.begin());
    {
        LW_TRY(auto insert, connection_.prepare_cached(
                                "INSERT INTO filtered_arrivals (mailbox_id, uid_validity, uid, message_id) "
                                "VALUES (?1, ?2, ?3, ?4)"));
        insert.bind_all(arrival.mailbox_id, arrival.uid_validity, arrival.uid, arrival.message_id);
        LW_TRY_VOID(insert.run());
        // A destination that is never synchronised again must not make the
        // table grow without end.
        LW_TRY(auto trim, connection_.prepare_cached(
                              "DELETE FROM filtered_arrivals WHERE rowid <= "
                              "(SELECT MAX(rowid) FROM filtered_arrivals) - ?1"));
        trim.bind_all(kFilteredArrivalsKept);
        LW_TRY_VOID(trim.run());
    }
    return transaction.commit();
}

Result<std::vector<FilteredArrival>> Database::filtered_arrivals(std::string_view mailbox_id) {
    LW_TRY(auto s, connection_.prepare_cached("SELECT rowid, mailbox_id, uid_validity, uid, message_id "
                                              "FROM filtered_arrivals WHERE mailbox_id = ?1 ORDER BY rowid"));
    s.bind_all(mailbox_id);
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
        LW_TRY_VOID(r.finish());
        out.push_back(std::move(a));
    }
    return out;
}

Result<void> Database::forget_filtered_arrivals(std::string_view mailbox_id, std::int64_t through_row) {
    LW_TRY(auto s, connection_.prepare_cached("DELETE FROM filtered_arrivals WHERE mailbox_id = ?1 AND rowid <= ?2"));
    s.bind_all(mailbox_id, through_row);
    LW_TRY_VOID(s.run());
    return {};
}

}  // namespace lw::storage
