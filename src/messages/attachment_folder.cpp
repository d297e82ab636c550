/*
 * Settles where attachments are saved and which paths may be shown or attached. Paths picked in a
 * dialog are recorded through hand_out; later resolve_handed_out accepts a path only if it lies in
 * the attachment folder or an account's drafts folder, or was recorded. Such tests compare
 * resolved paths, so links and ".." are followed before anything is decided. Files of a forwarded
 * message have folders of their own, named "forward-" and a key, under an account's drafts folder;
 * remove_forwarded_files clears them by attachment and sweep_forwarded_folders clears those no
 * longer needed.
 */
#include "messages/attachment_folder.hpp"

#include "base/log.hpp"
#include "files.hpp"
#include "handed_out.hpp"
#include "paths.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::messages {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::messages::attachment_folder";

std::string_view trim_blanks(std::string_view text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// A backslash makes the next character literal and is dropped.
std::string unescape(std::string_view text) {
    // An escaped space becomes a plain space and a doubled backslash a single one. A lone
    // backslash at the very end has nothing to escape and is dropped.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        else if (text[i] == '\\') continue;
        out += text[i];
    }
    return out;
}

// Reads one line of the form XDG_DOWNLOAD_DIR="$HOME/Files" and gives the home folder joined with
// Files. A commented-out line does not match, because the # becomes part of the key.
std::optional<std::filesystem::path> line_value(std::string_view line, const std::filesystem::path& home) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim_blanks(line.substr(0, eq)) != "XDG_DOWNLOAD_DIR") return std::nullopt;
    std::string_view value = trim_blanks(line.substr(eq + 1));
    // The length test comes first because a single quote character would pass as both the opening
    // and the closing one, and the length computed below would wrap around.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    // A value that names the home folder itself is not taken as a downloads folder.
    if (value == "$HOME/") return std::nullopt;
    if (value.starts_with("$HOME/")) return home / unescape(value.substr(6));
    if (value.starts_with('/')) return std::filesystem::path(unescape(value));
    return std::nullopt;
}

// Compares whole path components, so /a/bc is not inside /a/b although its text begins the same
// way. A folder counts as inside itself. Both paths must be resolved beforehand, as links and ".."
// are not followed here.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// The folder with its symbolic links resolved, when it exists.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& folder) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(folder, ec);
    if (ec) return std::nullopt;
    return canonical;
}

}  // namespace

