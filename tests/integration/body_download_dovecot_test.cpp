// Downloading whole messages in the background from Dovecot: every stored
// body equals the server's bytes, the progress events, repeated requests,
// accounts that keep no bodies, the size limit, the inbox first, bodies an
// interrupted download left unrecorded, an empty message, a group the
// database refuses, and attachment flags put right.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "database_probe.hpp"
#include "mbox.hpp"
#include "peers.hpp"
#include "storage/database/database.hpp"
#include "sync/backfill.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

namespace lw::sync {
namespace {

using namespace std::chrono_literals;

// Messages of different sizes, some with a quoted "From " line.
std::string download_message(int n) {
    // The text depends on n alone, so a test can rebuild the bytes it delivered instead of keeping
    // them. The body has n % 7 + 1 lines: one for message 7, seven for message 6.
    std::string body;
    for (int line = 0; line < n % 7 + 1; ++line) body += fmt::format("Line {} of message {}.\r\n", line, n);
    // An mbox file uses "From " at the start of a line as its separator, so every fifth message
    // checks that such a line is quoted when stored and restored when read.
    if (n % 5 == 0) body += "From the start of a line\r\n";
    return fmt::format("From: Sender {0} <s{0}@example.com>\r\nTo: alice@example.com\r\nSubject: body {0}\r\n"
                       "Message-ID: <body-{0}@example.com>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n{1}",
                       n, body);
}

class BodyDownloadTest : public ::testing::Test {
protected:
    // Tests start with downloading switched off, so a first sync() stores headers only. A test
    // switches it on with write_account(true, ...) when the bodies are wanted.
    void SetUp() override { write_account(false, "imap"); }

    // The record is saved under the same id each time, so a later call replaces the settings of
    // the account and leaves its stored mail alone.
    void write_account(bool download, const std::string& protocol) {
        storage::config::AccountConfig account;
        account.id = account_id;
        account.name = "Home";
        account.email = "alice@example.test";
        account.protocol = protocol;
        account.download_full_messages = download;
        account.incoming = {test::peer_host, peer_.imaps_port(), "tls", "password", test::DovecotPeer::user()};
        account.outgoing = {test::peer_host, 1, "tls", "password", test::DovecotPeer::user()};
        auto locked = storage().config.lock();
        ASSERT_TRUE(locked.ok());
        ASSERT_TRUE(locked->get().save_account(storage().account_dir(account.id), account).ok());
        auth::remember(account.id, test::DovecotPeer::password());
    }

    storage::StorageManager& storage() { return twin_.state->storage; }
    storage::Database database() { return storage().open_database(account_id).value(); }
    // A mailbox is named by account and path, as in "acct-bodies:INBOX". A message adds its UID to
    // that, as in "acct-bodies:INBOX:7", which is how the tests look up rows.
    std::string mailbox(const std::string& path) { return account_id + ":" + path; }

    void sync() {
        auto answer = twin_.invoke("sync_account", Json{{"accountId", account_id}});
        ASSERT_TRUE(answer.ok()) << answer.error().full();
    }

