// Importing a mail archive (an mbox file, a single saved message, or a PST
// or OST file) into a mailbox on the account's IMAP server: each message is
// uploaded with APPEND and arrives as read. Nothing is written to the local
// store; the next sync of the mailbox brings the messages in.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "email/imap/session.hpp"
#include "runtime.hpp"
#include "storage/config/fields.hpp"
#include "storage/mod.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace lw::auth::oauth2 {
class OAuth2Manager;
}

namespace lw::mailbox_import {

enum class ArchiveFormat { Mbox, Pst };

// By the file name's extension: "pst" or "ost" in any ASCII letter case is
// a PST store, anything else (no extension too) an mbox file.
ArchiveFormat format_of(const std::filesystem::path& file);
std::string_view format_name(ArchiveFormat format);

// Only the first few error texts are kept; later failures are counted.
inline constexpr size_t kKeptErrors = 5;

// The messages uploaded together where the server takes several in one
// APPEND: at most this many, and no more once this many bytes are in.
inline constexpr size_t kUploadBatchMessages = 100;
inline constexpr size_t kUploadBatchBytes = 1 << 20;

struct ImportResult {
    uint32_t imported = 0;
    uint32_t failed = 0;
    std::vector<std::string> errors;
    // Messages the target mailbox held already, left out.
    uint32_t skipped = 0;
    // Lines inside imported messages that may have begun a message of their
    // own (mbox files only): each may be a message imported joined to the
    // one before it.
    uint32_t possible_merges = 0;
    // Messages whose Content-Length reaches past the line beginning "From "
    // that ended them (mbox files only): each may have lost its rest to the
    // message read after it.
    uint32_t possibly_cut = 0;
    // Copies found twice in the target once the upload was done (an earlier,
    // interrupted import's uploads still landing), removed.
    uint32_t removed = 0;

    // Counts a failure and keeps its text while fewer than kKeptErrors are kept.
    void fail(std::string text);
    friend bool operator==(const ImportResult&, const ImportResult&) = default;
};

// Uploads one message to `mailbox` flagged \Seen and counts the outcome; a
// refusal is counted and logged, never returned.
runtime::Task<void> append_imported(email::imap::ImapSession& session, std::string mailbox, std::string message,
                                    ImportResult& result);

// What a mailbox holds already, for an import to leave out: the Message-IDs
// of its messages, and a digest of each one without a Message-ID.
struct HeldMessages {
    std::unordered_set<std::string> message_ids;
    std::unordered_set<std::string> digests;
    // How many copies of each message it holds, by message_key.
    std::unordered_map<std::string, uint32_t> copies;

    // Whether `raw` is one of them: by its Message-ID, or by its digest when
    // it has none.
    bool holds(std::string_view raw) const;
};

// The Message-ID in a header value: the "<...>" in it, else the value
// trimmed.
std::string normalized_message_id(std::string_view value);
// The Message-ID of a raw message, normalised; empty without one.
std::string message_id_of(std::string_view raw);
// A digest of a raw message that a server's line ends do not change.
std::string message_digest(std::string_view raw);
// What tells copies of one message apart from other messages: its
// Message-ID, else its digest.
std::string message_key(std::string_view raw);
std::string message_key_of_id(std::string_view normalized_id);
std::string message_key_of_digest(std::string_view digest);

// Reads what `mailbox` holds on the server (selecting it); a mailbox that
// cannot be selected (not there yet) holds nothing. The digests (and the
// copies of messages without a Message-ID) are read only with `digests`.
runtime::Task<Result<HeldMessages>> held_messages(email::imap::ImapSession& session, std::string mailbox,
                                                  bool digests = true);

// After an upload: the messages of the file (by message_key, with how many
// times the file holds each) that `mailbox` now holds more often than the
// file or the mailbox before the upload (`before`) did lose their later
// copies; returns how many went. An import that was killed part way may
// still have uploads landing when it is run again, after the new run read
// what the mailbox held; those that land even later are left to the watch
// of late_copies.hpp.
runtime::Task<Result<uint32_t>> remove_arrived_twice(email::imap::ImapSession& session, std::string mailbox,
                                                     const HeldMessages& before,
                                                     const std::unordered_map<std::string, uint32_t>& in_file);

// The import proper: the account must be an IMAP account; the archive is
// read message by message on a connection of its own. Messages the target
// mailbox holds already are skipped and counted, so an import that was
// interrupted can simply be run again (its uploads whose end it did not see
// are watched for late copies, late_copies.hpp); a file's text that does not become
// a message (text before the first one, an empty one) counts as failed. Errors: the mailbox
// name's refusal, "poisoned lock: ...", "Failed to load account: {}",
// "Importing is only supported for IMAP accounts", the PST reader's,
// "Failed to connect: {}", "Could not open {file}: {reason}", and for a
// file that is neither an mbox file nor a single message, "Could not import
// {file}: ...". Messages the server refuses and a read error part-way are
// counted in the result.
runtime::Task<Result<ImportResult>> import_mailbox_from_path(storage::StorageManager& storage,
                                                             std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth,
                                                             std::string account_id, std::string mailbox_path,
                                                             std::filesystem::path file);

// The open-file dialog of the import: its title and filters.
OpenDialogOptions import_dialog(std::optional<std::string> parent);

}  // namespace lw::mailbox_import

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<mailbox_import::ImportResult> = record("ImportResult",
    required("imported", &mailbox_import::ImportResult::imported),
    required("failed", &mailbox_import::ImportResult::failed),
    required("errors", &mailbox_import::ImportResult::errors),
    required("skipped", &mailbox_import::ImportResult::skipped),
    required("possibleMerges", &mailbox_import::ImportResult::possible_merges),
    required("possiblyCut", &mailbox_import::ImportResult::possibly_cut),
    required("removed", &mailbox_import::ImportResult::removed));

}  // namespace lw::storage::config
