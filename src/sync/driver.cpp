/*
 * Runs one account's sync from loading its settings to the finished summary, with the work of each
 * mailbox left to sync_mailbox. A SyncRun carries the shared state (session, database, mailbox
 * list, connection budget, warnings) through four steps in fixed order: connect and open the
 * inbox, read the server's list, prepare the local store, pass over the mailboxes, after which
 * finish_sync writes the results. An error in connecting, listing, preparing or finishing ends the
 * sync, while a mailbox that could not be completed is noted in the run and the sync goes on. A
 * SyncGuard claimed before the run keeps a second sync of the same account out. The reconnect
 * helpers and the settings helpers beside these steps can be called on their own.
 */
#include "sync/driver.hpp"

#include "base/log.hpp"
#include "desktop/badge.hpp"
#include "email/line_stream.hpp"
#include "email/session.hpp"
#include "files.hpp"
#include "import/late_copies.hpp"
#include "sync/services.hpp"
#include "sync/idle.hpp"
#include "sync_guard.hpp"
#include "mailboxes/changes.hpp"
#include "storage/database/database.hpp"
#include "sync/backfill.hpp"
#include "sync/pop.hpp"
#include "sync/reports.hpp"
#include "sync/run.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace lw::sync {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::sync";

using email::imap::ImapSession;
using email::types::Mailbox;
using email::types::MailboxType;

// Decides by mailbox type alone; whether the mailbox can be selected is tested separately in
// sync_mailboxes. A scope that matches none of the cases admits nothing.
bool admitted(SyncScope scope, const Mailbox& mailbox) {
    switch (scope) {
    case SyncScope::Everything: return true;
    case SyncScope::InboxOnly: return mailbox.type == MailboxType::Inbox;
    case SyncScope::SentOnly: return mailbox.type == MailboxType::Sent;
    }
    return false;
}

// "name.mbox" -> "name", every ".mbox" removed.
std::string without_mbox(std::string name) {
    // The search starts from the beginning after each removal, so a ".mbox" formed by joining the
    // two remaining halves is found too: "a.mb.mboxox" becomes "a.mbox" and then "a". Occurrences
    // in the middle go as well: "Work.mbox/Sub.mbox" gives "Work/Sub".
    for (auto at = name.find(".mbox"); at != std::string::npos; at = name.find(".mbox")) name.erase(at, 5);
    return name;
}

// Hands the error back unchanged, so a step's failure can be logged and returned in one
// expression.
Error ended_early(std::string_view account_id, Error error) {
    LW_ERROR("Sync of {} ended early: {}", account_id, error.full());
    return error;
}

}  // namespace

std::string SyncRun::label(const Mailbox& mailbox) const { return fmt::format("[{}] {}", account.name, mailbox.path); }

// The path and the warning are checked for duplicates separately: a second call for the same path
// with another reason adds a warning but no second path. An empty reason marks the mailbox
// incomplete without a warning, for callers whose cause has already been reported.
void SyncRun::leave_incomplete(const std::string& path, std::string_view reason) {
    if (std::find(incomplete.begin(), incomplete.end(), path) == incomplete.end()) incomplete.push_back(path);
    if (reason.empty()) return;
    std::string said = fmt::format("{}: {}", path, reason);
    auto& warnings = summary.warnings;
    if (std::find(warnings.begin(), warnings.end(), said) == warnings.end()) warnings.push_back(std::move(said));
}

// Answers true from the moment ends_by is reached. The log line and the summary's warning are
// written on the first such answer only, which out_of_time remembers, so they name the mailbox
// where the overrun was first noticed. The steady clock keeps a change of the system time from
// shortening or stretching the budget.
bool SyncRun::past_its_time(const std::string& path) {
    if (std::chrono::steady_clock::now() < ends_by) return false;
    if (!out_of_time) {
        out_of_time = true;
        LW_WARN("The sync of {} ran past its time of {} at {}; the rest waits for the next sync", account_id,
                email::describe_duration(time_budget), path);
        summary.warnings.push_back(fmt::format("The sync ran past its time of {} at {}; the rest waits for the next sync",
                                               email::describe_duration(time_budget), path));
    }
    return true;
}

