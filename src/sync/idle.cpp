/*
 * Keeps an IMAP connection idling on the inbox of each watched account and, when the server
 * reports something, syncs the inbox over that same connection. watch registers a wake signal for
 * the account and spawns run_watcher, which repeats watch_once for as long as that signal is the
 * registered one. An attempt ends by asking for another at once, by parking until the signal, or
 * with an error that is retried after a growing delay. The one signal ends idling, parking and
 * retry delays alike.
 */
#include "sync/idle.hpp"

#include "base/log.hpp"
#include "email/session.hpp"
#include "sync/services.hpp"
#include "sync/driver.hpp"
#include "sync/summary.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <exception>

namespace lw::sync::idle {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::sync::idle";
// How long a connection that said nothing for a whole period has to
// answer a NOOP.
constexpr std::chrono::seconds kCheckLimit{30};

using email::imap::IdleOutcome;
using email::imap::IdleStep;
using email::imap::ImapSession;

// How an attempt that did not fail goes on: KeepGoing starts the next one at once, Park waits for
// the wake signal first. Failures travel as the error of the surrounding Result.
enum class Next { KeepGoing, Park };

// The watcher's memory across attempts.
struct Watcher {
    // Only a reference, kept for as long as the spawned watcher runs, so the handle must outlive
    // it.
    AppHandle& app;
    std::shared_ptr<SyncServices> services;
    std::string account_id;
    std::shared_ptr<StopSignal> wake;
    std::shared_ptr<WatchClock> clock;
    // Until the server has once told of news while idling, it may be one
    // that tells nothing before DONE: idle in short periods until then, and
    // again once it tells news only after DONE.
    bool short_periods = true;
    bool told_after_done = false;  // said so in the log
};

// Syncs the inbox after a notice and announces what it found. Another sync
// of the account may hold it: then tried again after a pause, four times
// in all. The sync runs on the watcher's own connection, which is already
// signed in and has the inbox selected; it may come back replaced by a new
// one, or broken.
runtime::Task<void> check_inbox(Watcher& w, ImapSession& session) {
    // The pause comes before the second and later tries only: a free account is synced at once,
    // and nothing is waited for after the last try.
    for (int attempt = 0; attempt < kCheckAttempts; ++attempt) {
        if (attempt > 0) co_await w.clock->pause(kCheckPause);
        auto synced = co_await sync_account_scoped(w.app, w.services, w.account_id, SyncScope::InboxOnly, &session);
        // The sync has three answers: an error ends the check without another try, an empty
        // optional means the account was held and leads to the next try, and a summary is
        // announced.
        if (!synced.ok()) {
            LW_WARN("{}: could not collect announced mail: {}", w.account_id, synced.error().full());
            co_return;
        }
        if (synced->has_value()) {
            emit_event(w.app, kNewMailArrived, NewMailArrived{w.account_id, std::move(**synced)});
            co_return;
        }
    }
    LW_WARN("{}: could not collect announced mail: {}", w.account_id,
            "another check held the account throughout; the announced mail will be collected by the next one");
}

// Collects announced mail on the watcher's connection, then gets the
// connection back on the inbox; false when the sync left it unusable, so
// that the watcher starts afresh rather than count it as a failure.
runtime::Task<Result<bool>> collect(Watcher& w, ImapSession& session) {
    co_await check_inbox(w, session);
    // Tested before the mailbox: selecting on a broken connection would return an error, which
    // run_watcher counts as a failure, while false only leads to a fresh connection.
    if (session.broken()) co_return false;
    // IDLE reports on the selected mailbox, so the inbox must be selected again if the sync left
    // another one, or none, selected.
    if (session.selected() != std::optional<std::string>("INBOX")) {
        if (auto selected = co_await session.select_mailbox("INBOX"); !selected.ok())
            co_return Error::format("could not select the inbox: {}", selected.error().full());
    }
    co_return true;
}

// One connection's life: connect, check for IDLE, select the inbox and
// idle until woken or failing.
runtime::Task<Result<Next>> watch_once(Watcher& w) {
    storage::StorageManager& storage = w.services->storage;
    storage::config::AccountConfig account;
    {
        // The lock lasts for this block only, so the account list is not held while the connection
        // is made and idles. The account is loaded anew on each attempt, which is how changed
        // settings take effect after a wake.
        auto config = storage.config.lock();
        if (!config.ok()) co_return Error::format("could not read the account list: {}", config.error().full());
        auto loaded = storage.load_account(w.account_id);
        if (!loaded.ok()) co_return Error::format("could not load the account: {}", loaded.error().full());
        account = std::move(*loaded);
    }
    // Parks rather than fails: trying again on a timer would change nothing until somebody signals
    // the watcher.
    if (!account.enabled || !account.watch_for_new_mail || account.is_pop3()) co_return Next::Park;

    auto connected = co_await email::session::connect_imap(account, w.services->oauth2);
    if (!connected.ok()) co_return Error::format("could not connect: {}", connected.error().full());
    ImapSession session = std::move(*connected);

    bool offers_idle = false;
    // If the capabilities cannot be read, offers_idle stays false and the watcher parks as it does
    // for a server without IDLE.
    if (auto caps = co_await session.client().capability(); caps.ok()) {
        offers_idle = std::any_of(caps->begin(), caps->end(), [](const std::string& c) {
            // Setting bit 0x20 turns an ASCII capital into its small letter ('I' 0x49 becomes 'i'
            // 0x69), so the name matches in whatever case the server writes it. The length test
            // keeps out longer names that merely begin with it.
            return c.size() == 4 && (c[0] | 0x20) == 'i' && (c[1] | 0x20) == 'd' && (c[2] | 0x20) == 'l' &&
                   (c[3] | 0x20) == 'e';
        });
    } else {
        LW_WARN("Could not read server capabilities: {}", caps.error().full());
    }
    if (!offers_idle) {
        LW_INFO("{}: the server does not offer IDLE, so new mail arrives on the check interval rather than as it "
                "is sent",
                w.account_id);
        (void)co_await ImapSession::logout(std::move(session));
        co_return Next::Park;
    }

    if (auto selected = co_await session.select_mailbox("INBOX"); !selected.ok())
        co_return Error::format("could not select the inbox: {}", selected.error().full());
    LW_INFO("{}: watching the inbox for new mail", w.account_id);

    for (;;) {
        const auto limit = w.clock->idle_period(w.short_periods);
        // Each cycle gets a new wait on the wake signal, so a signal ends the idling early and
        // comes back as Stopped.
        auto cycle = co_await session.client().idle(limit, std::optional<runtime::Task<void>>(w.wake->wait()));
        if (!cycle.ok()) {
            // After a failed cycle the connection is closed without a LOGOUT. The step it had
            // reached serves only to word the error.
            session.client().close();
            switch (session.client().idle_step()) {
            case IdleStep::Start: co_return Error::format("could not start idling: {}", cycle.error().full());
            case IdleStep::Wait: co_return Error::format("idling failed: {}", cycle.error().full());
            case IdleStep::Done: co_return Error::format("could not stop idling: {}", cycle.error().full());
            }
        }
        switch (cycle->outcome) {
        case IdleOutcome::Stopped:
            (void)co_await ImapSession::logout(std::move(session));
            co_return Next::KeepGoing;
        case IdleOutcome::News: {
            // Late news matters when long periods are in use, which must then be shortened, or
            // when it has not been logged yet. On a new watcher the first late news is logged and
            // sets told_after_done; the second matches neither branch. If news later comes while
            // idling, periods grow long, and a late notice after that shortens them and is logged
            // again.
            if (cycle->news_after_done && (!w.short_periods || !w.told_after_done)) {
                LW_INFO("{}: the server reports news only when idling ends; idling in periods of {}s from now on",
                        w.account_id, std::chrono::duration_cast<std::chrono::seconds>(
                                          w.clock->idle_period(true)).count());
                w.short_periods = true;
                w.told_after_done = true;
            } else if (!cycle->news_after_done && w.short_periods) {
                LW_INFO("{}: the server reports news while idling; idling in periods of {}s from now on",
                        w.account_id, std::chrono::duration_cast<std::chrono::seconds>(
                                          w.clock->idle_period(false)).count());
                w.short_periods = false;
            }
            LW_INFO("{}: the server reports something new in the inbox", w.account_id);
            (void)session.take_unsolicited();
            // Once collected, the loop idles again on the same connection; an unusable one is
            // given up for a new attempt without delay.
            LW_CO_TRY(bool usable, co_await collect(w, session));
            if (!usable) co_return Next::KeepGoing;
            break;
        }
        case IdleOutcome::Quiet:
            LW_DEBUG("{}: renewing the idle connection", w.account_id);
            if (cycle->keepalives == 0) {
                // Nothing at all for a whole period: a connection dropped on
                // the way looks just like this. It must answer first; what
                // it tells then is news like any other.
                auto answered = co_await runtime::with_timeout(session.client().noop(), kCheckLimit);
                // An empty `answered` means the time limit passed; otherwise it holds the NOOP's
                // own result, which may still be an error.
                if (!answered || !answered->ok()) {
                    session.client().close();
                    co_return Error::format("the connection stopped answering: {}",
                                            answered ? answered->error().full() : std::string("no answer to NOOP"));
                }
                auto said = session.take_unsolicited();
                if (std::any_of(said.begin(), said.end(), [](const auto& r) { return email::imap::is_news(r); })) {
                    LW_INFO("{}: the server reports something new in the inbox", w.account_id);
                    LW_CO_TRY(bool usable, co_await collect(w, session));
                    if (!usable) co_return Next::KeepGoing;
                }
            }
            break;
        }
    }
}

}  // namespace

