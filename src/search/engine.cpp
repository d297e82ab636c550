#include "search/engine.hpp"
#include "json_text.hpp"

#include "search/header_texts.hpp"
#include "search/layout.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "files.hpp"
#include "utf8.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <xapian.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lw::search {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::search::engine";

using Kind = FieldSpec::Kind;

constexpr std::array<FieldSpec, kFieldCount> kSchema = {{
    {"message_id", Kind::Keyword, true},
    {"account_id", Kind::Keyword, false},
    {"mailbox_id", Kind::Keyword, false},
    {"from", Kind::Words, false},
    {"to", Kind::Words, false},
    {"cc", Kind::Words, false},
    {"subject", Kind::Words, false},
    {"body", Kind::Words, false},
    {"attachments", Kind::Words, false},
    {"date", Kind::Keyword, true},
    {"date_ts", Kind::Integer, false},
    {"has_attachment", Kind::Boolean, false},
    {"is_encrypted", Kind::Boolean, false},
    {"is_signed", Kind::Boolean, false},
}};

// How each field is laid out in Xapian: a term prefix per field, and the
// value slot of the integer column. Each prefix is one capital letter of
// its own, so the first letter of a term names its field. They are short
// because every term of every message carries one: in the writer's maps of
// pending terms and positions, in the keys of the posting and position
// tables, and in each document's term list. The two date fields are values
// and have no terms; their prefixes only keep the letters taken.
constexpr std::array<std::string_view, kFieldCount> kPrefixes = {
    "Q", "A", "M", "F", "T", "C", "S", "B", "N", "D", "I", "H", "E", "G",
};
using layout::kDateSlot;
using layout::kDateTsSlot;
using layout::kMessageIdSlot;
using layout::prefix;
using layout::keyword_term;
using layout::flag_term;

// The metadata key of the schema record and the fields an index must have to be reused.
constexpr const char* kSchemaKey = "larkwhistle.schema";
constexpr std::array<std::string_view, 7> kRequiredFields = {"subject", "body", "from", "to", "cc", "attachments",
                                                             "date_ts"};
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
constexpr std::size_t kFlushEvery = 2000;
// Xapian refuses terms longer than this.
constexpr std::size_t kMaxTerm = 240;
constexpr std::size_t kMaxWord = 40;

std::string_view kind_name(Kind kind) {
    switch (kind) {
    case Kind::Keyword: return "keyword";
    case Kind::Words: return "words";
    case Kind::Integer: return "i64";
    case Kind::Boolean: return "bool";
    }
    return "";
}

nlohmann::json schema_record() {
    nlohmann::json fields = nlohmann::json::array();
    for (std::size_t i = 0; i < kFieldCount; ++i)
        fields.push_back({{"name", kSchema[i].name},
                          {"kind", kind_name(kSchema[i].kind)},
                          {"stored", kSchema[i].stored},
                          {"prefix", kPrefixes[i]}});
    // Version 2 keeps the date text in a value slot instead of a term, and
    // matches an instant by its value; version 3 keeps the message id in a
    // value slot instead of the document data, a flag as a term only where
    // it is set, and one letter as each field's prefix. An index of an earlier
    // version lacks what searches read, is not reused and is filled again
    // from the store. Version 4 indexes the sender, recipient, copy and
    // subject words without positions and keeps them in a value slot for
    // phrases (header_texts.hpp): an index of version 3 has no such value,
    // and its phrases in those fields would find nothing.
    return {{"version", 4},
            {"fields", fields},
            {"date_ts_slot", kDateTsSlot},
            {"date_slot", kDateSlot},
            {"message_id_slot", kMessageIdSlot},
            {"header_texts_slot", header_texts::kSlot}};
}

