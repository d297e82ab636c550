/*
 * Keeps each account's mailbox list in mailboxes.json and converts it between raw JSON entries,
 * the Mailbox of this module and the email::types::Mailbox of the mail code. Loading is lenient
 * about single fields but strict about the file as a whole, which must be UTF-8 and hold a JSON
 * array. save_entries and edit_entries take a lock per file, and edit_entries keeps it from
 * reading to writing so that no change between the two is lost. Loading takes no lock.
 */
#include "mailboxes/list.hpp"

#include "storage/config/record_form.hpp"
#include "json_text.hpp"

#include "base/log.hpp"
#include "files.hpp"
#include "storage/database/database.hpp"
#include "utf8.hpp"

#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace lw::mailboxes {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::mailboxes";

using FileJson = nlohmann::json;  // objects as sorted maps: the file's key order

// The lock of one mailboxes.json for this process's writers.
std::shared_ptr<std::mutex> file_lock(const std::filesystem::path& path) {
    // This mutex guards only the map; the caller locks the returned one after it is released, so
    // slow work on one file does not hold up another. Entries are never erased, which keeps one
    // mutex per path for the life of the process. The key is the path as spelled, so writers must
    // build it the same way, as they do through mailboxes_file.
    static std::mutex map_mutex;
    static std::map<std::filesystem::path, std::shared_ptr<std::mutex>> locks;
    std::lock_guard guard(map_mutex);
    auto& entry = locks[path];
    if (!entry) entry = std::make_shared<std::mutex>();
    return entry;
}

// A missing key and a value that is not a string both read as empty, so one damaged field does not
// cost the whole list.
std::string text_at(const FileJson& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A value that does not fit becomes 0 and is not cut to the maximum: 4294967296, -3 and 12.5 all
// read as 0. Both integer kinds are handled because the JSON library keeps signed and unsigned
// numbers apart.
std::uint32_t count_at(const FileJson& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end()) return 0;
    if (it->is_number_unsigned()) {
        auto n = it->get<std::uint64_t>();
        return n <= std::numeric_limits<std::uint32_t>::max() ? std::uint32_t(n) : 0;
    }
    if (it->is_number_integer()) {
        auto n = it->get<std::int64_t>();
        return n >= 0 && n <= std::int64_t(std::numeric_limits<std::uint32_t>::max()) ? std::uint32_t(n) : 0;
    }
    return 0;
}

std::string lower_type(email::types::MailboxType type) {
    return utf8::to_lower(email::types::mailbox_type_name(type));
}

// The match is exact and in lower case, the form lower_type writes; "Inbox" or an unknown word
// gives Custom.
email::types::MailboxType type_of(std::string_view text) {
    using T = email::types::MailboxType;
    if (text == "inbox") return T::Inbox;
    if (text == "sent") return T::Sent;
    if (text == "drafts") return T::Drafts;
    if (text == "trash") return T::Trash;
    if (text == "spam") return T::Spam;
    if (text == "archive") return T::Archive;
    return T::Custom;
}

// The file's array, or why it could not be had: the error texts of load_mailboxes.
Result<FileJson> read_entries(const std::filesystem::path& path) {
    auto text = files::read_file(path);
    if (!text.ok()) return Error::format("Failed to read mailboxes: {}", text.error().full());
    // The lossy conversion alters text only where bytes are not valid UTF-8, so any difference is
    // the proof of a bad file. Testing before the parse gives this case its own error text.
    if (utf8::lossy(*text) != *text) return Error("Failed to read mailboxes: stream did not contain valid UTF-8");
    FileJson parsed;
    try {
        parsed = FileJson::parse(*text);
    } catch (const FileJson::exception& e) {
        return Error::format("Failed to parse mailboxes: {}", e.what());
    }
    // Only the outer array is checked here; from_entry copes with elements that are not objects.
    if (!parsed.is_array())
        return Error::format("Failed to parse mailboxes: invalid type: {}, expected a sequence", parsed.type_name());
    return parsed;
}

