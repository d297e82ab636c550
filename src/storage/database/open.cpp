// Opening messages.db: the connection's settings, the schema, the column
// migrations and the one-time repairs.
#include "storage/database/database.hpp"
#include "storage/database/page_order.hpp"

#include "base/log.hpp"
#include "mail.hpp"
#include "utf8.hpp"

#include <array>
#include <chrono>
#include <thread>

namespace lw::storage {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::storage::database";

using sqlite::Sql;

// Every statement has IF NOT EXISTS, so the batch runs on every open.
const Sql kSchema = R"sql(
CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    mailbox_id TEXT NOT NULL,
    uid INTEGER,
    message_id TEXT,
    in_reply_to TEXT,
    references_header TEXT,
    from_name TEXT,
    from_email TEXT,
    to_addresses TEXT,
    cc_addresses TEXT,
    subject TEXT,
    date TEXT,
    date_timestamp INTEGER,
    size INTEGER,
    seen INTEGER DEFAULT 0,
    flagged INTEGER DEFAULT 0,
    answered INTEGER DEFAULT 0,
    deleted INTEGER DEFAULT 0,
    draft INTEGER DEFAULT 0,
    has_attachments INTEGER DEFAULT 0,
    is_encrypted INTEGER DEFAULT 0,
    is_signed INTEGER DEFAULT 0,
    priority INTEGER,
    forwarded INTEGER NOT NULL DEFAULT 0,
    redirected INTEGER NOT NULL DEFAULT 0,
    snippet TEXT,
    list_id TEXT,
    list_unsubscribe TEXT,
    delivered_to TEXT,
    auth_results TEXT,
    return_path TEXT,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);
