// An account's message database (messages.db): one row per known message,
// the per-mailbox sync state and the POP3 download list.
//
// A Database owns one connection and serves one operation at a time: take
// it, run the queries of that operation, drop it. Opening creates the file,
// its tables and indexes when missing, adds columns an older file lacks and
// runs the one-time sender-name repair; all of it is harmless to repeat. The
// accounts' databases are taken from StorageManager::open_database, which
// keeps opened connections for the next operation (cache.*).
//
// Message texts live in the mailbox's mbox file. A row may only point at
// bytes that are already on disk: append (and sync) the message first, then
// store its Location with upsert_message or store_locations.
//
// All SQL of messages.db is in this folder, and only Database runs it:
//   open.cpp          the schema, migrations and one-time repairs
//   message_rows.*    the row layout of `messages`: column list, upsert, binder, reader
//   messages.cpp      queries and changes of single messages and mailboxes
//   batches.cpp       writes of many rows in one transaction (the syncs' writes)
//   mailboxes.cpp     whole mailboxes: renaming, compaction, listing
//   page_order.*      the row order kept for deep header pages
//   cache.*           opened connections kept between operations
// The IMAP sync's `sync_state` rows, the POP3 check's `pop_seen` rows, the
// record of what the program put into mailboxes (`filtered_arrivals`) and
// the `opened_texts` of messages read from the server are read and written
// through methods of Database too, one file per table.
#pragma once

#include "base/error.hpp"
#include "mbox.hpp"
#include "storage/sqlite.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lw::storage {

// One row of `messages`: every column but created_at and updated_at, in
// table order. to_addresses and cc_addresses hold the stored form of
// email::types::write_address_list.
struct MessageRecord {
    std::string id;          // "<mailbox id>:<uid>"
    std::string account_id;
    std::string mailbox_id;  // "<account id>:<path>"
    std::optional<std::int64_t> uid;
    std::optional<std::string> message_id;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> references_header;
    std::optional<std::string> from_name;
    std::optional<std::string> from_email;
    std::optional<std::string> to_addresses;
    std::optional<std::string> cc_addresses;
    std::optional<std::string> subject;
    std::optional<std::string> date;
    std::optional<std::int64_t> date_timestamp;
    std::optional<std::int64_t> size;
    bool seen = false;
    bool flagged = false;
    bool answered = false;
    bool deleted = false;
    bool draft = false;
    bool has_attachments = false;
    bool is_encrypted = false;
    bool is_signed = false;
    std::optional<std::int64_t> priority;  // 1 highest to 5 lowest
    bool forwarded = false;
    bool redirected = false;
    std::optional<std::string> snippet;
    std::optional<std::string> list_id;
    std::optional<std::string> list_unsubscribe;
    std::optional<std::string> delivered_to;
    std::optional<std::string> auth_results;
    std::optional<std::string> return_path;
    std::optional<std::int64_t> mbox_offset;
    std::optional<std::int64_t> mbox_length;

    // Whether the whole message is in the mbox file (a message of 0 bytes
    // too: it has a location like any other).
    bool stored_locally() const { return mbox_offset && mbox_length && *mbox_length >= 0; }
    std::optional<mbox::Location> location() const;

    friend bool operator==(const MessageRecord&, const MessageRecord&) = default;
};

// One row of `attachments`.
struct AttachmentRecord {
    std::string id;
    std::string message_id;
    std::string filename;
    std::optional<std::string> content_type;
    std::optional<std::string> content_id;
    std::optional<std::int64_t> size;
    std::string file_path;  // relative to the account's attachments folder
    bool is_inline = false;

    friend bool operator==(const AttachmentRecord&, const AttachmentRecord&) = default;
};

// A message whose whole text is not stored locally yet.
struct PendingBody {
    std::string id;
    std::uint32_t uid = 0;
    std::optional<std::string> from_email;
    std::optional<std::int64_t> date_timestamp;
    std::optional<std::uint64_t> size;  // a negative stored size reads as 0
    // The row's rowid in messages, which finds it without the id's index;
    // 0 when not known.
    std::int64_t row = 0;
    // The attachment flag the row had when listed.
    bool has_attachments = false;

