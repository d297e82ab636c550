// An mbox file being compacted by another process that is killed (SIGKILL)
// at each step of the rewrite: after the next start every stored message is
// still readable, byte for byte, and none is stored twice.
#include "mailboxes/compact.hpp"
#include "mbox.hpp"
#include "stored_mail.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <thread>

namespace lw::mailboxes {
namespace {

constexpr const char* kMailbox = "acc:INBOX";
constexpr int kMessages = 3000;

enum class KillPoint {
    NewFileAppears,      // while the new file is being written
    JournalAppears,      // around the rename
    RenamedNotFinished,  // after the rename, before the journal is gone
    AfterOneMillisecond,
    AfterFiveMilliseconds,
};

const char* name_of(KillPoint p) {
    switch (p) {
        case KillPoint::NewFileAppears: return "when the new file appears";
        case KillPoint::JournalAppears: return "when the journal appears";
        case KillPoint::RenamedNotFinished: return "after the rename";
        case KillPoint::AfterOneMillisecond: return "after 1 ms";
        case KillPoint::AfterFiveMilliseconds: return "after 5 ms";
    }
    return "";
}

// The number of From lines in the file: one per stored copy.
size_t stored_copies(const std::filesystem::path& file) {
    std::string text = test::read_file(file);
    size_t n = text.starts_with("From ") ? 1 : 0;
    for (size_t at = text.find("\n\nFrom "); at != std::string::npos; at = text.find("\n\nFrom ", at + 1)) ++n;
    return n;
}

class CompactionCrashTest : public ::testing::TestWithParam<KillPoint> {};

TEST_P(CompactionCrashTest, EveryMessageStaysReadableOnce) {
    test::TempDir dir;
    auto config = storage::config::ConfigManager::open(dir / "config");
    ASSERT_TRUE(config.ok());
    storage::StorageManager storage(dir / "config", dir / "data", std::move(*config));
    const std::filesystem::path file = storage.mbox_path(kMailbox);

    std::vector<test::StoredMessage> messages;
    for (int uid = 1; uid <= kMessages; ++uid) messages.push_back({uid, test::small_message(uid, 30)});
    test::store_messages(storage, nullptr, kMailbox, messages);
    // Every second message was deleted: its bytes are what compaction drops.
    std::map<std::string, std::string> kept;
    {
        auto db = storage.open_database("acc");
        ASSERT_TRUE(db.ok());
        for (const auto& m : messages) {
            std::string id = storage::message_id_for(kMailbox, m.uid);
            if (m.uid % 2 == 0)
                ASSERT_TRUE(db->delete_message(id).ok());
            else
                kept[id] = m.raw;
        }
    }
    const auto size_before = std::filesystem::file_size(file);
    const auto fresh = file.parent_path() / ("." + file.filename().string() + ".compacting");
    const auto journal = file.parent_path() / ("." + file.filename().string() + ".compact-journal");

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto db = storage::Database::open(storage.database_path("acc"));
        int code = db.ok() && compact_mbox_file(*db, file, kMailbox, std::chrono::seconds(0)).ok() ? 0 : 1;
        ::_exit(code);
    }
    const KillPoint point = GetParam();
    const auto start = std::chrono::steady_clock::now();
    auto reached = [&] {
        std::error_code ec;
        switch (point) {
            case KillPoint::NewFileAppears: return std::filesystem::exists(fresh, ec);
            case KillPoint::JournalAppears: return std::filesystem::exists(journal, ec);
            case KillPoint::RenamedNotFinished:
                return std::filesystem::exists(journal, ec) && !std::filesystem::exists(fresh, ec);
            case KillPoint::AfterOneMillisecond: return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1);
            case KillPoint::AfterFiveMilliseconds:
                return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(5);
        }
        return true;
    };
    int status = 0;
    bool exited = false;
    while (!reached()) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            exited = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    if (!exited) {
        ::kill(child, SIGKILL);
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }

    // The next start.
    finish_interrupted_compactions(storage.accounts_folder());
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(fresh, ec)) << name_of(point);
    EXPECT_FALSE(std::filesystem::exists(journal, ec)) << name_of(point);
    for (const auto& [id, raw] : kept) ASSERT_EQ(test::stored_text(storage, id), raw) << id << " " << name_of(point);
    // Either the old file, whole, or the compacted one: never a message twice.
    const auto size_after = std::filesystem::file_size(file);
    const size_t copies = stored_copies(file);
    EXPECT_TRUE((size_after == size_before && copies == size_t(kMessages)) ||
                (size_after < size_before && copies == kept.size()))
        << name_of(point) << ": " << size_after << " bytes, " << copies << " messages";
    std::cerr << "Killed " << name_of(point) << (exited ? " (too late: it had ended)" : "") << ": the compaction was "
              << (size_after == size_before ? "undone" : "finished") << " at the restart\n";
    // Once the new file had its name, the restart finishes the compaction.
    if (point == KillPoint::RenamedNotFinished) {
        EXPECT_LT(size_after, size_before);
    }

    // And a compaction after the restart ends where an uninterrupted one ends.
    auto db = storage.open_database("acc");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(compact_mbox_file(*db, file, kMailbox, std::chrono::seconds(0)).ok());
    EXPECT_EQ(stored_copies(file), kept.size());
    for (const auto& [id, raw] : kept) ASSERT_EQ(test::stored_text(storage, id), raw) << id;
    // Appends go on at the end of the compacted file.
    test::store_messages(storage, nullptr, kMailbox, {{kMessages + 1, test::small_message(kMessages + 1)}});
    EXPECT_EQ(test::stored_text(storage, storage::message_id_for(kMailbox, kMessages + 1)),
              test::small_message(kMessages + 1));
}

INSTANTIATE_TEST_SUITE_P(KillPoints, CompactionCrashTest,
                         ::testing::Values(KillPoint::NewFileAppears, KillPoint::JournalAppears,
                                           KillPoint::RenamedNotFinished, KillPoint::AfterOneMillisecond,
                                           KillPoint::AfterFiveMilliseconds));

}  // namespace
}  // namespace lw::mailboxes
