#include "sync/backfill.hpp"

#include "base/log.hpp"
#include "email/session.hpp"
#include "sync/services.hpp"
#include "logging.hpp"
#include "mail.hpp"
#include "mailboxes/list.hpp"
#include "mbox.hpp"
#include "search/catch_up.hpp"
#include "storage/database/database.hpp"
#include "sync/driver.hpp"
#include "sync/pipeline.hpp"
#include "sync/reports.hpp"
#include "sync/summary.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <mimalloc.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace lw::sync::backfill {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::sync::backfill";

// The total is counted again at these multiples of `done`, but not more
// than once in this time: a count that walks the rows still without a body
// (after another connection wrote to the file) takes far longer than 250
// small messages.
constexpr uint32_t kRecountEvery = 250;
constexpr auto kRecountInterval = std::chrono::seconds(1);
// Freed memory goes back to the system (a forced collection) once this
// many message bytes, or this many messages, have been handled since the
// last time; at the other progress steps only the freed blocks are tidied,
// which costs little. A forced collection every 25 messages gave memory
// back only for the next batch to fault it in again.
constexpr uint64_t kReleaseAfterBytes = 32ull << 20;
constexpr uint32_t kReleaseAfterMessages = 500;
// Stored bodies handed to the index at a time: each is read back from the
// mailbox file and parsed on the index's own thread, and a job's documents
// are held together until written (at most kMaxBodyText of text each).
constexpr size_t kIndexJob = 50;
// Messages fetched with one command: at most this many, and at most this
// large by their known sizes (a single larger message goes alone).
constexpr size_t kBatchMessages = 1000;
constexpr uint64_t kBatchBytes = 4ull << 20;
// Near the end of a mailbox each batch takes half of what is left, down
// to this many: what is stored and synced after the last answer arrives
// is then a small batch, not a whole one.
constexpr size_t kLastBatchMessages = 64;
// Batches fetched and waiting to be stored before the next fetch waits.
constexpr size_t kFetchedAhead = 2;

using email::imap::ImapSession;
using storage::PendingBody;
using storage::StoredBody;

runtime::Task<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

uint32_t clamp_u32(uint64_t n) { return uint32_t(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max())); }

bool is_inbox(const mailboxes::Mailbox& m) {
    std::string type = m.type;
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return type == "inbox";
}

// What one run keeps from mailbox to mailbox.
struct Run {
    AppHandle& app;
    std::shared_ptr<SyncServices> state;
    std::string account_id;
    storage::config::AccountConfig account;
    std::optional<ImapSession> session;
    bool condstore = false;
    // The per-connection limit and the messages fetched on this connection.
    ConnectionBudget budget;
    // A second connection to the account's database for listing the pages
    // of messages to fetch, so that a listing never waits for a commit on
    // the first; without it the listing shares the first.
    storage::Database* lister = nullptr;
    // Set for the last mailbox: once its fetches end, the session is logged
    // out while the last bodies are stored and recorded, and the answer
    // kept here.
    bool log_out_when_fetched = false;
    std::optional<Result<void>> logged_out;
};

// The working state of one mailbox.
struct Pass {
    std::string label;
    std::string path;
    std::string mailbox_id;
    std::filesystem::path file;
    uint64_t done = 0;
    uint64_t taken = 0;  // messages put into a batch
    uint32_t total = 0;
    uint32_t left_behind = 0;
    uint32_t faults = 0;
    uint32_t reconnections = 0;
    uint32_t corrected = 0;
    // Bodies of the messages counted in `done` that were appended, and the
    // bodies the commits so far recorded: the difference still counts as
    // lacking a body in a recount.
    uint64_t appended = 0;
    uint64_t recorded = 0;
    bool recount_due = false;  // the next commit counts the messages without a body after it
    bool give_up = false;
    std::vector<StoredBody> pending;
    uint64_t bytes_since_release = 0;  // message bytes handled since the last forced collection
    std::chrono::steady_clock::time_point last_recount{};
};

// A sealed group of appends and the bodies it holds.
struct Group {
    mbox::SealedGroup sealed;
    std::vector<StoredBody> bodies;
};

// Ends the group of the pending bodies, which are recorded when it is
// committed.
void seal_pending(mbox::GroupAppender& appender, std::vector<StoredBody>& pending, std::vector<Group>& sealed) {
    if (pending.empty() && !appender.pending()) return;
    sealed.push_back(Group{appender.seal(), std::move(pending)});
    pending.clear();
}

// Hands the ids of recorded bodies to the index, a job at a time: the
// index reads each message back from its file, off the download's way, and
// indexes the words of its text and its attachment names.
void index_bodies(search::CatchUp::Mailbox* index, std::vector<std::string>& ids) {
    if (index == nullptr) return;
    for (size_t at = 0; at < ids.size(); at += kIndexJob) {
        const auto from = ids.begin() + std::ptrdiff_t(at);
        const auto to = ids.begin() + std::ptrdiff_t(std::min(ids.size(), at + kIndexJob));
        index->add(std::vector<std::string>(std::make_move_iterator(from), std::make_move_iterator(to)));
    }
    ids.clear();
}

// What a commit of sealed groups came to: the messages whose attachment
// flag changed, the bodies it recorded and, when asked, the messages still
// without a body right after it.
struct Committed {
    uint32_t changed = 0;
    uint64_t recorded = 0;
    std::optional<uint32_t> left;
};

// Sealed groups to commit together, the index their bodies go to, and
// whether the messages still without a body are to be counted right after.
struct CommitJob {
    std::vector<Group> groups;
    bool recount = false;
    search::CatchUp::Mailbox* index = nullptr;
};

