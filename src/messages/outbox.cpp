/*
 * Holds messages waiting to be sent in a JSON file in the data folder and sends them when they are
 * due, on request or from the composer. Each command takes one process-wide lock, loads the list,
 * changes it in memory and writes the whole list back. A send writes a start mark first and takes
 * the entry out once the server has accepted it, so that a crash in between leaves a trace. Before
 * a flush sends anything, the records of earlier sends are matched against the list, so that a
 * message already sent does not go out again.
 */
#include "messages/outbox.hpp"
#include "json_text.hpp"
#include "storage/config/record_form.hpp"

#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "duplicate_keys.hpp"
#include "email/imap/pool.hpp"
#include "files.hpp"
#include "messages/attachment_folder.hpp"
#include "mailboxes/special.hpp"
#include "messages/after_send.hpp"
#include "messages/send.hpp"
#include "messages/sent_copies.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <mutex>
#include <set>
#include <system_error>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::messages::outbox {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::queue";
constexpr std::string_view kFileName = "queue.json";
// Besides being shown to the user, this text is compared with an entry's last error in
// flush_queue, to tell an entry already held from one newly found.
constexpr std::string_view kInterrupted =
    "Sending was interrupted, so this message may already have gone out. Send it again if it did not arrive.";

// ------------------------------------------------------------------ file

Error type_error(const Json& found, std::string_view expected, std::string_view key) {
    return Error::format("invalid type: {}, expected {} at `{}`", found.is_null() ? "null" : found.type_name(),
                         expected, key);
}

// Null and text are the two accepted forms. A key missing from the entry does not get here, and
// its field stays empty just as for null.
Result<std::optional<std::string>> optional_text(const Json& v, std::string_view key) {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return type_error(v, "a string or null", key);
    return std::optional<std::string>(v.get<std::string>());
}

// The order matters: an entry written as a list is matched to these keys by position, and the
// first three are the required ones. A new key belongs at the end, or older lists would be read
// into the wrong fields.
constexpr std::string_view kEntryKeys[] = {"id", "draft", "queuedAt", "lastError", "sendAfter", "sendStarted"};

Result<QueuedMessage> read_entry(const Json& given, size_t index) {
    const std::string at = fmt::format("[{}]", index);
    // An entry may be written as the list of its values in key order.
    Json v = given;
    if (given.is_array()) {
        // Three values fill id, draft and queuedAt and leave the rest empty; six fill all of them.
        // The list is then turned into an object, so both forms go through the same checks below.
        if (given.size() < 3 || given.size() > std::size(kEntryKeys))
            return Error::format("invalid length {}, expected struct QueuedMessage with 3 to {} elements at `{}`",
                                 given.size(), std::size(kEntryKeys), at);
        v = Json::object();
        for (size_t i = 0; i < given.size(); ++i) v[std::string(kEntryKeys[i])] = given[i];
    }
    if (!v.is_object()) return type_error(v, "struct QueuedMessage", at);
    QueuedMessage entry;
    // A key that matches none of the names is passed over without an error, so it is lost at the
    // next write of the file.
    for (const auto& [key, value] : v.items()) {
        const std::string path = at + "." + key;
        if (key == "id") {
            if (!value.is_string()) return type_error(value, "a string", path);
            entry.id = value.get<std::string>();
        } else if (key == "draft") {
            auto draft = read_stored_draft(value);
            if (!draft.ok()) return Error::format("{} in the draft of entry {}", draft.error().full(), index);
            entry.draft = std::move(*draft);
        } else if (key == "queuedAt") {
            if (!value.is_string()) return type_error(value, "a string", path);
            entry.queued_at = value.get<std::string>();
        } else if (key == "lastError") {
            LW_TRY(entry.last_error, optional_text(value, path));
        } else if (key == "sendAfter") {
            LW_TRY(entry.send_after, optional_text(value, path));
        } else if (key == "sendStarted") {
            LW_TRY(entry.send_started, optional_text(value, path));
        }
    }
    for (std::string_view key : {"id", "draft", "queuedAt"})
        if (!v.contains(key)) return Error::format("missing field `{}`", key);
    return entry;
}

// Ids sent in this process whose removal from the file failed to be
// written: left out of every read until a write succeeds.
Guarded<std::set<std::string>>& sent_unrecorded() {
    static Guarded<std::set<std::string>> ids;
    return ids;
}