    friend bool operator==(const PendingBody&, const PendingBody&) = default;
};

// The status columns to set; an absent value leaves its column alone.
struct StatusChange {
    std::optional<bool> seen = std::nullopt;
    std::optional<bool> flagged = std::nullopt;
    std::optional<bool> answered = std::nullopt;
    std::optional<bool> deleted = std::nullopt;
    std::optional<bool> forwarded = std::nullopt;
    std::optional<bool> redirected = std::nullopt;
};

// Which members of a row a filter run reads besides its id and uid: a run
// reads what its rules test, and what their actions need only for the
// messages they act on.
struct FilterColumns {
    bool from = false;  // from_name and from_email
    bool to = false;
    bool cc = false;
    bool subject = false;
    // The stored header values.
    bool message_id = false;
    bool in_reply_to = false;
    bool references = false;
    bool list_id = false;
    bool list_unsubscribe = false;
    bool delivered_to = false;
    bool auth_results = false;
    bool return_path = false;
    bool location = false;  // mbox_offset and mbox_length

    static FilterColumns all();
    // The members of `wanted` this one lacks.
    FilterColumns missing(const FilterColumns& wanted) const;
    bool any() const;
    FilterColumns& operator|=(const FilterColumns& other);
    friend bool operator==(const FilterColumns&, const FilterColumns&) = default;
};

// A change a filter run makes to a row: its status columns, its priority.
struct FilterRowChange {
    std::string id;
    StatusChange status;
    std::optional<std::int64_t> priority;
};

// The server's flags of one message, for apply_flags.
struct FlagChange {
    std::uint32_t uid = 0;
    bool seen = false;
    bool flagged = false;
    bool answered = false;
    bool draft = false;
};

// Where a message's whole text was appended, for store_locations.
struct LocationUpdate {
    std::string id;
    mbox::Location location;
};

// A downloaded message now in its mbox file, for store_bodies.
struct StoredBody {
    std::string id;
    mbox::Location location;
    bool has_attachments = false;
    // The row's rowid (PendingBody::row) when known, else 0: the row is then
    // found by its id alone.
    std::int64_t row = 0;
    // The flag the row had when it was listed (PendingBody::has_attachments),
    // when known: a body whose flag is the same is recorded without reading
    // the row. Unknown, the stored flag is compared.
    std::optional<bool> listed_attachments;

    friend bool operator==(const StoredBody&, const StoredBody&) = default;
};

// Where a stored message lies, for compaction and the attachment re-check.
struct StoredLocation {
    std::string id;
    std::int64_t offset = 0;  // a negative stored value reads as 0
    std::int64_t length = 0;
    bool has_attachments = false;

    friend bool operator==(const StoredLocation&, const StoredLocation&) = default;
};

// A stored message that moved within its mbox file: its row is changed only
// while it still points at the old place.
struct LocationMove {
    std::string id;
    mbox::Location from;
    mbox::Location to;

    friend bool operator==(const LocationMove&, const LocationMove&) = default;
};

// The stored state of one synchronised IMAP mailbox (table sync_state).
struct SyncState {
    std::string account_id;
    std::string mailbox_path;
    std::optional<std::int64_t> uid_validity;
    std::optional<std::int64_t> uid_next;
    std::optional<std::int64_t> highest_mod_seq;
    std::optional<std::string> last_sync;  // RFC 3339
    std::int64_t message_count = 0;
    std::int64_t unread_count = 0;

    friend bool operator==(const SyncState&, const SyncState&) = default;
};

// One message a POP3 check downloaded and stored (table pop_seen).
struct PopDownload {
    std::string uidl;  // the server's unique-id, exactly as listed
    std::int64_t uid = 0;        // the local UID it was stored under in INBOX
    std::string downloaded_at;   // RFC 3339, UTC
    bool deleted_from_server = false;

