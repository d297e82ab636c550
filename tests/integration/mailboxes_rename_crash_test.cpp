// A mailbox rename killed (SIGKILL) part way, in tools/invoke: whatever
// step it reached, every stored message is under a name the mailbox list
// holds, so the tree still shows it.
#include "invoke_process.hpp"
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

const std::string kAccount = "acc";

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
        test::TempDir home;
        const auto config_folder = home / "config" / "larkwhistle";
        const auto data_folder = home / "data" / "larkwhistle";
        auto manager = storage::config::ConfigManager::open(config_folder);
        ASSERT_TRUE(manager.ok()) << manager.error().full();
        storage::StorageManager storage(config_folder, data_folder, std::move(*manager));
        storage::config::AccountConfig account;
        account.id = kAccount;
        account.name = "Local";
        account.email = "alice@example.test";
        account.protocol = "pop3";
        account.incoming = {"127.0.0.1", 1, "tls", "password", "alice"};
        account.outgoing = account.incoming;
        {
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
        for (Mailbox* m : {&inbox, &work}) {
            m->account_id = kAccount;
            m->local_path = storage::mbox_file_name(m->path);
        }
        ASSERT_TRUE(save_mailboxes(storage, kAccount, {inbox, work}).ok());
        const auto old_file = storage.mbox_path("acc:Work");
        const auto new_file = storage.mbox_path("acc:Plans");

        pid_t pid = test::start_invoke(home, keyring, "rename_mailbox",
                                       R"({"mailboxId": "acc:Work", "newName": "Plans"})");
        int status = 0;
        bool ended = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!point.reached(old_file, new_file) && std::chrono::steady_clock::now() < until) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            status = test::wait_for_process(pid);
        }
        std::cerr << "Killed " << point.name << (ended ? " (too late: it had ended)" : "") << "\n";

        auto db = storage::Database::open(storage.database_path(kAccount));
        ASSERT_TRUE(db.ok()) << db.error().full();
        auto stored_under = db->mailbox_ids().value();
        ASSERT_FALSE(stored_under.empty());
        std::set<std::string> listed;
        const std::vector<Mailbox> list = load_mailboxes(storage, kAccount).value();
        for (const Mailbox& m : list) listed.insert(m.id);
        for (const std::string& id : stored_under)
            EXPECT_TRUE(listed.contains(id)) << "rows under " << id << ", which the list does not hold";
    }
}

}  // namespace
}  // namespace lw::mailboxes
