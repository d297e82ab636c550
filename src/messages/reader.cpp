/*
 * Serves stored messages in three ways: a page of header lines from the database, one opened
 * message for display, and the raw bytes of a message. open_message looks up the row, takes the
 * bytes from the local copy or over a pooled connection, and passes them to message_from_bytes,
 * which decrypts, parses and fills the record. fetch_original_message takes the same local copy
 * first but connects on its own. The coroutines hold MailServices by reference, so it must outlive
 * them, while ids and paths are taken by value because a caller's string could be gone after a
 * suspension.
 */
#include "messages/reader.hpp"

#include "base/log.hpp"
#include "crypto/open.hpp"
#include "email/imap/pool.hpp"
#include "email/session.hpp"
#include "mail.hpp"
#include "mailboxes/special.hpp"
#include "messages/ids.hpp"
#include "messages/unsubscribe.hpp"
#include "read_message.hpp"
#include "search/index_doc.hpp"
#include "storage/local_mailboxes.hpp"

#include <algorithm>
#include <limits>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::messages {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::messages";

// Clamps instead of casting: 4294967296 becomes 4294967295, where a plain cast would wrap to 0 and
// ask for no rows.
std::uint32_t to_u32(std::uint64_t n) {
    return std::uint32_t(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// The server path of a row's mailbox: all of its id after the first colon.
std::string server_path(std::string_view mailbox_id) { return storage::parse_mailbox_id(mailbox_id).path; }

// Over the account's pooled connection; the connection goes back to the
// pool only when the fetch worked.
runtime::Task<Result<std::string>> fetch_pooled(MailServices& state, const storage::config::AccountConfig& account,
                                                std::string path, std::uint32_t uid) {
    auto checkout = co_await state.sessions->checkout(account);
    if (!checkout.ok()) co_return std::move(checkout).error().context("Failed to connect");
    // A UID has meaning only within the selected mailbox, and a pooled connection may have been
    // used for another one, so the select has to come before the fetch.
    if (auto selected = co_await checkout->select(std::move(path)); !selected.ok())
        co_return std::move(selected).error().context("Failed to select mailbox");
    auto raw = co_await checkout->session().fetch_message(uid);
    if (!raw.ok()) co_return std::move(raw).error().context("Failed to fetch message");
    std::move(*checkout).keep();
    co_return std::move(*raw);
}

// A message fetched from the server to be shown is searchable by the
// words of its text from then on, and still after the index is made again
// from the store: the text is kept beside the row. The index reads it on
// its own thread, so that the message is shown without waiting.
void index_fetched(MailServices& state, const storage::MessageRecord& row, const std::string& raw) {
    // Without an index the text is not kept beside the row either, since that happens inside load.
    if (!state.search) return;
    // The store outlives the index's threads.
    auto load = [&storage = state.storage, row, raw]() -> Result<std::vector<search::IndexDoc>> {
        // The text is kept before it is moved into the index document; the other way round, an
        // emptied text would be stored. row and raw are copied into the closure because the caller
        // goes on to move raw while this may still be waiting.
        search::MessageText text = search::message_text(raw);
        search::keep_opened_text(storage, row, text);
        return std::vector<search::IndexDoc>{search::record_to_index_doc(row, std::move(text))};
    };
    auto then = [id = row.id](const Result<void>& indexed) {
        if (!indexed.ok()) LW_WARN("Could not index the text of {}: {}", id, indexed.error().full());
    };
    state.search->add_loaded(std::move(load), std::move(then));
    // The commit is requested after the load has been handed over. Both callbacks only log, so a
    // failure here never keeps the message from being shown.
    state.search->commit_then([](const Result<void>& committed) {
        if (!committed.ok()) LW_WARN("Could not commit the search index: {}", committed.error().full());
    });
}

}  // namespace

Result<std::vector<MessageHeader>> header_page(const storage::StorageManager& storage, std::string_view mailbox_id,
                                               std::uint64_t offset, std::uint64_t limit) {
    // The account part of the mailbox id chooses which database is opened; the full id then
    // chooses the rows.
    auto database = open_account_database(storage, storage::parse_mailbox_id(mailbox_id).account);
    if (!database.ok()) return std::move(database).error().context("Failed to open database");
    auto rows = database->page_messages(mailbox_id, to_u32(offset), to_u32(limit));
    if (!rows.ok()) return std::move(rows).error().context("Failed to get messages");
    std::vector<MessageHeader> page;
    page.reserve(rows->size());
    for (auto& row : *rows) page.push_back(message_record_to_header(std::move(row)));
    return page;
}

crypto::pgp::Opened open_for_display(MailServices& state, std::string raw) {
    crypto::gpg::DecryptionLimits limits;
    // When the lock fails or the setting is absent, the default limits stand. The config is held
    // only for this statement, so it is free again before decryption starts.
    if (auto config = state.storage.config.lock(); config.ok())
        if (auto mib = config->get().config.max_decrypted_mib)
            limits.max_bytes = std::uint64_t(*mib) * crypto::gpg::DecryptionLimits::kMiB;
    return crypto::pgp::open(state.gpg, std::move(raw), limits);
}

Result<Message> message_from_bytes(MailServices& state, const std::string& message_id, const storage::MessageRecord& row,
                                   std::string raw) {
    crypto::pgp::Opened opened = open_for_display(state, std::move(raw));
    // One parse serves the offer and the record: opening's own when the
    // bytes shown are the ones it parsed.
    gmime::Ref<GMimeMessage> parsed = std::move(opened.parsed);
    // opened.bytes are the bytes after opening, not the raw ones passed in, so the offer, the
    // bodies and the attachments all come from the decrypted message.
    if (!parsed) parsed = mail::parse_message(opened.bytes);
    if (!parsed) return Error("Failed to parse message");
    auto offer = unsubscribe::offer_for(*parsed, state.storage.config);
    auto read = mail::read_message(*parsed);
    // Nothing below uses the parse, so it is let go here; new code that needs it belongs above
    // this line.
    parsed.reset();

    Message m;
    m.id = message_id;
    m.message_id = row.message_id.value_or("");
    // Everything before the first colon: an id starting "acc:INBOX" gives "acc". An id without a
    // colon would be taken whole.
    m.account_id = message_id.substr(0, message_id.find(':'));
    m.mailbox_id = row.mailbox_id;
    m.from = extract_addresses(read.from);
    m.to = extract_addresses(read.to);
    m.cc = extract_addresses(read.cc);
    m.bcc = extract_addresses(read.bcc);
    m.reply_to = extract_addresses(read.reply_to);
    // A row stored from a description the server left empty has neither:
    // the message's own headers give them.
    m.subject = row.subject && !row.subject->empty() ? *row.subject : read.subject.value_or("");
    m.date = row.date && !row.date->empty() ? *row.date : read.date.value_or("");
    m.text_body = std::move(read.text_body);
    m.html_body = std::move(read.html_body);
    m.attachments = attachments_of(read.attachments);
    // The flags are those of the row as it was read before any fetch.
    m.seen = row.seen;
    m.flagged = row.flagged;
    m.answered = row.answered;
    m.signature_info = std::move(opened.signature);
    m.encryption_info = std::move(opened.encryption);
    m.unsubscribe = std::move(offer);
    return m;
}

runtime::Task<Result<Message>> open_message(MailServices& state, std::string message_id) {
    LW_CO_TRY(MessageId id, parse_message_id(message_id));
    auto database = open_account_database(state.storage, id.account);
    if (!database.ok()) co_return std::move(database).error().context("Failed to open database");
    auto row = database->get_message(message_id);
    // Two different failures: the query itself went wrong, or it worked and found no such row,
    // which the next line reports.
    if (!row.ok()) co_return std::move(row).error().context("Failed to get message");
    if (!*row) co_return Error("Message not found in database");

    std::string raw;
    // A local copy that cannot be read ends in an error; the server is not tried in its place.
    if ((*row)->location()) {
        auto local = storage::read_local_copy(state.storage, **row);
        if (!local.ok()) co_return std::move(local).error().context("Failed to read the stored message");
        raw = std::move(*local);
    } else {
        // Only the server needs the account's settings.
        LW_CO_TRY(auto account, mailboxes::load_account(state.storage, id.account));
        LW_CO_TRY(raw, co_await fetch_pooled(state, account, server_path((*row)->mailbox_id), id.uid));
        // Must come before raw is moved in the last line; index_fetched takes its own copy. A
        // message read from the local copy is not indexed here.
        index_fetched(state, **row, raw);
    }
    co_return message_from_bytes(state, message_id, **row, std::move(raw));
}

runtime::Task<Result<std::string>> raw_message_bytes(MailServices& state, std::string message_id) {
    // Only the account is needed at this point, so the id is not fully parsed. An empty id or one
    // that begins with a colon is refused; other malformed ids are left to fetch_original_message.
    std::string account_id = message_id.substr(0, message_id.find(':'));
    if (account_id.empty()) co_return Error("Invalid message ID format");
    LW_CO_TRY(auto account, mailboxes::load_account(state.storage, account_id));
    co_return co_await fetch_original_message(state, std::move(account), std::move(message_id));
}

runtime::Task<Result<std::string>> fetch_original_message(MailServices& state, storage::config::AccountConfig account,
                                                          std::string message_id) {
    // The id is first read without asking for a UID, which is enough to find the database and the
    // stored row. So a message with a local copy is served even when its id has no UID the server
    // could use.
    LW_CO_TRY(MessageId pieces, parse_message_id_without_uid(message_id));
    // A database that does not open, a failed query and a missing row are not errors here: each
    // leads on to the server. Only a local copy that exists but cannot be read stops the command.
    if (auto database = open_account_database(state.storage, pieces.account); database.ok()) {
        if (auto row = database->get_message(message_id); row.ok() && *row && (*row)->location()) {
            auto local = storage::read_local_copy(state.storage, **row);
            if (!local.ok()) co_return std::move(local).error().context("Failed to read the stored message");
            co_return std::move(*local);
        }
    }
    // From here on the server is asked, which needs the mailbox path and the UID, so an id without
    // them fails now.
    LW_CO_TRY(MessageId id, parse_message_id(message_id));

    auto session = co_await email::session::connect_imap(account, state.oauth2);
    if (!session.ok()) co_return std::move(session).error().context("Failed to connect to IMAP");
    if (auto selected = co_await session->select_mailbox(id.path); !selected.ok())
        co_return std::move(selected).error().context("Failed to select mailbox");
    auto raw = co_await session->fetch_message(id.uid);
    // Only a fetch that worked reaches the logout, whose own result is ignored because the bytes
    // are already in hand.
    if (!raw.ok()) co_return std::move(raw).error().context("Failed to fetch message");
    (void)co_await email::imap::ImapSession::logout(std::move(*session));
    co_return std::move(*raw);
}

}  // namespace lw::messages
