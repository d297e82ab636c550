// Writes of many rows, each batch in one transaction: a batch either lands
// whole or leaves the file as it was.
#include "storage/database/database.hpp"
#include "storage/database/message_rows.hpp"
#include "storage/database/page_order.hpp"

#include <sqlite3.h>

namespace lw::storage {

Result<void> Database::upsert_messages(std::span<const MessageRecord> records) {
    if (records.empty()) return {};
    LW_TRY(auto transaction, connection_.begin());
    {
        LW_TRY(auto s, connection_.prepare_cached(message_rows::kUpsert));
        LW_TRY(auto at, connection_.prepare_cached(message_rows::kStoreLocation));
        // The records outlive the statements: their texts need no copy.
        s.borrow_texts(true);
        at.borrow_texts(true);
        for (const auto& record : records) LW_TRY_VOID(message_rows::write(s, at, record));
    }
    return transaction.commit();
}

Result<std::size_t> Database::apply_flags(std::string_view mailbox_id, std::span<const FlagChange> changes) {
    if (changes.empty()) return std::size_t(0);
    LW_TRY(auto transaction, connection_.begin());
    std::size_t total = 0;
    {
        LW_TRY(auto s, connection_.prepare("UPDATE messages SET seen = ?1, flagged = ?2, answered = ?3, draft = ?4, "
                                           "updated_at = CURRENT_TIMESTAMP WHERE id = ?5"));
        for (const auto& change : changes) {
            s.bind_all(change.seen, change.flagged, change.answered, change.draft, message_id_for(mailbox_id, change.uid));
            LW_TRY(auto changed, s.run());
            total += std::size_t(changed);
        }
    }
    LW_TRY_VOID(transaction.commit());
    return total;
}

Result<std::size_t> Database::store_locations(std::span<const LocationUpdate> updates) {
    if (updates.empty()) return std::size_t(0);
    LW_TRY(auto transaction, connection_.begin());
    std::size_t total = 0;
    {
        LW_TRY(auto s, connection_.prepare_cached(message_rows::kStoreLocation));
        for (const auto& update : updates) {
            s.bind_all(update.id, update.location.offset, update.location.length);
            LW_TRY(auto changed, s.run());
            total += std::size_t(changed);
        }
    }
    LW_TRY_VOID(transaction.commit());
    return total;
}

Result<std::vector<std::string>> Database::store_bodies(std::span<const StoredBody> bodies) {
    std::vector<std::string> changed;
    if (bodies.empty()) return changed;
    LW_TRY(auto transaction, connection_.begin());
    {
        // These UPDATEs set no column of the page order.
        OrderNeutral neutral(page_orders_.get());
        // A body's location goes to message_bodies; the wide message row
        // is written only when its attachment flag changes. Most downloaded
        // messages keep the flag the header sync gave them. When the body
        // says which flag its row had when listed and it is the same, the
        // row's rowid is taken from the id's index alone, without reading
        // the row. Otherwise one INSERT, whose SELECT also asks for the same
        // flag, records it; only when that finds no such row is the row
        // looked at: a row whose flag differs gets the new flag, then its
        // location, and its id is returned. A row that is gone (deleted
        // since it was listed) changes nothing. A body that knows its row's
        // rowid finds it by that, skipping the search of the id's index;
        // the id must match too, and when it does not the row is looked for
        // by its id.
#define LW_STORE_BODY(where)                                                          \
    "INSERT INTO message_bodies (message_row, mbox_offset, mbox_length)\n"            \
    "    SELECT rowid, ?2, ?3 FROM messages WHERE " where "\n"                        \
    "    ON CONFLICT(message_row) DO UPDATE SET mbox_offset = excluded.mbox_offset, " \
    "mbox_length = excluded.mbox_length"
        LW_TRY(auto listed, connection_.prepare_cached(LW_STORE_BODY("id = ?1")));
        LW_TRY(auto same, connection_.prepare_cached(LW_STORE_BODY("id = ?1 AND coalesce(has_attachments, 0) = ?4")));
        LW_TRY(auto other, connection_.prepare_cached("UPDATE messages SET has_attachments = ?4, "
                                                      "updated_at = CURRENT_TIMESTAMP WHERE id = ?1"));
        LW_TRY(auto same_at, connection_.prepare_cached(
                                 LW_STORE_BODY("rowid = ?5 AND id = ?1 AND coalesce(has_attachments, 0) = ?4")));
        LW_TRY(auto other_at, connection_.prepare_cached("UPDATE messages SET has_attachments = ?4, "
                                                         "updated_at = CURRENT_TIMESTAMP WHERE rowid = ?5 AND id = ?1"));
#undef LW_STORE_BODY
        // The bodies outlive the statements: their ids need no copy.
        for (auto* s : {&listed, &same, &other, &same_at, &other_at}) s->borrow_texts(true);
        enum class Recorded { NoRow, Kept, Flipped };
        // The flag-keeping INSERT, then, when it found no row, the flag's
        // UPDATE and the INSERT again; `key` is what the WHERE adds to the id.
        auto record = [](const StoredBody& body, auto& keeping, auto& setting,
                         const auto&... key) -> Result<Recorded> {
            keeping.bind_all(body.id, body.location.offset, body.location.length, body.has_attachments, key...);
            LW_TRY(auto kept, keeping.run());
            if (kept > 0) return Recorded::Kept;
            setting.bind_all(body.id, std::nullopt, std::nullopt, body.has_attachments, key...);
            LW_TRY(auto flipped, setting.run());
            if (flipped == 0) return Recorded::NoRow;
            keeping.bind_all(body.id, body.location.offset, body.location.length, body.has_attachments, key...);
            LW_TRY(auto stored, keeping.run());
            if (stored == 0) return Error::format("the location of {} was not recorded", body.id);
            return Recorded::Flipped;
        };
        for (const auto& body : bodies) {
            if (body.listed_attachments == body.has_attachments) {
                listed.bind_all(body.id, body.location.offset, body.location.length);
                LW_TRY_VOID(listed.run());
                continue;
            }
            Recorded recorded = Recorded::NoRow;
            if (body.row != 0) {
                LW_TRY(recorded, record(body, same_at, other_at, body.row));
            }
            // Without a rowid, or when the row under it is another one now
            // (deleted and written again since it was listed): by the id.
            if (recorded == Recorded::NoRow) {
                LW_TRY(recorded, record(body, same, other));
            }
            if (recorded == Recorded::Flipped) changed.push_back(body.id);
        }
    }
    LW_TRY_VOID(transaction.commit());
    return changed;
}

Result<std::size_t> Database::delete_messages(std::span<const std::string> ids) {
    if (ids.empty()) return std::size_t(0);
    LW_TRY(auto transaction, connection_.begin());
    std::size_t total = 0;
    {
        LW_TRY(auto s, connection_.prepare_cached("DELETE FROM messages WHERE id = ?1"));
        for (const auto& id : ids) {
            s.bind_all(id);
            LW_TRY(auto changed, s.run());
            total += std::size_t(changed);
        }
    }
    LW_TRY_VOID(transaction.commit());
    return total;
}

Result<void> Database::defer_checkpoints(bool deferred) {
    if (deferred == deferred_checkpoint_pages_.has_value()) return {};
    if (deferred) {
        LW_TRY(auto pages, connection_.query_value<std::int64_t>("PRAGMA wal_autocheckpoint"));
        if (sqlite3_wal_autocheckpoint(connection_.handle(), 0) != SQLITE_OK)
            return Error::format("could not defer checkpoints of {}", path().string());
        deferred_checkpoint_pages_ = pages.value_or(1000);  // SQLite's default
        return {};
    }
    if (sqlite3_wal_autocheckpoint(connection_.handle(), int(*deferred_checkpoint_pages_)) != SQLITE_OK)
        return Error::format("could not restore checkpoints of {}", path().string());
    deferred_checkpoint_pages_.reset();
    return {};
}

Result<bool> Database::checkpoint() {
    int logged = 0;
    int copied = 0;
    const int code = sqlite3_wal_checkpoint_v2(connection_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
    // Busy: another checkpoint is running, which copies the same frames.
    if (code == SQLITE_BUSY) return false;
    if (code != SQLITE_OK)
        return Error::format("checkpoint of {} failed: {}", path().string(), sqlite3_errmsg(connection_.handle()));
    return copied >= logged;
}

}  // namespace lw::storage
