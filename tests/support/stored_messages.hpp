// Accounts and messages put into a twin's local store the way the program
// keeps them: the account saved and mapped, messages appended to their
// mailbox's mbox file with their row in messages.db.
#pragma once

#include "storage/config/account.hpp"
#include "storage/database/database.hpp"
#include "storage/mod.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lw::test {

class DovecotPeer;

// An IMAP account signing in to `peer` as its password user (the password
// remembered as the keyring would give it).
storage::config::AccountConfig dovecot_account(std::string id, const DovecotPeer& peer);

// An account whose servers nothing answers (127.0.0.1 port 1): whatever
// reaches for a server fails to connect.
storage::config::AccountConfig offline_account(std::string id, std::string protocol = "imap");

// Saves the account's settings and maps its folder.
void add_account(storage::StorageManager& storage, const storage::config::AccountConfig& account);

// Lists the account among the configured ones (in memory) when it is not
// there yet, and writes the rows into its message database.
void store_rows(storage::StorageManager& storage, const std::string& account_id,
                std::span<const storage::MessageRecord> rows);

// Records a POP3 account's first check as done, so that the next check
// filters what it downloads (the first one filters no old mail).
void pop_checked_before(storage::StorageManager& storage, const std::string& account_id);

// A row of the mailbox for `uid` with the raw message's From, Subject,
// Message-ID, In-Reply-To, References and Date; no local copy.
storage::MessageRecord row_for(std::string_view mailbox_id, std::uint32_t uid, std::string_view raw);

// Writes the row; with `downloaded`, appends the message to the mailbox's
// mbox file first and records where it lies. Returns the row as written.
storage::MessageRecord store_message(storage::StorageManager& storage, std::string_view mailbox_id, std::uint32_t uid,
                                     std::string_view raw, bool downloaded = true);

}  // namespace lw::test