std::chrono::steady_clock::time_point WatchClock::now() { return std::chrono::steady_clock::now(); }

// True when the signal came before the delay was over. Whichever wait finishes first cancels the
// other, and index 0 stands for the signal because it is the left operand; swapping the two would
// reverse the answer.
runtime::Task<bool> WatchClock::wait(std::chrono::seconds delay, StopSignal& wake) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto outcome = co_await (wake.wait() || timer.async_wait(asio::use_awaitable));
    co_return outcome.index() == 0;
}

// Unlike wait, this takes no signal and runs its full length.
runtime::Task<void> WatchClock::pause(std::chrono::seconds delay) { co_await runtime::sleep(delay); }

std::chrono::milliseconds WatchClock::idle_period(bool short_periods) {
    return short_periods ? kShortIdleLimit : kIdleLimit;
}

std::shared_ptr<WatchClock> real_clock() {
    static auto clock = std::make_shared<WatchClock>();
    return clock;
}

// Doubles from 30 seconds up to a ceiling of 900: failures 1, 2, 3, 4 and 5 give 30, 60, 120, 240
// and 480; the sixth reaches 960 and is cut to 900. Zero failures also give 30. Stopping the loop
// at the ceiling keeps a large count from overflowing the product.
std::chrono::seconds retry_delay(uint32_t failures) {
    uint64_t seconds = 30;
    for (uint32_t i = 1; i < failures && seconds < 900; ++i) seconds *= 2;
    return std::chrono::seconds(std::min<uint64_t>(seconds, 900));
}

