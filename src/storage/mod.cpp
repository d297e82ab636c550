/*
 * Turns account and mailbox ids into paths below the accounts folder, and reads or opens what lies
 * there. The path methods resolve through account_dir, which asks the id-to-folder map first and
 * otherwise derives a name from the id itself. scan_account_folders builds such a map from disk,
 * and the constructor takes one. The map is guarded by folders_mutex_, which is not recursive, so
 * a path must not be resolved while that lock is held. Databases are opened and forgotten by path,
 * so closing them needs the mapping still in place.
 */
#include "storage/mod.hpp"

#include "base/log.hpp"
#include "storage/database/cache.hpp"
#include "utf8.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace lw::storage {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::storage";

constexpr size_t kMaxFolderName = 48;
// Longest file name Linux file systems take.
constexpr size_t kMaxFileName = 255;
// A shortened name is at most 200 + 2 (".~") + 32 (digest) + 5 (".mbox") = 239 bytes, which stays
// under kMaxFileName.
constexpr size_t kKeptBeforeDigest = 200;

// Unlike std::isalnum this ignores the locale and is defined for negative char values, so bytes of
// non-ASCII characters are simply rejected.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool usable_as_folder(std::string_view id) {
    return !id.empty() && id.size() <= kMaxFolderName &&
           std::all_of(id.begin(), id.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

std::string trim_dashes(std::string_view s) {
    while (!s.empty() && s.front() == '-') s.remove_prefix(1);
    while (!s.empty() && s.back() == '-') s.remove_suffix(1);
    return std::string(s);
}

bool is_valid_utf8(std::string_view s) { return utf8::lossy(s) == s; }

// "." must be escaped because it introduces an escape: otherwise the paths "a.2Fb" and "a/b" would
// both become "a.2Fb.mbox".
bool needs_escape(char c) { return c == '.' || c == '/' || c == ':' || c == '\\' || c == '\0'; }

std::string sha256_hex(std::string_view bytes, size_t hex_digits) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
    std::string out;
    // Each byte adds two digits, so 32 digits use the first 16 bytes of the digest.
    for (unsigned int i = 0; i < size && out.size() < hex_digits; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

}  // namespace

MailboxId parse_mailbox_id(std::string_view mailbox_id) {
    // Only the first colon separates, so "acc:a:b" gives the path "a:b". "acc:" gives an empty
    // path, which mbox_file_name also turns into INBOX.mbox.
    size_t colon = mailbox_id.find(':');
    if (colon == std::string_view::npos) return {std::string(mailbox_id), "INBOX"};
    return {std::string(mailbox_id.substr(0, colon)), std::string(mailbox_id.substr(colon + 1))};
}

std::string folder_name_for(std::string_view account_id) {
    std::string mapped;
    for (char c : account_id) {
        // "Bob.Smith@Example" becomes "bob-smith-example". Different ids can give the same name,
        // as "a.b" and "a@b" do.
        char out = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : is_ascii_alnum(c) ? c : '-';
        // Every byte of a non-ASCII character becomes "-"; the run collapses.
        if (out == '-' && !mapped.empty() && mapped.back() == '-') continue;
        mapped += out;
    }
    std::string name = trim_dashes(mapped);
    if (name.size() > kMaxFolderName) name.resize(kMaxFolderName);
    // The cut at 48 may fall just after a dash, so the end is trimmed again.
    name = trim_dashes(name);
    if (name.empty()) return "account";
    static constexpr std::array<std::string_view, 22> kReserved = {
        "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
        "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
    if (std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end()) return "account-" + name;
    return name;
}

std::string mbox_file_name(std::string_view mailbox_path) {
    if (mailbox_path.empty()) return "INBOX.mbox";
    // The same conditions as in the loop below: a path that passes would come out of it unchanged.
    bool keep = !mailbox_path.starts_with('_') && !mailbox_path.ends_with('_') &&
                std::none_of(mailbox_path.begin(), mailbox_path.end(), needs_escape);
    std::string stem;
    if (keep) {
        stem = mailbox_path;
    } else {
        for (size_t i = 0; i < mailbox_path.size(); ++i) {
            char c = mailbox_path[i];
            // An underscore inside the path stays: "a_b/c" becomes "a_b.2Fc". A lone "_" is at
            // both ends and becomes ".5F".
            bool at_end = i == 0 || i + 1 == mailbox_path.size();
            if (needs_escape(c) || (c == '_' && at_end))
                stem += fmt::format(".{:02X}", static_cast<unsigned char>(c));
            else
                stem += c;
        }
    }
    // The 5 is the length of ".mbox". Past this test the stem has at least 251 bytes, so reading
    // stem[cut] at 200 is in range.
    if (stem.size() + 5 > kMaxFileName) {
        // Keep a readable start, cut at a character boundary and never inside
        // an escape, then name the whole path by its digest (".~" is no escape).
        size_t cut = kKeptBeforeDigest;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
        // An escape takes three bytes. If its "." is at 199 the cut moves to 199, and if at 198
        // the cut moves to 198; with the "." at 197 the escape is complete and stays.
        if (cut >= 1 && stem[cut - 1] == '.') cut -= 1;
        else if (cut >= 2 && stem[cut - 2] == '.') cut -= 2;
        stem = stem.substr(0, cut) + ".~" + sha256_hex(mailbox_path, 32);
    }
    return stem + ".mbox";
}

FolderMap scan_account_folders(const std::filesystem::path& accounts_folder, const AccountIdReader& read_id) {
    FolderMap found;
    std::error_code ec;
    std::filesystem::directory_iterator it(accounts_folder, ec);
    // A missing or unreadable accounts folder gives an empty map, not an error.
    if (ec) return found;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Kept apart from ec, so that one entry that cannot be examined is skipped without ending
        // the scan.
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec) || entry_ec) continue;
        std::string folder = it->path().filename().string();
        if (!is_valid_utf8(folder)) continue;

        // No readable account.toml: not an account folder, skipped silently.
        std::filesystem::path settings = it->path() / "account.toml";
        // Opening the file tests that it can be read, not merely that it exists.
        int fd = ::open(settings.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::close(fd);
        // On Linux a directory can also be opened read-only, so the open above does not rule one
        // out.
        if (std::filesystem::is_directory(settings, entry_ec)) continue;

        auto id = read_id(it->path());
        if (!id.ok()) {
            LW_WARN("Could not read the account in {}; skipping", folder);
            LW_DEBUG("The account in {} could not be read: {}", folder, id.error().full());
            continue;
        }
        // The first folder found keeps the id. Directory iteration has no set order, so which of
        // two duplicates wins is not fixed.
        if (auto known = found.find(*id); known != found.end()) {
            LW_WARN("Accounts folders '{}' and '{}' both claim to be account {}; using '{}'", known->second, folder,
                    *id, known->second);
            continue;
        }
        found.emplace(std::move(*id), std::move(folder));
    }
    return found;
}