    bool downloading() { return twin_.state->body_downloads.downloading(account_id); }
    // The wait polls until the download ends or the time is up, so a download that hangs fails the
    // test instead of blocking it. As ASSERT returns only from this function, the test itself
    // still runs on.
    void wait_for_downloads(std::chrono::seconds patience = 180s) {
        auto until = std::chrono::steady_clock::now() + patience;
        while (downloading() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        ASSERT_FALSE(downloading()) << "the download did not end";
    }

    // The events are those of the whole test so far, across all passes. A test interested in one
    // pass has to compare with the count before it.
    std::vector<Json> progress() {
        std::vector<Json> out;
        for (auto& e : twin_.app.events())
            if (e.name == backfill::kBackfillProgress.name) out.push_back(e.payload);
        return out;
    }
    // The event that closes a pass has an empty mailbox name. The one that closes a single mailbox
    // carries its name and is not counted here.
    size_t closing_events() {
        size_t n = 0;
        for (const Json& p : progress())
            if (p["mailbox"] == "" && p["finished"] == true) ++n;
        return n;
    }

    // Messages are delivered from 1 upwards into a new mailbox, so the UID equals the number given
    // to download_message(). The comparisons below rest on this, so a folder should be filled once
    // per test.
    void fill(int count, const std::string& folder = "INBOX") {
        for (int n = 1; n <= count; ++n) peer_.deliver(test::DovecotPeer::user(), download_message(n), {.mailbox = folder});
    }

    // Messages 1 to `count` of INBOX each have a body in its mbox file, byte
    // for byte as the server sends it; `places` gets where each one lies.
    void expect_stored_as_sent(int count, std::vector<mbox::Location>* places = nullptr) {
        auto db = database();
        auto file = storage().mbox_path(mailbox("INBOX"));
        for (int uid = 1; uid <= count; ++uid) {
            auto row = db.get_message(mailbox("INBOX") + ":" + std::to_string(uid)).value();
            ASSERT_TRUE(row.has_value()) << uid;
            auto at = row->location();
            ASSERT_TRUE(at.has_value()) << "message " << uid << " has no body";
            auto stored = mbox::read_message_at(file, *at);
            ASSERT_TRUE(stored.ok()) << stored.error().full();
            // The comparison covers the unquoting too, since the reader has to give back the "From
            // " line of every fifth message as it was sent.
            ASSERT_EQ(*stored, download_message(uid)) << uid;
            // Places are added in UID order, so the one of UID n is at index n - 1.
            if (places) places->push_back(*at);
        }
    }

    Json backfill_event(const std::string& box, uint32_t done, uint32_t total, bool finished = false) {
        return Json{{"accountId", account_id}, {"mailbox", box}, {"done", done}, {"total", total},
                    {"finished", finished}};
    }

    const std::string account_id = "acct-bodies";
    test::UseTestCa ca_;
    test::DovecotPeer peer_;
    test::TempDir home_;
    // The twin is declared last, so it is destroyed first, before its home folder and the server
    // it talks to.
    test::AppTwin twin_{home_};
};

TEST_F(BodyDownloadTest, EveryBodyIsStoredAsTheServerSendsItWithProgressEveryTwentyFive) {
    fill(600);
    // Downloading is switched on before the sync, so the sync itself starts the download and no
    // separate request is needed.
    write_account(true, "imap");
    sync();
    wait_for_downloads();

    ASSERT_NO_FATAL_FAILURE(expect_stored_as_sent(600));
    auto db = database();
    auto file = storage().mbox_path(mailbox("INBOX"));
    EXPECT_EQ(db.count_messages_without_bodies(mailbox("INBOX")).value(), 0u);

    std::vector<Json> inbox;
    for (const Json& p : progress())
        if (p["mailbox"] == "INBOX") inbox.push_back(p);
    // The list has 27 events: the opening one at 0, then 24 steps of 25, then the end at 600, then
    // the close. 600 is a multiple of 25, so 600 of 600 is reported twice, once as a step and once
    // as the end.
    std::vector<Json> expected{backfill_event("INBOX", 0, 600)};
    for (uint32_t done = 25; done <= 600; done += 25) expected.push_back(backfill_event("INBOX", done, 600));
    expected.push_back(backfill_event("INBOX", 600, 600));
    expected.push_back(backfill_event("INBOX", 0, 0, true));
    EXPECT_EQ(inbox, expected);
    EXPECT_GE(closing_events(), 1u);
    EXPECT_EQ(progress().back(), backfill_event("", 0, 0, true));

    // Nothing is appended twice by a later pass.
    auto size = std::filesystem::file_size(file);
    backfill::request(twin_.app, twin_.state, account_id);
    wait_for_downloads();
    EXPECT_EQ(std::filesystem::file_size(file), size);
}

// More messages than one listing holds: the next listing is taken while
// the rows before it are fetched and stored, and the batches in flight
// run on across the seam. Every message is stored once, as sent, and the
// total every progress event gives stays the number of messages.
TEST_F(BodyDownloadTest, MessagesOfMoreThanOneListingAreEachStoredOnce) {
    // One listing holds 2,000 rows, so 130 messages are left for the second. The total is also no
    // multiple of 25, so the last group is a short one of 5.
    constexpr int count = 2'000 + 130;
    fill(count);
    write_account(true, "imap");
    sync();
    wait_for_downloads();

    std::vector<mbox::Location> places;
    ASSERT_NO_FATAL_FAILURE(expect_stored_as_sent(count, &places));
    // emplace() reports false when the offset is already taken, which would mean two rows pointing
    // at the same stored message.
    std::map<uint64_t, int> offsets;
    for (int uid = 1; uid <= count; ++uid)
        EXPECT_TRUE(offsets.emplace(places[size_t(uid - 1)].offset, uid).second)
            << uid << " shares its place with another message";
    auto db = database();
    auto file = storage().mbox_path(mailbox("INBOX"));
    EXPECT_EQ(db.count_messages_without_bodies(mailbox("INBOX")).value(), 0u);
    // No message was appended twice: the file holds exactly one From line each.
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The very first separator has nothing before it and is counted by itself; the others follow a
    // blank line. The "From " lines in the bodies come right after a text line, so they do not
    // match.
    size_t separators = text.starts_with("From ") ? 1 : 0;
    for (size_t at = text.find("\n\nFrom "); at != std::string::npos; at = text.find("\n\nFrom ", at + 1)) ++separators;
    EXPECT_EQ(separators, size_t(count));
    const Json last = backfill_event("INBOX", count, count);
    std::vector<Json> inbox;
    for (const Json& p : progress())
        if (p["mailbox"] == "INBOX") inbox.push_back(p);
    ASSERT_GE(inbox.size(), 2u);
    // The last INBOX event is the close, whose total is 0, so the final count is the one before
    // it. The loop below leaves out the close for the same reason.
    EXPECT_EQ(inbox[inbox.size() - 2], last);
    // The recounts run while bodies handled are still waiting for their
    // commit: none may count them twice, or miss them.
    for (size_t i = 0; i + 1 < inbox.size(); ++i) EXPECT_EQ(inbox[i]["total"], count) << inbox[i].dump();
}

// The stored bodies of one sync are recorded together; when that fails,
// each group of 25 is recorded alone, so only the group the database
// refuses stays without a body, and the next pass fetches it again.
TEST_F(BodyDownloadTest, AGroupTheDatabaseRefusesIsTheOnlyOneLeftForTheNextPass) {
    // The headers are stored first with downloading off, because the trigger refers to rows of
    // messages that must already exist.
    fill(100);
    sync();
    {
        auto db = database();
        // The trigger aborts the insert for UID 60 only. This fails the joint recording, and then
        // again the one group that holds UID 60, while the other three groups go through.
        ASSERT_TRUE(storage::DatabaseProbe::connection(db)
                        .execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON message_bodies WHEN (SELECT uid "
                                       "FROM messages WHERE rowid = NEW.message_row) = 60 "
                                       "BEGIN SELECT RAISE(ABORT, 'disk full'); END;")
                        .ok());
    }
    write_account(true, "imap");
    backfill::request(twin_.app, twin_.state, account_id);
    wait_for_downloads();

    // Lists the UIDs that have a row but no stored body, in rising order. The database is opened
    // anew at each call.
    auto without_body = [&] {
        std::vector<uint32_t> uids;
        auto db = database();
        for (uint32_t uid = 1; uid <= 100; ++uid) {
            auto row = db.get_message(mailbox("INBOX") + ":" + std::to_string(uid)).value();
            if (row && !row->location()) uids.push_back(uid);
        }
        return uids;
    };
    // Highest UID first, 25 to a group: 100-76, 75-51, 50-26, 25-1.
    std::vector<uint32_t> refused;
    // UID 60 lies in the second group, 75 to 51, so all 25 messages of that group stay without a
    // body although only one of them was refused.
    for (uint32_t uid = 51; uid <= 75; ++uid) refused.push_back(uid);
    EXPECT_EQ(without_body(), refused);

    {
        auto db = database();
        // With the trigger gone, nothing stands in the way of the second pass, which has just the
        // 25 refused messages left to do.
        ASSERT_TRUE(storage::DatabaseProbe::connection(db).execute_batch("DROP TRIGGER refuse;").ok());
    }
    backfill::request(twin_.app, twin_.state, account_id);
    wait_for_downloads();
    EXPECT_TRUE(without_body().empty());
    auto db = database();
    auto file = storage().mbox_path(mailbox("INBOX"));
    for (int uid = 1; uid <= 100; ++uid) {
        auto row = db.get_message(mailbox("INBOX") + ":" + std::to_string(uid)).value();
        ASSERT_TRUE(row && row->location()) << uid;
        auto stored = mbox::read_message_at(file, *row->location());
        ASSERT_TRUE(stored.ok()) << stored.error().full();
        EXPECT_EQ(*stored, download_message(uid)) << uid;
    }
}

TEST_F(BodyDownloadTest, RequestsDuringARunMakeExactlyOneMorePass) {
    fill(300);
    sync();  // headers only
    ASSERT_EQ(database().count_messages_without_bodies(mailbox("INBOX")).value(), 300u);
    write_account(true, "imap");
    // The first request starts a pass, and the next three arrive while it runs and are merged into
    // one more. The 300 messages give the first pass enough work to be still running by then.
    for (int i = 0; i < 4; ++i) backfill::request(twin_.app, twin_.state, account_id);
    wait_for_downloads();
    EXPECT_EQ(closing_events(), 2u) << "one pass for the first request, one more for the three during it";
    size_t inbox_passes = 0;
    // A mailbox opens with an event at done 0 that is not finished. The second pass finds no body
    // missing and sends no such event, so the count stays at one.
    for (const Json& p : progress())
        if (p["mailbox"] == "INBOX" && p["done"] == 0 && p["finished"] == false) ++inbox_passes;
    EXPECT_EQ(inbox_passes, 1u) << "the second pass finds every body stored";
    EXPECT_EQ(database().count_messages_without_bodies(mailbox("INBOX")).value(), 0u);
}

TEST_F(BodyDownloadTest, AnAccountThatKeepsNoBodiesGetsOnlyTheClosingEvent) {
    fill(3);
    sync();
    struct Case {
        bool download;
        std::string protocol;
    };
    // The first case has the download switched off, the second has it on for an account that is
    // not IMAP. Both must end the same way.
    for (const Case& c : {Case{false, "imap"}, Case{true, "POP3"}}) {
        write_account(c.download, c.protocol);
        // Earlier events stay in the list, so the pass is judged by what it adds: exactly one
        // event, the close.
        size_t before = progress().size();
        backfill::request(twin_.app, twin_.state, account_id);
        wait_for_downloads();
        auto events = progress();
        ASSERT_EQ(events.size(), before + 1) << c.protocol;
        EXPECT_EQ(events.back(), backfill_event("", 0, 0, true)) << c.protocol;
    }
    EXPECT_EQ(database().count_messages_without_bodies(mailbox("INBOX")).value(), 3u);
}

TEST_F(BodyDownloadTest, TheInboxGoesFirstAndOnlyBodiesAboveSixtyFourMebibytesStayOnTheServer) {
    fill(3);
    fill(2, "Archive");
    sync();
    {
        // The sizes the server announced, as the header pass stored them.
        auto db = database();
        auto& sql = storage::DatabaseProbe::connection(db);
        // 64 MiB is 64 * 1024 * 1024 = 67108864 bytes. The messages themselves are tiny; the
        // stored size is changed, and the decision is made by that and not by the bytes that
        // arrive.
        ASSERT_TRUE(sql.execute("UPDATE messages SET size = 67108864 WHERE id = ?1", mailbox("INBOX") + ":1").ok());
        ASSERT_TRUE(sql.execute("UPDATE messages SET size = 67108865 WHERE id = ?1", mailbox("INBOX") + ":2").ok());
    }
    // The list names the inbox last.
    auto list_file = storage().account_dir(account_id) / "mailboxes.json";
    Json list = Json::parse(test::read_file(list_file));
    // Moves the INBOX entry behind the others and keeps their order, so a download that simply
    // followed the list would start with Archive.
    std::stable_partition(list.begin(), list.end(), [](const Json& m) { return m["path"] != "INBOX"; });
    { std::ofstream(list_file, std::ios::trunc) << list.dump(2); }

    write_account(true, "imap");
    backfill::request(twin_.app, twin_.state, account_id);
    wait_for_downloads();

    auto db = database();
    auto located = [&](const std::string& id) { return db.get_message(id).value()->location().has_value(); };
    EXPECT_TRUE(located(mailbox("INBOX") + ":1")) << "exactly 64 MiB is still fetched";
    EXPECT_FALSE(located(mailbox("INBOX") + ":2")) << "one byte more stays on the server";
    EXPECT_TRUE(located(mailbox("INBOX") + ":3"));
    EXPECT_TRUE(located(mailbox("Archive") + ":1"));
    EXPECT_TRUE(located(mailbox("Archive") + ":2"));
    auto events = progress();
    ASSERT_FALSE(events.empty());
    // The total is 3 and not 2: the message that is too large is part of the count from the start.
    EXPECT_EQ(events.front(), backfill_event("INBOX", 0, 3));
    // The row left behind counts as handled: 3 of 3, then the close.
    std::vector<Json> inbox;
    for (const Json& p : events)
        if (p["mailbox"] == "INBOX") inbox.push_back(p);
    // Three messages never reach a step of 25, so there is no event between the opening and the
    // end.
    EXPECT_EQ(inbox, (std::vector<Json>{backfill_event("INBOX", 0, 3), backfill_event("INBOX", 3, 3),
                                        backfill_event("INBOX", 0, 0, true)}));
}

TEST_F(BodyDownloadTest, BodiesAnInterruptedDownloadLeftUnrecordedAreRecordedNotFetchedAgain) {
    fill(4);
    sync();
    auto file = storage().mbox_path(mailbox("INBOX"));
    // A download that died after appending messages 4 and 3 but before
    // recording them; a message with the same Message-ID but other bytes
    // lies there too.
    auto four = mbox::append_message_at(file, "s4@example.com", time::now(), download_message(4)).value();
    auto three = mbox::append_message_at(file, "s3@example.com", time::now(), download_message(3)).value();
    // The copy has the Message-ID of message 2 but more text, so matching by Message-ID alone
    // would record the wrong bytes.
    std::string other = download_message(2) + "changed\r\n";
    ASSERT_TRUE(mbox::append_message_at(file, "x@example.com", time::now(), other).ok());
    // ...and the write of message 1 was cut off in its last line.
    {
        const std::string whole = mbox::from_line("s1@example.com", time::now()) + download_message(1);
        std::ofstream(file, std::ios::app | std::ios::binary) << whole.substr(0, whole.size() - 10);
    }

    write_account(true, "imap");
    backfill::request(twin_.app, twin_.state, account_id);
    wait_for_downloads();

    auto db = database();
    auto row = [&](int uid) { return *db.get_message(mailbox("INBOX") + ":" + std::to_string(uid)).value(); };
    // The recorded place has to be the one the append returned. A message fetched again would lie
    // further back in the file.
    EXPECT_EQ(row(4).location(), four);
    EXPECT_EQ(row(3).location(), three);
    for (int uid = 1; uid <= 4; ++uid)
        EXPECT_EQ(mbox::read_message_at(file, *row(uid).location()).value(), download_message(uid)) << uid;
    std::map<std::string, int> copies;
    // Reading from offset 0 visits each message in the file, recorded or not, so leftover copies
    // show up in the counts.
    ASSERT_TRUE(mbox::each_message_after(file, 0, [&](const mbox::StoredMessage& m) { ++copies[m.message_id]; }).ok());
    EXPECT_EQ(copies["<body-3@example.com>"], 1);
    EXPECT_EQ(copies["<body-4@example.com>"], 1);
    EXPECT_EQ(copies["<body-1@example.com>"], 1) << "the copy cut short is cut off";
    EXPECT_EQ(copies["<body-2@example.com>"], 2) << "the changed copy is left alone and the real one fetched";
}

TEST_F(BodyDownloadTest, WhenAnInterruptedDownloadLeftEveryBodyNoneIsFetched) {
    fill(3);
    sync();
    auto file = storage().mbox_path(mailbox("INBOX"));
    std::map<int, mbox::Location> left;
    // Here the earlier download got through the whole mailbox, from UID 3 down to 1, and only the
    // recording is missing.
    for (int uid = 3; uid >= 1; --uid)
        left[uid] = mbox::append_message_at(file, fmt::format("s{}@example.com", uid), time::now(),
                                            download_message(uid))
                        .value();

    write_account(true, "imap");
    backfill::request(twin_.app, twin_.state, account_id);
    wait_for_downloads();

    auto db = database();
    EXPECT_EQ(db.count_messages_without_bodies(mailbox("INBOX")).value(), 0u);
    for (const auto& [uid, at] : left)
        EXPECT_EQ(db.get_message(mailbox("INBOX") + ":" + std::to_string(uid)).value()->location(), at) << uid;
    size_t stored = 0;
    ASSERT_TRUE(mbox::each_message_after(file, 0, [&](const mbox::StoredMessage&) { ++stored; }).ok());
    // Three messages in the file mean that the rows were matched with the copies already there and
    // nothing was appended.
    EXPECT_EQ(stored, 3u) << "a body was fetched again beside the copy already in the file";
}

TEST_F(BodyDownloadTest, AnEmptyMessageIsStoredOnceAndTheNextMailboxIsReached) {
    // A message of 0 bytes between two ordinary ones, and a mailbox after it.
    peer_.deliver(test::DovecotPeer::user(), download_message(1));
    // The empty message becomes UID 2. It lies between two others so that a download that stops at
    // it would also miss what follows.
    peer_.deliver(test::DovecotPeer::user(), "");
    peer_.deliver(test::DovecotPeer::user(), download_message(3));
    fill(2, "Archive");
    write_account(true, "imap");
    sync();
    // The wait is shorter than usual, so a download that kept asking for the empty message would
    // fail here sooner.
    wait_for_downloads(60s);

    auto db = database();
    auto empty = db.get_message(mailbox("INBOX") + ":2").value();
    ASSERT_TRUE(empty.has_value());
    ASSERT_TRUE(empty->location().has_value()) << "the empty message counts as stored";
    // A place of length 0 is different from no place at all: the first means stored and empty, the
    // second means still to be fetched.
    EXPECT_EQ(empty->location()->length, 0u);
    auto file = storage().mbox_path(mailbox("INBOX"));
    EXPECT_EQ(mbox::read_message_at(file, *empty->location()).value(), "");
    for (const std::string box : {"INBOX", "Archive"})
        EXPECT_EQ(db.count_messages_without_bodies(mailbox(box)).value(), 0u) << box;

    // One copy of each, and a later pass appends nothing.
    size_t stored = 0;
    ASSERT_TRUE(mbox::each_message_after(file, 0, [&](const mbox::StoredMessage&) { ++stored; }).ok());
    EXPECT_EQ(stored, 3u);
    const auto size = std::filesystem::file_size(file);
    // If the empty body did not count as stored, this pass would fetch it again and the file would
    // grow by at least another separator line.
    backfill::request(twin_.app, twin_.state, account_id);
    wait_for_downloads(60s);
    EXPECT_EQ(std::filesystem::file_size(file), size);
}

}  // namespace
}  // namespace lw::sync