    friend bool operator==(const PopDownload&, const PopDownload&) = default;
};

// A message the program itself put into `mailbox_id` (table
// filtered_arrivals): moved or copied there by a filter run, or moved,
// deleted or restored there by the user. The UID the server gave the copy,
// with the mailbox's UIDVALIDITY, when it said; its Message-ID when it has
// one, and its size when known.
struct FilteredArrival {
    std::int64_t row = 0;  // the record's rowid, once stored
    std::string mailbox_id;
    std::optional<std::int64_t> uid_validity;
    std::optional<std::int64_t> uid;
    std::optional<std::string> message_id;
    std::optional<std::int64_t> size;
    // Whether it is new mail where it lands: what an incoming filter moved
    // was never counted where it arrived; what the user moved they have seen.
    bool new_mail = true;

    friend bool operator==(const FilteredArrival&, const FilteredArrival&) = default;
};

// What the search index read of a message opened from the server, when the
// store holds no copy of it (table opened_texts): the words of its text and
// the names of its attached files.
struct OpenedText {
    std::string body;
    std::string attachments;

    friend bool operator==(const OpenedText&, const OpenedText&) = default;
};

// What the search document of a row takes beside the row when its message
// is not in its mailbox's file, for many rows at once (get_index_extras): the
// kept texts of those opened from the server, and the names of the
// attachment rows of each, in the order get_attachments gives them. By
// message id; a row without either has no entry.
struct IndexExtras {
    std::map<std::string, OpenedText, std::less<>> opened;
    std::map<std::string, std::vector<std::string>, std::less<>> attachment_names;
};

// The row order of recently paged mailboxes (page_order.*).
struct PageOrders;

struct MessageCounts {
    std::uint32_t total = 0;
    std::uint32_t unread = 0;

    friend bool operator==(const MessageCounts&, const MessageCounts&) = default;
};

class Database {
public:
    // Opens (creating when missing) the database at `path`, applies the
    // schema, the migrations and the one-time repair. The folder must exist.
    // The file and SQLite's -wal and -shm files beside it are owner-only.
    static Result<Database> open(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return connection_.path(); }