std::optional<storage::config::AccountConfig> load_account_config(storage::StorageManager& storage,
                                                                  std::string_view account_id) {
    // Held until the function returns, so the account is read under the configuration lock. Both
    // failures come back as the same empty answer, without a log line.
    auto config = storage.config.lock();
    if (!config.ok()) return std::nullopt;
    auto account = storage.load_account(account_id);
    if (!account.ok()) return std::nullopt;
    return std::move(*account);
}

// `account` is a reference held across the waits, so the caller must keep it alive until the task
// ends; `oauth` and `path` are the task's own copies.
runtime::Task<Result<ImapSession>> reconnect(const storage::config::AccountConfig& account,
                                             std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth, std::string path,
                                             bool condstore) {
    auto session = co_await email::session::connect_imap(account, std::move(oauth));
    if (!session.ok()) co_return Error::format("could not reconnect: {}", session.error().full());
    // Takes the error text from whichever SELECT was sent, so that both ways share one error
    // return. When it is set, the new session is dropped with this frame and the caller never sees
    // it.
    std::optional<std::string> refused;
    if (condstore) {
        auto selected = co_await session->select_mailbox_tracking_changes(path);
        if (!selected.ok()) refused = selected.error().full();
    } else {
        auto selected = co_await session->select_mailbox(path);
        if (!selected.ok()) refused = selected.error().full();
    }
    if (refused) co_return Error::format("could not reselect {}: {}", path, *refused);
    co_return std::move(*session);
}

runtime::Task<Result<void>> renew_session(ImapSession& session, const storage::config::AccountConfig& account,
                                          std::shared_ptr<const auth::oauth2::OAuth2Manager> oauth, std::string path,
                                          bool condstore, bool log_out_first) {
    // The answer to the LOGOUT is ignored because the session is about to be replaced. It is sent
    // before the new connection is made, so the old one is given up first; if reconnect then
    // fails, the caller still holds the session that was told to log out.
    if (log_out_first) (void)co_await session.logout_in_place();
    // Returns reconnect's error from here, before the assignment below, which is why `session` is
    // overwritten only by a session that has its mailbox selected.
    LW_CO_TRY(auto fresh, co_await reconnect(account, std::move(oauth), std::move(path), condstore));
    session = std::move(fresh);
    co_return Result<void>{};
}

Result<void> remember_connection_limit(storage::StorageManager& storage, std::string_view account_id,
                                       uint32_t limit) {
    // Held over both the reading and the update, so no other holder of this lock can change the
    // account between them.
    auto config = storage.config.lock();
    if (!config.ok()) return Error("poisoned lock: another task failed inside");
    auto folder = storage.account_dir(account_id);
    // The loaded value is not used; reading the account first gives an unreadable one its own
    // error before an update is tried.
    if (auto account = storage::config::ConfigManager::load_account(folder); !account.ok())
        return Error::format("could not reload the account: {}", account.error().full());
    auto saved = storage::config::ConfigManager::update_account(
        folder, [&](storage::config::AccountConfig& account) -> Result<void> {
            account.learned_messages_per_connection = limit;
            return {};
        });
    if (!saved.ok()) return Error(saved.error().full());
    return {};
}

