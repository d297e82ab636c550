/*
 * Fills an account's store in the order mbox file, database row, search index, and reads a message
 * back by the reverse path from id to row to file. The offsets and lengths returned by the append
 * are what tie a row to its bytes, so the append has to come first. A failed step throws, and the
 * steps before it are not undone.
 */
#include "stored_mail.hpp"

#include "mbox.hpp"
#include "search/index_doc.hpp"

#include <fmt/format.h>

namespace lw::test {

void store_messages(storage::StorageManager& storage, search::SearchEngine* search, const std::string& mailbox_id,
                    const std::vector<StoredMessage>& messages) {
    const storage::MailboxId id = storage::parse_mailbox_id(mailbox_id);
    std::vector<mbox::NewMessage> appended;
    // Sender and time are the same for the whole batch; only the raw text differs.
    for (const StoredMessage& m : messages)
        appended.push_back({"sender@example.test", time::Instant(std::chrono::seconds(1765706400)), m.raw});
    auto locations = mbox::append_messages_at(storage.mbox_path(mailbox_id), appended);
    if (!locations.ok()) throw Failure(locations.error());
    std::vector<storage::MessageRecord> rows;
    for (size_t i = 0; i < messages.size(); ++i) {
        storage::MessageRecord r;
        r.id = storage::message_id_for(mailbox_id, messages[i].uid);
        r.account_id = id.account;
        r.mailbox_id = mailbox_id;
        r.uid = messages[i].uid;
        r.subject = fmt::format("note {}", messages[i].uid);
        r.seen = messages[i].seen;
        r.has_attachments = messages[i].has_attachments;
        // Locations are matched to messages by position: entry i of the append result belongs to
        // messages[i].
        r.mbox_offset = std::int64_t((*locations)[i].offset);
        r.mbox_length = std::int64_t((*locations)[i].length);
        rows.push_back(std::move(r));
    }
    auto db = storage.open_database(id.account);
    if (!db.ok()) throw Failure(db.error());
    if (auto upserted = db->upsert_messages(rows); !upserted.ok()) throw Failure(upserted.error());
    // Without a search engine the messages are stored but not indexed.
    if (!search) return;
    std::vector<search::IndexDoc> docs;
    for (const auto& r : rows) docs.push_back(search::record_to_index_doc(r, ""));
    if (auto indexed = search->index_messages(docs); !indexed.ok()) throw Failure(indexed.error());
}

std::string stored_text(storage::StorageManager& storage, const std::string& message_id) {
    // The account is parsed out of the message id to choose the database; the mailbox is then
    // taken from the row.
    auto db = storage.open_database(storage::parse_mailbox_id(message_id).account);
    if (!db.ok()) throw Failure(db.error());
    auto row = db->get_message(message_id);
    if (!row.ok()) throw Failure(row.error());
    // A row without a location counts as absent too, since there is no local copy to read.
    if (!*row || !(*row)->location()) throw Failure(Error("No stored message " + message_id));
    auto text = mbox::read_message_at(storage.mbox_path((*row)->mailbox_id), *(*row)->location());
    if (!text.ok()) throw Failure(text.error());
    return *text;
}

std::string small_message(std::int64_t n, int lines) {
    std::string body;
    for (int i = 0; i < lines; ++i) body += fmt::format("line {} of note {}\r\n", i, n);
    return fmt::format("From: Sender <s@example.com>\r\nTo: alice@example.com\r\nSubject: note {0}\r\n"
                       "Message-ID: <note-{0}@example.com>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n{1}",
                       n, body);
}

}  // namespace lw::test