    // ---- reading ----
    Result<std::optional<MessageRecord>> get_message(std::string_view id);
    Result<std::vector<MessageRecord>> get_all_messages();
    // The row of one id with only the members a filter run tests and acts
    // on: id, uid, from_name, from_email, to_addresses, cc_addresses,
    // subject, the stored header values (message_id, in_reply_to,
    // references_header, list_id, list_unsubscribe, delivered_to,
    // auth_results, return_path) and the stored location; the others keep
    // their defaults.
    Result<std::optional<MessageRecord>> get_filter_fields(std::string_view id);
    // The same with only `columns` of those (id and uid always), so that a
    // run reads what its rules test and nothing else.
    Result<std::optional<MessageRecord>> get_filter_fields(std::string_view id, const FilterColumns& columns);
    // The rows of the ids, each as get_filter_fields reads it, handed to
    // `each` with its place in `ids`, in that order, all in one read
    // transaction: one id's failure is its own. `each` may take the row's
    // texts.
    void read_filter_rows(std::span<const std::string> ids, const FilterColumns& columns,
                          const std::function<void(size_t, Result<std::optional<MessageRecord>>&)>& each);
    // The rows of these UIDs of one mailbox, in UID order (a UID without a
    // row is left out), with only the members a search document is made of:
    // id, account_id, mailbox_id, uid, from_name, from_email, to_addresses,
    // cc_addresses, subject, date, has_attachments, is_encrypted, is_signed,
    // snippet and the stored location; the others keep their defaults. `uids` ascending. Read in
    // ranges of the (account, mailbox, uid) index, one statement for a run
    // of UIDs that are close together.
    Result<std::vector<MessageRecord>> get_index_rows(std::string_view account_id, std::string_view mailbox_id,
                                                      std::span<const std::int64_t> uids);
    // The kept texts and attachment names of the rows of these UIDs (`uids`
    // ascending), read in the ranges get_index_rows reads, two statements
    // per range instead of two per row. It may hold rows between the UIDs.
    Result<IndexExtras> get_index_extras(std::string_view account_id, std::string_view mailbox_id,
                                         std::span<const std::int64_t> uids);
    // One page of a mailbox, newest first by date_timestamp (messages
    // without a date last; equal dates in no fixed order).
    Result<std::vector<MessageRecord>> page_messages(std::string_view mailbox_id, std::uint32_t offset,
                                                     std::uint32_t limit);
    Result<std::vector<AttachmentRecord>> get_attachments(std::string_view message_id);
    Result<std::vector<std::int64_t>> get_mailbox_uids(std::string_view mailbox_id);
    // UIDs of unseen, undeleted messages, ascending.
    Result<std::vector<std::int64_t>> unread_uids(std::string_view mailbox_id);
    // The largest UID of the mailbox; 0 without any.
    Result<std::int64_t> max_uid(std::string_view mailbox_id);
    // Messages not marked deleted, and how many of them are unseen.
    Result<MessageCounts> count_messages(std::string_view mailbox_id);
    Result<std::uint32_t> count_messages_without_bodies(std::string_view mailbox_id);
    // Whether any message of the mailbox is without a body: stops at the
    // first, where the count walks every row.
    Result<bool> has_messages_without_bodies(std::string_view mailbox_id);
    // PRAGMA data_version of this connection: it changes when another
    // connection commits to the file, never for this connection's own commits.
    Result<std::int64_t> data_version();
    // Up to kPendingBodiesPage messages with a UID whose text is not stored
    // locally, highest UID first, skipping the first `offset`.
    static constexpr std::uint32_t kPendingBodiesPage = 2000;
    Result<std::vector<PendingBody>> messages_without_bodies(std::string_view mailbox_id, std::uint32_t offset);
    // The same page of the messages whose UID is below `below_uid`: a
    // reader that walks the pages by the last UID it was given needs no
    // row of the page before to be recorded first.
    Result<std::vector<PendingBody>> messages_without_bodies_below(std::string_view mailbox_id,
                                                                   std::uint64_t below_uid);

    // ---- writing one message or mailbox ----
    // Inserts the row, or updates an existing one with the same id: uid,
    // seen, flagged, answered, deleted, draft, priority and forwarded take
    // the new values; mbox_offset and mbox_length only when given; every
    // other column (redirected, subject, names...) keeps its stored value.
    Result<void> upsert_message(const MessageRecord& record);
    Result<void> set_status(std::string_view id, const StatusChange& change);
    Result<void> update_priority(std::string_view id, std::int64_t priority);
    // The changes of a filter run, in order, in one transaction: all or none.
    Result<void> apply_filter_changes(std::span<const FilterRowChange> changes);
    // Marks every unseen, undeleted message of the mailbox seen; returns how many.
    Result<std::size_t> mark_mailbox_read(std::string_view mailbox_id);
    Result<void> delete_message(std::string_view id);
    Result<std::size_t> delete_messages_for_mailbox(std::string_view mailbox_id);

    // ---- whole mailboxes (mailboxes.cpp) ----
    // The distinct mailbox ids of all rows.
    Result<std::vector<std::string>> mailbox_ids();
    // Every row of a mailbox, in no fixed order.
    Result<std::vector<MessageRecord>> mailbox_messages(std::string_view mailbox_id);
    // One page of the mailbox's messages whose text is stored, ordered by id.
    Result<std::vector<StoredLocation>> stored_locations_page(std::string_view mailbox_id, std::uint32_t limit,
                                                              std::uint32_t offset);
    // Every stored message of the mailbox, by its place in the file.
    Result<std::vector<StoredLocation>> stored_locations(std::string_view mailbox_id);
    // Gives the rows of one mailbox (their ids, their attachment rows and
    // the mailbox's sync state) a new mailbox id, in one transaction: every
    // row or none. Returns how many messages moved.
    Result<std::size_t> rename_mailbox_rows(std::string_view old_mailbox_id, std::string_view new_mailbox_id);
    // Records moved messages in one transaction; a row that no longer points
    // at the old place is left alone. Returns how many rows changed.
    Result<std::size_t> move_locations(std::span<const LocationMove> moves);
    // Sets has_attachments of these messages in one transaction.
    Result<std::size_t> set_has_attachments(std::span<const StoredLocation> rows);
    // Rebuilds the file to give back unused space.
    Result<void> vacuum();

