// The account sync of a POP3 account against Dovecot's POP3 server: what
// is downloaded once and only once, where it is stored, what the account's
// options delete from the server, what the filters decide before and after
// a download, and a check that cannot sign in.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "base/time.hpp"
#include "database_probe.hpp"
#include "email/pop3/session.hpp"
#include "files.hpp"
#include "search/engine.hpp"
#include "mbox.hpp"
#include "peers.hpp"
#include "storage/database/database.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace lw::sync {
namespace {

using test::DovecotPeer;

// The body is followed by a line end, so the default one is stored as "Hello.\r\n". The headers
// take the same shape for every n, and that lets tests derive the expected sender, subject and
// Message-ID from the number alone.
std::string pop_dovecot_message(int n, std::string_view body = "Hello.") {
    return fmt::format("From: Sender {0} <s{0}@example.com>\r\nTo: Alice <alice@example.com>, bob@example.com\r\n"
                       "Subject: note {0}\r\nMessage-ID: <note-{0}@example.com>\r\n"
                       "Date: Mon, 14 Dec 2026 10:00:00 +0200\r\n\r\n{1}\r\n",
                       n, body);
}

// Googletest builds a new fixture for each test, so each starts with its own server, home folder
// and app. SetUp saves an account with default options; a test that needs others calls
// save_account again before its next sync(). Tests deliver mail to peer_, run the check through
// twin_, then compare three places: the server's list, the local database and the JSON the check
// returned.
class PopSyncTest : public ::testing::Test {
protected:
    void SetUp() override { save_account({}); }

    // Writes the whole account again under the same id, so calling it mid-test changes the options
    // for the next check while the mail and history already stored remain. A failed ASSERT here
    // leaves only this helper; when SetUp made the call, googletest then skips the test body.
    void save_account(storage::config::PopOptions options, std::string password = DovecotPeer::password()) {
        storage::config::AccountConfig account;
        account.id = kAccount;
        account.name = "Home";
        account.email = "alice@example.test";
        // The crash test writes this as "pop3", so between the two both spellings go through a
        // real check.
        account.protocol = "POP3";
        account.incoming = {test::peer_host, peer_.pop3_port(), "none", "password", DovecotPeer::user()};
        // No test here sends mail, so the outgoing server is a placeholder on port 1 and nothing
        // has to listen there.
        account.outgoing = {test::peer_host, 1, "none", "password", DovecotPeer::user()};
        account.pop = options;
        // The config lock is held until this function returns, so the account is completely
        // written before a following sync() can ask for the config.
        auto locked = storage().config.lock();
        ASSERT_TRUE(locked.ok());
        ASSERT_TRUE(locked->get().save_account(storage().account_dir(kAccount), account).ok());
        // The password is handed over apart from the account's settings. Passing a wrong one to
        // save_account is how a test gets a refused sign-in from an otherwise correct account.
        auth::remember(kAccount, password);
    }

    storage::StorageManager& storage() { return twin_.state->storage; }
    storage::Database database() { return storage().open_database(kAccount).value(); }

    // Runs the check by its command name, as a whole, so the tests see the JSON reply: count,
    // latestFrom, latestSubject, latestMessageId and effects.
    Result<Json> sync() { return twin_.invoke("sync_account", Json{{"accountId", kAccount}}); }

    // The unique-ids the server lists now.
    std::vector<std::string> on_server() {
        // The port is passed as a parameter instead of being captured: a coroutine keeps its own
        // copy of its parameters, while captures stay in the lambda object and depend on its
        // lifetime.
        return runtime::block_on([](uint16_t port) -> runtime::Task<std::vector<std::string>> {
            email::pop3::Pop3Client client{test::peer_host, port, email::SecurityMode::None, {}};
            auto session = co_await client.connect_password(DovecotPeer::user(), DovecotPeer::password());
            // A failed sign-in returns one made-up entry, because an empty list would let a test
            // that expects an emptied server pass without having looked.
            if (!session.ok()) co_return std::vector<std::string>{"(no session)"};
            std::vector<std::string> out;
            auto listed = co_await session->list("UIDL");
            // Each entry pairs the message number, which holds for this session alone, with the
            // unique-id, which is the part kept here.
            if (listed.ok())
                for (auto& entry : *listed) out.push_back(entry.second);
            (void)co_await session->quit();
            co_return out;
        }(peer_.pop3_port()));
    }

