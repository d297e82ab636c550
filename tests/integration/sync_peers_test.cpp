// Account sync against Dovecot and against our scripted fake server: the
// first header pass in windows, the events it sends, a second sync while one
// runs, a batch the store refuses, a changed UIDVALIDITY, \Noselect
// parents, folders under "INBOX." and a server without UIDNEXT.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "coro_lists.hpp"
#include "database_probe.hpp"
#include "email/session.hpp"
#include "log_recorder.hpp"
#include "sync_guard.hpp"
#include "peers.hpp"
#include "storage/database/database.hpp"
#include "sync/summary.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace lw::sync {
namespace {

std::string peers_message(int n) {
    return fmt::format("From: Sender {0} <s{0}@example.com>\r\nTo: alice@example.com\r\nSubject: note {0}\r\n"
                       "Message-ID: <note-{0}@example.com>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0200\r\n\r\nBody {0}.\r\n",
                       n);
}

// An account on a server of the tests, its password in the secret cache.
class SyncTest : public ::testing::Test {
protected:
    void add_account(uint16_t port, const std::string& user, const std::string& password) {
        storage::config::AccountConfig account;
        account.id = account_id;
        account.name = "Home";
        account.email = "alice@example.test";
        account.protocol = "imap";
        account.incoming = {test::peer_host, port, "tls", "password", user};
        account.outgoing = {test::peer_host, 1, "tls", "password", user};
        auto locked = storage().config.lock();
        ASSERT_TRUE(locked.ok());
        ASSERT_TRUE(locked->get().save_account(storage().account_dir(account.id), account).ok());
        auth::remember(account.id, password);
    }

    storage::StorageManager& storage() { return twin_.state->storage; }
    storage::Database database() { return storage().open_database(account_id).value(); }
    std::string mailbox(const std::string& path) { return account_id + ":" + path; }

    std::set<int64_t> uids(const std::string& path) {
        auto stored = database().get_mailbox_uids(mailbox(path)).value();
        return {stored.begin(), stored.end()};
    }

    Json sync() {
        auto answer = twin_.invoke("sync_account", Json{{"accountId", account_id}});
        EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().full());
        return answer.ok() ? *answer : Json();
    }

    std::vector<test::HeadlessApp::Event> events(std::string_view name) {
        std::vector<test::HeadlessApp::Event> out;
        for (auto& e : twin_.app.events())
            if (e.name == name) out.push_back(e);
        return out;
    }

    const std::string account_id = "acct-sync";
    test::UseTestCa ca_;
    test::TempDir home_;
    test::AppTwin twin_{home_};
};

class DovecotSyncTest : public SyncTest {
protected:
    explicit DovecotSyncTest(test::DovecotOptions options = {}) : peer_(options) {}
    void SetUp() override { add_account(peer_.imaps_port(), test::DovecotPeer::user(), test::DovecotPeer::password()); }
    void fill(int count) {
        for (int n = 1; n <= count; ++n) peer_.deliver(test::DovecotPeer::user(), peers_message(n), {.seen = n % 3 == 0});
    }
    // Another mail program working on the same INBOX.
    template <typename F>
    void as_second_client(F body) {
        email::session::ServerSignIn s;
        s.host = test::peer_host;
        s.port = peer_.imaps_port();
        s.security = "tls";
        s.auth = "password";
        s.login = test::DovecotPeer::user();
        s.read_secret = []() -> runtime::Task<Result<std::optional<std::string>>> {
            co_return std::optional<std::string>(test::DovecotPeer::password());
        };
        auto done = runtime::block_on([](email::session::ServerSignIn s, F body) -> runtime::Task<Result<void>> {
            LW_CO_TRY(auto session, co_await email::session::connect_imap(std::move(s)));
            LW_CO_TRY_VOID(co_await session.select_mailbox("INBOX"));
            LW_CO_TRY_VOID(co_await body(session));
            co_return co_await email::imap::ImapSession::logout(std::move(session));
        }(std::move(s), std::move(body)));
        ASSERT_TRUE(done.ok()) << done.error().full();
    }
    // The store refuses the row of UID 600 (as a full disk would), after
    // `extra_sql` has run; the window 235:734 holding it is lost whole,
    // every other window is stored, and the next sync stores the rest.
    void expect_only_the_refused_window_lost(const storage::sqlite::Sql& extra_sql) {
        fill(1234);
        {
            auto db = database();
            ASSERT_TRUE(storage::DatabaseProbe::connection(db)
                            .execute_batch(extra_sql +
                                           "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.uid = 600 "
                                           "BEGIN SELECT RAISE(ABORT, 'disk full'); END;")
                            .ok());
        }
        test::LogRecorder rec;
        Json summary = sync();
        EXPECT_EQ(summary["incompleteMailboxes"], Json::array({"INBOX"}));
        EXPECT_EQ(uids("INBOX").size(), 1234u - 500u) << fmt::format("{}", fmt::join(rec.messages(), "\n"));
        EXPECT_FALSE(database().read_sync_state(account_id, "INBOX").value().has_value())
            << "the sync state must not move past headers that were not stored";

        {
            auto db = database();
            ASSERT_TRUE(storage::DatabaseProbe::connection(db)
                            .execute_batch("DROP TRIGGER refuse; DROP TRIGGER IF EXISTS slow;")
                            .ok());
        }
        Json retried = sync();
        EXPECT_EQ(retried["incompleteMailboxes"], Json::array());
        EXPECT_EQ(uids("INBOX").size(), 1234u);
        EXPECT_TRUE(database().read_sync_state(account_id, "INBOX").value().has_value());
    }
    test::DovecotPeer peer_;
};

