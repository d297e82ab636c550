/*
 * Works out the path where a role's folder belongs and creates the folder when the server has
 * none. The special_folder_target overloads choose the path, and create_special_folder issues the
 * CREATE, builds an entry with entry_for and appends it to mailboxes.json through edit_entries.
 * The server comes first: the list is touched only after the folder was made or the server said it
 * exists.
 */
#include "mailboxes/missing_special.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "mailboxes/changes.hpp"
#include "mailboxes/list.hpp"

#include <algorithm>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::mailboxes {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::mailboxes";

// The delimiter the server lists (the inbox's first), if any.
std::optional<std::string> delimiter_of(const std::vector<email::types::Mailbox>& listed) {
    std::optional<std::string> found;
    for (const auto& m : listed) {
        if (!m.delimiter || m.delimiter->empty()) continue;
        // The first non-empty delimiter is kept until the inbox supplies its own: "/" on the first
        // mailbox and "." on INBOX give ".".
        if (!found || ascii::iequals(m.path, "INBOX")) found = *m.delimiter;
    }
    return found;
}

// The new folder's entry, as the next sync would list it.
Mailbox entry_for(std::string_view account_id, SpecialFolder role, const std::string& path, bool marked,
                  const std::optional<std::string>& delimiter) {
    Mailbox m;
    m.account_id = std::string(account_id);
    m.id = fmt::format("{}:{}", account_id, path);
    m.path = path;
    std::string_view name = path;
    // With delimiter "." the path "INBOX.Trash" is named "Trash"; without a delimiter the whole
    // path is the name. delimiter_of skips empty delimiters, which rfind would match at the very
    // end, leaving an empty name.
    if (size_t at = delimiter ? name.rfind(*delimiter) : std::string_view::npos; at != std::string_view::npos)
        name.remove_prefix(at + delimiter->size());
    m.name = std::string(name);
    m.local_path = storage::mbox_file_name(path);
    m.delimiter = delimiter;
    m.type = std::string(list_type_of(role));
    if (marked) m.special_use = std::string(special_use_of(role));
    return m;
}

}  // namespace

std::string special_folder_target(const storage::config::AccountConfig& account, SpecialFolder role,
                                  const std::vector<email::types::Mailbox>& listed, std::string_view prefix) {
    if (auto found = find_special_folder(account, role, listed)) return *found;
    const std::string_view name = special_folders::default_name(role);
    // The prefix is joined as it stands, so it must bring its own delimiter: "INBOX." and "Trash"
    // give "INBOX.Trash".
    if (!prefix.empty()) return fmt::format("{}{}", prefix, name);
    return server_path_for(name, listed);
}

runtime::Task<std::string> special_folder_target(email::imap::ImapSession& session,
                                                 const storage::config::AccountConfig& account, SpecialFolder role,
                                                 const std::vector<email::types::Mailbox>& listed) {
    std::string prefix;
    // The search is repeated in the overload called below, so an empty prefix does no harm when a
    // mailbox already serves.
    if (!find_special_folder(account, role, listed)) prefix = co_await session.personal_prefix();
    co_return special_folder_target(account, role, listed, prefix);
}

// Compares byte for byte, so "trash" does not match a listed "Trash".
bool is_listed(std::string_view path, const std::vector<email::types::Mailbox>& listed) {
    return std::any_of(listed.begin(), listed.end(), [&](const email::types::Mailbox& m) { return m.path == path; });
}

std::string_view special_use_of(SpecialFolder role) {
    switch (role) {
        case SpecialFolder::Sent: return "\\Sent";
        case SpecialFolder::Drafts: return "\\Drafts";
        case SpecialFolder::Trash: return "\\Trash";
        case SpecialFolder::Junk: return "\\Junk";
        case SpecialFolder::Archive: return "\\Archive";
    }
    return "";
}

// Junk is the one role whose list type differs from its role_key: "spam" here, "junk" there.
std::string_view list_type_of(SpecialFolder role) {
    switch (role) {
        case SpecialFolder::Sent: return "sent";
        case SpecialFolder::Drafts: return "drafts";
        case SpecialFolder::Trash: return "trash";
        case SpecialFolder::Junk: return "spam";
        case SpecialFolder::Archive: return "archive";
    }
    return "custom";
}

// The path is taken by value so that it lives in the coroutine frame across the co_await; what the
// references name must outlive the task.
runtime::Task<Result<void>> create_special_folder(const storage::StorageManager& storage,
                                                  const storage::config::AccountConfig& account,
                                                  email::imap::ImapSession& session, SpecialFolder role,
                                                  std::string path, const std::vector<email::types::Mailbox>& listed) {
    LW_INFO("{} has no {} folder on the server; creating {}", account.id, role_key(role), path);
    bool marked = false;
    auto created = co_await session.create_special_mailbox(path, std::string(special_use_of(role)));
    // After an ALREADYEXISTS refusal on an unbroken session, marked stays false and the entry
    // carries no special-use attribute. Any other failure returns before the list is edited.
    if (created.ok()) {
        marked = *created;
    } else if (!session.broken() && session.last_refused_with("ALREADYEXISTS")) {
        LW_INFO("{} is on the server already", path);
    } else {
        co_return std::move(created).error().context(fmt::format("Could not create {}", path));
    }
    const Mailbox entry = entry_for(account.id, role, path, marked, delimiter_of(listed));
    // Skip matters for an account without a list file: starting one with this single entry would
    // hide the default mailboxes that readers get while the file is missing.
    auto recorded = edit_entries(storage, account.id, WhenUnreadable::Skip, [&](nlohmann::json& entries) {
        for (const auto& e : entries)
            if (from_entry(e).id == entry.id) return false;  // listed already
        entries.push_back(to_entry(entry));
        return true;
    });
    // The folder is on the server by now, so a failed list write is only logged; returning it
    // would report the creation itself as failed.
    if (!recorded.ok())
        LW_WARN("Created {}, but could not add it to the mailbox list: {}", path, recorded.error().full());
    co_return Result<void>();
}

}  // namespace lw::mailboxes
