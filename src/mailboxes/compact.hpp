// Tidying one account: messages marked deleted leave the server's mailboxes,
// rows of mailboxes no longer listed leave the store, stored attachment
// flags are checked against the stored messages, each mbox file is written
// again without the bytes no row points at, and messages.db gives back its
// unused space. Works offline too: without the server only the local steps
// run.
//
// An mbox file is rewritten so that a crash at any moment loses nothing:
// the new file is written beside the old one (".<name>.compacting") and
// synced; a journal of every message's old and new place
// (".<name>.compact-journal") is written and synced; the new file is
// renamed over the old one; the rows are moved; the journal goes. At the
// next start `finish_interrupted_compactions` undoes a rewrite whose new
// file was never renamed and finishes one whose rename happened.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "mailboxes/list.hpp"
#include "runtime.hpp"
#include "storage/database/database.hpp"
#include "storage/mod.hpp"
#include "sync_guard.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw {
struct MailServices;
}
namespace lw::search {
class SearchEngine;
}

namespace lw::mailboxes {

struct CompactReport {
    std::uint32_t mailboxes_compacted = 0;      // EXPUNGE succeeded on the server
    std::uint32_t stale_messages_removed = 0;   // rows of mailboxes no longer listed
    std::uint32_t attachments_rechecked = 0;    // has_attachments corrected
    std::uint64_t bytes_reclaimed = 0;          // messages.db before minus after, never negative

    friend bool operator==(const CompactReport&, const CompactReport&) = default;
};
// {mailboxesCompacted, staleMessagesRemoved, attachmentsRechecked, bytesReclaimed}
Json to_json(const CompactReport& report);

struct CompactOptions {
    // An mbox file written to more recently than this is left for the next
    // compaction: an append whose row is not recorded yet may be in it.
    std::chrono::seconds quiet = std::chrono::minutes(2);
};

// `syncing` is the set of accounts being synchronised: the mbox files are
// rewritten only under a claim on the account.
runtime::Task<Result<CompactReport>> compact_mailboxes(MailServices& state, std::shared_ptr<SyncingSet> syncing,
                                                       std::string account_id, CompactOptions options = {});

// Corrects the stored has_attachments of the listed mailboxes' stored
// messages (pages of 500) and their index documents (one commit). Never
// fails; returns how many were corrected.
std::uint32_t recheck_attachment_flags(const storage::StorageManager& storage, storage::Database& db,
                                       search::SearchEngine* search, const std::vector<Mailbox>& mailboxes);

// What rewriting one mbox file did.
struct FileCompaction {
    std::uint64_t bytes_before = 0;
    std::uint64_t bytes_after = 0;
    std::size_t messages = 0;
};
// Rewrites `file` with only the stored messages of `mailbox_id`, under the
// file's write lock. Nothing when there was nothing to gain, the file was
// written to within `quiet`, or a row does not point at a whole stored
// message (then the file stays as it is, with a warning).
Result<std::optional<FileCompaction>> compact_mbox_file(storage::Database& db, const std::filesystem::path& file,
                                                        std::string_view mailbox_id, std::chrono::seconds quiet);

// For every account folder under `accounts_folder`: undoes or finishes each
// mbox rewrite a crash interrupted. Never fails; logs what it did.
void finish_interrupted_compactions(const std::filesystem::path& accounts_folder);

}  // namespace lw::mailboxes

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<mailboxes::CompactReport> = record("CompactReport",
    required("mailboxesCompacted", &mailboxes::CompactReport::mailboxes_compacted),
    required("staleMessagesRemoved", &mailboxes::CompactReport::stale_messages_removed),
    required("attachmentsRechecked", &mailboxes::CompactReport::attachments_rechecked),
    required("bytesReclaimed", &mailboxes::CompactReport::bytes_reclaimed));

}  // namespace lw::storage::config