namespace {

// Connects (or takes the lent session) and selects the inbox ahead of the
// mailbox list.
runtime::Task<Result<void>> connect_for_sync(SyncRun& run, SyncScope scope, ImapSession* lent) {
    storage::StorageManager& storage = run.services->storage;
    const std::string& account_id = run.account_id;
    // The inbox is selected before the mailbox list is read, and its pass
    // takes that SELECT's answer: after a LIST, some servers take many
    // times longer to open a large mailbox on the same connection (Dovecot
    // with its mailbox list index re-reads the folder's whole UID list).
    // What the store holds for it is read meanwhile, from an existing
    // database (a new one waits for its folders below), while the
    // connection is made when there is one to make.
    const bool inbox_ahead = scope != SyncScope::SentOnly;
    // A failure to open is passed over here: run.database stays empty, and prepare_store tries
    // again and reports the error. The error_code overload makes a failed existence check count as
    // "not there" instead of throwing.
    if (inbox_ahead) {
        std::error_code ec;
        if (std::filesystem::exists(storage.database_path(account_id), ec))
            if (auto database = storage.open_database(account_id); database.ok())
                run.database.emplace(std::move(*database));
    }
    const std::string inbox = "INBOX";
    const std::string inbox_id = fmt::format("{}:{}", account_id, inbox);
    std::optional<Stored> inbox_stored;
    // From here the caller's session object is moved from; the run owns the connection until
    // GiveBack in sync_account_inner moves it back. On this path nothing is read from the store in
    // advance, so open_ahead receives an empty inbox_stored.
    if (lent != nullptr) {
        run.session.emplace(std::move(*lent));
    } else {
        std::optional<Result<ImapSession>> session;
        if (inbox_ahead && run.database) {
            using namespace asio::experimental::awaitable_operators;
            // The && operator waits for both and gives a tuple in the order written: the
            // connection first, the stored state second. A refused connection is a Result and not
            // an exception, so it does not cancel the reading; it is examined below, once both are
            // done.
            auto both = co_await (email::session::connect_imap(run.account, run.services->oauth2) &&
                                  read_stored(run, inbox, inbox_id));
            session.emplace(std::move(std::get<0>(both)));
            inbox_stored = std::move(std::get<1>(both));
        } else {
            session.emplace(co_await email::session::connect_imap(run.account, run.services->oauth2));
        }
        if (!session->ok()) co_return Error::format("could not connect: {}", session->error().full());
        // The first star opens the optional, the second the Result, which was checked just above.
        run.session.emplace(std::move(**session));
    }
    // Late copies of an interrupted import's uploads go before any
    // mailbox's pass can take them in.
    co_await mailbox_import::remove_late_copies(*run.session, storage.account_dir(account_id));
    // The clean-up talks to the server on this session and may lose it. A fresh connection is made
    // before the next question is asked; for a lent session, the replacement is what its owner
    // gets back.
    if (run.session->broken()) {
        auto session = co_await email::session::connect_imap(run.account, run.services->oauth2);
        if (!session.ok()) co_return Error::format("could not connect: {}", session.error().full());
        run.session.emplace(std::move(*session));
    }
    // Whether CONDSTORE is on offer is asked once, ahead of that SELECT.
    run.condstore = co_await run.session->supports_condstore();
    if (inbox_ahead) {
        co_await open_ahead(run, inbox, std::move(inbox_stored));
        if (run.session->broken()) {
            // The list needs a working connection; the inbox's pass then
            // meets its failed SELECT as if it had just been sent.
            auto session = co_await email::session::connect_imap(run.account, run.services->oauth2);
            if (!session.ok()) co_return Error::format("could not connect: {}", session.error().full());
            run.session.emplace(std::move(*session));
        }
    }
    co_return ok();
}

// The server's mailbox list, settled with the local one, the inbox first.
runtime::Task<Result<void>> list_mailboxes(SyncRun& run) {
    const std::string& account_id = run.account_id;
    {
        auto listed = co_await run.session->list_mailboxes(account_id);
        if (!listed.ok()) co_return Error::format("could not list mailboxes: {}", listed.error().full());
        run.mailboxes = std::move(*listed);
        if (const auto& cut = run.session->list_warning()) run.summary.warnings.push_back(*cut);
        for (const std::string& ignored : run.session->ignored_mailboxes()) run.summary.warnings.push_back(ignored);
    }
    {
        // A list warning means the list may be cut short, so the settling is told not to take it
        // as complete: a mailbox absent from such a list need not be gone from the server.
        const bool complete = !run.session->list_warning();
        // Moved off the coroutine's thread because it is blocking work. It is awaited at once, so
        // the locals and the run it captures by reference outlive it.
        co_await runtime::spawn_blocking(
            [&] { mailboxes::settle_with_server_list(*run.services, account_id, run.mailboxes, complete); });
    }
    // False sorts before true, so inboxes come first, and the stable sort leaves the others in the
    // order they had: Archive, INBOX, Sent becomes INBOX, Archive, Sent. When time runs out, the
    // inbox has thus had its turn before the rest.
    std::stable_sort(run.mailboxes.begin(), run.mailboxes.end(), [](const Mailbox& a, const Mailbox& b) {
        return (a.type != MailboxType::Inbox) < (b.type != MailboxType::Inbox);
    });
    LW_INFO("Account {}: whole-message download is {}", account_id,
            run.account.download_full_messages ? "on" : "off \u2014 headers only");
    LW_INFO("Server for {} {} report changes by mod-sequence", account_id, run.condstore ? "can" : "cannot");
    co_return ok();
}

// The account's folders and database, the counts and UIDs the last sync
// left, and the new list saved early for the page.
Result<void> prepare_store(SyncRun& run) {
    storage::StorageManager& storage = run.services->storage;
    const std::string& account_id = run.account_id;
    // The folders are made before the database is opened below, since a new account has none yet.
    if (auto made = files::make_private_folder(storage.mailbox_dir(account_id)); !made.ok())
        return Error::format("could not create the mailbox directory: {}", made.error().full());
    if (auto made = files::make_private_folder(storage.account_dir(account_id) / "attachments"); !made.ok())
        return Error::format("could not create the attachments directory: {}", made.error().full());
    // Already open when connect_for_sync found an existing database; otherwise it is opened here,
    // and this time a failure ends the sync.
    if (!run.database) {
        auto database = storage.open_database(account_id);
        if (!database.ok()) return Error::format("could not open the message database: {}", database.error().full());
        run.database.emplace(std::move(*database));
    }
    // The first mailbox of type Trash is taken; without one, trash_path keeps the value it had.
    for (const Mailbox& m : run.mailboxes)
        if (m.type == MailboxType::Trash) {
            run.trash_path = m.path;
            break;
        }

    // The last sync's counts are carried over by mailbox id, total first and unread second, so
    // that the early save below does not replace them with the bare values of the new list. A
    // mailbox without an earlier entry keeps what the list gave it.
    auto previous = previous_counts(storage, account_id);
    for (Mailbox& m : run.mailboxes)
        if (auto it = previous.find(m.id); it != previous.end()) {
            m.total_messages = it->second.first;
            m.unread_messages = it->second.second;
        }
    keep_saved_uids(storage, account_id, run.mailboxes);
    // This must run before save_mailbox_list, which replaces the saved list that is compared here
    // with the new one. If the old list cannot be read, the clean-up is left out and the sync goes
    // on.
    if (auto saved = mailboxes::load_mailboxes(storage, account_id); saved.ok()) {
        std::vector<std::string> listed;
        for (const Mailbox& m : run.mailboxes) listed.push_back(m.path);
        mailboxes::remove_stray_files(storage, account_id, *saved, listed);
    }
    // A failure is only a warning at this point because finish_sync saves the list again, and
    // there it ends the sync. Windows are told of the new list only when it was written.
    if (auto saved = save_mailbox_list(storage, account_id, run.mailboxes); saved.ok())
        report_mailboxes_updated(run.app, account_id);
    else
        LW_WARN("Could not save the mailbox list early: {}", saved.error().full());
    return ok();
}

// The pass of every mailbox the scope admits, while the sync has time;
// answers the connection budget it began with.
runtime::Task<ConnectionBudget> sync_mailboxes(SyncRun& run, SyncScope scope) {
    const storage::config::AccountConfig& account = run.account;
    run.budget = ConnectionBudget::from(account.messages_per_connection, account.learned_messages_per_connection);
    if (run.budget.has_limit)
        LW_INFO("Rebuilding the connection every {} messages, {}", run.budget.limit,
                account.messages_per_connection ? "as configured" : "as learned on an earlier sync");
    // A copy, because the budget in the run can change during the passes; finish_sync compares the
    // two to see whether a limit was learned.
    const ConnectionBudget start_budget = run.budget;

    for (Mailbox& m : run.mailboxes) {
        // A \Noselect node of the tree holds no messages; it is neither
        // synchronised nor a failure.
        if (!m.selectable || !admitted(scope, m)) continue;
        // The loop continues instead of stopping, so each admitted mailbox still to come is marked
        // incomplete: if time runs out before the third of five, the third, fourth and fifth are
        // listed. The reason is empty because past_its_time has already added the one warning for
        // them.
        if (run.past_its_time(m.path)) {
            run.leave_incomplete(m.path, "");
            continue;
        }
        LW_INFO("Syncing mailbox: {}", run.label(m));
        // Gives no result to check here; the next mailbox gets its turn whatever came of this one.
        co_await sync_mailbox(run, m);
    }
    co_return start_budget;
}

// Files for every mailbox, the list saved, the session logged out (unless
// lent), a learned connection limit remembered and the summary filled in.
runtime::Task<Result<void>> finish_sync(SyncRun& run, ImapSession* lent, const ConnectionBudget& start_budget) {
    storage::StorageManager& storage = run.services->storage;
    const std::string& account_id = run.account_id;
    const auto mailbox_dir = storage.mailbox_dir(account_id);
    const auto attachments_dir = storage.account_dir(account_id) / "attachments";
    // Covers the whole list, including mailboxes outside the scope or skipped for lack of time.
    for (const Mailbox& m : run.mailboxes) {
        (void)files::make_private_folder(attachments_dir / without_mbox(m.local_path));
        // An empty file for a mailbox with nothing stored yet, owner-only
        // as every mbox file is.
        auto file = mailbox_dir / m.local_path;
        // Without O_TRUNC an existing file keeps its content, and the mode applies only to a file
        // created here. O_NOFOLLOW refuses a symbolic link in the file's place. A failed open is
        // passed over, as is a failed folder above.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) ::close(fd);
    }

    // Saved again with what the passes have changed in the list since the early save. On failure
    // the sync ends here, ahead of the logout and of remembering the limit.
    if (auto saved = save_mailbox_list(storage, account_id, run.mailboxes); !saved.ok())
        co_return Error::format("could not save the mailbox list: {}", saved.error().full());

    if (lent == nullptr) {
        if (auto out = co_await ImapSession::logout(std::move(*run.session)); !out.ok())
            LW_WARN("Logout failed for {}: {}", account_id, out.error().full());
        run.session.reset();
    }

    // A configured limit is never replaced by a learned one, and the account is written only when
    // the value is new. Starting at 500 and ending at 300 records 300; starting and ending at 500
    // writes nothing; starting without a limit and ending with 200 records 200.
    if (!run.account.messages_per_connection && run.budget.has_limit &&
        (!start_budget.has_limit || start_budget.limit != run.budget.limit)) {
        LW_INFO("Remembering a limit of {} messages per connection", run.budget.limit);
        if (auto kept = remember_connection_limit(storage, account_id, run.budget.limit); !kept.ok())
            LW_WARN("Could not record the connection limit: {}", kept.error().full());
    }

    if (run.unreadable > 0) run.summary.unreadable_messages = run.unreadable;
    // Incomplete mailboxes are reported in the summary and do not make the sync fail: the answer
    // is still ok.
    if (!run.incomplete.empty()) {
        LW_WARN("Sync of {} left {} mailbox(es) incomplete: {}", account_id, run.incomplete.size(),
                fmt::join(run.incomplete, ", "));
        run.summary.incomplete_mailboxes = run.incomplete;
    }
    LW_INFO("Synced {} mailboxes for account {}", run.mailboxes.size(), account_id);
    co_return ok();
}

}  // namespace

