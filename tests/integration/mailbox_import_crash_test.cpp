// An import killed (SIGKILL) while the server held its last upload, then
// run again. The server stores the killed import's upload only once the new
// import has looked for messages that arrived twice and logged out, as a
// server does that finishes what a gone client had sent. The next sync of
// the account removes that late copy: the server and the local store hold
// each message of the file once, and the import's records are gone. The
// killed import runs in tools/invoke, a process of its own, against the
// scripted fake IMAP server.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "email/session.hpp"
#include "import/late_copies.hpp"
#include "invoke_process.hpp"
#include "keyring_peer.hpp"
#include "peers.hpp"
#include "storage/config/manager.hpp"
#include "storage/database/database.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace lw::mailbox_import {
namespace {

const std::string kCrashAccount = "acct-import-crash";
constexpr int kFileMessages = 6;
// The upload the server takes and holds, as the kill finds it.
constexpr int kHeldUpload = 3;

// Lines ended by CR LF, as the fake server needs to find the header's end.
std::string crash_import_message(int n) {
    return fmt::format("From: Sender <s{0}@example.test>\r\nTo: alice@example.test\r\nSubject: crash {0}\r\n"
                       "Message-ID: <import-crash-{0}@example.test>\r\n\r\nBody {0}.\r\n",
                       n);
}

// How often each Message-ID stands in the server's INBOX.
std::map<std::string, int> server_copies(const storage::config::AccountConfig& account) {
    std::map<std::string, int> copies;
    auto done = runtime::block_on([&]() -> runtime::Task<Result<void>> {
        LW_CO_TRY(auto session, co_await email::session::connect_imap(account));
        LW_CO_TRY_VOID(co_await session.select_mailbox("INBOX"));
        LW_CO_TRY_VOID(co_await session.each_message_id([&](uint32_t, std::string id) { ++copies[id]; }));
        co_return co_await email::imap::ImapSession::logout(std::move(session));
    }());
    EXPECT_TRUE(done.ok()) << done.error().full();
    return copies;
}

TEST(ImportCrash, ALateCopyOfAKilledImportsLastUploadIsRemovedByTheNextSync) {
    test::FakeImapOptions options;
    options.messages = 0;
    options.quirks = {fmt::format("late-append:{}", kHeldUpload)};
    test::FakeImapPeer peer(options);
    test::TempDir home;
    test::KeyringPeer keyring(test::KeyringPeer::Kind::Keyring);
    auto stored = keyring.run(fmt::format("printf %s '{}' | secret-tool store --label=test service larkwhistle username {}",
                                          test::FakeImapPeer::password(), kCrashAccount));
    ASSERT_EQ(stored.status, 0) << stored.out;
    storage::config::AccountConfig account;
    account.id = kCrashAccount;
    account.name = "Crash";
    account.email = "alice@example.test";
    account.protocol = "imap";
    account.incoming = {test::peer_host, peer.imap_port(), "none", "password", test::FakeImapPeer::user()};
    account.outgoing = account.incoming;
    const auto data_folder = home / "data" / "larkwhistle";
    const auto account_dir = data_folder / "accounts" / kCrashAccount;
    {
        auto manager = storage::config::ConfigManager::open(home / "config" / "larkwhistle");
        ASSERT_TRUE(manager.ok()) << manager.error().full();
        ASSERT_TRUE(manager->save_account(account_dir, account).ok());
    }
    std::string file_text;
    for (int n = 1; n <= kFileMessages; ++n)
        file_text += "From a@x Mon Jan  5 09:03:07 2026\r\n" + crash_import_message(n) + "\r\n";
    const auto file = home / "archive.mbox";
    test::write_file(file, file_text);
    const std::string args = fmt::format(R"({{"accountId": "{}", "mailboxPath": "INBOX"}})", kCrashAccount);

    // Killed once the server has taken the held upload.
    const pid_t pid = test::start_invoke(home, keyring, "import_mailbox", args,
                                         {"LARKWHISTLE_INVOKE_OPEN_FILE=" + file.string()});
    auto appends = [&] {
        int n = 0;
        for (const std::string& line : peer.commands())
            if (line.find(" APPEND ") != std::string::npos) ++n;
        return n;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (appends() < kHeldUpload && std::chrono::steady_clock::now() < until && waitpid(pid, nullptr, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(pid, SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(test::wait_for_process(pid))) << test::read_file(home / "invoke.err");
    ASSERT_EQ(appends(), kHeldUpload) << test::read_file(home / "invoke.err");

    // Run again: the held upload is its message's second copy once this
    // import has logged out.
    test::AppTwin twin(home);
    auth::remember(kCrashAccount, test::FakeImapPeer::password());
    twin.app.open_answer = std::vector<std::filesystem::path>{file};
    auto imported = twin.invoke("import_mailbox", {{"accountId", kCrashAccount}, {"mailboxPath", "INBOX"}});
    ASSERT_TRUE(imported.ok()) << imported.error().full() << "\n" << peer.log();
    EXPECT_EQ((*imported)["skipped"], kHeldUpload - 1);
    EXPECT_EQ((*imported)["imported"], kFileMessages - kHeldUpload + 1);
    EXPECT_EQ(server_copies(account)[fmt::format("<import-crash-{}@example.test>", kHeldUpload)], 2)
        << "the held upload did not land after the import";

    auto synced = twin.invoke("sync_account", {{"accountId", kCrashAccount}});
    ASSERT_TRUE(synced.ok()) << synced.error().full();

    const std::map<std::string, int> on_server = server_copies(account);
    EXPECT_EQ(on_server.size(), size_t(kFileMessages));
    for (const auto& [id, n] : on_server) EXPECT_EQ(n, 1) << id << " on the server";
    auto database = twin.state->storage.open_database(kCrashAccount);
    ASSERT_TRUE(database.ok()) << database.error().full();
    auto rows = database->get_all_messages();
    ASSERT_TRUE(rows.ok()) << rows.error().full();
    std::map<std::string, int> local;
    for (const auto& row : *rows) ++local[row.subject.value_or("")];
    EXPECT_EQ(local.size(), size_t(kFileMessages));
    for (const auto& [subject, n] : local) EXPECT_EQ(n, 1) << subject << " in the store";
    std::vector<std::string> records;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(records_folder(account_dir), ec))
        records.push_back(item.path().filename().string());
    EXPECT_TRUE(records.empty()) << "the import's records stayed: " << ::testing::PrintToString(records);
}

}  // namespace
}  // namespace lw::mailbox_import
