/*
 * Creates, renames, deletes and settles an account's mailboxes, and empties its Trash. For IMAP
 * accounts the server is asked first, and the local side (message rows, mailbox file, attachment
 * folder, search index and mailbox list) follows only if it agreed. Once the server has changed,
 * most local failures are logged and not returned. A rename also leaves a small file on disk while
 * it runs, and settle_with_server_list uses those files to finish a rename that a stopped program
 * left half done. Paths are checked by check_local_name before files are made or removed under
 * them.
 */
#include "mailboxes/changes.hpp"

#include "base/ascii.hpp"
#include "base/crash_point.hpp"
#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "email/session.hpp"
#include "files.hpp"
#include "json_text.hpp"
#include "mail_services.hpp"
#include "mailboxes/special.hpp"
#include "search/reindex.hpp"
#include "storage/database/database.hpp"
#include "utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace lw::mailboxes {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::mailboxes";

bool is_imap(const storage::config::AccountConfig& account) { return ascii::iequals(account.protocol, "imap"); }

// IMAP treats the name INBOX without regard to case, unlike other mailbox names, which are
// compared exactly below.
bool is_inbox(std::string_view path) { return ascii::iequals(path, "INBOX"); }

// The functions that take an id split it at the first colon, so "acc:Work:Old" is the path
// "Work:Old" of the account "acc".
std::string mailbox_id_of(std::string_view account_id, std::string_view path) {
    return fmt::format("{}:{}", account_id, path);
}

std::vector<std::string> message_ids(std::string_view mailbox_id, const std::vector<std::int64_t>& uids) {
    std::vector<std::string> out;
    out.reserve(uids.size());
    for (std::int64_t uid : uids) out.push_back(storage::message_id_for(mailbox_id, uid));
    return out;
}

// The index documents of a mailbox's stored messages leave the index (one
// commit); failures only cost search results and are logged.
void forget_in_index(MailServices& state, storage::Database& db, std::string_view mailbox_id) {
    // The documents are found through the stored rows, so this must run before those rows are
    // deleted or renamed. Afterwards the uids are no longer found under this mailbox, and the
    // documents would stay in the index.
    auto uids = db.get_mailbox_uids(mailbox_id);
    if (!uids.ok() || !state.search) return;
    auto ids = message_ids(mailbox_id, *uids);
    if (auto removed = state.search->remove_messages(ids); !removed.ok())
        LW_WARN("Could not remove {} from the search index: {}", mailbox_id, removed.error().full());
}

// Opens a connection of its own, runs `step` on it and logs out whatever
// happened; the step's failure gets `failure` in front of it.
template <typename Step>
runtime::Task<Result<void>> on_server(MailServices& state, const storage::config::AccountConfig& account, Step& step,
                                      std::string_view failure) {
    // `step` is taken by reference because a coroutine lambda reads its captures through the
    // lambda object, which has to live until the step has finished. The callers keep it in a local
    // variable and await this at once.
    auto connected = co_await email::session::connect_imap(account, state.oauth2);
    if (!connected.ok()) co_return Error::format("Failed to connect: {}", connected.error().full());
    email::imap::ImapSession session = std::move(*connected);
    // The result is kept and not returned at once, so the logout below also runs after a failed
    // step.
    Result<void> done = co_await step(session);
    (void)co_await email::imap::ImapSession::logout(std::move(session));
    if (!done.ok()) co_return Error::format("{}: {}", failure, done.error().full());
    co_return Result<void>();
}

// What the server lists, for its namespace; nothing when LIST fails (the
// name is then sent as typed).
runtime::Task<std::vector<email::types::Mailbox>> listed_for_namespace(email::imap::ImapSession& session,
                                                                       std::string account_id) {
    auto listed = co_await session.list_mailboxes(std::move(account_id));
    if (!listed.ok()) {
        LW_WARN("Could not list mailboxes to learn the server's namespace: {}", listed.error().full());
        co_return std::vector<email::types::Mailbox>{};
    }
    co_return std::move(*listed);
}

// Renames on their way, one file each in the account's "renames" folder:
// written before the server is asked, removed once the local side has
// followed. A file a killed process left is settled at the next sync.
std::filesystem::path renames_folder(const storage::StorageManager& storage, std::string_view account_id) {
    return storage.account_dir(account_id) / "renames";
}

// The rename files of this process's renames that are still running.
Guarded<std::set<std::string>>& renames_running() {
    // Kept in memory only, so it is empty after a restart. That is how settle_with_server_list
    // tells a file left by an earlier process from one whose rename is still under way here.
    static Guarded<std::set<std::string>> files;
    return files;
}