runtime::Task<Result<std::optional<NewMailSummary>>> sync_account_inner(AppHandle& app,
                                                                       std::shared_ptr<SyncServices> services,
                                                                       std::string account_id, SyncScope scope,
                                                                       ImapSession* lent) {
    using Answer = Result<std::optional<NewMailSummary>>;
    LW_INFO("Syncing account: {} ({})", account_id, scope_name(scope));
    storage::StorageManager& storage = services->storage;

    storage::config::AccountConfig account;
    {
        // The block releases the configuration lock before the first co_await, so it is not held
        // while the sync waits for the network. remember_connection_limit takes the same lock
        // later on.
        auto config = storage.config.lock();
        if (!config.ok()) co_return Answer(Error("poisoned lock: another task failed inside"));
        auto loaded = storage.load_account(account_id);
        if (!loaded.ok()) co_return Answer(Error::format("Failed to load account: {}", loaded.error().full()));
        account = std::move(*loaded);
    }
    // Answers with an empty summary and not with nothing: sync_account_scoped treats nothing as
    // "another sync is running" and would then send no closing event.
    if (!account.enabled) {
        LW_INFO("Skipping sync for disabled account: {}", account_id);
        co_return Answer(std::optional<NewMailSummary>(NewMailSummary{}));
    }
    // Declared before the run and GiveBack, so it is destroyed after them: the account stays
    // claimed until a lent session is back with its owner.
    auto guard = SyncGuard::claim(services->syncing, account_id);
    if (!guard) {
        LW_INFO("A sync of {} is already running; leaving it to finish", account_id);
        co_return Answer(std::optional<NewMailSummary>());
    }
    // A POP3 account takes its own way from here; scope and lent session play no part in it, and
    // no SyncRun is made. The claim above covers this path too.
    if (account.is_pop3()) {
        auto checked = co_await pop::sync_pop_account(*services, account_id, std::move(account));
        if (!checked.ok()) co_return Answer(std::move(checked).error());
        // The downloads went into the local inbox.
        desktop::refresh_badge(app);
        co_return Answer(std::optional<NewMailSummary>(std::move(*checked)));
    }

    SyncRun run(app, services, account_id, account);
    // A lent session goes back to its owner on every way out, as the sync
    // left it.
    struct GiveBack {
        SyncRun& run;
        ImapSession* lent;
        // It is declared after the run and so is destroyed before it, while run.session still
        // exists. finish_sync leaves a lent session in place for this; without a lent session
        // there is nothing to hand back.
        ~GiveBack() {
            if (lent != nullptr && run.session) *lent = std::move(*run.session);
        }
    } give_back{run, lent};
    {
        auto connected = co_await connect_for_sync(run, scope, lent);
        if (!connected.ok()) co_return Answer(ended_early(account_id, std::move(connected).error()));
    }
    {
        auto listed = co_await list_mailboxes(run);
        if (!listed.ok()) co_return Answer(ended_early(account_id, std::move(listed).error()));
    }
    if (auto prepared = prepare_store(run); !prepared.ok())
        co_return Answer(ended_early(account_id, std::move(prepared).error()));
    // Returns the starting budget and no error; what went wrong in single mailboxes is found in
    // the run's incomplete list and warnings.
    const ConnectionBudget start_budget = co_await sync_mailboxes(run, scope);
    {
        auto finished = co_await finish_sync(run, lent, start_budget);
        if (!finished.ok()) co_return Answer(ended_early(account_id, std::move(finished).error()));
    }
    // The connection goes back to the account's kept ones, so that the next
    // sync need not open the file again (nor make its log anew and sync it
    // and its folder at its first write). Dropping it may close it instead
    // (the last connection to a file checkpoints its log and syncs the
    // file), which need not hold up the answer.
    asio::post(runtime::blocking_pool(),
               [kept = std::make_shared<storage::CachedDatabase>(std::move(*run.database))] {});
    run.database.reset();
    // Reached only after a successful IMAP sync, whatever its scope. The request returns at once,
    // so the download does not delay the summary.
    if (account.download_full_messages) backfill::request(app, services, account_id);
    co_return Answer(std::optional<NewMailSummary>(std::move(run.summary)));
}