TEST_F(DovecotSyncTest, FirstSyncStoresEveryHeaderWindowByWindow) {
    fill(1234);
    Json summary = sync();
    EXPECT_EQ(summary["count"], 0) << "a first sync counts no new mail";
    EXPECT_EQ(summary["incompleteMailboxes"], Json::array());
    EXPECT_EQ(summary["unreadableMessages"], 0);

    auto stored = uids("INBOX");
    EXPECT_EQ(stored.size(), 1234u);
    EXPECT_EQ(*stored.begin(), 1);
    EXPECT_EQ(*stored.rbegin(), 1234);
    auto row = database().get_message(mailbox("INBOX") + ":7").value();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->subject, "note 7");
    EXPECT_EQ(row->from_email, "s7@example.com");
    EXPECT_EQ(row->date_timestamp, 1797235200) << "10:00 at +0200 is 08:00 UTC";

    // The windows, newest first, then the counts and the closing event.
    std::vector<std::pair<uint32_t, uint32_t>> windows;
    for (const auto& e : events("sync-progress"))
        if (e.payload["mailbox"] == "INBOX")
            windows.emplace_back(e.payload["done"].get<uint32_t>(), e.payload["total"].get<uint32_t>());
    EXPECT_EQ(windows, (std::vector<std::pair<uint32_t, uint32_t>>{{500, 1234}, {1000, 1234}, {1234, 1234}}));
    auto all = twin_.app.events();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().name, "sync-progress");
    EXPECT_EQ(all.back().payload, (Json{{"accountId", account_id}, {"mailbox", ""}, {"done", 0}, {"total", 0},
                                        {"phase", "headers"}, {"finished", true}, {"failed", false}}));
    Json last_counts;
    for (const auto& e : events("mailbox-counts"))
        if (e.payload["mailboxId"] == mailbox("INBOX")) last_counts = e.payload;
    EXPECT_EQ(last_counts, (Json{{"accountId", account_id}, {"mailboxId", mailbox("INBOX")}, {"total", 1234},
                                 {"unread", 1234 - 1234 / 3}}));
    ASSERT_EQ(events("mailboxes-updated").size(), 1u);
    EXPECT_EQ(events("mailboxes-updated")[0].payload, Json(account_id));

    // The index catches up after the sync: every stored message gets its
    // document and the mailbox's mark goes.
    twin_.state->catch_up->wait_idle();
    EXPECT_EQ(twin_.state->search->message_ids_with(search::Field::MailboxId, mailbox("INBOX"))->size(), 1234u);
    EXPECT_EQ(*twin_.state->search->message_ids_with(search::Field::Subject, "7"),
              std::vector<std::string>{mailbox("INBOX") + ":7"});
    EXPECT_FALSE(std::filesystem::exists(
        search::CatchUp::mark_path(storage().account_dir(account_id), mailbox("INBOX"))));

    auto state = database().read_sync_state(account_id, "INBOX").value();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->uid_next, 1235);
    EXPECT_EQ(state->message_count, 1234);
    EXPECT_TRUE(state->highest_mod_seq.has_value());

    // The list written at the end carries the fresh counts.
    Json list = Json::parse(test::read_file(storage().account_dir(account_id) / "mailboxes.json"));
    auto inbox = std::find_if(list.begin(), list.end(), [](const Json& m) { return m["path"] == "INBOX"; });
    ASSERT_NE(inbox, list.end());
    EXPECT_EQ((*inbox)["totalMessages"], 1234);
    EXPECT_EQ((*inbox)["uidNext"], 1235);
    EXPECT_EQ((*inbox)["type"], "inbox");
    EXPECT_TRUE(std::filesystem::exists(storage().mailbox_dir(account_id) / (*inbox)["localPath"].get<std::string>()));

    // A second sync with nothing new stores nothing twice and counts nothing.
    peer_.deliver(test::DovecotPeer::user(), peers_message(1235));
    Json again = sync();
    EXPECT_EQ(again["count"], 1);
    EXPECT_EQ(again["latestSubject"], "note 1235");
    EXPECT_EQ(again["latestFrom"], "Sender 1235");
    EXPECT_EQ(again["latestMessageId"], mailbox("INBOX") + ":1235");
    EXPECT_EQ(uids("INBOX").size(), 1235u);
}

// A mailbox deleted on the server (by another program): at the next sync
// its stored messages leave the database and the search index.
TEST_F(DovecotSyncTest, AMailboxTheServerNoLongerListsLeavesTheStore) {
    for (int n = 1; n <= 5; ++n) peer_.deliver(test::DovecotPeer::user(), peers_message(n), {.mailbox = "Old"});
    auto found_in_old = [&] {
        twin_.state->catch_up->wait_idle();
        auto found = twin_.invoke("search_messages", Json{{"query", "note"}, {"filters", Json::object()}});
        EXPECT_TRUE(found.ok());
        size_t n = 0;
        if (found.ok())
            for (const auto& header : (*found)["headers"]) n += header["mailboxId"] == mailbox("Old");
        return n;
    };
    sync();
    ASSERT_EQ(uids("Old").size(), 5u);
    ASSERT_EQ(found_in_old(), 5u);
    as_second_client([](email::imap::ImapSession& s) -> runtime::Task<Result<void>> {
        co_return co_await s.delete_mailbox("Old");
    });
    sync();
    EXPECT_TRUE(uids("Old").empty());
    EXPECT_EQ(found_in_old(), 0u);
}

TEST_F(DovecotSyncTest, ASecondSyncWhileOneRunsReturnsAnEmptySummaryAtOnce) {
    fill(3);
    auto running = SyncGuard::claim(twin_.state->syncing, account_id);
    ASSERT_TRUE(running.has_value());
    Json summary = sync();
    EXPECT_EQ(summary, (Json{{"count", 0}, {"latestFrom", nullptr}, {"latestSubject", nullptr},
                             {"latestMessageId", nullptr}, {"effects", Json::array()},
                             {"incompleteMailboxes", Json::array()}, {"unreadableMessages", 0}}));
    EXPECT_TRUE(twin_.app.events().empty()) << "the skipped call sends no event";
    EXPECT_TRUE(uids("INBOX").empty());
    running.reset();
    sync();
    EXPECT_EQ(uids("INBOX").size(), 3u);
}

TEST_F(DovecotSyncTest, ABatchTheStoreRefusesLeavesTheMailboxIncompleteUntilItIsStored) {
    expect_only_the_refused_window_lost("");
}

// A slow first write makes the later windows wait and go to the store
// together; the refusal must still cost only the window it was for.
TEST_F(DovecotSyncTest, ARefusedWindowThatWaitedWithOthersIsTheOnlyOneLost) {
    expect_only_the_refused_window_lost(
        "CREATE TRIGGER slow BEFORE INSERT ON messages WHEN NOT EXISTS (SELECT 1 FROM messages) BEGIN "
        "SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000000) "
        "SELECT x FROM c); END;");
}