bool running_here(const std::filesystem::path& file) {
    auto running = renames_running().lock();
    return running.ok() && (*running)->contains(file.string());
}

// `from` and `to` are mailbox paths as the server knows them, while `name` is the name as it was
// typed. An empty `from` marks a file whose record couldn't be read.
struct PendingRename {
    std::filesystem::path file;
    std::string from, to, name;
};

Result<PendingRename> note_rename(const storage::StorageManager& storage, std::string_view account_id,
                                  std::string from, std::string to, std::string name) {
    PendingRename pending{renames_folder(storage, account_id) / (new_uuid_v4() + ".json"), std::move(from),
                          std::move(to), std::move(name)};
    // Entered before the file is written, so a sync that finds the file also finds it marked as
    // running. The other way round, the sync could take it for a left-over and settle it in the
    // middle of the rename.
    if (auto running = renames_running().lock(); running.ok()) (*running)->insert(pending.file.string());
    nlohmann::json record = {{"from", pending.from}, {"to", pending.to}, {"name", pending.name}};
    if (auto written = files::write_atomic(pending.file, json_text(record, 2)); !written.ok()) {
        if (auto running = renames_running().lock(); running.ok()) (*running)->erase(pending.file.string());
        return Error::format("Could not note the rename before making it: {}", written.error().full());
    }
    return pending;
}

void done_with_rename(const PendingRename& pending) {
    std::error_code ec;
    // The file goes before its mark, for the same reason note_rename sets the mark first: at no
    // moment should the file lie there unmarked while this rename still owns it.
    if (std::filesystem::remove(pending.file, ec)) files::sync_folder(pending.file.parent_path());
    if (auto running = renames_running().lock(); running.ok()) (*running)->erase(pending.file.string());
}

std::vector<PendingRename> left_renames(const storage::StorageManager& storage, std::string_view account_id) {
    std::vector<PendingRename> out;
    std::error_code ec;
    const auto folder = renames_folder(storage, account_id);
    if (!std::filesystem::is_directory(folder, ec)) return out;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
        if (item.path().extension() != ".json") continue;
        auto text = files::read_file(item.path());
        // The last argument turns off exceptions, so broken JSON gives a discarded value that is
        // not an object. Such a file is still returned, with an empty `from`, so that the caller
        // clears it away.
        auto record = text.ok() ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
        PendingRename pending{item.path(), {}, {}, {}};
        if (record.is_object() && record.value("from", nlohmann::json()).is_string() &&
            record.value("to", nlohmann::json()).is_string()) {
            pending.from = record["from"].get<std::string>();
            pending.to = record["to"].get<std::string>();
            // A record without a usable name falls back to the path.
            pending.name = record.value("name", nlohmann::json()).is_string() ? record["name"].get<std::string>()
                                                                                : pending.to;
        }
        out.push_back(std::move(pending));
    }
    return out;
}

Result<void> refuse_colon(std::string_view name) {
    if (name.find(':') != std::string_view::npos) return Error("A mailbox name can't contain a colon.");
    return {};
}

}  // namespace

std::filesystem::path attachment_folder(const storage::StorageManager& storage, std::string_view account_id,
                                        std::string_view path) {
    // The folder shares the mailbox file's name without its ending. The ending is taken off
    // repeatedly, so "Work.mbox.mbox" becomes "Work", and remove_stray_files has to shorten names
    // in the same way to match.
    std::string stem = storage::mbox_file_name(path);
    while (stem.ends_with(".mbox")) stem.resize(stem.size() - 5);
    return storage.account_dir(account_id) / "attachments" / stem;
}

Result<void> check_local_name(const storage::StorageManager& storage, std::string_view account_id,
                              std::string_view path) {
    const Error refused = Error::format(
        "\"{}\" can't be used as a mailbox name: \".\" and \"..\" are not allowed, nor as a part of a name.", path);
    // Looks at each piece between slashes: "Work/../Old" is refused for its second piece, while
    // "a..b" passes because no whole piece is "..". Empty pieces, as in "a//b", pass here too.
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (piece == "." || piece == "..") return refused;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Whatever the name, its files must be plain entries of the account's folders.
    auto inside = [](const std::filesystem::path& file, const std::filesystem::path& folder) {
        // Tests the paths that are really built from the name and not the name itself, so it also
        // holds for whatever mbox_file_name makes of unusual characters.
        std::string name = file.filename().string();
        return file.parent_path() == folder && !name.empty() && name != "." && name != ".." &&
               name.find('/') == std::string::npos;
    };
    if (!inside(storage.mbox_path(account_id, path), storage.mailbox_dir(account_id)) ||
        !inside(attachment_folder(storage, account_id, path), storage.account_dir(account_id) / "attachments"))
        return refused;
    return {};
}

