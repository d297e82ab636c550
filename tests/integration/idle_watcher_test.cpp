// The new-mail watcher against Dovecot (normal, with frequent keep-alives,
// and restricted without IDLE) and against a closed port with a clock of
// the test's own: announced mail, keep-alives, waking on a settings change,
// ending on removal, the retry schedule and parking.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "email/session.hpp"
#include "log_recorder.hpp"
#include "peers.hpp"
#include "stored_messages.hpp"
#include "sync/idle.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace lw::sync::idle {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string message(int n) {
    return fmt::format("From: Sender {0} <s{0}@example.com>\r\nTo: alice@example.com\r\nSubject: idle {0}\r\n"
                       "Message-ID: <idle-{0}@example.com>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nBody {0}.\r\n",
                       n);
}

// Signs in to the server on `port` (Dovecot or our fake, both with the
// same password user) over TLS.
email::session::ServerSignIn sign_in_to(uint16_t port) {
    email::session::ServerSignIn s;
    s.host = test::peer_host;
    s.port = port;
    s.security = "tls";
    s.auth = "password";
    s.login = test::DovecotPeer::user();
    s.read_secret = []() -> runtime::Task<Result<std::optional<std::string>>> {
        co_return std::optional<std::string>(test::DovecotPeer::password());
    };
    return s;
}

// APPENDs `raw` to the inbox from a connection of its own.
Result<void> append_over(uint16_t port, std::string raw) {
    return runtime::block_on([](email::session::ServerSignIn s, std::string raw) -> runtime::Task<Result<void>> {
        LW_CO_TRY(auto session, co_await email::session::connect_imap(std::move(s)));
        LW_CO_TRY_VOID(co_await session.append("INBOX", raw, {}));
        co_return co_await email::imap::ImapSession::logout(std::move(session));
    }(sign_in_to(port), std::move(raw)));
}

// Waits until `done` holds, at most `limit`.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
    auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class WatcherTest : public ::testing::Test {
protected:
    void write_account(uint16_t port, bool watch = true) {
        storage::config::AccountConfig account = test::offline_account(account_id);
        account.watch_for_new_mail = watch;
        account.incoming = {test::peer_host, port, "tls", "password", test::DovecotPeer::user()};
        test::add_account(twin_.state->storage, account);
        auto locked = twin_.state->storage.config.lock();
        ASSERT_TRUE(locked.ok());
        auto& ids = locked->get().config.accounts;
        if (std::find(ids.begin(), ids.end(), account_id) == ids.end()) ids.push_back(account_id);
        ASSERT_TRUE(locked->get().save().ok());
        auth::remember(account.id, test::DovecotPeer::password());
    }

    std::vector<Json> announced() {
        std::vector<Json> out;
        for (auto& e : twin_.app.events())
            if (e.name == kNewMailEvent) out.push_back(e.payload);
        return out;
    }
    size_t logged(std::string_view text) {
        size_t n = 0;
        for (const auto& m : log_.messages())
            if (m.find(text) != std::string::npos) ++n;
        return n;
    }
    bool has_watcher() {
        auto registry = twin_.state->watchers.signals.lock();
        return registry.ok() && registry->get().contains(account_id);
    }

    const std::string account_id = "acct-idle";
    test::LogRecorder log_{"debug"};
    test::UseTestCa ca_;
    test::TempDir home_;
    test::AppTwin twin_{home_};
};

class DovecotWatcherTest : public WatcherTest {
protected:
    explicit DovecotWatcherTest(test::DovecotOptions options = {}) : peer_(options) {}
    void SetUp() override { write_account(peer_.imaps_port()); }

    email::session::ServerSignIn sign_in() { return sign_in_to(peer_.imaps_port()); }

    // APPENDs a message to the inbox from a connection of its own.
    void append_from_elsewhere(int n) {
        auto done = append_over(peer_.imaps_port(), message(n));
        ASSERT_TRUE(done.ok()) << done.error().full();
    }

    bool watching(size_t times = 1) {
        return eventually([&] { return logged(account_id + ": watching the inbox for new mail") >= times; });
    }

    test::DovecotPeer peer_;
};

