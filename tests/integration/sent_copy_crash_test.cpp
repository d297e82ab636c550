// A send killed (SIGKILL, at a crash point) after the SMTP server accepted
// the message, in tools/invoke, against aiosmtpd and Dovecot: the next
// outbox pass files the one copy in Sent and sends nothing again, whether
// the outbox or the composer sent it (an outbox entry it was opened from,
// or a draft that also waits there), whether the queued draft had ever been
// saved, and whether or not the copy had been filed already.
#include "base/crash_point.hpp"
#include "dovecot_account.hpp"
#include "files.hpp"
#include "invoke_process.hpp"
#include "keyring_peer.hpp"
#include "messages/outbox.hpp"
#include "messages/sent_copies.hpp"
#include "peers.hpp"
#include "storage/config/manager.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

namespace lw::messages {
namespace {

const std::string kSentCopyAccount = "acc";

size_t times_received(const test::SmtpPeer& smtp, const std::string& subject) {
    size_t n = 0;
    for (const auto& m : smtp.messages())
        if (m.content.find("Subject: " + subject + "\r\n") != std::string::npos) ++n;
    return n;
}

TEST(SentCopyCrash, AKillAfterAcceptanceLeavesOneSendAndOneCopyInSent) {
    enum class Sender {
        Pass,              // send_queued_messages
        ComposerOfDraft,   // send_message of a draft whose id the queued draft has too
        ComposerOfEntry,   // send_message of the outbox entry the composer was opened from
    };
    struct KillCase {
        const char* name;
        const char* crash_at;
        Sender by;
        bool queued_saved;                       // whether the queued draft has an id
        const char* composer_id = nullptr;       // the id the composer sends its draft with
    };
    const KillCase cases[] = {
        {"a pass, the server had taken it", "send-accepted", Sender::Pass, true},
        {"a pass, its entry had left the outbox", "send-accepted-and-noted", Sender::Pass, true},
        {"a pass, the copy had been filed", "send-work-done", Sender::Pass, true},
        {"the composer, the draft also queued", "send-accepted-and-noted", Sender::ComposerOfDraft, true},
        {"the composer, the copy had been filed", "send-work-done", Sender::ComposerOfDraft, true},
        // Queued with Send Later before it was ever saved, then opened from the outbox.
        {"the composer of an unsaved entry, the server had taken it", "send-accepted", Sender::ComposerOfEntry, false},
        {"the composer of an unsaved entry, the send was noted", "send-accepted-and-noted", Sender::ComposerOfEntry,
         false},
        {"the composer of an unsaved entry it saved since", "send-accepted", Sender::ComposerOfEntry, false,
         "saved-in-the-composer"},
        {"the composer of a saved entry, the copy had been filed", "send-work-done", Sender::ComposerOfEntry, true},
    };
    test::UseTestCa ca;
    test::KeyringPeer keyring(test::KeyringPeer::Kind::Keyring);
    auto stored = keyring.run(fmt::format("printf %s '{}' | secret-tool store --label=test service larkwhistle username {}",
                                          test::DovecotPeer::password(), kSentCopyAccount));
    ASSERT_EQ(stored.status, 0) << stored.out;
    test::DovecotPeer dovecot;
    test::SmtpPeer smtp;
    storage::config::AccountConfig account = test::dovecot_account(kSentCopyAccount, dovecot);
    account.outgoing = {"localhost", smtp.smtps_port(), "tls", "password", test::SmtpPeer::user()};

    int n = 0;
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string subject = fmt::format("Kill {}", ++n);
        test::TempDir home;
        const auto data_folder = home / "data" / "larkwhistle";
        {
            auto manager = storage::config::ConfigManager::open(home / "config" / "larkwhistle");
            ASSERT_TRUE(manager.ok()) << manager.error().full();
            ASSERT_TRUE(manager->save_account(data_folder / "accounts" / kSentCopyAccount, account).ok());
        }
        outbox::QueuedMessage entry;
        entry.id = "entry-1";
        if (c.queued_saved) entry.draft.id = fmt::format("draft-{}", n);
        entry.draft.account_id = kSentCopyAccount;
        entry.draft.to = {{std::nullopt, "bob@example.test"}};
        entry.draft.subject = subject;
        entry.draft.body = "Hello.";
        entry.draft.body_type = "text";
        entry.queued_at = "2026-12-18T10:00:00+00:00";
        ASSERT_TRUE(outbox::write_queue(data_folder, {entry}).ok());

        const std::vector<std::string> crash = {fmt::format("{}={}", kCrashAtVariable, c.crash_at)};
        DraftInput composed = entry.draft;
        if (c.composer_id) composed.id = c.composer_id;
        Json args = {{"draft", draft_json(composed)}};
        if (c.by == Sender::ComposerOfEntry) args["queuedMessageId"] = entry.id;
        const pid_t pid = c.by == Sender::Pass
                              ? test::start_invoke(home, keyring, "send_queued_messages", "{}", crash)
                              : test::start_invoke(home, keyring, "send_message", args.dump(), crash);
        const int killed = test::wait_for_process(pid);
        ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL)
            << "not killed at " << c.crash_at << ": " << files::read_file(home / "invoke.err").value_or("");
        ASSERT_EQ(times_received(smtp, subject), 1u);

        // Two whole passes after the restart.
        for (int round = 0; round < 2; ++round) {
            const int status = test::wait_for_process(test::start_invoke(home, keyring, "send_queued_messages", "{}"));
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << files::read_file(home / "invoke.err").value_or("");
        }
        EXPECT_EQ(times_received(smtp, subject), 1u) << "sent again";
        const auto copies = test::server_search(account, "Sent", fmt::format("SUBJECT \"{}\"", subject));
        EXPECT_TRUE(copies.size() == 1 && copies.front() != 0) << copies.size() << " copies in Sent";
        auto left = outbox::read_queue(data_folder);
        ASSERT_TRUE(left.ok()) << left.error().full();
        EXPECT_TRUE(left->empty()) << "the sent message stayed in the outbox";
        const auto records = data_folder / sent_copies::kFolderName;
        EXPECT_TRUE(!std::filesystem::exists(records) || std::filesystem::is_empty(records))
            << "the record of the send stayed";
    }
}

}  // namespace
}  // namespace lw::messages
