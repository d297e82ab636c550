// A first sync killed with SIGKILL at random moments and started again:
// afterwards the store equals the server (UIDs and flags), holds no row
// twice and no row without its header data. The sync runs in tools/invoke,
// a process of its own, reading the password from a private keyring.
#include "invoke_process.hpp"
#include "keyring_peer.hpp"
#include "peers.hpp"
#include "search/catch_up.hpp"
#include "search/engine.hpp"
#include "storage/config/manager.hpp"
#include "storage/database/database.hpp"
#include "storage/mod.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lw::sync {
namespace {

const std::string kAccount = "acct-crash";

std::string message(int n) {
    return fmt::format("From: Sender <s{0}@example.com>\r\nTo: alice@example.com\r\nSubject: crash {0}\r\n"
                       "Message-ID: <crash-{0}@example.com>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nBody {0}.\r\n",
                       n);
}

// tools/invoke sync_account, with the test's folders and keyring.
pid_t start_sync(const test::TempDir& home, const test::KeyringPeer& keyring) {
    return test::start_invoke(home, keyring, "sync_account", fmt::format(R"({{"accountId": "{}"}})", kAccount));
}

int wait_for(pid_t pid) { return test::wait_for_process(pid); }

TEST(SyncCrash, AKilledFirstSyncLeavesAStoreTheNextSyncCompletes) {
    test::UseTestCa ca;
    test::DovecotPeer peer;
    const int count = 5000;
    for (int n = 1; n <= count; ++n) peer.deliver(test::DovecotPeer::user(), message(n), {.seen = n % 3 == 0});

    test::TempDir home;
    test::KeyringPeer keyring(test::KeyringPeer::Kind::Keyring);
    auto stored = keyring.run(fmt::format("printf %s '{}' | secret-tool store --label=test service larkwhistle username {}",
                                          test::DovecotPeer::password(), kAccount));
    ASSERT_EQ(stored.status, 0) << stored.out;
    const auto config_folder = home / "config" / "larkwhistle";
    const auto data_folder = home / "data" / "larkwhistle";
    {
        auto manager = storage::config::ConfigManager::open(config_folder);
        ASSERT_TRUE(manager.ok()) << manager.error().full();
        storage::config::AccountConfig account;
        account.id = kAccount;
        account.name = "Crash";
        account.email = "alice@example.test";
        account.protocol = "imap";
        account.incoming = {test::peer_host, peer.imaps_port(), "tls", "password", test::DovecotPeer::user()};
        account.outgoing = account.incoming;
        ASSERT_TRUE(manager->save_account(data_folder / "accounts" / kAccount, account).ok());
    }

    // The kill moments are random, but a fast machine finishes a whole sync
    // inside a fixed window: whenever a round ends before its kill, the
    // window shrinks, so some rounds are always cut off mid-way.
    std::mt19937 random(std::random_device{}());
    int window_ms = 1200;
    int killed_mid_way = 0;
    for (int round = 0; round < 8 && killed_mid_way < 4; ++round) {
        pid_t pid = start_sync(home, keyring);
        std::uniform_int_distribution<int> pause_ms(window_ms / 10, window_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
        kill(pid, SIGKILL);
        int status = wait_for(pid);
        if (WIFSIGNALED(status)) {
            ++killed_mid_way;
        } else {
            window_ms = std::max(50, window_ms / 2);
        }
    }
    int status = wait_for(start_sync(home, keyring));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::read_file(home / "invoke.err");
    EXPECT_GT(killed_mid_way, 0) << "no round was killed while it ran";

    auto db = storage::Database::open(data_folder / "accounts" / kAccount / "messages.db");
    ASSERT_TRUE(db.ok()) << db.error().full();
    const std::string inbox = kAccount + ":INBOX";
    auto uids = db->get_mailbox_uids(inbox).value();
    std::set<int64_t> distinct(uids.begin(), uids.end());
    EXPECT_EQ(uids.size(), size_t(count)) << "a UID stored twice or missing";
    EXPECT_EQ(distinct.size(), size_t(count));
    EXPECT_EQ(*distinct.begin(), 1);
    EXPECT_EQ(*distinct.rbegin(), count);
    size_t wrong = 0;
    auto rows = db->get_all_messages();
    ASSERT_TRUE(rows.ok()) << rows.error().full();
    for (const auto& row : *rows) {
        if (row.mailbox_id != inbox) continue;
        const int64_t n = row.uid.value_or(0);
        bool whole = row.subject == fmt::format("crash {}", n) && row.from_email == fmt::format("s{}@example.com", n) &&
                     row.message_id == fmt::format("<crash-{}@example.com>", n) && row.date_timestamp.has_value();
        if (!whole || row.seen != (n % 3 == 0)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "rows without their header data or with the wrong flags";
    auto counts = db->count_messages(inbox).value();
    EXPECT_EQ(counts.total, uint32_t(count));
    EXPECT_EQ(counts.unread, uint32_t(count - count / 3));
    EXPECT_TRUE(db->read_sync_state(kAccount, "INBOX").value().has_value());

    // The search index caught up too: a run killed after storing rows and
    // before indexing them left a mark that a later start finished.
    auto index = search::SearchEngine::open(data_folder);
    ASSERT_TRUE(index.ok()) << index.error().full();
    auto indexed = (*index)->message_ids_with(search::Field::MailboxId, inbox);
    ASSERT_TRUE(indexed.ok()) << indexed.error().full();
    std::set<std::string> documents(indexed->begin(), indexed->end());
    EXPECT_EQ(documents.size(), size_t(count)) << "stored messages the search index lacks";
    EXPECT_EQ(indexed->size(), documents.size()) << "a message indexed twice";
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(
        search::CatchUp::mark_path(data_folder / "accounts" / kAccount, inbox), ec));
}

}  // namespace
}  // namespace lw::sync