TEST_F(DovecotSyncTest, AChangedUidValidityRefetchesEverythingAndDropsStaleRows) {
    fill(20);
    sync();
    {
        auto db = database();
        auto state = db.read_sync_state(account_id, "INBOX").value().value();
        state.uid_validity = *state.uid_validity + 1;
        ASSERT_TRUE(db.write_sync_state(state).ok());
        storage::MessageRecord stale;
        stale.id = mailbox("INBOX") + ":999";
        stale.account_id = account_id;
        stale.mailbox_id = mailbox("INBOX");
        stale.uid = 999;
        ASSERT_TRUE(db.upsert_message(stale).ok());
        search::IndexDoc doc;
        doc.message_id = stale.id;
        doc.account_id = account_id;
        doc.mailbox_id = stale.mailbox_id;
        doc.subject = "stale";
        ASSERT_TRUE(twin_.state->search->index_messages(std::span(&doc, 1)).ok());
    }
    Json summary = sync();
    EXPECT_EQ(summary["incompleteMailboxes"], Json::array());
    auto stored = uids("INBOX");
    EXPECT_EQ(stored.size(), 20u);
    EXPECT_FALSE(stored.count(999));
    // The index follows: the stale message is not found, the refetched ones are.
    twin_.state->catch_up->wait_idle();
    EXPECT_TRUE(twin_.state->search->message_ids_with(search::Field::MessageId, mailbox("INBOX") + ":999")->empty());
    EXPECT_EQ(twin_.state->search->message_ids_with(search::Field::MailboxId, mailbox("INBOX"))->size(), 20u);
    // Every refetched message counts as new again; a third of them is seen.
    EXPECT_EQ(summary["count"], 20 - 20 / 3);
}

// With nothing changed on the server since the last complete pass (same
// UIDNEXT and mod-sequence, as many messages as stored) a resync compares
// nothing; a store that lost a row, or a flag another client changed,
// still gets the whole comparison.
TEST_F(DovecotSyncTest, AnUnchangedMailboxIsLeftAloneUnlessTheStoreOrTheFlagsDiffer) {
    fill(10);
    sync();
    ASSERT_EQ(uids("INBOX").size(), 10u);
    auto skipped = [](const test::LogRecorder& log) {
        size_t n = 0;
        for (const auto& line : log.messages()) n += line.find("unchanged since the last sync") != std::string::npos;
        return n;
    };
    {
        test::LogRecorder log;
        Json summary = sync();
        EXPECT_EQ(summary["incompleteMailboxes"], Json::array());
        EXPECT_EQ(skipped(log), 1u);
        EXPECT_EQ(uids("INBOX").size(), 10u);
    }
    {
        const std::string lost = mailbox("INBOX") + ":4";
        ASSERT_EQ(database().delete_messages(std::vector<std::string>{lost}).value(), 1u);
        test::LogRecorder log;
        Json summary = sync();
        EXPECT_EQ(summary["incompleteMailboxes"], Json::array());
        EXPECT_EQ(skipped(log), 0u) << "one row fewer than the server holds";
        EXPECT_EQ(uids("INBOX").size(), 10u);
        EXPECT_TRUE(uids("INBOX").count(4));
    }
    as_second_client([](email::imap::ImapSession& s) -> runtime::Task<Result<void>> {
        co_return co_await s.set_flags(6, test::strings("\\Flagged"), true);
    });
    {
        test::LogRecorder log;
        sync();
        EXPECT_EQ(skipped(log), 0u) << "the mod-sequence moved";
        EXPECT_TRUE(database().get_message(mailbox("INBOX") + ":6").value()->flagged);
    }
}

// A second client flags, unflags, marks a draft and expunges; the next sync mirrors exactly
// that, with CHANGEDSINCE on the normal instance and a full flag sweep on
// the restricted one.
class ReconcileTest : public DovecotSyncTest, public ::testing::WithParamInterface<bool> {
protected:
    ReconcileTest() : DovecotSyncTest({.restricted = GetParam()}) {}
};

TEST_P(ReconcileTest, TheNextSyncMirrorsFlagsAndExpungesOfAnotherClient) {
    fill(30);
    // A draft before the first sync: that sync has no flags to reconcile
    // and takes them from the headers it fetches.
    as_second_client([](email::imap::ImapSession& s) -> runtime::Task<Result<void>> {
        co_return co_await s.set_flags(3, test::strings("\\Draft"), true);
    });
    sync();
    ASSERT_EQ(uids("INBOX").size(), 30u);
    EXPECT_TRUE(database().get_message(mailbox("INBOX") + ":3").value()->draft);
    EXPECT_FALSE(database().get_message(mailbox("INBOX") + ":4").value()->draft);
    as_second_client([](email::imap::ImapSession& s) -> runtime::Task<Result<void>> {
        LW_CO_TRY_VOID(co_await s.set_flags(5, test::strings("\\Flagged"), true));
        LW_CO_TRY_VOID(co_await s.set_flags(7, test::strings("\\Seen", "\\Answered"), true));
        LW_CO_TRY_VOID(co_await s.set_flags(9, test::strings("\\Seen"), false));
        LW_CO_TRY_VOID(co_await s.set_flags(11, test::strings("\\Deleted"), true));
        LW_CO_TRY_VOID(co_await s.set_flags(12, test::strings("\\Deleted"), true));
        LW_CO_TRY_VOID(co_await s.set_flags(10, test::strings("\\Draft"), true));
        LW_CO_TRY_VOID(co_await s.expunge_selected_mailbox());
        // A new message that arrives as a read draft.
        LW_CO_TRY_VOID(co_await s.append("INBOX", peers_message(31), test::strings("\\Seen", "\\Draft")));
        co_return Result<void>{};
    });
    test::LogRecorder log;
    Json summary = sync();
    EXPECT_EQ(summary["incompleteMailboxes"], Json::array());
    EXPECT_EQ(summary["count"], 0);

    auto db = database();
    struct Want {
        int uid;
        bool seen, flagged, answered, draft;
    };
    for (const Want& w : std::vector<Want>{{5, false, true, false, false},
                                           {7, true, false, true, false},
                                           {9, false, false, false, false},
                                           {6, true, false, false, false},
                                           {8, false, false, false, false},
                                           {10, false, false, false, true},
                                           {31, true, false, false, true}}) {
        auto row = db.get_message(mailbox("INBOX") + ":" + std::to_string(w.uid)).value();
        ASSERT_TRUE(row.has_value()) << w.uid;
        EXPECT_EQ(row->seen, w.seen) << w.uid;
        EXPECT_EQ(row->flagged, w.flagged) << w.uid;
        EXPECT_EQ(row->answered, w.answered) << w.uid;
        EXPECT_EQ(row->draft, w.draft) << w.uid;
    }
    auto stored = uids("INBOX");
    EXPECT_EQ(stored.size(), 29u);
    EXPECT_FALSE(stored.count(11));
    EXPECT_FALSE(stored.count(12));
    twin_.state->catch_up->wait_idle();
    for (const char* gone : {":11", ":12"})
        EXPECT_TRUE(twin_.state->search->message_ids_with(search::Field::MessageId, mailbox("INBOX") + gone)->empty());
    EXPECT_FALSE(twin_.state->search->message_ids_with(search::Field::MessageId, mailbox("INBOX") + ":13")->empty());
    size_t changed_since = 0;
    for (const auto& line : log.messages()) changed_since += line.find("changed since mod-sequence") != std::string::npos;
    EXPECT_EQ(changed_since, GetParam() ? 0u : 1u)
        << "only the CONDSTORE server reports what changed since the stored mod-sequence";
    auto counts = db.count_messages(mailbox("INBOX")).value();
    EXPECT_EQ(counts.total, 29u);

    // A draft flag taken off on the server is taken off here too.
    as_second_client([](email::imap::ImapSession& s) -> runtime::Task<Result<void>> {
        co_return co_await s.set_flags(10, test::strings("\\Draft"), false);
    });
    sync();
    EXPECT_FALSE(database().get_message(mailbox("INBOX") + ":10").value()->draft);
}