    // The subjects of the messages the server lists now.
    std::multiset<std::string> subjects_on_server() {
        // A multiset, so that a message present twice shows up as a difference. A failed sign-in
        // gives an empty set, which the callers notice because each of them expects at least one
        // subject.
        return runtime::block_on([](uint16_t port) -> runtime::Task<std::multiset<std::string>> {
            email::pop3::Pop3Client client{test::peer_host, port, email::SecurityMode::None, {}};
            auto session = co_await client.connect_password(DovecotPeer::user(), DovecotPeer::password());
            std::multiset<std::string> out;
            if (!session.ok()) co_return out;
            auto listed = co_await session->list("UIDL");
            if (listed.ok())
                for (auto& entry : *listed) {
                    // TOP with 0 lines returns the headers without any of the body, which is
                    // enough to read the subject.
                    auto top = co_await session->top(entry.first, 0);
                    if (!top.ok()) continue;
                    auto at = top->find("Subject: ");
                    // Skips the 9 characters of "Subject: " and stops at the line end. For
                    // "Subject: note 1\r\n" the line end lies 15 past `at`, so 15 - 9 = 6
                    // characters are taken: "note 1".
                    out.insert(at == std::string::npos ? "" : top->substr(at + 9, top->find("\r\n", at) - at - 9));
                }
            (void)co_await session->quit();
            co_return out;
        }(peer_.pop3_port()));
    }

    // The subjects stored in the local INBOX.
    std::multiset<std::string> stored_subjects() {
        std::multiset<std::string> out;
        auto db = database();
        // The message ids are rebuilt from the mailbox's uids, as in "acct-pop:INBOX:1". A row
        // without a subject counts as an empty string, so it still changes the result.
        const auto uids = db.get_mailbox_uids(std::string(kAccount) + ":INBOX").value();
        for (int64_t uid : uids)
            if (auto row = db.get_message(fmt::format("{}:INBOX:{}", kAccount, uid)).value())
                out.insert(row->subject.value_or(""));
        return out;
    }

    // Replaces the whole set of filters: an empty array takes away the rules saved before it.
    void rules(Json list) {
        auto saved = twin_.invoke("save_filters", {{"filters", std::move(list)}});
        ASSERT_TRUE(saved.ok()) << saved.error().full();
    }

    // Also the prefix of the local ids: the mailbox is "acct-pop:INBOX" and its first message
    // "acct-pop:INBOX:1".
    static constexpr const char* kAccount = "acct-pop";
    test::UseTestCa ca_;
    DovecotPeer peer_;
    test::TempDir home_;
    // Declared after home_ because it is built from it. Members are destroyed in reverse order, so
    // the app goes away before its folder and the mail server do.
    test::AppTwin twin_{home_};
};

TEST_F(PopSyncTest, DownloadsEachMessageOnceIntoTheInboxAndLeavesItOnTheServer) {
    // Has no From, Date or Message-ID, to show what the check reports and stores when each of them
    // is absent.
    const std::string without_sender = "To: alice@example.com\r\nSubject: anonymous\r\n\r\nNo sender.\r\n";
    peer_.deliver(DovecotPeer::user(), pop_dovecot_message(1));
    peer_.deliver(DovecotPeer::user(), pop_dovecot_message(2));
    peer_.deliver(DovecotPeer::user(), without_sender);

    auto first = sync();
    ASSERT_TRUE(first.ok()) << first.error().full() << "\n" << peer_.log();
    EXPECT_EQ((*first)["count"], 3);
    // The latest message is the last one delivered. The text in brackets exists in the reply
    // alone: the stored row keeps an empty from_email, as checked below.
    EXPECT_EQ((*first)["latestFrom"], "(unknown sender)");
    EXPECT_EQ((*first)["latestSubject"], "anonymous");
    EXPECT_TRUE((*first)["latestMessageId"].is_null());

    auto db = database();
    const std::vector<std::string> raw = {pop_dovecot_message(1), pop_dovecot_message(2), without_sender};
    // Local uids start at 1 and follow the order of delivery, so uid 1 belongs to raw[0].
    for (int uid = 1; uid <= 3; ++uid) {
        SCOPED_TRACE(uid);
        auto row = db.get_message(fmt::format("{}:INBOX:{}", kAccount, uid)).value();
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->mailbox_id, std::string(kAccount) + ":INBOX");
        EXPECT_FALSE(row->seen);
        auto location = row->location();
        ASSERT_TRUE(location.has_value());
        auto stored = mbox::read_message_at(storage().mbox_path(row->mailbox_id), *location);
        ASSERT_TRUE(stored.ok()) << stored.error().full();
        // The whole message is compared, line ends included, so a location that is off by one byte
        // or a changed "\r\n" fails here.
        EXPECT_EQ(*stored, raw[uid - 1]);
        EXPECT_EQ(row->size, int64_t(raw[uid - 1].size()));
    }
    auto named = db.get_message(std::string(kAccount) + ":INBOX:1").value();
    EXPECT_EQ(named->from_name, "Sender 1");
    EXPECT_EQ(named->from_email, "s1@example.com");
    // Stored without the angle brackets that the header has around it.
    EXPECT_EQ(named->message_id, "note-1@example.com");
    // The header says 10:00 at +0200, which is 08:00 UTC on 14 December 2026. Ignoring the offset
    // would give a value 7200 higher.
    EXPECT_EQ(named->date_timestamp, 1797235200);
    EXPECT_EQ(named->snippet, "Hello.\r\n");
    auto anonymous = db.get_message(std::string(kAccount) + ":INBOX:3").value();
    EXPECT_EQ(anonymous->from_email, std::nullopt);
    EXPECT_EQ(anonymous->date_timestamp, std::nullopt) << "no Date: the time of the check, unparsed";
    EXPECT_EQ(db.pop_downloads(kAccount).value().size(), 3u);
    // The index follows the store off the check's way.
    twin_.state->catch_up->wait_idle();
    EXPECT_EQ(twin_.state->search->message_ids_with(search::Field::Subject, "note")->size(), 2u);

