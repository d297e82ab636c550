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
    save(false);
    ASSERT_TRUE(twin.invoke("sync_account", Json{{"accountId", id}}).ok());
    save(true);
    backfill::request(twin.app, id);
    auto downloading = [&] { return twin.state->body_downloads.lock()->get().contains(id); };
    auto until = std::chrono::steady_clock::now() + 120s;
    while (downloading() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(downloading());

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

}  // namespace
}  // namespace lw::sync
