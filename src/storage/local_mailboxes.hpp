// The local copies of messages in their mailboxes' mbox files. A mailbox
// id's file is StorageManager::mbox_path; a row has a copy when it holds an
// offset and a length above 0.
#pragma once

#include "base/error.hpp"
#include "storage/database/database.hpp"
#include "storage/mod.hpp"

#include <string>

namespace lw::storage {

// The row's message as stored in its mailbox's mbox file. Error: "The
// message has not been downloaded yet" for a row without a copy, or the
// mbox reader's.
Result<std::string> read_local_copy(const StorageManager& storage, const MessageRecord& record);

}  // namespace lw::storage