// Puts the sealed groups on disk and records them. Runs on the blocking
// pool: one sync for the groups (the appends of the next batch go on
// meanwhile), then the rows of all of them in one transaction while no
// other writer or rewrite can touch the file. Only when that transaction
// fails is each group recorded in a transaction of its own, so that a
// group that cannot be recorded is the only one left for the next pass.
// Returns how many messages' attachment flag changed, and the bodies
// recorded, which go to the index.
Committed commit_groups(storage::Database& db, search::CatchUp::Mailbox* index, const mbox::GroupAppender& appender,
                        std::vector<Group>& groups) {
    std::vector<mbox::SealedGroup> sealed;
    for (const Group& group : groups) sealed.push_back(group.sealed);
    std::vector<std::string> changed;
    auto committed = appender.commit_sealed_together(sealed, [&](std::span<const size_t> ready) {
        std::vector<StoredBody> all;
        for (size_t i : ready) all.insert(all.end(), groups[i].bodies.begin(), groups[i].bodies.end());
        if (all.empty()) return std::vector<Result<void>>(ready.size());
        if (auto flipped = db.store_bodies(all); flipped.ok()) {
            changed = std::move(*flipped);
            return std::vector<Result<void>>(ready.size());
        }
        std::vector<Result<void>> recorded;
        recorded.reserve(ready.size());
        for (size_t i : ready) {
            if (groups[i].bodies.empty()) {
                recorded.emplace_back();
                continue;
            }
            auto flipped = db.store_bodies(groups[i].bodies);
            if (!flipped.ok()) {
                recorded.emplace_back(std::move(flipped).error());
                continue;
            }
            changed.insert(changed.end(), flipped->begin(), flipped->end());
            recorded.emplace_back();
        }
        return recorded;
    });
    Committed out;
    std::vector<std::string> recorded;
    for (size_t i = 0; i < committed.size(); ++i) {
        if (committed[i].ok()) {
            out.recorded += groups[i].bodies.size();
            for (const StoredBody& body : groups[i].bodies) recorded.push_back(body.id);
        } else {
            LW_WARN("Could not record where messages were stored: {}", committed[i].error().full());
        }
    }
    groups.clear();
    out.changed = uint32_t(changed.size());
    index_bodies(index, recorded);
    return out;
}

// Messages an interrupted download appended but never recorded lie after
// the last recorded message of the file. Those that are the very message a
// row still waits for (same Message-ID, same size) are recorded in place,
// so the next download does not append them a second time; a message cut
// short at the very end is cut off.
uint32_t adopt_unrecorded(storage::Database& db, search::CatchUp* catch_up, const std::string& account_id,
                          const std::filesystem::path& file, const std::string& mailbox_id) {
    // An empty file, the first download's, has nothing after any message:
    // the walk of the rows for the stored end is left out.
    std::error_code ec;
    if (const auto size = std::filesystem::file_size(file, ec); ec || size == 0) return 0;
    uint32_t adopted = 0;
    auto done = mbox::with_write_lock(file, [&]() -> Result<void> {
        LW_TRY(uint64_t end, db.stored_end(mailbox_id));
        std::vector<mbox::StoredMessage> found;
        LW_TRY_VOID(mbox::each_message_after(file, end, [&](const mbox::StoredMessage& m) {
            if (!m.message_id.empty()) found.push_back(m);
        }));
        if (found.empty()) return {};
        // The waiting rows of all their Message-IDs, found with one walk.
        std::vector<std::string_view> message_ids;
        message_ids.reserve(found.size());
        for (const mbox::StoredMessage& m : found) message_ids.push_back(m.message_id);
        LW_TRY(auto waiting, db.pending_with_message_ids(mailbox_id, message_ids));
        std::map<std::string, std::vector<PendingBody>, std::less<>> by_message_id;
        for (auto& [message_id, row] : waiting) by_message_id[message_id].push_back(std::move(row));
        std::vector<StoredBody> bodies;
        std::set<std::string> taken;
        for (const mbox::StoredMessage& m : found) {
            auto rows = by_message_id.find(m.message_id);
            if (rows == by_message_id.end()) continue;
            for (const PendingBody& row : rows->second) {
                if (!row.size || *row.size != m.unquoted_length || taken.contains(row.id)) continue;
                auto raw = mbox::read_message_at(file, m.at);
                if (!raw.ok() || raw->size() != *row.size) break;
                taken.insert(row.id);
                bodies.push_back(StoredBody{row.id, m.at, mail::has_attachment(*raw), row.row, row.has_attachments});
                break;
            }
        }
        if (bodies.empty()) return {};
        LW_TRY_VOID(db.store_bodies(bodies));
        adopted = uint32_t(bodies.size());
        if (catch_up) {
            auto index = catch_up->follow(account_id, mailbox_id);
            std::vector<std::string> ids;
            for (const StoredBody& body : bodies) ids.push_back(body.id);
            index_bodies(index.get(), ids);
        }
        return {};
    });
    if (!done.ok()) LW_WARN("Could not look for messages an interrupted download stored in {}: {}", file.string(),
                            done.error().full());
    // What is left after the last whole message is a message the kill cut
    // short: without cutting it, the next append would make it look whole,
    // a second, broken copy of a message stored again after it.
    if (auto end = db.stored_end(mailbox_id); end.ok()) {
        if (auto cut = mbox::cut_torn_tail(file, *end); !cut.ok())
            LW_WARN("Could not cut the message an interrupted download left at the end of {}: {}", file.string(),
                    cut.error().full());
    }
    return adopted;
}

// One message of a batch: fetched together with the others, stored in
// row order.
struct Item {
    PendingBody row;
    bool too_large = false;
    bool dropped = false;  // not fetched because the pass gave up: neither stored nor counted
    // What the server sent, in the buffer it arrived in, until stored.
    std::optional<email::imap::HeldBytes> raw;
    bool appended = false;           // stored in the mailbox file (recorded once its group is committed)
};

// What storing a batch came to.
struct StoredBatch {
    uint32_t faults = 0;
    uint32_t not_stored = 0;  // append failures and faults
};

