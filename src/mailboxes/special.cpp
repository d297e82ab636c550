/*
 * Decides which mailbox serves each special role and stores the user's own choice. Both
 * find_special_folder overloads turn their list into candidates and pass them, with the configured
 * path, to the same special_folders::find, so cached and live lists are judged alike. The other
 * lookups build on that: resolved_trash, special_folder_choices and the check on a new Trash.
 * Account settings are read and written under the lock from storage.config, after
 * known_account_dir has accepted the id.
 */
#include "mailboxes/special.hpp"

#include "storage/config/record_form.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "utf8.hpp"

#include <algorithm>

namespace lw::mailboxes {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::mailboxes";

// Serves both mailbox types: the cached record's special-use attribute is optional and becomes ""
// when absent, while the listed one is taken directly. List order is kept, because the first
// mailbox with a known name wins.
template <typename Entry>
std::vector<special_folders::Candidate> candidates(const std::vector<Entry>& entries) {
    std::vector<special_folders::Candidate> out;
    out.reserve(entries.size());
    for (const Entry& entry : entries) {
        special_folders::Candidate c{entry.name, entry.path};
        if constexpr (std::is_same_v<Entry, Mailbox>)
            c.special_use = entry.special_use.value_or(std::string());
        else
            c.special_use = entry.special_use;
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace

std::string_view role_key(SpecialFolder role) {
    // Indexed by the role's numeric value, so the order must follow SpecialFolder's enumerators; a
    // new role needs a key here and a place in kRoles.
    static constexpr std::array<std::string_view, 5> keys = {"sent", "drafts", "trash", "junk", "archive"};
    return keys[static_cast<size_t>(role)];
}

std::optional<SpecialFolder> role_from_key(std::string_view key) {
    for (SpecialFolder role : kRoles)
        if (ascii::iequals(key, role_key(role))) return role;
    return std::nullopt;
}

std::optional<std::string> configured_path(const storage::config::AccountConfig& account, SpecialFolder role) {
    auto it = account.special_folders.find(std::string(role_key(role)));
    if (it == account.special_folders.end()) return std::nullopt;
    // A stored "  Trash " is used as "Trash", and a blank value counts as not set, which leaves
    // the choice to the mailbox list.
    std::string_view trimmed = utf8::trim(it->second);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> find_special_folder(const storage::config::AccountConfig& account, SpecialFolder role,
                                               const std::vector<Mailbox>& mailboxes) {
    return special_folders::find(role, configured_path(account, role), candidates(mailboxes));
}

std::optional<std::string> find_special_folder(const storage::config::AccountConfig& account, SpecialFolder role,
                                               const std::vector<email::types::Mailbox>& listed) {
    return special_folders::find(role, configured_path(account, role), candidates(listed));
}

Result<std::optional<std::string>> resolved_trash(const storage::StorageManager& storage,
                                                  const storage::config::AccountConfig& account) {
    // An account never synchronised is resolved among the four default mailboxes, since
    // load_mailboxes answers with those when the file is missing.
    LW_TRY(auto list, load_mailboxes(storage, account.id));
    return find_special_folder(account, SpecialFolder::Trash, list);
}

Result<std::filesystem::path> known_account_dir(const storage::StorageManager& storage, std::string_view account_id) {
    if (!storage.mapped_folder(account_id)) return Error::format("Unknown account: {}", account_id);
    // A mapped folder that has gone holds no account either.
    std::error_code ec;
    std::filesystem::path dir = storage.account_dir(account_id);
    // With an error_code the check answers false instead of throwing, so a folder that cannot be
    // examined is reported as an unknown account too.
    if (!std::filesystem::is_directory(dir, ec)) return Error::format("Unknown account: {}", account_id);
    return dir;
}

Result<storage::config::AccountConfig> load_account(storage::StorageManager& storage, std::string_view account_id) {
    // The guard has to stay in scope until the settings are read. set_special_folder repeats these
    // steps itself because it must hold the lock on through its save.
    LW_TRY(auto config, storage.config.lock());
    auto folder = known_account_dir(storage, account_id);
    if (!folder.ok()) return Error::format("Failed to load account: {}", folder.error().full());
    auto account = storage::config::ConfigManager::load_account(*folder);
    if (!account.ok()) return Error::format("Failed to load account: {}", account.error().full());
    return account;
}

Json to_json(const SpecialFolderChoice& choice) { return storage::config::json_with_nulls(choice); }

Result<std::vector<SpecialFolderChoice>> special_folder_choices(storage::StorageManager& storage,
                                                                std::string_view account_id) {
    LW_TRY(auto account, load_account(storage, account_id));
    LW_TRY(auto list, load_mailboxes(storage, account_id));
    std::vector<SpecialFolderChoice> out;
    for (SpecialFolder role : kRoles) {
        SpecialFolderChoice choice;
        choice.role = std::string(role_key(role));
        // The path may therefore name a mailbox that does not exist yet: a default name stands in
        // when nothing serves the role.
        choice.path = find_special_folder(account, role, list).value_or(std::string(special_folders::default_name(role)));
        choice.chosen = account.special_folders.count(choice.role) != 0;
        out.push_back(std::move(choice));
    }
    return out;
}

bool is_inbox(std::string_view path, const std::vector<Mailbox>& mailboxes) {
    if (ascii::iequals(path, "INBOX")) return true;
    for (const Mailbox& m : mailboxes)
        if (m.path == path && m.type == "inbox") return true;
    return false;
}

namespace {

// Why `path` cannot serve as the account's Trash: it is the inbox, or it
// already serves another role (emptying the Trash would expunge it).
std::optional<Error> unfit_for_trash(const storage::config::AccountConfig& account, std::string_view path,
                                     const std::vector<Mailbox>& mailboxes) {
    if (is_inbox(path, mailboxes)) return Error("The inbox cannot be the Trash");
    for (SpecialFolder other : kRoles) {
        if (other == SpecialFolder::Trash) continue;
        // Guessed roles count as well as configured ones: with no archive path configured, a
        // mailbox marked "\\Archive" is refused as the Trash because it already serves as the
        // archive.
        auto serving = find_special_folder(account, other, mailboxes);
        if (serving && *serving == path)
            return Error::format("\"{}\" is already the {} folder and cannot be the Trash", path, role_key(other));
    }
    return std::nullopt;
}

}  // namespace

Result<void> set_special_folder(storage::StorageManager& storage, std::string_view account_id, std::string_view role,
                                const std::optional<std::string>& path) {
    auto found = role_from_key(role);
    if (!found) return Error::format("There is no folder role called \"{}\"", role);
    // The key is taken from the role and not from the caller's text, so "TRASH" is stored as
    // "trash", the spelling configured_path looks up.
    std::string key(role_key(*found));
    // Held until the function returns, so the settings checked below cannot be changed by another
    // holder of the lock before the save.
    LW_TRY(auto config, storage.config.lock());
    auto known = known_account_dir(storage, account_id);
    if (!known.ok()) return Error::format("Failed to load account: {}", known.error().full());
    std::filesystem::path folder = *known;
    auto account = storage::config::ConfigManager::load_account(folder);
    if (!account.ok()) return Error::format("Failed to load account: {}", account.error().full());
    // An absent path and a blank one both end as an empty view, which means forgetting the choice.
    // The view points into the caller's string, which outlives this call.
    std::string_view trimmed = path ? utf8::trim(*path) : std::string_view();
    if (!trimmed.empty()) {
        // Only a mailbox of the account can serve: a path from anywhere else
        // would later be written to and emptied as one.
        // The inbox is named in any letter case, as servers take its name.
        LW_TRY(auto mailboxes, load_mailboxes(storage, account_id));
        // "inbox" is accepted when the list holds "INBOX" or a mailbox typed as the inbox; every
        // other path must match a listed one byte for byte.
        const bool inbox = ascii::iequals(trimmed, "INBOX");
        if (std::none_of(mailboxes.begin(), mailboxes.end(), [&](const Mailbox& m) {
                return m.path == trimmed || (inbox && is_inbox(m.path, mailboxes));
            }))
            return Error::format("This account has no mailbox \"{}\"", trimmed);
        if (*found == SpecialFolder::Trash)
            if (auto unfit = unfit_for_trash(*account, trimmed, mailboxes)) return std::move(*unfit);
    }
    // The edit goes to the lambda's own account parameter, which hides the outer one; that earlier
    // copy served only the checks. An empty path erases the key, and erasing a key that is not
    // there changes nothing.
    auto saved = storage::config::ConfigManager::update_account(
        folder, [&](storage::config::AccountConfig& account) -> Result<void> {
            if (!trimmed.empty())
                account.special_folders[key] = std::string(trimmed);
            else
                account.special_folders.erase(key);
            return {};
        });
    if (!saved.ok()) return Error::format("Failed to save the account: {}", saved.error().full());
    if (!trimmed.empty())
        LW_INFO("{} uses {} for {}", account_id, trimmed, key);
    else
        LW_INFO("{} goes back to guessing its {}", account_id, key);
    return {};
}

}  // namespace lw::mailboxes