// Clears up files whose recorded localPath differs from the name mbox_file_name gives today.
// `entries` are the mailboxes to clear up after, `kept` the paths of those that stay. A file goes
// only if it is empty, and a folder only if nothing is in it, so stored mail and attachments are
// left alone.
void remove_stray_files(const storage::StorageManager& storage, std::string_view account_id,
                        const std::vector<Mailbox>& entries, const std::vector<std::string>& kept) {
    const std::filesystem::path folder = storage.mailbox_dir(account_id);
    const std::filesystem::path attachments = storage.account_dir(account_id) / "attachments";
    for (const Mailbox& entry : entries) {
        const std::string& name = entry.local_path;
        if (name.empty() || name == storage::mbox_file_name(entry.path) || name == "." || name == ".." ||
            name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
            continue;
        std::string stem = name;
        while (stem.ends_with(".mbox")) stem.resize(stem.size() - 5);
        // Another mailbox may use this very file name today, or an attachment folder of the same
        // stem; then neither the file nor the folder is touched.
        const bool claimed = std::any_of(kept.begin(), kept.end(), [&](const std::string& path) {
            return storage::mbox_file_name(path) == name ||
                   attachment_folder(storage, account_id, path).filename() == stem;
        });
        if (claimed) continue;
        std::error_code ec;
        const std::filesystem::path file = folder / name;
        // symlink_status looks at the entry itself, so a link is not followed and counts as no
        // regular file. A size that can't be read sets ec and also keeps the file.
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec)) &&
            std::filesystem::file_size(file, ec) == 0 && !ec && std::filesystem::remove(file, ec)) {
            files::sync_folder(folder);
            LW_INFO("Removed {}, an empty file an older version made for {}", name, entry.id);
        }
        // Only an empty folder goes.
        if (!stem.empty() && stem != "." && stem != "..") std::filesystem::remove(attachments / stem, ec);
    }
}

// Turns a typed name into the server's path, with "/" as the separator the user types. If the
// server lists INBOX and INBOX.Sent with the delimiter ".", "Work/2024" becomes "INBOX.Work.2024".
// If it also lists Archive, the result is "Work.2024", because mailboxes outside the inbox are
// evidently possible. Without a known delimiter the name is returned as typed.
std::string server_path_for(std::string_view name, const std::vector<email::types::Mailbox>& listed) {
    std::string delimiter;
    for (const auto& m : listed) {
        if (!m.delimiter || m.delimiter->empty()) continue;
        // The inbox's delimiter wins over one found earlier in the list, and the search ends
        // there; otherwise the first non-empty one is used.
        if (delimiter.empty() || is_inbox(m.path)) delimiter = *m.delimiter;
        if (is_inbox(m.path)) break;
    }
    if (delimiter.empty()) return std::string(name);

    std::string path;
    for (size_t i = 0; i < name.size(); ++i) path += name[i] == '/' ? delimiter : std::string(1, name[i]);
    if (delimiter == "/") return path;

    // A personal namespace under the inbox: every other mailbox lives there.
    const std::string prefix = "INBOX" + delimiter;
    bool under_inbox = false;
    for (const auto& m : listed) {
        if (is_inbox(m.path)) continue;
        // One mailbox outside the prefix is enough to decide against it. If the inbox is the only
        // one listed, under_inbox stays false and nothing is put in front either.
        if (!ascii::iequals(std::string_view(m.path).substr(0, prefix.size()), prefix)) return path;
        under_inbox = true;
    }
    // A name typed with the prefix doesn't get it twice: "INBOX/Work" is already "INBOX.Work"
    // here.
    if (!under_inbox || ascii::iequals(std::string_view(path).substr(0, prefix.size()), prefix) || is_inbox(path))
        return path;
    return prefix + path;
}