// Parses and appends the batch's messages in row order, sealing a group
// each time 25 bodies are pending; the groups are committed later, beside
// the appends of the next batch. The messages that complete the group left
// open by the batch before are appended first, the rest with one append
// for all of them: each group it completes holds that one file. Runs on the
// blocking pool and touches nothing of the pass but its own arguments.
StoredBatch store_batch(const std::string& label, mbox::GroupAppender& appender, std::vector<Item>& batch,
                        std::vector<StoredBody>& pending, std::vector<Group>& sealed) {
    StoredBatch out;
    // The messages that parsed, in row order, with their attachment flags.
    std::vector<Item*> ready;
    std::vector<bool> attachments;
    ready.reserve(batch.size());
    attachments.reserve(batch.size());
    for (Item& item : batch) {
        if (!item.raw) continue;
        try {
            attachments.push_back(mail::has_attachment(item.raw->bytes));
            ready.push_back(&item);
        } catch (...) {
            report_uncaught(std::current_exception(), "body download");
            LW_ERROR("{}: message {} could not be read without faulting, and has been left on the server. The panic "
                     "above says where.",
                     label, item.row.uid);
            ++out.faults;
            ++out.not_stored;
            item.raw.reset();
        }
    }
    std::vector<mbox::NewMessage> messages;
    // Appends ready[from, to); each group of 25 that fills up is sealed
    // with `whole` (seal the appender's group) or `as_far` (its state so
    // far, the group staying open for the messages after it).
    auto append_range = [&](size_t from, size_t to, bool one_group) {
        messages.clear();
        for (size_t i = from; i < to; ++i) {
            const Item& item = *ready[i];
            time::Instant date = time::now();
            if (item.row.date_timestamp && *item.row.date_timestamp > -62135596800 &&
                *item.row.date_timestamp < 253402300800)
                date = time::from_unix_seconds(*item.row.date_timestamp);
            messages.push_back(mbox::NewMessage{item.row.from_email ? std::string_view(*item.row.from_email)
                                                                    : std::string_view(),
                                                date, item.raw->bytes});
        }
        auto places = appender.append_all(messages);
        for (size_t i = from; i < to; ++i) {
            Item& item = *ready[i];
            auto& place = places[i - from];
            if (place.ok()) {
                pending.push_back(StoredBody{std::move(item.row.id), *place, attachments[i], item.row.row,
                                             item.row.has_attachments});
                item.appended = true;
            } else {
                LW_WARN("Could not store message {}: {}", item.row.uid, logging::redact_protocol_error(place.error()));
                ++out.not_stored;
            }
            item.raw.reset();
            if (pending.size() < kGroup) continue;
            if (one_group) {
                seal_pending(appender, pending, sealed);
            } else {
                sealed.push_back(Group{appender.current(), std::move(pending)});
                pending.clear();
            }
        }
    };
    size_t next = 0;
    // The group left open first, one append for each try at filling it.
    while (next < ready.size() && !pending.empty()) {
        const size_t to = std::min(ready.size(), next + (kGroup - pending.size()));
        append_range(next, to, true);
        next = to;
    }
    if (next < ready.size()) {
        append_range(next, ready.size(), false);
        // Every group it filled holds a copy of the open group's state; a
        // group with nothing left in it starts afresh with the next append.
        if (pending.empty()) (void)appender.seal();
    }
    return out;
}

// A batch parsed and appended on the blocking pool, and the groups it
// sealed. Until it is handed back the worker alone touches it and the
// pass's pending list.
struct Appended {
    std::vector<Item> batch;
    std::vector<Group> sealed;
    StoredBatch stored;
};

// A batch on its way: its messages by UID, for the answers to find
// theirs, and the tag of its UID FETCH once that is sent ahead.
struct Flight {
    std::vector<Item> batch;
    std::vector<std::pair<uint32_t, Item*>> by_uid;
    std::string set;
    std::optional<std::string> tag;
    // Its answer, when it was read early (the batch before it failed).
    std::optional<Result<void>> answer;
};

// One mailbox of a body download: its messages without a body listed a
// page at a time, fetched in batches (each sent ahead while the one before
// is read), parsed and appended to the mailbox file on the blocking pool,
// and recorded a few sealed groups at a time beside the fetches.
class MailboxDownload {
public:
    MailboxDownload(Run& run, storage::Database& db, const mailboxes::Mailbox& mailbox,
                    storage::BodylessCount& bodyless);
    MailboxDownload(const MailboxDownload&) = delete;
    MailboxDownload& operator=(const MailboxDownload&) = delete;

    runtime::Task<void> download();

private:
    static Pass pass_of(const Run& run, const mailboxes::Mailbox& mailbox);
    // The writes of the pipelines, one job at a time.
    static Committed commit(storage::Database& db, const mbox::GroupAppender& appender,
                            storage::BodylessCount& bodyless, const std::string& label, CommitJob& job);
    static Appended append(mbox::GroupAppender& appender, std::vector<StoredBody>& pending, const std::string& label,
                           std::vector<Item> batch);
    template <typename Job, typename Outcome, typename Each>
    static Pipeline<Job, Outcome> one_at_a_time(Each each);
    // Selects the mailbox and counts what it lacks; false when there is
    // nothing to download.
    runtime::Task<bool> open();
    // The pages and their batches, until the rows run out or the pass
    // gives up.
    runtime::Task<void> fetch_pages();
    // The next batch of the page's rows.
    std::vector<Item> take_batch();
    // Everything fetched is stored and recorded; the closing log lines and
    // progress.
    runtime::Task<void> finish();

    void commit_ended(const Committed& got);
    runtime::Task<void> finish_commit();
    void poll_commit();
    runtime::Task<void> start_commit(std::vector<Group> groups);

    runtime::Task<bool> keep_within_budget();
    runtime::Task<void> fetch_alone(Item& item);
    static Flight take_off(std::vector<Item>&& batch);
    static bool land(Flight* f, uint32_t uid, email::imap::HeldBytes& raw);
    runtime::Task<void> send_ahead(Flight& f);
    runtime::Task<Result<void>> read_answer(Flight& f, Flight* next);
    runtime::Task<void> fetch_batch(Flight& f, Flight* next);

    runtime::Task<void> account_for(std::vector<Item>& batch, const StoredBatch& stored);
    std::vector<Group> take_held();
    void start_store();
    runtime::Task<void> settle_store(bool wait);
    runtime::Task<void> drain();

    void list_ahead();
    runtime::Task<Result<std::vector<PendingBody>>> next_page();