// Whether the index's own record allows reusing it: the seven searched
// fields must be there, and every field this program uses must be laid out
// as it lays it out, so no handle points at something the index lacks.
bool schema_fits(const std::string& stored) {
    auto record = nlohmann::json::parse(stored, nullptr, false);
    if (record.is_discarded() || !record.is_object() || !record.contains("fields") || !record["fields"].is_array())
        return false;
    const nlohmann::json& fields = record["fields"];
    auto find = [&](std::string_view name) -> const nlohmann::json* {
        for (const auto& entry : fields)
            if (entry.is_object() && entry.contains("name") && entry["name"] == name) return &entry;
        return nullptr;
    };
    for (std::string_view name : kRequiredFields)
        if (find(name) == nullptr) return false;
    nlohmann::json ours = schema_record();
    for (const auto& entry : ours["fields"]) {
        const nlohmann::json* theirs = find(entry["name"].get<std::string>());
        if (theirs == nullptr || *theirs != entry) return false;
    }
    return record.value("version", 0) == ours["version"] && record.value("date_ts_slot", -1) == int(kDateTsSlot) &&
           record.value("date_slot", -1) == int(kDateSlot) && record.value("message_id_slot", -1) == int(kMessageIdSlot) &&
           record.value("header_texts_slot", -1) == int(header_texts::kSlot);
}

// The instant of an RFC 2822 date in whole seconds since 1970, by the
// reader that gives the stored rows theirs: a search by date finds what
// the message list shows for that date.
std::optional<std::int64_t> date_seconds(std::string_view date) {
    auto parsed = time::parse_rfc2822(utf8::trim(date));
    if (!parsed.ok()) return std::nullopt;
    return time::unix_seconds(*parsed);
}

// Calls `each(word)` for the words of a text as words() cuts them, the
// word in a buffer reused from one to the next.
//
// Most of what is indexed is ASCII: a byte below 0x80 is one character on
// its own, a letter or digit exactly when it is one of [0-9A-Za-z] (GLib
// agrees for all of them), and lower-cased by setting one bit, so it is
// handled without decoding it or asking GLib. Every other byte starts a
// character that is decoded and classified as before.
template <typename Each>
void for_each_word(std::string_view text, Each&& each) {
    std::string word;
    auto flush = [&] {
        if (!word.empty() && word.size() < kMaxWord) each(word);
        word.clear();
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            ++pos;
            if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z'))
                word += char(byte);
            else if (byte >= 'A' && byte <= 'Z')
                word += char(byte | 0x20);
            else
                flush();
            continue;
        }
        char32_t c = utf8::next(text, pos);
        if (g_unichar_isalnum(gunichar(c)))
            utf8::append(word, char32_t(g_unichar_tolower(gunichar(c))));
        else
            flush();
    }
    flush();
}

Xapian::Document make_document(const IndexDoc& doc) {
    Xapian::Document out;
    const std::pair<Field, const std::string*> keywords[] = {
        {Field::MessageId, &doc.message_id}, {Field::AccountId, &doc.account_id}, {Field::MailboxId, &doc.mailbox_id}};
    for (const auto& [field, value] : keywords) out.add_boolean_term(keyword_term(field, *value));
    out.add_value(kMessageIdSlot, doc.message_id);
    // An empty value is no value: an empty date matches no date.
    out.add_value(kDateSlot, doc.date);
    const std::pair<Field, const std::string*> texts[] = {
        {Field::From, &doc.from}, {Field::To, &doc.to},     {Field::Cc, &doc.cc},
        {Field::Subject, &doc.subject}, {Field::Body, &doc.body}, {Field::Attachments, &doc.attachments}};
    std::string term;
    header_texts::Builder kept;
    for (const auto& [field, value] : texts) {
        Xapian::termpos position = 0;
        const std::string_view field_prefix = prefix(field);
        const bool positions = !header_texts::kept(field);
        for_each_word(*value, [&](const std::string& word) {
            term.assign(field_prefix).append(word);
            // Either way each occurrence adds one to the term's frequency in
            // the document, so weights and scores do not depend on it.
            if (positions) {
                out.add_posting(term, ++position);
            } else {
                out.add_term(term);
                kept.add(field, word);
            }
        });
    }
    out.add_value(header_texts::kSlot, kept.take());
    const std::pair<Field, bool> flags[] = {
        {Field::HasAttachment, doc.has_attachment}, {Field::IsEncrypted, doc.is_encrypted}, {Field::IsSigned, doc.is_signed}};
    for (const auto& [field, set] : flags)
        if (set) out.add_boolean_term(flag_term(field));
    if (auto seconds = date_seconds(doc.date)) out.add_value(kDateTsSlot, Xapian::sortable_serialise(double(*seconds)));
    return out;
}