    auto list = Json::parse(files::read_file(storage().account_dir(kAccount) / "mailboxes.json").value());
    // Sent is listed beside INBOX although nothing was ever put in it.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], std::string(kAccount) + ":INBOX");
    EXPECT_EQ(list[0]["totalMessages"], 3);
    EXPECT_EQ(list[0]["unreadMessages"], 3);
    EXPECT_EQ(list[1]["path"], "Sent");
    EXPECT_EQ(list[1]["totalMessages"], 0);

    // Kept on the server, so the next check downloads only what is new.
    EXPECT_EQ(on_server().size(), 3u);
    // All three unique-ids are still listed by the server, so a count of 0 shows that the download
    // history keeps them from being fetched again.
    auto nothing_new = sync();
    ASSERT_TRUE(nothing_new.ok()) << nothing_new.error().full();
    EXPECT_EQ((*nothing_new)["count"], 0);
    EXPECT_TRUE((*nothing_new)["latestFrom"].is_null());
    peer_.deliver(DovecotPeer::user(), pop_dovecot_message(4));
    auto one_new = sync();
    ASSERT_TRUE(one_new.ok()) << one_new.error().full();
    EXPECT_EQ((*one_new)["count"], 1);
    EXPECT_EQ((*one_new)["latestFrom"], "Sender 4");
    EXPECT_EQ(database().get_mailbox_uids(std::string(kAccount) + ":INBOX").value().size(), 4u);
    // The uids carry on from the stored ones: the new message gets 4, and the empty check in
    // between used none up.
    EXPECT_TRUE(database().get_message(std::string(kAccount) + ":INBOX:4").value().has_value());
}

TEST_F(PopSyncTest, WithoutLeavingMailOnTheServerEveryStoredMessageIsDeletedThere) {
    peer_.deliver(DovecotPeer::user(), pop_dovecot_message(1));
    ASSERT_TRUE(sync().ok()) << peer_.log();  // kept on the server by the default options
    peer_.deliver(DovecotPeer::user(), pop_dovecot_message(2));
    // Takes effect for mail already in the history as well: message 1 was downloaded while the
    // option still kept it on the server.
    save_account({.leave_on_server = false});

    auto checked = sync();
    ASSERT_TRUE(checked.ok()) << checked.error().full();
    EXPECT_EQ((*checked)["count"], 1);
    EXPECT_TRUE(on_server().empty()) << "this check's download and the earlier one are both gone";
    auto history = database().pop_downloads(kAccount).value();
    ASSERT_EQ(history.size(), 2u);
    // The history rows outlive the deletion and are only marked, so both messages remain known as
    // downloaded.
    for (const auto& row : history) EXPECT_TRUE(row.deleted_from_server) << row.uidl;
    EXPECT_EQ(database().get_mailbox_uids(std::string(kAccount) + ":INBOX").value().size(), 2u);
}