    Run& run_;
    storage::Database& db_;
    const mailboxes::Mailbox& mailbox_;
    storage::BodylessCount& bodyless_;
    // The members below are declared in the order they must be set up: the
    // writes on the blocking pool use those above them (the pass's pending
    // list, the appender, the index), and each Pipeline waits for its
    // write when it goes, before what that write uses goes.
    Pass pass_;
    mbox::GroupAppender appender_;
    // The index follows the bodies as they are recorded; dropping it, once
    // the last commit of groups is done, hands over the index's commit.
    std::unique_ptr<search::CatchUp::Mailbox> index_;
    // Sealed groups are committed on the blocking pool while the fetches
    // and appends go on; one commit is under way at a time. It shares the
    // database connection with the pass, so the pass waits for it before
    // its own queries.
    Pipeline<CommitJob, Committed> commits_;
    // Sealed groups waiting for enough of them to sync at once.
    std::vector<Group> held_;
    uint64_t held_bytes_ = 0;
    size_t held_bodies_ = 0;
    // The batches fetched and not yet stored, oldest first, and the one
    // being parsed and appended on the blocking pool. Fetching goes on
    // while earlier batches are stored; it waits only when more than
    // kFetchedAhead of them wait, which bounds the memory their buffers hold.
    std::deque<std::vector<Item>> fetched_;
    Pipeline<std::vector<Item>, Appended> appends_;
    // Pages are walked by the lowest UID of the page before: none lists a
    // row that an earlier one did, so the next page is listed on the second
    // connection as soon as a page is taken, while that page's rows are
    // fetched, stored and recorded. The batches go on across pages: the
    // first batch of a page is sent while the last of the page before is
    // read, so the connection never waits for a listing.
    uint64_t below_uid_ = uint64_t(std::numeric_limits<uint32_t>::max()) + 1;
    // The listing of the page below a UID, on the second connection.
    Pipeline<uint64_t, Result<std::vector<PendingBody>>> listing_;
    std::vector<PendingBody> rows_;
    size_t next_ = 0;
    bool pages_left_ = true;
    // The batch whose UID FETCH went last and whose answer is not read.
    std::optional<Flight> ahead_;
};

// A pipeline whose writes each take one job, started as soon as it is
// given: the pass gives the next job only once it has taken the outcome
// of the one before.
template <typename Job, typename Outcome, typename Each>
Pipeline<Job, Outcome> MailboxDownload::one_at_a_time(Each each) {
    auto write = [each = std::move(each)](std::vector<Job> jobs) {
        std::vector<Outcome> out;
        out.reserve(jobs.size());
        for (Job& job : jobs) out.push_back(each(job));
        return out;
    };
    return Pipeline<Job, Outcome>(std::move(write), 1, 1);
}

MailboxDownload::MailboxDownload(Run& run, storage::Database& db, const mailboxes::Mailbox& mailbox,
                                 storage::BodylessCount& bodyless)
    : run_(run), db_(db), mailbox_(mailbox), bodyless_(bodyless), pass_(pass_of(run, mailbox)),
      appender_(pass_.file),
      commits_(one_at_a_time<CommitJob, Committed>(
          [&db = db_, &appender = appender_, &bodyless = bodyless_, &label = pass_.label](CommitJob& job) {
              return commit(db, appender, bodyless, label, job);
          })),
      appends_(one_at_a_time<std::vector<Item>, Appended>(
          [&appender = appender_, &pending = pass_.pending, &label = pass_.label](std::vector<Item>& batch) {
              return append(appender, pending, label, std::move(batch));
          })),
      listing_(one_at_a_time<uint64_t, Result<std::vector<PendingBody>>>(
          [lister = run.lister, &mailbox_id = pass_.mailbox_id](uint64_t below) {
              Result<std::vector<PendingBody>> rows = Error("not listed");
              try {
                  rows = lister->messages_without_bodies_below(mailbox_id, below);
              } catch (...) {
                  report_uncaught(std::current_exception(), "body download");
                  rows = Error("listing the messages failed on an unexpected fault");
              }
              return rows;
          })) {}

Pass MailboxDownload::pass_of(const Run& run, const mailboxes::Mailbox& mailbox) {
    Pass pass;
    pass.label = fmt::format("[{}] {}", run.account.name, mailbox.path);
    pass.path = mailbox.path;
    pass.mailbox_id = mailbox.id;
    pass.file = run.state->storage.mbox_path(mailbox.id);
    return pass;
}

runtime::Task<void> MailboxDownload::download() {
    // Named in a statement of its own: with `if (!co_await open())` g++ 12
    // built a body that read `this` from the wrong place in its frame.
    const bool opened = co_await open();
    if (!opened) co_return;
    co_await fetch_pages();
    co_await finish();
}

runtime::Task<bool> MailboxDownload::open() {
    AppHandle& app = run_.app;
    {
        Result<email::imap::MailboxStatus> selected = Error("not selected");
        if (run_.condstore) selected = co_await run_.session->select_mailbox_tracking_changes(mailbox_.path);
        else selected = co_await run_.session->select_mailbox(mailbox_.path);
        if (!selected.ok()) {
            LW_WARN("Could not select {} to download bodies: {}", pass_.label, brief(selected.error()));
            co_return false;
        }
    }

    // What an interrupted download left in the file was recorded before
    // connecting; this count takes off what the passes before recorded.
    auto counted = co_await runtime::spawn_blocking([&bodyless = bodyless_, &db = db_] { return bodyless.now(db); });
    if (!counted.ok()) {
        LW_WARN("{}: could not count messages needing bodies, so none will be downloaded: {}", pass_.label,
                counted.error().full());
        clear_backfill(app, run_.account_id, pass_.path);
        co_return false;
    }
    if (*counted == 0) {
        LW_INFO("{}: every message already has a local copy", pass_.label);
        clear_backfill(app, run_.account_id, pass_.path);
        co_return false;
    }
    LW_INFO("Downloading {} whole messages from {}", *counted, pass_.label);
    pass_.total = *counted;
    report_backfill(app, run_.account_id, pass_.path, 0, pass_.total);

    if (run_.state->catch_up) index_ = run_.state->catch_up->follow(run_.account_id, pass_.mailbox_id);
    co_return true;
}