// Creates the mailbox on the server first, then its file, attachment folder and list entry. The
// returned Mailbox carries the path the server uses, which can differ from the typed name. The
// lambdas capture by reference, which holds because each is awaited before this coroutine goes on.
runtime::Task<Result<Mailbox>> create_mailbox(MailServices& state, std::string account_id, std::string name) {
    const std::string trimmed(utf8::trim(name));
    if (trimmed.empty()) co_return Error("Mailbox name cannot be empty");
    LW_CO_TRY_VOID(check_local_name(state.storage, account_id, trimmed));
    auto loaded = co_await runtime::spawn_blocking([&] { return load_account(state.storage, account_id); });
    LW_CO_TRY(auto account, std::move(loaded));

    Mailbox created;
    created.account_id = account_id;
    created.name = trimmed;
    created.path = trimmed;
    if (is_imap(account)) {
        auto create = [&](email::imap::ImapSession& session) -> runtime::Task<Result<void>> {
            auto listed = co_await listed_for_namespace(session, account_id);
            created.path = server_path_for(trimmed, listed);
            for (const auto& m : listed)
                if (m.delimiter && !m.delimiter->empty()) created.delimiter = *m.delimiter;
            // The typed name was checked before connecting, but the server's delimiter and prefix
            // can change the path, and the local files are named after the changed one. So it is
            // checked again, before the server is asked to create it.
            LW_CO_TRY_VOID(check_local_name(state.storage, account_id, created.path));
            co_return co_await session.create_mailbox(created.path);
        };
        LW_CO_TRY_VOID(co_await on_server(state, account, create, "Failed to create mailbox on server"));
    }
    created.id = mailbox_id_of(account_id, created.path);
    created.local_path = storage::mbox_file_name(created.path);

    auto local = co_await runtime::spawn_blocking([&]() -> Result<void> {
        LW_TRY_VOID(files::create_private_folder(state.storage.mailbox_dir(account_id)));
        // An existing file of this name is left as it is: it may hold messages.
        std::filesystem::path file = state.storage.mbox_path(account_id, created.path);
        // Without O_TRUNC an existing file keeps its contents. O_NOFOLLOW makes the open fail if a
        // link stands at this name, so no file elsewhere is created or opened through it.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return Error(std::strerror(errno));
        ::close(fd);
        files::sync_folder(file.parent_path());
        LW_TRY_VOID(files::create_private_folder(attachment_folder(state.storage, account_id, created.path)));
        LW_TRY_VOID(edit_entries(state.storage, account_id, WhenUnreadable::StartEmpty, [&](nlohmann::json& entries) {
            // The id is compared and not the typed name, since two typed names can lead to the
            // same path. Creating a mailbox that is already listed adds no second entry.
            for (const auto& entry : entries)
                if (from_entry(entry).id == created.id) return false;  // listed already
            entries.push_back(to_entry(created));
            return true;
        }));
        return {};
    });
    LW_CO_TRY_VOID(std::move(local));
    LW_INFO("Created mailbox {}", created.id);
    co_return created;
}

// Removes the mailbox on the server and then everything stored for it. If the server refuses,
// nothing local is touched. Once it has agreed, local failures no longer make the call fail, as
// the mailbox is gone either way.
runtime::Task<Result<void>> delete_mailbox(MailServices& state, AppHandle* app, std::string mailbox_id) {
    size_t colon = mailbox_id.find(':');
    if (colon == std::string::npos) co_return Error("Invalid mailbox ID format");
    const std::string account_id = mailbox_id.substr(0, colon);
    const std::string path = mailbox_id.substr(colon + 1);
    if (is_inbox(path)) co_return Error("The inbox can't be deleted.");
    // The path comes out of the id the caller passed and later names a file to remove and a folder
    // to remove with all its contents, so it is checked before anything else happens.
    LW_CO_TRY_VOID(check_local_name(state.storage, account_id, path));
    auto loaded = co_await runtime::spawn_blocking([&] { return load_account(state.storage, account_id); });
    LW_CO_TRY(auto account, std::move(loaded));

    if (is_imap(account)) {
        auto remove = [&](email::imap::ImapSession& session) -> runtime::Task<Result<void>> {
            // A node the server lists as \Noselect holds no messages: when it
            // refuses to go, it only stays in the server's tree.
            auto listed = co_await session.list_mailboxes(account_id);
            // If LIST fails this is false, and the mailbox is deleted like an ordinary one.
            const bool placeholder =
                listed.ok() && std::any_of(listed->begin(), listed->end(), [&](const email::types::Mailbox& m) {
                    return m.path == path && !m.selectable;
                });
            co_return co_await session.delete_mailbox(path, placeholder);
        };
        LW_CO_TRY_VOID(co_await on_server(state, account, remove, "Failed to delete the mailbox on the server"));
    }

    co_await runtime::spawn_blocking([&] {
        if (auto db = state.storage.open_database(account_id); db.ok()) {
            // The index goes first, because its documents are looked up through the rows the next
            // call deletes.
            forget_in_index(state, *db, mailbox_id);
            if (auto deleted = db->delete_messages_for_mailbox(mailbox_id); !deleted.ok())
                LW_WARN("Deleted mailbox on the server but not its local rows: {}", deleted.error().full());
        }
        std::vector<Mailbox> gone;
        std::vector<std::string> left;
        // Besides dropping the entry, this collects what remove_stray_files needs: the removed
        // entries with their recorded file names, and the paths that still have a claim to files.
        auto edited = edit_entries(state.storage, account_id, WhenUnreadable::Skip, [&](nlohmann::json& entries) {
            nlohmann::json kept = nlohmann::json::array();
            for (auto& entry : entries) {
                Mailbox m = from_entry(entry);
                if (m.id == mailbox_id) {
                    gone.push_back(std::move(m));
                } else {
                    left.push_back(m.path);
                    kept.push_back(std::move(entry));
                }
            }
            entries = std::move(kept);
            return true;
        });
        if (!edited.ok()) LW_WARN("Could not update the mailbox list of {}: {}", account_id, edited.error().full());
        std::error_code ec;
        std::filesystem::path file = state.storage.mbox_path(account_id, path);
        // The folder is synced only if a file really went; a mailbox that had no file yet is no
        // error.
        if (std::filesystem::remove(file, ec)) files::sync_folder(file.parent_path());
        std::filesystem::remove_all(attachment_folder(state.storage, account_id, path), ec);
        remove_stray_files(state.storage, account_id, gone, left);
    });
    if (app) emit_event(*app, kMailboxesUpdated, account_id);
    LW_INFO("Deleted mailbox {}", mailbox_id);
    co_return Result<void>();
}