// Takes no lock itself: the caller must already hold file_lock for this path.
Result<void> write_entries(const std::filesystem::path& path, const FileJson& entries) {
    return files::write_atomic(path, file_text(entries));
}

}  // namespace

Json to_json(const Mailbox& mailbox) { return storage::config::json_with_nulls(mailbox); }

Json to_json(const std::vector<Mailbox>& mailboxes) { return storage::config::json_with_nulls(mailboxes); }

Mailbox from_entry(const nlohmann::json& entry) {
    Mailbox m;
    // An element that is not an object becomes a default Mailbox and is not dropped, so the result
    // has as many items as the file.
    if (!entry.is_object()) return m;
    m.id = text_at(entry, "id");
    m.account_id = text_at(entry, "accountId");
    m.name = text_at(entry, "name");
    m.path = text_at(entry, "path");
    m.local_path = text_at(entry, "localPath");
    // Null or a wrong type leaves the delimiter unset, just as a missing key does. The type below
    // then keeps the default of the struct.
    if (auto it = entry.find("delimiter"); it != entry.end() && it->is_string()) m.delimiter = it->get<std::string>();
    if (auto it = entry.find("type"); it != entry.end() && it->is_string()) m.type = it->get<std::string>();
    m.total_messages = count_at(entry, "totalMessages");
    m.unread_messages = count_at(entry, "unreadMessages");
    if (auto it = entry.find("specialUse"); it != entry.end() && it->is_string()) m.special_use = it->get<std::string>();
    return m;
}

// Builds the entry from the known fields alone, so keys that Mailbox does not have are lost on a
// load and save. Code that must keep them works on the raw entries through edit_entries. Unset
// optional fields are left out, not written as null.
nlohmann::json to_entry(const Mailbox& mailbox) {
    FileJson out = FileJson::object();
    out["id"] = mailbox.id;
    out["accountId"] = mailbox.account_id;
    out["name"] = mailbox.name;
    out["path"] = mailbox.path;
    out["localPath"] = mailbox.local_path;
    if (mailbox.delimiter) out["delimiter"] = *mailbox.delimiter;
    out["type"] = mailbox.type;
    out["totalMessages"] = mailbox.total_messages;
    out["unreadMessages"] = mailbox.unread_messages;
    if (mailbox.special_use) out["specialUse"] = *mailbox.special_use;
    return out;
}

Mailbox from_listed(const email::types::Mailbox& listed) {
    Mailbox m;
    m.id = listed.id;
    m.account_id = listed.account_id;
    m.name = listed.name;
    m.path = listed.path;
    m.local_path = listed.local_path;
    m.delimiter = listed.delimiter;
    m.type = lower_type(listed.type);
    m.total_messages = listed.total_messages;
    m.unread_messages = listed.unread_messages;
    // The mail code marks "no special use" with an empty string, this module with an unset
    // optional; load_cached_mailboxes turns it back.
    if (!listed.special_use.empty()) m.special_use = listed.special_use;
    return m;
}

std::vector<Mailbox> default_mailboxes(std::string_view account_id) {
    struct Default {
        const char* path;
        const char* name;
        const char* type;
    };
    static constexpr Default kDefaults[] = {
        {"INBOX", "Inbox", "inbox"}, {"Sent", "Sent", "sent"}, {"Drafts", "Drafts", "drafts"}, {"Trash", "Trash", "trash"}};
    std::vector<Mailbox> out;
    for (const Default& d : kDefaults) {
        Mailbox m;
        // Ids are the account id, a colon and the path: account "a1" gets "a1:INBOX".
        // adjust_cached_counts depends on this shape to find the account again.
        m.id = fmt::format("{}:{}", account_id, d.path);
        m.account_id = std::string(account_id);
        m.name = d.name;
        m.path = d.path;
        m.local_path = storage::mbox_file_name(d.path);
        m.type = d.type;
        out.push_back(std::move(m));
    }
    return out;
}