Result<void> save(const std::filesystem::path& folder, const std::vector<QueuedMessage>& entries) {
    // The entries passed in must come from load() under the outbox lock. Clearing the set below is
    // right only because load() has already taken those ids out of the list; with a list read any
    // other way, a sent message could come back.
    LW_TRY_VOID(write_queue(folder, entries));
    // What was left out at the read is now out of the file too.
    if (auto sent = sent_unrecorded().lock(); sent.ok()) (*sent)->clear();
    return {};
}

// The outbox as the file holds it, less what this process sent without
// managing to record it (which it tries to record again now).
Result<std::vector<QueuedMessage>> load(const std::filesystem::path& folder) {
    LW_TRY(auto entries, read_queue(folder));
    size_t dropped = 0;
    {
        // The inner scope releases this lock before save() below, which locks the same set.
        LW_TRY(auto sent, sent_unrecorded().lock());
        if (!sent->empty())
            dropped = std::erase_if(entries, [&](const QueuedMessage& e) { return sent->contains(e.id); });
    }
    // The result can be ignored: if this write fails the ids stay in the set, and the next load
    // leaves the entries out again.
    if (dropped != 0) (void)save(folder, entries);
    return entries;
}

// ------------------------------------------------------------------ lock

email::imap::AsyncLock& outbox_lock() {
    // A lock for coroutines, held across co_await for as long as a whole flush. Everything that
    // reads the file to change it takes it first, so two commands cannot each write back a list
    // without the other's change.
    static email::imap::AsyncLock lock;
    return lock;
}

// Declared directly after the lock has been awaited, so that each later co_return, error returns
// included, releases it. Declared earlier, it could unlock a lock that was not yet held.
struct Unlock {
    ~Unlock() { outbox_lock().unlock(); }
};

// ------------------------------------------------------------------ time

std::mutex clock_mutex;
// Empty means the system clock. Reads and writes both go through clock_mutex.
std::function<Instant()> test_clock;

