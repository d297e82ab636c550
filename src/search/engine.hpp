// The full-text index of stored messages (Xapian, in search/index of the data
// folder). The index is a cache of the message databases: an index that
// cannot be used is replaced by an empty one and filled again from the store.
//
// Xapian has no schema of its own, so the fourteen fields, how each is laid
// out (term prefix, value slot) and what is stored are recorded in the
// database's metadata; an index whose record lacks them is not reused. No
// code outside this module knows the prefixes or slots.
#pragma once

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "search/index_doc.hpp"
#include "search/query.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Xapian {
class WritableDatabase;
}

namespace lw::search {

// The schema's fields, in schema order.
enum class Field : std::uint8_t {
    MessageId,
    AccountId,
    MailboxId,
    From,
    To,
    Cc,
    Subject,
    Body,
    Attachments,
    Date,
    DateTs,
    HasAttachment,
    IsEncrypted,
    IsSigned,
};

struct FieldSpec {
    enum class Kind { Keyword, Words, Integer, Boolean };
    std::string_view name;
    Kind kind;
    bool stored;
};

inline constexpr std::size_t kFieldCount = 14;
const std::array<FieldSpec, kFieldCount>& schema();

// What an index keeps of one message beyond its terms.
struct StoredDoc {
    std::string message_id;
    std::string date;
    std::optional<std::int64_t> date_ts;

    friend bool operator==(const StoredDoc&, const StoredDoc&) = default;
};

// The words of a text as the index cuts them: runs of letters and digits,
// lower-cased, dropping words of 40 bytes or more. A letter of Chinese,
// Japanese or Korean, written without spaces between words, is a word of
// its own.
std::vector<std::string> words(std::string_view text);

class SearchEngine {
public:
    // Opens the index in `<data_folder>/search/index`, creating the folder.
    // An index that cannot be opened or lacks the schema record is replaced:
    // the files directly in the folder are removed (subfolders stay) and an
    // empty index is made.
    static Result<std::unique_ptr<SearchEngine>> open(const std::filesystem::path& data_folder);