// A first check of several batches, its downloads sent ahead of their
// answers and stored while the next ones download: each message once, in
// the server's order and byte for byte, each with its history, and each
// deleted from the server once stored.
TEST_F(PopSyncTest, AFirstCheckOfSeveralBatchesStoresEachMessageOnceInOrder) {
    constexpr int kMany = 130;
    std::vector<std::string> raw;
    for (int n = 1; n <= kMany; ++n) {
        // Sizes that vary, and lines that start with a dot.
        std::string body;
        for (int line = 0; line < 1 + (n * 37) % 400; ++line)
            body += line % 9 == 4 ? ".dotted line\r\n" : fmt::format("line {} of message {}\r\n", line, n);
        raw.push_back(pop_dovecot_message(n, body));
        peer_.deliver(DovecotPeer::user(), raw.back());
    }
    save_account({.leave_on_server = false});

    auto checked = sync();
    ASSERT_TRUE(checked.ok()) << checked.error().full() << "\n" << peer_.log();
    EXPECT_EQ((*checked)["count"], kMany);
    auto db = database();
    // Stops the test on a wrong count, since the loop below would otherwise report a failure for
    // each uid that is absent.
    ASSERT_EQ(db.get_mailbox_uids(std::string(kAccount) + ":INBOX").value().size(), size_t(kMany));
    for (int uid = 1; uid <= kMany; ++uid) {
        SCOPED_TRACE(uid);
        auto row = db.get_message(fmt::format("{}:INBOX:{}", kAccount, uid)).value();
        ASSERT_TRUE(row.has_value());
        auto location = row->location();
        ASSERT_TRUE(location.has_value());
        auto stored = mbox::read_message_at(storage().mbox_path(row->mailbox_id), *location);
        ASSERT_TRUE(stored.ok()) << stored.error().full();
        // Comparing uid n with the nth message delivered checks the order together with the bytes,
        // so two batches stored in the wrong order would fail here.
        EXPECT_EQ(*stored, raw[uid - 1]);
    }
    auto history = db.pop_downloads(kAccount).value();
    EXPECT_EQ(history.size(), size_t(kMany));
    for (const auto& row : history) EXPECT_TRUE(row.deleted_from_server) << row.uidl;
    EXPECT_TRUE(on_server().empty());
}

TEST_F(PopSyncTest, MessagesOverTheSizeLimitStayOnTheServerUntilTheLimitAllowsThem) {
    peer_.deliver(DovecotPeer::user(), pop_dovecot_message(1));
    // With its headers this message is a little over 3 KB: above the first limit of 1 KB and below
    // the second of 4 KB.
    peer_.deliver(DovecotPeer::user(), pop_dovecot_message(2, std::string(3000, 'x')));
    save_account({.leave_on_server = true, .delete_after_days = 0, .skip_over_kb = 1});

    auto small = sync();
    ASSERT_TRUE(small.ok()) << small.error().full();
    EXPECT_EQ((*small)["count"], 1);
    EXPECT_EQ((*small)["latestSubject"], "note 1");

    // The second count of 1 means the skipped message was not recorded as downloaded. Had it
    // entered the history, raising the limit would not bring it in.
    save_account({.leave_on_server = true, .delete_after_days = 0, .skip_over_kb = 4});
    auto large = sync();
    ASSERT_TRUE(large.ok()) << large.error().full();
    EXPECT_EQ((*large)["count"], 1);
    EXPECT_EQ((*large)["latestSubject"], "note 2");
}

TEST_F(PopSyncTest, ARefusedSignInEndsTheCheckWithItsReason) {
    peer_.deliver(DovecotPeer::user(), pop_dovecot_message(1));
    // SetUp has already given the right password, so this call replaces it.
    save_account({}, "not the password");
    auto refused = sync();
    ASSERT_FALSE(refused.ok());
    // Only the start is compared, because the rest of the text depends on the reason for the
    // refusal.
    EXPECT_TRUE(refused.error().full().starts_with("Failed to connect: ")) << refused.error().full();
    EXPECT_TRUE(database().pop_downloads(kAccount).value().empty());
    // Its closing progress event says it failed (a later successful one
    // says it did not), so that windows know when a failure is over.
    Json closing;
    // Keeps overwriting `closing`, so it ends up with the last finished event. The same loop after
    // the second check therefore finds that check's event and not the failed one.
    for (const auto& e : twin_.app.events())
        if (e.name == "sync-progress" && e.payload.value("finished", false)) closing = e.payload;
    // The fallback is the opposite of what is expected, here and in the later check, so an event
    // without the "failed" field fails the test both times.
    EXPECT_EQ(closing.value("failed", false), true) << closing.dump();
    save_account({});
    ASSERT_TRUE(sync().ok());
    for (const auto& e : twin_.app.events())
        if (e.name == "sync-progress" && e.payload.value("finished", false)) closing = e.payload;
    EXPECT_EQ(closing.value("failed", true), false) << closing.dump();
}

