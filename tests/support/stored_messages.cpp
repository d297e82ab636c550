/*
 * Builds account settings and message rows for tests and writes them through the storage manager.
 * An account is saved and mapped under one folder name, while rows go into the database of the
 * account named in their mailbox id. A row is first derived from the raw text, then given its
 * place in the mbox file if the message counts as downloaded, and written last. Failures of the
 * storage calls become exceptions through the must() helpers, which prefix the step's name.
 */
#include "stored_messages.hpp"

#include "auth/mod.hpp"
#include "base/time.hpp"
#include "mbox.hpp"
#include "peers.hpp"
#include "read_message.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace lw::test {
namespace {

// Unwraps a result, moving the value out, or throws with the step's name in front of the error
// text.
template <typename T>
T must(Result<T> result, std::string_view what) {
    if (!result.ok()) throw std::runtime_error(std::string(what) + ": " + result.error().full());
    return std::move(*result);
}

void must(Result<void> result, std::string_view what) {
    if (!result.ok()) throw std::runtime_error(std::string(what) + ": " + result.error().full());
}

// The unfolded value of the first header of that name, from the raw text.
std::optional<std::string> header(std::string_view raw, std::string_view name) {
    size_t end = raw.find("\n\n");
    // The headers end at whichever blank line comes first, with LF or CR LF ends. A failed find
    // gives npos, the largest size_t, so the comparison also works when one form is absent; with
    // neither, the whole text is searched.
    if (size_t crlf = raw.find("\r\n\r\n"); crlf < end) end = crlf;
    std::string_view head = raw.substr(0, end);
    size_t pos = 0;
    while (pos < head.size()) {
        size_t eol = head.find('\n', pos);
        if (eol == std::string_view::npos) eol = head.size();
        std::string_view line = head.substr(pos, eol - pos);
        // The length check comes first so that the colon can be looked up at name.size(). For
        // "subject:  Hi\r" and the name "Subject" the colon is at index 7, and trimming the rest
        // leaves "Hi".
        if (line.size() > name.size() && line[name.size()] == ':' &&
            std::equal(name.begin(), name.end(), line.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            std::string value(line.substr(name.size() + 1));
            while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            return value;
        }
        pos = eol + 1;
    }
    return std::nullopt;
}

}  // namespace

storage::config::AccountConfig dovecot_account(std::string id, const DovecotPeer& peer) {
    storage::config::AccountConfig account;
    account.id = std::move(id);
    account.name = "Test";
    account.email = "alice@example.test";
    account.protocol = "imap";
    // The host is the name "localhost", which the test certificate covers, and the port is the one
    // with implicit TLS.
    account.incoming = {"localhost", peer.imaps_port(), "tls", "password", DovecotPeer::user()};
    account.outgoing = {"localhost", 1, "none", "password", DovecotPeer::user()};
    // Stored under the account id, so the id must stay the same for a later sign-in to find the
    // password.
    auth::remember(account.id, DovecotPeer::password());
    return account;
}

storage::config::AccountConfig offline_account(std::string id, std::string protocol) {
    storage::config::AccountConfig account;
    account.id = std::move(id);
    account.name = "Offline";
    account.email = "bob@example.test";
    account.protocol = std::move(protocol);
    account.incoming = {"127.0.0.1", 1, "none", "password", std::string("bob")};
    account.outgoing = account.incoming;
    return account;
}

void add_account(storage::StorageManager& storage, const storage::config::AccountConfig& account) {
    std::string folder = storage::folder_name_for(account.id);
    {
        // The lock covers only the save and is released at the end of this block, before the
        // folder is mapped.
        auto locked = must(storage.config.lock(), "config lock");
        must(locked.get().save_account(storage.accounts_folder() / folder, account), "save account");
    }
    storage.insert_folder(account.id, folder);
}

void store_rows(storage::StorageManager& storage, const std::string& account_id,
                std::span<const storage::MessageRecord> rows) {
    {
        auto locked = must(storage.config.lock(), "config lock");
        auto& accounts = locked.get().config.accounts;
        // Looked up first so that repeated calls for one account leave a single entry.
        if (std::find(accounts.begin(), accounts.end(), account_id) == accounts.end()) accounts.push_back(account_id);
    }
    // Makes the account's folder before its database is opened; an existing folder is left as it
    // is.
    std::filesystem::create_directories(storage.account_dir(account_id));
    auto db = must(storage.open_database(account_id), "open database");
    must(db.upsert_messages(rows), "store rows");
}

void pop_checked_before(storage::StorageManager& storage, const std::string& account_id) {
    std::filesystem::create_directories(storage.account_dir(account_id));
    auto db = must(storage.open_database(account_id), "open database");
    storage::SyncState checked;
    checked.account_id = account_id;
    checked.mailbox_path = "INBOX";
    // A filled-in last_sync for INBOX is what marks the first check as done.
    checked.last_sync = "2026-12-01T00:00:00+00:00";
    must(db.write_sync_state(checked), "record the first check");
}

storage::MessageRecord row_for(std::string_view mailbox_id, std::uint32_t uid, std::string_view raw) {
    storage::MessageRecord row;
    row.id = storage::message_id_for(mailbox_id, uid);
    row.account_id = storage::parse_mailbox_id(mailbox_id).account;
    row.mailbox_id = std::string(mailbox_id);
    row.uid = uid;
    // A header the message lacks leaves its field empty.
    row.message_id = header(raw, "Message-ID");
    row.in_reply_to = header(raw, "In-Reply-To");
    row.references_header = header(raw, "References");
    row.subject = header(raw, "Subject");
    row.date = header(raw, "Date");
    // Derived from the UID and not from the Date header, so a higher UID is always later: UID 5
    // gives 1700000005.
    row.date_timestamp = std::int64_t(1700000000) + uid;
    row.size = std::int64_t(raw.size());
    // The sender is set only when From parses as a plain list of addresses, and then from its
    // first entry; otherwise both sender fields stay unset.
    if (auto read = mail::read_message(raw); read && read->from &&
                                             std::holds_alternative<std::vector<mail::MailboxAddress>>(*read->from)) {
        const auto& from = std::get<std::vector<mail::MailboxAddress>>(*read->from);
        if (!from.empty()) {
            row.from_name = from[0].name;
            row.from_email = from[0].address;
        }
    }
    return row;
}

storage::MessageRecord store_message(storage::StorageManager& storage, std::string_view mailbox_id, std::uint32_t uid,
                                     std::string_view raw, bool downloaded) {
    // Built before the append, which needs the sender address found in it.
    storage::MessageRecord row = row_for(mailbox_id, uid, raw);
    if (downloaded) {
        auto at = must(mbox::append_message_at(storage.mbox_path(mailbox_id), row.from_email.value_or(""), time::now(),
                                               raw),
                       "append");
        // Set only for a downloaded message; otherwise the row is stored without a location.
        row.mbox_offset = std::int64_t(at.offset);
        row.mbox_length = std::int64_t(at.length);
    }
    auto database = must(storage.open_database(row.account_id), "open database");
    must(database.upsert_message(row), "store row");
    return row;
}

}  // namespace lw::test
