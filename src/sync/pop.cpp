#include "sync/pop.hpp"
#include "json_text.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "email/pop3/sign_in.hpp"
#include "files.hpp"
#include "filters/run.hpp"
#include "filters/server_options.hpp"
#include "sync/services.hpp"
#include "logging.hpp"
#include "mbox.hpp"
#include "mailboxes/list.hpp"
#include "messages/raw_message.hpp"
#include "pool_work.hpp"
#include "search/catch_up.hpp"
#include "storage/database/database.hpp"
#include "sync/pop_filters.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace lw::sync::pop {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::sync::pop";

using email::pop3::Listing;
using email::pop3::Pop3Session;

struct Downloaded {
    std::string uidl;
    std::string bytes;
    int64_t uid = 0;
};

struct Stored {
    std::vector<std::string> uidls;  // of the messages whose row was written
    uint32_t count = 0;
    std::optional<std::string> latest_from, latest_subject;
    std::vector<StoredCandidate> candidates;
    // What the incoming filters did with them.
    uint32_t relocated = 0;
    std::vector<filters::FilterEffect> effects;
};

// A first check of a large mailbox stores as it goes, so that memory stays
// flat and a check stopped half way keeps what it stored.
constexpr size_t kBatchMessages = 50;
constexpr size_t kBatchBytes = size_t(64) << 20;
// The fewest new messages whose downloads are pipelined.
constexpr size_t kPipelineFrom = kBatchMessages;
// Threads of the blocking pool that parse a batch beside the one storing it.
constexpr size_t kParseHelpers = 3;
// A check with at most this many new messages in a listing longer than
// kWholeListingUpTo asks their sizes one by one: a round trip each, where
// LIST would send a line for every message on the server.
constexpr size_t kSizesOneByOneUpTo = 8;
constexpr size_t kWholeListingUpTo = 200;
// Appended batches that may wait for the commit: each commit takes all that
// wait, so that small messages, many to a second, are not each batch's
// sync's worth slower. They hold rows and index documents, not message bytes.
constexpr size_t kCommitTogether = 20;

using History = std::unordered_map<std::string, storage::PopDownload>;

// Message buffers whose bytes are in the file, handed back for the next
// downloads to read into: a large mailbox goes through the same memory
// again instead of having fresh pages faulted in for every message.
class SpareRooms {
public:
    // A room of at least `at_least` bytes, or none. When none is that
    // large, one of the smaller ones is let go, so that rooms too small for
    // the messages coming do not stay.
    std::string take(size_t at_least) {
        std::lock_guard lock(mutex_);
        if (rooms_.empty()) return {};
        auto fits = std::find_if(rooms_.begin(), rooms_.end(),
                                 [&](const std::string& room) { return room.capacity() >= at_least; });
        const bool found = fits != rooms_.end();
        if (found) std::swap(*fits, rooms_.back());
        std::string room = std::move(rooms_.back());
        rooms_.pop_back();
        held_ -= room.capacity();
        if (!found) return {};  // too small: let go
        return room;
    }
    void give(std::string room) {
        std::lock_guard lock(mutex_);
        if (room.capacity() > kLargest || held_ + room.capacity() > kHeld) return;
        held_ += room.capacity();
        rooms_.push_back(std::move(room));
    }

private:
    // Kept only while they hold little, so that they add little to the
    // check's memory.
    static constexpr size_t kLargest = size_t(4) << 20;
    static constexpr size_t kHeld = size_t(32) << 20;
    std::mutex mutex_;
    std::vector<std::string> rooms_;
    size_t held_ = 0;
};

// Hands batches from one stage of a check to the next, up to `capacity`
// waiting at a time, the taking side taking all that wait. Both sides are
// coroutines of the check's own task, so they never run at once: a side
// that must wait sleeps on the timer, and the other side wakes it whenever
// the slot or the state changes.
template <typename T>
class Handoff {
public:
    Handoff(const asio::any_io_executor& executor, size_t capacity) : wake_(executor), capacity_(capacity) {}

    // Moves `value` into the slot once it has room; false (and `value` is
    // left as it was) when the taking side has stopped. Taken by reference:
    // the caller keeps it alive across the wait.
    runtime::Task<bool> put(T& value) {
        while (waiting_.size() >= capacity_ && !stopped_) {
            const bool going = co_await wait();
            if (!going) stop();
        }
        if (stopped_) co_return false;
        waiting_.push_back(std::move(value));
        wake_.cancel();
        co_return true;
    }