// Matches the exact subject pop_dovecot_message gives to message n, so each rule concerns one
// message. The id serves as the name too.
Json rule(std::string id, int n, Json actions) {
    return Json{{"id", id},
                {"name", id},
                {"conditions", Json::array({{{"field", "subject"}, {"op", "equals"}, {"value", fmt::format("note {}", n)}}})},
                {"actions", std::move(actions)}};
}
// An action list with a single serverOptions entry. The test below varies case and surrounding
// spaces in the value, as in " Delete " and "RETRIEVE", and expects both to be understood.
Json server_option(std::string value) { return Json::array({{{"action", "serverOptions"}, {"value", value}}}); }

TEST_F(PopSyncTest, ServerOptionRulesDecideOnTheHeadersBeforeAnythingIsDownloaded) {
    // The first check filters no old mail: it finds none here.
    ASSERT_TRUE(sync().ok());
    const std::string large(3000, 'x');
    peer_.deliver(DovecotPeer::user(), pop_dovecot_message(1));
    peer_.deliver(DovecotPeer::user(), pop_dovecot_message(2));
    peer_.deliver(DovecotPeer::user(), pop_dovecot_message(3, large));
    peer_.deliver(DovecotPeer::user(), pop_dovecot_message(4));
    peer_.deliver(DovecotPeer::user(), pop_dovecot_message(5, large));
    peer_.deliver(DovecotPeer::user(), pop_dovecot_message(6));
    save_account({.leave_on_server = true, .delete_after_days = 0, .skip_over_kb = 1});
    // Messages 4 and 5 have no rule, so the size limit alone decides on them: 4 is downloaded and
    // 5 stays on the server.
    rules(Json::array({
        rule("leave", 1, server_option("leave")),
        rule("delete", 2, server_option(" Delete ")),
        // Over the size limit, fetched all the same.
        rule("fetch", 3, server_option("RETRIEVE")),
        // No decision: downloaded like any other message.
        rule("unknown", 6, server_option("later")),
    }));

    auto checked = sync();
    ASSERT_TRUE(checked.ok()) << checked.error().full() << "\n" << peer_.log();
    EXPECT_EQ((*checked)["count"], 3);
    EXPECT_EQ(stored_subjects(), (std::multiset<std::string>{"note 3", "note 4", "note 6"}));
    // Deleted unread, and never in the history; left and too large stay new.
    EXPECT_EQ(subjects_on_server(), (std::multiset<std::string>{"note 1", "note 3", "note 4", "note 5", "note 6"}));
    // One row for each of notes 3, 4 and 6. Note 2 was deleted without being downloaded, so it
    // leaves no row.
    EXPECT_EQ(database().pop_downloads(kAccount).value().size(), 3u);

    // The rule that left a message is asked again; without it, the message comes.
    auto again = sync();
    ASSERT_TRUE(again.ok()) << again.error().full();
    // Note 1 is still held back by its rule and note 5 by the size limit, so there is nothing to
    // fetch.
    EXPECT_EQ((*again)["count"], 0);
    rules(Json::array());
    auto freed = sync();
    ASSERT_TRUE(freed.ok()) << freed.error().full();
    EXPECT_EQ((*freed)["count"], 1);
    EXPECT_EQ((*freed)["latestSubject"], "note 1");
}

