/*
 * Checks reading files whole, replacing them atomically, writing them in place, creating private
 * folders and sweeping up old temporaries, all on a real file system. Each test works in a
 * temporary folder of its own and looks at three things: the content, the permission bits and the
 * exact set of names left behind. The atomic write goes through a rename, so it gives the target a
 * new mode unless told to keep the old one, while the in-place write follows links and leaves the
 * mode alone. Failures are expected to carry the system's own wording.
 */
#include "files.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>

namespace lw::files {
namespace {

// Lists one level only, hidden names included, so a temporary left beside a target shows up as an
// extra entry in the comparison.
std::set<std::string> names(const std::filesystem::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
}

TEST(ReadFile, ReadsWholeFilesAndGivesTheSystemsReason) {
    test::TempDir dir;
    std::string large(200000, 'x');
    // A zero byte far into the file shows that the content is handled as bytes: code that took it
    // for a C string would stop at 150000 of the 200000.
    large[150000] = '\0';
    test::write_file(dir / "large", large);
    auto read = read_file(dir / "large");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, large);

    auto missing = read_file(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST(WriteAtomic, WritesReplacesAndCreatesFolders) {
    test::TempDir dir;
    // Neither "a" nor "b" exists yet, so the first write has to create both.
    auto target = dir / "a" / "b" / "mailboxes.json";
    ASSERT_TRUE(write_atomic(target, "first").ok());
    EXPECT_EQ(test::read_file(target), "first");
    ASSERT_TRUE(write_atomic(target, "second, longer").ok());
    EXPECT_EQ(test::read_file(target), "second, longer");
    // Exactly one name may be left after two writes; a second one would be a temporary that was
    // not renamed or removed.
    EXPECT_EQ(names(dir / "a" / "b"), std::set<std::string>{"mailboxes.json"});
    // New files are 0600 and the folders made for them 0700, so other users can neither read the
    // file nor list the folder.
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(dir / "a").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST(WriteAtomic, FailedRenameLeavesOldContentAndNoTemporary) {
    test::TempDir dir;
    // A folder where the file should go: the rename fails.
    std::filesystem::create_directory(dir / "queue.json");
    // The file inside makes it possible to see that the folder in the way was left untouched.
    test::write_file(dir / "queue.json" / "inside", "kept");
    auto result = write_atomic(dir / "queue.json", "new");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Is a directory");
    EXPECT_EQ(names(dir.path()), std::set<std::string>{"queue.json"});
    EXPECT_EQ(test::read_file(dir / "queue.json" / "inside"), "kept");
}

// Keeps just the nine read, write and execute bits, so modes compare equal whatever the set-id or
// sticky bits are. Links are followed, so the mode is that of the target.
std::filesystem::perms mode_of(const std::filesystem::path& path) {
    return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
}

TEST(WriteAtomic, KeepsTheModeWhenAsked) {
    using std::filesystem::perms;
    test::TempDir dir;
    test::write_file(dir / "book", "old");
    // 0640 differs from the 0600 an atomic write gives by itself, so a kept mode can be told from
    // a new one.
    std::filesystem::permissions(dir / "book", perms::owner_read | perms::owner_write | perms::group_read);
    ASSERT_TRUE(write_atomic(dir / "book", "new", ReplacedMode::Kept).ok());
    EXPECT_EQ(test::read_file(dir / "book"), "new");
    EXPECT_EQ(mode_of(dir / "book"), perms::owner_read | perms::owner_write | perms::group_read);
    // With nothing there to take a mode from, Kept falls back to 0600.
    ASSERT_TRUE(write_atomic(dir / "fresh", "new", ReplacedMode::Kept).ok());
    EXPECT_EQ(mode_of(dir / "fresh"), perms::owner_read | perms::owner_write);
    // Without the third argument the same file goes from 0640 back to 0600.
    ASSERT_TRUE(write_atomic(dir / "book", "newer").ok());
    EXPECT_EQ(mode_of(dir / "book"), perms::owner_read | perms::owner_write);
}

// A file the user chose: created as the umask says, or its content
// replaced where it is, through a link and keeping its mode.
TEST(WriteInPlace, WritesTheChosenFileWhereItIs) {
    using std::filesystem::perms;
    test::TempDir dir;
    // The umask belongs to the whole process, so it is fixed for this one call and put back before
    // the first assertion, which could leave the test early. A mode of 0666 with 022 masked out
    // gives the 0644 expected below.
    const mode_t umask_before = ::umask(022);
    auto made = write_in_place(dir / "new.vcf", "text");
    ::umask(umask_before);
    ASSERT_TRUE(made.ok()) << made.error().full();
    EXPECT_EQ(test::read_file(dir / "new.vcf"), "text");
    EXPECT_EQ(mode_of(dir / "new.vcf"), perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);

    test::write_file(dir / "kept.vcf", "a much longer old content");
    // Group write is a bit that a umask of 022 would remove, so 0660 surviving shows that the file
    // was not created anew.
    std::filesystem::permissions(dir / "kept.vcf", perms::owner_read | perms::owner_write | perms::group_read | perms::group_write);
    std::filesystem::create_directory(dir / "elsewhere");
    std::filesystem::rename(dir / "kept.vcf", dir / "elsewhere" / "kept.vcf");
    // The link's target is relative and is resolved from the folder the link is in, not from the
    // working directory.
    std::filesystem::create_symlink("elsewhere/kept.vcf", dir / "link.vcf");
    ASSERT_TRUE(write_in_place(dir / "link.vcf", "short").ok());
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.vcf"));
    // The old content has 25 bytes and the new one 5, so the file must be cut as well as
    // overwritten, or the old tail would remain.
    EXPECT_EQ(test::read_file(dir / "elsewhere" / "kept.vcf"), "short");
    EXPECT_EQ(mode_of(dir / "elsewhere" / "kept.vcf"),
              perms::owner_read | perms::owner_write | perms::group_read | perms::group_write);
    EXPECT_EQ(names(dir / "elsewhere"), std::set<std::string>{"kept.vcf"});

    // Unlike write_atomic, the in-place write does not create missing folders: it fails and leaves
    // nothing behind.
    auto missing = write_in_place(dir / "no-such-folder" / "book.vcf", "text");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().full(), "No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
}

TEST(PrivateFolder, CreatedFoldersAreOwnerOnly) {
    test::TempDir dir;
    auto folder = dir / "a" / "b" / "larkwhistle";
    ASSERT_TRUE(create_private_folder(folder).ok());
    // Each level that had to be created is checked, since a parent made with wider permissions
    // would be easy to miss when looking at the last folder alone.
    for (auto p : {dir / "a", dir / "a" / "b", folder})
        EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all)
            << p;
    EXPECT_TRUE(create_private_folder(folder).ok());  // existing: no error

    // A regular file standing where a parent folder is needed makes creation fail, and the message
    // names the full path that was asked for.
    test::write_file(dir / "file", "x");
    auto blocked = create_private_folder(dir / "file" / "sub");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().message(), "Could not create " + (dir / "file" / "sub").string() + ": Not a directory");
}

// What a write killed half-way leaves beside its target goes once it is
// old enough to be no write in progress; nothing else in the folder does.
TEST(StaleTemporaries, OnlyOldTemporariesOfAtomicWritesGo) {
    test::TempDir dir;
    // Five minutes is well past the 60 seconds passed to the sweep below, so slow test runs cannot
    // blur old and new.
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
    struct Entry {
        std::string name;
        bool aged;
        bool goes;
    };
    // The names that go have a leading dot, the target's name, another dot and six letters or
    // digits. The aged ones that stay each miss part of that: no leading dot, a four-letter
    // ending, no second dot, or an ending with other characters.
    const Entry entries[] = {
        {".config.toml.Ab12Cd", true, true},
        {".queue.json.zzzzzz", true, true},
        {".config.toml.Xy98Qp", false, false},  // a write still running
        {"config.toml", true, false},
        {".mailboxes.json.lock", true, false},
        {".hidden", true, false},
        {".a.b-c!d", true, false},
    };
    for (const Entry& e : entries) {
        std::ofstream(dir / e.name) << "x";
        if (e.aged) std::filesystem::last_write_time(dir / e.name, old);
    }
    // This folder fits both the name pattern and the age, so it stays only because it is not a
    // file.
    std::filesystem::create_directory(dir / ".folder.abcdef");
    std::filesystem::last_write_time(dir / ".folder.abcdef", old);
    EXPECT_EQ(remove_stale_temporaries(dir.path(), std::chrono::seconds(60)), 2u);
    std::set<std::string> left = {".folder.abcdef"};
    for (const Entry& e : entries)
        if (!e.goes) left.insert(e.name);
    EXPECT_EQ(names(dir.path()), left);
}

}  // namespace
}  // namespace lw::files
