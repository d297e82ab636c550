// The POP3 check's download history: one row per message it downloaded and
// stored, keyed by the server's UIDL, so that mail left on the server is
// not downloaded twice.
#include "storage/database/database.hpp"
#include "storage/database/message_rows.hpp"

namespace lw::storage {

using sqlite::RowReader;

// The query has no ORDER BY, so callers cannot rely on the order of the rows. An account without
// history gives an empty vector, not an error.
Result<std::vector<PopDownload>> Database::pop_downloads(std::string_view account_id) {
    LW_TRY(auto s, connection_.prepare_cached(
                       "SELECT uidl, uid, downloaded_at, deleted_from_server FROM pop_seen WHERE account_id = ?1"));
    s.bind_all(account_id);
    std::vector<PopDownload> out;
    for (;;) {
        LW_TRY(bool row, s.step());
        if (!row) break;
        RowReader r(s);
        PopDownload d;
        d.uidl = r.next<std::string>();
        d.uid = r.next<std::int64_t>();
        d.downloaded_at = r.next<std::string>();
        d.deleted_from_server = r.next<std::int64_t>() != 0;
        LW_TRY_VOID(r.finish());
        out.push_back(std::move(d));
    }
    return out;
}

// The first record of an account and UIDL wins: recording the pair again succeeds but changes
// nothing, so a deleted_from_server of 1 set by mark_pop_deleted is not put back to 0.
Result<void> Database::record_pop_download(std::string_view account_id, std::string_view uidl, std::int64_t uid,
                                           std::string_view downloaded_at) {
    LW_TRY(auto s, connection_.prepare_cached(
                       "INSERT INTO pop_seen (account_id, uidl, uid, downloaded_at, deleted_from_server) "
                       "VALUES (?1, ?2, ?3, ?4, 0) ON CONFLICT(account_id, uidl) DO NOTHING"));
    s.bind_all(account_id, uidl, uid, downloaded_at);
    LW_TRY_VOID(s.run());
    return {};
}

// Keeps the row and only sets its mark, so the UIDL stays in the history. A UIDL that was never
// recorded matches no row, and the call still succeeds.
Result<void> Database::mark_pop_deleted(std::string_view account_id, std::string_view uidl) {
    LW_TRY(auto s, connection_.prepare_cached(
                       "UPDATE pop_seen SET deleted_from_server = 1 WHERE account_id = ?1 AND uidl = ?2"));
    s.bind_all(account_id, uidl);
    LW_TRY_VOID(s.run());
    return {};
}

// Messages and history go into one transaction. History committed without its messages would make
// a later check pass over mail that was never stored; messages without history would be downloaded
// again. A failure in either loop returns before the commit.
Result<void> Database::store_pop_downloads(std::string_view account_id, std::span<const MessageRecord> rows,
                                           std::span<const PopDownload> downloads) {
    LW_TRY(auto transaction, connection_.begin());
    {
        LW_TRY(auto s, connection_.prepare_cached(message_rows::kUpsert));
        LW_TRY(auto at, connection_.prepare_cached(message_rows::kStoreLocation));
        for (const auto& row : rows) LW_TRY_VOID(message_rows::write(s, at, row));
    }
    for (const PopDownload& d : downloads) LW_TRY_VOID(record_pop_download(account_id, d.uidl, d.uid, d.downloaded_at));
    return transaction.commit();
}

}  // namespace lw::storage