TEST_F(PopSyncTest, IncomingFiltersActOnTheStoredMessagesAndWhatTheyRemoveIsNoNewMail) {
    rules(Json::array({
        rule("delete", 2, Json::array({{{"action", "delete"}}})),
        rule("read", 3, Json::array({{{"action", "markRead"}}, {{"action", "speak"}, {"value", "%subject% came"}}})),
    }));
    // The first check filters no old mail: it finds none here.
    ASSERT_TRUE(sync().ok());
    for (int n = 1; n <= 3; ++n) peer_.deliver(DovecotPeer::user(), pop_dovecot_message(n));

    auto checked = sync();
    ASSERT_TRUE(checked.ok()) << checked.error().full() << "\n" << peer_.log();
    EXPECT_EQ((*checked)["count"], 2) << "three stored, one deleted by a filter";
    // %subject% is replaced by the message's own subject, and the speech comes back in the reply
    // as an effect for the caller to carry out.
    EXPECT_EQ((*checked)["effects"], Json::array({{{"kind", "speech"}, {"text", "note 3 came"}}}));
    EXPECT_EQ(stored_subjects(), (std::multiset<std::string>{"note 1", "note 3"}));
    auto db = database();
    EXPECT_TRUE(db.get_message(std::string(kAccount) + ":INBOX:3").value()->seen);
    EXPECT_FALSE(db.get_message(std::string(kAccount) + ":INBOX:1").value()->seen);
    // The filter's removal, handed to the index after the message's document, wins.
    twin_.state->catch_up->wait_idle();
    EXPECT_FALSE(twin_.state->search->stored(std::string(kAccount) + ":INBOX:2").value());
    EXPECT_TRUE(twin_.state->search->stored(std::string(kAccount) + ":INBOX:1").value());
    // Downloaded once: the deleted one is in the history and does not come back.
    EXPECT_EQ(db.pop_downloads(kAccount).value().size(), 3u);
    auto again = sync();
    ASSERT_TRUE(again.ok()) << again.error().full();
    EXPECT_EQ((*again)["count"], 0);
    EXPECT_EQ(stored_subjects().size(), 2u);
}

TEST_F(PopSyncTest, MessagesKeptOnTheServerAreDeletedThereOnceTheirDaysHavePassed) {
    for (int n = 1; n <= 4; ++n) peer_.deliver(DovecotPeer::user(), pop_dovecot_message(n));
    ASSERT_TRUE(sync().ok()) << peer_.log();
    // When each was downloaded, as the history says.
    const auto now = time::now();
    // Against a limit of seven days, note 1 is one second past it, note 2 a day short and note 4
    // long past. The time of note 3 cannot be parsed, and such a message has to stay on the
    // server.
    const std::map<std::string, std::string> downloaded = {
        {"note 1", time::rfc3339(now - std::chrono::hours(7 * 24) - std::chrono::seconds(1))},
        {"note 2", time::rfc3339(now - std::chrono::hours(6 * 24))},
        {"note 3", "last week"},
        {"note 4", time::rfc3339(now - std::chrono::hours(30 * 24))},
    };
    {
        auto db = database();
        auto& sql = storage::DatabaseProbe::connection(db);
        const auto history = db.pop_downloads(kAccount).value();
        for (const auto& row : history) {
            // The server's unique-ids are not known in advance, so each history row is tied to its
            // subject through the local uid, and the subject picks the time to write.
            const auto subject = db.get_message(fmt::format("{}:INBOX:{}", kAccount, row.uid)).value()->subject.value();
            ASSERT_TRUE(sql.execute("UPDATE pop_seen SET downloaded_at = ?1 WHERE uidl = ?2", downloaded.at(subject),
                                    row.uidl)
                            .ok());
        }
    }
    struct Step {
        const char* what;
        storage::config::PopOptions options;
        std::multiset<std::string> on_server;
    };
    // The steps share one server and one history, so their order matters: the first must show that
    // nothing goes, not even the 30-day-old message, before the second deletes notes 1 and 4.
    const Step steps[] = {
        {"no days set: never", {.leave_on_server = true, .delete_after_days = 0}, {"note 1", "note 2", "note 3", "note 4"}},
        {"seven days", {.leave_on_server = true, .delete_after_days = 7}, {"note 2", "note 3"}},
        // Once marked, a message is not asked for again.
        {"seven days, again", {.leave_on_server = true, .delete_after_days = 7}, {"note 2", "note 3"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        save_account(step.options);
        auto checked = sync();
        ASSERT_TRUE(checked.ok()) << checked.error().full();
        // Deleting old mail on the server is not new mail, so the count stays 0 even in the step
        // that removes two messages.
        EXPECT_EQ((*checked)["count"], 0);
        EXPECT_EQ(subjects_on_server(), step.on_server);
    }
    size_t marked = 0;
    const auto history = database().pop_downloads(kAccount).value();
    // Adds 1 for each row marked as deleted; notes 1 and 4 make the expected 2.
    for (const auto& row : history) marked += row.deleted_from_server;
    EXPECT_EQ(marked, 2u);
    EXPECT_EQ(stored_subjects().size(), 4u) << "deleting on the server keeps the local copies";
}

}  // namespace
}  // namespace lw::sync