    // ---- writing many rows, each call one transaction (batches.cpp) ----
    // Every call is all or nothing: on an error no row of the batch has
    // changed. The syncs write through these; a new batch write of theirs
    // (header rows, flags, removals by UID) joins them here.

    // upsert_message for every record.
    Result<void> upsert_messages(std::span<const MessageRecord> records);
    // Sets seen, flagged, answered and draft of messages of one mailbox. Returns
    // how many rows changed.
    Result<std::size_t> apply_flags(std::string_view mailbox_id, std::span<const FlagChange> changes);
    // Records where the whole texts now lie. Call it only once the appends
    // are on disk. Returns how many rows changed (a row deleted meanwhile is
    // skipped).
    Result<std::size_t> store_locations(std::span<const LocationUpdate> updates);
    // Records where downloaded messages now lie and whether they carry an
    // attachment, in one transaction (nothing changes on an error). A row
    // deleted meanwhile is skipped. Returns the ids, in list order, whose
    // stored attachment flag differed from the new one.
    Result<std::vector<std::string>> store_bodies(std::span<const StoredBody> bodies);
    // Where the last stored message of the mailbox ends in its file (the
    // largest offset plus length); 0 without any.
    Result<std::uint64_t> stored_end(std::string_view mailbox_id);
    // Messages of the mailbox without a local text whose Message-ID is one
    // of `message_ids`, found with one walk over the mailbox's rows: each
    // matching row with its Message-ID, highest UID first.
    Result<std::vector<std::pair<std::string, PendingBody>>> pending_with_message_ids(
        std::string_view mailbox_id, std::span<const std::string_view> message_ids);
    // Deletes the rows with these ids (their attachment rows go with them).
    // Returns how many rows went.
    Result<std::size_t> delete_messages(std::span<const std::string> ids);

    // A long run of batches (a first header sync) need not wait for the
    // write-ahead log to be copied back into the file: while deferred, this
    // connection's commits never do it themselves, and another connection's
    // checkpoint() does it meanwhile. Undeferring restores the connection's
    // own setting; a connection still deferred is closed rather than kept
    // for the next holder.
    Result<void> defer_checkpoints(bool deferred);
    // Copies into the file what the log holds, as far as readers allow,
    // without waiting for or holding up a writer on another connection.
    // True when the whole log was copied.
    Result<bool> checkpoint();

    // ---- the IMAP sync's state of each mailbox (sync_state.cpp) ----
    // Nothing when the mailbox was never completely synchronised.
    Result<std::optional<SyncState>> read_sync_state(std::string_view account_id, std::string_view mailbox_path);
    // Inserts the row of (account, path) or moves it to these values.
    Result<void> write_sync_state(const SyncState& state);

    // ---- messages the program put into a mailbox (filtered_arrivals.cpp) ----
    // At most this many records are kept; recording more drops the oldest.
    static constexpr std::int64_t kFilteredArrivalsKept = 10000;
    Result<void> record_filtered_arrival(const FilteredArrival& arrival);
    // The records of one mailbox after rowid `after_row`, oldest first.
    Result<std::vector<FilteredArrival>> filtered_arrivals(std::string_view mailbox_id, std::int64_t after_row = 0);
    // Drops the records of the mailbox up to and including rowid
    // `through_row`, and those of `rows` besides.
    Result<void> forget_filtered_arrivals(std::string_view mailbox_id, std::int64_t through_row,
                                          std::span<const std::int64_t> rows = {});