    // Moves every waiting value into `values`; false once the giving side
    // has finished and the slot is empty, or once this side has stopped.
    runtime::Task<bool> take(std::vector<T>& values) {
        while (waiting_.empty() && !finished_ && !stopped_) {
            const bool going = co_await wait();
            if (!going) stop();
        }
        values.clear();
        values.swap(waiting_);
        wake_.cancel();
        co_return !values.empty();
    }

    // The giving side: nothing more comes.
    void finish() {
        finished_ = true;
        wake_.cancel();
    }
    // The taking side: nothing more is taken, and what waits is dropped.
    void stop() {
        stopped_ = true;
        waiting_.clear();
        wake_.cancel();
    }
    bool stopped() const { return stopped_; }

private:
    // False when the check itself was cancelled.
    runtime::Task<bool> wait() {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(runtime::use_tuple);
        asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
        co_return cancellation.cancelled() == asio::cancellation_type::none;
    }

    asio::steady_timer wake_;
    const size_t capacity_;
    std::vector<T> waiting_;
    bool finished_ = false;
    bool stopped_ = false;
};

std::optional<uint64_t> size_of(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A batch's messages, each parsed on the blocking pool; several are parsed
// at once, the calling thread taking its share.
std::vector<std::optional<messages::ReadMessage>> read_all(const std::vector<Downloaded>& retrieved) {
    std::vector<std::optional<messages::ReadMessage>> out(retrieved.size());
    runtime::for_each_index(retrieved.size(), kParseHelpers, [&](size_t i) {
        runtime::AsBatchWork batch_work;
        out[i] = messages::read_message(retrieved[i].bytes);
    });
    return out;
}

// A batch appended to the INBOX's file, not yet known to be on disk: what
// its rows, history and index documents are made of. The downloaded bytes
// are not kept.
struct AppendedBatch {
    struct Message {
        std::string uidl;
        int64_t uid = 0;
        storage::MessageRecord row;
        std::optional<StoredCandidate> candidate;  // when the filters will run
        std::string sender;
        std::string subject;
    };
    std::optional<storage::CachedDatabase> database;
    std::vector<Message> messages;
    std::vector<search::IndexDoc> docs;
    mbox::SealedGroup group;
};

// Parses a batch of retrieved messages and appends them to the INBOX's
// file with one append for all of them, without syncing it: commit_appended
// puts them on disk and records them. `checked` is the one time of the
// whole check; `filtering` whether the incoming filters run over the new
// mail. The messages' bytes are let go once written, so that the batch
// downloading meanwhile takes their room.
Result<AppendedBatch> append_downloaded(SyncServices& state, const std::string& account_id, time::Instant checked,
                                        bool filtering, mbox::GroupAppender& appender,
                                        std::vector<Downloaded>& retrieved, SpareRooms& spares) {
    auto database = state.storage.open_database(account_id);
    if (!database.ok()) return Error::format("Failed to open storage: {}", database.error().full());
    AppendedBatch batch;
    batch.database.emplace(std::move(*database));
    std::vector<std::optional<messages::ReadMessage>> parsed = read_all(retrieved);
    // The messages that parsed, in download order, with their senders.
    std::vector<size_t> readable;
    std::vector<std::string> senders;
    std::vector<mbox::NewMessage> appends;
    readable.reserve(retrieved.size());
    senders.reserve(retrieved.size());
    for (size_t i = 0; i < retrieved.size(); ++i) {
        if (!parsed[i]) {
            LW_WARN("Could not parse POP message {}; skipping", retrieved[i].uidl);
            continue;
        }
        const auto& from = parsed[i]->header.from;
        readable.push_back(i);
        senders.push_back(from.empty() ? std::string() : from.front().email);
    }
    appends.reserve(readable.size());
    for (size_t k = 0; k < readable.size(); ++k)
        appends.push_back(mbox::NewMessage{senders[k], checked, retrieved[readable[k]].bytes});
    std::vector<Result<mbox::Location>> written = appender.append_all(appends);
    for (size_t k = 0; k < readable.size(); ++k) {
        const Downloaded& d = retrieved[readable[k]];
        const messages::ReadMessage& message = *parsed[readable[k]];
        if (!written[k].ok()) {
            LW_ERROR("Could not store POP message {}: {}", d.uidl, written[k].error().full());
            continue;
        }
        const mbox::Location at = *written[k];
        storage::MessageRecord row =
            messages::downloaded_record(message, account_id, d.uid, d.bytes.size(), at);
        batch.docs.push_back(messages::downloaded_index_doc(message, row));
        std::optional<StoredCandidate> candidate;
        if (filtering) {
            candidate.emplace(StoredCandidate{filter_candidate(message.header), at});
            candidate->message.message_id = row.id;
        }
        batch.messages.push_back(AppendedBatch::Message{d.uidl, d.uid, std::move(row), std::move(candidate),
                                                        messages::sender_text(message.header.from),
                                                        message.header.subject});
    }
    // Handed back once written, whichever way the message went.
    for (Downloaded& d : retrieved) spares.give(std::move(d.bytes));
    batch.group = appender.seal();
    return batch;
}

// Puts appended batches on disk with one sync for all of them, and only
// then writes their rows with their download history (in one transaction,
// so that no row is ever without its history) and hands their index
// documents to the index, which writes them off the check's way (a mark
// names the INBOX until it has committed them, so that a check stopped
// before then has them indexed at the next start).
Stored commit_appended(const std::string& account_id, const std::string& checked_text,
                       const mbox::GroupAppender& appender, std::vector<AppendedBatch>& batches,
                       search::CatchUp::Mailbox* index) {
    Stored out;
    if (batches.empty()) return out;
    storage::Database& database = *batches.front().database;
    auto keep = [&](AppendedBatch::Message& m) {
        out.uidls.push_back(m.uidl);
        ++out.count;
        out.latest_from = m.sender;
        out.latest_subject = m.subject;
        if (m.candidate) out.candidates.push_back(std::move(*m.candidate));
    };
    // The rows and history of these batches in one transaction.
    auto store_together = [&](std::span<const size_t> which) {
        std::vector<storage::MessageRecord> rows;
        std::vector<storage::PopDownload> history;
        for (size_t i : which)
            for (const AppendedBatch::Message& m : batches[i].messages) {
                rows.push_back(m.row);
                history.push_back(storage::PopDownload{m.uidl, m.uid, checked_text, false});
            }
        if (!database.store_pop_downloads(account_id, rows, history).ok()) return false;
        for (size_t i : which)
            for (AppendedBatch::Message& m : batches[i].messages) keep(m);
        return true;
    };
    std::vector<mbox::SealedGroup> groups;
    for (const AppendedBatch& batch : batches) groups.push_back(batch.group);
    std::vector<bool> recorded(batches.size(), false);
    auto record = [&](std::span<const size_t> ready) {
        // Failing that, each batch in a transaction of its own, and failing
        // that one message at a time, so that one bad row costs only its
        // own message.
        if (!store_together(ready))
            for (size_t i : ready) {
                if (store_together(std::span<const size_t>(&i, 1))) continue;
                for (AppendedBatch::Message& m : batches[i].messages) {
                    if (auto written = database.upsert_message(m.row); !written.ok()) {
                        LW_WARN("Could not record POP message {}: {}", m.row.id, written.error().full());
                        continue;
                    }
                    if (auto noted = database.record_pop_download(account_id, m.uidl, m.uid, checked_text); !noted.ok())
                        LW_WARN("Could not record POP download of {}: {}", m.uidl, noted.error().full());
                    keep(m);
                }
            }
        for (size_t i : ready) recorded[i] = true;
        return std::vector<Result<void>>(ready.size());
    };
    std::vector<Result<void>> committed = appender.commit_sealed_together(groups, record);
    std::vector<search::IndexDoc> docs;
    for (size_t i = 0; i < batches.size(); ++i) {
        if (!committed[i].ok() || !recorded[i]) {
            // Not known to be on disk: nothing of the batch is recorded, and
            // the next check downloads it again.
            const std::string why = committed[i].ok() ? std::string("not recorded") : committed[i].error().full();
            for (const AppendedBatch::Message& m : batches[i].messages)
                LW_ERROR("Could not store POP message {}: {}", m.uidl, why);
            continue;
        }
        std::move(batches[i].docs.begin(), batches[i].docs.end(), std::back_inserter(docs));
    }
    if (index) index->add_documents(std::move(docs));
    return out;
}

// What the account's options say is done with: this check's downloads when
// nothing is left on the server, and earlier downloads still listed (when
// nothing is left on the server, or once they are older than the set days).
std::vector<std::pair<uint32_t, std::string>> to_delete(const storage::config::PopOptions& options,
                                                        const std::vector<std::string>& stored_now,
                                                        const History& history,
                                                        const std::unordered_map<std::string, uint32_t>& numbers) {
    std::vector<std::pair<uint32_t, std::string>> out;
    auto listed = [&](const std::string& uidl) -> std::optional<uint32_t> {
        auto it = numbers.find(uidl);
        return it == numbers.end() ? std::nullopt : std::optional<uint32_t>(it->second);
    };
    if (!options.leave_on_server) {
        for (const std::string& uidl : stored_now)
            if (auto n = listed(uidl)) out.emplace_back(*n, uidl);
        for (const auto& [uidl, row] : history)
            if (!row.deleted_from_server)
                if (auto n = listed(uidl)) out.emplace_back(*n, uidl);
    } else if (options.delete_after_days != 0) {
        const int64_t cutoff = time::unix_seconds(time::now()) - int64_t(options.delete_after_days) * 86400;
        for (const auto& [uidl, row] : history) {
            if (row.deleted_from_server) continue;
            auto n = listed(uidl);
            auto when = time::parse_rfc3339(row.downloaded_at);
            if (n && when.ok() && time::unix_seconds(*when) < cutoff) out.emplace_back(*n, uidl);
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

runtime::Task<void> delete_from_server(Pop3Session& session, SyncServices& state, const std::string& account_id,
                                       std::vector<std::pair<uint32_t, std::string>> doomed) {
    std::vector<std::string> marked;
    for (size_t i = 0; i < doomed.size(); ++i) {
        std::optional<std::string> refused;
        {
            auto deleted = co_await session.dele(doomed[i].first);
            if (!deleted.ok()) refused = deleted.error().full();
        }
        if (refused)
            LW_WARN("Could not delete POP message {} from the server: {}", doomed[i].second, *refused);
        else
            marked.push_back(doomed[i].second);
    }
    if (marked.empty()) co_return;
    LW_INFO("Marked {} message(s) for deletion on the server", marked.size());
    auto database = state.storage.open_database(account_id);
    if (!database.ok()) co_return;
    for (const std::string& uidl : marked) (void)database->mark_pop_deleted(account_id, uidl);
}

// The incoming filters over a stored batch; what they moved away does not
// count as new mail.
runtime::Task<void> hand_to_filters(SyncServices& state, const storage::config::AccountConfig& account,
                                    const std::string& account_id, std::vector<StoredCandidate> candidates,
                                    Stored& stored) {
    FilterOutcome outcome = co_await run_local_filters(state, account, account_id + ":INBOX", std::move(candidates));
    stored.relocated += uint32_t(outcome.moved_or_deleted.size());
    for (auto& effect : outcome.effects) stored.effects.push_back(std::move(effect));
}

// What one check knows and gathers, handed from each of its steps to the
// next.
struct Check {
    Check(SyncServices& state, const std::string& account_id, const storage::config::AccountConfig& account)
        : state(state), storage(state.storage), account_id(account_id), account(account), options(account.pop) {
        checked_state.account_id = account_id;
        checked_state.mailbox_path = "INBOX";
    }

    SyncServices& state;
    storage::StorageManager& storage;
    const std::string& account_id;
    const storage::config::AccountConfig& account;
    const storage::config::PopOptions options;

    History history;
    int64_t uid = 0;  // the last UID given in the INBOX
    // The first check of an account finds its old mail, which no filter
    // runs over (nor does the first sync of an IMAP mailbox): a rule that
    // forwards or answers would answer years of senders. The INBOX's sync
    // state says a first check began (no time yet) and when one completed,
    // so that the rest of an interrupted first check is still old mail; an
    // account checked before that record existed has a download history.
    bool first_check = false;
    storage::SyncState checked_state;

    std::optional<Pop3Session> session;
    Listing listing;
    // Rules that may leave a new message on the server or delete it unread,
    // decided on its headers (TOP) before it is downloaded.
    std::vector<filters::Filter> option_rules;
    // Old mail, or no rule: no candidate is made of each message.
    bool filtering = false;
    size_t new_messages = 0;
    // Without such rules, a long run of downloads sends each RETR before
    // the answer ahead of it has been read, so that the server never waits
    // for the next one; LIST's sizes keep those reads from running far
    // into the next answer.
    bool pipelined = false;
    std::unordered_map<uint32_t, uint64_t> sizes;
    uint64_t limit = 0;  // the size limit in bytes; 0: none

    time::Instant checked;
    std::string checked_text;
    size_t downloaded = 0;
    Stored stored;
    uint64_t skipped = 0;
    // Messages the check meant to download and could not: refused, cut off,
    // over a limit, or left when the connection was lost.
    uint32_t not_downloaded = 0;
    uint32_t left = 0;
    std::vector<std::pair<uint32_t, std::string>> filter_deletes;
    // A batch that could not be stored ends the check.
    std::optional<Error> store_failure;
    NewMailSummary summary;

    bool over_limit(uint32_t number) const {
        const auto size = sizes.find(number);
        return limit != 0 && size != sizes.end() && size->second > limit;
    }
    // Whether the listing's entry `i` is to be downloaded, as the downloads
    // decide without rules that read headers first.
    bool wanted(size_t i) const { return !history.count(listing[i].second) && !over_limit(listing[i].first); }
    void note_failure(std::string reason) {
        ++not_downloaded;
        note_unreadable_reason(summary, std::move(reason));
    }
};

// The download history, the INBOX's highest UID and whether this is the
// account's first check.
Result<void> read_history(Check& check) {
    storage::StorageManager& storage = check.storage;
    const std::string& account_id = check.account_id;
    auto database = storage.open_database(account_id);
    if (!database.ok()) return Error::format("Failed to open storage: {}", database.error().full());
    auto rows = database->pop_downloads(account_id);
    if (!rows.ok()) return Error::format("Failed to read the download history: {}", rows.error().full());
    for (auto& row : *rows) check.history.emplace(row.uidl, std::move(row));
    auto checked_before = database->read_sync_state(account_id, "INBOX");
    if (!checked_before.ok())
        return Error::format("Failed to read when the account was checked: {}", checked_before.error().full());
    if (*checked_before) {
        check.first_check = !(*checked_before)->last_sync;
    } else if (check.history.empty()) {
        check.first_check = true;
        if (auto begun = database->write_sync_state(check.checked_state); !begun.ok())
            return Error::format("Failed to record the first check: {}", begun.error().full());
    }
    if (auto highest = database->max_uid(account_id + ":INBOX"); highest.ok()) check.uid = *highest;
    return ok();
}

// Signs in and reads the server's message IDs.
runtime::Task<Result<void>> open_and_list(Check& check) {
    {
        auto opened = co_await email::session::connect_pop3(check.account, check.state.oauth2);
        if (!opened.ok()) co_return Error::format("Failed to connect: {}", opened.error().full());
        check.session.emplace(std::move(*opened));
    }
    auto listed = co_await check.session->list("UIDL");
    if (!listed.ok())
        co_return Error::format("The server would not list message IDs (UIDL): {}", listed.error().full());
    check.listing = std::move(*listed);
    co_return ok();
}

// What the downloads will ask and how: the rules that read headers first,
// whether the filters run, how many messages are new.
void plan_downloads(Check& check) {
    check.option_rules =
        check.first_check ? std::vector<filters::Filter>() : filters::server_option_rules(check.storage);
    check.filtering = !check.first_check && filters::has_rules_for(check.state, filters::FilterTarget::Incoming);
    for (const auto& entry : check.listing)
        if (!check.history.count(entry.second)) ++check.new_messages;
    check.pipelined = check.option_rules.empty() && check.new_messages >= kPipelineFrom;
    check.limit = uint64_t(check.options.skip_over_kb) * 1024;
}

// The sizes of the new messages, known before any is downloaded whatever
// the account's options: an answer to RETR may pass its message's listed
// size only by the margin line ends need, so a server that sends without
// end is cut off near the size and not at the cap on any answer. One LIST
// answers for the whole mailbox; a few new messages in a long listing are
// asked one by one instead.
runtime::Task<void> learn_sizes(Check& check) {
    if (check.new_messages == 0) co_return;
    if (check.new_messages > kSizesOneByOneUpTo || check.listing.size() <= kWholeListingUpTo) {
        auto listed = co_await check.session->list("LIST");
        if (listed.ok())
            for (const auto& entry : *listed)
                if (auto size = size_of(entry.second)) check.sizes[entry.first] = *size;
        co_return;
    }
    for (const auto& [number, uidl] : check.listing) {
        if (check.history.count(uidl)) continue;
        auto listed = co_await check.session->list_one(number);
        if (!listed.ok()) {
            // A refusal leaves this message without a size; a lost
            // connection leaves the downloads to find it lost.
            if (!check.session->usable()) co_return;
            continue;
        }
        for (const auto& entry : *listed)
            if (entry.first == number)
                if (auto size = size_of(entry.second)) check.sizes[number] = *size;
    }
}

// A downloaded batch on its way to the appends.
struct RetrievedBatch {
    std::vector<Downloaded> messages;
    size_t bytes = 0;
};

// The downloads run in three stages, each taking the batches in download
// order so that the file and the rows keep that order: the downloads; the
// parse and the append to the INBOX's file, without a sync; and the commit
// of every appended batch that waits, one sync and then their rows and
// their history, their index documents handed to the index. Each stage
// goes on with its next batch while the later ones work on theirs, so a
// slow sync holds up the commits and not the downloads, and the slower the
// sync the more batches it puts on disk at once. At most one downloaded
// batch waits for the appends, and the bytes of the batches not yet in the
// file count towards the batch being downloaded, so memory stays flat; an
// appended batch holds its rows alone. This is what the stages share.
struct Stages {
    Stages(const asio::any_io_executor& executor, const std::filesystem::path& inbox_file)
        : to_append(executor, 1), to_commit(executor, kCommitTogether), appender(inbox_file) {}

    Handoff<RetrievedBatch> to_append;
    Handoff<AppendedBatch> to_commit;
    mbox::GroupAppender appender;
    // Bytes of the batches handed to the appends and not yet in the file.
    size_t unappended_bytes = 0;
    SpareRooms spares;
    // The INBOX is marked as waiting for the index before its first row.
    std::unique_ptr<search::CatchUp::Mailbox> index;
};

runtime::Task<void> append_stage(Check& check, Stages& stages) {
    std::vector<RetrievedBatch> taken;
    while (co_await stages.to_append.take(taken)) {
        bool going = true;
        for (RetrievedBatch& batch : taken) {
            auto work = [&] {
                runtime::AsBatchWork batch_work;
                return append_downloaded(check.state, check.account_id, check.checked, check.filtering,
                                         stages.appender, batch.messages, stages.spares);
            };
            auto done = co_await runtime::spawn_blocking(std::move(work));
            stages.unappended_bytes -= batch.bytes;
            if (!done.ok()) {
                check.store_failure = std::move(done).error();
                stages.to_append.stop();
                going = false;
                break;
            }
            const bool handed = co_await stages.to_commit.put(*done);
            if (!handed) {
                going = false;
                break;
            }
        }
        if (!going) break;
    }
    stages.to_commit.finish();
}

runtime::Task<void> commit_stage(Check& check, Stages& stages) {
    Stored& stored = check.stored;
    std::vector<AppendedBatch> batches;
    while (co_await stages.to_commit.take(batches)) {
        auto work = [&] {
            runtime::AsBatchWork batch_work;
            return commit_appended(check.account_id, check.checked_text, stages.appender, batches,
                                   stages.index.get());
        };
        Stored kept = co_await runtime::spawn_blocking(std::move(work));
        if (kept.count != 0) {
            stored.latest_from = kept.latest_from;
            stored.latest_subject = kept.latest_subject;
        }
        stored.count += kept.count;
        stored.uidls.insert(stored.uidls.end(), kept.uidls.begin(), kept.uidls.end());
        // The filters run once over the whole check, so that their limits
        // hold for the check and not for each batch.
        std::move(kept.candidates.begin(), kept.candidates.end(), std::back_inserter(stored.candidates));
    }
}

// What the Server Options rules decide for a new message on its headers;
// none when no rule decides or its headers could not be read.
runtime::Task<std::optional<filters::ServerOption>> decide_on_headers(Check& check, uint32_t number,
                                                                      const std::string& uidl) {
    std::optional<std::string> headers;
    std::string refused;
    {
        auto top = co_await check.session->top(number, 0);
        if (top.ok())
            headers = std::move(*top);
        else
            refused = logging::redact_protocol_error(top.error());
    }
    if (!headers) {
        LW_WARN("Could not read headers for POP message {} ({}); Server Options rules cannot apply to it", uidl,
                refused);
        co_return std::nullopt;
    }
    co_return filters::server_option(check.option_rules,
                                     filters::fields_of_headers(filters::parse_raw_headers(*headers)));
}

// RETR of the listing's entry `i`, into a spent room when one fits.
// Pipelined, this message's RETR went out ahead unless it is the first
// (`sent_ahead` names the entry whose RETR went out ahead of its turn),
// and the next one's goes now.
runtime::Task<Result<std::string>> retrieve(Check& check, Stages& stages, size_t i,
                                            std::optional<size_t>& sent_ahead) {
    Pop3Session& session = *check.session;
    const uint32_t number = check.listing[i].first;
    // 0 tells the session that no size is known: a message listed as empty
    // is held to the bound of one of a single octet.
    const auto size = check.sizes.find(number);
    const size_t expected = size != check.sizes.end() ? size_t(std::max<uint64_t>(size->second, 1)) : 0;
    std::string room = stages.spares.take(session.room_for(expected));
    if (!check.pipelined) co_return co_await session.retr(number, expected, std::move(room));
    Result<void> sent = ok();
    if (sent_ahead != i) sent = co_await session.send_retr(number);
    std::optional<size_t> next;
    for (size_t j = i + 1; j < check.listing.size() && !next; ++j)
        if (check.wanted(j)) next = j;
    if (sent.ok() && next) sent = co_await session.send_retr(check.listing[*next].first);
    sent_ahead = next;
    if (!sent.ok()) co_return std::move(sent).error();
    co_return co_await session.read_retrieved(expected, std::move(room), next.has_value());
}

// Downloads the listing's new messages in batches, each handed to the
// appends once full, until nothing more can be downloaded or a batch could
// not be stored.
runtime::Task<void> download_stage(Check& check, Stages& stages) {
    RetrievedBatch batch;
    std::optional<size_t> sent_ahead;
    const Listing& listing = check.listing;
    for (size_t i = 0; i < listing.size() && !stages.to_append.stopped(); ++i) {
        const uint32_t number = listing[i].first;
        const std::string uidl = listing[i].second;
        if (check.history.count(uidl)) continue;
        std::optional<filters::ServerOption> decision;
        if (!check.option_rules.empty()) decision = co_await decide_on_headers(check, number, uidl);
        if (decision == filters::ServerOption::Leave) {
            ++check.left;
            continue;
        }
        if (decision == filters::ServerOption::Delete) {
            check.filter_deletes.emplace_back(number, uidl);
            continue;
        }
        if (decision != filters::ServerOption::Fetch && check.over_limit(number)) {
            ++check.skipped;
            continue;
        }
        std::optional<std::string> bytes;
        std::string failure;
        {
            Result<std::string> got = co_await retrieve(check, stages, i, sent_ahead);
            if (got.ok())
                bytes = std::move(*got);
            else
                failure = logging::redact_protocol_error(got.error());
        }
        if (bytes) {
            ++check.uid;
            ++check.downloaded;
            // The memory it holds, which may be more than its bytes.
            batch.bytes += bytes->capacity();
            batch.messages.push_back(Downloaded{uidl, std::move(*bytes), check.uid});
            if (batch.messages.size() >= kBatchMessages || batch.bytes + stages.unappended_bytes >= kBatchBytes) {
                stages.unappended_bytes += batch.bytes;
                const bool handed = co_await stages.to_append.put(batch);
                batch = RetrievedBatch();
                if (!handed) break;
            }
            continue;
        }
        LW_WARN("Could not download POP message {}: {}", uidl, failure);
        check.note_failure(failure);
        if (!check.session->usable()) {
            // Nothing more can be asked on this connection: what is left
            // waits for the next check.
            uint32_t waiting = 0;
            for (size_t j = i + 1; j < listing.size(); ++j)
                if (check.wanted(j)) ++waiting;
            if (waiting != 0) {
                LW_WARN("The POP3 connection was lost; {} more message(s) wait for the next check", waiting);
                check.not_downloaded += waiting;
            }
            break;
        }
    }
    if (!batch.messages.empty() && !stages.to_append.stopped()) {
        stages.unappended_bytes += batch.bytes;
        (void)co_await stages.to_append.put(batch);
    }
    stages.to_append.finish();
}

// Downloads and stores the new mail.
runtime::Task<void> download_new_mail(Check& check) {
    check.checked = time::now();
    check.checked_text = time::rfc3339(check.checked);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    Stages stages(executor, check.storage.mbox_path(check.account_id + ":INBOX"));
    if (check.state.catch_up && check.new_messages != 0)
        stages.index = check.state.catch_up->follow(check.account_id, check.account_id + ":INBOX");
    {
        using namespace asio::experimental::awaitable_operators;
        co_await (download_stage(check, stages) && append_stage(check, stages) && commit_stage(check, stages));
    }
    // Hands over the commit after which the INBOX's mark goes.
    stages.index.reset();
}

// Runs the incoming filters over what was stored and fills in the summary.
runtime::Task<void> sum_up(Check& check) {
    Stored& stored = check.stored;
    if (check.skipped != 0)
        LW_INFO("Skipped {} message(s) over {} KB; they stay on the server and are reconsidered next check",
                check.skipped, check.options.skip_over_kb);
    if (check.left != 0) LW_INFO("A filter left {} message(s) on the server undownloaded", check.left);

    if (check.first_check && stored.count != 0)
        LW_INFO("First check of {}: {} message(s) already on the server are not filtered", check.account_id,
                stored.count);
    if (!check.first_check && !stored.candidates.empty()) {
        std::vector<StoredCandidate> candidates = std::move(stored.candidates);
        stored.candidates.clear();
        co_await hand_to_filters(check.state, check.account, check.account_id, std::move(candidates), stored);
    }
    NewMailSummary& summary = check.summary;
    summary.count = stored.relocated >= stored.count ? 0 : stored.count - stored.relocated;
    for (auto& effect : stored.effects)
        if (std::find(summary.effects.begin(), summary.effects.end(), effect) == summary.effects.end())
            summary.effects.push_back(std::move(effect));
    summary.unreadable_messages = check.not_downloaded;
    if (stored.count > 0) {
        summary.latest_from = stored.latest_from;
        summary.latest_subject = stored.latest_subject;
    }
}

// The deletions the filters and the account's options ask for, then QUIT.
runtime::Task<void> tidy_up_server(Check& check) {
    Pop3Session& session = *check.session;
    std::unordered_map<std::string, uint32_t> numbers;
    for (const auto& entry : check.listing) numbers[entry.second] = entry.first;
    // Never downloaded, so they get no history row.
    for (const auto& [number, uidl] : check.filter_deletes) {
        std::optional<std::string> refused;
        {
            auto deleted = co_await session.dele(number);
            if (!deleted.ok()) refused = logging::redact_protocol_error(deleted.error());
        }
        if (refused)
            LW_WARN("Could not delete {} from the server: {}", uidl, *refused);
        else
            LW_INFO("A filter deleted {} from the server unread", uidl);
    }
    co_await delete_from_server(session, check.state, check.account_id,
                                to_delete(check.options, check.stored.uidls, check.history, numbers));

    std::optional<std::string> unclean;
    {
        auto quit = co_await session.quit();
        if (!quit.ok()) unclean = quit.error().full();
    }
    if (unclean) LW_WARN("POP3 session did not close cleanly: {}", *unclean);
}

// The account's mailbox list, and for a first check that it completed.
Result<void> record_the_check(Check& check) {
    if (auto saved = mailboxes::save_pop_mailboxes(check.storage, check.account_id); !saved.ok()) return saved.error();
    if (check.first_check) {
        check.checked_state.last_sync = check.checked_text;
        check.checked_state.message_count = int64_t(check.listing.size());
        auto database = check.storage.open_database(check.account_id);
        auto written = database.ok() ? database->write_sync_state(check.checked_state) : Result<void>(database.error());
        if (!written.ok())
            LW_WARN("Could not record the first check of {}; the next check filters no message either: {}",
                    check.account_id, written.error().full());
    }
    return ok();
}

}  // namespace

runtime::Task<Result<NewMailSummary>> sync_pop_account(SyncServices& state, std::string account_id,
                                                       storage::config::AccountConfig account) {
    storage::StorageManager& storage = state.storage;
    {
        LW_CO_TRY_VOID(files::make_private_folder(storage.mailbox_dir(account_id)));
        LW_CO_TRY_VOID(files::make_private_folder(storage.account_dir(account_id) / "attachments"));
    }
    Check check(state, account_id, account);
    LW_CO_TRY_VOID(read_history(check));
    {
        auto opened = co_await open_and_list(check);
        if (!opened.ok()) co_return std::move(opened).error();
    }
    plan_downloads(check);
    co_await learn_sizes(check);
    co_await download_new_mail(check);
    if (check.store_failure) co_return std::move(*check.store_failure);
    co_await sum_up(check);
    if (check.session->usable()) co_await tidy_up_server(check);
    check.session.reset();
    LW_CO_TRY_VOID(record_the_check(check));
    LW_INFO("POP sync for {}: {} on the server, {} newly downloaded", account_id, check.listing.size(),
            check.downloaded);
    co_return std::move(check.summary);
}

}  // namespace lw::sync::pop