// Moves everything stored for a mailbox to a new path, in steps that keep the rows under a listed
// name with a file behind it. rename_mailbox calls it after the server or the check for a clash
// agreed, settle_with_server_list to finish an interrupted rename. Failures are logged and not
// returned.
void move_local_mailbox(MailServices& state, const std::string& account_id, const std::string& old_path,
                        const std::string& new_path, const std::string& name) {
    const std::string mailbox_id = mailbox_id_of(account_id, old_path);
    const std::string new_id = mailbox_id_of(account_id, new_path);
    const std::string& trimmed = name;
    const std::filesystem::path old_file = state.storage.mbox_path(account_id, old_path);
    const std::filesystem::path new_file = state.storage.mbox_path(account_id, new_path);
    const std::filesystem::path old_attachments = attachment_folder(state.storage, account_id, old_path);
    const std::filesystem::path new_attachments = attachment_folder(state.storage, account_id, new_path);
    std::error_code ec;
    // The new name joins the list, beside the old one, before anything
    // moves; the old entry goes last. Wherever this stops, the rows are
    // under a name the list holds (a sync later drops the name the
    // server no longer has).
    bool announced = false;
    auto added = edit_entries(state.storage, account_id, WhenUnreadable::Skip, [&](nlohmann::json& entries) {
        // Becomes a copy of the old entry, so fields other than the four set below are carried
        // over. It stays null if the old mailbox isn't listed, and then nothing is added.
        nlohmann::json entry;
        for (const auto& e : entries) {
            const std::string id = from_entry(e).id;
            if (id == new_id) return false;
            if (id == mailbox_id && entry.is_null()) entry = e;
        }
        if (entry.is_null()) return false;
        entry["id"] = new_id;
        entry["name"] = trimmed;
        entry["path"] = new_path;
        entry["localPath"] = storage::mbox_file_name(new_path);
        entries.push_back(std::move(entry));
        // Sets `announced` and returns true in one go. It stays false if the new name was listed
        // already, and the last edit then leaves that entry in place.
        return announced = true;
    });
    if (!added.ok()) LW_WARN("Could not update the mailbox list of {}: {}", account_id, added.error().full());
    auto db = state.storage.open_database(account_id);
    if (db.ok()) {
        // The server had no mailbox of the new name, so whatever is
        // stored under it is left over from an earlier one.
        forget_in_index(state, *db, new_id);
        if (auto stale = db->delete_messages_for_mailbox(new_id); stale.ok() && *stale > 0)
            LW_INFO("Dropped {} left-over messages of an earlier {}", *stale, new_id);
        // Both must be out of the way: link fails when the new name exists, and a folder can't be
        // renamed onto one that isn't empty.
        std::filesystem::remove(new_file, ec);
        std::filesystem::remove_all(new_attachments, ec);
        // Read before the rows move, because afterwards no uid is found under the old id, and the
        // index documents to replace are named after it.
        auto old_uids = db->get_mailbox_uids(mailbox_id);

        // The file gets its new name beside the old one first; the rows
        // follow in one statement; then the old name goes. Whenever this
        // stops, the rows point at a name that holds their messages.
        const bool stored = std::filesystem::exists(old_file, ec);
        // A hard link gives the same file a second name without copying. The rows are then right
        // under either name, so the order is link, rows, unlink, and a stop between two of them
        // loses no message.
        const bool linked = stored && ::link(old_file.c_str(), new_file.c_str()) == 0;
        if (linked) files::sync_folder(new_file.parent_path());
        // When link failed, the sync above was skipped, so errno still holds link's reason. A
        // mailbox without a file has nothing to link, and its rows are renamed directly.
        auto moved = stored && !linked
                         ? Result<std::size_t>(Error::format("the mailbox file could not take its new name: {}",
                                                             std::strerror(errno)))
                         : db->rename_mailbox_rows(mailbox_id, new_id);
        if (moved.ok()) {
            if (linked && ::unlink(old_file.c_str()) == 0) files::sync_folder(old_file.parent_path());
            std::filesystem::rename(old_attachments, new_attachments, ec);
            if (old_uids.ok() && state.search) {
                auto old_ids = message_ids(mailbox_id, *old_uids);
                (void)search::reindex_mailbox(state.storage, *state.search, account_id, new_id, old_ids);
            }
        } else {
            LW_WARN("Renamed mailbox on the server but not its local rows: {}", moved.error().full());
            // Takes back only the second name; the rows still point at the old one, which holds
            // the messages.
            if (linked) ::unlink(new_file.c_str());
        }
    } else if (!std::filesystem::exists(old_file, ec)) {
        // Nothing stored: only the attachment folder can move.
        std::filesystem::rename(old_attachments, new_attachments, ec);
    }
    auto edited = edit_entries(state.storage, account_id, WhenUnreadable::Skip, [&](nlohmann::json& entries) {
        // The old entry takes the new name in its place; the one added
        // above goes (unless the old one went meanwhile).
        const bool old_listed = std::any_of(entries.begin(), entries.end(),
                                            [&](const nlohmann::json& e) { return from_entry(e).id == mailbox_id; });
        nlohmann::json kept = nlohmann::json::array();
        for (auto& entry : entries) {
            const std::string id = from_entry(entry).id;
            // From the entries A, Old, B, New this makes A, New, B: the added entry is skipped,
            // and the old one is rewritten below, which keeps its place in the list. If the old
            // one has vanished meanwhile, the added entry stays as the only one.
            if (announced && old_listed && id == new_id) continue;
            if (id == mailbox_id) {
                entry["id"] = new_id;
                entry["name"] = trimmed;
                entry["path"] = new_path;
                entry["localPath"] = storage::mbox_file_name(new_path);
            }
            kept.push_back(std::move(entry));
        }
        entries = std::move(kept);
        return true;
    });
    if (!edited.ok()) LW_WARN("Could not update the mailbox list of {}: {}", account_id, edited.error().full());
}