// Reads exactly n digits from position at. The length is checked first, so a short text gives
// false instead of a read past its end. On failure out may hold a partial number and must not be
// used.
bool digits(std::string_view text, size_t at, size_t n, int& out) {
    if (at + n > text.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

std::string written(const SendTime& t) {
    using namespace std::chrono;
    // The instant is UTC and the text shows local time: 08:00 UTC with an offset of 120 minutes is
    // written as 10:00:00 followed by +02:00. parse_send_time undoes this shift.
    const auto local = t.instant + minutes(t.offset_minutes);
    // Rounds down rather than toward zero, so the time of day left over is not negative even for
    // an instant before the epoch.
    const auto day = floor<days>(local);
    const year_month_day ymd(day);
    const hh_mm_ss<nanoseconds> clock(local - day);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                  unsigned(ymd.day()), clock.hours().count(), clock.minutes().count(),
                                  clock.seconds().count());
    // The fraction takes the shortest of three widths that loses nothing: 500000000 ns becomes
    // ".500", 1500000 ns becomes ".001500", and a value with odd nanoseconds gets nine digits. A
    // whole second gets no fraction.
    const int64_t fraction = clock.subseconds().count();
    if (fraction % 1000000 == 0 && fraction != 0) out += fmt::format(".{:03}", fraction / 1000000);
    else if (fraction % 1000 == 0 && fraction != 0) out += fmt::format(".{:06}", fraction / 1000);
    else if (fraction != 0) out += fmt::format(".{:09}", fraction);
    // The sign is written separately because dividing a negative offset would put a minus on both
    // parts. For -90 the parts are 1 and 30, written "-01:30".
    const int offset = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
    out += fmt::format("{}{:02}:{:02}", t.offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
    return out;
}

}  // namespace

// ------------------------------------------------------------------ JSON

Json to_json(const QueuedMessage& e) { return storage::config::json_with_nulls(e); }

Result<std::vector<QueuedMessage>> parse_queue(std::string_view text) {
    // Looked for in the raw text, because a parsed object holds one value per key and the
    // repetition could no longer be seen.
    if (auto twice = ipc::first_duplicate_key(text)) return Error::format("duplicate field `{}`", twice->back());
    Json parsed;
    try {
        parsed = Json::parse(text);
    } catch (const Json::parse_error& e) {
        return Error(e.what());
    }
    if (!parsed.is_array()) return type_error(parsed, "a sequence", "");
    std::vector<QueuedMessage> out;
    for (size_t i = 0; i < parsed.size(); ++i) {
        // One bad entry fails the whole list. Skipping it instead would drop that message for good
        // at the next write.
        LW_TRY(auto entry, read_entry(parsed[i], i));
        out.push_back(std::move(entry));
    }
    return out;
}

std::string queue_text(const std::vector<QueuedMessage>& entries) {
    Json list = Json::array();
    for (const QueuedMessage& e : entries) list.push_back(to_json(e));
    return json_text(list, 2);
}

Result<std::vector<QueuedMessage>> read_queue(const std::filesystem::path& folder) {
    const auto path = folder / kFileName;
    std::error_code ec;
    // Looks at the link itself and not its target, so a link that points nowhere still counts as
    // present. It then fails to be read and is moved aside like a damaged file, instead of passing
    // for an empty outbox.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::vector<QueuedMessage>();
    auto text = files::read_file(path);
    Result<std::vector<QueuedMessage>> entries =
        text.ok() ? parse_queue(*text) : Result<std::vector<QueuedMessage>>(text.error());
    if (entries.ok()) return entries;
    // Kept aside, never read as empty and overwritten by the next write.
    auto aside = folder / fmt::format("{}.bad-{:%Y%m%dT%H%M%SZ}", kFileName,
                                      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    // Two bad files within the same second would get the same name, and a rename can replace what
    // is there. The second is given "-2", the third "-3".
    for (int n = 2; std::filesystem::exists(aside, ec); ++n)
        aside = folder / fmt::format("{}.bad-{:%Y%m%dT%H%M%SZ}-{}", kFileName,
                                     std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), n);
    const std::string what = text.ok() ? "parse" : "read";
    std::filesystem::rename(path, aside, ec);
    if (ec) {
        LW_ERROR("Failed to {} queue.json: {}; it could not be moved aside either: {}", what,
                 entries.error().full(), ec.message());
        // An error and not an empty list: the damaged file is still in place, and a caller that
        // went on would write over it.
        return Error::format("The outbox file {} cannot be read and could not be moved aside: {}", path.string(),
                             ec.message());
    }
    LW_ERROR("Failed to {} queue.json: {}; it was kept as {} and the outbox starts empty", what,
             entries.error().full(), aside.filename().string());
    return std::vector<QueuedMessage>();
}

Result<void> write_queue(const std::filesystem::path& folder, const std::vector<QueuedMessage>& entries) {
    return files::write_atomic(folder / kFileName, queue_text(entries));
}

// ------------------------------------------------------------------ send times

Result<SendTime> parse_send_time(std::string_view text) {
    using namespace std::chrono;
    // The first 19 characters have fixed places: year at 0, month at 5, day at 8, the separator at
    // 10, hour at 11, minute at 14 and second at 17. Each separator is indexed only after a length
    // check, so the order of the conditions matters.
    int y, mo, d, h, mi, s;
    if (!digits(text, 0, 4, y) || text.size() < 5 || text[4] != '-' || !digits(text, 5, 2, mo) || text.size() < 8 ||
        text[7] != '-' || !digits(text, 8, 2, d))
        return Error("expected a date as YYYY-MM-DD");
    if (text.size() < 11 || (text[10] != 'T' && text[10] != 't' && text[10] != ' '))
        return Error("expected \"T\" between the date and the time");
    if (!digits(text, 11, 2, h) || text.size() < 14 || text[13] != ':' || !digits(text, 14, 2, mi) ||
        text.size() < 17 || text[16] != ':' || !digits(text, 17, 2, s))
        return Error("expected a time as hh:mm:ss");
    const year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
    // The digits alone let through dates such as 30 February; the calendar check refuses them.
    if (!ymd.ok()) return Error("no such date");
    if (h > 23 || mi > 59 || s > 59) return Error("no such time of day");
    size_t at = 19;
    int64_t fraction = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        // Each digit is worth a tenth of the one before it, in nanoseconds: ".25" is 2 * 100000000
        // + 5 * 10000000 = 250000000. After nine digits the scale is 0, so further ones are
        // accepted but add nothing.
        int64_t scale = 100000000;
        const size_t start = at;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
        }
        if (at == start) return Error("expected digits after the decimal point");
    }
    int offset = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh, om;
        if (!digits(text, at + 1, 2, oh) || text.size() < at + 4 || text[at + 3] != ':' || !digits(text, at + 4, 2, om) ||
            oh > 23 || om > 59)
            return Error("expected an offset as +hh:mm");
        // The sign covers hours and minutes together: "-01:30" is -(60 + 30) = -90.
        offset = (oh * 60 + om) * (text[at] == '-' ? -1 : 1);
        // Steps over the sign, two digits, the colon and two digits, so that the check below sees
        // whatever follows.
        at += 6;
    } else {
        return Error("expected an offset (\"Z\" or +hh:mm)");
    }
    if (at != text.size()) return Error("unexpected text after the offset");
    const Instant local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(fraction);
    // Local time less the offset gives UTC: 10:00 at +02:00 is 08:00. The offset is kept beside it
    // so the time can be written back in the zone the user chose.
    return SendTime{local - minutes(offset), offset};
}

