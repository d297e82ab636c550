// The actions of a filter run that change the message itself, and the
// effects it asks the front end for.
#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base64.hpp"
#include "files.hpp"
#include "filters/effects.hpp"
#include "filters/run_context.hpp"
#include "mail_services.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>

namespace lw::filters {
namespace {

// Carries out one filter action on one message. message_action goes by the action's name and
// changes the message itself; effect_action takes the names that only ask the front end for
// something. Each tells its caller when a name is not its own. Mailbox and flag changes are
// awaited on the back end at once, while labels and row changes gather in the RunContext until
// store_labels and store_changes write each lot in one call. A failure is logged and does not end
// the run.
constexpr std::string_view log_target = "larkwhistle_lib::filters";

// Takes the message's row and index document away after it left the mailbox.
void forget(RunContext& run, const std::string& id) {
    (void)run.database.delete_message(id);
    // The index is optional, so a null pointer is skipped. Both results are dropped: the message
    // has already gone from the mailbox, and a failure here cannot undo that.
    if (run.state.search) (void)run.state.search->remove_message(id);
}

// Records where a filter moved or copied a message, for the incoming
// filters of that mailbox to pass it over when its pass meets the message.
// What the user's own run of the filters moves is no new mail there.
void note_arrival(RunContext& run, const Subject& s, const std::string& target,
                  const std::optional<email::imap::CopyUid>& copied) {
    // Header names are looked up in lower case. A message without a Message-ID is still recorded,
    // with nothing in its place.
    std::optional<std::string> message_id;
    if (auto it = s.candidate.headers.find("message-id"); it != s.candidate.headers.end()) message_id = it->second;
    // The key has the form of Mailbox::id, so target "Lists" of account "a1" is recorded under
    // "a1:Lists".
    auto recorded = record_arrival(run.database, fmt::format("{}:{}", run.account_id, target), copied, message_id,
                                   std::nullopt, run.target != FilterTarget::Manual);
    if (!recorded.ok())
        LW_WARN("Could not record that a filter put {} into {}; the filters there may act on it again: {}",
                s.candidate.id, target, recorded.error().full());
}

void set_status(RunContext& run, const std::string& id, storage::StatusChange change) {
    run.changes.push_back({id, change, std::nullopt});
}

// A decimal integer with an optional sign, white space trimmed; nothing
// for anything else or a number beyond 64 bits.
std::optional<int64_t> read_integer(std::string_view text) {
    // from_chars accepts a minus but no plus, so one leading plus is taken off first: " +3 " reads
    // as 3, while "++3" is refused.
    text = utf8::trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both checks are needed: from_chars stops without an error at the first character it cannot
    // use, so "3a" would otherwise pass as 3, and a number too large for 64 bits shows only in
    // `ec`.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Moves on the server first and touches the local row and index only once that has worked, so a
// failed move leaves the message as it was and returns Continue. After a move the UID no longer
// names a message in this mailbox, hence Stop and the entry in `relocated`.
runtime::Task<Then> move(RunContext& run, const FilterAction& action, const Subject& s) {
    const auto target = filter_target_path(action.value, run.account_id, run.mailbox_path);
    if (!target) co_return Then::Continue;
    auto moved = co_await run.backend.move_message(s.uid, *target);
    if (!moved.ok()) {
        LW_WARN("Filter move failed for {}: {}", s.candidate.id, moved.error().full());
        co_return Then::Continue;
    }
    LW_INFO("Filter moved {} to {}", s.candidate.id, *target);
    note_arrival(run, s, *target, *moved);
    forget(run, s.candidate.id);
    run.outcome.relocated.insert(s.candidate.id);
    co_return Then::Stop;
}

// Unlike move, the original stays where it is with its UID, so its row and index document are kept
// and the result is Continue whether or not the copy worked.
runtime::Task<Then> copy(RunContext& run, const FilterAction& action, const Subject& s) {
    const auto target = filter_target_path(action.value, run.account_id, run.mailbox_path);
    if (!target) co_return Then::Continue;
    auto copied = co_await run.backend.copy_message(s.uid, *target);
    if (copied.ok()) {
        LW_INFO("Filter copied {} to {}", s.candidate.id, *target);
        note_arrival(run, s, *target, *copied);
    } else {
        LW_WARN("Filter copy failed for {}: {}", s.candidate.id, copied.error().full());
    }
    co_return Then::Continue;
}

// Deletes in one of three ways: a POP3 message loses its local row, with no call to the back end;
// one outside the Trash is moved there, with the same bookkeeping as move; one already in the
// Trash, or in an account without one, gets the \Deleted flag. The first two return Stop because
// the message is gone from this mailbox.
runtime::Task<Then> remove(RunContext& run, const Subject& s) {
    const std::string& id = s.candidate.id;
    if (run.backend.is_pop()) {
        // Here the row's removal is the deletion itself, so its result is checked, where forget
        // ignores it, and the index document goes only after the row has.
        auto deleted = run.database.delete_message(id);
        if (!deleted.ok()) {
            LW_WARN("Filter delete failed for {}: {}", id, deleted.error().full());
            co_return Then::Continue;
        }
        LW_INFO("Filter deleted {}", id);
        if (run.state.search) (void)run.state.search->remove_message(id);
        run.outcome.relocated.insert(id);
        co_return Then::Stop;
    }
    if (run.trash_path && *run.trash_path != run.mailbox_path) {
        auto moved = co_await run.backend.move_message(s.uid, *run.trash_path);
        if (!moved.ok()) {
            LW_WARN("Filter delete failed for {}: {}", id, moved.error().full());
            co_return Then::Continue;
        }
        LW_INFO("Filter deleted {} (moved to Trash)", id);
        note_arrival(run, s, *run.trash_path, *moved);
        forget(run, id);
        run.outcome.relocated.insert(id);
        co_return Then::Stop;
    }
    // Already in the Trash, or no Trash: marked deleted, not expunged.
    std::vector<std::string> deleted{"\\Deleted"};
    auto flagged = co_await run.backend.set_flags(s.uid, std::move(deleted), true);
    if (!flagged.ok()) LW_WARN("Filter delete-flag failed for {}: {}", id, flagged.error().full());
    set_status(run, id, {.deleted = true});
    run.outcome.relocated.insert(id);
    co_return Then::Continue;
}

// `flag` is taken by value so that the coroutine owns it across the wait. `failure` is only a view
// and must outlive the call, as the string literals passed here do; it names the action in the
// log.
runtime::Task<void> flag_change(RunContext& run, const Subject& s, std::string flag, bool add,
                                storage::StatusChange change, std::string_view failure) {
    std::vector<std::string> flags;
    flags.push_back(std::move(flag));
    auto changed = co_await run.backend.set_flags(s.uid, std::move(flags), add);
    if (!changed.ok()) LW_WARN("Filter {} failed for {}: {}", failure, s.candidate.id, changed.error().full());
    set_status(run, s.candidate.id, change);
}

// Trimmed and compared in lower case, so " Read " counts as "read". An unknown or empty value
// changes nothing and leaves a warning.
runtime::Task<void> set_status_action(RunContext& run, const FilterAction& action, const Subject& s) {
    const std::string value = ascii::lower(utf8::trim(action.value));
    if (value == "read")
        co_await flag_change(run, s, "\\Seen", true, {.seen = true}, "set-status");
    else if (value == "unread")
        co_await flag_change(run, s, "\\Seen", false, {.seen = false}, "set-status");
    else if (value == "flagged")
        co_await flag_change(run, s, "\\Flagged", true, {.flagged = true}, "set-status");
    else if (value == "unflagged")
        co_await flag_change(run, s, "\\Flagged", false, {.flagged = false}, "set-status");
    else
        LW_WARN("Filter set-status ignored unknown value '{}'", value);
}

// Queued for store_labels. An empty value is no label; the text is otherwise kept as given,
// untrimmed.
void label(RunContext& run, const FilterAction& action, const Subject& s) {
    if (action.value.empty()) return;
    run.labels.emplace_back(s.candidate.id, action.value);
}

// Written at once rather than queued. The lambda gives LW_TRY a function to return from, so a
// failed lock ends up in `done` and is logged like a failed write.
void personality(RunContext& run, const FilterAction& action, const Subject& s) {
    Result<void> done = [&]() -> Result<void> {
        LW_TRY(auto config, run.state.storage.config.lock());
        return config->set_message_personality(s.candidate.id, std::string(utf8::trim(action.value)));
    }();
    if (!done.ok()) LW_WARN("Filter could not set the personality for {}: {}", s.candidate.id, done.error().full());
}

// Changes only the stored row; the back end is not told. The range is that of MessageHeader's
// priority, 1 the highest; "0", "6" and "high" are all refused with a warning. The empty status
// leaves the message's flags out of the change.
void priority(RunContext& run, const FilterAction& action, const Subject& s) {
    const auto number = read_integer(action.value);
    if (!number || *number < 1 || *number > 5) {
        LW_WARN("Filter set-priority ignored '{}'; expected 1-5", action.value);
        return;
    }
    run.changes.push_back({s.candidate.id, {}, *number});
}

}  // namespace

// Writes the labels gathered by label() in a single call under one lock, so one result stands for
// the whole lot and is logged for each message. The list is cleared after a failure too: nothing
// is tried again, and a second call finds nothing to do.
void store_labels(RunContext& run) {
    if (run.labels.empty()) return;
    Result<void> done = [&]() -> Result<void> {
        LW_TRY(auto config, run.state.storage.config.lock());
        return config->set_message_labels(run.labels);
    }();
    for (const auto& [id, value] : run.labels) {
        if (done.ok())
            LW_INFO("Filter labelled {} as {}", id, *value);
        else
            LW_WARN("Filter could not label {}: {}", id, done.error().full());
    }
    run.labels.clear();
}

// Writes the status and priority changes in one call, in the order the actions queued them. One
// error is reported against each change, and the queue is emptied either way.
void store_changes(RunContext& run) {
    if (run.changes.empty()) return;
    if (auto stored = run.database.apply_filter_changes(run.changes); !stored.ok())
        for (const storage::FilterRowChange& change : run.changes)
            LW_WARN("Filter could not change {}: {}", change.id, stored.error().full());
    run.changes.clear();
}

// Splits at the first colon, so "a1:Work:2024" is path "Work:2024" of account "a1"; an account id
// must therefore hold no colon. Gives nothing, and so no move or copy, for a value without a
// colon, another account, an empty path or the mailbox the message is already in.
std::optional<std::string> filter_target_path(std::string_view value, std::string_view account_id,
                                              std::string_view mailbox_path) {
    const size_t colon = value.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (value.substr(0, colon) != account_id) {
        LW_DEBUG("Filter target {} belongs to another account; not applying it to {}", value, account_id);
        return std::nullopt;
    }
    std::string_view path = value.substr(colon + 1);
    if (path.empty() || path == mailbox_path) return std::nullopt;
    return std::string(path);
}

// Names are matched exactly, case included. An empty result means the name is not one of these,
// which differs from Continue: that also covers an action that was recognised but failed or had
// nothing to do.
runtime::Task<std::optional<Then>> message_action(RunContext& run, const FilterAction& action, const Subject& s) {
    const std::string& name = action.action;
    if (name == "move") co_return co_await move(run, action, s);
    if (name == "copy") co_return co_await copy(run, action, s);
    if (name == "delete") co_return co_await remove(run, s);
    if (name == "flag")
        co_await flag_change(run, s, "\\Flagged", true, {.flagged = true}, "flag");
    else if (name == "markRead")
        co_await flag_change(run, s, "\\Seen", true, {.seen = true}, "mark-read");
    else if (name == "setStatus")
        co_await set_status_action(run, action, s);
    else if (name == "label")
        label(run, action, s);
    else if (name == "setPersonality")
        personality(run, action, s);
    else if (name == "setPriority")
        priority(run, action, s);
    else
        co_return std::nullopt;
    co_return Then::Continue;
}

// ---- effects ----

void queue_effect(std::vector<FilterEffect>& effects, FilterEffect effect) {
    // Beyond kEffectLimit further effects are dropped without a log line; the earliest are kept.
    if (effects.size() < kEffectLimit) effects.push_back(std::move(effect));
}

// For effects that gain nothing from repetition. The limit is tested first, which also keeps the
// linear search short.
void queue_unique_effect(std::vector<FilterEffect>& effects, FilterEffect effect) {
    if (effects.size() >= kEffectLimit) return;
    if (std::find(effects.begin(), effects.end(), effect) != effects.end()) return;
    effects.push_back(std::move(effect));
}

// Fills %sender% and %subject%, in any letter case, in one pass from left to right. With sender
// "Ann", "%Sender%: 100%" becomes "Ann: 100%", since a percent sign that starts no placeholder is
// kept. Inserted text is not scanned again, so a subject that contains "%sender%" is spoken as it
// stands. A blank template gives "Mail from Ann".
std::string speech_text(std::string_view template_text, std::string_view sender, std::string_view subject) {
    sender = utf8::trim(sender);
    subject = utf8::trim(subject);
    const std::string who = sender.empty() ? "an unknown sender" : std::string(sender);
    const std::string what = subject.empty() ? "no subject" : std::string(subject);
    template_text = utf8::trim(template_text);
    if (template_text.empty()) return "Mail from " + who;
    std::string out;
    for (size_t at = 0; at < template_text.size();) {
        if (template_text[at] != '%') {
            out += template_text[at++];
            continue;
        }
        const std::string_view rest = template_text.substr(at);
        if (rest.size() >= 8 && ascii::iequals(rest.substr(0, 8), "%sender%")) {
            out += who;
            at += 8;
        } else if (rest.size() >= 9 && ascii::iequals(rest.substr(0, 9), "%subject%")) {
            out += what;
            at += 9;
        } else {
            out += '%';
            ++at;
        }
    }
    return out;
}

// Quotes a path for the log, with a backslash before each quote or backslash inside it, so that
// its end stays clear even when it contains spaces or quotes.
std::string quoted_path(std::string_view path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Turns a sound file into a data: URL. The checks run from cheap to costly: the extension before
// the disk is touched, then the size, and only then the read. Any failure is logged and gives
// nothing.
std::optional<std::string> sound_data_url(std::string_view given) {
    // 2 MiB, counted on the file itself and inclusive. Base64 adds a third, so the longest text is
    // about 2.8 million characters.
    constexpr uint64_t kLimit = 2097152;
    const std::string_view trimmed = utf8::trim(given);
    const std::string shown = quoted_path(trimmed);
    const std::filesystem::path path{std::string(trimmed)};
    const std::string name = path.filename().string();
    const size_t dot = name.rfind('.');
    // "Ding.WAV" gives "wav". A name without a dot, or with only a leading one such as ".wav", has
    // no extension and matches no type.
    std::string extension = dot == std::string::npos || dot == 0 ? "" : ascii::lower(name.substr(dot + 1));
    const std::pair<const char*, const char*> types[] = {
        {"wav", "audio/wav"},  {"wave", "audio/wav"},  {"mp3", "audio/mpeg"}, {"ogg", "audio/ogg"},
        {"oga", "audio/ogg"},  {"m4a", "audio/mp4"},   {"aac", "audio/mp4"},  {"flac", "audio/flac"},
        {"webm", "audio/webm"}};
    const char* type = nullptr;
    for (const auto& [ext, media] : types)
        if (extension == ext) type = media;
    if (type == nullptr) {
        LW_WARN("Filter sound {} is not a recognised audio file", shown);
        return std::nullopt;
    }
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    // Must come before the size test: on an error file_size returns the largest possible value,
    // which would be reported as a file over the limit.
    if (ec) {
        LW_WARN("Filter sound {} could not be read: {}", shown, ec.message());
        return std::nullopt;
    }
    if (size > kLimit) {
        LW_WARN("Filter sound {} is {} bytes; the limit is {}", shown, size, kLimit);
        return std::nullopt;
    }
    auto bytes = files::read_file(path);
    if (!bytes.ok()) {
        LW_WARN("Filter sound {} could not be read: {}", shown, bytes.error().full());
        return std::nullopt;
    }
    return fmt::format("data:{};base64,{}", type, base64::encode(*bytes));
}

// Only collects requests in the run's outcome. Speech is queued for every message, as each has its
// own text, while sounds, opening and printing are queued once per distinct effect. An empty sound
// value and a file that cannot be used both give a SoundEffect without a URL. False means the name
// is not an effect.
bool effect_action(RunContext& run, const FilterAction& action, const Subject& s) {
    const std::string& name = action.action;
    auto& effects = run.outcome.effects;
    if (name == "notify")
        run.outcome.notified.insert(s.candidate.id);
    else if (name == "speak")
        queue_effect(effects, SpeechEffect{speech_text(action.value, s.candidate.from, s.candidate.subject)});
    else if (name == "playSound")
        queue_unique_effect(effects, SoundEffect{utf8::trim(action.value).empty() ? std::nullopt
                                                                                        : sound_data_url(action.value)});
    else if (name == "open")
        queue_unique_effect(effects, OpenEffect{s.candidate.id});
    else if (name == "print")
        queue_unique_effect(effects, PrintEffect{s.candidate.id});
    else
        return false;
    return true;
}

}  // namespace lw::filters