INSTANTIATE_TEST_SUITE_P(Dovecot, ReconcileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Restricted" : "Normal"; });

// Shorter limits for the connections of every account while it lives.
struct ShortLimits {
    email::Limits before = email::session::account_limits();
    explicit ShortLimits(const std::function<void(email::Limits&)>& shorten) {
        email::Limits limits = before;
        shorten(limits);
        email::session::set_account_limits(limits);
    }
    ~ShortLimits() { email::session::set_account_limits(before); }
};

class FakeSyncTest : public SyncTest {
protected:
    void start(std::vector<std::string> quirks, int messages = 10, std::vector<std::string> scenarios = {},
               std::string script = {}) {
        peer_.emplace(test::FakeImapOptions{.scenarios = std::move(scenarios), .script = std::move(script),
                                            .messages = messages, .quirks = std::move(quirks)});
        add_account(peer_->imaps_port(), test::FakeImapPeer::user(), test::FakeImapPeer::password());
    }
    std::optional<test::FakeImapPeer> peer_;
};

TEST_F(FakeSyncTest, ANoselectParentIsNoFailure) {
    start({"placeholder:Parent"});
    Json summary = sync();
    EXPECT_EQ(summary["incompleteMailboxes"], Json::array());
    EXPECT_EQ(uids("INBOX").size(), 10u);
    // The child is selected, the placeholder above it never.
    size_t child = 0, parent = 0;
    for (const auto& line : peer_->commands()) {
        child += line.find("SELECT \"Parent/Child\"") != std::string::npos;
        parent += line.find("SELECT \"Parent\"") != std::string::npos;
    }
    EXPECT_EQ(child, 1u);
    EXPECT_EQ(parent, 0u);
}

// A server that lists a name in raw Latin-1 bytes, not in modified UTF-7:
// the mailbox is kept under the name read as Latin-1, and is selected with
// the bytes the server wrote, sync after sync.
TEST_F(FakeSyncTest, AMailboxNamedInRawLatin1IsSyncedUnderItsText) {
    start({"latin1-name:Entw\u00fcrfe"}, 3);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Json summary = sync();
        EXPECT_EQ(summary["incompleteMailboxes"], Json::array());
        EXPECT_EQ(uids("INBOX").size(), 3u);
        EXPECT_EQ(uids("Entw\u00fcrfe").size(), 2u);
    }
    Json list = Json::parse(test::read_file(storage().account_dir(account_id) / "mailboxes.json"));
    std::set<std::string> paths;
    for (const auto& m : list) paths.insert(m["path"]);
    EXPECT_EQ(paths, (std::set<std::string>{"INBOX", "Entw\u00fcrfe"}));
}