    ~SearchEngine();
    SearchEngine(const SearchEngine&) = delete;
    SearchEngine& operator=(const SearchEngine&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    const FieldSpec& field(Field field) const { return schema()[static_cast<std::size_t>(field)]; }

    // ---- writing, through the one shared writer (made on first use) ----
    // The writer runs on a thread of its own, at the lowest priority (as
    // does the thread that loads documents for it): add_documents builds the
    // documents, hands them over and returns while they are written (it
    // waits only when the thread is far behind); commit and the removals
    // wait for everything handed over before them. A batch that fails on
    // the thread is reported by the next add_documents or commit.
    //
    // Replaces the document of each message id (a later doc of the same id
    // wins); visible after the next commit.
    Result<void> add_documents(std::span<const IndexDoc> docs);
    Result<void> commit();
    // Removes the message's document and commits.
    Result<void> remove_message(std::string_view message_id);
    // Removes the documents of all these messages and commits once.
    Result<void> remove_messages(std::span<const std::string> message_ids);
    // Removes the documents of `removed`, adds `docs` and commits once, so
    // that no search sees the messages gone between the two (a renamed
    // mailbox's messages under their old and new ids).
    Result<void> replace_messages(std::span<const std::string> removed, std::span<const IndexDoc> docs);
    // Removes every document and commits (before a rebuild).
    Result<void> remove_all();
    // add_documents and commit; nothing at all for an empty list.
    Result<void> index_messages(std::span<const IndexDoc> docs);
    // Commits, then writes the index anew without the room its writes left
    // free (a rebuild removes every document before adding them all again):
    // into a folder beside it, put on disk, then swapped in with one
    // rename. A stop at any point leaves a whole index in place; a folder
    // left beside it is removed at the next open.
    Result<void> compact();

    // ---- work nobody waits for (the index catch-up, catch_up.hpp) ----
    // `load` runs on a thread of the index's own, after it was handed over
    // and everything before it was loaded, so rows it reads show every
    // change made before it was handed over; its documents are written in
    // their turn, after everything handed over before them. `then` gets the
    // outcome on the writer's thread. Never waits.
    using Loader = std::function<Result<std::vector<IndexDoc>>()>;
    using Then = std::function<void(const Result<void>&)>;
    void add_loaded(Loader load, Then then);
    // Commits once everything handed over before is written; `then` gets
    // the outcome on the writer's thread. Never waits.
    void commit_then(Then then);

    // ---- reading, each on a reader of its own ----
    // The ids of the best `limit` matches of the query and restrictions,
    // and the number of all matches, counted in the same pass. With
    // nothing to look for it finds nothing; a limit of 0 only counts.
    Result<SearchHits> search_counted(std::string_view query, const SearchFilters& filters,
                                      std::uint64_t limit) const {
        return search_counted(query, filters, SearchPage{.limit = limit});
    }
    // The same for one page of the matches in the page's order; the total
    // counts every match whatever the page.
    Result<SearchHits> search_counted(std::string_view query, const SearchFilters& filters,
                                      const SearchPage& page) const;
    // Committed documents; nothing when no reader can be opened.
    std::optional<std::uint64_t> live_document_count() const;
    // The message ids whose field holds `value`: a whole value for the
    // keyword fields, one word for the word fields.
    Result<std::vector<std::string>> message_ids_with(Field field, std::string_view value) const;
    Result<std::optional<StoredDoc>> stored(std::string_view message_id) const;

private:
    using Writer = std::optional<Xapian::WritableDatabase>;
    class Worker;
    explicit SearchEngine(std::filesystem::path folder);
    template <typename Work>
    Result<void> with_writer(Work&& work, bool writes = true);
    // Makes the writer now, so that a refused writer is reported to the
    // caller that first hands documents over.
    Result<void> open_writer();
    // Commits and then puts everything written since the last such commit on
    // disk (see kUnsyncedMark in index_folder.hpp); on the writer's thread.
    void commit_durably(Xapian::WritableDatabase& db);
    // Counts a document the writer added, and writes out what it holds
    // once that is kFlushTerms terms; on the writer's thread.
    void added(Xapian::WritableDatabase& db, std::size_t terms);

    // Documents the writer holds before Xapian writes them out. Its pending
    // postings and positions are maps with a node per term of every document;
    // smaller maps are quicker to add to (fewer cache misses) and hold less
    // memory, and writing them out twice as often costs less than that saves.
    // Measured on the catch-up of a first sync of 100,000 real-shaped
    // headers, 5,000 held less memory than Xapian's default of 10,000 (49-56
    // MB against 67-68 MB above the start) and caught up no slower; 2,000
    // caught up in 5.2-6.4 s against 6.1-8.6 s for 5,000 in runs side by
    // side, at a lower peak. Below some 1,500 writing out costs more than the
    // smaller maps save: each time it rewrites the last chunk of every long
    // posting list (the account's, the mailbox's, the common words').
    static constexpr std::size_t kFlushEvery = 2000;
    // What Xapian counts is documents, whatever they hold, and a document
    // made from a message's whole text holds some 2.5 times the terms of one
    // of headers alone (59 against 24 in the real-shaped corpus): the writer
    // also writes out once the documents it holds have this many terms
    // between them, which comes first for those with their text (at some
    // 1,000 of the corpus) and never for headers alone. Adding 10,000 such
    // documents cost 135-141 us of the writer's CPU each when it wrote out
    // every 1,000, against 153-174 every 2,000 and 141-159 every 500, in
    // rounds side by side; at 100,000 every 1,000 and every 2,000 cost the
    // same (154-157 against 152-156) and every 500 more (160-166).
    static constexpr std::size_t kFlushTerms = 60'000;

    std::filesystem::path folder_;
    std::unique_ptr<Guarded<Writer>> writer_;
    std::atomic<bool> writer_open_{false};
    // Whether the index folder holds the mark of writes not yet on disk;
    // read and written under the writer's lock.
    bool unsynced_ = false;
    // Set by a write after which the writer's files are no longer the
    // index's (a compaction swapped them out): it is closed, and opened
    // again by the next write. Under the writer's lock.
    bool close_writer_ = false;
    // Whether the writer writes out by kFlushTerms as well: not when the
    // threshold in the environment is not the program's own (the user's, or
    // a test's), which then rules alone. And the documents and their terms
    // added since Xapian last wrote out. Under the writer's lock.
    bool flush_by_terms_ = false;
    std::size_t added_since_flush_ = 0;
    std::size_t terms_since_flush_ = 0;
    // Declared last: its thread is joined before the writer goes.
    std::unique_ptr<Worker> worker_;
};

}  // namespace lw::search
