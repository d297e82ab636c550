/*
 * Turns the list of write places into two things: a yes-or-no check on a folder about to be
 * written to, and a walk of the folders that exist on disk. The check compares path pieces only
 * and never touches the disk, while the walk expands each "*" by reading directories. The sweep
 * uses both: it walks the existing folders, then uses the matching to skip link targets that the
 * walk covers anyway. The guard builds the patterns once and hands them to the file writer as a
 * callback.
 */
#include "storage/write_places.hpp"

#include "files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

namespace lw::storage {
namespace {

// A temporary younger than this may belong to a write that has not yet
// taken its lock; none takes that long to start.
constexpr std::chrono::seconds kStaleAfter{60};

// Returns a reference into `folders`, which must outlive its use.
const std::filesystem::path& root_of(const ProgramFolders& folders, Root root) {
    switch (root) {
        case Root::Config: return folders.config;
        case Root::Data: return folders.data;
        case Root::WindowState: return folders.window_state;
    }
    return folders.data;
}

std::vector<std::string> pieces_of(std::string_view under) {
    std::vector<std::string> out;
    while (!under.empty()) {
        const size_t slash = under.find('/');
        out.emplace_back(under.substr(0, slash));
        under = slash == std::string_view::npos ? std::string_view() : under.substr(slash + 1);
    }
    return out;
}

// The path's pieces once "." and ".." are resolved as written, without a
// trailing empty piece.
std::vector<std::string> normal_pieces(const std::filesystem::path& path) {
    std::vector<std::string> out;
    for (const auto& piece : path.lexically_normal()) {
        std::string text = piece.string();
        if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
}

// The places as full path pieces ("*" standing for any one), and the
// roots they lie under, worked out once for the checks of every write.
struct Patterns {
    std::vector<std::vector<std::string>> roots;
    std::vector<std::vector<std::string>> places;

    // Copies everything it needs as strings, so the object stays valid after `folders` and
    // `listed` are gone.
    Patterns(const ProgramFolders& folders, std::span<const WritePlace> listed) {
        // An unset root must be left out: with no pieces it would be a prefix of every path, and
        // `inside` would hold for any folder.
        for (Root root : {Root::Config, Root::Data, Root::WindowState})
            if (!root_of(folders, root).empty()) roots.push_back(normal_pieces(root_of(folders, root)));
        for (const WritePlace& place : listed) {
            if (root_of(folders, place.root).empty()) continue;
            std::vector<std::string> full = normal_pieces(root_of(folders, place.root));
            for (std::string& piece : pieces_of(place.under)) full.push_back(std::move(piece));
            places.push_back(std::move(full));
        }
    }

    // Compares whole pieces, so /a/database does not count as lying under /a/data. The size test
    // comes first because std::equal reads as many pieces as `base` has.
    static bool starts(const std::vector<std::string>& pieces, const std::vector<std::string>& base) {
        return pieces.size() >= base.size() && std::equal(base.begin(), base.end(), pieces.begin());
    }
    static bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& pieces) {
        if (pattern.size() != pieces.size()) return false;
        for (size_t i = 0; i < pattern.size(); ++i)
            if (pattern[i] != "*" && pattern[i] != pieces[i]) return false;
        return true;
    }

    bool listed(const std::vector<std::string>& folder) const {
        for (const auto& place : places)
            if (matches(place, folder)) return true;
        return false;
    }
    bool inside(const std::vector<std::string>& folder) const {
        for (const auto& root : roots)
            if (starts(folder, root)) return true;
        return false;
    }
    Result<void> check(const std::filesystem::path& folder) const {
        const std::vector<std::string> pieces = normal_pieces(folder);
        // With data at /d, /d/keys passes as listed, /e passes as outside, and /d/keys/old is
        // refused.
        if (!inside(pieces) || listed(pieces)) return {};
        return Error::format(
            "Refusing to write into {}: it is inside the program's folders but not among the places its start-up "
            "sweep clears",
            folder.string());
    }
};

// Follows links, and an error such as a missing path counts as no folder.
bool is_folder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

}  // namespace

Result<void> check_write_place(const ProgramFolders& folders, const std::filesystem::path& folder,
                               std::span<const WritePlace> places) {
    return Patterns(folders, places).check(folder);
}

std::vector<std::filesystem::path> write_place_folders(const ProgramFolders& folders,
                                                       std::span<const WritePlace> places) {
    std::vector<std::filesystem::path> out;
    for (const WritePlace& place : places) {
        const std::filesystem::path& root = root_of(folders, place.root);
        if (root.empty() || !is_folder(root)) continue;
        std::vector<std::filesystem::path> level = {root};
        for (const std::string& piece : pieces_of(place.under)) {
            std::vector<std::filesystem::path> next;
            for (const auto& folder : level) {
                if (piece != "*") {
                    if (is_folder(folder / piece)) next.push_back(folder / piece);
                    continue;
                }
                std::error_code ec;
                // With `ec`, a folder that cannot be opened gives an empty walk instead of an
                // exception.
                for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
                    std::error_code item_ec;
                    if (item.is_directory(item_ec)) next.push_back(item.path());
                }
            }
            level = std::move(next);
        }
        out.insert(out.end(), level.begin(), level.end());
    }
    return out;
}

size_t sweep_stale_temporaries(const ProgramFolders& folders, std::span<const WritePlace> places) {
    const Patterns listed(folders, places);
    size_t removed = 0;
    for (const auto& folder : write_place_folders(folders, places)) {
        removed += files::remove_stale_temporaries(folder, kStaleAfter);
        // A file kept elsewhere behind a link is written beside its target.
        std::error_code ec;
        for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
            std::error_code item_ec;
            // Keeps only links that end at an existing regular file: the first test looks at the
            // link itself, the second at what it leads to.
            if (!item.is_symlink(item_ec) || !item.is_regular_file(item_ec)) continue;
            auto target = files::follow_links(item.path());
            // A target in a listed place is left to that folder's own turn in the outer loop.
            if (!target.ok() || listed.listed(normal_pieces(target->parent_path()))) continue;
            removed += files::remove_stale_temporaries(target->parent_path(), kStaleAfter, target->filename().string());
        }
    }
    return removed;
}

void guard_atomic_writes(ProgramFolders folders) {
    // The callback owns its patterns, so each write costs only a comparison, and later changes to
    // the caller's folders have no effect on it.
    files::add_write_check([patterns = Patterns(folders, kWritePlaces)](const std::filesystem::path& folder) {
        return patterns.check(folder);
    });
}

}  // namespace lw::storage