// A server that leaves a FETCH unanswered, or fills its answer with lines
// that answer nothing past the command's deadline: the sync ends with the
// mailbox incomplete and says why, the reason the connection gave up.
TEST_F(FakeSyncTest, AServerThatNeverFinishesAFetchLeavesTheMailboxIncompleteWithItsReason) {
    struct Case {
        const char* name;
        const char* script;
        const char* reason;
    };
    const Case cases[] = {
        {"silent", R"({"rules": [{"command": "FETCH", "also_uid": true, "action": "silent", "times": 1}]})",
         "INBOX: No answer from the server within 2s"},
        // A line every 0.2 s, each far inside the 2 s wait for one, for 20 s.
        {"endless lines",
         R"({"rules": [{"command": "FETCH", "also_uid": true, "action": "flood", "every": 0.2, "for": 20, "times": 1}]})",
         "INBOX: The server did not finish its answer to FETCH within 3 seconds"},
    };
    ShortLimits short_limits([](email::Limits& limits) {
        limits.reply = std::chrono::seconds(2);
        limits.whole_answer = std::chrono::seconds(3);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer_.reset();
        start({}, 10, {}, c.script);
        Json summary = sync();
        EXPECT_EQ(summary["incompleteMailboxes"], Json::array({"INBOX"}));
        ASSERT_TRUE(summary.contains("warnings")) << summary.dump();
        EXPECT_EQ(summary["warnings"], Json::array({c.reason}));
    }
}

// A server that drips its answers (lines one by one, a line or a literal a
// byte at a time, its greeting), floods them or answers a FETCH without
// end: each sync ends on its own, its pace's slack after the drip began
// however long the drip would go on, and says why among its warnings. One
// that tells of flags changed elsewhere during a FETCH is no fault.
TEST_F(FakeSyncTest, AServerThatDripsOrFloodsItsAnswersEndsTheSyncWithItsReason) {
    struct Case {
        const char* name;
        std::string script;
        bool after_a_first_sync;  // the script is set for a second sync
        std::vector<std::string> warnings;
    };
    const std::string slow = "too slowly (less than 1 MB a minute for over 1 second)";
    auto dripped = [](std::string command, std::string text, std::string unit, double every) {
        return Json{{"rules", Json::array({Json{{"command", command}, {"also_uid", true}, {"action", "drip"},
                                                {"text", text}, {"unit", unit}, {"every", every}}})}}
            .dump();
    };
    std::string unsolicited;
    for (int i = 0; i < 200; ++i) unsolicited += std::string(i ? "," : "") + "\"* 3 FETCH (FLAGS (\\\\Seen))\"";
    const std::vector<Case> cases = {
        {"lines that answer nothing, one at a time", dripped("FETCH", "", "* OK still thinking\r\n", 0.25), false,
         {"INBOX: The server sent its answer to FETCH " + slow}},
        {"a line growing a byte at a time", dripped("FETCH", "* 1 FETCH (UID 1 FLAGS (", "x", 0.25), false,
         {"INBOX: The server sent its answer to FETCH " + slow}},
        {"a literal a byte at a time",
         dripped("FETCH", "* 1 FETCH (UID 1 BODY[HEADER.FIELDS (X-PRIORITY)] {100000}\r\n", "x", 0.25), false,
         {"INBOX: The server sent its answer to FETCH " + slow}},
        {"lines that answer nothing, one at a time, to SELECT", dripped("SELECT", "", "* OK still thinking\r\n", 0.25),
         false, {"INBOX: The server sent its answer to SELECT " + slow}},
        {"lines that answer nothing, as fast as they go, to SELECT",
         R"({"rules": [{"command": "SELECT", "action": "flood"}]})", false,
         {"INBOX: The server sent more than 100000 lines that do not answer SELECT, and no end to it"}},
        {"the greeting of a new connection, a byte at a time",
         R"({"greeting": {"text": "* OK ", "unit": "x", "every": 0.25, "after": 1},
             "rules": [{"command": "SELECT", "reply": ["{tag} NO [UNAVAILABLE] Later"], "times": 1}]})",
         false, {"INBOX: could not reconnect: The server sent its greeting " + slow}},
        {"a FETCH answered without end for a message not asked for", dripped("FETCH", "", "* 1 FETCH (FLAGS ())\r\n", 0),
         true,
         {"INBOX: flags could not be refreshed: flags for 1:10 could not be read: The server sent more than 1020 FETCH "
          "responses to UID FETCH asking for 10 messages, and no end to it"}},
        {"flags changed elsewhere during a FETCH",
         R"({"rules": [{"command": "FETCH", "also_uid": true, "before": [)" + unsolicited + "]}]}", false, {}},
    };
    ShortLimits short_limits([](email::Limits& limits) {
        limits.reply = std::chrono::seconds(2);
        limits.answer_slack = std::chrono::seconds(1);
        limits.whole_answer = std::chrono::seconds(60);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer_.reset();
        start({}, 10, {}, c.after_a_first_sync ? std::string() : c.script);
        if (c.after_a_first_sync) {
            EXPECT_EQ(sync()["incompleteMailboxes"], Json::array());
            peer_->set_script(c.script);
        }
        Json summary = sync();
        EXPECT_EQ(summary["incompleteMailboxes"], c.warnings.empty() ? Json::array() : Json::array({"INBOX"}));
        EXPECT_EQ(summary.value("warnings", Json::array()), Json(c.warnings)) << summary.dump();
        EXPECT_EQ(uids("INBOX").size(), c.after_a_first_sync || c.warnings.empty() ? 10u : 0u);
    }
    // The sync's own first connection has nothing to answer with but its reason.
    peer_.reset();
    start({}, 10, {}, R"({"greeting": {"text": "* OK ", "unit": "x", "every": 0.25}})");
    auto answer = twin_.invoke("sync_account", Json{{"accountId", account_id}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().full(), "could not connect: The server sent its greeting " + slow);
}

// A server that lists names holding a line break: those mailboxes are left
// out, and the summary names them.
TEST_F(FakeSyncTest, AMailboxLeftOutForALineBreakInItsNameIsNamedInTheWarnings) {
    start({}, 3, {},
          R"({"rules": [{"command": "LIST", "before": ["* LIST (\\HasNoChildren) \"/\" {9}", "Bad\r\nName"]}]})");
    Json summary = sync();
    EXPECT_EQ(summary["incompleteMailboxes"], Json::array());
    EXPECT_EQ(summary["warnings"],
              Json::array({"Ignoring the mailbox \"Bad\\r\\nName\": its name contains a line break or NUL"}));
    EXPECT_EQ(uids("INBOX").size(), 3u);
}

TEST_F(FakeSyncTest, ServersThatDifferFromDovecotSyncTwiceWithoutLoss) {
    for (const std::vector<std::string>& quirks : {std::vector<std::string>{"inbox-prefix"},
                                                   std::vector<std::string>{"no-uidnext"}}) {
        SCOPED_TRACE(quirks.front());
        peer_.reset();
        start(quirks, 12);
        for (int round = 0; round < 2; ++round) {
            const size_t before = peer_->commands().size();
            Json summary = sync();
            // With nothing new, a second round asks for no header at all.
            const auto commands = peer_->commands();
            const auto header_fetches = std::count_if(commands.begin() + before, commands.end(), [](const auto& c) {
                return c.find("ENVELOPE") != std::string::npos;
            });
            if (round == 1) {
                EXPECT_EQ(header_fetches, 0);
            }
            EXPECT_EQ(summary["incompleteMailboxes"], Json::array());
            EXPECT_EQ(summary["count"], 0);
            EXPECT_EQ(uids("INBOX").size(), 12u);
            auto state = database().read_sync_state(account_id, "INBOX").value();
            ASSERT_TRUE(state.has_value());
            EXPECT_EQ(state->uid_next, 13);
        }
        if (quirks.front() == "inbox-prefix") {
            Json list = Json::parse(test::read_file(storage().account_dir(account_id) / "mailboxes.json"));
            std::map<std::string, std::string> types;
            for (const auto& m : list) types[m["path"]] = m["type"];
            EXPECT_EQ(types, (std::map<std::string, std::string>{
                                 {"INBOX", "inbox"}, {"INBOX.Sent", "sent"}, {"INBOX.Drafts", "drafts"},
                                 {"INBOX.Trash", "trash"}}));
        }
    }
}