// Whether the folder holds an index this program can keep using.
bool reusable(const std::filesystem::path& folder) {
    try {
        Xapian::Database existing(folder.string(), Xapian::DB_BACKEND_GLASS);
        return schema_fits(existing.get_metadata(kSchemaKey));
    } catch (const Xapian::Error&) {
        return false;
    }
}

// Xapian creates its files with the process's umask (usually readable by
// everyone), and adds some only at a later commit: the folder and every file
// in it are brought back to owner-only after each write.
void keep_private(const std::filesystem::path& folder) {
    ::chmod(folder.c_str(), 0700);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_regular_file(entry_ec)) ::chmod(it->path().c_str(), 0600);
    }
}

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
constexpr const char* kUnsyncedMark = "larkwhistle-unsynced";

std::string current_boot_id() {
    auto text = files::read_file("/proc/sys/kernel/random/boot_id");
    if (!text.ok()) return {};
    std::string id = std::move(*text);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

// Whether writes the folder's mark names may never have reached the disk:
// a mark of another boot, or one that cannot be read or matched.
bool torn_by_a_restart(const std::filesystem::path& folder) {
    std::error_code ec;
    const std::filesystem::path mark = folder / kUnsyncedMark;
    if (!std::filesystem::exists(mark, ec) && !ec) return false;
    const std::string boot = current_boot_id();
    auto text = files::read_file(mark);
    return !text.ok() || boot.empty() || *text != boot;
}

Result<void> mark_unsynced(const std::filesystem::path& folder) {
    LW_TRY_VOID(files::write_atomic(folder / kUnsyncedMark, current_boot_id()));
    files::sync_folder(folder);
    return {};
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
    if (ec) return Error(ec.message());
    files::sync_folder(folder);
    return {};
}

// Puts every write on disk, then drops the mark that said they might not be.
Result<void> sync_and_unmark(const std::filesystem::path& folder) {
    LW_TRY_VOID(sync_index_files(folder));
    std::error_code ec;
    std::filesystem::remove(folder / kUnsyncedMark, ec);
    files::sync_folder(folder);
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
            std::filesystem::remove(it->path(), entry_ec);
        }
    }
    try {
        Xapian::WritableDatabase created(folder.string(), Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
        created.set_metadata(kSchemaKey, json_text(schema_record()));
        created.commit();
        created.close();
    } catch (const Xapian::Error& e) {
        return Error(e.get_description());
    }
    return {};
}

}  // namespace

namespace layout {

std::string_view prefix(Field field) { return kPrefixes[static_cast<std::size_t>(field)]; }

std::string keyword_term(Field field, std::string_view value) {
    std::string term(prefix(field));
    if (term.size() + value.size() <= kMaxTerm) return term.append(value);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(value.data(), value.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    std::size_t keep = kMaxTerm - term.size() - hex.size() - 1;
    while (keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80) --keep;
    return term.append(value.substr(0, keep)).append("#").append(hex);
}

std::string flag_term(Field field) { return std::string(prefix(field)) + "true"; }

Xapian::Query flag_query(Field field, bool value) {
    Xapian::Query set(flag_term(field));
    if (value) return set;
    return Xapian::Query(Xapian::Query::OP_AND_NOT, Xapian::Query::MatchAll, set);
}

Xapian::Query date_query(std::string_view date) {
    if (date.empty()) return Xapian::Query::MatchNothing;
    const std::string value(date);
    return Xapian::Query(Xapian::Query::OP_VALUE_RANGE, kDateSlot, value, value);
}

std::vector<std::string> message_ids_of(const Xapian::Database& reader, std::span<const Xapian::docid> documents) {
    std::vector<std::size_t> order(documents.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return documents[a] < documents[b]; });
    std::vector<std::string> ids(documents.size());
    Xapian::ValueIterator value = reader.valuestream_begin(kMessageIdSlot);
    const Xapian::ValueIterator end = reader.valuestream_end(kMessageIdSlot);
    for (std::size_t i : order) {
        if (value == end) break;
        value.skip_to(documents[i]);
        if (value != end && value.get_docid() == documents[i]) ids[i] = *value;
    }
    return ids;
}

Xapian::Query date_ts_query(std::int64_t seconds) {
    const std::string value = Xapian::sortable_serialise(double(seconds));
    return Xapian::Query(Xapian::Query::OP_VALUE_RANGE, kDateTsSlot, value, value);
}

}  // namespace layout

