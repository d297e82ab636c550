// The new-mail watcher: one task per account keeps an IMAP connection open
// on the inbox in IDLE and, when the server reports a change, syncs the
// inbox and announces the result with `new-mail-arrived`. Accounts that
// cannot be watched (disabled, watching off, POP3, a server without IDLE)
// keep a parked task that wakes when the account's settings change.
// Failures are retried after 30, 60, 120, 240, 480, 900 and 900 seconds;
// the eighth quick failure in a row sets the watcher aside until the
// account is changed.
//
// The sync's Watchers map each watched account to its wake signal:
// updating an account wakes it (the task re-reads the account), removing
// one erases the entry and wakes it (the task ends).
//
// Servers differ while idling: one pushes at once, one only every minute,
// one only after DONE, and most send no keep-alive. Each IDLE period has a
// fixed deadline that keep-alives never stretch. A watcher idles in short
// periods, so new mail shows within about a minute even where the server
// tells nothing before DONE, and lengthens them only once the server has
// told of news while idling (and shortens them again should it tell news
// only after DONE later); a connection that said nothing for a whole
// period is asked a NOOP before it is trusted with the next one.
#pragma once

#include "app_handle.hpp"
#include "runtime.hpp"
#include "sync/summary.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace lw::sync {
struct SyncServices;
class StopSignal;
}

namespace lw::sync::idle {

inline constexpr std::string_view kNewMailEvent = kNewMailArrived.name;
// The longest IDLE period (servers may end an IDLE after 30 minutes).
inline constexpr std::chrono::seconds kIdleLimit{1740};
// The period until the server has told of news while idling, and for
// servers that report news only after DONE.
inline constexpr std::chrono::seconds kShortIdleLimit{55};
// An attempt that ran at least this long starts a new series of failures.
inline constexpr std::chrono::seconds kLongAttempt{300};
inline constexpr uint32_t kMaxQuickFailures = 7;
// Pause between the inbox syncs tried after a notice, when another sync of
// the account holds it.
inline constexpr std::chrono::seconds kCheckPause{5};
inline constexpr int kCheckAttempts = 4;

// Time as the watcher sees it: the steady clock and the runtime's timers.
// Tests give their own to walk the retry schedule without waiting, or to
// idle in shorter periods.
class WatchClock {
public:
    virtual ~WatchClock() = default;
    virtual std::chrono::steady_clock::time_point now();
    // Waits `delay`, or until `wake` is woken (the wake is taken); true
    // when woken.
    virtual runtime::Task<bool> wait(std::chrono::seconds delay, StopSignal& wake);
    // Waits `delay`.
    virtual runtime::Task<void> pause(std::chrono::seconds delay);
    // How long one IDLE period lasts: kShortIdleLimit while the server may
    // be one that tells news only after DONE, else kIdleLimit.
    virtual std::chrono::milliseconds idle_period(bool short_periods);
};

// The steady clock and the runtime's timers.
std::shared_ptr<WatchClock> real_clock();

// The delay before retrying after `failures` quick failures in a row (1
// and up): 30 s doubled each time, at most 900 s.
std::chrono::seconds retry_delay(uint32_t failures);

// Starts a watcher for every configured account, in the order of the
// configuration's list. Never fails.
void watch_all(AppHandle& app, std::shared_ptr<SyncServices> services);

// Registers a wake signal for the account and starts its watcher, unless
// the account already has one. The watcher keeps `services` until it ends.
void watch(AppHandle& app, std::shared_ptr<SyncServices> services, std::string account_id,
           std::shared_ptr<WatchClock> clock = real_clock());

// The watcher task (what `watch` starts): runs until the account's entry
// in the services' watchers is gone or no longer holds `wake`.
runtime::Task<void> run_watcher(AppHandle& app, std::shared_ptr<SyncServices> services, std::string account_id,
                                std::shared_ptr<StopSignal> wake, std::shared_ptr<WatchClock> clock);

}  // namespace lw::sync::idle
