#include "search/catch_up.hpp"

#include "base/log.hpp"
#include "files.hpp"
#include "search/index_doc.hpp"
#include "storage/database/database.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

namespace lw::search {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::search::catch_up";

// Rows read back per job when a whole mailbox is indexed again.
constexpr std::size_t kResumeBatch = 500;

// The UID at the end of a message id "<mailboxId>:<uid>", or none.
std::optional<std::int64_t> uid_of(std::string_view id, std::size_t colon) {
    std::int64_t uid = 0;
    const char* first = id.data() + colon + 1;
    const char* last = id.data() + id.size();
    auto [end, ec] = std::from_chars(first, last, uid);
    if (ec != std::errc() || end != last || first == last) return std::nullopt;
    return uid;
}

// The rows of messages that are still stored, in the order of the ids
// handed over. Those read in UID ranges come with what their documents take
// beside them, read in the same ranges; an id of another form is read on
// its own, and so is what its document takes.
struct Rows {
    std::vector<storage::MessageRecord> rows;
    std::vector<bool> in_ranges;
    storage::IndexExtras extras;
};

// The ids a sync hands over are runs of UIDs of one mailbox: their rows are
// read in ranges of the mailbox's UID index, and only the columns a
// document is made of.
Result<Rows> read_rows(storage::Database& db, std::string_view account_id, const std::vector<std::string>& ids) {
    Rows out;
    std::vector<storage::MessageRecord>& rows = out.rows;
    rows.reserve(ids.size());
    // Mailbox id and UID of each id, where it has them.
    struct Key {
        std::string_view mailbox;
        std::int64_t uid;
    };
    std::vector<std::optional<Key>> keys;
    keys.reserve(ids.size());
    std::map<std::string_view, std::vector<std::int64_t>> by_mailbox;
    for (const std::string& id : ids) {
        const auto colon = id.rfind(':');
        std::optional<std::int64_t> uid;
        if (colon != std::string::npos) uid = uid_of(id, colon);
        // The stored id of a UID is "<mailboxId>:<uid>" in decimal, without
        // a sign or leading zeros; an id written otherwise is looked up as it is.
        if (uid && storage::message_id_for(std::string_view(id).substr(0, colon), *uid) == id) {
            keys.push_back(Key{std::string_view(id).substr(0, colon), *uid});
            by_mailbox[keys.back()->mailbox].push_back(*uid);
        } else {
            keys.push_back(std::nullopt);
        }
    }
    std::map<std::pair<std::string_view, std::int64_t>, storage::MessageRecord> found;
    for (auto& [mailbox, uids] : by_mailbox) {
        std::sort(uids.begin(), uids.end());
        uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
        LW_TRY(auto read, db.get_index_rows(account_id, mailbox, uids));
        LW_TRY(auto extras, db.get_index_extras(account_id, mailbox, uids));
        out.extras.opened.merge(extras.opened);
        out.extras.attachment_names.merge(extras.attachment_names);
        for (storage::MessageRecord& row : read) {
            // A row whose id is not the one its mailbox and UID make is
            // not the row of that id: the id is looked up as it is below.
            if (row.id != storage::message_id_for(mailbox, *row.uid)) continue;
            const std::int64_t uid = *row.uid;
            found.emplace(std::pair(mailbox, uid), std::move(row));
        }
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (keys[i]) {
            auto it = found.find(std::pair(keys[i]->mailbox, keys[i]->uid));
            if (it != found.end()) {
                // An id handed over twice is indexed once: the second
                // document would be the same row read at the same time.
                rows.push_back(std::move(it->second));
                out.in_ranges.push_back(true);
                found.erase(it);
                continue;
            }
            if (std::find(ids.begin(), ids.begin() + std::ptrdiff_t(i), ids[i]) != ids.begin() + std::ptrdiff_t(i))
                continue;
        }
        // Not in the ranges (deleted, or stored under an id of another
        // form): whatever the id names is read on its own.
        LW_TRY(auto row, db.get_message(ids[i]));
        if (row) {
            rows.push_back(std::move(*row));
            out.in_ranges.push_back(false);
        }
    }
    return out;
}

// A mark's text: the account id and the mailbox id, one per line.
std::string mark_text(std::string_view account_id, std::string_view mailbox_id) {
    return fmt::format("{}\n{}\n", account_id, mailbox_id);
}

}  // namespace

struct CatchUp::Shared {
    explicit Shared(storage::StorageManager& storage) : storage(storage) {}

    // One marked mailbox.
    struct Mark {
        std::size_t open = 0;  // handles not yet dropped, and their commits not yet done
        bool failed = false;   // something handed over was not indexed: the mark stays
    };

