// A mailbox rename killed (SIGKILL) part way, in tools/invoke: whatever
// step it reached, every stored message is under a name the mailbox list
// holds, so the tree still shows it; and a rename killed once the server
// had made it is finished by the next sync.
#include "app_twin.hpp"
#include "base/crash_point.hpp"
#include "files.hpp"
#include "invoke_process.hpp"
#include "peers.hpp"
#include "stored_messages.hpp"
#include "keyring_peer.hpp"
#include "mailboxes/list.hpp"
#include "storage/config/manager.hpp"
#include "storage/database/database.hpp"
#include "storage/mod.hpp"
#include "stored_mail.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <thread>

namespace lw::mailboxes {
namespace {

// The literal ids and JSON arguments below spell this value out again, so changing it means
// changing them too.
const std::string kAccount = "acc";

// The rename runs in a child process while this one polls the mailbox files and kills it at the
// chosen step. SIGKILL lets no destructor or handler run, so the disk stays as that step left it.
TEST(RenameCrash, EveryStoredMessageStaysUnderAListedName) {
    using Files = const std::filesystem::path&;
    struct KillPoint {
        const char* name;
        std::function<bool(Files old_file, Files new_file)> reached;
    };
    const KillPoint points[] = {
        {"when the file's new name appears", [](Files, Files new_file) { return std::filesystem::exists(new_file); }},
        // The rows have moved; the index and the list are still to follow.
        {"when the file's old name goes", [](Files old_file, Files) { return !std::filesystem::exists(old_file); }},
    };
    test::KeyringPeer keyring(test::KeyringPeer::Kind::BusOnly);
    for (const KillPoint& point : points) {
        SCOPED_TRACE(point.name);
        // Each round needs a fresh home: files left by the round before could make a kill point
        // look reached at once.
        test::TempDir home;
        // The child is given only the home folder, so these paths have to be the ones it works out
        // for itself.
        const auto config_folder = home / "config" / "larkwhistle";
        const auto data_folder = home / "data" / "larkwhistle";
        auto manager = storage::config::ConfigManager::open(config_folder);
        ASSERT_TRUE(manager.ok()) << manager.error().full();
        storage::StorageManager storage(config_folder, data_folder, std::move(*manager));
        storage::config::AccountConfig account;
        account.id = kAccount;
        account.name = "Local";
        account.email = "alice@example.test";
        // POP3 has no mailbox commands and no server is started here, so the rename is purely
        // local work.
        account.protocol = "pop3";
        account.incoming = {"127.0.0.1", 1, "tls", "password", "alice"};
        account.outgoing = account.incoming;
        {
            // The inner scope gives the lock back before the storage is used further.
            auto locked = storage.config.lock();
            ASSERT_TRUE(locked.ok());
            ASSERT_TRUE(locked->get().save_account(storage.account_dir(kAccount), account).ok());
        }
        // Enough messages that indexing them under the new name takes a while.
        std::vector<test::StoredMessage> messages;
        for (int uid = 1; uid <= 3000; ++uid) messages.push_back({uid, test::small_message(uid, 20)});
        test::store_messages(storage, nullptr, "acc:Work", messages);
        Mailbox inbox, work;
        inbox.id = "acc:INBOX";
        inbox.name = inbox.path = "INBOX";
        inbox.type = "inbox";
        work.id = "acc:Work";
        work.name = work.path = "Work";
        // Looping over pointers changes inbox and work themselves, not copies of them.
        for (Mailbox* m : {&inbox, &work}) {
            m->account_id = kAccount;
            m->local_path = storage::mbox_file_name(m->path);
        }
        // The list has to be on disk before the child starts, because the child shares no memory
        // with this process.
        ASSERT_TRUE(save_mailboxes(storage, kAccount, {inbox, work}).ok());
        const auto old_file = storage.mbox_path("acc:Work");
        const auto new_file = storage.mbox_path("acc:Plans");

        pid_t pid = test::start_invoke(home, keyring, "rename_mailbox",
                                       R"({"mailboxId": "acc:Work", "newName": "Plans"})");
        int status = 0;
        bool ended = false;
        // The deadline keeps a stuck child from hanging the test: after 60 seconds the loop ends
        // and the child is killed wherever it is.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!point.reached(old_file, new_file) && std::chrono::steady_clock::now() < until) {
            // With WNOHANG the call returns 0 while the child runs and its pid once it has ended.
            // That second result also reaps it, so ended must stop the kill below from using a pid
            // that may belong to another process by then.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            // A short pause keeps the kill close to the step just seen; a longer one would let the
            // rename run on past it.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            // Waiting here makes sure the child is gone before its database is opened.
            status = test::wait_for_process(pid);
        }
        // A rename that finished first is noted but not failed, as the rule checked below must
        // hold for a complete rename as well.
        std::cerr << "Killed " << point.name << (ended ? " (too late: it had ended)" : "") << "\n";

        auto db = storage::Database::open(storage.database_path(kAccount));
        ASSERT_TRUE(db.ok()) << db.error().full();
        auto stored_under = db->mailbox_ids().value();
        // With no rows the loop below would check nothing and still pass.
        ASSERT_FALSE(stored_under.empty());
        std::set<std::string> listed;
        const std::vector<Mailbox> list = load_mailboxes(storage, kAccount).value();
        // The check goes one way only: each id with rows must be listed, but a listed mailbox may
        // have no rows, as acc:INBOX has none here. Rows under either the old or the new name
        // pass.
        for (const Mailbox& m : list) listed.insert(m.id);
        for (const std::string& id : stored_under)
            EXPECT_TRUE(listed.contains(id)) << "rows under " << id << ", which the list does not hold";
    }
}

// Killed between the server's RENAME and the local move (at a crash point),
// then started again and synced: the stored messages are under the new
// name once, none under the old one, and a search finds them there.
TEST(RenameCrash, ARenameTheServerMadeIsFinishedByTheNextSync) {
    constexpr int kCount = 30;
    test::UseTestCa ca;
    test::DovecotPeer dovecot;
    test::KeyringPeer keyring(test::KeyringPeer::Kind::Keyring);
    // The commands run in processes of their own, so the password has to be in the keyring rather
    // than in this process's memory. printf %s adds no newline, which would otherwise become part
    // of the secret.
    auto stored = keyring.run(fmt::format("printf %s '{}' | secret-tool store --label=test service larkwhistle username {}",
                                          test::DovecotPeer::password(), kAccount));
    ASSERT_EQ(stored.status, 0) << stored.out;
    // The number goes into the subject, Message-ID and body, so the messages are distinct, while
    // "kumquat" is the word they share for the search at the end.
    for (int n = 1; n <= kCount; ++n)
        dovecot.deliver(test::DovecotPeer::user(),
                        fmt::format("From: Ann <ann@example.test>\r\nTo: alice@example.test\r\nSubject: kumquat {0}\r\n"
                                    "Message-ID: <kumquat-{0}@example.test>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
                                    "\r\nBody {0}.\r\n",
                                    n),
                        {.mailbox = "Work"});
    test::TempDir home;
    const auto data_folder = home / "data" / "larkwhistle";
    const storage::config::AccountConfig account = test::dovecot_account(kAccount, dovecot);
    {
        auto manager = storage::config::ConfigManager::open(home / "config" / "larkwhistle");
        ASSERT_TRUE(manager.ok()) << manager.error().full();
        ASSERT_TRUE(manager->save_account(data_folder / "accounts" / kAccount, account).ok());
    }
    // Runs one command to its end and returns the raw wait status, so callers must test how the
    // process ended before reading an exit code or a signal from it.
    auto run = [&](const std::string& command, const std::string& args, std::vector<std::string> environment = {}) {
        return test::wait_for_process(test::start_invoke(home, keyring, command, args, environment));
    };
    // This first sync stores the messages locally under the old name, which gives the interrupted
    // rename something to leave behind.
    const int first = run("sync_account", R"({"accountId": "acc"})");
    ASSERT_TRUE(WIFEXITED(first) && WEXITSTATUS(first) == 0) << files::read_file(home / "invoke.err").value_or("");
    const int killed = run("rename_mailbox", R"({"mailboxId": "acc:Work", "newName": "Plans"})",
                           {fmt::format("{}=rename-on-server", kCrashAtVariable)});
    // If the crash point did not fire, the rename would simply complete and the checks below would
    // pass without testing any recovery.
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << files::read_file(home / "invoke.err").value_or("");

    // Opened on the same home only after the killed process has been waited for, so it starts from
    // what that process left on disk.
    test::AppTwin twin(home);
    auto synced = twin.invoke("sync_account", Json{{"accountId", kAccount}});
    ASSERT_TRUE(synced.ok()) << synced.error().full();
    // Work may still be running in the background when the sync returns, so the rows and the
    // search are read only once it is idle.
    twin.state->catch_up->wait_idle();
    auto db = twin.state->storage.open_database(kAccount);
    ASSERT_TRUE(db.ok()) << db.error().full();
    EXPECT_EQ(db->get_mailbox_uids("acc:Plans").value().size(), size_t(kCount));
    EXPECT_TRUE(db->get_mailbox_uids("acc:Work").value().empty()) << "rows left under the old name";
    // The search is checked apart from the rows above, since rows could be moved while the index
    // still gives the old name.
    auto found = twin.invoke("search_messages", Json{{"query", "kumquat"}, {"filters", Json::object()}});
    ASSERT_TRUE(found.ok()) << (found.ok() ? "" : found.error().full());
    // A multiset keeps repeats: a message found twice under the new name would count as 31, where
    // a set would hide it.
    std::multiset<std::string> where;
    for (const auto& header : (*found)["headers"]) where.insert(header["mailboxId"].get<std::string>());
    EXPECT_EQ(where.count("acc:Plans"), size_t(kCount));
    // With 30 hits under acc:Plans and 30 in all, none can be under another name.
    EXPECT_EQ(where.size(), size_t(kCount)) << "found elsewhere too";
    // Nothing is left to finish.
    const auto renames = data_folder / "accounts" / kAccount / "renames";
    // The folder may be missing or empty. The existence test comes first because is_empty throws
    // on a path that does not exist.
    EXPECT_TRUE(!std::filesystem::exists(renames) || std::filesystem::is_empty(renames));
}

}  // namespace
}  // namespace lw::mailboxes
