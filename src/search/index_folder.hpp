// The index's folder on disk: whether what it holds can be reused, making it
// anew, keeping it owner-only, and the mark of writes not yet on disk. Only
// the search engine includes this.
#pragma once

#include "base/error.hpp"

#include <filesystem>

namespace lw::search::index_folder {

// The writer opens the index without Xapian's syncs: Xapian commits every
// kFlushEvery documents and syncs each table and its version file at every
// commit, some fifty rounds of syncs in a catch-up of 100,000 messages, each
// one waiting on a disk that other work shares. The program
// puts the folder on disk itself where a commit must last (before a caller
// hears that a removal is done, before the catch-up drops a mailbox's mark),
// so what lasts is what lasted before. What is given up is the order of
// Xapian's own syncs between a revision's blocks and the file naming it,
// which only a stop of the system itself can break, never a crash of the
// program: its writes are in the system's cache. So before the first write
// not yet on disk the folder gets this mark, holding the system's boot id,
// and the mark goes once everything is synced. A mark of another boot at
// the next open means the index may be torn: it is made anew and filled
// again from the store.
inline constexpr const char* kUnsyncedMark = "larkwhistle-unsynced";

// Whether the folder holds an index this program can keep using.
bool reusable(const std::filesystem::path& folder);
// Removes the files directly in the folder (subfolders stay) and makes an
// empty index with this program's schema record.
Result<void> replace_index(const std::filesystem::path& folder);

// Xapian creates its files with the process's umask (usually readable by
// everyone), and adds some only at a later commit: the folder and every file
// in it are brought back to owner-only after each write.
void keep_private(const std::filesystem::path& folder);

// Whether writes the folder's mark names may never have reached the disk:
// a mark of another boot, or one that cannot be read or matched.
bool torn_by_a_restart(const std::filesystem::path& folder);
// Leaves the mark, before the first write not yet on disk.
Result<void> mark_unsynced(const std::filesystem::path& folder);
// Puts every write on disk, then drops the mark that said they might not be.
Result<void> sync_and_unmark(const std::filesystem::path& folder);

// Where a compacted copy of the index is written before it is swapped in.
std::filesystem::path compacting_folder(const std::filesystem::path& folder);
// Writes the committed index in `folder` compacted into
// compacting_folder(folder), puts it on disk and swaps the two folders with
// one rename, then removes the old one. Run where nothing writes the index
// meanwhile; the index's own writer must be opened again after it.
Result<void> compact_in_place(const std::filesystem::path& folder);

}  // namespace lw::search::index_folder