// A recount taken right after a commit sees every body recorded by it
// and those before it; the bodies handled since and not yet recorded
// are in both `done` and the count.
void MailboxDownload::commit_ended(const Committed& got) {
    pass_.corrected += got.changed;
    pass_.recorded += got.recorded;
    if (!got.left) return;
    const int64_t unrecorded = int64_t(pass_.appended) - int64_t(pass_.recorded);
    const int64_t total = int64_t(pass_.done) + int64_t(*got.left) - int64_t(pass_.left_behind) -
                          std::max<int64_t>(unrecorded, 0);
    pass_.total = clamp_u32(uint64_t(std::max<int64_t>(total, 0)));
}

runtime::Task<void> MailboxDownload::finish_commit() {
    if (!commits_.busy()) co_return;
    co_await commits_.drain();
    poll_commit();
}

// Takes the result of a commit that has already ended, without waiting.
void MailboxDownload::poll_commit() {
    for (const Committed& got : commits_.take_written()) commit_ended(got);
}

runtime::Task<void> MailboxDownload::start_commit(std::vector<Group> groups) {
    co_await finish_commit();
    if (groups.empty()) co_return;
    CommitJob job{std::move(groups), std::exchange(pass_.recount_due, false), index_.get()};
    commits_.add(std::move(job));
}

Committed MailboxDownload::commit(storage::Database& db, const mbox::GroupAppender& appender,
                                  storage::BodylessCount& bodyless, const std::string& label, CommitJob& job) {
    Committed changed;
    try {
        changed = commit_groups(db, job.index, appender, job.groups);
        bodyless.recorded(changed.recorded);
        if (job.recount)
            if (auto left = bodyless.now(db); left.ok()) changed.left = *left;
    } catch (...) {
        report_uncaught(std::current_exception(), "body download");
        LW_ERROR("{}: recording stored messages failed on an unexpected fault; they are fetched again on the "
                 "next check",
                 label);
    }
    return changed;
}

// Renews the connection before a fetch when the per-connection limit is
// reached; false (give-up set) when that fails.
runtime::Task<bool> MailboxDownload::keep_within_budget() {
    if (!run_.budget.spent()) co_return true;
    LW_INFO("Rebuilding the connection after {} messages, part way through {}", run_.budget.fetched, pass_.label);
    auto renewed = co_await renew_session(*run_.session, run_.account, run_.state->oauth2, pass_.path,
                                          run_.condstore, /*log_out_first=*/true);
    if (!renewed.ok()) {
        LW_WARN("Could not rebuild the connection: {}", renewed.error().full());
        pass_.give_up = true;
        co_return false;
    }
    run_.budget.fetched = 0;
    co_return true;
}

// A message fetched on its own, after its batch failed: a failure
// leaves it behind and rebuilds the connection.
runtime::Task<void> MailboxDownload::fetch_alone(Item& item) {
    const bool within = co_await keep_within_budget();
    if (!within) co_return;
    run_.budget.count(1);
    auto fetched = co_await run_.session->fetch_message(item.row.uid);
    if (fetched.ok()) {
        item.raw = email::imap::HeldBytes::take(std::move(*fetched));
        co_return;
    }
    LW_WARN("Could not fetch message {} from {}: {}", item.row.uid, pass_.label, brief(fetched.error()));
    ++pass_.left_behind;
    ++pass_.reconnections;
    if (pass_.reconnections > kMaxReconnections) {
        LW_WARN("Giving up on downloading messages from {} after {} reconnections; the rest are left for the "
                "next check",
                pass_.label, kMaxReconnections);
        pass_.give_up = true;
        co_return;
    }
    run_.budget.learn();
    auto renewed = co_await renew_session(*run_.session, run_.account, run_.state->oauth2, pass_.path,
                                          run_.condstore, /*log_out_first=*/false);
    if (renewed.ok()) {
        run_.budget.fetched = 0;
    } else {
        LW_WARN("Could not reconnect to {}: {}", pass_.label, renewed.error().full());
        pass_.give_up = true;
    }
}