// An entry without a time can go at once, and one whose time equals now is due. A time that cannot
// be read also counts as due, since waiting for it would have no end.
bool is_due(const std::optional<std::string>& send_after, Instant now) {
    if (!send_after) return true;
    auto parsed = parse_send_time(*send_after);
    if (!parsed.ok()) {
        LW_WARN("Ignoring an unreadable scheduled send time: {}", *send_after);
        return true;
    }
    return parsed->instant <= now;
}

// Blank text means no schedule. Unlike is_due, this reports an unreadable time, because the user
// is still there to correct it; what passes is rewritten in the single form written() produces.
Result<std::optional<std::string>> normalize_send_after(const std::optional<std::string>& value) {
    if (!value) return std::optional<std::string>();
    const std::string_view trimmed = utf8::trim(*value);
    if (trimmed.empty()) return std::optional<std::string>();
    auto parsed = parse_send_time(trimmed);
    if (!parsed.ok()) return Error::format("Could not read the send time \"{}\": {}", trimmed, parsed.error().full());
    return std::optional<std::string>(written(*parsed));
}

Instant now() {
    {
        std::lock_guard lock(clock_mutex);
        // The test clock runs with clock_mutex held, so it must not itself call now() or
        // set_clock_for_tests.
        if (test_clock) return test_clock();
    }
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void set_clock_for_tests(std::function<Instant()> clock) {
    std::lock_guard lock(clock_mutex);
    test_clock = std::move(clock);
}

void announce_queue_changed(AppHandle& app) { emit_event(app, kQueueChanged, nullptr); }

runtime::Task<void> sweep_unqueued_forwards(std::shared_ptr<MailServices> state) {
    // Held until the sweep is done, so that no message can be queued between reading the list and
    // deleting folders, which could take away the files of the new entry.
    co_await outbox_lock().lock();
    Unlock unlock;
    auto sweep = [&] {
        std::vector<std::filesystem::path> kept;
        // Uses read_queue and not load(), so nothing is written here and the files of an entry
        // that load() would leave out are still kept.
        if (auto entries = read_queue(state->storage.data_folder()); entries.ok()) {
            for (const auto& entry : *entries)
                for (const auto& attachment : entry.draft.attachments.value_or(std::vector<AttachmentInput>{}))
                    kept.emplace_back(attachment.path);
        } else {
            return;  // what the outbox needs is not known: nothing goes
        }
        sweep_forwarded_folders(state->storage, kept);
    };
    co_await runtime::spawn_blocking(sweep);
}

// ------------------------------------------------------------------ commands

namespace {

bool has_recipients(const DraftInput& draft) { return !draft.to.empty() || !draft.cc.empty() || !draft.bcc.empty(); }

std::string queued_now() { return time::rfc3339_exact(time::now()); }

// A message is queued for an account that is there ("Unknown account: <id>").
runtime::Task<Result<void>> of_an_account(MailServices& state, std::string account_id) {
    // Loading an account is blocking work, so it runs off the coroutine's thread. The references
    // the lambda captures stay valid because this coroutine waits for it.
    auto known = co_await runtime::spawn_blocking([&] { return state.storage.load_account(account_id); });
    if (!known.ok()) co_return std::move(known).error();
    co_return Result<void>();
}

}  // namespace

runtime::Task<Result<QueuedMessage>> queue_message(AppHandle& app, MailServices& state, DraftInput draft,
                                                   std::optional<std::string> send_after) {
    if (!has_recipients(draft)) co_return Error("No recipients specified");
    LW_CO_TRY_VOID(co_await of_an_account(state, draft.account_id));
    // The checks come before the lock: a flush can hold it through several network sends, and a
    // request that is refused anyway need not wait for that.
    LW_CO_TRY(auto when, normalize_send_after(send_after));
    co_await outbox_lock().lock();
    Unlock unlock;
    const auto& folder = state.storage.data_folder();
    LW_CO_TRY(auto entries, load(folder));
    // Every queued draft has an id, which its composer keeps when it saves
    // it: a send of the draft, wherever it starts, is matched to this entry.
    if (!draft.id || utf8::trim(*draft.id).empty()) draft.id = new_uuid_v4();
    // The entry's id is separate from its draft's. The first names the place in the outbox, the
    // second follows the draft through the composer, and finish_recorded_sends matches by either.
    QueuedMessage entry{new_uuid_v4(), std::move(draft), queued_now(), std::nullopt, std::move(when), std::nullopt};
    entries.push_back(entry);
    LW_CO_TRY_VOID(save(folder, entries));
    LW_INFO("Queued message {}", entry.id);
    announce_queue_changed(app);
    co_return entry;
}

runtime::Task<Result<std::vector<QueuedMessage>>> get_queued_messages(MailServices& state) {
    // Even this read needs the lock, since load() may rewrite the file. A list requested during a
    // flush therefore arrives after it.
    co_await outbox_lock().lock();
    Unlock unlock;
    co_return load(state.storage.data_folder());
}

runtime::Task<Result<QueuedMessage>> update_queued_message(AppHandle& app, MailServices& state, std::string id,
                                                           DraftInput draft, std::optional<std::string> send_after) {
    if (!has_recipients(draft)) co_return Error("No recipients specified");
    LW_CO_TRY_VOID(co_await of_an_account(state, draft.account_id));
    LW_CO_TRY(auto when, normalize_send_after(send_after));
    co_await outbox_lock().lock();
    Unlock unlock;
    const auto& folder = state.storage.data_folder();
    LW_CO_TRY(auto entries, load(folder));
    auto it = std::find_if(entries.begin(), entries.end(), [&](const QueuedMessage& e) { return e.id == id; });
    if (it == entries.end()) co_return Error("Queued message not found");
    // An edited draft that comes without an id takes over the queued one. With a new id, the
    // record of an earlier send of the same draft would no longer match this entry.
    if (!draft.id || utf8::trim(*draft.id).empty()) draft.id = it->draft.id ? it->draft.id : new_uuid_v4();
    it->draft = std::move(draft);
    it->send_after = std::move(when);
    it->queued_at = queued_now();
    it->last_error.reset();
    // Lets an entry held after an interrupted send go out again: Due and ScheduledAndDue pass over
    // entries whose start mark is set. The user has looked at the message, so the old error goes
    // too.
    it->send_started.reset();
    QueuedMessage changed = *it;
    LW_CO_TRY_VOID(save(folder, entries));
    LW_INFO("Updated queued message {}", id);
    announce_queue_changed(app);
    co_return changed;
}

runtime::Task<Result<void>> remove_queued_message(AppHandle& app, MailServices& state, std::string id) {
    co_await outbox_lock().lock();
    Unlock unlock;
    const auto& folder = state.storage.data_folder();
    LW_CO_TRY(auto entries, load(folder));
    // The removed entries are kept because their attachment lists are needed after the file has
    // been written.
    std::vector<QueuedMessage> removed;
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->id != id) {
            ++it;
            continue;
        }
        removed.push_back(std::move(*it));
        it = entries.erase(it);
    }
    if (removed.empty()) co_return Error("Queued message not found");
    // Written before any attachment is deleted. If the write fails, the entry is still in the
    // outbox and still needs its files.
    LW_CO_TRY_VOID(save(folder, entries));
    // A forward discarded from the outbox takes its copies of the original's attachments along.
    for (const auto& entry : removed) remove_forwarded_files(state.storage, entry.draft.attachments);
    announce_queue_changed(app);
    co_return Result<void>{};
}

