// The IMAP sync's row per mailbox: where the last complete pass ended.
#include "storage/database/database.hpp"

namespace lw::storage {

using sqlite::RowReader;

// A mailbox without a row gives an empty optional, which a caller can tell apart from a row whose
// values are NULL.
Result<std::optional<SyncState>> Database::read_sync_state(std::string_view account_id,
                                                           std::string_view mailbox_path) {
    LW_TRY(auto s, connection_.prepare_cached(
                       "SELECT account_id, mailbox_path, uid_validity, uid_next, highest_mod_seq, last_sync, "
                       "message_count, unread_count FROM sync_state WHERE account_id = ?1 AND mailbox_path = ?2"));
    s.bind_all(account_id, mailbox_path);
    LW_TRY(bool row, s.step());
    if (!row) return std::optional<SyncState>();
    RowReader r(s);
    SyncState state;
    state.account_id = r.next<std::string>();
    state.mailbox_path = r.next<std::string>();
    state.uid_validity = r.next<std::optional<std::int64_t>>();
    state.uid_next = r.next<std::optional<std::int64_t>>();
    state.highest_mod_seq = r.next<std::optional<std::int64_t>>();
    state.last_sync = r.next<std::optional<std::string>>();
    // The two counts fall back to 0 when NULL, while the UID and mod-sequence fields above stay
    // optional, so an unknown value is not taken for a real 0.
    state.message_count = r.next<std::optional<std::int64_t>>().value_or(0);
    state.unread_count = r.next<std::optional<std::int64_t>>().value_or(0);
    LW_TRY_VOID(r.finish());
    return std::optional<SyncState>(std::move(state));
}

// An existing row takes every state field as given, NULL included, so a caller must pass the whole
// state: leaving highest_mod_seq empty erases the stored one.
Result<void> Database::write_sync_state(const SyncState& state) {
    LW_TRY(auto s, connection_.prepare_cached(
                       "INSERT INTO sync_state (id, account_id, mailbox_path, uid_validity, uid_next, "
                       "highest_mod_seq, last_sync, message_count, unread_count) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
                       "ON CONFLICT(id) DO UPDATE SET uid_validity = excluded.uid_validity, "
                       "uid_next = excluded.uid_next, highest_mod_seq = excluded.highest_mod_seq, "
                       "last_sync = excluded.last_sync, message_count = excluded.message_count, "
                       "unread_count = excluded.unread_count"));
    // The id is derived from account and path, for example "a1:INBOX", and it is what the conflict
    // clause matches. The format must stay the same, since a different id for the same mailbox
    // would no longer meet its existing row.
    s.bind_all(fmt::format("{}:{}", state.account_id, state.mailbox_path), state.account_id, state.mailbox_path,
               state.uid_validity, state.uid_next, state.highest_mod_seq, state.last_sync, state.message_count,
               state.unread_count);
    LW_TRY_VOID(s.run());
    return {};
}

}  // namespace lw::storage
