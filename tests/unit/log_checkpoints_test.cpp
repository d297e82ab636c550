// Copying messages.db's write-ahead log back into the file during a long run
// of batches: a writer that defers its checkpoints leaves the log to another
// connection, gets its own setting back afterwards, and is not kept for the
// next holder while still deferring; the sync's background copies keep the
// file up to date and the log bounded.
#include "database_probe.hpp"
#include "storage/database/cache.hpp"
#include "sync/persist.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lw::storage {
namespace {

constexpr std::int64_t kPage = 4096;

std::vector<MessageRecord> batch(std::int64_t first, std::int64_t count) {
    std::vector<MessageRecord> out;
    for (std::int64_t uid = first; uid < first + count; ++uid) {
        MessageRecord m;
        m.account_id = "acc";
        m.mailbox_id = "acc:INBOX";
        m.uid = uid;
        m.id = message_id_for(m.mailbox_id, uid);
        m.subject = "Re: the quarterly numbers, part " + std::to_string(uid);
        m.from_email = "sender" + std::to_string(uid) + "@example.com";
        m.message_id = "<m" + std::to_string(uid) + "@example.com>";
        m.to_addresses = std::string(120, 'x');
        out.push_back(std::move(m));
    }
    return out;
}

std::int64_t pages_of(const std::filesystem::path& file) {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    return ec ? 0 : std::int64_t(size) / kPage;
}

std::int64_t autocheckpoint(Database& db) {
    return DatabaseProbe::connection(db).query_value<std::int64_t>("PRAGMA wal_autocheckpoint").value().value_or(-1);
}

struct Files {
    test::TempDir dir;
    std::filesystem::path db = dir / "messages.db";
    std::filesystem::path wal = dir / "messages.db-wal";
};

// Enough batches for the log to pass SQLite's 1,000-page threshold several
// times over.
constexpr std::int64_t kBatches = 40;
constexpr std::int64_t kRows = 500;

TEST(DeferredCheckpoints, TheWriterLeavesTheLogToAnotherConnectionUntilUndeferred) {
    Files files;
    DatabaseCache cache;
    auto writer = cache.open(files.db).value();
    ASSERT_EQ(autocheckpoint(writer), 1000);
    ASSERT_TRUE(writer.defer_checkpoints(true).ok());
    EXPECT_EQ(autocheckpoint(writer), 0);
    for (std::int64_t b = 0; b < kBatches; ++b) ASSERT_TRUE(writer.upsert_messages(batch(1 + b * kRows, kRows)).ok());
    // Nothing was copied back: the file holds little more than the schema,
    // the log everything written.
    const std::int64_t file_before = pages_of(files.db);
    EXPECT_LT(file_before, 100);
    EXPECT_GT(pages_of(files.wal), 3000);

    {
        auto other = cache.open(files.db).value();
        auto copied = other.checkpoint();
        ASSERT_TRUE(copied.ok()) << copied.error().full();
        EXPECT_TRUE(*copied);
    }
    EXPECT_GT(pages_of(files.db), file_before + 1000);
    auto fresh = Database::open(files.db).value();
    EXPECT_EQ(fresh.get_mailbox_uids("acc:INBOX").value().size(), std::size_t(kBatches * kRows));

    ASSERT_TRUE(writer.defer_checkpoints(false).ok());
    EXPECT_EQ(autocheckpoint(writer), 1000);
}

TEST(DeferredCheckpoints, UndeferringRestoresTheConnectionsOwnSettingAndIsHarmlessToRepeat) {
    Files files;
    auto db = Database::open(files.db).value();
    ASSERT_TRUE(DatabaseProbe::connection(db).execute_batch("PRAGMA wal_autocheckpoint = 250").ok());
    ASSERT_TRUE(db.defer_checkpoints(true).ok());
    ASSERT_TRUE(db.defer_checkpoints(true).ok());  // the saved setting is still 250, not 0
    EXPECT_EQ(autocheckpoint(db), 0);
    ASSERT_TRUE(db.defer_checkpoints(false).ok());
    EXPECT_EQ(autocheckpoint(db), 250);
    ASSERT_TRUE(db.defer_checkpoints(false).ok());
    EXPECT_EQ(autocheckpoint(db), 250);
}

TEST(DeferredCheckpoints, AConnectionStillDeferringIsNotKeptForTheNextHolder) {
    struct Case {
        const char* name;
        bool undefer;
        std::size_t kept;
    };
    for (const Case& c : {Case{"undeferred", true, 1}, Case{"still deferring", false, 0}}) {
        SCOPED_TRACE(c.name);
        Files files;
        DatabaseCache cache;
        {
            auto db = cache.open(files.db).value();
            ASSERT_TRUE(db.defer_checkpoints(true).ok());
            if (c.undefer) {
                ASSERT_TRUE(db.defer_checkpoints(false).ok());
            }
        }
        EXPECT_EQ(cache.kept(files.db), c.kept);
        auto next = cache.open(files.db).value();
        EXPECT_EQ(autocheckpoint(next), 1000);
    }
}

TEST(BackgroundCheckpoints, CopiesBesideTheWritesKeepTheLogBoundedAndTheWriterGetsItsSettingBack) {
    Files files;
    DatabaseCache cache;
    auto writer = cache.open(files.db).value();
    sync::BackgroundCheckpoints checkpoints(writer, [&] { return cache.open(files.db); });
    EXPECT_EQ(autocheckpoint(writer), 0);
    for (std::int64_t b = 0; b < kBatches; ++b) {
        ASSERT_TRUE(writer.upsert_messages(batch(1 + b * kRows, kRows)).ok());
        checkpoints.batch_stored();
        // As in a sync, the next batch comes a while later; waiting makes
        // each copy finish before it.
        checkpoints.wait_idle();
    }
    EXPECT_GT(pages_of(files.db), 1000);
    // Each copy let the writer start the log over: it never held more than
    // a batch or two.
    EXPECT_LT(pages_of(files.wal), 1000);
    checkpoints.finish();
    checkpoints.wait_idle();
    EXPECT_EQ(autocheckpoint(writer), 1000);
}

}  // namespace
}  // namespace lw::storage
