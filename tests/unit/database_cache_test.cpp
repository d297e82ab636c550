// Opened account databases kept between operations: handed out again only to
// one holder at a time, only while the file at the path is the one they
// opened, and closed when the account goes.
#include "database_probe.hpp"
#include "storage/database/cache.hpp"
#include "storage/mod.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lw::storage {
namespace {

// The raw SQLite handle serves as the connection's identity: two equal pointers, while the
// connection is open, mean the same connection was handed out again.
sqlite3* handle(Database& db) { return DatabaseProbe::connection(db).handle(); }

// The id is derived from mailbox and uid, so a different uid gives a separate row and the same uid
// writes over the earlier one.
MessageRecord message(std::int64_t uid) {
    MessageRecord m;
    m.account_id = "acc";
    m.mailbox_id = "acc:INBOX";
    m.uid = uid;
    m.id = message_id_for(m.mailbox_id, uid);
    return m;
}

TEST(DatabaseCache, ADroppedConnectionServesTheNextHolder) {
    test::TempDir dir;
    DatabaseCache cache;
    auto path = dir / "messages.db";
    sqlite3* first = nullptr;
    {
        // The connection goes back to the cache when db is destroyed at the end of this block.
        // While it is held it does not count as kept, hence the 0 below.
        auto db = cache.open(path);
        ASSERT_TRUE(db.ok()) << db.error().full();
        first = handle(*db);
        ASSERT_TRUE(db->upsert_message(message(1)).ok());
        EXPECT_EQ(cache.kept(path), 0u);
    }
    EXPECT_EQ(cache.kept(path), 1u);
    auto again = cache.open(path);
    ASSERT_TRUE(again.ok()) << again.error().full();
    EXPECT_EQ(handle(*again), first);
    EXPECT_EQ(cache.kept(path), 0u);
    EXPECT_TRUE(again->get_message(message_id_for("acc:INBOX", 1)).value().has_value());
}

TEST(DatabaseCache, HoldersAtOnceGetConnectionsOfTheirOwnAndOnlySomeAreKept) {
    test::TempDir dir;
    DatabaseCache cache;
    auto path = dir / "messages.db";
    {
        std::vector<CachedDatabase> held;
        // All are held at the same time, so none can be served from the cache and each must be a
        // connection of its own. When the vector goes, the cache keeps up to its limit and the two
        // extra ones are closed.
        for (std::size_t i = 0; i < DatabaseCache::kKeptPerFile + 2; ++i) held.push_back(cache.open(path).value());
        for (std::size_t i = 0; i < held.size(); ++i)
            for (std::size_t j = i + 1; j < held.size(); ++j) EXPECT_NE(handle(held[i]), handle(held[j]));
    }
    EXPECT_EQ(cache.kept(path), DatabaseCache::kKeptPerFile);
}

TEST(DatabaseCache, AConnectionLeftInATransactionOrMovedAwayFromIsNotKept) {
    test::TempDir dir;
    DatabaseCache cache;
    auto path = dir / "messages.db";
    {
        auto db = cache.open(path).value();
        // Leaves a transaction open on purpose. Were this connection kept, the next holder's
        // writes would land in a transaction it never began.
        ASSERT_TRUE(DatabaseProbe::connection(db).execute_batch("BEGIN").ok());
    }
    EXPECT_EQ(cache.kept(path), 0u);
    {
        auto db = cache.open(path).value();
        // Moving into a plain Database takes the connection out of the cached holder, which then
        // has nothing to give back; taken closes it itself.
        Database taken = std::move(db);
        EXPECT_TRUE(taken.get_all_messages().ok());
    }
    EXPECT_EQ(cache.kept(path), 0u);
}

TEST(DatabaseCache, AFileRemovedOrReplacedSinceGetsANewConnection) {
    test::TempDir dir;
    DatabaseCache cache;
    auto path = dir / "messages.db";
    // The holder is a temporary that dies at the end of this statement, so its connection is
    // already kept on the next line.
    ASSERT_TRUE(cache.open(path).value().upsert_message(message(1)).ok());
    ASSERT_EQ(cache.kept(path), 1u);

    // The account removed and added again: a new, empty file at the path.
    for (const char* name : {"messages.db", "messages.db-wal", "messages.db-shm"}) std::filesystem::remove(dir / name);
    {
        auto fresh = cache.open(path);
        ASSERT_TRUE(fresh.ok()) << fresh.error().full();
        // The kept connection still points at the deleted file, which lives on while it is open.
        // Handing it out would show message 1 and send new rows to a file without a name.
        EXPECT_TRUE(fresh->get_all_messages().value().empty()) << "the removed file's rows must not show";
        ASSERT_TRUE(fresh->upsert_message(message(2)).ok());
    }
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(cache.kept(path), 1u) << "the connection to the removed file is closed";

    // A copy renamed over the file.
    {
        auto other = Database::open(dir / "copy.db").value();
        ASSERT_TRUE(other.upsert_message(message(3)).ok());
        // The block ends right after this, and closing the last connection folds the write-ahead
        // log into copy.db. The rename can then move that one file and lose nothing.
        ASSERT_TRUE(other.vacuum().ok());
    }
    std::filesystem::rename(dir / "copy.db", path);
    // The log files left at the path belong to the replaced database and must not be paired with
    // the new one.
    std::filesystem::remove(dir / "messages.db-wal");
    std::filesystem::remove(dir / "messages.db-shm");
    // A file exists at the path before and after the swap, so a check for existence is not enough:
    // the cache has to notice that it is a different file. Only message 3, from the copy, may
    // show.
    auto replaced = cache.open(path).value();
    auto rows = replaced.get_all_messages().value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].uid, 3);
}

