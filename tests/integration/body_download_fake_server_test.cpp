// The background body download against our fake server's failures:
// messages the server refuses are left behind one at a time with a new
// connection each, the 26th refusal gives the mailbox up, and whatever was
// stored before is recorded.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "log_recorder.hpp"
#include "mbox.hpp"
#include "peers.hpp"
#include "storage/database/database.hpp"
#include "sync/backfill.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace lw::sync {
namespace {

using namespace std::chrono_literals;

// Saves the IMAP account `id` on `fake`, syncs its headers with bodies left
// on the server, then turns the body download on and waits until it has
// run to its end.
void sync_then_download_bodies(test::AppTwin& twin, const test::FakeImapPeer& fake, const std::string& id) {
    auto save = [&](bool download) {
        storage::config::AccountConfig account;
        account.id = id;
        account.name = "Home";
        account.email = "alice@example.test";
        account.protocol = "imap";
        account.download_full_messages = download;
        account.incoming = {test::peer_host, fake.imaps_port(), "tls", "password", test::FakeImapPeer::user()};
        account.outgoing = account.incoming;
        auto locked = twin.state->storage.config.lock();
        ASSERT_TRUE(locked->get().save_account(twin.state->storage.account_dir(id), account).ok());
        auth::remember(id, test::FakeImapPeer::password());
    };
    ASSERT_NO_FATAL_FAILURE(save(false));
    ASSERT_TRUE(twin.invoke("sync_account", Json{{"accountId", id}}).ok());
    ASSERT_NO_FATAL_FAILURE(save(true));
    backfill::request(twin.app, twin.state, id);
    auto downloading = [&] { return twin.state->body_downloads.downloading(id); };
    auto until = std::chrono::steady_clock::now() + 120s;
    while (downloading() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(downloading());
}

TEST(BodyDownloadFakeServer, RefusedMessagesAreLeftBehindAndTheTwentySixthGivesTheMailboxUp) {
    test::UseTestCa ca;
    // Whole-message fetches naming UIDs 1..30 leave them out and end in NO;
    // the header sync's fetches are answered in full.
    std::string refused;
    for (int uid = 1; uid <= 30; ++uid) refused += fmt::format("{}{}", uid == 1 ? "" : ",", uid);
    test::FakeImapPeer fake(test::FakeImapOptions{
        .script = fmt::format(R"({{"rules": [{{"line": "BODY.PEEK[[][]]", "action": "fail_uid", "uids": [{}]}}]}})",
                              refused),
        .messages = 40});
    test::LogRecorder log;
    test::TempDir home;
    test::AppTwin twin(home);
    const std::string id = "acct-refused";
    ASSERT_NO_FATAL_FAILURE(sync_then_download_bodies(twin, fake, id));

    auto db = twin.state->storage.open_database(id).value();
    const auto file = twin.state->storage.mbox_path(id + ":INBOX");
    for (int uid = 1; uid <= 40; ++uid) {
        auto row = db.get_message(fmt::format("{}:INBOX:{}", id, uid)).value();
        ASSERT_TRUE(row.has_value()) << uid;
        if (uid > 30) {
            ASSERT_TRUE(row->location().has_value()) << "message " << uid << " was fetched before the give-up";
            EXPECT_EQ(mbox::read_message_at(file, *row->location()).value(), fake.message(uint32_t(uid))) << uid;
        } else {
            EXPECT_FALSE(row->location().has_value()) << uid;
        }
    }
    // Each batch that meets a refusal is fetched again one message at a
    // time; only those single fetches count towards the give-up.
    size_t alone = 0, gave_up = 0;
    for (const auto& m : log.messages()) {
        if (m.starts_with("Could not fetch message ")) ++alone;
        if (m == "Giving up on downloading messages from [Home] INBOX after 25 reconnections; the rest are left for "
                 "the next check")
            ++gave_up;
    }
    EXPECT_EQ(alone, 26u) << "one refusal each, the 26th ends the mailbox";
    EXPECT_EQ(gave_up, 1u);
}


// The download keeps the next batch's UID FETCH on its way while the one
// before is read. Whatever happens to either of the two, every message ends
// stored with its bytes or (for the one met by a dropped link) left for the
// next check, and nothing else is lost. Of 1,100 messages the first batch
// takes 550 and each one after half of what is left.
struct TwoOnTheirWay {
    const char* name;
    const char* rules;  // for whole-message fetches
    int left_behind;
};

TEST(BodyDownloadFakeServer, TheBatchSentAheadSurvivesWhatHappensToEitherAnswer) {
    const std::string whole = R"("line": "BODY.PEEK[[][]]")";
    const TwoOnTheirWay cases[] = {
        {"first answered NO", R"j([{W, "reply": ["{tag} NO [UNAVAILABLE] Not now"], "times": 1}])j", 0},
        {"second answered NO", R"j([{W, "times": 1}, {W, "reply": ["{tag} NO [UNAVAILABLE] Not now"], "times": 1}])j", 0},
        {"second answered BAD", R"j([{W, "times": 1}, {W, "reply": ["{tag} BAD Too many commands"], "times": 1}])j", 0},
        {"link dropped in the first answer", R"j([{W, "action": "drop_after", "count": 500, "times": 1}])j", 1},
        {"expunge and flags between the answers",
         R"j([{W, "times": 1}, {W, "before": ["* 1100 FETCH (UID 1100 FLAGS (\\Seen \\Flagged))", "* 1100 EXPUNGE",
                                             "* 5 FETCH (FLAGS (\\Seen))"], "times": 1}])j",
         0},
    };
    constexpr int kMessages = 1100;
    for (const TwoOnTheirWay& c : cases) {
        SCOPED_TRACE(c.name);
        std::string rules = c.rules;
        for (size_t at = rules.find('W'); at != std::string::npos; at = rules.find('W', at + whole.size()))
            rules.replace(at, 1, whole);
        test::UseTestCa ca;
        test::FakeImapPeer fake(
            test::FakeImapOptions{.script = fmt::format(R"({{"rules": {}}})", rules), .messages = kMessages});
        test::TempDir home;
        test::AppTwin twin(home);
        const std::string id = "acct-ahead";
        ASSERT_NO_FATAL_FAILURE(sync_then_download_bodies(twin, fake, id));

        auto db = twin.state->storage.open_database(id).value();
        const auto file = twin.state->storage.mbox_path(id + ":INBOX");
        int missing = 0;
        for (int uid = 1; uid <= kMessages; ++uid) {
            auto row = db.get_message(fmt::format("{}:INBOX:{}", id, uid)).value();
            ASSERT_TRUE(row.has_value()) << uid;
            if (!row->location()) {
                ++missing;
                continue;
            }
            ASSERT_EQ(mbox::read_message_at(file, *row->location()).value(), fake.message(uint32_t(uid))) << uid;
        }
        EXPECT_EQ(missing, c.left_behind);
    }
}

}  // namespace
}  // namespace lw::sync