TEST_F(FakeSyncTest, TheInboxIsSelectedOnceAheadOfTheListAndAFailedSelectIsRecovered) {
    // The inbox is selected before LIST and its pass takes that answer; a
    // SELECT refused or cut off there meets the pass's own recovery.
    struct Case {
        std::string name;
        std::string script;
        bool recovered;  // the pass logs the failed SELECT and reconnects
    };
    const std::vector<Case> cases{
        {"answered", R"({"rules": []})", false},
        {"refused", R"({"rules": [{"command": "SELECT", "reply": ["{tag} NO [UNAVAILABLE] Later"], "times": 1}]})",
         true},
        {"link dropped", R"({"rules": [{"command": "SELECT", "action": "close", "times": 1}]})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer_.reset();
        start({}, 10);
        sync();  // the first sync; the next one runs on a known store
        peer_->set_script(c.script);
        const auto first_event = std::ptrdiff_t(twin_.app.events().size());
        const size_t before = peer_->commands().size();
        test::LogRecorder log;
        Json summary = sync();
        EXPECT_EQ(summary["incompleteMailboxes"], Json::array());
        EXPECT_EQ(uids("INBOX").size(), 10u);
        EXPECT_EQ(log.starting_with("Failed to select mailbox INBOX").size(), c.recovered ? 1u : 0u);

        // Per connection: the commands after signing in, verbs only.
        std::map<std::string, std::vector<std::string>> verbs;
        const auto commands = peer_->commands();
        for (auto it = commands.begin() + std::ptrdiff_t(before); it != commands.end(); ++it) {
            std::istringstream words(*it);
            std::string connection, tag, verb, argument;
            words >> connection >> tag >> verb >> argument;
            if (verb == "SELECT" || verb == "LIST") verbs[connection].push_back(verb + " " + argument);
        }
        size_t inbox_selects = 0;
        for (const auto& [connection, seen] : verbs)
            inbox_selects += size_t(std::count(seen.begin(), seen.end(), "SELECT \"INBOX\""));
        // Recovered: the failed one, the new connection's, and the pass's again.
        EXPECT_EQ(inbox_selects, c.recovered ? 3u : 1u) << "the pass does not select the inbox again";
        if (!c.recovered) {
            ASSERT_EQ(verbs.size(), 1u);
            EXPECT_EQ(verbs.begin()->second, (std::vector<std::string>{"SELECT \"INBOX\"", "LIST \"\""}));
        }

        // The events keep their order: the list first, then the inbox's counts.
        const auto all = twin_.app.events();
        auto listed = std::find_if(all.begin() + first_event, all.end(),
                                   [](const auto& e) { return e.name == "mailboxes-updated"; });
        auto counted = std::find_if(all.begin() + first_event, all.end(), [&](const auto& e) {
            return e.name == "mailbox-counts" && e.payload["mailboxId"] == mailbox("INBOX");
        });
        ASSERT_NE(listed, all.end());
        ASSERT_NE(counted, all.end());
        EXPECT_LT(listed - all.begin(), counted - all.begin());
    }
}

TEST_F(FakeSyncTest, AShortUidListingDeletesNothing) {
    // An answer the server calls complete though it lists 3 of 100 UIDs, and
    // one cut off mid-line by a dropped link.
    for (const std::string& script :
         {std::string(R"({"rules": [{"command": "UID SEARCH", "reply": ["* SEARCH 1 2 3", "{tag} OK Search done."]}]})"),
          std::string(R"({"rules": [{"command": "SEARCH", "also_uid": true, "action": "truncate", "count": 3}]})")}) {
        SCOPED_TRACE(script);
        peer_.reset();
        start({}, 100);
        sync();
        ASSERT_EQ(uids("INBOX").size(), 100u);
        peer_->set_script(script);
        test::LogRecorder log;
        Json summary = sync();
        EXPECT_EQ(summary["incompleteMailboxes"], Json::array({"INBOX"}));
        EXPECT_EQ(uids("INBOX").size(), 100u) << "nothing is deleted on a short listing";
        if (script.find("reply") != std::string::npos) {
            EXPECT_EQ(log.starting_with("INBOX reports 100 messages but listed only 3 UIDs").size(), 1u);
        }
    }
}

TEST_F(FakeSyncTest, AUidSetRefusedAfterAnExpungeHasTheMailboxReadAgainByUid) {
    // The flag sweep's UID FETCH is answered with an expunge and BAD, as a
    // server does for a UID that went meanwhile: once (the second reading
    // goes through), or also when the mailbox is read again.
    struct Case {
        int refusals;
        bool complete;
    };
    for (const Case c : {Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE(c.refusals);
        peer_.reset();
        start({}, 10);
        sync();
        ASSERT_EQ(uids("INBOX").size(), 10u);
        // Another client flags message 5.
        email::session::ServerSignIn s;
        s.host = test::peer_host;
        s.port = peer_->imaps_port();
        s.security = "tls";
        s.auth = "password";
        s.login = test::FakeImapPeer::user();
        s.read_secret = []() -> runtime::Task<Result<std::optional<std::string>>> {
            co_return std::optional<std::string>(test::FakeImapPeer::password());
        };
        auto flagged = runtime::block_on([](email::session::ServerSignIn s) -> runtime::Task<Result<void>> {
            LW_CO_TRY(auto session, co_await email::session::connect_imap(std::move(s)));
            LW_CO_TRY_VOID(co_await session.select_mailbox("INBOX"));
            LW_CO_TRY_VOID(co_await session.set_flags(5, test::strings("\\Flagged"), true));
            co_return co_await email::imap::ImapSession::logout(std::move(session));
        }(std::move(s)));
        ASSERT_TRUE(flagged.ok()) << flagged.error().full();
        peer_->set_script(fmt::format(R"({{"rules": [{{"command": "UID FETCH", "times": {},
            "reply": ["* 3 EXPUNGE", "{{tag}} BAD Error in IMAP command: Invalid uidset"]}}]}})",
                                      c.refusals));
        Json summary = sync();
        if (c.complete) {
            EXPECT_EQ(summary["incompleteMailboxes"], Json::array());
            EXPECT_TRUE(database().get_message(mailbox("INBOX") + ":5").value()->flagged);
        } else {
            EXPECT_EQ(summary["incompleteMailboxes"], Json::array({"INBOX"}));
        }
        EXPECT_EQ(uids("INBOX").size(), 10u) << "the server still lists every message";
    }
}

