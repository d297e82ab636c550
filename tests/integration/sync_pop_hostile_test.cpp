// The check of a POP3 account against scripted servers that break off or
// refuse in the middle of the downloads: the check ends promptly, keeps
// what it got, asks nothing more of a broken connection and reports the
// messages it could not download. Also which filter rules make the check
// ask for a message's headers (TOP) first, and a server that refuses TOP.
#include "app_twin.hpp"
#include "stored_messages.hpp"
#include "auth/mod.hpp"
#include "email/session.hpp"
#include "scripted_server.hpp"
#include "storage/database/database.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace lw::sync {
namespace {

using namespace std::chrono_literals;
using test::read;
using test::send;
using Strings = std::vector<std::string>;

constexpr const char* kHostileAccount = "acct-pop";

// The account the checks here run against, on the scripted server's port.
storage::config::AccountConfig hostile_account(uint16_t port) {
    storage::config::AccountConfig account;
    account.id = kHostileAccount;
    account.name = "Home";
    account.email = "alice@example.test";
    account.protocol = "pop3";
    account.incoming = {"127.0.0.1", port, "none", "password", "me"};
    account.outgoing = {"127.0.0.1", 1, "none", "password", "me"};
    return account;
}

// Saves `account` in the twin's configuration and remembers its password.
void add_account(test::AppTwin& twin, const storage::config::AccountConfig& account) {
    {
        auto locked = twin.state->storage.config.lock();
        ASSERT_TRUE(locked.ok());
        ASSERT_TRUE(locked->get().save_account(twin.state->storage.account_dir(kHostileAccount), account).ok());
    }
    auth::remember(kHostileAccount, "secret");
}

// The account limits as `change` leaves them, for as long as this lives;
// the usual ones are put back after.
class ScopedLimits {
public:
    template <typename Change>
    explicit ScopedLimits(Change change) : usual_(email::session::account_limits()) {
        email::Limits limits = usual_;
        change(limits);
        email::session::set_account_limits(limits);
    }
    ~ScopedLimits() { email::session::set_account_limits(usual_); }
    ScopedLimits(const ScopedLimits&) = delete;
    ScopedLimits& operator=(const ScopedLimits&) = delete;

private:
    email::Limits usual_;
};

std::string retrieved(int n) {
    return fmt::format("+OK\r\nFrom: s{0}@example.com\r\nSubject: note {0}\r\n\r\nHello.\r\n.\r\n", n);
}

// The size of retrieved(n) as LIST gives it.
constexpr const char* kRetrievedSize = "48";

std::vector<test::Step> listing_three(std::vector<test::Step> rest) {
    std::vector<test::Step> steps = {send("+OK ready\r\n"), read(), send("+OK\r\n"), read(), send("+OK in\r\n"),
                                     read(), send("+OK\r\n1 uid-1\r\n2 uid-2\r\n3 uid-3\r\n.\r\n"), read(),
                                     send(fmt::format("+OK\r\n1 {0}\r\n2 {0}\r\n3 {0}\r\n.\r\n", kRetrievedSize))};
    steps.insert(steps.end(), rest.begin(), rest.end());
    return steps;
}

TEST(PopSyncHostile, DownloadsThatFailAreReportedAndABrokenConnectionIsLeftAlone) {
    struct Case {
        const char* what;
        std::vector<test::Step> script;
        int stored;
        int unreadable;
        std::string reason;
        Strings sent;  // after the sign-in, UIDL and LIST
        size_t max_answer = 0;  // the cap on one answer; 0 leaves the usual one
    };
    const Case cases[] = {
        {"closed in the middle of the second message",
         listing_three({read(), send(retrieved(1)), read(), send("+OK\r\nFrom: s2@example.com\r\n"), test::close()}),
         1, 2, "The server closed the connection", {"RETR 1", "RETR 2"}},
        {"hung up before the second answer", listing_three({read(), send(retrieved(1)), read(), test::close()}), 1, 2,
         "The server closed the connection", {"RETR 1", "RETR 2"}},
        {"one message refused, the rest downloaded",
         listing_three({read(), send(retrieved(1)), read(), send("-ERR message is gone\r\n"), read(),
                        send(retrieved(3)), read(), send("+OK bye\r\n")}),
         2, 1, "-ERR message is gone", {"RETR 1", "RETR 2", "RETR 3", "QUIT"}},
        {"an answer over the size limit",
         listing_three({read(), send(retrieved(1)), read(), send("+OK\r\n" + std::string(3000, 'x') + "\r\n.\r\n")}),
         1, 2, "The POP3 server sent an answer longer than 1000 bytes", {"RETR 1", "RETR 2"}, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir home;
        test::AppTwin twin(home);
        test::ScriptedServer server(c.script);
        auto account = hostile_account(server.port());
        account.protocol = "POP3";
        ASSERT_NO_FATAL_FAILURE(add_account(twin, account));
        ScopedLimits limits([&](email::Limits& limits) {
            if (c.max_answer != 0) limits.max_answer = c.max_answer;
        });

        const auto started = std::chrono::steady_clock::now();
        auto summary = twin.invoke("sync_account", Json{{"accountId", kHostileAccount}});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        ASSERT_TRUE(summary.ok()) << summary.error().full();
        EXPECT_EQ((*summary)["count"], c.stored);
        EXPECT_EQ((*summary)["unreadableMessages"], c.unreadable);
        EXPECT_EQ((*summary)["unreadableReasons"], Json::array({c.reason}));
        EXPECT_EQ(twin.state->storage.open_database(kHostileAccount)->pop_downloads(kHostileAccount)->size(), size_t(c.stored));

        Strings sent = {"USER me", "PASS secret", "UIDL", "LIST"};
        sent.insert(sent.end(), c.sent.begin(), c.sent.end());
        EXPECT_EQ(server.received(), sent);
    }
}

// The peak resident size of this process since the last reset, in bytes
// (Linux keeps it in VmHWM; writing 5 to clear_refs sets it to the current size).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
size_t peak_rss() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return size_t(std::stoull(line.substr(6))) * 1024;
    return 0;
}

// What a check asks for the sizes and what RETR then sends, with any
// options: an answer that never ends gives up soon past the size its
// message was listed with, memory staying far below the cap on any answer
// (512 MiB), and the reason reaches the answer; an answer a little longer
// than its size (a server counting its lines' ends as one byte) comes in.
TEST(PopSyncHostile, AnEndlessAnswerEndsSoonPastTheSizeListGave) {
    const std::vector<test::Step> signed_in = {send("+OK ready\r\n"), read(), send("+OK\r\n"), read(),
                                               send("+OK in\r\n"), read()};
    const std::string three = "+OK\r\n1 uid-1\r\n2 uid-2\r\n3 uid-3\r\n.\r\n";
    // 203 on the server, the first 200 downloaded before.
    constexpr int kKept = 200;
    std::string long_listing = "+OK\r\n";
    for (int n = 1; n <= kKept + 3; ++n) long_listing += fmt::format("{0} uid-{0}\r\n", n);
    long_listing += ".\r\n";
    std::string lf_counted = "From: s1@example.com\nSubject: note 1\n\n";
    for (int line = 0; line < 40; ++line) lf_counted += "\n";
    std::string crlf_sent;
    for (char c : lf_counted) crlf_sent += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::string endless_reason =
        "The POP3 server sent more than 1050576 bytes for a message it listed as 1000 bytes";
    struct Case {
        const char* what;
        uint32_t skip_over_kb;
        int kept;  // messages downloaded before
        std::vector<test::Step> script;  // after the sign-in
        Strings sent;                    // after the sign-in and UIDL
        int stored;
        Strings reasons;
        bool endless;
    };
    const Case cases[] = {
        {"default options, three new messages: one LIST", 0, 0,
         {send(three), read(), send("+OK\r\n1 1000\r\n2 1000\r\n3 1000\r\n.\r\n"), read(),
          test::flood_lines("+OK\r\n")},
         {"LIST", "RETR 1"}, 0, {endless_reason}, true},
        {"a size limit set, one new message", 100, 0,
         {send("+OK\r\n1 uid-1\r\n.\r\n"), read(), send("+OK\r\n1 1000\r\n.\r\n"), read(),
          test::flood_lines("+OK\r\n")},
         {"LIST", "RETR 1"}, 0, {endless_reason}, true},
        {"three new among many: each one's LIST", 0, kKept,
         {send(long_listing), read(), send("+OK 201 1000\r\n"), read(), send("+OK 202 1000\r\n"), read(),
          send("+OK 203 1000\r\n"), read(), test::flood_lines("+OK\r\n")},
         {"LIST 201", "LIST 202", "LIST 203", "RETR 201"}, 0, {endless_reason}, true},
        {"lines counted with one byte for their ends", 0, 0,
         {send("+OK\r\n1 uid-1\r\n.\r\n"), read(), send(fmt::format("+OK\r\n1 {}\r\n.\r\n", lf_counted.size())),
          read(), send("+OK\r\n" + crlf_sent + ".\r\n"), read(), send("+OK bye\r\n")},
         {"LIST", "RETR 1", "QUIT"}, 1, {}, false},
        {"a refused LIST 203 leaves it without a size, still downloaded", 0, kKept,
         {send(long_listing), read(), send("+OK 201 48\r\n"), read(), send("+OK 202 48\r\n"), read(),
          send("-ERR no such message\r\n"), read(), send(retrieved(201)), read(), send(retrieved(202)), read(),
          send(retrieved(203)), read(), send("+OK bye\r\n")},
         {"LIST 201", "LIST 202", "LIST 203", "RETR 201", "RETR 202", "RETR 203", "QUIT"}, 3, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir home;
        test::AppTwin twin(home);
        std::vector<test::Step> script = signed_in;
        script.insert(script.end(), c.script.begin(), c.script.end());
        test::ScriptedServer server(script);
        auto account = hostile_account(server.port());
        account.pop.skip_over_kb = c.skip_over_kb;
        ASSERT_NO_FATAL_FAILURE(add_account(twin, account));
        if (c.kept != 0) {
            auto database = twin.state->storage.open_database(kHostileAccount);
            ASSERT_TRUE(database.ok()) << database.error().full();
            for (int n = 1; n <= c.kept; ++n)
                ASSERT_TRUE(database->record_pop_download(kHostileAccount, fmt::format("uid-{}", n), n,
                                                          "2026-01-05T09:00:00+00:00").ok());
        }
        reset_peak_rss();
        const size_t before = peak_rss();
        const auto started = std::chrono::steady_clock::now();
        auto summary = twin.invoke("sync_account", Json{{"accountId", kHostileAccount}});
        const auto took = std::chrono::steady_clock::now() - started;
        const size_t peak = peak_rss();
        ASSERT_TRUE(summary.ok()) << summary.error().full();
        EXPECT_EQ((*summary)["count"], c.stored);
        EXPECT_EQ((*summary).value("unreadableReasons", Json::array()), Json(c.reasons));
        Strings sent = {"USER me", "PASS secret", "UIDL"};
        sent.insert(sent.end(), c.sent.begin(), c.sent.end());
        EXPECT_EQ(server.received(), sent);
        if (!c.endless) continue;
        std::cerr << c.what << ": gave up after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms; peak resident size "
                  << peak / (1024 * 1024) << " MB (" << before / (1024 * 1024) << " MB before the check)\n";
        EXPECT_LT(peak, size_t(100) * 1024 * 1024);
    }
}

Json one_rule(bool enabled, bool incoming, bool with_condition, std::string action) {
    Json conditions = Json::array();
    if (with_condition) conditions.push_back({{"field", "subject"}, {"op", "contains"}, {"value", "note"}});
    return Json::array({{{"id", "r"},
                         {"name", "r"},
                         {"enabled", enabled},
                         {"incoming", incoming},
                         {"manual", true},
                         {"conditions", conditions},
                         {"actions", Json::array({{{"action", action}, {"value", "leave"}}})}}});
}

TEST(PopSyncHeaders, OnlyAUsableServerOptionsRuleAsksForHeadersFirst) {
    const std::vector<test::Step> signed_in = {send("+OK ready\r\n"), read(), send("+OK\r\n"), read(),
                                               send("+OK in\r\n"),    read(), send("+OK\r\n1 uid-1\r\n.\r\n"),
                                               read(), send(fmt::format("+OK\r\n1 {}\r\n.\r\n", kRetrievedSize))};
    auto script = [&](std::vector<test::Step> rest) {
        std::vector<test::Step> steps = signed_in;
        steps.insert(steps.end(), rest.begin(), rest.end());
        return steps;
    };
    const std::vector<test::Step> downloads = {read(), send(retrieved(1)), read(), send("+OK bye\r\n")};
    struct Case {
        const char* what;
        Json rules;
        std::vector<test::Step> script;
        Strings sent;  // after the sign-in, UIDL and LIST
        int stored;
    };
    const Case cases[] = {
        {"no rules", Json::array(), script(downloads), {"RETR 1", "QUIT"}, 1},
        {"the rule is disabled", one_rule(false, true, true, "serverOptions"), script(downloads), {"RETR 1", "QUIT"}, 1},
        {"the rule is not for incoming mail", one_rule(true, false, true, "serverOptions"), script(downloads),
         {"RETR 1", "QUIT"}, 1},
        {"the rule has no condition", one_rule(true, true, false, "serverOptions"), script(downloads),
         {"RETR 1", "QUIT"}, 1},
        {"the rule has no serverOptions action", one_rule(true, true, true, "flag"), script(downloads),
         {"RETR 1", "QUIT"}, 1},
        {"a usable rule leaves the message",
         one_rule(true, true, true, "SERVEROPTIONS"),
         script({read(), send("+OK\r\nFrom: s1@example.com\r\nSubject: note 1\r\n\r\n.\r\n"), read(),
                 send("+OK bye\r\n")}),
         {"TOP 1 0", "QUIT"}, 0},
        {"a refused TOP: downloaded as without rules", one_rule(true, true, true, "serverOptions"),
         script({read(), send("-ERR no TOP here\r\n"), read(), send(retrieved(1)), read(), send("+OK bye\r\n")}),
         {"TOP 1 0", "RETR 1", "QUIT"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir home;
        test::AppTwin twin(home);
        test::ScriptedServer server(c.script);
        ASSERT_NO_FATAL_FAILURE(add_account(twin, hostile_account(server.port())));
        test::pop_checked_before(twin.state->storage, kHostileAccount);
        auto saved = twin.invoke("save_filters", {{"filters", c.rules}});
        ASSERT_TRUE(saved.ok()) << saved.error().full();

        auto summary = twin.invoke("sync_account", Json{{"accountId", kHostileAccount}});
        ASSERT_TRUE(summary.ok()) << summary.error().full();
        EXPECT_EQ((*summary)["count"], c.stored);
        Strings sent = {"USER me", "PASS secret", "UIDL", "LIST"};
        sent.insert(sent.end(), c.sent.begin(), c.sent.end());
        EXPECT_EQ(server.received(), sent);
    }
}

// The size limit against the sizes LIST gives: a message of exactly the
// limit comes, one octet more stays; without sizes nothing is held back.
TEST(PopSyncSizes, TheLimitHoldsBackOnlyWhatIsLargerThanIt) {
    const std::vector<test::Step> listed = {send("+OK ready\r\n"), read(), send("+OK\r\n"), read(), send("+OK in\r\n"),
                                            read(), send("+OK\r\n1 uid-1\r\n2 uid-2\r\n.\r\n"), read()};
    auto script = [&](std::string list_answer, std::vector<test::Step> rest) {
        std::vector<test::Step> steps = listed;
        steps.push_back(send(std::move(list_answer)));
        steps.insert(steps.end(), rest.begin(), rest.end());
        return steps;
    };
    struct Case {
        const char* what;
        std::vector<test::Step> script;
        Strings sent;  // after the sign-in and UIDL
        int stored;
    };
    const Case cases[] = {
        {"10,240 octets come, 10,241 stay",
         script("+OK\r\n1 10240\r\n2 +10241\r\n.\r\n", {read(), send(retrieved(1)), read(), send("+OK bye\r\n")}),
         {"LIST", "RETR 1", "QUIT"}, 1},
        {"LIST refused: every message comes",
         script("-ERR no sizes\r\n",
                {read(), send(retrieved(1)), read(), send(retrieved(2)), read(), send("+OK bye\r\n")}),
         {"LIST", "RETR 1", "RETR 2", "QUIT"}, 2},
        {"a size that does not read is no size",
         script("+OK\r\n1 big\r\n2 99999\r\n.\r\n", {read(), send(retrieved(1)), read(), send("+OK bye\r\n")}),
         {"LIST", "RETR 1", "QUIT"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir home;
        test::AppTwin twin(home);
        test::ScriptedServer server(c.script);
        auto account = hostile_account(server.port());
        account.pop.skip_over_kb = 10;
        ASSERT_NO_FATAL_FAILURE(add_account(twin, account));
        auto summary = twin.invoke("sync_account", Json{{"accountId", kHostileAccount}});
        ASSERT_TRUE(summary.ok()) << summary.error().full();
        EXPECT_EQ((*summary)["count"], c.stored);
        Strings sent = {"USER me", "PASS secret", "UIDL"};
        sent.insert(sent.end(), c.sent.begin(), c.sent.end());
        EXPECT_EQ(server.received(), sent);
    }
}

// A first check long enough to send each RETR ahead, against a server whose
// LIST promises far more than each message holds and that sends every
// message a moment after its status line: the reads that wait for the
// promised rest give up on it at once, and the check ends in a moment, not
// at a time limit per message.
TEST(PopSyncSizes, SizesThatPromiseMoreThanComesHoldNothingUp) {
    constexpr int kMessages = 60;
    std::string uidl = "+OK\r\n", list = "+OK\r\n";
    for (int n = 1; n <= kMessages; ++n) {
        uidl += fmt::format("{0} uid-{0}\r\n", n);
        list += fmt::format("{} 500000\r\n", n);
    }
    uidl += ".\r\n";
    list += ".\r\n";
    std::vector<test::Step> script = {send("+OK ready\r\n"), read(), send("+OK\r\n"), read(), send("+OK in\r\n"),
                                      read(),                 send(uidl), read(),        send(list),  read()};
    Strings sent = {"USER me", "PASS secret", "UIDL", "LIST"};
    for (int n = 1; n <= kMessages; ++n) {
        // The next RETR comes before this answer is read.
        if (n < kMessages) script.push_back(read());
        sent.push_back(fmt::format("RETR {}", n));
        const std::string answer = retrieved(n);
        script.push_back(send("+OK\r\n"));
        script.push_back(test::hold(10));
        script.push_back(send(answer.substr(5)));
    }
    script.push_back(read());
    script.push_back(send("+OK bye\r\n"));
    sent.push_back("QUIT");

    test::TempDir home;
    test::AppTwin twin(home);
    test::ScriptedServer server(script);
    ASSERT_NO_FATAL_FAILURE(add_account(twin, hostile_account(server.port())));
    ScopedLimits limits([](email::Limits& limits) { limits.transfer = 20s; });

    const auto started = std::chrono::steady_clock::now();
    auto summary = twin.invoke("sync_account", Json{{"accountId", kHostileAccount}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_TRUE(summary.ok()) << summary.error().full();
    EXPECT_EQ((*summary)["count"], kMessages);
    EXPECT_EQ((*summary)["unreadableMessages"], 0);
    EXPECT_EQ(twin.state->storage.open_database(kHostileAccount)->pop_downloads(kHostileAccount)->size(),
              size_t(kMessages));
    EXPECT_EQ(server.received(), sent);
}

// A server that stops answering after the sign-in: the check ends at the
// time limit with the reason, a second sync of the account asked for
// meanwhile is skipped as for an IMAP account, and the account's claim is
// given back when the check ends.
TEST(PopSyncHostile, AHungCheckEndsAtItsLimitAndGivesBackTheAccount) {
    test::TempDir home;
    test::AppTwin twin(home);
    test::ScriptedServer server({send("+OK ready\r\n"), read(), send("+OK\r\n"), read(), send("+OK in\r\n"), read(),
                                 test::hold(20000)});
    ASSERT_NO_FATAL_FAILURE(add_account(twin, hostile_account(server.port())));
    ScopedLimits limits([](email::Limits& limits) { limits.reply = 2s; });
    auto syncing = [&] { return twin.state->syncing->lock().value()->contains(kHostileAccount); };

    const auto started = std::chrono::steady_clock::now();
    Result<Json> first = Error("not run");
    std::thread check([&] { first = twin.invoke("sync_account", Json{{"accountId", kHostileAccount}}); });
    while (!syncing() && std::chrono::steady_clock::now() - started < 5s) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(syncing());
    auto second = twin.invoke("sync_account", Json{{"accountId", kHostileAccount}});
    ASSERT_TRUE(second.ok()) << second.error().full();
    EXPECT_EQ((*second)["count"], 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the second sync waited for the first";
    check.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(first.ok());
    EXPECT_NE(first.error().full().find("did not answer within"), std::string::npos) << first.error().full();
    EXPECT_FALSE(syncing());
}

}  // namespace
}  // namespace lw::sync