const std::array<FieldSpec, kFieldCount>& schema() { return kSchema; }

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    for_each_word(text, [&](const std::string& word) { out.push_back(word); });
    return out;
}

template <typename Work>
Result<void> SearchEngine::with_writer(Work&& work, bool writes) {
    auto slot = writer_->lock();
    if (!slot.ok()) return Error("The search index writer is unusable after an earlier panic");
    Writer& writer = slot->get();
    try {
        if (!writer)
            writer.emplace(folder_.string(), Xapian::DB_OPEN | Xapian::DB_BACKEND_GLASS | Xapian::DB_NO_SYNC);
    } catch (const Xapian::Error& e) {
        return Error("Could not open the search index for writing; another copy of Larkwhistle may be running: " +
                     e.get_description());
    }
    if (writes && !unsynced_) {
        if (auto marked = mark_unsynced(folder_); !marked.ok())
            return Error("Could not write to the search index: " + marked.error().full());
        unsynced_ = true;
    }
    try {
        work(*writer);
    } catch (const Xapian::Error& e) {
        keep_private(folder_);
        return Error(e.get_description());
    }
    keep_private(folder_);
    return {};
}

// The index's own threads run at the lowest priority: the index is a cache
// that follows the store, and whatever the user or a sync is doing at the
// same time comes first. Only threads that want the processor are held
// back; on an idle machine the index runs as fast as ever.
void run_in_background() { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19); }

// The writer's thread. Jobs run in the order they were handed over: batches
// of documents (nobody waits for them), batches whose documents are loaded
// when their turn comes, and operations whose caller waits for the answer.
// A failed batch with no `then` of its own is kept for the next caller to
// hear of.
//
// A second thread loads and builds the documents of the next few loaded
// batches while the writer adds the one before, so that the writer does
// nothing but write. A batch is loaded only once everything handed over
// before it was, which keeps what its rows show as new as the hand-over;
// it is still written in its turn.
class SearchEngine::Worker {
public:
    using Entry = std::pair<std::string, Xapian::Document>;  // the id term and its document

    explicit Worker(SearchEngine& engine)
        : engine_(engine), thread_([this] { run(); }), builder_([this] { build_ahead(); }) {}

    ~Worker() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        wake_builder_.notify_all();
        builder_.join();
        thread_.join();
    }

    Result<void> hand_over(std::vector<Entry> entries) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return backlog_ < kBacklog; });
        backlog_ += entries.size();
        auto job = std::make_unique<Job>();
        job->entries = std::move(entries);
        jobs_.push_back(std::move(job));
        wake_.notify_one();
        return take_failure();
    }

    // A job nobody waits for: documents loaded on this thread, or other
    // work; its outcome goes to `then`, not to the next caller.
    void hand_over_later(Loader load, std::function<void(Xapian::WritableDatabase&)> work, Then then,
                         bool writes = true) {
        auto job = std::make_unique<Job>();
        job->work = std::move(work);
        job->writes = writes;
        job->load = std::move(load);
        job->then = std::move(then);
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        wake_builder_.notify_one();
    }

    // `writes`: whether the work may change the index (else it only opens
    // the writer, or puts on disk what is written).
    Result<void> run_and_wait(std::function<void(Xapian::WritableDatabase&)> work, bool writes = true) {
        std::promise<Result<void>> reply;
        auto answer = reply.get_future();
        auto job = std::make_unique<Job>();
        job->work = std::move(work);
        job->writes = writes;
        job->reply = &reply;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        Result<void> result = answer.get();
        std::lock_guard lock(mutex_);
        Result<void> earlier = take_failure();
        if (!result.ok()) return result;
        return earlier;
    }