    // ---- texts of messages opened from the server (opened_texts.cpp) ----
    // Keeps the text of the message, replacing what was kept of it; nothing
    // when the message has no row (any more). It goes with the row.
    Result<void> keep_opened_text(std::string_view message_id, const OpenedText& text);
    Result<std::optional<OpenedText>> opened_text(std::string_view message_id);

    // ---- the POP3 check's download history (pop_seen.cpp) ----
    Result<std::vector<PopDownload>> pop_downloads(std::string_view account_id);
    // Records a download; one already recorded under the UIDL stays as it is.
    Result<void> record_pop_download(std::string_view account_id, std::string_view uidl, std::int64_t uid,
                                     std::string_view downloaded_at);
    Result<void> mark_pop_deleted(std::string_view account_id, std::string_view uidl);
    // The rows of downloaded messages with their history rows, in one
    // transaction: a check stopped at any point leaves each message either
    // with both or with neither.
    Result<void> store_pop_downloads(std::string_view account_id, std::span<const MessageRecord> rows,
                                     std::span<const PopDownload> downloads);

protected:
    // Whether the connection can serve another operation: still open and
    // outside any transaction.
    bool reusable() const {
        return connection_.is_open() && !connection_.in_transaction() && !deferred_checkpoint_pages_;
    }

private:
    // Tests read and shape the file through the same connection (tests/support).
    friend struct DatabaseProbe;

    explicit Database(sqlite::Connection connection) : connection_(std::move(connection)) {}
    Result<void> apply_schema();
    Result<void> migrate();
    Result<void> move_body_locations();
    // Matches the locations vacuum() kept by id to the rows again, when a
    // rebuild left them kept.
    Result<void> rematch_kept_locations();
    Result<void> repair_quoted_sender_names();

    sqlite::Connection connection_;
    // While checkpoints are deferred: the connection's own automatic
    // checkpoint setting, restored when they no longer are.
    std::optional<std::int64_t> deferred_checkpoint_pages_;
    // Kept with the connection: deep header pages read through it while no
    // change of this connection or, by the mailbox's stored generation, of
    // another one moved a row of the mailbox.
    std::shared_ptr<PageOrders> page_orders_;
};

// Which file a connection opened.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct DatabaseShelf;

// A Database taken from a DatabaseCache (cache.hpp). Its holder alone uses
// it; dropping it gives the connection back to the cache (one left inside a
// transaction, or moved away from, is closed instead).
class CachedDatabase : public Database {
public:
    CachedDatabase(CachedDatabase&&) noexcept = default;
    CachedDatabase& operator=(CachedDatabase&&) = delete;
    CachedDatabase(const CachedDatabase&) = delete;
    CachedDatabase& operator=(const CachedDatabase&) = delete;
    ~CachedDatabase();

private:
    friend class DatabaseCache;
    CachedDatabase(Database database, std::shared_ptr<DatabaseShelf> home, FileIdentity file);

    std::shared_ptr<DatabaseShelf> home_;
    FileIdentity file_;
};

// The messages of one mailbox without a body, for a writer that records
// bodies on one connection and tells how many: a walk visits every row of
// the mailbox (about 65 ms for 100,000), so the rows are walked again only
// when another connection has committed since the last walk. Until then the count is the last one less the bodies recorded
// since, each on a row that had none (rows are listed without a body, and
// only another connection could give one a body first).
class BodylessCount {
public:
    explicit BodylessCount(std::string mailbox_id) : mailbox_id_(std::move(mailbox_id)) {}

    // Bodies this writer recorded on `db`'s connection since the last count.
    void recorded(std::uint64_t bodies) { recorded_ += bodies; }
    // The count now, on the connection the bodies were recorded on.
    Result<std::uint32_t> now(Database& db);

private:
    std::string mailbox_id_;
    std::optional<std::int64_t> version_;  // data_version read before the last walk
    std::uint32_t count_ = 0;
    std::uint64_t recorded_ = 0;
};

// The message id of a UID in a mailbox: "<mailbox id>:<uid>".
std::string message_id_for(std::string_view mailbox_id, std::int64_t uid);

}  // namespace lw::storage