TEST_F(DovecotWatcherTest, AnAppendElsewhereIsAnnouncedWithinASecondAndRemovalEndsTheWatcher) {
    peer_.deliver(test::DovecotPeer::user(), message(1));
    ASSERT_TRUE(twin_.invoke("sync_account", Json{{"accountId", account_id}}).ok());
    watch(twin_.app, twin_.state, account_id);
    watch(twin_.app, twin_.state, account_id);  // a second call starts nothing
    ASSERT_TRUE(watching());

    // A plain IDLE client beside it: when the server itself tells of the
    // new message (it looks for changes about once a second).
    auto raw = runtime::block_on([](email::session::ServerSignIn s) -> runtime::Task<Result<email::imap::ImapSession>> {
        LW_CO_TRY(auto session, co_await email::session::connect_imap(std::move(s)));
        LW_CO_TRY_VOID(co_await session.select_mailbox("INBOX"));
        co_return session;
    }(sign_in()));
    ASSERT_TRUE(raw.ok()) << raw.error().full();
    auto server_notice = std::async(std::launch::async, [&] {
        auto idled = runtime::block_on(raw->client().idle(20s));
        return idled.ok() && idled->outcome == email::imap::IdleOutcome::News ? Clock::now() : Clock::time_point::max();
    });
    std::this_thread::sleep_for(300ms);  // both are idling

    auto appended = Clock::now();
    append_from_elsewhere(2);
    ASSERT_TRUE(eventually([&] { return !announced().empty(); }, 10s));
    auto announced_at = Clock::now();
    auto noticed_at = server_notice.get();
    ASSERT_NE(noticed_at, Clock::time_point::max()) << "the plain IDLE client heard nothing";
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    auto after_append = duration_cast<milliseconds>(announced_at - appended);
    auto after_notice = duration_cast<milliseconds>(announced_at - noticed_at);
    EXPECT_LT(after_notice, 1000ms) << "announced " << after_append.count() << " ms after the APPEND, "
                                    << after_notice.count() << " ms after the server's notice";
    EXPECT_LT(after_append, 2000ms);
    Json event = announced().front();
    EXPECT_EQ(event["accountId"], account_id);
    EXPECT_EQ(event["summary"]["count"], 1);
    EXPECT_EQ(event["summary"]["latestSubject"], "idle 2");
    EXPECT_EQ(logged(account_id + ": watching the inbox for new mail"), 1u) << "one connection throughout";

    ASSERT_TRUE(twin_.invoke("remove_account", Json{{"id", account_id}}).ok());
    EXPECT_TRUE(eventually([&] { return twin_.state->watchers.running.load() == 0; }));
    EXPECT_EQ(logged(account_id + ": no longer watching; the account is gone"), 1u);
    EXPECT_FALSE(has_watcher());
}

TEST_F(DovecotWatcherTest, ChangingTheAccountReconnectsWithItsNewSettings) {
    watch(twin_.app, twin_.state, account_id);
    ASSERT_TRUE(watching());
    // Watching switched off: the watcher re-reads the account and parks.
    write_account(peer_.imaps_port(), false);
    auto accounts = twin_.invoke("get_accounts");
    ASSERT_TRUE(accounts.ok());
    Json updates = (*accounts)[0];
    ASSERT_TRUE(twin_.invoke("update_account", Json{{"id", account_id}, {"updates", updates}}).ok());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(logged(account_id + ": watching the inbox for new mail"), 1u);
    // Switched on again through the command: it watches without a restart.
    updates["watchForNewMail"] = true;
    ASSERT_TRUE(twin_.invoke("update_account", Json{{"id", account_id}, {"updates", updates}}).ok());
    EXPECT_TRUE(watching(2));
    append_from_elsewhere(1);
    EXPECT_TRUE(eventually([&] { return !announced().empty(); }, 10s));
}

class KeepAliveWatcherTest : public DovecotWatcherTest {
protected:
    KeepAliveWatcherTest() : DovecotWatcherTest(test::DovecotOptions{.idle_keepalive_seconds = 1}) {}
};