TEST_F(FakeSyncTest, AMessageTheServerWillNotDeliverIsSkippedThenRecordedAsUnreadable) {
    // Every header fetch that reaches UID 4 ends in NO; flag fetches work.
    start({}, 10, {}, R"({"rules": [{"line": "ENVELOPE", "action": "fail_uid", "uid": 4}]})");
    test::LogRecorder log;
    Json first = sync();
    EXPECT_EQ(first["unreadableMessages"], 1) << fmt::format("{}", fmt::join(log.messages(), "\n"));
    EXPECT_EQ(first["incompleteMailboxes"], Json::array());
    EXPECT_EQ(uids("INBOX"), (std::set<int64_t>{1, 2, 3, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(log.starting_with("Could not read message 4 in INBOX even without its structure, skipping it").size(), 1u);

    // The next sync finds the gap and records the message as unreadable.
    Json second = sync();
    EXPECT_EQ(uids("INBOX").size(), 10u);
    auto stand_in = database().get_message(mailbox("INBOX") + ":4").value();
    ASSERT_TRUE(stand_in.has_value());
    EXPECT_EQ(stand_in->subject, "(this message could not be read)");
    EXPECT_TRUE(stand_in->seen);
    EXPECT_EQ(log.starting_with("INBOX: UID 4 could not be read; recording it as unreadable").size(), 1u);

    // ...and does not ask for it again.
    log.clear();
    sync();
    EXPECT_TRUE(log.starting_with("INBOX: 1 message(s) on the server").empty());
}

// The FETCHes of the next two windows are out while a window becomes rows.
// One that the server refuses is asked for again the usual way: narrowed
// down to the message at fault, the rest stored, the session kept; the
// window sent after it is read over and asked for again in its turn.
TEST_F(FakeSyncTest, AWindowSentAheadThatFailsIsAskedForAgain) {
    // Windows of 500, newest first: 701:1200, then 201:700 and 1:200 (both
    // sent ahead, the first refused for UID 300).
    start({}, 1200, {}, R"({"rules": [{"line": "ENVELOPE", "action": "fail_uid", "uid": 300}]})");
    test::LogRecorder log;
    Json summary = sync();
    EXPECT_EQ(summary["incompleteMailboxes"], Json::array()) << fmt::format("{}", fmt::join(log.messages(), "\n"));
    EXPECT_EQ(summary["unreadableMessages"], 1);
    auto stored = uids("INBOX");
    EXPECT_EQ(stored.size(), 1199u);
    EXPECT_FALSE(stored.count(300));
    EXPECT_EQ(log.starting_with("FETCH 201:700 from INBOX failed").size(), 1u);
    EXPECT_EQ(log.starting_with("Could not read message 300 in INBOX even without its structure, skipping it").size(), 1u);
    // Every window was asked for with its structure first, the refused one
    // and the one sent after it twice.
    const auto commands = peer_->commands();
    std::vector<std::string> windows;
    for (const auto& c : commands)
        if (c.find("BODYSTRUCTURE") != std::string::npos && c.find(" FETCH ") != std::string::npos &&
            c.find("UID FETCH") == std::string::npos)
            windows.push_back(c.substr(c.find(" FETCH ") + 7, c.find(" (") - c.find(" FETCH ") - 7));
    ASSERT_GE(windows.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(windows.begin(), windows.begin() + 4),
              (std::vector<std::string>{"701:1200", "201:700", "1:200", "201:700"}));
    EXPECT_EQ(windows.back(), "1:200");
}

TEST_F(FakeSyncTest, ADroppedLinkTeachesTheConnectionBudget) {
    // The server drops every connection after 6,000 FETCH responses.
    start({}, 12000, {"connection-limit:6000"});
    Json summary = sync();
    EXPECT_EQ(summary["incompleteMailboxes"], Json::array());
    EXPECT_EQ(summary["unreadableMessages"], 0);
    EXPECT_EQ(uids("INBOX").size(), 12000u);
    auto account = storage::config::ConfigManager::load_account(storage().account_dir(account_id)).value();
    EXPECT_EQ(account.learned_messages_per_connection, 5000u);

    // The next sync starts with the learned limit and needs no failure.
    test::LogRecorder log;
    ASSERT_TRUE(database().delete_messages_for_mailbox(mailbox("INBOX")).ok());
    {
        auto db = database();
        ASSERT_TRUE(storage::DatabaseProbe::connection(db).execute_batch("DELETE FROM sync_state;").ok());
    }
    sync();
    EXPECT_EQ(uids("INBOX").size(), 12000u);
    EXPECT_EQ(log.starting_with("Rebuilding the connection every 5000 messages, as learned on an earlier sync").size(), 1u);
    EXPECT_TRUE(log.starting_with("Failed to fetch").empty());
}

// A server that falls silent in the middle of a header fetch: the mailbox's
// pass ends at the first time-out (no halving, each half of which would
// wait as long again), and a sync that runs past its time leaves the rest.
TEST_F(FakeSyncTest, ASilentServerEndsThePassAndASyncHasATimeLimit) {
    const email::Limits usual = email::session::account_limits();
    email::Limits short_limits = usual;
    short_limits.reply = std::chrono::seconds(2);
    email::session::set_account_limits(short_limits);
    struct Restore {
        email::Limits limits;
        ~Restore() {
            email::session::set_account_limits(limits);
            set_sync_time_budget(std::chrono::hours(2));
        }
    } restore{usual};

    start({}, 40, {}, R"({"rules": [{"line": "ENVELOPE", "action": "silent"}]})");
    test::LogRecorder log;
    const auto started = std::chrono::steady_clock::now();
    Json summary = sync();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(summary["incompleteMailboxes"], Json::array({"INBOX"}));
    EXPECT_EQ(summary["warnings"], Json::array({"INBOX: No answer from the server within 2s"}));
    EXPECT_EQ(log.starting_with("Stopped syncing INBOX: the server stopped answering").size(), 1u);
    EXPECT_TRUE(log.starting_with("Failed to fetch").empty()) << "a silent server is not bisected";
    const auto commands = peer_->commands();
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const auto& c) { return c.find("ENVELOPE") != std::string::npos; }),
              1);

    // With its time used up, a sync asks for no headers and says which
    // mailboxes wait.
    peer_->set_script(R"({"rules": []})");
    set_sync_time_budget(std::chrono::milliseconds(0));
    log.clear();
    summary = sync();
    EXPECT_EQ(summary["incompleteMailboxes"], Json::array({"INBOX"}));
    EXPECT_EQ(log.starting_with("The sync of acct-sync ran past its time of 0 seconds at INBOX").size(), 1u);
    EXPECT_EQ(summary["warnings"],
              Json::array({"The sync ran past its time of 0 seconds at INBOX; the rest waits for the next sync"}));
    EXPECT_TRUE(uids("INBOX").empty());

    set_sync_time_budget(std::chrono::hours(2));
    summary = sync();
    EXPECT_EQ(summary["incompleteMailboxes"], Json::array());
    EXPECT_EQ(uids("INBOX").size(), 40u);
}