// The first line that gives a usable folder wins; a matching key with an unusable value is passed
// over and the search goes on.
std::optional<std::filesystem::path> download_folder_in(std::string_view user_dirs, const std::filesystem::path& home) {
    while (!user_dirs.empty()) {
        size_t end = user_dirs.find('\n');
        std::string_view line = user_dirs.substr(0, end);
        // Without a further newline the rest is emptied, which ends the loop after a last line
        // that has no line break.
        user_dirs = end == std::string_view::npos ? std::string_view() : user_dirs.substr(end + 1);
        if (auto folder = line_value(line, home)) return folder;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> download_folder() {
    std::optional<std::filesystem::path> home = paths::home_folder();
    if (!home) return std::nullopt;
    std::filesystem::path config = *home / ".config";
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory specification asks, and
    // .config under the home folder is used.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') config = xdg;
    auto text = files::read_file(config / "user-dirs.dirs");
    if (!text.ok()) return std::nullopt;
    return download_folder_in(*text, *home);
}

// Tries the configured folder, then the user's downloads folder, then "attachments" in the data
// folder. Only the configured one is created here; the other two are returned without a check that
// they exist.
std::filesystem::path resolve_attachment_folder(storage::StorageManager& storage) {
    std::optional<std::string> configured;
    // The lock lasts for this statement only, so it is not held while the folder is created on
    // disk.
    if (auto config = storage.config.lock(); config.ok()) configured = config->get().config.attachment_folder;
    if (configured) {
        std::error_code ec;
        std::filesystem::create_directories(*configured, ec);
        if (!ec) return std::filesystem::path(*configured);
        LW_WARN("The attachment folder {} is unavailable; saving to the downloads folder instead", *configured);
    }
    if (auto downloads = download_folder()) return *downloads;
    return storage.data_folder() / "attachments";
}

// The dialogs do not throw; a failure inside the blocking job would reach
// the caller as an exception from the co_await.
runtime::Task<std::optional<std::filesystem::path>> pick_folder(AppHandle& app) {
    // The dialog waits for the user, so it runs as a blocking job. The captured references stay
    // valid because this coroutine waits for the answer.
    std::optional<std::vector<std::filesystem::path>> chosen = co_await runtime::spawn_blocking([&app] {
        OpenDialogOptions options;
        options.directory = true;
        return app.open_dialog(options);
    });
    if (!chosen || chosen->empty() || chosen->front().empty()) co_return std::nullopt;
    std::filesystem::path folder = chosen->front();
    // Recorded before the path is returned, since handed_out is what resolve_handed_out consults
    // for places outside the known folders.
    hand_out(folder);
    co_return folder;
}

runtime::Task<std::optional<std::filesystem::path>> pick_save_path(AppHandle& app, storage::StorageManager& storage,
                                                                   std::string default_name) {
    std::optional<std::filesystem::path> chosen = co_await runtime::spawn_blocking([&app, &storage, &default_name] {
        SaveDialogOptions options;
        // Only the last component of the suggested name is used, so "../../x.pdf" is offered as
        // x.pdf in the attachment folder. Finding that folder touches the disk, which is why it
        // happens inside the blocking job.
        options.default_path = resolve_attachment_folder(storage) / std::filesystem::path(default_name).filename();
        return app.save_dialog(options);
    });
    if (!chosen || chosen->empty()) co_return std::nullopt;
    hand_out(*chosen);
    co_return chosen;
}

void hand_out(const std::filesystem::path& path) { handed_out::add(path); }

namespace {

// The page's path resolved when it was handed out; else nothing.
Result<std::optional<std::filesystem::path>> resolve_handed_out(storage::StorageManager& storage,
                                                                std::string_view text) {
    // There are three outcomes: an error when the path cannot be resolved, an empty value when it
    // exists but was not handed out, and otherwise the resolved path. The callers word the first
    // two differently.
    std::filesystem::path asked{std::string(text)};
    std::error_code ec;
    // Resolving comes before the folder test, so a link placed in an allowed folder is judged by
    // where it points.
    std::filesystem::path canonical = std::filesystem::canonical(asked, ec);
    if (ec) return Error::format("Nothing at {}: {}", text, ec.message());

    // The list is built anew on each call, so a changed attachment folder or a new account counts
    // at once. Folders that do not exist are left out, as nothing can lie in them.
    std::vector<std::filesystem::path> folders;
    if (auto attachments = resolved(resolve_attachment_folder(storage))) folders.push_back(*attachments);
    for (const auto& [id, folder] : storage.folders())
        if (auto drafts = resolved(storage.account_dir(id) / "attachments" / "drafts")) folders.push_back(*drafts);
    for (const auto& folder : folders)
        if (inside(canonical, folder)) return std::optional<std::filesystem::path>(canonical);
    if (handed_out::contains(canonical)) return std::optional<std::filesystem::path>(canonical);
    return std::optional<std::filesystem::path>();
}

}  // namespace

Result<std::filesystem::path> handed_out_path(storage::StorageManager& storage, std::string_view text) {
    LW_TRY(auto found, resolve_handed_out(storage, text));
    if (!found) return Error::format("Larkwhistle did not save {}, so it will not show it", text);
    return std::move(*found);
}

// Stops at the first attachment that fails, so the error names that one only. No list at all is
// accepted.
Result<void> check_attachable(storage::StorageManager& storage,
                              const std::optional<std::vector<AttachmentInput>>& attachments) {
    if (!attachments) return ok();
    for (const auto& attachment : *attachments) {
        auto found = resolve_handed_out(storage, attachment.path);
        if (!found.ok()) return Error::format("Could not attach {}: {}", attachment.name, found.error().full());
        if (!*found)
            return Error::format("Could not attach {}: only files chosen in the attach dialog can be attached",
                                 attachment.path);
    }
    return ok();
}

namespace {

constexpr std::string_view kForwardPrefix = "forward-";

// Looks at the name alone; callers must make sure for themselves that the folder lies directly in
// a drafts folder.
bool forward_folder_name(const std::filesystem::path& folder) {
    return folder.filename().string().starts_with(kForwardPrefix);
}

// Each account's folder of draft attachment folders, resolved.
std::vector<std::filesystem::path> drafts_folders(storage::StorageManager& storage) {
    std::vector<std::filesystem::path> out;
    for (const auto& [id, folder] : storage.folders())
        if (auto drafts = resolved(storage.account_dir(id) / "attachments" / "drafts")) out.push_back(*drafts);
    return out;
}

// A folder that still holds another file stays, so it goes with the last of its files. One that
// cannot be read is left as well.
void remove_if_empty(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::is_empty(folder, ec) && !ec) std::filesystem::remove(folder, ec);
}

}  // namespace

// The key becomes part of a folder name, so only 1 to 64 ASCII letters, digits and hyphens are
// allowed. That keeps out separators and dots: "a1-b2" gives the folder forward-a1-b2, while
// "../x" is an error. The path is only built here, not created.
Result<std::filesystem::path> forwarded_attachment_folder(storage::StorageManager& storage,
                                                          std::string_view account_id, std::string_view key) {
    const bool plain = !key.empty() && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!plain) return Error::format("Invalid forward key: {}", key);
    return storage.account_dir(std::string(account_id)) / "attachments" / "drafts" /
           (std::string(kForwardPrefix) + std::string(key));
}