private:
    // Documents handed over and not yet written before add_documents waits.
    static constexpr std::size_t kBacklog = 2000;
    // Loaded batches built ahead of the writer, at most. Building takes a
    // fraction of the time writing does, so one batch ahead keeps the
    // writer busy; each more one only holds documents in memory longer.
    static constexpr std::size_t kBuiltAhead = 1;

    struct Job {
        enum class Build { Waiting, Building, Built };
        std::vector<Entry> entries;
        std::function<void(Xapian::WritableDatabase&)> work;
        std::promise<Result<void>>* reply = nullptr;
        bool writes = true;
        Loader load;
        Then then;
        // Of a job with a loader: whether its documents are built yet, and
        // the loader's failure.
        Build build = Build::Waiting;
        Result<void> loaded;
    };

    // Called with the mutex held.
    Result<void> take_failure() {
        if (!failure_) return {};
        Error failed = std::move(*failure_);
        failure_.reset();
        return failed;
    }

    // Loads a job's rows and makes their documents; no lock held.
    static void build(Job& job) {
        auto docs = job.load();
        if (!docs.ok()) {
            job.loaded = std::move(docs).error();
            return;
        }
        job.entries.reserve(docs->size());
        for (const IndexDoc& doc : *docs)
            job.entries.emplace_back(keyword_term(Field::MessageId, doc.message_id), make_document(doc));
    }

    // Called with the mutex held: the first loaded job not yet being built
    // among the first few loaded jobs in the queue, or none.
    Job* next_to_build() {
        std::size_t seen = 0;
        for (auto& job : jobs_) {
            if (!job->load) continue;
            if (++seen > kBuiltAhead) return nullptr;
            if (job->build == Job::Build::Waiting) return job.get();
        }
        return nullptr;
    }

    void build_ahead() {
        run_in_background();
        for (;;) {
            Job* job = nullptr;
            std::vector<std::vector<Entry>> spent;
            {
                std::unique_lock lock(mutex_);
                wake_builder_.wait(lock, [&] { return stop_ || !spent_.empty() || (job = next_to_build()) != nullptr; });
                spent.swap(spent_);
                if (job == nullptr && spent.empty()) return;
                if (job != nullptr) job->build = Job::Build::Building;
            }
            spent.clear();
            if (job == nullptr) continue;
            build(*job);
            {
                std::lock_guard lock(mutex_);
                job->build = Job::Build::Built;
            }
            built_.notify_all();
        }
    }

    void run() {
        run_in_background();
        for (;;) {
            std::unique_ptr<Job> job;
            bool build_here = false;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
                if (job->load && job->build == Job::Build::Waiting) {
                    job->build = Job::Build::Building;
                    build_here = true;
                } else if (job->load) {
                    built_.wait(lock, [&] { return job->build == Job::Build::Built; });
                }
            }
            // The builder may look one job further now.
            wake_builder_.notify_one();
            if (build_here) build(*job);
            const std::size_t counted = job->load ? 0 : job->entries.size();
            Result<void> result = std::move(job->loaded);
            if (!result.ok()) {
            } else if (job->work) {
                result = engine_.with_writer(job->work, job->writes);
            } else if (!job->entries.empty()) {
                result = engine_.with_writer([&](Xapian::WritableDatabase& db) {
                    for (auto& [key, document] : job->entries) {
                        // Replacing by term opens a posting list cursor on
                        // every call; the term's frequency (pending changes
                        // included) is read without one.
                        if (db.term_exists(key))
                            db.replace_document(key, document);
                        else
                            db.add_document(document);
                    }
                });
            }
            // A written document is freed on the builder's thread: taking
            // its maps of terms and positions apart is a share of the
            // writer's time otherwise.
            const bool hand_back = !job->entries.empty();
            {
                std::lock_guard lock(mutex_);
                if (hand_back) spent_.push_back(std::move(job->entries));
                backlog_ -= counted;
                if (!job->reply && !job->then && !result.ok() && !failure_) failure_ = result.error();
            }
            room_.notify_all();
            if (hand_back) wake_builder_.notify_one();
            job->entries.clear();
            if (job->then) job->then(result);
            if (job->reply) job->reply->set_value(std::move(result));
        }
    }

    SearchEngine& engine_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable wake_builder_;
    std::condition_variable built_;
    std::condition_variable room_;
    std::deque<std::unique_ptr<Job>> jobs_;
    // Documents written, to be freed by the builder.
    std::vector<std::vector<Entry>> spent_;
    std::size_t backlog_ = 0;
    std::optional<Error> failure_;
    bool stop_ = false;
    std::thread thread_;
    std::thread builder_;
};

SearchEngine::SearchEngine(std::filesystem::path folder)
    : folder_(std::move(folder)), writer_(std::make_unique<Guarded<Writer>>()),
      worker_(std::make_unique<Worker>(*this)) {}