    storage::StorageManager& storage;
    std::atomic<bool> dropped{false};
    mutable std::mutex mutex;
    mutable std::condition_variable settled;
    std::map<std::filesystem::path, Mark> marks;
    std::size_t outstanding = 0;  // jobs handed over and not yet done
    std::size_t uncommitted = 0;  // documents handed over since the last commit was
    std::size_t held = 0;         // documents handed over made, and not yet written

    // What a job of handed-over documents ends with: a failure keeps the
    // mark, and `made` documents handed over made are no longer held.
    static SearchEngine::Then indexed(std::shared_ptr<Shared> shared, std::filesystem::path mark,
                                      std::size_t made = 0) {
        return [shared = std::move(shared), mark = std::move(mark), made](const Result<void>& outcome) {
            if (!outcome.ok()) {
                LW_WARN("Could not index stored messages; they will be indexed at the next start: {}",
                        outcome.error().full());
                shared->failed(mark);
            } else if (shared->dropped.load()) {
                shared->failed(mark);
            }
            {
                std::lock_guard lock(shared->mutex);
                shared->held -= made;
            }
            shared->finished();
        };
    }

    void started() {
        std::lock_guard lock(mutex);
        ++outstanding;
    }
    void finished() {
        {
            std::lock_guard lock(mutex);
            --outstanding;
        }
        settled.notify_all();
    }
    void failed(const std::filesystem::path& mark) {
        std::lock_guard lock(mutex);
        if (auto it = marks.find(mark); it != marks.end()) it->second.failed = true;
    }
};

std::filesystem::path CatchUp::mark_path(const std::filesystem::path& account_dir, std::string_view mailbox_id) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(mailbox_id.data(), mailbox_id.size(), digest, &size, EVP_sha256(), nullptr);
    std::string name;
    for (unsigned int i = 0; i < 16 && i < size; ++i) name += fmt::format("{:02x}", digest[i]);
    return account_dir / "search" / "unindexed" / name;
}

CatchUp::CatchUp(storage::StorageManager& storage, SearchEngine& engine)
    : shared_(std::make_shared<Shared>(storage)), engine_(engine) {}

CatchUp::~CatchUp() { shared_->dropped.store(true); }

std::unique_ptr<CatchUp::Mailbox> CatchUp::follow(std::string account_id, std::string mailbox_id) {
    auto mark = mark_path(shared_->storage.account_dir(account_id), mailbox_id);
    {
        std::lock_guard lock(shared_->mutex);
        Shared::Mark& entry = shared_->marks[mark];
        if (entry.open++ == 0) {
            std::error_code ec;
            // A mark left by an earlier run is already there.
            if (!std::filesystem::exists(mark, ec)) {
                auto written = files::write_atomic(mark, mark_text(account_id, mailbox_id));
                if (written.ok()) {
                    files::sync_folder(mark.parent_path());
                } else {
                    LW_WARN("Could not mark {} as waiting for the search index: {}", mailbox_id,
                            written.error().full());
                }
            }
        }
    }
    return std::unique_ptr<Mailbox>(new Mailbox(shared_, engine_, std::move(account_id), std::move(mark)));
}

CatchUp::Mailbox::Mailbox(std::shared_ptr<Shared> shared, SearchEngine& engine, std::string account_id,
                          std::filesystem::path mark)
    : shared_(std::move(shared)), engine_(engine), account_id_(std::move(account_id)), mark_(std::move(mark)) {}

void CatchUp::Mailbox::add(std::vector<std::string> message_ids) {
    if (message_ids.empty()) return;
    const std::size_t count = message_ids.size();
    shared_->started();
    auto load = [shared = shared_, account_id = account_id_,
                 ids = std::move(message_ids)]() -> Result<std::vector<IndexDoc>> {
        std::vector<IndexDoc> docs;
        if (shared->dropped.load()) return docs;
        LW_TRY(auto db, shared->storage.open_database(account_id));
        docs.reserve(ids.size());
        // A row deleted before its turn has nothing to index. A row whose
        // message is stored (the body download's, or one indexed again) is
        // indexed with the words of its text, read back from its file.
        LW_TRY(auto read, read_rows(db, account_id, ids));
        for (std::size_t i = 0; i < read.rows.size(); ++i)
            docs.push_back(read.in_ranges[i] ? stored_document(shared->storage, read.rows[i], read.extras)
                                             : stored_document(shared->storage, db, read.rows[i]));
        return docs;
    };
    engine_.add_loaded(std::move(load), Shared::indexed(shared_, mark_));
    count_towards_commit(count);
}

