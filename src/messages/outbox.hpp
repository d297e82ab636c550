// The outbox: drafts to be sent at the next mail check or at a chosen time,
// kept in queue.json in the data folder, and the passes that send them
// through send_draft.
//
// Every change and every pass takes one process-wide lock from its read of
// the file to its last write, so an entry is sent at most once and nothing
// queued or edited meanwhile is overwritten. A pass records each entry it
// is about to hand to the SMTP server (`sendStarted`) and drops it from the
// file the moment the server has accepted it and the send is recorded
// (sent_copies.hpp): a process killed before the acceptance leaves the entry
// held with an error, never sent again without the user asking; one killed
// after it leaves the record, and the next pass drops the entry and files
// its copy. An entry whose removal could not be written is remembered as
// sent for the rest of the process.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "event.hpp"
#include "mail_services.hpp"
#include "messages/draft.hpp"
#include "runtime.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::messages::outbox {

// One entry of queue.json.
struct QueuedMessage {
    std::string id;
    DraftInput draft;
    std::string queued_at;                  // RFC 3339 UTC, stored and returned as it is
    std::optional<std::string> last_error;  // of the last failed attempt since it was queued or changed
    std::optional<std::string> send_after;  // none: with the next pass
    // When a pass handed it to the SMTP server; only on disk while that
    // send runs, or after a process died during it.
    std::optional<std::string> send_started;

    friend bool operator==(const QueuedMessage&, const QueuedMessage&) = default;
};

// The keys in the file's order; `sendStarted` only when set.
Json to_json(const QueuedMessage& entry);

struct FlushSummary {
    uint32_t sent = 0;
    uint32_t failed = 0;
    std::vector<std::string> errors;  // one per failed entry, in order
    uint32_t waiting = 0;             // entries not selected that carry a send time

    friend bool operator==(const FlushSummary&, const FlushSummary&) = default;
};

// The file's text: an array of entries. Errors: the parser's text (with
// line and column), "duplicate field `{}`", "missing field `{}`", the
// draft reader's type errors.
Result<std::vector<QueuedMessage>> parse_queue(std::string_view text);
// Two-space indented JSON, UTF-8 as it is; "[]" when empty.
std::string queue_text(const std::vector<QueuedMessage>& entries);

// queue.json of the data folder. Absent: empty. A file that cannot be read
// or parsed is renamed to "queue.json.bad-<UTC time>" with an error logged,
// and the outbox starts empty; when even the rename fails the error is
// returned, so that nothing overwrites the file.
Result<std::vector<QueuedMessage>> read_queue(const std::filesystem::path& data_folder);
// Replaces queue.json whole (synced to disk, then renamed over it).
Result<void> write_queue(const std::filesystem::path& data_folder, const std::vector<QueuedMessage>& entries);

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// An RFC 3339 date and time with offset, to the nanosecond.
struct SendTime {
    Instant instant;
    int offset_minutes = 0;
};
// "2026-12-18T09:30:00+02:00", "...T09:30:00.5Z", "t" and "z" in either
// case. Errors name what is wrong.
Result<SendTime> parse_send_time(std::string_view text);

// No send time: due. A readable one: due at or after its instant. An
// unreadable stored one is logged and due.
bool is_due(const std::optional<std::string>& send_after, Instant now);

// A send time from the page, trimmed and written again in its own offset
// ("Z" as +00:00, the fraction in 3, 6 or 9 digits when not zero). None
// for none or blank. A text that is no such time is refused: "Could not
// read the send time \"{}\": {}".
Result<std::optional<std::string>> normalize_send_after(const std::optional<std::string>& value);

// The current time to the nanosecond; tests may replace it.
Instant now();
void set_clock_for_tests(std::function<Instant()> clock);

// The commands' logic. Errors: "No recipients specified", "Queued message
// not found", the write's error text. A queued draft without an id is
// given one (a change keeps the entry's), so that a send of that draft,
// wherever it starts, is matched to its entry.
runtime::Task<Result<QueuedMessage>> queue_message(AppHandle& app, MailServices& state, DraftInput draft,
                                                   std::optional<std::string> send_after);
runtime::Task<Result<std::vector<QueuedMessage>>> get_queued_messages(MailServices& state);
runtime::Task<Result<QueuedMessage>> update_queued_message(AppHandle& app, MailServices& state, std::string id,
                                                           DraftInput draft, std::optional<std::string> send_after);
runtime::Task<Result<void>> remove_queued_message(AppHandle& app, MailServices& state, std::string id);

// Which entries a pass sends.
enum class Selection { Due, ScheduledAndDue, ById };

// One pass: each selected entry in outbox order through send_draft; sent
// entries leave the outbox, failed ones keep their error. Entries held
// after an interrupted send are only sent by id; so are the `held` ones
// (open in a composer, where they may still change), which count as waiting.
runtime::Task<Result<FlushSummary>> flush_queue(AppHandle& app, std::shared_ptr<MailServices> state, Selection selection,
                                                std::string id = {}, std::vector<std::string> held = {});

// The composer's Send of the outbox entry it was opened from: the entry,
// with the composer's draft, is sent as a pass sends it, so it leaves the
// outbox the moment the server has accepted it and a send cut short there
// never goes out again. The draft keeps the entry's draft id when it has
// none. Errors: send_draft's, or "This message is no longer in the outbox:
// it was sent or removed while it was open here"; a failed send leaves the
// entry as it was.
runtime::Task<Result<void>> send_from_composer(AppHandle& app, std::shared_ptr<MailServices> state,
                                               std::string entry_id, DraftInput draft);

// What sends cut short by the end of an earlier run left (sent_copies.hpp):
// the outbox entries they stand for leave the outbox, and their copies are
// filed. Every pass does this first; the start of the program too.
runtime::Task<Result<void>> finish_interrupted_sends(AppHandle& app, std::shared_ptr<MailServices> state);

// Emits `queue-changed` (null) to every window.
inline constexpr Event<std::nullptr_t> kQueueChanged{"queue-changed"};
void announce_queue_changed(AppHandle& app);

// At start: removes the folders of forwards no outbox entry names (a
// forward discarded or left in its composer when the program ended).
runtime::Task<void> sweep_unqueued_forwards(std::shared_ptr<MailServices> state);

}  // namespace lw::messages::outbox

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<messages::outbox::QueuedMessage> = record("QueuedMessage",
    required("id", &messages::outbox::QueuedMessage::id),
    required("draft", &messages::outbox::QueuedMessage::draft),
    required("queuedAt", &messages::outbox::QueuedMessage::queued_at),
    optional("lastError", &messages::outbox::QueuedMessage::last_error),
    optional("sendAfter", &messages::outbox::QueuedMessage::send_after),
    optional("sendStarted", &messages::outbox::QueuedMessage::send_started).omitted_when_empty());

template <>
inline constexpr auto fields_of<messages::outbox::FlushSummary> = record("FlushSummary",
    required("sent", &messages::outbox::FlushSummary::sent),
    required("failed", &messages::outbox::FlushSummary::failed),
    required("errors", &messages::outbox::FlushSummary::errors),
    required("waiting", &messages::outbox::FlushSummary::waiting));

}  // namespace lw::storage::config