void watch_all(AppHandle& app, std::shared_ptr<SyncServices> services) {
    if (!services) return;
    std::vector<std::string> ids;
    {
        auto config = services->storage.config.lock();
        if (!config.ok()) {
            LW_WARN("Could not list accounts to watch for mail: {}", config.error().full());
            return;
        }
        // Copied so that the watchers are started after the lock is released.
        ids = config->get().config.accounts;
    }
    for (auto& id : ids) watch(app, services, std::move(id));
}

void watch(AppHandle& app, std::shared_ptr<SyncServices> services, std::string account_id,
           std::shared_ptr<WatchClock> clock) {
    if (!services) return;
    // Without a signal from the registry no watcher is started.
    auto wake = services->watchers.add(account_id);
    if (!wake) return;
    std::string name = "new-mail watcher " + account_id;
    // Counted before the spawn, so the number already includes a watcher that has not begun to
    // run.
    services->watchers.running.fetch_add(1);
    // Captures nothing on purpose: a coroutine's parameters are kept in its frame, while captures
    // would stay in this lambda object, which is gone once watch returns.
    auto counted = [](AppHandle& app, std::shared_ptr<SyncServices> services, std::string id,
                      std::shared_ptr<StopSignal> wake, std::shared_ptr<WatchClock> clock) -> runtime::Task<void> {
        // Takes the watcher off the count however the coroutine ends, by return or by exception.
        // `services` is copied, not moved, into run_watcher below, so the reference here stays
        // valid.
        struct Done {
            Watchers& watchers;
            ~Done() { watchers.running.fetch_sub(1); }
        } done{services->watchers};
        co_await run_watcher(app, services, std::move(id), std::move(wake), std::move(clock));
    };
    runtime::spawn(counted(app, services, std::move(account_id), std::move(wake), std::move(clock)),
                   std::move(name));
}