Flight MailboxDownload::take_off(std::vector<Item>&& batch) {
    Flight f;
    f.batch = std::move(batch);
    f.by_uid.reserve(f.batch.size());
    for (Item& item : f.batch)
        if (!item.too_large) {
            f.by_uid.emplace_back(item.row.uid, &item);
            if (!f.set.empty()) f.set += ',';
            f.set += std::to_string(item.row.uid);
        }
    std::sort(f.by_uid.begin(), f.by_uid.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return f;
}

// Gives a message's bytes to whichever of the batches asked for it.
bool MailboxDownload::land(Flight* f, uint32_t uid, email::imap::HeldBytes& raw) {
    if (f == nullptr) return false;
    auto it = std::lower_bound(f->by_uid.begin(), f->by_uid.end(), uid,
                               [](const auto& entry, uint32_t u) { return entry.first < u; });
    if (it == f->by_uid.end() || it->first != uid) return false;
    if (!it->second->raw) it->second->raw = std::move(raw);
    return true;
}

// Sends the batch's UID FETCH without waiting, so that the server is on
// it while the batch before is read. Not when the connection is due to
// be rebuilt first (that needs no command on its way) or when it cannot
// be sent: the batch is then fetched the usual way.
runtime::Task<void> MailboxDownload::send_ahead(Flight& f) {
    if (f.by_uid.empty() || run_.budget.spent()) co_return;
    auto sent = co_await run_.session->send_messages_ahead(f.set);
    if (!sent.ok()) co_return;
    run_.budget.count(f.by_uid.size());
    f.tag = std::move(*sent);
}

// Reads the answer to a batch sent ahead; `next`, sent after it, takes
// the answers that are its own.
runtime::Task<Result<void>> MailboxDownload::read_answer(Flight& f, Flight* next) {
    auto sink = [&](uint32_t uid, email::imap::HeldBytes&& raw) {
        if (!land(&f, uid, raw)) land(next, uid, raw);
    };
    std::string tag = *f.tag;
    f.tag.reset();
    co_return co_await run_.session->finish_messages_ahead(std::move(tag), sink);
}

// Fetches every message of the batch that may be fetched: all in one
// UID FETCH (sent ahead, or now), then those it did not bring one at a
// time. What is not fetched because the pass gave up is marked as
// dropped. `next` is the batch sent after this one, if any.
runtime::Task<void> MailboxDownload::fetch_batch(Flight& f, Flight* next) {
    if (f.by_uid.empty()) co_return;
    Result<void> got;
    if (f.answer) {
        got = std::move(*f.answer);
    } else if (f.tag) {
        got = co_await read_answer(f, next);
    } else {
        const bool within = co_await keep_within_budget();
        if (!within) co_return;
        run_.budget.count(f.by_uid.size());
        got = co_await run_.session->fetch_messages(f.set, [&](uint32_t uid, email::imap::HeldBytes&& raw) {
            land(&f, uid, raw);
        });
    }
    if (got.ok()) {
        for (Item& item : f.batch)
            if (!item.too_large && !item.raw) {
                LW_WARN("Could not fetch message {} from {}: {}", item.row.uid, pass_.label,
                        "the server sent nothing for it");
                ++pass_.left_behind;
            }
        co_return;
    }
    LW_WARN("Could not fetch messages {} from {}: {}", f.set, pass_.label, brief(got.error()));
    // The one sent behind it is read first: no command of our own may
    // go while it is on its way.
    if (next != nullptr && next->tag) {
        Result<void> theirs = co_await read_answer(*next, &f);
        next->answer = std::move(theirs);
    }
    for (Item& item : f.batch) {
        if (item.too_large || item.raw) continue;
        if (pass_.give_up) {
            item.dropped = true;
            continue;
        }
        co_await fetch_alone(item);
    }
}

// After a batch is stored: the counters and progress every 25 messages.
runtime::Task<void> MailboxDownload::account_for(std::vector<Item>& batch, const StoredBatch& stored) {
    pass_.faults += stored.faults;
    pass_.left_behind += stored.not_stored;
    for (const Item& item : batch) {
        if (item.dropped) continue;
        if (item.appended) ++pass_.appended;
        ++pass_.done;
        if (item.too_large) continue;  // no periodic work for a message left on the server
        pass_.bytes_since_release += item.row.size.value_or(0);
        if (pass_.done % kGroup != 0) continue;
        // The count is left to the next commit, on its connection right
        // after its transaction: waiting here for the commit under way
        // (its sync) and then the count would stop reading the server.
        if (pass_.done % kRecountEvery == 0 &&
            std::chrono::steady_clock::now() - pass_.last_recount >= kRecountInterval) {
            pass_.last_recount = std::chrono::steady_clock::now();
            pass_.recount_due = true;
        }
        report_backfill(run_.app, run_.account_id, pass_.path, pass_.done, pass_.total);
        const bool release =
            pass_.bytes_since_release >= kReleaseAfterBytes || pass_.done % kReleaseAfterMessages == 0;
        if (release) pass_.bytes_since_release = 0;
        mi_collect(release);
        logging::note_memory(pass_.label, "message bodies", pass_.done);
        co_await yield_once();
    }
}

std::vector<Group> MailboxDownload::take_held() {
    std::vector<Group> groups = std::move(held_);
    held_.clear();
    held_bytes_ = 0;
    held_bodies_ = 0;
    return groups;
}

void MailboxDownload::start_store() {
    if (appends_.busy() || fetched_.empty()) return;
    std::vector<Item> batch = std::move(fetched_.front());
    fetched_.pop_front();
    appends_.add(std::move(batch));
}

Appended MailboxDownload::append(mbox::GroupAppender& appender, std::vector<StoredBody>& pending,
                                 const std::string& label, std::vector<Item> batch) {
    Appended out;
    out.batch = std::move(batch);
    try {
        out.stored = store_batch(label, appender, out.batch, pending, out.sealed);
    } catch (...) {
        report_uncaught(std::current_exception(), "body download");
    }
    return out;
}

// Takes the result of the store under way: waits for it with `wait`,
// otherwise only when it has already ended. Its counters are taken and
// its sealed groups join those held for the next sync; a sync starts
// when enough are held and none is under way.
runtime::Task<void> MailboxDownload::settle_store(bool wait) {
    if (!appends_.busy()) co_return;
    if (wait) co_await appends_.drain();
    std::vector<Appended> ended = appends_.take_written();
    if (ended.empty()) co_return;
    Appended& got = ended.front();
    co_await account_for(got.batch, got.stored);
    got.batch.clear();
    for (Group& group : got.sealed) {
        for (const StoredBody& body : group.bodies) held_bytes_ += body.location.length;
        held_bodies_ += group.bodies.size();
        held_.push_back(std::move(group));
    }
    got.sealed.clear();
    // The last sync's worth is synced as it comes, whenever no sync is
    // under way, so that little is left to sync after the last answer.
    const bool ending = pass_.done + kSyncMessages >= pass_.total;
    if (held_bytes_ >= kSyncBytes || held_bodies_ >= kSyncMessages || (ending && held_bodies_ > 0)) {
        poll_commit();
        // Past a few syncs' worth the next one is waited for rather than
        // left to pile up unrecorded.
        if (!commits_.busy() || held_bytes_ >= kSyncBytes * kHeldSyncs ||
            held_bodies_ >= kSyncMessages * kHeldSyncs)
            co_await start_commit(take_held());
    }
}

// Everything fetched is stored, and every stored body recorded, on
// every way out of the loop.
runtime::Task<void> MailboxDownload::drain() {
    co_await settle_store(true);
    while (!fetched_.empty()) {
        start_store();
        co_await settle_store(true);
    }
    std::vector<Group> sealed;
    seal_pending(appender_, pass_.pending, sealed);
    std::vector<Group> groups = take_held();
    for (Group& group : sealed) groups.push_back(std::move(group));
    co_await start_commit(std::move(groups));
    co_await finish_commit();
}

void MailboxDownload::list_ahead() {
    if (run_.lister == nullptr) return;
    listing_.add(below_uid_);
}

runtime::Task<Result<std::vector<PendingBody>>> MailboxDownload::next_page() {
    if (listing_.busy()) {
        co_await listing_.drain();
        std::vector<Result<std::vector<PendingBody>>> rows = listing_.take_written();
        if (rows.empty()) co_return Error("the listing of messages needing bodies ended without an answer");
        co_return std::move(rows.front());
    }
    storage::Database& pages = run_.lister != nullptr ? *run_.lister : db_;
    if (run_.lister == nullptr) co_await finish_commit();  // the query shares the commit's connection
    co_return co_await runtime::spawn_blocking(
        [&pages, &mailbox_id = pass_.mailbox_id, &below = below_uid_] {
            return pages.messages_without_bodies_below(mailbox_id, below);
        });
}

std::vector<Item> MailboxDownload::take_batch() {
    std::vector<Item> batch;
    uint64_t bytes = 0;
    size_t limit = kBatchMessages;
    if (const uint64_t left = pass_.total > pass_.taken ? pass_.total - pass_.taken : 0; left < 2 * kBatchMessages)
        limit = std::max<size_t>(kLastBatchMessages, size_t(left / 2));
    if (run_.budget.has_limit && run_.budget.fetched < run_.budget.limit)
        limit = std::min<size_t>(limit, run_.budget.limit - run_.budget.fetched);
    // Once the pass gives up, only the batch on its way is finished.
    while (!pass_.give_up && next_ < rows_.size() && batch.size() < limit) {
        const PendingBody& row = rows_[next_];
        uint64_t size = row.size.value_or(0);
        if (row.size && *row.size > kMaxBodyBytes) {
            LW_WARN("{}: message {} is {} MB, which is too large to bring into memory; leaving it on the "
                    "server",
                    pass_.label, row.uid, *row.size / 1048576);
            ++pass_.left_behind;
            batch.push_back(Item{row, true, false, std::nullopt});
            ++next_;
            continue;
        }
        if (!batch.empty() && bytes + size > kBatchBytes) break;
        bytes += size;
        batch.push_back(Item{row, false, false, std::nullopt});
        ++next_;
    }
    return batch;
}

runtime::Task<void> MailboxDownload::fetch_pages() {
    while (true) {
        if (pages_left_ && !pass_.give_up && next_ >= rows_.size()) {
            auto listed = co_await next_page();
            rows_.clear();
            next_ = 0;
            if (!listed.ok()) {
                LW_WARN("Could not list messages needing bodies: {}", listed.error().full());
                pages_left_ = false;
            } else if (listed->empty()) {
                pages_left_ = false;
            } else {
                rows_ = std::move(*listed);
                below_uid_ = rows_.back().uid;
                list_ahead();
            }
        }
        std::vector<Item> batch = take_batch();
        std::optional<Flight> following;
        if (!batch.empty()) {
            pass_.taken += batch.size();
            following = take_off(std::move(batch));
            co_await send_ahead(*following);
        }
        if (ahead_) {
            co_await fetch_batch(*ahead_, following ? &*following : nullptr);
            co_await settle_store(false);
            fetched_.push_back(std::move(ahead_->batch));
            ahead_.reset();
            start_store();
            while (fetched_.size() > kFetchedAhead) {
                co_await settle_store(true);
                start_store();
            }
        }
        if (!following) {
            // The page is used up: the next one, unless there is none.
            if (pages_left_ && !pass_.give_up) continue;
            break;
        }
        ahead_ = std::move(following);
    }
}

runtime::Task<void> MailboxDownload::finish() {
    // Bodies appended before a give-up or an error are recorded too. The
    // connection has nothing more to do after the last mailbox's fetches,
    // so the server's goodbye comes while that is done.
    if (run_.log_out_when_fetched && run_.session) {
        auto leave = [&run = run_]() -> runtime::Task<std::optional<Result<void>>> {
            ImapSession session = std::move(*run.session);
            run.session.reset();
            co_return co_await ImapSession::logout(std::move(session));
        };
        using namespace asio::experimental::awaitable_operators;
        run_.logged_out = co_await (drain() && leave());
    } else {
        co_await drain();
    }

    if (pass_.faults > 0)
        LW_ERROR("{}: {} message(s) faulted while being stored and were left on the server. This is a bug in "
                 "Larkwhistle, not a problem with the account; the panics above say where.",
                 pass_.label, pass_.faults);
    if (pass_.corrected > 0)
        LW_INFO("{}: corrected the attachment flag on {} message(s) whose structure the server's description never "
                "gave us",
                pass_.label, pass_.corrected);
    report_backfill(run_.app, run_.account_id, pass_.path, pass_.done, pass_.total);
    clear_backfill(run_.app, run_.account_id, pass_.path);
}

}  // namespace

