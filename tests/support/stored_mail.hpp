// Messages put into an account's local store the way the body download
// leaves them: appended to the mailbox's mbox file, then a row that points
// at them, then (optionally) an index document.
#pragma once

#include "search/engine.hpp"
#include "storage/database/database.hpp"
#include "storage/mod.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lw::test {

struct StoredMessage {
    std::int64_t uid = 0;
    std::string raw;
    bool seen = false;
    bool has_attachments = false;  // as the row records it
};

// Appends the messages to the mailbox's mbox file (one append), then writes
// their rows with subject "note <uid>"; indexes them when `search` is given.
// Throws lw::Failure on any failure.
void store_messages(storage::StorageManager& storage, search::SearchEngine* search, const std::string& mailbox_id,
                    const std::vector<StoredMessage>& messages);

// The stored text of a message id, read through its row; throws when absent.
std::string stored_text(storage::StorageManager& storage, const std::string& message_id);

// A small message: "Subject: note <n>", a body of `lines` lines.
std::string small_message(std::int64_t n, int lines = 3);

}  // namespace lw::test
