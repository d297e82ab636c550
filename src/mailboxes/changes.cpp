#include "mailboxes/changes.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "email/session.hpp"
#include "files.hpp"
#include "lib/app_state.hpp"
#include "mailboxes/special.hpp"
#include "search/reindex.hpp"
#include "storage/database/database.hpp"
#include "utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace lw::mailboxes {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::mailboxes";

bool is_imap(const storage::config::AccountConfig& account) { return ascii::iequals(account.protocol, "imap"); }

bool is_inbox(std::string_view path) { return ascii::iequals(path, "INBOX"); }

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
void forget_in_index(AppState& state, storage::Database& db, std::string_view mailbox_id) {
    auto uids = db.get_mailbox_uids(mailbox_id);
    if (!uids.ok() || !state.search) return;
    auto ids = message_ids(mailbox_id, *uids);
    if (auto removed = state.search->remove_messages(ids); !removed.ok())
        LW_WARN("Could not remove {} from the search index: {}", mailbox_id, removed.error().full());
}

// Opens a connection of its own, runs `step` on it and logs out whatever
// happened; the step's failure gets `failure` in front of it.
template <typename Step>
runtime::Task<Result<void>> on_server(AppState& state, const storage::config::AccountConfig& account, Step& step,
                                      std::string_view failure) {
    auto connected = co_await email::session::connect_imap(account, state.oauth2);
    if (!connected.ok()) co_return Error::format("Failed to connect: {}", connected.error().full());
    email::imap::ImapSession session = std::move(*connected);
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

Result<void> refuse_colon(std::string_view name) {
    if (name.find(':') != std::string_view::npos) return Error("A mailbox name can't contain a colon.");
    return {};
}

}  // namespace

std::filesystem::path attachment_folder(const storage::StorageManager& storage, std::string_view account_id,
                                        std::string_view path) {
    std::string stem = storage::mbox_file_name(path);
    while (stem.ends_with(".mbox")) stem.resize(stem.size() - 5);
    return storage.account_dir(account_id) / "attachments" / stem;
}

Result<void> check_local_name(const storage::StorageManager& storage, std::string_view account_id,
                              std::string_view path) {
    const Error refused = Error::format(
        "\"{}\" can't be used as a mailbox name: \".\" and \"..\" are not allowed, nor as a part of a name.", path);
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
        std::string name = file.filename().string();
        return file.parent_path() == folder && !name.empty() && name != "." && name != ".." &&
               name.find('/') == std::string::npos;
    };
    if (!inside(storage.mbox_path(account_id, path), storage.mailbox_dir(account_id)) ||
        !inside(attachment_folder(storage, account_id, path), storage.account_dir(account_id) / "attachments"))
        return refused;
    return {};
}

std::string server_path_for(std::string_view name, const std::vector<email::types::Mailbox>& listed) {
    std::string delimiter;
    for (const auto& m : listed) {
        if (!m.delimiter || m.delimiter->empty()) continue;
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
        if (!ascii::iequals(std::string_view(m.path).substr(0, prefix.size()), prefix)) return path;
        under_inbox = true;
    }
    if (!under_inbox || ascii::iequals(std::string_view(path).substr(0, prefix.size()), prefix) || is_inbox(path))
        return path;
    return prefix + path;
}