SearchEngine::~SearchEngine() {
    // Xapian commits what is pending when the writer closes; it is committed
    // here instead, and put on disk, so that no mark is left behind.
    bool unsynced = false;
    if (auto slot = writer_->lock(); slot.ok()) unsynced = unsynced_;
    if (!unsynced) return;
    auto synced = worker_->run_and_wait([this](Xapian::WritableDatabase& db) { commit_durably(db); }, false);
    if (!synced.ok()) LW_WARN("Could not write the search index to disk as it closed: {}", synced.error().full());
}

void SearchEngine::commit_durably(Xapian::WritableDatabase& db) {
    db.commit();
    if (!unsynced_) return;
    if (auto synced = sync_and_unmark(folder_); !synced.ok())
        throw Xapian::DatabaseError("Could not write the search index to disk: " + synced.error().full());
    unsynced_ = false;
}

Result<std::unique_ptr<SearchEngine>> SearchEngine::open(const std::filesystem::path& data_folder) {
    // Xapian reads its flush threshold from the environment when a writer
    // opens and has no other setting for it: it is set here, once in the
    // process (the first open comes while the program's state is built),
    // unless the user set one.
    static std::once_flag threshold_set;
    std::call_once(threshold_set,
                   [] { ::setenv("XAPIAN_FLUSH_THRESHOLD", std::to_string(kFlushEvery).c_str(), 0); });
    std::filesystem::path folder = data_folder / "search" / "index";
    LW_TRY_VOID(files::create_private_folder(folder));
    std::error_code ec;
    if (torn_by_a_restart(folder)) {
        LW_WARN("The search index was being written when the system stopped; it is made anew from the stored mail");
        LW_TRY_VOID(replace_index(folder));
    } else if (!reusable(folder)) {
        LW_TRY_VOID(replace_index(folder));
    } else if (std::filesystem::exists(folder / kUnsyncedMark, ec)) {
        // The program stopped since the mark, the system did not: what it
        // wrote is in the system's cache, and goes to disk now.
        (void)sync_and_unmark(folder);
    }
    keep_private(folder);
    return std::unique_ptr<SearchEngine>(new SearchEngine(std::move(folder)));
}


Result<void> SearchEngine::open_writer() {
    if (writer_open_.load()) return {};
    LW_TRY_VOID(worker_->run_and_wait([](Xapian::WritableDatabase&) {}, false));
    writer_open_.store(true);
    return {};
}

Result<void> SearchEngine::add_documents(std::span<const IndexDoc> docs) {
    if (docs.empty()) return {};
    LW_TRY_VOID(open_writer());
    std::vector<Worker::Entry> entries;
    entries.reserve(docs.size());
    for (const IndexDoc& doc : docs) entries.emplace_back(keyword_term(Field::MessageId, doc.message_id), make_document(doc));
    return worker_->hand_over(std::move(entries));
}

void SearchEngine::add_loaded(Loader load, Then then) {
    worker_->hand_over_later(std::move(load), {}, std::move(then));
}

void SearchEngine::commit_then(Then then) {
    // A commit writes only what was handed over before it, which set the mark.
    worker_->hand_over_later({}, [this](Xapian::WritableDatabase& db) { commit_durably(db); }, std::move(then), false);
}

Result<void> SearchEngine::commit() {
    return worker_->run_and_wait([this](Xapian::WritableDatabase& db) { commit_durably(db); }, false);
}

Result<void> SearchEngine::remove_message(std::string_view message_id) {
    return worker_->run_and_wait([this, term = keyword_term(Field::MessageId, message_id)](Xapian::WritableDatabase& db) {
        db.delete_document(term);
        commit_durably(db);
    });
}

Result<void> SearchEngine::remove_messages(std::span<const std::string> message_ids) {
    if (message_ids.empty()) return {};
    return replace_messages(message_ids, {});
}