std::filesystem::path mailboxes_file(const storage::StorageManager& storage, std::string_view account_id) {
    return storage.account_dir(account_id) / "mailboxes.json";
}

Result<std::vector<Mailbox>> load_mailboxes(const storage::StorageManager& storage, std::string_view account_id) {
    std::filesystem::path path = mailboxes_file(storage, account_id);
    std::error_code ec;
    // No file is the normal state of a new account and gives the defaults. A file that exists but
    // cannot be read is an error instead, which matters to compact_mailboxes: it deletes the rows
    // of mailboxes missing from this list, and the error ends its run before that.
    if (!std::filesystem::exists(path, ec) || ec) return default_mailboxes(account_id);
    LW_TRY(FileJson entries, read_entries(path));
    std::vector<Mailbox> out;
    out.reserve(entries.size());
    for (const FileJson& entry : entries) out.push_back(from_entry(entry));
    return out;
}

std::optional<std::vector<email::types::Mailbox>> load_cached_mailboxes(const storage::StorageManager& storage,
                                                                        std::string_view account_id) {
    auto list = load_mailboxes(storage, account_id);
    // Nothing is returned only for an unreadable file. A missing one yields the defaults, so a
    // result does not prove that a list was ever saved.
    if (!list.ok()) return std::nullopt;
    std::vector<email::types::Mailbox> out;
    out.reserve(list->size());
    for (const Mailbox& m : *list) {
        email::types::Mailbox listed;
        listed.id = m.id;
        listed.account_id = m.account_id;
        listed.name = m.name;
        listed.path = m.path;
        listed.local_path = m.local_path;
        listed.delimiter = m.delimiter;
        listed.total_messages = m.total_messages;
        listed.unread_messages = m.unread_messages;
        listed.type = type_of(m.type);
        listed.special_use = m.special_use.value_or(std::string());
        out.push_back(std::move(listed));
    }
    return out;
}

std::string file_text(const nlohmann::json& entries) {
    return json_text(entries, 2);
}

Result<void> save_entries(const storage::StorageManager& storage, std::string_view account_id,
                          const nlohmann::json& entries) {
    std::filesystem::path path = mailboxes_file(storage, account_id);
    auto lock = file_lock(path);
    std::lock_guard guard(*lock);
    return write_entries(path, entries);
}

Result<void> save_mailboxes(const storage::StorageManager& storage, std::string_view account_id,
                            const std::vector<Mailbox>& mailboxes) {
    FileJson entries = FileJson::array();
    for (const Mailbox& m : mailboxes) entries.push_back(to_entry(m));
    return save_entries(storage, account_id, entries);
}

// Returns true only if the file was written; false means it was skipped or `change` declined.
// `change` runs with the file's lock held and that mutex is not recursive, so it must not call
// save_entries, save_mailboxes or edit_entries for the same account.
Result<bool> edit_entries(const storage::StorageManager& storage, std::string_view account_id, WhenUnreadable unreadable,
                          const std::function<bool(nlohmann::json& entries)>& change) {
    std::filesystem::path path = mailboxes_file(storage, account_id);
    auto lock = file_lock(path);
    std::lock_guard guard(*lock);
    FileJson entries;
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        if (auto read = read_entries(path); read.ok()) {
            entries = std::move(*read);
        } else if (unreadable == WhenUnreadable::Skip) {
            return false;
        } else {
            // The unreadable contents are given up here: once `change` returns true, the new list
            // replaces them on disk.
            LW_WARN("Starting a new mailbox list for {}: {}", account_id, read.error().full());
            entries = FileJson::array();
        }
    } else if (unreadable == WhenUnreadable::Skip) {
        return false;
    } else {
        entries = FileJson::array();
    }
    // A refusal writes nothing, even if `change` has already altered the entries in memory.
    if (!change(entries)) return false;
    LW_TRY_VOID(write_entries(path, entries));
    return true;
}

