/*
 * Checks on a real temporary folder that write_atomic replaces a file as a whole by renaming a
 * hidden temporary beside it, and that a failed write leaves what was there.
 */
#include "storage/mod.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace lw::storage {
namespace {

TEST(WriteAtomic, WritesReplacesAndCreatesFolders) {
    test::TempDir dir;
    auto target = dir / "a" / "b" / "mailboxes.json";
    ASSERT_TRUE(write_atomic(target, "first").ok());
    EXPECT_EQ(test::read_file(target), "first");
    ASSERT_TRUE(write_atomic(target, "second, longer").ok());
    EXPECT_EQ(test::read_file(target), "second, longer");
    EXPECT_FALSE(std::filesystem::exists(dir / "a" / "b" / ".mailboxes.json.tmp"));
    // Only the owner may read or write the file (0600), and a folder created on the way is open to
    // the owner alone (0700).
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(dir / "a").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST(WriteAtomic, FailedRenameLeavesOldContentAndNoTemporary) {
    test::TempDir dir;
    // A folder where the file should go: the rename fails.
    std::filesystem::create_directory(dir / "queue.json");
    test::write_file(dir / "queue.json" / "inside", "kept");
    auto result = write_atomic(dir / "queue.json", "new");
    ASSERT_FALSE(result.ok());
    // The message is the system's text for EISDIR: a file cannot be renamed over a folder.
    EXPECT_EQ(result.error().message(), "Is a directory");
    EXPECT_FALSE(std::filesystem::exists(dir / ".queue.json.tmp"));
    EXPECT_EQ(test::read_file(dir / "queue.json" / "inside"), "kept");
}

}  // namespace
}  // namespace lw::storage
