// An account's mailbox list as the program keeps it between syncs:
// <account folder>/mailboxes.json, one object per mailbox with its cached
// message and unread counts. The front end draws the mailbox tree from it,
// and the back end finds an account's mailboxes in it without asking the
// server.
//
// The file is a JSON array written pretty (two-space indent, the keys of
// every object in byte order). Readers look keys up by name and ignore the
// ones they do not know; writers that edit the file keep every key they do
// not touch. Every writer replaces the whole file atomically (a temporary
// file beside it, synced, renamed over it), and the writers of this process
// take the file's lock for a whole read-change-write, so two edits never
// undo each other. A missing file means the account was never synchronised:
// readers get the four default mailboxes, and nothing is written.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "email/types.hpp"
#include "event.hpp"
#include "storage/mod.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::mailboxes {

// Told to every window when an account's mailbox list changed: the account id.
inline constexpr Event<std::string> kMailboxesUpdated{"mailboxes-updated"};

// One mailbox of one account, as kept in mailboxes.json and sent to the
// front end.
struct Mailbox {
    std::string id;          // "<account id>:<path>"
    std::string account_id;
    std::string name;        // shown to the user
    std::string path;        // the full name as the server lists it (UTF-8)
    std::string local_path;  // the mbox file name in the account's mailboxes folder
    std::optional<std::string> delimiter;
    std::string type = "custom";  // inbox, sent, drafts, trash, spam, archive or custom
    std::uint32_t total_messages = 0;
    std::uint32_t unread_messages = 0;
    // The special-use attribute the server listed ("\\Trash"), kept in the
    // file as "specialUse"; not part of the front end's record.
    std::optional<std::string> special_use;

    friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

// The front end's form: id, accountId, name, path, localPath, delimiter
// (null when none), type, totalMessages, unreadMessages, in that order.
Json to_json(const Mailbox& mailbox);
Json to_json(const std::vector<Mailbox>& mailboxes);

// A file entry read back as a record: texts that are not strings read as
// "", a missing type as "custom", counts that are not unsigned 32-bit
// integers as 0; anything that is not an object reads as an empty record.
Mailbox from_entry(const nlohmann::json& entry);
// The file entry of a record, its keys sorted (no delimiter or specialUse
// key when it has none).
nlohmann::json to_entry(const Mailbox& mailbox);

// The record of a mailbox the server listed: the list's name, path, local
// file, delimiter and type (lower-case), its special-use attribute, and the
// given counts.
Mailbox from_listed(const email::types::Mailbox& listed);

// INBOX, Sent, Drafts and Trash of a never synchronised account, zero counts.
std::vector<Mailbox> default_mailboxes(std::string_view account_id);

std::filesystem::path mailboxes_file(const storage::StorageManager& storage, std::string_view account_id);

// The account's list in file order, read from disk on every call. Errors:
// "Failed to read mailboxes: {}" (missing permissions, not UTF-8) and
// "Failed to parse mailboxes: {}" (not JSON, or not an array).
Result<std::vector<Mailbox>> load_mailboxes(const storage::StorageManager& storage, std::string_view account_id);

// The list as records of a server LIST (the cached counts as their counts,
// the type by its exact lower-case name); none when it cannot be read.
std::optional<std::vector<email::types::Mailbox>> load_cached_mailboxes(const storage::StorageManager& storage,
                                                                        std::string_view account_id);

// The array in the file's form: pretty, keys sorted, "[]" when empty.
std::string file_text(const nlohmann::json& entries);

// Replaces the whole file with `entries` (an array), atomically.
Result<void> save_entries(const storage::StorageManager& storage, std::string_view account_id,
                          const nlohmann::json& entries);
// Replaces the whole file with these records.
Result<void> save_mailboxes(const storage::StorageManager& storage, std::string_view account_id,
                            const std::vector<Mailbox>& mailboxes);

// What an edit starts from when the file is missing, unreadable or not a
// JSON array.
enum class WhenUnreadable {
    Skip,        // change nothing, answer false
    StartEmpty,  // the edit gets an empty array
};
// One read-change-write of the file under its lock: `change` gets the parsed
// array (objects with every key as read) and says whether to write it back.
// Answers whether the file was written; the error is the write's.
Result<bool> edit_entries(const storage::StorageManager& storage, std::string_view account_id, WhenUnreadable unreadable,
                          const std::function<bool(nlohmann::json& entries)>& change);

// Adds the deltas to totalMessages and unreadMessages of the first entry
// whose id is `mailbox_id`, never going below 0. Harmless when the deltas
// are 0, the file or the entry is missing; never fails (a failed write is
// logged and leaves the file as it was).
void adjust_cached_counts(const storage::StorageManager& storage, std::string_view mailbox_id,
                          std::int64_t total_delta, std::int64_t unread_delta);

// A POP3 account's two-entry mailboxes.json (INBOX, then Sent) with their
// counts from the store (0 when it cannot be read). Errors: the folder's,
// "Failed to save the mailbox list: {}".
Result<void> save_pop_mailboxes(const storage::StorageManager& storage, std::string_view account_id);

}  // namespace lw::mailboxes

namespace lw::storage::config {

// The front end's record of a mailbox (the file's own form is to_entry's).
template <>
inline constexpr auto fields_of<mailboxes::Mailbox> = record("Mailbox",
    required("id", &mailboxes::Mailbox::id),
    required("accountId", &mailboxes::Mailbox::account_id),
    required("name", &mailboxes::Mailbox::name),
    required("path", &mailboxes::Mailbox::path),
    required("localPath", &mailboxes::Mailbox::local_path),
    optional("delimiter", &mailboxes::Mailbox::delimiter),
    required("type", &mailboxes::Mailbox::type),
    required("totalMessages", &mailboxes::Mailbox::total_messages),
    required("unreadMessages", &mailboxes::Mailbox::unread_messages));

}  // namespace lw::storage::config