namespace {

// Does what a recorded send left undone (its copies, its mark), then keeps
// its record while work or an outbox entry of its draft is left.
runtime::Task<void> finish_recorded_work(AppHandle& app, std::shared_ptr<MailServices> state,
                                         sent_copies::SentRecord record, bool entry_left) {
    const std::filesystem::path folder = state->storage.data_folder();
    if (record.work_left()) {
        auto account = co_await runtime::spawn_blocking(
            [&] { return mailboxes::load_account(state->storage, record.account_id); });
        auto message = co_await runtime::spawn_blocking([&] { return sent_copies::message_of(folder, record); });
        if (!account.ok() || !message.ok()) {
            LW_WARN("The copy of a message sent on {} cannot be filed: {}", record.accepted_at,
                    account.ok() ? message.error().full() : account.error().full());
            // Without the account or the stored message the work cannot be done. Marking all of it
            // as done lets the record go, instead of trying again at each later pass.
            record.sent_copy_filed = record.copies_filed = record.source_marked = true;
        } else {
            ++record.attempts;
            LW_INFO("Finishing the work after a message sent on {} (attempt {})", record.accepted_at, record.attempts);
            AfterSend after{std::move(*account), std::move(*message), record.copy_targets, record.draft};
            // Asks just for the steps an earlier attempt left open. The results are copied back
            // into the record below, so a partial success is not repeated.
            after.file_sent_copy = !record.sent_copy_filed;
            after.file_filter_copies = !record.copies_filed;
            after.mark_source = !record.source_marked;
            after.look_before_filing = true;
            const AfterSendDone done = co_await after_sending_steps(app, state, std::move(after));
            record.sent_copy_filed = done.sent_copy;
            record.copies_filed = done.filter_copies;
            record.source_marked = done.source_mark;
            // The limit ends work that keeps failing: after the last attempt the open steps are
            // marked done, so the record no longer asks for them.
            if (record.work_left() && record.attempts >= sent_copies::kMostAttempts) {
                LW_ERROR("Gave up filing the copies of a message sent on {} after {} attempts", record.accepted_at,
                         record.attempts);
                record.sent_copy_filed = record.copies_filed = record.source_marked = true;
            }
        }
    }
    co_await runtime::spawn_blocking([&] {
        // The record outlives its work while an entry of the same draft remains, because it is the
        // evidence that this entry was sent. Removing it sooner would let a later run send the
        // message again.
        if (record.work_left() || entry_left) {
            if (auto saved = sent_copies::save(folder, record); !saved.ok())
                LW_WARN("Could not update the record of a sent message: {}", saved.error().full());
        } else {
            sent_copies::remove(folder, record);
        }
    });
}

// What earlier sends left behind. An outbox entry a recorded send stands
// for (by its id, or by its draft's) was sent: one of an earlier run leaves
// the outbox; one of this run (a composer that sent the same draft, not the
// entry) is only left out (its id is returned), and leaves with the next
// run. Then each send's remaining work is done. Called with the outbox lock
// held.
runtime::Task<std::set<std::string>> finish_recorded_sends(AppHandle& app, std::shared_ptr<MailServices> state,
                                                           std::vector<QueuedMessage>& entries, bool& changed) {
    const std::filesystem::path folder = state->storage.data_folder();
    auto records = co_await runtime::spawn_blocking([&] { return sent_copies::load_all(folder); });
    std::set<std::string> sent_here;
    for (sent_copies::SentRecord& record : records) {
        auto stands_for = [&](const QueuedMessage& e) {
            // The record's draft id must be present before it is compared: two missing ids compare
            // as equal, and a record without one would match every entry whose draft has none.
            return (record.outbox_entry && e.id == *record.outbox_entry) || (record.draft.id && e.draft.id == record.draft.id);
        };
        bool entry_left = false;
        if (record.run != sent_copies::this_run()) {
            // The erase runs for each record even when changed is already true, because |= does
            // not short-circuit as || would.
            changed |= std::erase_if(entries, [&](const QueuedMessage& e) {
                           if (!stands_for(e)) return false;
                           LW_WARN("Queued message {} was sent before the program stopped; it leaves the outbox", e.id);
                           return true;
                       }) > 0;
        } else {
            for (const QueuedMessage& e : entries)
                if (stands_for(e)) {
                    sent_here.insert(e.id);
                    entry_left = true;
                }
        }
        co_await finish_recorded_work(app, state, std::move(record), entry_left);
    }
    co_return sent_here;
}

// Sends entries[i] as the outbox does: its `sendStarted` is written before
// the connection is made, and it leaves the file the moment the server has
// accepted it and the send is recorded under its id. Success: the entry is
// gone from `entries`. Failure: it stays, as it was but for `sendStarted`.
// Called with the outbox lock held.
runtime::Task<Result<void>> send_entry(AppHandle& app, std::shared_ptr<MailServices> state,
                                       const std::filesystem::path& folder, std::vector<QueuedMessage>& entries,
                                       size_t i) {
    // Copied, because the accepted callback erases entries[i] while the id is still needed for the
    // log and for sent_unrecorded.
    const std::string entry_id = entries[i].id;
    bool accepted = false;
    SendOptions options;
    options.outbox_entry = entry_id;
    options.submitting = [&, i]() -> Result<void> {
        entries[i].send_started = time::rfc3339_exact(time::now());
        // Without a saved mark, a crash during the send would look like a message not yet tried. A
        // failed write is therefore returned as an error, and the mark is taken back in memory.
        if (auto saved = save(folder, entries); !saved.ok()) {
            entries[i].send_started.reset();
            return Error::format("Could not note the send in the outbox: {}", saved.error().full());
        }
        return {};
    };
    options.accepted = [&, i] {
        accepted = true;
        // From here on, index i names the entry that followed, or the end of the list, so nothing
        // after acceptance may use entries[i] for this message.
        entries.erase(entries.begin() + ptrdiff_t(i));
        if (auto saved = save(folder, entries); !saved.ok()) {
            LW_ERROR("Could not take sent message {} out of the outbox: {}", entry_id, saved.error().full());
            // The file still lists a message that has gone out. Remembering its id makes load()
            // leave it out for the rest of this process.
            if (auto sent = sent_unrecorded().lock(); sent.ok()) (*sent)->insert(entry_id);
        }
    };
    auto outcome = co_await send_draft(app, state, entries[i].draft, std::move(options));
    // Acceptance outweighs the outcome: an error from a step after the server took the message
    // must not leave it queued, or it would be sent twice. When the send succeeds without the
    // callback having run, the entry is erased here, so success means the same to the callers
    // either way.
    if (accepted || outcome.ok()) {
        if (!accepted) entries.erase(entries.begin() + ptrdiff_t(i));
        co_return ok();
    }
    // Cleared in memory alone; the callers write the list after a failure, with the error or with
    // the restored draft.
    entries[i].send_started.reset();
    co_return std::move(outcome).error();
}

}  // namespace