-- Every index below is written by each stored row; none is kept that no
-- query reads (kUnreadIndexes lists those older files still carry).
CREATE INDEX IF NOT EXISTS idx_messages_date ON messages(date_timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_messages_uid ON messages(account_id, mailbox_id, uid);
-- One mailbox by date: header pages walk it backwards without sorting.
CREATE INDEX IF NOT EXISTS idx_messages_mailbox_date ON messages(mailbox_id, date_timestamp);
-- A mailbox's total and unread counts from the index alone: every sync
-- counts each mailbox it visits twice.
CREATE INDEX IF NOT EXISTS idx_messages_counts ON messages(mailbox_id, seen) WHERE deleted = 0;

-- Where the whole text of each stored message lies in its mailbox's mbox
-- file, by the rowid of its row in messages; a message without a row here
-- is not stored locally (a stored message of 0 bytes has a row like any
-- other). Kept apart from the wide message row so that recording a
-- downloaded body writes a few bytes instead of rewriting the whole row.
CREATE TABLE IF NOT EXISTS message_bodies (
    message_row INTEGER PRIMARY KEY,
    mbox_offset INTEGER NOT NULL,
    mbox_length INTEGER NOT NULL
);
-- A row deleted takes its location with it, so a new row that gets the
-- same rowid later does not find a location that was never its own.
CREATE TRIGGER IF NOT EXISTS messages_drop_body AFTER DELETE ON messages BEGIN
    DELETE FROM message_bodies WHERE message_row = old.rowid;
END;

-- Attachment metadata, kept apart from the mbox file.
CREATE TABLE IF NOT EXISTS attachments (
    id TEXT PRIMARY KEY,
    message_id TEXT NOT NULL,
    filename TEXT NOT NULL,
    content_type TEXT,
    content_id TEXT,
    size INTEGER,
    file_path TEXT NOT NULL,
    is_inline INTEGER DEFAULT 0,
    created_at TEXT DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_attachments_message ON attachments(message_id);
CREATE INDEX IF NOT EXISTS idx_attachments_content_id ON attachments(content_id);

-- IMAP state of each synchronised mailbox.
CREATE TABLE IF NOT EXISTS sync_state (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    mailbox_path TEXT NOT NULL,
    uid_validity INTEGER,
    uid_next INTEGER,
    highest_mod_seq INTEGER,
    last_sync TEXT,
    message_count INTEGER DEFAULT 0,
    unread_count INTEGER DEFAULT 0,
    UNIQUE(account_id, mailbox_path)
);

-- POP3 messages already downloaded, by the server's UIDL.
CREATE TABLE IF NOT EXISTS pop_seen (
    account_id TEXT NOT NULL,
    uidl TEXT NOT NULL,
    uid INTEGER NOT NULL,
    downloaded_at TEXT NOT NULL,
    deleted_from_server INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (account_id, uidl)
);

-- Messages the program itself put into a mailbox of the account (a filter
-- run's move or copy, the user's move, delete to the Trash or restore),
-- known there by the UID the server gave the copy or else by their
-- Message-ID and size: the incoming filters pass them over when that
-- mailbox's pass meets them, so that no message is filtered twice, and
-- new_mail = 0 keeps one the user moved from counting as new mail
-- (filtered_arrivals.cpp). It holds a few thousand rows at most, read
-- without an index.
CREATE TABLE IF NOT EXISTS filtered_arrivals (
    mailbox_id TEXT NOT NULL,
    uid_validity INTEGER,
    uid INTEGER,
    message_id TEXT,
    size INTEGER,
    new_mail INTEGER NOT NULL DEFAULT 1
);

-- The text of a message that is not stored locally, as the search index
-- read it when the message was opened from the server (opened_texts.cpp):
-- an index filled again from the store finds its words as before. Keyed by
-- the message's id, so that it follows a mailbox rename, and gone with its
-- row.
CREATE TABLE IF NOT EXISTS opened_texts (
    message_id TEXT PRIMARY KEY,
    body TEXT NOT NULL,
    attachments TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS messages_drop_opened_text AFTER DELETE ON messages BEGIN
    DELETE FROM opened_texts WHERE message_id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS messages_rename_opened_text AFTER UPDATE OF id ON messages BEGIN
    UPDATE opened_texts SET message_id = new.id WHERE message_id = old.id;
END;

-- How often rows of each mailbox came, went or moved in its page order:
-- bumped by the commit of every such change (page_order.hpp). A mailbox
-- without a row is at 0; the empty id is the file-wide generation.
CREATE TABLE IF NOT EXISTS page_generations (
    mailbox_id TEXT PRIMARY KEY,
    generation INTEGER NOT NULL
);
-- The rowids each of the last generations of a mailbox saw come, go or
-- move, for a reader to follow the change in its kept order; a generation
-- whose commit moved too many rows has one row with a NULL rowid instead.
CREATE TABLE IF NOT EXISTS page_changes (
    mailbox_id TEXT NOT NULL,
    generation INTEGER NOT NULL,
    row INTEGER,
    PRIMARY KEY (mailbox_id, generation, row)
);
)sql";

// Columns added after the first release. On a file that has them already
// each fails with "duplicate column name", which is expected.
const std::array<Sql, 10> kMigrations = {
    Sql("ALTER TABLE messages ADD COLUMN priority INTEGER"),
    Sql("ALTER TABLE messages ADD COLUMN forwarded INTEGER NOT NULL DEFAULT 0"),
    Sql("ALTER TABLE messages ADD COLUMN redirected INTEGER NOT NULL DEFAULT 0"),
    Sql("ALTER TABLE messages ADD COLUMN list_id TEXT"),
    Sql("ALTER TABLE messages ADD COLUMN list_unsubscribe TEXT"),
    Sql("ALTER TABLE messages ADD COLUMN delivered_to TEXT"),
    Sql("ALTER TABLE messages ADD COLUMN auth_results TEXT"),
    Sql("ALTER TABLE messages ADD COLUMN return_path TEXT"),
    Sql("ALTER TABLE filtered_arrivals ADD COLUMN size INTEGER"),
    Sql("ALTER TABLE filtered_arrivals ADD COLUMN new_mail INTEGER NOT NULL DEFAULT 1"),
};

// Indexes older files carry that no query needs: one mailbox's rows are
// found through idx_messages_mailbox_date (mailbox_id first), an account's
// through idx_messages_uid (account_id first), unread rows through
// idx_messages_counts, and nothing looks a row up by its Message-ID but the
// body download, which looks among one mailbox's rows without a body
// (idx_messages_uid). Each cost a tree
// write per stored row.
struct UnreadIndex {
    std::string_view name;
    Sql drop;
};
const std::array<UnreadIndex, 4> kUnreadIndexes = {{
    {"idx_messages_account", Sql("DROP INDEX IF EXISTS idx_messages_account")},
    {"idx_messages_mailbox", Sql("DROP INDEX IF EXISTS idx_messages_mailbox")},
    {"idx_messages_message_id", Sql("DROP INDEX IF EXISTS idx_messages_message_id")},
    {"idx_messages_seen", Sql("DROP INDEX IF EXISTS idx_messages_seen")},
}};

// The name the repair stores, or nothing when the row stays as it is.
std::optional<std::string> repaired_name(std::string_view stored) {
    std::string_view t = utf8::trim(stored);
    std::string tidied;
    if (t.size() >= 4 && t.starts_with("\\\"") && t.ends_with("\\\"")) {
        tidied = mail::tidy_display_name(mail::unescape_backslashes(t));
    } else if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
        tidied = mail::tidy_display_name(t);
    } else {
        return std::nullopt;
    }
    if (tidied.empty() || tidied == stored) return std::nullopt;
    return tidied;
}

// Switching a brand-new file to the write-ahead log needs the file to itself
// for a moment, and SQLite answers "database is locked" at once, without
// waiting, when another process opens the same new file at that instant. The
// switch is tried again for as long as a writer would wait.
Result<std::optional<std::string>> switch_to_wal(sqlite::Connection& c, std::chrono::milliseconds patience) {
    auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
        auto mode = c.query_value<std::string>("PRAGMA journal_mode = WAL");
        if (mode.ok() || mode.error().message().find("database is locked") == std::string::npos ||
            std::chrono::steady_clock::now() >= until)
            return mode;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

Result<Database> Database::open(const std::filesystem::path& path) {
    LW_TRY(auto connection, sqlite::Connection::open(path));
    Database db(std::move(connection));
    auto& c = db.connection_;
    LW_TRY_VOID(c.set_busy_timeout(std::chrono::seconds(5)));
    LW_TRY_VOID(c.execute_batch("PRAGMA foreign_keys = ON"));
    LW_TRY(auto mode, switch_to_wal(c, std::chrono::seconds(30)));
    if (mode != "wal") LW_WARN("{} stays in journal mode {}", path.string(), mode.value_or("(none)"));
    LW_TRY_VOID(c.execute_batch("PRAGMA synchronous = NORMAL"));
    // Writers are serialised by SQLite; a writer waits this long for another.
    LW_TRY_VOID(c.set_busy_timeout(std::chrono::seconds(30)));
    LW_TRY_VOID(db.apply_schema());
    // Before anything of this connection changes a row.
    db.page_orders_ = std::make_shared<PageOrders>();
    LW_TRY_VOID(watch_own_changes(c, db.page_orders_));
    LW_TRY_VOID(db.migrate());
    LW_TRY(auto version, c.query_value<std::int64_t>("PRAGMA user_version"));
    if (version.value_or(0) < 1) LW_TRY_VOID(db.repair_quoted_sender_names());
    return db;
}

Result<void> Database::apply_schema() { return connection_.execute_batch(kSchema); }

Result<void> Database::migrate() {
    for (const Sql& statement : kMigrations) {
        auto applied = connection_.execute_batch(statement);
        if (applied) {
            LW_INFO("Applied schema migration: {}", statement.text());
        } else if (applied.error().message().find("duplicate column name") == std::string::npos) {
            return std::move(applied).error();
        }
    }
    LW_TRY_VOID(move_body_locations());
    LW_TRY_VOID(rematch_kept_locations());
    for (const UnreadIndex& index : kUnreadIndexes) {
        LW_TRY(auto present, connection_.query_value<std::int64_t>(
                                 "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?1", index.name));
        if (present.value_or(0) == 0) continue;
        LW_TRY_VOID(connection_.execute_batch(index.drop));
        LW_INFO("Dropped the unused index {}", index.name);
    }
    return {};
}

// Older files keep each message's location in two columns of its row.
// They are moved to message_bodies and dropped, together with the index of
// rows without one, in one transaction: a file either still has them all
// or has every location in the new table.
Result<void> Database::move_body_locations() {
    LW_TRY(auto columns, connection_.query_value<std::int64_t>(
                             "SELECT COUNT(*) FROM pragma_table_info('messages') "
                             "WHERE name IN ('mbox_offset', 'mbox_length')"));
    if (columns.value_or(0) == 0) return {};
    LW_TRY(auto transaction, connection_.begin(sqlite::Begin::Immediate));
    LW_TRY(auto moved, connection_.execute("INSERT OR REPLACE INTO message_bodies (message_row, mbox_offset, mbox_length) "
                                           "SELECT rowid, mbox_offset, mbox_length FROM messages "
                                           "WHERE mbox_offset IS NOT NULL AND mbox_length IS NOT NULL"));
    LW_TRY_VOID(connection_.execute_batch("DROP INDEX IF EXISTS idx_messages_without_body;\n"
                                          "ALTER TABLE messages DROP COLUMN mbox_offset;\n"
                                          "ALTER TABLE messages DROP COLUMN mbox_length;"));
    LW_TRY_VOID(transaction.commit());
    LW_INFO("Moved {} stored message locations to their own table", moved);
    return {};
}

// Older versions stored some sender names still wrapped in quotes, some with
// the quotes escaped as well. Runs once per file; user_version records it.
Result<void> Database::repair_quoted_sender_names() {
    struct Row {
        std::string id;
        std::string from_name;
    };
    std::vector<Row> rows;
    {
        LW_TRY(auto select, connection_.prepare(R"(SELECT id, from_name FROM messages WHERE from_name LIKE '%"%')"));
        for (;;) {
            LW_TRY(bool more, select.step());
            if (!more) break;
            sqlite::RowReader r(select);
            Row row{r.next<std::string>(), r.next<std::string>()};
            LW_TRY_VOID(r.finish());
            rows.push_back(std::move(row));
        }
    }

    LW_TRY(auto transaction, connection_.begin());
    std::size_t repaired = 0;
    {
        LW_TRY(auto update, connection_.prepare("UPDATE messages SET from_name = ?1 WHERE id = ?2"));
        for (const auto& row : rows) {
            auto name = repaired_name(row.from_name);
            if (!name) continue;
            LW_TRY_VOID(update.bind_all(*name, row.id).run());
            ++repaired;
        }
    }
    LW_TRY_VOID(connection_.execute_batch("PRAGMA user_version = 1"));
    LW_TRY_VOID(transaction.commit());
    if (repaired > 0) LW_INFO("Repaired {} sender names stored with iCloud's quoting", repaired);
    return {};
}

}  // namespace lw::storage