// Has the server rename first and the local side follow. For IMAP accounts a record on disk covers
// the time between the two; for others a check for an existing mailbox takes the server's place.
// Renaming to the present name succeeds without doing anything.
runtime::Task<Result<void>> rename_mailbox(MailServices& state, AppHandle* app, std::string mailbox_id,
                                           std::string new_name) {
    const std::string trimmed(utf8::trim(new_name));
    if (trimmed.empty()) co_return Error("Mailbox name cannot be empty");
    LW_CO_TRY_VOID(refuse_colon(trimmed));
    size_t colon = mailbox_id.find(':');
    if (colon == std::string::npos) co_return Error("Invalid mailbox ID format");
    const std::string account_id = mailbox_id.substr(0, colon);
    const std::string old_path = mailbox_id.substr(colon + 1);
    if (is_inbox(old_path)) co_return Error("The inbox can't be renamed.");
    if (old_path == trimmed) co_return Result<void>();
    // Both names are checked, since the old one leads to files that are moved and the new one to
    // files that are replaced.
    LW_CO_TRY_VOID(check_local_name(state.storage, account_id, old_path));
    LW_CO_TRY_VOID(check_local_name(state.storage, account_id, trimmed));
    auto loaded = co_await runtime::spawn_blocking([&] { return load_account(state.storage, account_id); });
    LW_CO_TRY(auto account, std::move(loaded));

    std::string new_path = trimmed;
    std::optional<PendingRename> pending;
    if (is_imap(account)) {
        bool same = false;
        auto rename = [&](email::imap::ImapSession& session) -> runtime::Task<Result<void>> {
            new_path = server_path_for(trimmed, co_await listed_for_namespace(session, account_id));
            // The typed name can differ from the old path and still mean it: with the old path
            // "INBOX.Work", typing "Work" may lead to "INBOX.Work" again. `same` tells the code
            // after the logout that no rename took place.
            if (new_path == old_path) {
                same = true;
                co_return Result<void>();
            }
            LW_CO_TRY_VOID(check_local_name(state.storage, account_id, new_path));
            // Noted first: should the program stop between the server's
            // rename and the local one, the next sync finishes the local one.
            LW_CO_TRY(auto noted, note_rename(state.storage, account_id, old_path, new_path, trimmed));
            pending = std::move(noted);
            co_return co_await session.rename_mailbox(old_path, new_path);
        };
        auto renamed = co_await on_server(state, account, rename, "Failed to rename the mailbox on the server");
        if (!renamed.ok()) {
            // `pending` is empty if the failure came before the record was written, for example
            // when connecting.
            if (pending) done_with_rename(*pending);
            co_return renamed;
        }
        if (same) co_return Result<void>();
        crash_point("rename-on-server");
    } else {
        // A local mailbox of that name already: the two must not merge.
        auto taken = co_await runtime::spawn_blocking([&]() -> Result<bool> {
            std::string new_id = mailbox_id_of(account_id, new_path);
            LW_TRY(auto list, load_mailboxes(state.storage, account_id));
            for (const Mailbox& m : list)
                if (m.id == new_id) return true;
            return std::filesystem::exists(state.storage.mbox_path(account_id, new_path));
        });
        // A list that couldn't be read stops the rename as well, since a clash can't be ruled out
        // then.
        if (!taken.ok() || *taken) co_return Error::format("There is already a mailbox called {}.", new_path);
    }
    const std::string new_id = mailbox_id_of(account_id, new_path);

    co_await runtime::spawn_blocking([&] {
        move_local_mailbox(state, account_id, old_path, new_path, trimmed);
        // The record goes only after the local move, so a stop during the move leaves it for the
        // next sync to find.
        if (pending) done_with_rename(*pending);
    });
    if (app) emit_event(*app, kMailboxesUpdated, account_id);
    LW_INFO("Renamed mailbox {} to {}", mailbox_id, new_id);
    co_return Result<void>();
}