// Deletes an attachment's file only if it lies directly in a forward folder that itself lies
// directly in a drafts folder. So drafts/forward-k1/a.pdf is removed, while drafts/d7/a.pdf and
// files picked from elsewhere on the disk are left alone.
void remove_forwarded_files(storage::StorageManager& storage,
                            const std::optional<std::vector<AttachmentInput>>& attachments) {
    if (!attachments || attachments->empty()) return;
    const auto drafts = drafts_folders(storage);
    for (const auto& attachment : *attachments) {
        // The file is resolved because its folder is compared for equality with the drafts
        // folders, which are resolved too. One that is already gone is skipped.
        auto file = resolved(std::filesystem::path(attachment.path));
        if (!file) continue;
        const auto folder = file->parent_path();
        if (!forward_folder_name(folder) ||
            std::find(drafts.begin(), drafts.end(), folder.parent_path()) == drafts.end())
            continue;
        std::error_code ec;
        std::filesystem::remove(*file, ec);
        if (ec) LW_WARN("Could not remove the forwarded file {}: {}", path_text(*file), ec.message());
        remove_if_empty(folder);
    }
}

// Removes each forward folder, contents included, unless it holds one of the kept files. The
// caller must therefore pass every file still in use; other draft folders are not touched.
void sweep_forwarded_folders(storage::StorageManager& storage, const std::vector<std::filesystem::path>& kept) {
    std::set<std::filesystem::path> needed;
    // Kept paths are resolved so that their folders match the entries found under the resolved
    // drafts folders. A kept file that no longer exists protects no folder.
    for (const auto& path : kept)
        if (auto file = resolved(path)) needed.insert(file->parent_path());
    for (const auto& drafts : drafts_folders(storage)) {
        std::error_code ec;
        // A drafts folder that cannot be opened gives an empty iteration, and the sweep moves on
        // to the next account.
        for (const auto& entry : std::filesystem::directory_iterator(drafts, ec)) {
            if (!entry.is_directory() || !forward_folder_name(entry.path()) || needed.contains(entry.path())) continue;
            // Uses an error code of its own, so a failed removal is logged and leaves the
            // iterator's code alone.
            std::error_code removed;
            std::filesystem::remove_all(entry.path(), removed);
            if (removed) LW_WARN("Could not remove the forward's files in {}: {}", path_text(entry.path()), removed.message());
        }
    }
}

// A path need not be valid UTF-8, so the text can differ from the real name. It suits log lines,
// not opening the file.
std::string path_text(const std::filesystem::path& path) { return utf8::lossy(path.string()); }

}  // namespace lw::messages
