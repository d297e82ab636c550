/*
 * Looks after the index's folder with plain file operations, and opens Xapian only to read the
 * schema record, compact the index or create an empty one. A mark file ties unsynced writes to the
 * running boot: it is written before them and removed once the files have been synced. Compaction
 * builds a second folder beside the first, syncs it through the same routine and exchanges the two
 * names. State is kept on disk, not in memory, so the caller has to keep the order of mark, write
 * and sync.
 */
#include "search/index_folder.hpp"

#include "search/layout.hpp"

#include "files.hpp"

#include <xapian.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lw::search::index_folder {
namespace {

// Empty when the id cannot be read. The trailing newline is cut so that the text compares equal to
// what a mark holds.
std::string current_boot_id() {
    auto text = files::read_file("/proc/sys/kernel/random/boot_id");
    if (!text.ok()) return {};
    std::string id = std::move(*text);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

// Puts every file of the index on disk, then the folder's entries.
Result<void> sync_index_files(const std::filesystem::path& folder) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec)) continue;
        files::Fd fd(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC));
        // A file Xapian removed meanwhile (a temporary one) has nothing to keep.
        if (!fd.valid() && errno == ENOENT) continue;
        if (!fd.valid() || ::fdatasync(fd.get()) != 0)
            return Error::format("{}: {}", it->path().filename().string(), std::strerror(errno));
    }
    // A failed step also turns the iterator into the end, so only this check tells a broken
    // listing from a finished one.
    if (ec) return Error(ec.message());
    files::sync_folder(folder);
    return {};
}

}  // namespace

bool reusable(const std::filesystem::path& folder) {
    try {
        // Opening throws when the folder is missing or holds no readable glass index. A missing
        // schema record reads as an empty string, which does not parse as JSON and so does not
        // fit.
        Xapian::Database existing(folder.string(), Xapian::DB_BACKEND_GLASS);
        return layout::schema_fits(existing.get_metadata(layout::kSchemaKey));
    } catch (const Xapian::Error&) {
        return false;
    }
}

void keep_private(const std::filesystem::path& folder) {
    ::chmod(folder.c_str(), 0700);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_regular_file(entry_ec)) ::chmod(it->path().c_str(), 0600);
    }
}

bool torn_by_a_restart(const std::filesystem::path& folder) {
    std::error_code ec;
    const std::filesystem::path mark = folder / kUnsyncedMark;
    // Only a clean "not there" counts as no mark; an error while looking goes on to the read
    // below.
    if (!std::filesystem::exists(mark, ec) && !ec) return false;
    const std::string boot = current_boot_id();
    auto text = files::read_file(mark);
    // An empty boot id proves nothing, even against a mark that is empty too, so it counts as
    // torn. A mark of "A" under boot "A" does not: the system's cache has outlived the program.
    return !text.ok() || boot.empty() || *text != boot;
}

Result<void> mark_unsynced(const std::filesystem::path& folder) {
    LW_TRY_VOID(files::write_atomic(folder / kUnsyncedMark, current_boot_id()));
    files::sync_folder(folder);
    return {};
}

Result<void> sync_and_unmark(const std::filesystem::path& folder) {
    // A failed sync returns here with the mark still in place, so a restart still leads to a new
    // index.
    LW_TRY_VOID(sync_index_files(folder));
    std::error_code ec;
    std::filesystem::remove(folder / kUnsyncedMark, ec);
    files::sync_folder(folder);
    return {};
}

std::filesystem::path compacting_folder(const std::filesystem::path& folder) {
    // Under the same parent, as the exchange by rename needs one filesystem: "index" gives
    // "index.compacting".
    return folder.parent_path() / (folder.filename().string() + ".compacting");
}

Result<void> compact_in_place(const std::filesystem::path& folder) {
    const std::filesystem::path beside = compacting_folder(folder);
    std::error_code ec;
    std::filesystem::remove_all(beside, ec);
    if (ec) return Error::format("Could not clear {}: {}", beside.string(), ec.message());
    LW_TRY_VOID(files::create_private_folder(beside));
    try {
        // Document ids stay as they were, so ids held from before the swap name the same
        // documents.
        Xapian::Database(folder.string(), Xapian::DB_BACKEND_GLASS)
            .compact(beside.string(), Xapian::DBCOMPACT_NO_RENUMBER);
    } catch (const Xapian::Error& e) {
        std::filesystem::remove_all(beside, ec);
        return Error(e.get_description());
    }
    keep_private(beside);
    // Whole on disk before it takes the index's name, so that a stop of the
    // system right after the swap still finds a whole index there.
    if (auto synced = sync_and_unmark(beside); !synced.ok()) {
        std::filesystem::remove_all(beside, ec);
        return synced;
    }
    // Both names exist throughout. On failure the old index is still in place and only the copy is
    // dropped.
    if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, beside.c_str(), RENAME_EXCHANGE) != 0) {
        // Saved first, since removing the copy can change errno.
        const int error = errno;
        std::filesystem::remove_all(beside, ec);
        return Error::format("Could not swap in the compacted index: {}", std::strerror(error));
    }
    // The swap is synced before the old index is deleted.
    files::sync_folder(folder.parent_path());
    // The old index, under the name the copy had.
    std::filesystem::remove_all(beside, ec);
    return {};
}

Result<void> replace_index(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::exists(folder, ec)) {
        std::filesystem::directory_iterator it(folder, ec);
        if (ec) return Error(ec.message());
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code entry_ec;
            // Subfolders are not the engine's and are left alone; a file that
            // cannot be removed shows up as a failure to create the index.
            if (it->is_directory(entry_ec) || entry_ec) continue;
            // The unsynced mark is one of these files and goes with them.
            std::filesystem::remove(it->path(), entry_ec);
        }
    }
    try {
        Xapian::WritableDatabase created(folder.string(), Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
        created.set_metadata(layout::kSchemaKey, layout::schema_text());
        // Committed at once, so that a later open finds the schema record even if no message was
        // added.
        created.commit();
        created.close();
    } catch (const Xapian::Error& e) {
        return Error(e.get_description());
    }
    return {};
}

}  // namespace lw::search::index_folder
