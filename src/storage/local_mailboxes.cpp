/*
 * Reads one message's text from its mailbox's mbox file, at the location its database row holds.
 */
#include "storage/local_mailboxes.hpp"

namespace lw::storage {

Result<std::string> read_local_copy(const StorageManager& storage, const MessageRecord& record) {
    auto at = record.location();
    if (!at) return Error("The message has not been downloaded yet");
    return mbox::read_message_at(storage.mbox_path(record.mailbox_id), *at);
}

}  // namespace lw::storage