TEST_F(KeepAliveWatcherTest, KeepAlivesNeitherEndTheCycleNorCountAsNews) {
    watch(twin_.app, twin_.state, account_id);
    ASSERT_TRUE(watching());
    std::this_thread::sleep_for(3500ms);  // three keep-alives or more
    EXPECT_TRUE(announced().empty());
    EXPECT_EQ(logged("the server reports something new"), 0u);
    EXPECT_EQ(logged("renewing the idle connection"), 0u);
    append_from_elsewhere(1);
    EXPECT_TRUE(eventually([&] { return !announced().empty(); }, 10s));
    EXPECT_EQ(logged(account_id + ": watching the inbox for new mail"), 1u);
}

class RestrictedWatcherTest : public DovecotWatcherTest {
protected:
    RestrictedWatcherTest() : DovecotWatcherTest(test::DovecotOptions{.restricted = true}) {}
};

TEST_F(RestrictedWatcherTest, AServerWithoutIdleParksTheWatcherUntilTheAccountChanges) {
    const std::string no_idle = account_id + ": the server does not offer IDLE";
    watch(twin_.app, twin_.state, account_id);
    ASSERT_TRUE(eventually([&] { return logged(no_idle) == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(logged(no_idle), 1u) << "parked: no second connection";
    EXPECT_EQ(logged("could not watch for new mail"), 0u);
    EXPECT_TRUE(has_watcher());
    // A change of the account wakes it for one more look.
    twin_.state->watchers.signals.lock()->get()[account_id]->wake();
    EXPECT_TRUE(eventually([&] { return logged(no_idle) == 2; }));
}

// Idles in short periods, so that a test sees several of them.
class ShortPeriods final : public WatchClock {
public:
    std::chrono::milliseconds idle_period(bool short_periods) override { return short_periods ? 700ms : 1500ms; }
};

// Our fake server plays the ways servers tell of news while idling.
TEST_F(WatcherTest, ServersThatTellNewsInTheirOwnWayAllGetItAnnounced) {
    struct Case {
        std::string name;
        std::vector<std::string> quirks;
        bool keepalives;        // the server speaks while nothing happens
        bool only_after_done;   // and tells news only when idling ends
    };
    const Case cases[] = {
        {"pushes at once", {"idle-push"}, false, false},
        {"pushes every second", {"idle-push:1"}, false, false},
        {"pushes with keep-alives", {"idle-push", "idle-keepalive:0.3"}, true, false},
        {"tells only after DONE", {"idle-after-done"}, false, true},
    };
    auto clock = std::make_shared<ShortPeriods>();
    int appended = 2;
    for (const Case& c : cases) {
        test::FakeImapPeer fake(test::FakeImapOptions{.messages = 2, .quirks = c.quirks});
        write_account(fake.imaps_port());
        ASSERT_TRUE(twin_.invoke("sync_account", Json{{"accountId", account_id}}).ok()) << c.name;
        log_.clear();
        watch(twin_.app, twin_.state, account_id, clock);
        ASSERT_TRUE(eventually([&] { return logged(account_id + ": watching the inbox for new mail") == 1; }))
            << c.name;
        std::this_thread::sleep_for(1800ms);  // a whole period with nothing new

        size_t noops = 0;
        for (const auto& line : fake.commands())
            if (line.find(" NOOP") != std::string::npos) ++noops;
        EXPECT_EQ(noops > 0, !c.keepalives) << c.name << ": a silent period is checked, a talking one trusted";

        auto append = [&] {
            auto done = append_over(fake.imaps_port(), message(++appended));
            ASSERT_TRUE(done.ok()) << done.error().full();
        };
        auto logins = [&] {
            size_t n = 0;
            for (const auto& line : fake.commands())
                if (line.find(" LOGIN ") != std::string::npos) ++n;
            return n;
        };
        size_t before = announced().size();
        const size_t logins_before = logins();
        append();
        EXPECT_TRUE(eventually([&] { return announced().size() == before + 1; }, 5s)) << c.name;
        EXPECT_EQ(logins() - logins_before, 1u)
            << c.name << ": only the APPEND's own sign-in; the mail is collected on the watcher's connection";
        EXPECT_EQ(logged("reports news only when idling ends") == 1, c.only_after_done) << c.name;
        EXPECT_EQ(announced().back()["summary"]["count"], 1) << c.name;
        // The connection idles on after collecting; with short periods
        // (news only after DONE) the next message shows within one.
        std::this_thread::sleep_for(200ms);
        auto started = Clock::now();
        append();
        EXPECT_TRUE(eventually([&] { return announced().size() == before + 2; }, 5s)) << c.name;
        if (c.only_after_done) {
            EXPECT_LT(Clock::now() - started, 2000ms) << c.name;
        }
        EXPECT_EQ(announced().back()["summary"]["count"], 1) << c.name;
        EXPECT_EQ(logged(account_id + ": watching the inbox for new mail"), 1u) << c.name << ": one connection";

        // Removed before its server goes.
        std::shared_ptr<StopSignal> signal;
        {
            auto registry = twin_.state->watchers.signals.lock();
            signal = registry->get()[account_id];
            registry->get().erase(account_id);
        }
        signal->wake();
        ASSERT_TRUE(eventually([&] { return twin_.state->watchers.running.load() == 0; })) << c.name;
    }
}

// Idles in short periods of 700 ms and long ones of a minute, and records
// which kind each period was.
class RecordedPeriods final : public WatchClock {
public:
    std::chrono::milliseconds idle_period(bool short_periods) override {
        std::lock_guard lock(mutex);
        asked.push_back(short_periods);
        return short_periods ? 700ms : 60000ms;
    }
    std::vector<bool> periods() {
        std::lock_guard lock(mutex);
        return asked;
    }

private:
    std::mutex mutex;
    std::vector<bool> asked;
};

// The first mail on a server that tells nothing before DONE shows within a
// short period; periods lengthen only after the server once told of news
// while idling.
TEST_F(WatcherTest, PeriodsStayShortUntilTheServerPushesWhileIdling) {
    struct Case {
        std::string name;
        std::vector<std::string> quirks;
        bool lengthened;
    };
    const Case cases[] = {
        {"tells only after DONE", {"idle-after-done"}, false},
        {"pushes at once", {"idle-push"}, true},
    };
    int appended = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<RecordedPeriods>();
        test::FakeImapPeer fake(test::FakeImapOptions{.messages = 2, .quirks = c.quirks});
        write_account(fake.imaps_port());
        ASSERT_TRUE(twin_.invoke("sync_account", Json{{"accountId", account_id}}).ok());
        log_.clear();
        const size_t before = announced().size();
        watch(twin_.app, twin_.state, account_id, clock);
        ASSERT_TRUE(eventually([&] { return logged(account_id + ": watching the inbox for new mail") == 1; }));
        std::this_thread::sleep_for(300ms);
        auto done = append_over(fake.imaps_port(), message(++appended));
        ASSERT_TRUE(done.ok()) << done.error().full();
        EXPECT_TRUE(eventually([&] { return announced().size() == before + 1; }, 5s));
        EXPECT_TRUE(eventually([&] { return clock->periods().size() >= 2; }, 5s));
        const auto periods = clock->periods();
        ASSERT_FALSE(periods.empty());
        EXPECT_TRUE(periods.front()) << "the first period is a short one";
        EXPECT_EQ(!periods.back(), c.lengthened);
        EXPECT_EQ(logged("reports news while idling; idling in periods of 60s") == 1, c.lengthened);

        std::shared_ptr<StopSignal> signal;
        {
            auto registry = twin_.state->watchers.signals.lock();
            signal = registry->get()[account_id];
            registry->get().erase(account_id);
        }
        signal->wake();
        ASSERT_TRUE(eventually([&] { return twin_.state->watchers.running.load() == 0; }));
    }
}

// A clock of the test's own: waits take no time, each one is recorded, and
// the scripted ones end as if woken.
class ScriptedClock final : public WatchClock {
public:
    Clock::time_point now() override {
        std::lock_guard lock(mutex_);
        if (auto it = jump_at_.find(++now_calls_); it != jump_at_.end()) now_ += it->second;
        return now_;
    }
    runtime::Task<bool> wait(std::chrono::seconds delay, StopSignal&) override {
        bool woken = false;
        {
            std::lock_guard lock(mutex_);
            delays_.push_back(delay.count());
            now_ += delay;
            woken = wake_at_.contains(delays_.size());
        }
        co_return woken;
    }
    runtime::Task<void> pause(std::chrono::seconds delay) override {
        std::lock_guard lock(mutex_);
        now_ += delay;
        co_return;
    }
    std::vector<int64_t> delays() {
        std::lock_guard lock(mutex_);
        return delays_;
    }

    std::set<size_t> wake_at_;                         // the nth wait (from 1) ends woken
    std::map<size_t, std::chrono::seconds> jump_at_;  // time jumps on the nth reading (from 1)

private:
    std::mutex mutex_;
    Clock::time_point now_{};
    size_t now_calls_ = 0;
    std::vector<int64_t> delays_;
};

class BackOffTest : public WatcherTest {
protected:
    void SetUp() override { write_account(1); }  // nothing listens on port 1: every attempt fails at once

    // Runs the watcher on its own thread until it ends.
    std::future<void> start(std::shared_ptr<ScriptedClock> clock) {
        auto wake = std::make_shared<StopSignal>();
        twin_.state->watchers.signals.lock()->get()[account_id] = wake;
        wake_ = wake;
        return std::async(std::launch::async, [this, clock, wake] {
            runtime::block_on(run_watcher(twin_.app, twin_.state, account_id, wake, clock));
        });
    }
    // What removing the account does.
    void remove() {
        twin_.state->watchers.signals.lock()->get().erase(account_id);
        wake_->wake();
    }
    // Removes the account when it goes, so a failed check never leaves the
    // watcher running (a test's future would wait for it forever).
    struct Removal {
        BackOffTest& test;
        ~Removal() { test.remove(); }
    };

    std::shared_ptr<StopSignal> wake_;
};

TEST_F(BackOffTest, QuickFailuresBackOffThenSetTheWatcherAsideUntilWoken) {
    auto clock = std::make_shared<ScriptedClock>();
    auto ended = start(clock);
    Removal removal{*this};
    const std::string aside = account_id + ": setting aside watching for new mail after 8 failures";
    ASSERT_TRUE(eventually([&] { return logged(aside) == 1; }));
    EXPECT_EQ(clock->delays(), (std::vector<int64_t>{30, 60, 120, 240, 480, 900, 900}));
    EXPECT_EQ(logged("trying again in"), 7u);
    EXPECT_NE(log_.starting_with(aside)[0].find("Last reason: could not connect: "), std::string::npos);

    // A change of the account starts a fresh series.
    wake_->wake();
    ASSERT_TRUE(eventually([&] { return clock->delays().size() >= 8; }));
    EXPECT_EQ(clock->delays()[7], 30);
    remove();
    ended.get();
    EXPECT_EQ(logged(account_id + ": no longer watching; the account is gone"), 1u);
}

TEST_F(BackOffTest, AWakeDuringADelayOrALongFailedAttemptStartsANewSeries) {
    struct Case {
        std::string name;
        std::set<size_t> wake_at;
        std::map<size_t, std::chrono::seconds> jump_at;
    };
    const Case cases[] = {
        {"the third delay cut short by a wake", {3}, {}},
        // The time is read as each attempt starts and ends: the fourth
        // attempt's end is the eighth reading.
        {"the fourth attempt failing after five minutes", {}, {{8, 300s}}},
    };
    for (const Case& c : cases) {
        auto clock = std::make_shared<ScriptedClock>();
        clock->wake_at_ = c.wake_at;
        clock->jump_at_ = c.jump_at;
        auto ended = start(clock);
        Removal removal{*this};
        ASSERT_TRUE(eventually([&] { return clock->delays().size() >= 5; })) << c.name;
        remove();
        ended.get();
        auto delays = clock->delays();
        EXPECT_EQ(std::vector<int64_t>(delays.begin(), delays.begin() + 5), (std::vector<int64_t>{30, 60, 120, 30, 60}))
            << c.name;
    }
}

}  // namespace
}  // namespace lw::sync::idle
