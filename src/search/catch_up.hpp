// Indexing what the syncs store, after they have stored it. A sync writes
// its rows and hands over their ids; the index's writer thread reads those
// rows back when their turn comes and writes their documents, so a sync
// never waits for the index, and the index's memory holds ids, not rows.
//
// While a mailbox has rows the index may lack, a small file in the account's
// search/unindexed/ folder names it; it is written (and synced) before the
// first row is, and removed once the index has committed every document
// handed over for the mailbox. A run that stops before that leaves the file,
// and the next start indexes that mailbox again from its stored rows
// (resume_marked), so no stored message stays unsearchable.
//
// Rows are read back once everything handed over before them was, and
// their documents are written in turn with every other index change, so a
// removal handed over after a row was deleted always wins, a row changed
// before it was handed over is indexed as changed, and a change that hands
// over documents of its own (a body stored, a mailbox renamed) comes after.
#pragma once

#include "base/error.hpp"
#include "search/engine.hpp"
#include "storage/mod.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lw::search {

class CatchUp {
public:
    class Mailbox;

    CatchUp(storage::StorageManager& storage, SearchEngine& engine);
    // Work still waiting is dropped, not done: its marks stay for the next
    // start.
    ~CatchUp();
    CatchUp(const CatchUp&) = delete;
    CatchUp& operator=(const CatchUp&) = delete;

    // Marks the mailbox before any of its rows is written. The handle hands
    // over the ids of written rows; dropping it hands over the commit after
    // which the mark goes (unless another handle of the mailbox is open, or
    // something failed: then the mark stays for the next start). A mark that
    // cannot be written is logged; the rows are still indexed.
    std::unique_ptr<Mailbox> follow(std::string account_id, std::string mailbox_id);

    // The start-up step: every mailbox a mark in an account folder names is
    // indexed again from its rows. Returns how many mailboxes were handed
    // over. Never fails: a mark that cannot be read or followed is logged
    // and left.
    std::size_t resume_marked();

    // Whether everything handed over is written and committed.
    bool idle() const;
    // Waits until it is.
    void wait_idle() const;

    // A long catch-up commits each time this many more documents were
    // handed over, so that searches see them and a stop loses little. The
    // writer's memory is bounded by its own flushes (every 2,000 documents,
    // or sooner for documents with many terms: engine.hpp's kFlushEvery and
    // kFlushTerms). Each commit writes
    // back the posting lists of the terms every message has (account,
    // mailbox, the flags) and syncs the index's files (some 17 syncs, 40 ms
    // on an idle disk), so committing much more often costs a large
    // mailbox's first sync seconds of catching up. Letting these commits
    // only start the disk writes, and syncing at the mailbox's last one
    // alone, caught up no sooner after a first sync of 100,000 real-shaped
    // headers (1.91-2.34 times the sync against 1.72-2.23 in runs side by
    // side), though each sync waited 0.1-0.4 s on a shared disk.
    static constexpr std::size_t kCommitEvery = 20000;

    // Where the mark of a mailbox lies.
    static std::filesystem::path mark_path(const std::filesystem::path& account_dir, std::string_view mailbox_id);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    SearchEngine& engine_;
};

class CatchUp::Mailbox {
public:
    ~Mailbox();
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // The rows of these messages are written: index them. Any thread.
    void add(std::vector<std::string> message_ids);

    // The same with their documents, made by a caller that has each message
    // read at hand (a POP3 check parses every message it stores), so that
    // nothing is read back. Written in their turn as `add`'s are. Waits
    // while kHeldDocuments handed over this way are not yet written, so
    // that a sync faster than the index holds only so many in memory.
    void add_documents(std::vector<IndexDoc> docs);
    static constexpr std::size_t kHeldDocuments = 2000;

private:
    friend class CatchUp;
    Mailbox(std::shared_ptr<Shared> shared, SearchEngine& engine, std::string account_id,
            std::filesystem::path mark);
    // Counts `count` more documents towards the next commit, and hands one
    // over when kCommitEvery were handed over since the last.
    void count_towards_commit(std::size_t count);

    std::shared_ptr<Shared> shared_;
    SearchEngine& engine_;
    std::string account_id_;
    std::filesystem::path mark_;
};

}  // namespace lw::search