Result<void> SearchEngine::replace_messages(std::span<const std::string> removed, std::span<const IndexDoc> docs) {
    if (removed.empty() && docs.empty()) return {};
    std::vector<std::string> terms;
    terms.reserve(removed.size());
    for (const std::string& id : removed) terms.push_back(keyword_term(Field::MessageId, id));
    std::vector<Worker::Entry> entries;
    entries.reserve(docs.size());
    for (const IndexDoc& doc : docs) entries.emplace_back(keyword_term(Field::MessageId, doc.message_id), make_document(doc));
    return worker_->run_and_wait([this, terms = std::move(terms), entries = std::move(entries)](Xapian::WritableDatabase& db) {
        for (const std::string& term : terms) db.delete_document(term);
        for (const auto& [key, document] : entries) db.replace_document(key, document);
        commit_durably(db);
    });
}

Result<void> SearchEngine::remove_all() {
    return worker_->run_and_wait([this](Xapian::WritableDatabase& db) {
        std::vector<Xapian::docid> ids;
        ids.reserve(db.get_doccount());
        for (auto it = db.postlist_begin(""); it != db.postlist_end(""); ++it) ids.push_back(*it);
        for (Xapian::docid id : ids) db.delete_document(id);
        commit_durably(db);
    });
}

Result<void> SearchEngine::index_messages(std::span<const IndexDoc> docs) {
    if (docs.empty()) return {};
    LW_TRY_VOID(add_documents(docs));
    return commit();
}

std::optional<std::uint64_t> SearchEngine::live_document_count() const {
    try {
        Xapian::Database reader(folder_.string(), Xapian::DB_BACKEND_GLASS);
        return reader.get_doccount();
    } catch (const Xapian::Error&) {
        return std::nullopt;
    }
}

Result<std::vector<std::string>> SearchEngine::message_ids_with(Field field, std::string_view value) const {
    // A term's documents are read off its posting list; the date fields are
    // values, and a flag that is not set is the absence of a term, each
    // matched by an unweighted query (in document order as well).
    std::string term;
    std::optional<Xapian::Query> by_query;
    switch (this->field(field).kind) {
    case Kind::Keyword:
        if (field == Field::Date)
            by_query = layout::date_query(value);
        else
            term = keyword_term(field, value);
        break;
    case Kind::Words: {
        auto cut = words(value);
        if (cut.size() != 1) return Error::format("'{}' is not one word", value);
        term = std::string(prefix(field)) + cut.front();
        break;
    }
    case Kind::Boolean: by_query = layout::flag_query(field, value == "true"); break;
    case Kind::Integer: {
        std::int64_t seconds = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // A text that is no number is no instant any document holds.
        if (ec != std::errc() || end != value.data() + value.size()) return std::vector<std::string>();
        by_query = layout::date_ts_query(seconds);
        break;
    }
    }
    try {
        Xapian::Database reader(folder_.string(), Xapian::DB_BACKEND_GLASS);
        std::vector<Xapian::docid> documents;
        if (by_query) {
            Xapian::Enquire enquire(reader);
            enquire.set_query(*by_query);
            enquire.set_weighting_scheme(Xapian::BoolWeight());
            enquire.set_docid_order(Xapian::Enquire::ASCENDING);
            Xapian::MSet matches = enquire.get_mset(0, reader.get_doccount());
            for (auto it = matches.begin(); it != matches.end(); ++it) documents.push_back(*it);
        } else {
            for (auto it = reader.postlist_begin(term); it != reader.postlist_end(term); ++it) documents.push_back(*it);
        }
        return layout::message_ids_of(reader, documents);
    } catch (const Xapian::Error& e) {
        return Error(e.get_description());
    }
}

Result<std::optional<StoredDoc>> SearchEngine::stored(std::string_view message_id) const {
    const std::string term = keyword_term(Field::MessageId, message_id);
    try {
        Xapian::Database reader(folder_.string(), Xapian::DB_BACKEND_GLASS);
        auto it = reader.postlist_begin(term);
        if (it == reader.postlist_end(term)) return std::optional<StoredDoc>();
        const Xapian::Document document = reader.get_document(*it);
        StoredDoc doc{document.get_value(kMessageIdSlot), document.get_value(kDateSlot), std::nullopt};
        // Whole seconds, exact in a double.
        if (const std::string instant = document.get_value(kDateTsSlot); !instant.empty())
            doc.date_ts = std::int64_t(Xapian::sortable_unserialise(instant));
        return std::optional<StoredDoc>(std::move(doc));
    } catch (const Xapian::Error& e) {
        return Error(e.get_description());
    }
}

}  // namespace lw::search