// Clears up after earlier sends without sending anything from the outbox, so the ids of entries
// already sent in this run are of no use here and are dropped.
runtime::Task<Result<void>> finish_interrupted_sends(AppHandle& app, std::shared_ptr<MailServices> state) {
    co_await outbox_lock().lock();
    Unlock unlock;
    const std::filesystem::path folder = state->storage.data_folder();
    LW_CO_TRY(auto entries, load(folder));
    bool changed = false;
    (void)co_await finish_recorded_sends(app, state, entries, changed);
    if (changed) {
        LW_CO_TRY_VOID(save(folder, entries));
        announce_queue_changed(app);
    }
    co_return Result<void>();
}

runtime::Task<Result<FlushSummary>> flush_queue(AppHandle& app, std::shared_ptr<MailServices> state, Selection selection,
                                                std::string id, std::vector<std::string> held) {
    co_await outbox_lock().lock();
    Unlock unlock;
    const std::filesystem::path folder = state->storage.data_folder();
    LW_CO_TRY(auto entries, load(folder));
    bool changed = false;
    const std::set<std::string> sent_here = co_await finish_recorded_sends(app, state, entries, changed);
    if (changed) announce_queue_changed(app);
    FlushSummary summary;
    // Entries removed just above have to be written now, since this return skips the write at the
    // end of the pass.
    if (entries.empty()) {
        if (changed) LW_CO_TRY_VOID(save(folder, entries));
        co_return summary;
    }
    // One reading serves the whole pass. An entry that becomes due while others are being sent
    // waits for the next flush.
    const Instant started = now();

    // A send that a killed process left unfinished may have reached the
    // server: such an entry waits for the user instead of going out twice.
    for (QueuedMessage& e : entries)
        if (e.send_started && e.last_error != kInterrupted) {
            LW_WARN("Queued message {} was being sent when the program stopped; holding it", e.id);
            // The start mark is left set, and that is what keeps the entry out of the two
            // selections by time. It can still be sent by its id, or released by
            // update_queued_message. Comparing the error first means the warning is logged once
            // and not at every flush.
            e.last_error = std::string(kInterrupted);
        }

    // The index moves on when an entry is skipped or fails. After a success send_entry has erased
    // the entry, so i already names the next one, and a step here would miss it.
    for (size_t i = 0; i < entries.size();) {
        const QueuedMessage& entry = entries[i];
        // Sent already in this run, by a composer of the same draft.
        if (sent_here.contains(entry.id)) {
            ++i;
            continue;
        }
        bool selected = false;
        switch (selection) {
            // Due takes entries without a send time as well, while ScheduledAndDue passes them
            // over. ById looks at neither the time nor the start mark: naming an entry is the
            // user's decision to send it now, even after an interrupted send.
            case Selection::Due: selected = !entry.send_started && is_due(entry.send_after, started); break;
            case Selection::ScheduledAndDue:
                selected = !entry.send_started && entry.send_after && is_due(entry.send_after, started);
                break;
            case Selection::ById: selected = entry.id == id; break;
        }
        // The held ids apply to the selections by time; an entry asked for by its id goes out even
        // if it is on that list.
        if (selection != Selection::ById && std::find(held.begin(), held.end(), entry.id) != held.end())
            selected = false;
        if (!selected) {
            // Counts the entries with a send time that this pass did not choose, which includes
            // held and interrupted ones as well as those not yet due.
            if (entry.send_after) ++summary.waiting;
            ++i;
            continue;
        }
        // Copied because entry refers into the vector, which send_entry may change; after the call
        // the reference must not be used.
        const std::string entry_id = entry.id;
        auto outcome = co_await send_entry(app, state, folder, entries, i);
        if (outcome.ok()) {
            ++summary.sent;
            continue;
        }
        const std::string error = outcome.error().full();
        LW_WARN("Failed to send queued message {}: {}", entry_id, error);
        ++summary.failed;
        summary.errors.push_back(error);
        // The failed entry is still at i. Its error is stored with it and the pass goes on, so one
        // bad message does not stop those behind it.
        entries[i].last_error = error;
        ++i;
    }
    // Once per pass: the errors of the failed entries, and what earlier
    // failed writes left out.
    if (auto saved = save(folder, entries); !saved.ok()) co_return saved.error();
    if (summary.sent + summary.failed > 0)
        LW_INFO("Queue flush complete: {} sent, {} still queued, {} waiting for their time", summary.sent,
                summary.failed, summary.waiting);
    co_return summary;
}