void adjust_cached_counts(const storage::StorageManager& storage, std::string_view mailbox_id,
                          std::int64_t total_delta, std::int64_t unread_delta) {
    if (total_delta == 0 && unread_delta == 0) return;
    // The first colon ends the account id, so "a1:Lists:dev" belongs to "a1" and later colons are
    // part of the path. An id without a colon names no account and is ignored.
    size_t colon = mailbox_id.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view account_id = mailbox_id.substr(0, colon);
    auto apply = [](FileJson& entry, const char* key, std::int64_t delta) {
        if (delta == 0) return;
        std::int64_t current = 0;
        if (auto it = entry.find(key); it != entry.end() && (it->is_number_integer() || it->is_number_unsigned())) {
            // An unsigned value above the signed maximum is capped before the cast, which would
            // otherwise make it negative. A missing key or a value that is not an integer counts
            // from 0.
            current = it->is_number_unsigned()
                          ? std::int64_t(std::min<std::uint64_t>(it->get<std::uint64_t>(),
                                                                 std::uint64_t(std::numeric_limits<std::int64_t>::max())))
                          : it->get<std::int64_t>();
        }
        // A sum past the signed maximum stops there, as signed overflow is undefined. The result
        // is then held at 0 or above: a count of 3 with a delta of -5 gives -2 and is stored as 0.
        std::int64_t next = current > 0 && delta > std::numeric_limits<std::int64_t>::max() - current
                                ? std::numeric_limits<std::int64_t>::max()
                                : current + delta;
        entry[key] = std::uint64_t(std::max<std::int64_t>(next, 0));
    };
    // Skip keeps a count change from creating a list where none exists or replacing one that
    // cannot be read.
    auto written = edit_entries(storage, account_id, WhenUnreadable::Skip, [&](FileJson& entries) {
        for (FileJson& entry : entries) {
            auto id = entry.is_object() ? entry.find("id") : entry.end();
            // The order of these tests matters: `id` may be dereferenced only after the entry is
            // known to be an object that has the key. Only the first entry with the id is changed.
            if (!entry.is_object() || id == entry.end() || !id->is_string() ||
                id->get_ref<const std::string&>() != mailbox_id)
                continue;
            apply(entry, "totalMessages", total_delta);
            apply(entry, "unreadMessages", unread_delta);
            return true;
        }
        return false;
    });
    if (!written.ok())
        LW_WARN("Could not update cached counts for {}: {}", mailbox_id, written.error().full());
}

Result<void> save_pop_mailboxes(const storage::StorageManager& storage, std::string_view account_id) {
    struct Local {
        const char* path;
        const char* name;
        const char* type;
    };
    static constexpr Local kLocal[] = {{"INBOX", "Inbox", "inbox"}, {"Sent", "Sent", "sent"}};
    // A database that does not open is no reason to fail: the list is still written, with the
    // counts a fresh MessageCounts holds.
    auto database = storage.open_database(account_id);
    Json list = Json::array();
    for (const Local& m : kLocal) {
        const std::string id = fmt::format("{}:{}", account_id, m.path);
        storage::MessageCounts counts;
        if (database.ok())
            if (auto counted = database->count_messages(id); counted.ok()) counts = *counted;
        // The keys are added in alphabetical order, the one FileJson writes, so the file keeps the
        // same key order whichever function saved it.
        Json entry = Json::object();
        entry["accountId"] = account_id;
        entry["id"] = id;
        entry["localPath"] = storage::mbox_file_name(m.path);
        entry["name"] = m.name;
        entry["path"] = m.path;
        entry["totalMessages"] = counts.total;
        entry["type"] = m.type;
        entry["unreadMessages"] = counts.unread;
        list.push_back(std::move(entry));
    }
    const auto folder = storage.account_dir(account_id);
    // The folder has to exist before the write, and this may be the first file the account gets.
    // The write replaces any earlier list as a whole.
    LW_TRY_VOID(files::make_private_folder(folder));
    if (auto written = files::write_atomic(folder / "mailboxes.json", json_text(list, 2)); !written.ok())
        return Error::format("Failed to save the mailbox list: {}", written.error().full());
    return {};
}

}  // namespace lw::mailboxes