// A server that lists more mailboxes than anyone keeps: the first few
// thousand are kept (the inbox wherever it comes), and both the log and the
// sync's result say so.
TEST_F(FakeSyncTest, AnEndlessMailboxListIsCut) {
    const size_t kept = email::imap::ImapSession::kMaxMailboxes;
    start({fmt::format("many-mailboxes:{}", kept + 3)});
    test::LogRecorder log;
    Json summary = sync();
    EXPECT_EQ(summary["incompleteMailboxes"], Json::array());
    const std::string cut = fmt::format("the server lists {} mailboxes; only the first {} are kept", kept + 4, kept);
    EXPECT_EQ(log.starting_with(cut).size(), 1u);
    EXPECT_EQ(summary["warnings"], Json::array({cut}));
    Json list = Json::parse(test::read_file(storage().account_dir(account_id) / "mailboxes.json"));
    EXPECT_EQ(list.size(), kept + 1);
    EXPECT_EQ(list[0]["path"], "INBOX");
    EXPECT_EQ(uids("INBOX").size(), 10u);
}

// Header answers some servers give: an ENVELOPE with NIL date and subject,
// a message described as empty (RFC822.SIZE 0, every envelope field NIL)
// and an empty multipart in BODYSTRUCTURE. Each message is stored with its
// own date, subject and sender, none as an empty record.
TEST_F(FakeSyncTest, EnvelopeGapsAreFilledFromTheMessagesOwnHeader) {
    start({"nil-envelope:3", "empty-envelope:5", "empty-digest:7"}, 8);
    test::LogRecorder log;
    Json summary = sync();
    EXPECT_EQ(summary["unreadableMessages"], 0) << fmt::format("{}", fmt::join(log.messages(), "\n"));
    EXPECT_EQ(summary["incompleteMailboxes"], Json::array());
    ASSERT_EQ(uids("INBOX").size(), 8u);
    for (int uid : {3, 5, 7}) {
        SCOPED_TRACE(uid);
        auto row = database().get_message(fmt::format("{}:{}", mailbox("INBOX"), uid)).value();
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->subject, fmt::format("message {}", uid));
        EXPECT_EQ(row->date_timestamp, 1700000000);
        EXPECT_EQ(row->from_email, "sender@example.test");
        EXPECT_EQ(row->message_id, fmt::format("<{}@fake.example.test>", uid));
        EXPECT_GT(row->size.value_or(0), 0);
    }
    // Only the messages the envelope failed are asked for again.
    const auto commands = peer_->commands();
    auto fallback = std::find_if(commands.begin(), commands.end(), [](const auto& c) {
        return c.find("RFC822.SIZE BODY.PEEK[HEADER])") != std::string::npos;
    });
    ASSERT_NE(fallback, commands.end());
    EXPECT_NE(fallback->find("UID FETCH 3,5 "), std::string::npos) << *fallback;
}

// A server that cannot parse a message (as one real server answers): asked
// for its structure the FETCH fails, asked again without it describes the
// message as empty and sends no header fields either. Nothing is stored for
// it; the next sync, once the server reads it, stores it whole.
TEST_F(FakeSyncTest, AMessageDescribedAsEmptyIsLeftForTheNextSync) {
    const std::string lost = R"({"rules": [{"command": "FETCH", "action": "empty_record", "uid": 4},
                                           {"command": "UID FETCH", "action": "empty_record", "uid": 4}]})";
    start({}, 6, {}, lost);
    test::LogRecorder log;
    Json first = sync();
    EXPECT_EQ(first["unreadableMessages"], 1) << fmt::format("{}", fmt::join(log.messages(), "\n"));
    EXPECT_EQ(uids("INBOX"), (std::set<int64_t>{1, 2, 3, 5, 6}));
    EXPECT_FALSE(database().get_message(fmt::format("{}:4", mailbox("INBOX"))).value().has_value());

    peer_->set_script("{}");
    Json second = sync();
    EXPECT_EQ(second["unreadableMessages"], 0);
    auto row = database().get_message(fmt::format("{}:4", mailbox("INBOX"))).value();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->subject, "message 4");
    EXPECT_EQ(row->date_timestamp, 1700000000);
    EXPECT_EQ(row->from_email, "sender@example.test");
}

// A FETCH the server calls complete that leaves a message out: the message
// counts as unreadable, with the reason, and the next sync looks for it.
TEST_F(FakeSyncTest, AMessageLeftOutOfAnAnswerIsReported) {
    start({}, 10, {}, R"({"rules": [{"line": "ENVELOPE", "action": "omit_uid", "uid": 4, "times": 1}]})");
    test::LogRecorder log;
    Json first = sync();
    EXPECT_EQ(first["unreadableMessages"], 1) << fmt::format("{}", fmt::join(log.messages(), "\n"));
    EXPECT_EQ(first["unreadableReasons"], Json::array({"The server left messages out of its answer"}));
    EXPECT_EQ(log.starting_with("INBOX: the server left 1 message(s) out of its answer to FETCH 1:10").size(), 1u);
    EXPECT_EQ(uids("INBOX").size(), 9u);

    Json second = sync();
    EXPECT_EQ(second["unreadableMessages"], 0);
    EXPECT_EQ(uids("INBOX").size(), 10u);
}

}  // namespace
}  // namespace lw::sync