void report_backfill(AppHandle& app, std::string_view account_id, std::string_view mailbox, uint64_t done,
                     uint32_t total) {
    emit_event(app, kBackfillProgress, {std::string(account_id), std::string(mailbox), clamp_u32(done), total, false});
}

void clear_backfill(AppHandle& app, std::string_view account_id, std::string_view mailbox) {
    emit_event(app, kBackfillProgress, {std::string(account_id), std::string(mailbox), 0, 0, true});
}

runtime::Task<void> download_account_bodies(AppHandle& app, std::shared_ptr<SyncServices> state,
                                            std::string account_id) {
    if (!state) co_return;
    storage::StorageManager& storage = state->storage;

    storage::config::AccountConfig account;
    {
        auto config = storage.config.lock();
        if (!config.ok()) {
            LW_WARN("Could not read the account list: {}", config.error().full());
            co_return;
        }
        auto loaded = storage.load_account(account_id);
        if (!loaded.ok()) {
            LW_WARN("Could not load {} to download bodies: {}", account_id, loaded.error().full());
            co_return;
        }
        account = std::move(*loaded);
    }
    if (!account.enabled || !account.download_full_messages || account.is_pop3()) co_return;

    auto opened = co_await runtime::spawn_blocking([&] { return storage.open_database(account_id); });
    if (!opened.ok()) {
        LW_WARN("Could not open storage for {}: {}", account_id, opened.error().full());
        co_return;
    }
    storage::Database db = std::move(*opened);
    auto listed = mailboxes::load_mailboxes(storage, account_id);
    if (!listed.ok()) {
        LW_WARN("Could not list mailboxes for {}: {}", account_id, listed.error().full());
        co_return;
    }
    std::vector<mailboxes::Mailbox> list = std::move(*listed);
    std::stable_sort(list.begin(), list.end(), [](const mailboxes::Mailbox& a, const mailboxes::Mailbox& b) {
        return is_inbox(a) && !is_inbox(b);
    });

    // Only a mailbox with a message still without a body is worth a
    // connection; finding the first such row is enough to tell.
    std::vector<mailboxes::Mailbox> waiting;
    for (auto& m : list)
        if (auto any = db.has_messages_without_bodies(m.id); any.ok() && *any) waiting.push_back(std::move(m));
    if (waiting.empty()) co_return;

    // The work on the store before the first fetch is done on the blocking
    // pool while the connection is made and signed in: what an interrupted
    // download left in each mailbox file is recorded, the messages still
    // without a body are counted (a walk of every row), and the second
    // database connection is opened.
    struct Prepared {
        std::vector<mailboxes::Mailbox> kept;
        // Each kept mailbox's count, which its pass takes up again.
        std::vector<storage::BodylessCount> bodyless;
        uint64_t sum = 0;
        std::optional<storage::Database> lister;
    };
    auto prepare = [&]() -> runtime::Task<std::optional<Prepared>> {
        co_return co_await runtime::spawn_blocking([&] {
            Prepared out;
            for (auto& m : waiting) {
                storage::BodylessCount known(m.id);
                const uint32_t adopted =
                    adopt_unrecorded(db, state->catch_up.get(), account_id, storage.mbox_path(m.id), m.id);
                if (adopted > 0)
                    LW_INFO("[{}] {}: {} message(s) stored by an interrupted download were found in the mailbox "
                            "file and recorded",
                            account.name, m.path, adopted);
                auto count = known.now(db);
                if (!count.ok() || *count == 0) continue;
                out.sum += *count;
                out.kept.push_back(std::move(m));
                out.bodyless.push_back(std::move(known));
            }
            if (auto second = storage.open_database(account_id); second.ok()) out.lister.emplace(std::move(*second));
            return std::optional<Prepared>(std::move(out));
        });
    };
    auto connect = [&]() -> runtime::Task<std::optional<Result<ImapSession>>> {
        co_return co_await email::session::connect_imap(account, state->oauth2);
    };
    std::optional<Prepared> prepared;
    std::optional<Result<ImapSession>> session;
    {
        using namespace asio::experimental::awaitable_operators;
        std::tie(prepared, session) = co_await (prepare() && connect());
    }
    if (!session || !session->ok()) {
        LW_WARN("Could not connect to download bodies for {}: {}", account_id,
                session ? session->error().full() : std::string("the connection ended without an answer"));
        co_return;
    }
    Run run{app, state, account_id, account, std::nullopt, false, {}};
    run.session.emplace(std::move(**session));
    if (!prepared || prepared->kept.empty()) {
        // Everything without a body was in the mailbox files already.
        (void)co_await ImapSession::logout(std::move(*run.session));
        co_return;
    }
    std::vector<mailboxes::Mailbox>& kept = prepared->kept;
    std::vector<storage::BodylessCount>& bodyless = prepared->bodyless;
    if (prepared->lister) run.lister = &*prepared->lister;
    LW_INFO("{}: downloading {} message bodies across {} mailbox(es)", account_id, clamp_u32(prepared->sum),
            kept.size());
    run.condstore = co_await run.session->supports_condstore();
    run.budget = ConnectionBudget::from(account.messages_per_connection, account.learned_messages_per_connection);

    for (size_t i = 0; i < kept.size(); ++i) {
        run.log_out_when_fetched = i + 1 == kept.size();
        MailboxDownload pass(run, db, kept[i], bodyless[i]);
        co_await pass.download();
    }

    std::optional<Result<void>> out = std::move(run.logged_out);
    if (run.session) out = co_await ImapSession::logout(std::move(*run.session));
    if (out && !out->ok()) LW_WARN("Logout after downloading bodies for {}: {}", account_id, out->error().full());
    LW_INFO("{}: finished downloading message bodies", account_id);
}

