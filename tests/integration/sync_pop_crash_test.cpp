// The first POP3 check of a large mailbox killed (SIGKILL) part way, again
// and again, then run to its end: every message is stored exactly once,
// with its download history, and each row points at its own bytes. The
// check runs in tools/invoke, a process of its own, against Dovecot.
#include "invoke_process.hpp"
#include "keyring_peer.hpp"
#include "mbox.hpp"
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

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace lw::sync {
namespace {

const std::string kPopAccount = "acct-pop-crash";
constexpr int kCount = 2000;

std::string pop_crash_message(int n) {
    std::string body;
    for (int line = 0; line < 20 + n % 30; ++line)
        body += fmt::format("Message {} line {}: the quick brown fox jumps over the lazy dog.\r\n", n, line);
    return fmt::format("From: Sender <s{0}@example.com>\r\nTo: alice@example.com\r\nSubject: crash {0}\r\n"
                       "Message-ID: <pop-crash-{0}@example.com>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n{1}",
                       n, body);
}

TEST(PopSyncCrash, AKilledFirstCheckStoresEveryMessageOnceWhenCheckedAgain) {
    test::UseTestCa ca;
    test::DovecotPeer peer;
    uint64_t total_bytes = 0;
    for (int n = 1; n <= kCount; ++n) {
        peer.deliver(test::DovecotPeer::user(), pop_crash_message(n));
        total_bytes += pop_crash_message(n).size();
    }
    test::TempDir home;
    test::KeyringPeer keyring(test::KeyringPeer::Kind::Keyring);
    auto stored = keyring.run(fmt::format("printf %s '{}' | secret-tool store --label=test service larkwhistle username {}",
                                          test::DovecotPeer::password(), kPopAccount));
    ASSERT_EQ(stored.status, 0) << stored.out;
    const auto data_folder = home / "data" / "larkwhistle";
    {
        auto manager = storage::config::ConfigManager::open(home / "config" / "larkwhistle");
        ASSERT_TRUE(manager.ok()) << manager.error().full();
        storage::config::AccountConfig account;
        account.id = kPopAccount;
        account.name = "Crash";
        account.email = "alice@example.test";
        account.protocol = "pop3";
        account.pop.leave_on_server = true;
        account.incoming = {test::peer_host, peer.pop3_port(), "none", "password", test::DovecotPeer::user()};
        account.outgoing = account.incoming;
        ASSERT_TRUE(manager->save_account(data_folder / "accounts" / kPopAccount, account).ok());
    }
    const auto file = data_folder / "accounts" / kPopAccount / "mailboxes" / "INBOX.mbox";
    auto file_size = [&] {
        std::error_code ec;
        auto size = std::filesystem::file_size(file, ec);
        return ec ? uint64_t(0) : uint64_t(size);
    };
    const std::string args = fmt::format(R"({{"accountId": "{}"}})", kPopAccount);

    // Each round is killed once the file has grown past a random point of
    // what is still missing (a tenth to a third of it, some batches' worth),
    // so every kill lands inside the downloads.
    std::mt19937 random(std::random_device{}());
    int killed = 0;
    for (int round = 0; round < 3; ++round) {
        const uint64_t start = file_size();
        if (start >= total_bytes) break;
        std::uniform_int_distribution<uint64_t> grow((total_bytes - start) / 10, (total_bytes - start) / 3);
        const uint64_t kill_at = start + grow(random);
        pid_t pid = test::start_invoke(home, keyring, "sync_account", args);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (file_size() < kill_at && std::chrono::steady_clock::now() < until &&
               waitpid(pid, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        kill(pid, SIGKILL);
        if (WIFSIGNALED(test::wait_for_process(pid))) ++killed;
    }
    EXPECT_GE(killed, 2) << "the rounds ended before their kills";
    EXPECT_GT(file_size(), 0u) << "nothing was stored before the kills";
    {
        // What the killed checks stored stays stored, rows and history.
        auto db = storage::Database::open(data_folder / "accounts" / kPopAccount / "messages.db");
        ASSERT_TRUE(db.ok()) << db.error().full();
        const auto kept = db->pop_downloads(kPopAccount);
        ASSERT_TRUE(kept.ok()) << kept.error().full();
        EXPECT_GT(kept->size(), 0u) << "the killed checks kept nothing they had downloaded";
        EXPECT_LT(kept->size(), size_t(kCount)) << "the kills came after the downloads";
        EXPECT_EQ(db->get_all_messages()->size(), kept->size());
    }

    int status = test::wait_for_process(test::start_invoke(home, keyring, "sync_account", args));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::read_file(home / "invoke.err");

    auto db = storage::Database::open(data_folder / "accounts" / kPopAccount / "messages.db");
    ASSERT_TRUE(db.ok()) << db.error().full();
    auto rows = db->get_all_messages();
    ASSERT_TRUE(rows.ok()) << rows.error().full();
    std::map<std::string, int> copies;
    size_t wrong = 0;
    for (const auto& row : *rows) {
        const std::string subject = row.subject.value_or("");
        ++copies[subject];
        auto at = row.location();
        auto bytes = at ? mbox::read_message_at(file, *at) : Result<std::string>(Error("no location"));
        const std::string line = "Subject: " + subject;
        if (!bytes.ok() || (bytes->find(line + "\r\n") == std::string::npos && bytes->find(line + "\n") == std::string::npos))
            ++wrong;
    }
    EXPECT_EQ(copies.size(), size_t(kCount));
    int twice = 0;
    for (const auto& [subject, n] : copies)
        if (n != 1) ++twice;
    EXPECT_EQ(twice, 0) << "messages stored more than once";
    EXPECT_EQ(wrong, 0u) << "rows pointing at missing or foreign bytes";
    EXPECT_EQ(db->pop_downloads(kPopAccount)->size(), size_t(kCount));

    // Every stored message is searchable once, by the words of its text:
    // a check killed after storing messages and before the index had them
    // left a mark that a later start finished.
    const std::string inbox = kPopAccount + ":INBOX";
    auto index = search::SearchEngine::open(data_folder);
    ASSERT_TRUE(index.ok()) << index.error().full();
    auto indexed = (*index)->message_ids_with(search::Field::MailboxId, inbox);
    ASSERT_TRUE(indexed.ok()) << indexed.error().full();
    std::set<std::string> documents(indexed->begin(), indexed->end());
    EXPECT_EQ(documents.size(), size_t(kCount)) << "stored messages the search index lacks";
    EXPECT_EQ(indexed->size(), documents.size()) << "a message indexed twice";
    auto by_text = (*index)->message_ids_with(search::Field::Body, "fox");
    ASSERT_TRUE(by_text.ok()) << by_text.error().full();
    EXPECT_EQ(by_text->size(), size_t(kCount)) << "messages indexed without the words of their text";
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(search::CatchUp::mark_path(data_folder / "accounts" / kPopAccount, inbox), ec));
}

}  // namespace
}  // namespace lw::sync