// Brings the local store in line with a mailbox list from the server, in two parts. Left-over
// renames are settled first, so their rows already carry the new id when the second part looks for
// mailboxes the server no longer lists. Otherwise those messages would be dropped instead of
// moved.
void settle_with_server_list(MailServices& state, const std::string& account_id,
                             const std::vector<email::types::Mailbox>& listed, bool list_complete) {
    auto lists = [&](const std::string& path) {
        return std::any_of(listed.begin(), listed.end(), [&](const email::types::Mailbox& m) { return m.path == path; });
    };
    std::set<std::string> keep;
    for (const PendingRename& pending : left_renames(state.storage, account_id)) {
        if (running_here(pending.file)) {
            // A rename running in this process can have its rows under either id at this moment,
            // and the list may date from before or after it, so both are spared from the removal
            // below.
            keep.insert(mailbox_id_of(account_id, pending.from));
            keep.insert(mailbox_id_of(account_id, pending.to));
            continue;
        }
        // The new path listed and the old one gone shows that the server made the rename. If
        // "Work" is still listed beside "Jobs", the rename of Work to Jobs is not finished here.
        // An empty `from` comes from an unreadable record, which says nothing to act on.
        if (!pending.from.empty() && lists(pending.to) && !lists(pending.from) &&
            check_local_name(state.storage, account_id, pending.to).ok()) {
            LW_INFO("Finishing the rename of {} to {}, which the server made before the program stopped",
                    pending.from, pending.to);
            move_local_mailbox(state, account_id, pending.from, pending.to, pending.name);
        } else {
            LW_INFO("A rename of {} to {} that the program did not finish left the server as it was", pending.from,
                    pending.to);
        }
        // The record goes in either case, so a rename is settled once and not looked at again at
        // each sync.
        done_with_rename(pending);
    }

    // What the server no longer lists leaves the store: its messages would
    // otherwise stay in the message list and in search results for good. A
    // list cut short proves nothing about what it left out.
    if (!list_complete) return;
    auto db = state.storage.open_database(account_id);
    if (!db.ok()) return;
    auto stored = db->mailbox_ids();
    if (!stored.ok()) return;
    // These are the ids found in the database and not those of the mailbox list, so messages of a
    // mailbox that has no list entry are found too.
    for (const std::string& id : *stored) {
        if (keep.contains(id)) continue;
        if (std::any_of(listed.begin(), listed.end(), [&](const email::types::Mailbox& m) { return m.id == id; }))
            continue;
        // Again before the rows go, as the documents are looked up through them.
        forget_in_index(state, *db, id);
        if (auto gone = db->delete_messages_for_mailbox(id); gone.ok())
            LW_INFO("The server no longer lists {}; its {} stored message(s) left the store", id, *gone);
        else
            LW_WARN("Could not remove the messages of {}, which the server no longer lists: {}", id,
                    gone.error().full());
    }
}

