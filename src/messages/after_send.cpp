/*
 * Carries out the work left once a message has been sent. after_sending_steps runs up to three
 * steps one after another: the copy in Sent, the copies asked for by filters, and the mark on the
 * message replied to, forwarded or redirected. On IMAP each step opens its own connection and runs
 * under after_sending, which turns a timeout into false; a POP3 account's Sent copy goes through
 * store_sent_locally on a blocking thread instead. Trouble is logged and reflected in
 * AfterSendDone, so a caller can tell which steps to run again. The steps share MailServices
 * through a shared_ptr, which also keeps it alive for the refresh that runs on by itself.
 */
#include "messages/after_send.hpp"

#include "base/log.hpp"
#include "email/session.hpp"
#include "mailboxes/list.hpp"
#include "mailboxes/missing_special.hpp"
#include "mailboxes/special.hpp"
#include "mbox.hpp"
#include "messages/ids.hpp"
#include "storage/mod.hpp"
#include "messages/raw_message.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::messages {

namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::messages";

using email::imap::ImapSession;
using storage::config::AccountConfig;

// Copies of one's own messages are filed as already read.
const std::vector<std::string> kSeen = {"\\Seen"};

// Takes the session over, so it cannot be used afterwards. The result is dropped because the
// step's outcome is settled by then. Each exit after a successful connect goes through here; a new
// early return needs it too.
runtime::Task<void> log_out(ImapSession session) { (void)co_await ImapSession::logout(std::move(session)); }

// True once the copy is in Sent (or left to the filters' step).
runtime::Task<bool> file_in_sent(std::shared_ptr<MailServices> state, AccountConfig account, const std::string& message,
                                 std::vector<std::string> targets, bool look_first) {
    // The message parameter is a reference, so the caller has to keep the text alive for as long
    // as this task runs.
    auto session = co_await email::session::connect_imap(account, state->oauth2);
    if (!session.ok()) {
        LW_WARN("Sent message could not be filed in Sent: {}", session.error().full());
        co_return false;
    }
    // The listing serves twice: to work out which folder is Sent, and to see whether that folder
    // exists.
    auto listed = co_await session->list_mailboxes(account.id);
    if (!listed.ok()) {
        LW_WARN("Could not list mailboxes to find Sent: {}", listed.error().full());
        co_await log_out(std::move(*session));
        co_return false;
    }
    // The path may name a folder that is not listed yet, which is made further down. It has to be
    // known before the filter targets are looked at, and the two are compared as exact text, so
    // "Sent" and "INBOX.Sent" count as different folders.
    std::string sent = co_await mailboxes::special_folder_target(*session, account, mailboxes::SpecialFolder::Sent, *listed);
    // One copy in Sent, whoever files it.
    if (std::find(targets.begin(), targets.end(), sent) != targets.end()) {
        LW_INFO("Sent copy left to the outgoing filter, which files one in {}", sent);
        co_await log_out(std::move(*session));
        co_return true;
    }
    // A look that fails counts as not found, and the append then goes ahead.
    if (look_first) {
        auto held = co_await session->holds_message(sent, message);
        if (held.ok() && *held) {
            LW_INFO("The copy of the sent message was in {} already", sent);
            co_await log_out(std::move(*session));
            co_return true;
        }
    }
    LW_INFO("Filing a copy of the sent message in {}", sent);
    // A failure to make the folder is only logged. The append is still tried, and its result alone
    // decides what is returned.
    if (!mailboxes::is_listed(sent, *listed))
        if (auto made = co_await mailboxes::create_special_folder(state->storage, account, *session,
                                                                  mailboxes::SpecialFolder::Sent, sent, *listed);
            !made.ok())
            LW_WARN("{}", made.error().full());
    bool filed = false;
    if (auto appended = co_await session->append(sent, message, kSeen); !appended.ok()) {
        LW_WARN("Could not file the sent message in {}: {}", sent, appended.error().full());
    } else {
        LW_INFO("Filed a copy of the sent message in {}", sent);
        filed = true;
    }
    co_await log_out(std::move(*session));
    co_return filed;
}