runtime::Task<void> run_watcher(AppHandle& app, std::shared_ptr<SyncServices> services, std::string account_id,
                                std::shared_ptr<StopSignal> wake, std::shared_ptr<WatchClock> clock) {
    Watcher w{app, std::move(services), std::move(account_id), std::move(wake), std::move(clock)};
    uint32_t failures = 0;
    for (;;) {
        // A wake does not itself end the watcher. It leads back here, where the watcher stops if
        // its signal is no longer the one registered for the account, and otherwise makes a new
        // attempt.
        if (!w.services || !w.services->watchers.holds(w.account_id, w.wake)) {
            LW_DEBUG("{}: no longer watching; the account is gone", w.account_id);
            co_return;
        }

        const auto started = w.clock->now();
        // Still empty after the try block when an exception was thrown. The handler only reports
        // it, since co_await is not allowed inside a catch; the fault then goes through the same
        // retries as an ordinary error.
        std::optional<Result<Next>> attempt;
        try {
            attempt = co_await watch_once(w);
        } catch (...) {
            report_uncaught(std::current_exception(), "new-mail watcher");
        }
        if (!attempt) attempt = Result<Next>(Error("watching for new mail stopped on an unexpected fault"));

        if (attempt->ok()) {
            if (**attempt == Next::Park) co_await w.wake->wait();
            failures = 0;
            continue;
        }
        const std::string reason = attempt->error().full();
        const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(w.clock->now() - started);
        // An attempt that lasted long enough starts the count again at 1: after five quick
        // failures, a connection that held for a long time and then dropped is retried in 30
        // seconds, not 900.
        failures = lasted >= kLongAttempt ? 1 : failures + 1;
        // Exactly kMaxQuickFailures failures are still retried; the next one parks the watcher
        // until it is signalled, and the count then starts from nothing.
        if (failures > kMaxQuickFailures) {
            LW_WARN("{}: setting aside watching for new mail after {} failures; the account is still checked on its "
                    "timer. Last reason: {}",
                    w.account_id, failures, reason);
            co_await w.wake->wait();
            failures = 0;
            continue;
        }
        const auto delay = retry_delay(failures);
        LW_INFO("{}: could not watch for new mail ({}); trying again in {}s", w.account_id, reason, delay.count());
        // Being woken clears the count, so the next failure waits the shortest delay; a delay that
        // simply ran out keeps it, so the next one is longer.
        if (co_await w.clock->wait(delay, *w.wake)) failures = 0;
    }
}

}  // namespace lw::sync::idle