StorageManager::StorageManager(std::filesystem::path config_folder, std::filesystem::path data_folder,
                               config::ConfigManager config_manager, FolderMap folders)
    : config(std::move(config_manager)),
      config_folder_(std::move(config_folder)),
      data_folder_(std::move(data_folder)),
      folders_(std::move(folders)),
      databases_(std::make_shared<DatabaseCache>()) {}

std::filesystem::path StorageManager::account_dir(std::string_view account_id) const {
    std::string folder;
    if (auto mapped = mapped_folder(account_id)) {
        folder = std::move(*mapped);
    } else if (usable_as_folder(account_id)) {
        folder = account_id;
    } else {
        folder = folder_name_for(account_id);
    }
    return accounts_folder() / folder;
}

Result<config::AccountConfig> StorageManager::load_account(std::string_view account_id) const {
    // As for the database: without its folder the id names no account.
    std::error_code ec;
    const std::filesystem::path dir = account_dir(account_id);
    // With the error code form a failed check reads as false, so an inaccessible folder is also
    // reported as an unknown account.
    if (!std::filesystem::is_directory(dir, ec)) return Error::format("Unknown account: {}", account_id);
    LW_TRY(auto account, config::ConfigManager::load_account(dir));
    // account_dir falls back to the id as a folder name, so asking for "work" may reach a folder
    // whose settings carry another id.
    if (account.id != account_id) return Error::format("Unknown account: {}", account_id);
    return account;
}

std::filesystem::path StorageManager::database_path(std::string_view account_id) const {
    return account_dir(account_id) / "messages.db";
}

Result<CachedDatabase> StorageManager::open_database(std::string_view account_id) const {
    // The account folder is made when an account is added; without it the
    // id names no account, which is what the caller needs to hear.
    std::error_code ec;
    if (!std::filesystem::is_directory(account_dir(account_id), ec))
        return Error::format("Unknown account: {}", account_id);
    auto opened = databases_->open(database_path(account_id));
    // A damaged file is named, so that it is not taken for a server or keyring fault.
    if (!opened.ok())
        return std::move(opened).error().context(fmt::format("Could not open the message store of account {} ({})",
                                                             account_id, database_path(account_id).string()));
    return opened;
}

void StorageManager::close_database(std::string_view account_id) const {
    databases_->forget(database_path(account_id));
}

std::filesystem::path StorageManager::mailbox_dir(std::string_view account_id) const {
    return account_dir(account_id) / "mailboxes";
}

std::filesystem::path StorageManager::mbox_path(std::string_view account_id, std::string_view mailbox_path) const {
    return mailbox_dir(account_id) / mbox_file_name(mailbox_path);
}

std::filesystem::path StorageManager::mbox_path(std::string_view mailbox_id) const {
    MailboxId id = parse_mailbox_id(mailbox_id);
    return mbox_path(id.account, id.path);
}

// Returns a copy made under the shared lock, so the caller's string stays valid when another
// thread changes the map.
std::optional<std::string> StorageManager::mapped_folder(std::string_view account_id) const {
    std::shared_lock lock(folders_mutex_);
    auto it = folders_.find(std::string(account_id));
    if (it == folders_.end()) return std::nullopt;
    return it->second;
}

void StorageManager::insert_folder(std::string account_id, std::string folder) {
    std::unique_lock lock(folders_mutex_);
    folders_.insert_or_assign(std::move(account_id), std::move(folder));
}

void StorageManager::remove_folder(std::string_view account_id) {
    // This comes before the erase because the database path is found through the map: for "a@b"
    // mapped to "work", a later lookup would give "a-b" and miss the kept connections. It also
    // comes before the lock, since mapped_folder takes the same mutex and would deadlock.
    close_database(account_id);
    std::unique_lock lock(folders_mutex_);
    folders_.erase(std::string(account_id));
}

FolderMap StorageManager::folders() const {
    std::shared_lock lock(folders_mutex_);
    // The copy is a snapshot: later inserts and removals do not show in it.
    return folders_;
}

}  // namespace lw::storage