// True once every copy is filed.
runtime::Task<bool> file_sent_copies(std::shared_ptr<MailServices> state, AccountConfig account,
                                     std::vector<std::string> targets, const std::string& message, bool look_first) {
    // One connection serves all the targets, so the time limit set by the caller covers them
    // together, not each.
    auto session = co_await email::session::connect_imap(account, state->oauth2);
    if (!session.ok()) {
        LW_WARN("Could not file sent copies: {}", session.error().full());
        co_return false;
    }
    // One failure makes the result false but does not stop the loop. With targets A, B and C where
    // B fails, A and C are filed and the answer is false; a second run with look_first finds A and
    // C, skips them and appends only to B.
    bool all = true;
    for (const auto& path : targets) {
        if (look_first) {
            auto held = co_await session->holds_message(path, message);
            if (held.ok() && *held) continue;
        }
        if (auto appended = co_await session->append(path, message, kSeen); !appended.ok()) {
            LW_WARN("Could not file a copy in {}: {}", path, appended.error().full());
            all = false;
        } else {
            LW_INFO("Outgoing filter filed a copy in {}", path);
        }
    }
    co_await log_out(std::move(*session));
    co_return all;
}

// The server's flag for the mark; a redirect has none.
std::optional<std::string> server_flag(SourceAction action) {
    // There is no default case, so a compiler that warns of unhandled enum values points here when
    // an action is added.
    switch (action) {
        case SourceAction::Answered: return "\\Answered";
        case SourceAction::Forwarded: return "$Forwarded";
        case SourceAction::Redirected: break;
    }
    return std::nullopt;
}

// True when it ran to its end (its failures are logged, not tried again).
runtime::Task<bool> mark_source_message(AppHandle& app, std::shared_ptr<MailServices> state, SourceMark mark) {
    // The id holds the account, the mailbox path and the UID. An id that cannot be parsed ends the
    // step as done, since another run would meet the same id.
    auto id = parse_message_id(mark.message_id);
    if (!id.ok()) co_return true;
    // The local record and the server's flag are separate: a database that cannot be opened or
    // written does not keep the flag from being set on the server.
    if (auto database = state->storage.open_database(id->account); !database.ok()) {
        LW_WARN("Failed to open database for {}: {}", id->account, database.error().full());
    } else {
        storage::StatusChange change;
        if (mark.action == SourceAction::Answered) change.answered = true;
        if (mark.action == SourceAction::Forwarded) change.forwarded = true;
        if (mark.action == SourceAction::Redirected) change.redirected = true;
        // The event goes out only after the row is written, so a listener that reads the database
        // in answer finds the new mark there.
        if (auto set = database->set_status(mark.message_id, change); !set.ok())
            LW_WARN("Failed to record action for {}: {}", mark.message_id, set.error().full());
        else
            emit_event(app, kMessageFlagsChanged, flags_changed(mark));
    }

    // A redirect ends here, with its mark kept in the local database alone.
    auto flag = server_flag(mark.action);
    if (!flag) co_return true;
    auto account = mailboxes::load_account(state->storage, id->account);
    if (!account.ok()) {
        // A poisoned lock is the one load failure passed over without a warning.
        if (account.error().message() != kPoisonedLock)
            LW_WARN("Failed to load account {}: {}", id->account, account.error().full());
        co_return true;
    }
    // A POP3 account's messages live only here; its server has no flags.
    if (account->is_pop3()) co_return true;
    auto session = co_await email::session::connect_imap(*account, state->oauth2);
    if (!session.ok()) {
        LW_WARN("Could not connect to flag {}: {}", mark.message_id, session.error().full());
        co_return true;
    }
    // An IMAP UID has a meaning only within the selected mailbox, so the flag cannot be set before
    // this succeeds.
    if (auto selected = co_await session->select_mailbox(id->path); !selected.ok()) {
        LW_WARN("Could not select {} to flag message: {}", id->path, selected.error().full());
        co_await log_out(std::move(*session));
        co_return true;
    }
    std::vector<std::string> flags{*flag};
    if (auto set = co_await session->set_flags(id->uid, std::move(flags), true); !set.ok())
        LW_WARN("Could not set {} on {}: {}", *flag, mark.message_id, set.error().full());
    co_await log_out(std::move(*session));
    co_return true;
}

