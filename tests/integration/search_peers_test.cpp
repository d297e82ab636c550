// Searching mail synced from Dovecot, and the index shared with another
// copy of the program: its writer refused while the other holds it, and a
// rebuild killed half way finished at the next start.
#include "app_twin.hpp"
#include "invoke_process.hpp"
#include "keyring_peer.hpp"
#include "log_recorder.hpp"
#include "peers.hpp"
#include "search/reindex.hpp"
#include "stored_messages.hpp"
#include "storage/database/database.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lw::test {
namespace {

// A word of letters only, different for every n.
std::string word(int n) {
    std::string out = "w";
    for (; n > 0; n /= 26) out += char('a' + n % 26);
    return out;
}

std::string message(int n) {
    return fmt::format("From: Sender {0} <s{0}@example.com>\r\nTo: alice@example.com\r\nSubject: note {0} {1}\r\n"
                       "Message-ID: <note-{0}@example.com>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0200\r\n\r\n"
                       "Body {0}.\r\n",
                       n, word(n));
}

TEST(SearchDovecot, EveryWordOfEverySyncedSubjectFindsItsMessage) {
    UseTestCa ca;
    DovecotPeer peer;
    constexpr int kCount = 1234;
    for (int n = 1; n <= kCount; ++n) peer.deliver(DovecotPeer::user(), message(n));
    TempDir home;
    AppTwin twin(home);
    add_account(twin.state->storage, dovecot_account("acc", peer));
    auto synced = twin.invoke("sync_account", {{"accountId", "acc"}});
    ASSERT_TRUE(synced.ok()) << synced.error().full();
    twin.state->catch_up->wait_idle();

    auto search = [&](const std::string& query, Json limit = nullptr) {
        auto answer = twin.invoke("search_messages", {{"query", query}, {"filters", Json::object()}, {"limit", limit}});
        EXPECT_TRUE(answer.ok()) << answer.error().full();
        return answer.ok() ? *answer : Json();
    };
    int wrong = 0;
    for (int n = 1; n <= kCount; ++n) {
        const std::string id = fmt::format("acc:INBOX:{}", n);
        for (const std::string& term : {std::to_string(n), word(n)}) {
            Json found = search(term);
            if (found["total"] != 1 || found["headers"].size() != 1 || found["headers"][0]["id"] != id) {
                ADD_FAILURE() << term << " -> " << found.dump().substr(0, 300);
                if (++wrong > 5) return;
            }
        }
    }
    // The word every subject has: the first page and the count of all.
    Json common = search("note", 50);
    EXPECT_EQ(common["total"], kCount);
    EXPECT_EQ(common["headers"].size(), 50u);
    EXPECT_EQ(common["headers"][0]["subject"].get<std::string>().substr(0, 5), "note ");
    EXPECT_EQ(search("subject:note", 0)["total"], kCount);
    EXPECT_EQ(search("from:s17")["headers"][0]["id"], "acc:INBOX:17");
}

// Three accounts with enough messages that a rebuild takes a while: much
// longer than this copy takes to see the other one hold the writer and stop
// it there. No more: the index's threads run only when a processor is free,
// and the start after the kill waits for them to index it all again.
void fill_store(const TempDir& home, int per_account) {
    AppTwin twin(home);
    for (const std::string account : {"one", "two", "three"}) {
        add_account(twin.state->storage, offline_account(account, "imap"));
        std::vector<storage::MessageRecord> rows;
        for (int uid = 1; uid <= per_account; ++uid) {
            storage::MessageRecord row = row_for(account + ":INBOX", uint32_t(uid), message(uid));
            row.subject = fmt::format("note {}", uid);
            row.snippet = fmt::format("Body {} of {}", uid, account);
            rows.push_back(std::move(row));
        }
        auto db = twin.state->storage.open_database(account);
        ASSERT_TRUE(db.ok()) << db.error().full();
        ASSERT_TRUE(db->upsert_messages(rows).ok());
    }
}

// Whether another process holds a write lock on the whole of `file`.
bool lock_held_elsewhere(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

// Stops a child process where it is (SIGSTOP); false when it ended first
// (and was reaped here).
bool hold_process(pid_t pid) {
    if (::kill(pid, SIGSTOP) != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

TEST(SearchProcesses, AnotherCopyHoldingTheWriterIsReportedAndItsKilledRebuildIsFinishedAtTheNextStart) {
    TempDir home;
    constexpr int kPerAccount = 5000;
    fill_store(home, kPerAccount);
    const auto data = folders_under(home).data;
    const auto mark = data / "search" / "rebuilding";

    KeyringPeer keyring(KeyringPeer::Kind::Keyring);
    pid_t other = start_invoke(home, keyring, "rebuild_search_index", "{}");
    // The other copy has started its rebuild once its mark is there.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(std::filesystem::exists(mark)) << read_file(home / "invoke.err");
    // The mark goes down before the other copy opens the writer: wait until
    // it holds the index's lock, or a fast start here could take it first.
    const auto lock_file = data / "search" / "index" / "flintlock";
    while (!lock_held_elsewhere(lock_file) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(lock_held_elsewhere(lock_file)) << read_file(home / "invoke.err");
    // Held there, it keeps the writer and leaves its rebuild unfinished for
    // as long as this copy takes: on a loaded machine the whole rebuild may
    // run before this one gets to write.
    struct KilledAtTheEnd {
        pid_t pid;
        bool reaped = false;
        ~KilledAtTheEnd() {
            if (reaped) return;
            ::kill(pid, SIGKILL);
            wait_for_process(pid);
        }
    } held{other};
    const bool stopped = hold_process(other);
    held.reaped = !stopped;
    ASSERT_TRUE(stopped) << "the rebuild ended before it was held: " << read_file(home / "invoke.err");
    ASSERT_TRUE(std::filesystem::exists(mark));
    ASSERT_TRUE(lock_held_elsewhere(lock_file));

    {
        AppTwin twin(home);
        search::IndexDoc doc;
        doc.message_id = "one:INBOX:1";
        auto refused = twin.state->search->index_messages(std::vector{doc});
        ASSERT_FALSE(refused.ok()) << "the other copy let the writer go";
        EXPECT_TRUE(refused.error().full().starts_with(
            "Could not open the search index for writing; another copy of Larkwhistle may be running: "))
            << refused.error().full();
    }

    ::kill(other, SIGKILL);
    const int status = wait_for_process(other);
    held.reaped = true;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the rebuild ended before it was killed: " << read_file(home / "invoke.err");
    ASSERT_TRUE(std::filesystem::exists(mark));

    AppTwin next(home);
    LogRecorder log;
    search::reindex_if_empty(next.state->storage, *next.state->search);
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0] == fmt::format("Search index was empty; reindexed {} messages", 3 * kPerAccount) ||
                lines[0] == fmt::format("Search index rebuild was cut short; reindexed {} messages", 3 * kPerAccount))
        << lines[0];
    EXPECT_EQ(next.state->search->live_document_count(), 3u * kPerAccount);
    EXPECT_FALSE(std::filesystem::exists(mark));
    auto three = next.invoke("search_messages", {{"query", "three"}, {"filters", Json::object()}, {"limit", 0}});
    ASSERT_TRUE(three.ok()) << three.error().full();
    EXPECT_EQ(three->at("total"), kPerAccount);
}

}  // namespace
}  // namespace lw::test