// Purges the Trash on the server, then drops its local rows and index documents. It returns the
// number of messages that were stored locally, which can differ from what the server held and is 0
// if the database can't be opened.
runtime::Task<Result<std::uint64_t>> empty_trash(MailServices& state, std::string account_id) {
    auto loaded = co_await runtime::spawn_blocking([&] { return load_account(state.storage, account_id); });
    LW_CO_TRY(auto account, std::move(loaded));
    if (!is_imap(account)) co_return Error("Emptying Trash is only supported for IMAP accounts");
    auto found = co_await runtime::spawn_blocking([&]() -> Result<std::pair<std::optional<std::string>, bool>> {
        LW_TRY(auto list, load_mailboxes(state.storage, account.id));
        auto path = find_special_folder(account, SpecialFolder::Trash, list);
        // The second value says whether the path found is the inbox, judged with the mailbox list
        // at hand, so the refusal below comes before any connection is made.
        return std::pair{path, path && is_inbox(*path, list)};
    });
    LW_CO_TRY(auto resolved, std::move(found));
    auto [trash, inbox] = std::move(resolved);
    if (!trash) co_return Error("This account has no Trash mailbox");
    // A Trash chosen before the inbox was refused as one (or written into
    // the settings by hand) must never expunge the inbox.
    if (inbox) co_return Error("The inbox cannot be the Trash");
    const std::string trash_id = mailbox_id_of(account_id, *trash);

    auto connected = co_await email::session::connect_imap(account, state.oauth2);
    if (!connected.ok()) co_return Error::format("Failed to connect: {}", connected.error().full());
    email::imap::ImapSession session = std::move(*connected);
    // Holds the outcome until after the logout. The purge acts on whichever mailbox is selected,
    // so it is tried only when selecting the Trash succeeded.
    Result<void> emptied;
    if (auto selected = co_await session.select_mailbox(*trash); !selected.ok())
        emptied = Error::format("Failed to open Trash: {}", selected.error().full());
    else if (auto purged = co_await session.purge_selected_mailbox(); !purged.ok())
        emptied = Error::format("Failed to empty Trash: {}", purged.error().full());
    (void)co_await email::imap::ImapSession::logout(std::move(session));
    LW_CO_TRY_VOID(std::move(emptied));

    std::uint64_t removed = co_await runtime::spawn_blocking([&]() -> std::uint64_t {
        auto db = state.storage.open_database(account_id);
        if (!db.ok()) return 0;
        std::uint64_t count = 0;
        // The uids serve both the count and the index, so they are read before the rows are
        // deleted. If reading them fails, the rows are still deleted and the count stays 0.
        if (auto uids = db->get_mailbox_uids(trash_id); uids.ok()) {
            count = uids->size();
            if (state.search) {
                auto ids = message_ids(trash_id, *uids);
                if (auto gone = state.search->remove_messages(ids); !gone.ok())
                    LW_WARN("Could not remove the Trash from the search index: {}", gone.error().full());
            }
        }
        if (auto deleted = db->delete_messages_for_mailbox(trash_id); !deleted.ok())
            LW_WARN("Emptied Trash on the server but not locally: {}", deleted.error().full());
        return count;
    });
    // The tree shows an empty Trash until the next sync counts it again.
    adjust_cached_counts(state.storage, trash_id, -std::int64_t(UINT32_MAX), -std::int64_t(UINT32_MAX));
    LW_INFO("Emptied Trash for {}: {} messages", account_id, removed);
    co_return removed;
}

}  // namespace lw::mailboxes