runtime::Task<Result<void>> send_from_composer(AppHandle& app, std::shared_ptr<MailServices> state,
                                               std::string entry_id, DraftInput draft) {
    co_await outbox_lock().lock();
    Unlock unlock;
    const std::filesystem::path folder = state->storage.data_folder();
    LW_CO_TRY(auto entries, load(folder));
    auto it = std::find_if(entries.begin(), entries.end(), [&](const QueuedMessage& e) { return e.id == entry_id; });
    // Gone while its composer was open: sent by id from the outbox, or
    // removed there. Sending it now could send it twice.
    if (it == entries.end())
        co_return Error("This message is no longer in the outbox: it was sent or removed while it was open here");
    // send_entry works with a position and erases from the vector itself, so the iterator is
    // turned into an index before the call.
    const size_t i = size_t(it - entries.begin());
    // The composer's edits go with it, and are what a send cut short leaves.
    const DraftInput queued = it->draft;
    // The queued draft's id is kept when the composer gives none, so that the record of this send
    // still matches the entry.
    if (!draft.id || utf8::trim(*draft.id).empty()) draft.id = queued.id;
    // The edits are in memory alone until the submitting step of send_entry saves the list
    // together with the start mark.
    it->draft = std::move(draft);
    auto sent = co_await send_entry(app, state, folder, entries, i);
    if (sent.ok()) {
        announce_queue_changed(app);
        co_return ok();
    }
    // The composer shows the error and keeps the edits; the entry is left
    // as it was before.
    entries[i].draft = queued;
    // A failed write is just logged, because the error the user needs to see is that of the send,
    // returned below.
    if (auto saved = save(folder, entries); !saved.ok())
        LW_WARN("Could not restore queued message {} after its failed send: {}", entry_id, saved.error().full());
    co_return std::move(sent).error();
}

}  // namespace lw::messages::outbox