runtime::Task<Result<Mailbox>> create_mailbox(AppState& state, std::string account_id, std::string name) {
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
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return Error(std::strerror(errno));
        ::close(fd);
        files::sync_folder(file.parent_path());
        LW_TRY_VOID(files::create_private_folder(attachment_folder(state.storage, account_id, created.path)));
        LW_TRY_VOID(edit_entries(state.storage, account_id, WhenUnreadable::StartEmpty, [&](nlohmann::json& entries) {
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

runtime::Task<Result<void>> delete_mailbox(AppState& state, AppHandle* app, std::string mailbox_id) {
    size_t colon = mailbox_id.find(':');
    if (colon == std::string::npos) co_return Error("Invalid mailbox ID format");
    const std::string account_id = mailbox_id.substr(0, colon);
    const std::string path = mailbox_id.substr(colon + 1);
    if (is_inbox(path)) co_return Error("The inbox can't be deleted.");
    LW_CO_TRY_VOID(check_local_name(state.storage, account_id, path));
    auto loaded = co_await runtime::spawn_blocking([&] { return load_account(state.storage, account_id); });
    LW_CO_TRY(auto account, std::move(loaded));

    if (is_imap(account)) {
        auto remove = [&](email::imap::ImapSession& session) { return session.delete_mailbox(path); };
        LW_CO_TRY_VOID(co_await on_server(state, account, remove, "Failed to delete the mailbox on the server"));
    }

    co_await runtime::spawn_blocking([&] {
        if (auto db = state.storage.open_database(account_id); db.ok()) {
            forget_in_index(state, *db, mailbox_id);
            if (auto deleted = db->delete_messages_for_mailbox(mailbox_id); !deleted.ok())
                LW_WARN("Deleted mailbox on the server but not its local rows: {}", deleted.error().full());
        }
        auto edited = edit_entries(state.storage, account_id, WhenUnreadable::Skip, [&](nlohmann::json& entries) {
            nlohmann::json kept = nlohmann::json::array();
            for (auto& entry : entries)
                if (from_entry(entry).id != mailbox_id) kept.push_back(std::move(entry));
            entries = std::move(kept);
            return true;
        });
        if (!edited.ok()) LW_WARN("Could not update the mailbox list of {}: {}", account_id, edited.error().full());
        std::error_code ec;
        std::filesystem::path file = state.storage.mbox_path(account_id, path);
        if (std::filesystem::remove(file, ec)) files::sync_folder(file.parent_path());
        std::filesystem::remove_all(attachment_folder(state.storage, account_id, path), ec);
    });
    if (app) app->emit("mailboxes-updated", Json(account_id));
    LW_INFO("Deleted mailbox {}", mailbox_id);
    co_return Result<void>();
}

runtime::Task<Result<void>> rename_mailbox(AppState& state, AppHandle* app, std::string mailbox_id,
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
    LW_CO_TRY_VOID(check_local_name(state.storage, account_id, old_path));
    LW_CO_TRY_VOID(check_local_name(state.storage, account_id, trimmed));
    auto loaded = co_await runtime::spawn_blocking([&] { return load_account(state.storage, account_id); });
    LW_CO_TRY(auto account, std::move(loaded));

    std::string new_path = trimmed;
    if (is_imap(account)) {
        bool same = false;
        auto rename = [&](email::imap::ImapSession& session) -> runtime::Task<Result<void>> {
            new_path = server_path_for(trimmed, co_await listed_for_namespace(session, account_id));
            if (new_path == old_path) {
                same = true;
                co_return Result<void>();
            }
            LW_CO_TRY_VOID(check_local_name(state.storage, account_id, new_path));
            co_return co_await session.rename_mailbox(old_path, new_path);
        };
        LW_CO_TRY_VOID(co_await on_server(state, account, rename, "Failed to rename the mailbox on the server"));
        if (same) co_return Result<void>();
    } else {
        // A local mailbox of that name already: the two must not merge.
        auto taken = co_await runtime::spawn_blocking([&]() -> Result<bool> {
            std::string new_id = mailbox_id_of(account_id, new_path);
            LW_TRY(auto list, load_mailboxes(state.storage, account_id));
            for (const Mailbox& m : list)
                if (m.id == new_id) return true;
            return std::filesystem::exists(state.storage.mbox_path(account_id, new_path));
        });
        if (!taken.ok() || *taken) co_return Error::format("There is already a mailbox called {}.", new_path);
    }
    const std::string new_id = mailbox_id_of(account_id, new_path);

    co_await runtime::spawn_blocking([&] {
        const std::filesystem::path old_file = state.storage.mbox_path(account_id, old_path);
        const std::filesystem::path new_file = state.storage.mbox_path(account_id, new_path);
        const std::filesystem::path old_attachments = attachment_folder(state.storage, account_id, old_path);
        const std::filesystem::path new_attachments = attachment_folder(state.storage, account_id, new_path);
        std::error_code ec;
        auto db = state.storage.open_database(account_id);
        if (db.ok()) {
            // The server had no mailbox of the new name, so whatever is
            // stored under it is left over from an earlier one.
            forget_in_index(state, *db, new_id);
            if (auto stale = db->delete_messages_for_mailbox(new_id); stale.ok() && *stale > 0)
                LW_INFO("Dropped {} left-over messages of an earlier {}", *stale, new_id);
            std::filesystem::remove(new_file, ec);
            std::filesystem::remove_all(new_attachments, ec);
            auto old_uids = db->get_mailbox_uids(mailbox_id);

            // The file gets its new name beside the old one first; the rows
            // follow in one statement; then the old name goes. Whenever this
            // stops, the rows point at a name that holds their messages.
            const bool stored = std::filesystem::exists(old_file, ec);
            const bool linked = stored && ::link(old_file.c_str(), new_file.c_str()) == 0;
            if (linked) files::sync_folder(new_file.parent_path());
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
                if (linked) ::unlink(new_file.c_str());
            }
        } else if (!std::filesystem::exists(old_file, ec)) {
            // Nothing stored: only the attachment folder can move.
            std::filesystem::rename(old_attachments, new_attachments, ec);
        }
        auto edited = edit_entries(state.storage, account_id, WhenUnreadable::Skip, [&](nlohmann::json& entries) {
            for (auto& entry : entries) {
                if (from_entry(entry).id != mailbox_id) continue;
                entry["id"] = new_id;
                entry["name"] = trimmed;
                entry["path"] = new_path;
                entry["localPath"] = storage::mbox_file_name(new_path);
            }
            return true;
        });
        if (!edited.ok()) LW_WARN("Could not update the mailbox list of {}: {}", account_id, edited.error().full());
    });
    if (app) app->emit("mailboxes-updated", Json(account_id));
    LW_INFO("Renamed mailbox {} to {}", mailbox_id, new_id);
    co_return Result<void>();
}

runtime::Task<Result<std::uint64_t>> empty_trash(AppState& state, std::string account_id) {
    auto loaded = co_await runtime::spawn_blocking([&] { return load_account(state.storage, account_id); });
    LW_CO_TRY(auto account, std::move(loaded));
    if (!is_imap(account)) co_return Error("Emptying Trash is only supported for IMAP accounts");
    auto found = co_await runtime::spawn_blocking([&] { return resolved_trash(state.storage, account); });
    LW_CO_TRY(auto trash, std::move(found));
    if (!trash) co_return Error("This account has no Trash mailbox");
    const std::string trash_id = mailbox_id_of(account_id, *trash);

    auto connected = co_await email::session::connect_imap(account, state.oauth2);
    if (!connected.ok()) co_return Error::format("Failed to connect: {}", connected.error().full());
    email::imap::ImapSession session = std::move(*connected);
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