runtime::Task<Result<std::optional<NewMailSummary>>> sync_account_scoped(AppHandle& app,
                                                                        std::shared_ptr<SyncServices> services,
                                                                        std::string account_id, SyncScope scope,
                                                                        ImapSession* lent) {
    auto result = co_await sync_account_inner(app, services, account_id, scope, lent);
    // The error test has to come first, because the value may be looked at only in a successful
    // result. A skipped sync sends no event, since the windows would take it for the end of the
    // sync that is still running; a failed one is reported with the flag set.
    if (!result.ok() || result->has_value()) report_finished(app, account_id, !result.ok());
    co_return result;
}

void start_first_sync(AppHandle& app, std::shared_ptr<SyncServices> services, std::string id) {
    if (!services) return;
    // Counted before the task is spawned, so there is no moment in which the job is on its way but
    // not in the count. The matching subtraction is the task's last step, after the watcher has
    // been started.
    services->background_jobs.fetch_add(1);
    // The lambda captures nothing and takes what it needs as parameters: these are copied into the
    // coroutine's frame, whereas captures would live in the lambda object, which is gone when
    // start_first_sync returns. `app` is still a reference and must outlive the task.
    auto first_sync = [](AppHandle& app, std::shared_ptr<SyncServices> services,
                         std::string id) -> runtime::Task<void> {
        auto synced = co_await sync_account_scoped(app, services, id, SyncScope::Everything);
        if (!synced.ok()) LW_WARN("First sync of new account {} failed: {}", id, synced.error().full());
        idle::watch(app, services, id);
        services->background_jobs.fetch_sub(1);
    };
    runtime::spawn(first_sync(app, services, id), "first sync of " + id);
}

}  // namespace lw::sync
