// The writing half of SearchEngine: the one shared writer, on a thread of
// its own, and everything that hands it work.
#include "search/engine.hpp"

#include "search/index_folder.hpp"
#include "search/layout.hpp"

#include "base/log.hpp"

#include <xapian.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lw::search {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::search::engine";

using layout::keyword_term;
using layout::make_document;
using index_folder::keep_private;
using index_folder::mark_unsynced;
using index_folder::sync_and_unmark;

}  // namespace

template <typename Work>
Result<void> SearchEngine::with_writer(Work&& work, bool writes) {
    auto slot = writer_->lock();
    if (!slot.ok()) return Error("The search index writer is unusable after an earlier panic");
    Writer& writer = slot->get();
    try {
        if (!writer) {
            writer.emplace(folder_.string(), Xapian::DB_OPEN | Xapian::DB_BACKEND_GLASS | Xapian::DB_NO_SYNC);
            // Xapian read the threshold as it opened.
            const char* threshold = std::getenv("XAPIAN_FLUSH_THRESHOLD");
            flush_by_terms_ = threshold != nullptr && std::string_view(threshold) == std::to_string(kFlushEvery);
            added_since_flush_ = 0;
            terms_since_flush_ = 0;
        }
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
        if (std::exchange(close_writer_, false)) writer.reset();
        keep_private(folder_);
        return Error(e.get_description());
    }
    if (std::exchange(close_writer_, false)) writer.reset();
    keep_private(folder_);
    return {};
}

// The index's own threads run at the lowest priority: the index is a cache
// that follows the store, and whatever the user or a sync is doing at the
// same time comes first. Only threads that want the processor are held
// back; on an idle machine the index runs as fast as ever. Beside the
// lowest nice value they take the idle policy: a thread of a download
// that wakes for its socket or its disk then takes the processor from
// them at once, where at nice 19 it could wait for the rest of their
// time slice.
void run_in_background() {
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(self), 19);
    sched_param param{};
    param.sched_priority = 0;
    if (::sched_setscheduler(self, SCHED_IDLE, &param) != 0)
        LW_DEBUG("The search index's thread keeps the normal policy at nice 19: {}", std::strerror(errno));
}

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
                        engine_.added(db, document.termlist_count());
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

void SearchEngine::added(Xapian::WritableDatabase& db, std::size_t terms) {
    if (!flush_by_terms_) return;
    // Xapian writes out on its own at every kFlushEvery-th.
    if (++added_since_flush_ == kFlushEvery) {
        added_since_flush_ = 0;
        terms_since_flush_ = 0;
        return;
    }
    terms_since_flush_ += terms;
    if (terms_since_flush_ < kFlushTerms) return;
    // What Xapian does when it writes out on its own: the writes are
    // committed, not yet put on disk (the mark stays).
    db.commit();
    added_since_flush_ = 0;
    terms_since_flush_ = 0;
}

void SearchEngine::commit_durably(Xapian::WritableDatabase& db) {
    db.commit();
    added_since_flush_ = 0;
    terms_since_flush_ = 0;
    if (!unsynced_) return;
    if (auto synced = sync_and_unmark(folder_); !synced.ok())
        throw Xapian::DatabaseError("Could not write the search index to disk: " + synced.error().full());
    unsynced_ = false;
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

Result<void> SearchEngine::compact() {
    return worker_->run_and_wait([this](Xapian::WritableDatabase& db) {
        commit_durably(db);
        // On the writer's thread, so that nothing is written between the
        // commit and the swap; readers open either folder whole.
        auto compacted = index_folder::compact_in_place(folder_);
        // The writer's files went with the old folder, when they were swapped.
        close_writer_ = true;
        if (!compacted.ok())
            throw Xapian::DatabaseError("Could not compact the search index: " + compacted.error().full());
    }, false);
}

Result<void> SearchEngine::index_messages(std::span<const IndexDoc> docs) {
    if (docs.empty()) return {};
    LW_TRY_VOID(add_documents(docs));
    return commit();
}

}  // namespace lw::search