void request(AppHandle& app, std::shared_ptr<SyncServices> state, std::string account_id) {
    if (!state) return;
    {
        auto registry = state->body_downloads.running.lock();
        if (!registry.ok()) return;
        auto& map = registry->get();
        if (auto it = map.find(account_id); it != map.end()) {
            it->second = true;
            LW_DEBUG("{} is already downloading message bodies; it will go round again", account_id);
            return;
        }
        map.emplace(account_id, false);
    }
    auto task = [](AppHandle& app, std::shared_ptr<SyncServices> state, std::string id) -> runtime::Task<void> {
        for (;;) {
            try {
                co_await download_account_bodies(app, state, id);
            } catch (...) {
                report_uncaught(std::current_exception(), "body download");
                LW_ERROR("{}: downloading message bodies stopped on an unexpected fault. Whatever had been stored is "
                         "kept; the rest is fetched on the next check.",
                         id);
            }
            clear_backfill(app, id, "");
            bool again = false;
            {
                auto registry = state->body_downloads.running.lock();
                if (!registry.ok()) co_return;
                auto& map = registry->get();
                auto it = map.find(id);
                if (it != map.end() && it->second) {
                    it->second = false;
                    again = true;
                } else if (it != map.end()) {
                    map.erase(it);
                }
            }
            if (!again) co_return;
            LW_INFO("{}: more headers arrived while bodies were downloading; going round again", id);
        }
    };
    runtime::spawn(task(app, state, account_id), "body download " + account_id);
}

}  // namespace lw::sync::backfill