// Runs one server step for at most `limit`; past it the step is abandoned
// where it stands (its connection dropped without LOGOUT).
// Its outcome: what the work said, false when it was given up on.
runtime::Task<bool> after_sending(const char* step, std::chrono::steady_clock::duration limit,
                                  runtime::Task<bool> work) {
    // The result is empty when the time ran out and otherwise holds the step's own answer, which
    // is passed on unchanged.
    auto done = co_await runtime::with_timeout(std::move(work), limit);
    if (!done) {
        // The step's text must fit into this sentence: "filing a copy in Sent" with the default
        // limit reads "but filing a copy in Sent took longer than 30s". The cast drops fractions,
        // so a limit of 1500 ms is logged as 1s.
        LW_WARN("The message was sent, but {} took longer than {}s and was given up on", step,
                std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        co_return false;
    }
    co_return *done;
}

// Whether the local Sent mailbox of a POP3 account holds the message
// already (by its Message-ID): a killed send may have stored it.
bool sent_locally(MailServices& state, const std::string& account_id, const std::string& message) {
    // Whatever prevents the comparison, be it text that cannot be parsed, a missing Message-ID or
    // an unreadable database, answers false, and the caller then stores the copy.
    auto read = read_message(message);
    if (!read || !read->message_id) return false;
    auto database = state.storage.open_database(account_id);
    if (!database.ok()) return false;
    // This mailbox id has to be built as in store_sent_locally, for example "a1:Sent" for account
    // "a1", or stored copies would not be found.
    auto rows = database->mailbox_messages(account_id + ":Sent");
    if (!rows.ok()) return false;
    return std::any_of(rows->begin(), rows->end(),
                       [&](const storage::MessageRecord& row) { return row.message_id == read->message_id; });
}

// Starts the refresh without waiting for it, and does nothing when no refresh function is set. The
// job counter goes up before the spawn, so there is no moment at which the job is due but not
// counted.
void start_sent_refresh(AppHandle& app, std::shared_ptr<MailServices> state, std::string account_id) {
    if (!state->refresh_sent) return;
    state->background_jobs.fetch_add(1);
    // The lambda captures nothing and takes its values as parameters, because parameters are kept
    // in the coroutine's frame while captures would go with the lambda when this function returns.
    // The app is still a reference and has to outlive the job.
    auto refresh = [](AppHandle& app, std::shared_ptr<MailServices> state, std::string account_id) -> runtime::Task<void> {
        auto synced = co_await state->refresh_sent(app, account_id);
        if (!synced.ok()) LW_WARN("Could not refresh Sent after sending: {}", synced.error().full());
        state->background_jobs.fetch_sub(1);
    };
    runtime::spawn(refresh(app, state, std::move(account_id)), "Sent refresh after sending");
}

}  // namespace

// Only presence picks the action, and blankness is tested afterwards. A draft with a blank reply
// id and a valid forward id therefore gives no mark at all.
std::optional<SourceMark> source_mark_of(const DraftInput& draft) {
    std::optional<SourceMark> out;
    if (draft.reply_to_message_id) out = SourceMark{*draft.reply_to_message_id, SourceAction::Answered};
    else if (draft.forward_message_id) out = SourceMark{*draft.forward_message_id, SourceAction::Forwarded};
    else if (draft.redirect_message_id) out = SourceMark{*draft.redirect_message_id, SourceAction::Redirected};
    if (out && utf8::trim(out->message_id).empty()) return std::nullopt;
    return out;
}

MessageFlagsChanged flags_changed(const SourceMark& mark) {
    auto field = [&](SourceAction action) { return mark.action == action ? std::optional(true) : std::nullopt; };
    // The values are matched by position, so they must follow the field order of
    // MessageFlagsChanged, where message_id stands between forwarded and redirected.
    return {field(SourceAction::Answered), field(SourceAction::Forwarded), mark.message_id,
            field(SourceAction::Redirected)};
}

Json flags_changed_payload(const SourceMark& mark) { return storage::config::json_with_nulls(flags_changed(mark)); }

