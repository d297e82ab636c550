// A sending pass killed (SIGKILL) in tools/invoke, while a message is on
// its way to aiosmtpd and just after the server took one: after a restart
// and another pass no queued message is lost and none reached the server
// twice.
#include "files.hpp"
#include "invoke_process.hpp"
#include "keyring_peer.hpp"
#include "messages/outbox.hpp"
#include "peers.hpp"
#include "storage/config/manager.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

namespace lw::messages::outbox {
namespace {

using namespace std::chrono_literals;
const std::string kAccount = "acc";
// Enough that the second killed pass still finds messages to start when a
// loaded machine let the first one send most of them before its kill.
constexpr int kCount = 12;

std::map<std::string, int> received_by_subject(const test::SmtpPeer& smtp) {
    std::map<std::string, int> out;
    for (const auto& m : smtp.messages()) {
        auto at = m.content.find("Subject: ");
        if (at != std::string::npos) out[m.content.substr(at + 9, m.content.find("\r\n", at) - at - 9)]++;
    }
    return out;
}

TEST(OutboxCrash, AKilledPassLosesNothingAndSendsNothingTwice) {
    struct KillPoint {
        const char* name;
        // Given the number of messages the server holds when the pass began.
        std::function<bool(const test::SmtpPeer&, const std::filesystem::path& queue, size_t start)> reached;
    };
    const KillPoint points[] = {
        {"while a message is on its way",
         [](const test::SmtpPeer& smtp, const std::filesystem::path& queue, size_t start) {
             // One message went out, and the next one is started but not taken.
             auto text = files::read_file(queue);
             auto entries = text.ok() ? parse_queue(*text) : Result<std::vector<QueuedMessage>>(Error("none"));
             if (!entries.ok() || smtp.messages().size() <= start) return false;
             const auto got = received_by_subject(smtp);
             for (const QueuedMessage& e : *entries)
                 if (e.send_started && !got.contains(e.draft.subject)) return true;
             return false;
         }},
        {"as soon as the server took a message",
         [](const test::SmtpPeer& smtp, const std::filesystem::path&, size_t start) {
             return smtp.messages().size() > start;
         }},
    };
    test::UseTestCa ca;
    test::KeyringPeer keyring(test::KeyringPeer::Kind::Keyring);
    auto stored = keyring.run(fmt::format("printf %s '{}' | secret-tool store --label=test service larkwhistle username {}",
                                          test::SmtpPeer::password(), kAccount));
    ASSERT_EQ(stored.status, 0) << stored.out;
    for (const KillPoint& point : points) {
        SCOPED_TRACE(point.name);
        // Every MAIL waits a little, so that the kill finds the pass in the
        // middle of its work.
        test::SmtpPeer smtp(test::SmtpOptions{.script = R"({"rules": [{"command": "MAIL", "delay": 0.2}]})"});
        test::TempDir home;
        const auto data_folder = home / "data" / "larkwhistle";
        {
            auto manager = storage::config::ConfigManager::open(home / "config" / "larkwhistle");
            ASSERT_TRUE(manager.ok()) << manager.error().full();
            storage::config::AccountConfig account;
            account.id = kAccount;
            account.name = "Crash";
            account.email = "alice@example.test";
            account.protocol = "pop3";
            account.incoming = {"127.0.0.1", 1, "none", "password", "alice"};
            account.outgoing = {"localhost", smtp.smtps_port(), "tls", "password", test::SmtpPeer::user()};
            ASSERT_TRUE(manager->save_account(data_folder / "accounts" / kAccount, account).ok());
        }
        std::vector<QueuedMessage> entries;
        for (int n = 1; n <= kCount; ++n) {
            QueuedMessage e;
            e.id = fmt::format("entry-{}", n);
            e.draft.account_id = kAccount;
            e.draft.to = {{std::nullopt, "bob@example.test"}};
            e.draft.subject = fmt::format("M{}", n);
            e.draft.body = "Hello.";
            e.draft.body_type = "text";
            e.queued_at = "2026-12-18T10:00:00+00:00";
            entries.push_back(std::move(e));
        }
        ASSERT_TRUE(write_queue(data_folder, entries).ok());
        const auto queue = data_folder / "queue.json";

        // Two killed passes, each at its point.
        int killed = 0;
        for (int round = 0; round < 2; ++round) {
            const size_t start = smtp.messages().size();
            pid_t pid = test::start_invoke(home, keyring, "send_queued_messages", "{}");
            const auto until = std::chrono::steady_clock::now() + 60s;
            bool ended = false;
            while (!point.reached(smtp, queue, start) && std::chrono::steady_clock::now() < until) {
                if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                    ended = true;
                    break;
                }
                std::this_thread::sleep_for(200us);
            }
            if (!ended) {
                ::kill(pid, SIGKILL);
                if (WIFSIGNALED(test::wait_for_process(pid))) ++killed;
            }
        }
        EXPECT_EQ(killed, 2) << "the passes ended before their kills";

        // After the restart, two whole passes.
        for (int round = 0; round < 2; ++round) {
            int status = test::wait_for_process(test::start_invoke(home, keyring, "send_queued_messages", "{}"));
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << files::read_file(home / "invoke.err").value_or("");
        }
        auto left = read_queue(data_folder);
        ASSERT_TRUE(left.ok()) << left.error().full();
        auto got = received_by_subject(smtp);
        std::cerr << "Killed " << point.name << ": " << got.size() << " received, " << left->size() << " held\n";
        for (int n = 1; n <= kCount; ++n) {
            const std::string subject = fmt::format("M{}", n);
            const int times = got.contains(subject) ? got[subject] : 0;
            bool held = false;
            for (const QueuedMessage& e : *left)
                if (e.draft.subject == subject) {
                    held = true;
                    // Held for the user only where the kill may have cut a send short.
                    EXPECT_TRUE(e.send_started) << subject;
                    EXPECT_TRUE(e.last_error && e.last_error->find("interrupted") != std::string::npos) << subject;
                }
            EXPECT_LE(times, 1) << subject << " was sent twice";
            EXPECT_TRUE(times == 1 || held) << subject << " was lost";
        }
        // At most one message per killed pass can be left in doubt.
        EXPECT_LE(left->size(), 2u);
    }
}

}  // namespace
}  // namespace lw::messages::outbox