void CatchUp::Mailbox::add_documents(std::vector<IndexDoc> docs) {
    if (docs.empty()) return;
    const std::size_t count = docs.size();
    {
        std::unique_lock lock(shared_->mutex);
        shared_->settled.wait(lock, [&] { return shared_->held == 0 || shared_->held + count <= kHeldDocuments; });
        shared_->held += count;
        ++shared_->outstanding;
    }
    auto load = [shared = shared_, docs = std::move(docs)]() mutable -> Result<std::vector<IndexDoc>> {
        if (shared->dropped.load()) return std::vector<IndexDoc>();
        return std::move(docs);
    };
    engine_.add_loaded(std::move(load), Shared::indexed(shared_, mark_, count));
    count_towards_commit(count);
}

void CatchUp::Mailbox::count_towards_commit(std::size_t count) {
    bool commit = false;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->uncommitted += count;
        if (shared_->uncommitted >= kCommitEvery) {
            shared_->uncommitted = 0;
            commit = true;
        }
    }
    if (!commit) return;
    shared_->started();
    engine_.commit_then([shared = shared_, mark = mark_](const Result<void>& outcome) {
        if (!outcome.ok()) {
            LW_WARN("Could not commit the search index; the messages will be indexed at the next start: {}",
                    outcome.error().full());
            shared->failed(mark);
        }
        shared->finished();
    });
}

CatchUp::Mailbox::~Mailbox() {
    shared_->started();
    {
        std::lock_guard lock(shared_->mutex);
        shared_->uncommitted = 0;
    }
    engine_.commit_then([shared = shared_, mark = mark_](const Result<void>& outcome) {
        if (!outcome.ok())
            LW_WARN("Could not commit the search index; the messages will be indexed at the next start: {}",
                    outcome.error().full());
        {
            std::lock_guard lock(shared->mutex);
            auto it = shared->marks.find(mark);
            if (it != shared->marks.end()) {
                Shared::Mark& entry = it->second;
                if (!outcome.ok() || shared->dropped.load()) entry.failed = true;
                if (--entry.open == 0 && !entry.failed) {
                    std::error_code ec;
                    std::filesystem::remove(mark, ec);
                    shared->marks.erase(it);
                }
            }
            --shared->outstanding;
        }
        shared->settled.notify_all();
    });
}

std::size_t CatchUp::resume_marked() {
    std::size_t resumed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator account(shared_->storage.accounts_folder(), ec), end;
         !ec && account != end; account.increment(ec)) {
        const auto folder = account->path() / "search" / "unindexed";
        std::error_code inner;
        if (!std::filesystem::is_directory(folder, inner)) continue;
        for (std::filesystem::directory_iterator entry(folder, inner); !inner && entry != end; entry.increment(inner)) {
            if (entry->path().filename().string().starts_with(".")) continue;  // a write cut short
            auto text = files::read_file(entry->path());
            if (!text.ok()) continue;
            const auto first = text->find('\n');
            const auto second = first == std::string::npos ? first : text->find('\n', first + 1);
            if (second == std::string::npos) {
                LW_WARN("Ignoring an unreadable search index mark: {}", entry->path().string());
                continue;
            }
            const std::string account_id = text->substr(0, first);
            const std::string mailbox_id = text->substr(first + 1, second - first - 1);
            if (mark_path(shared_->storage.account_dir(account_id), mailbox_id) != entry->path()) {
                LW_WARN("Ignoring a search index mark that names another mailbox: {}", entry->path().string());
                continue;
            }
            auto db = shared_->storage.open_database(account_id);
            if (!db.ok()) {
                LW_WARN("Could not index {} again: {}", mailbox_id, db.error().full());
                continue;
            }
            auto uids = db->get_mailbox_uids(mailbox_id);
            if (!uids.ok()) {
                LW_WARN("Could not index {} again: {}", mailbox_id, uids.error().full());
                continue;
            }
            LW_INFO("Indexing the {} messages of {} again: an earlier run stopped before the search index had them",
                    uids->size(), mailbox_id);
            auto following = follow(account_id, mailbox_id);
            for (std::size_t at = 0; at < uids->size(); at += kResumeBatch) {
                std::vector<std::string> ids;
                for (std::size_t i = at; i < std::min(uids->size(), at + kResumeBatch); ++i)
                    ids.push_back(storage::message_id_for(mailbox_id, (*uids)[i]));
                following->add(std::move(ids));
            }
            ++resumed;
        }
    }
    return resumed;
}

bool CatchUp::idle() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->outstanding == 0;
}

void CatchUp::wait_idle() const {
    std::unique_lock lock(shared_->mutex);
    shared_->settled.wait(lock, [&] { return shared_->outstanding == 0; });
}

}  // namespace lw::search