TEST(DatabaseCache, ForgettingClosesKeptConnectionsAndOnesHeldAreClosedWhenDropped) {
    test::TempDir dir;
    DatabaseCache cache;
    auto path = dir / "messages.db";
    { auto kept = cache.open(path).value(); }
    // Takes the one kept connection, so the holder opened next needs a second one. That leaves one
    // held and one kept when forget is called.
    auto held = cache.open(path).value();
    { auto other = cache.open(path).value(); }
    ASSERT_EQ(cache.kept(path), 1u);
    // Closes the kept connection at once and also affects the one still held: when that is dropped
    // below, it is closed and not kept.
    cache.forget(path);
    EXPECT_EQ(cache.kept(path), 0u);
    { auto dropped = std::move(held); }
    EXPECT_EQ(cache.kept(path), 0u);
    // The path can be used again afterwards.
    { auto again = cache.open(path).value(); }
    EXPECT_EQ(cache.kept(path), 1u);
}

TEST(DatabaseCache, ManyThreadsTakingAndDroppingEachWriteTheirRows) {
    test::TempDir dir;
    DatabaseCache cache;
    auto path = dir / "messages.db";
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Declared inside the loop, so each round takes a connection and gives it back.
                // The uids do not overlap: thread 0 writes 1 to 40, thread 1 writes 41 to 80, up
                // to 320. Failures are counted, as a fatal assertion here would only leave the
                // lambda.
                auto db = cache.open(path);
                if (!db.ok() || !db->upsert_message(message(t * kEach + i + 1)).ok()) failures.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(cache.open(path).value().get_all_messages().value().size(), std::size_t(kThreads * kEach));
    // How many were in use at once depends on scheduling, so only the upper limit is certain.
    EXPECT_LE(cache.kept(path), DatabaseCache::kKeptPerFile);
}

TEST(DatabaseCache, AnAccountRemovedFromTheMapHasItsConnectionsClosed) {
    test::TempDir dir;
    StorageManager storage(dir / "config", dir / "data", *config::ConfigManager::open(dir / "config"));
    storage.insert_folder("acc-1", "acc-1");
    // Opening a database does not create its folder, so the account's folder has to be there
    // first.
    std::filesystem::create_directories(dir / "data" / "accounts" / "acc-1");
    auto path = storage.database_path("acc-1");
    sqlite3* first = nullptr;
    {
        auto db = storage.open_database("acc-1");
        ASSERT_TRUE(db.ok()) << db.error().full();
        first = handle(*db);
    }
    {
        auto again = storage.open_database("acc-1").value();
        EXPECT_EQ(handle(again), first);
    }
    // SQLite removes the write-ahead log when the file's last connection closes.
    auto wal = dir / "data" / "accounts" / "acc-1" / "messages.db-wal";
    // The log file works as a sign from outside of whether a connection is open, without asking
    // the cache.
    EXPECT_TRUE(std::filesystem::exists(wal)) << "the kept connection is still open";

    storage.remove_folder("acc-1");
    EXPECT_FALSE(std::filesystem::exists(wal)) << "removing the account closes its connections";
    std::filesystem::remove_all(dir / "data" / "accounts" / "acc-1");
    // Once the account is out of the map, opening fails by name before any file could be made for
    // it.
    auto gone = storage.open_database("acc-1");
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().full(), "Unknown account: acc-1");
}

}  // namespace
}  // namespace lw::storage