// Parsing the message and opening the database come first, so a failure of either leaves the mbox
// file untouched.
Result<std::string> store_sent_locally(MailServices& state, const std::string& account_id, const std::string& message) {
    const std::string mailbox_id = account_id + ":Sent";
    auto read = read_message(message);
    if (!read) return Error("Could not parse the message that was just sent");
    auto database = state.storage.open_database(account_id);
    if (!database.ok()) return Error::format("Failed to open storage: {}", database.error().full());
    const time::Instant now = time::now();
    const std::string sender = read->header.from.empty() ? std::string() : read->header.from.front().email;
    storage::MessageRecord row;
    // Tells the two kinds of failure apart. It is set just before the row is written, so an error
    // from that write is returned with its own text and not wrapped a second time as a failure to
    // save.
    bool recorded = false;
    auto record = [&](const mbox::Location& at) -> Result<void> {
        // Under the file's write lock: no other copy can take this UID.
        std::int64_t highest = database->max_uid(mailbox_id).value_or(0);
        // Without a highest UID the count starts from 0 and the copy gets UID 1; after 41 comes
        // 42.
        row = downloaded_record(*read, account_id, highest + 1, message.size(), at, "Sent");
        // These lines override what downloaded_record filled in: a copy just sent starts as read
        // and with no other mark or priority.
        row.seen = true;
        row.flagged = row.answered = row.deleted = row.draft = false;
        row.is_encrypted = row.is_signed = row.forwarded = row.redirected = false;
        row.priority = std::nullopt;
        recorded = true;
        if (auto written = database->upsert_message(row); !written.ok())
            return Error::format("Could not record the sent message: {}", written.error().full());
        return ok();
    };
    auto stored = mbox::append_message_recorded(state.storage.mbox_path(mailbox_id), sender, now, message, record);
    if (!stored.ok()) {
        if (recorded) return std::move(stored).error();
        return Error::format("Could not save the sent message: {}", stored.error().full());
    }
    // The index is optional, and a failure to update it is ignored because the message is already
    // stored. The commit is made only when the document was added.
    if (state.search) {
        search::IndexDoc doc = downloaded_index_doc(*read, row);
        if (state.search->add_documents(std::span<const search::IndexDoc>(&doc, 1)).ok()) (void)state.search->commit();
    }
    // An error here is returned although the message and its row are already stored. A repeated
    // run with look_before_filing finds that row by its Message-ID and does not store a second
    // copy.
    LW_TRY_VOID(mailboxes::save_pop_mailboxes(state.storage, account_id));
    return row.id;
}

runtime::Task<AfterSendDone> after_sending_steps(AppHandle& app, std::shared_ptr<MailServices> state, AfterSend work) {
    // A step that was not asked for counts as done from the start: file_filter_copies set to false
    // makes filter_copies true. The values follow the field order of AfterSendDone.
    AfterSendDone done{!work.file_sent_copy, !work.file_filter_copies, !work.mark_source};
    const bool pop = work.account.is_pop3();
    if (!work.file_sent_copy) {
    } else if (pop) {
        // File and database work would hold up the coroutine's thread, so it runs as a blocking
        // job, without the time limit. Capturing by reference works because this frame waits for
        // the job to end.
        auto stored = co_await runtime::spawn_blocking([&]() -> Result<std::string> {
            // The empty string stands for a copy that was there already; the caller looks only at
            // whether the result is ok.
            if (work.look_before_filing && sent_locally(*state, work.account.id, work.message))
                return std::string();
            return store_sent_locally(*state, work.account.id, work.message);
        });
        if (!stored.ok()) LW_WARN("Sent message could not be saved locally: {}", stored.error().full());
        done.sent_copy = stored.ok();
    } else {
        done.sent_copy = co_await after_sending(
            "filing a copy in Sent", work.limit,
            file_in_sent(state, work.account, work.message, work.copy_targets, work.look_before_filing));
        // Started whatever the filing step returned, and left to run alongside the steps below.
        if (work.refresh_sent) start_sent_refresh(app, state, work.account.id);
    }
    if (work.file_filter_copies && !work.copy_targets.empty()) {
        if (pop) {
            LW_INFO("Outgoing filter file-a-copy skipped: POP accounts have no server mailboxes");
        } else {
            done.filter_copies = co_await after_sending(
                "filing the copies a filter asked for", work.limit,
                file_sent_copies(state, work.account, work.copy_targets, work.message, work.look_before_filing));
        }
    }
    // Having nothing to file, or no server to file it on, counts as done; otherwise the step would
    // be reported as unfinished on every run.
    if (work.file_filter_copies && (pop || work.copy_targets.empty())) done.filter_copies = true;
    if (work.mark_source) {
        // A draft that names no source message has nothing to mark, which also counts as done.
        if (auto mark = source_mark_of(work.draft))
            done.source_mark = co_await after_sending("marking the message replied to", work.limit,
                                                      mark_source_message(app, state, std::move(*mark)));
        else
            done.source_mark = true;
    }
    co_return done;
}

}  // namespace lw::messages
