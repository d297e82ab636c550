/*
 * Checks how an attachment's name becomes a file on disk: sanitize_filename turns a raw name into
 * one a folder can hold, and unique_path finds a free variant of a name in a folder. The second
 * function creates an empty file under the path it returns, so the name is taken before any
 * content is written. The cases work on real files in temporary folders, including links and
 * several threads at once.
 */
#include "save.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

namespace lw::mail {
namespace {

namespace fs = std::filesystem;

struct NameCase {
    const char* what;
    std::string name;
    std::string expected;
};

TEST(SanitizeFilename, Names) {
    // The order of the steps shows in the results. Encoded words are decoded first, so a slash
    // hidden as =2F is still replaced. Spaces are trimmed before the reserved names are looked up,
    // so "  nul.log " becomes "_nul.log". The reserved name is the whole part before the first
    // dot: "aux.tar.gz" is caught, "com10.txt" is not.
    const NameCase cases[] = {
        {"plain name", "report.pdf", "report.pdf"},
        {"empty", "", "attachment"},
        {"spaces around full stops", "  ...  ", "attachment"},
        {"only spaces", "   ", "attachment"},
        {"full stops with a space between are a name", ". ..", ". .."},
        {"only full stops", "...", "attachment"},
        {"separators and reserved characters, trimmed", "  a/b:c?.txt  ", "a_b_c_.txt"},
        {"all nine characters", "/\\:*?\"<>|", "_________"},
        {"tab inside", "a\tb.txt", "a_b.txt"},
        {"C1 control", "a\xC2\x85" "b", "a_b"},
        {"DEL", "a\x7F" "b", "a_b"},
        {"reserved device name with extension", "CON.txt", "_CON.txt"},
        {"reserved device name alone", "lpt1", "_lpt1"},
        {"reserved stem before the first dot", "aux.tar.gz", "_aux.tar.gz"},
        {"reserved name after trimming", "  nul.log ", "_nul.log"},
        {"com10 is not reserved", "com10.txt", "com10.txt"},
        {"console is not reserved", "console.log", "console.log"},
        {"encoded word decoded", "=?utf-8?q?caf=C3=A9.txt?=", "café.txt"},
        {"decoded slash replaced", "=?utf-8?q?a=2Fb.txt?=", "a_b.txt"},
        {"no valid encoded word", "x=?y.txt", "x=_y.txt"},
        {"raw bytes that are not UTF-8 are Latin-1", "Gr\xFC\xDF" "e.txt", "Grüße.txt"},
        {"raw Latin-1 beside an encoded word", "\xE9t\xE9 =?utf-8?q?caf=C3=A9?=.txt", "été café.txt"},
        {"raw UTF-8 stays UTF-8", "Gr\xC3\xBC\xC3\x9F" "e.txt", "Grüße.txt"},
        {"a raw C1 byte is a control character", "a\x85" "b", "a_b"},
        {"dot-leading name kept", ".profile", ".profile"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_filename(c.name), c.expected) << c.what;
}

// A folder that already holds the taken names, the name asked for, and the file name expected in
// return.
struct PathCase {
    const char* what;
    std::vector<std::string> taken;
    std::string name;
    std::string expected;
};

TEST(UniquePath, NumberedVariants) {
    // The number starts at 2 and goes in front of the last dot, so "archive.tar.gz" gives
    // "archive.tar-2.gz". A dot at the very start does not begin an extension, and there the
    // number goes to the end.
    const PathCase cases[] = {
        {"free name", {}, "report.pdf", "report.pdf"},
        {"one taken", {"report.pdf"}, "report.pdf", "report-2.pdf"},
        {"two taken", {"a.txt", "a-2.txt"}, "a.txt", "a-3.txt"},
        {"no extension", {"notes"}, "notes", "notes-2"},
        {"leading dot is no extension", {".profile"}, ".profile", ".profile-2"},
        {"last dot splits", {"archive.tar.gz"}, "archive.tar.gz", "archive.tar-2.gz"},
        {"empty extension", {"x."}, "x.", "x-2."},
    };
    for (const auto& c : cases) {
        // A new folder for each row, since files created for one row would count as taken in the
        // next.
        test::TempDir dir;
        for (const auto& name : c.taken) test::write_file(dir / name, "taken");
        auto path = unique_path(dir.path(), c.name);
        ASSERT_TRUE(path.ok()) << c.what << ": " << path.error().full();
        EXPECT_EQ(*path, dir / c.expected) << c.what;
        EXPECT_TRUE(fs::is_regular_file(*path)) << c.what << ": the file is created";
        EXPECT_EQ(fs::file_size(*path), 0u) << c.what;
        // The files that were there must still hold their text: finding a free name may not
        // truncate or replace them.
        for (const auto& name : c.taken) EXPECT_EQ(test::read_file(dir / name), "taken") << c.what;
    }
}

TEST(UniquePath, SymbolicLinksAreNeverFollowed) {
    test::TempDir dir;
    test::TempDir elsewhere;
    // A link to a file that exists and a dangling link: both names count as taken.
    test::write_file(elsewhere / "target", "keep");
    fs::create_symlink(elsewhere / "target", dir / "a.txt");
    // Creating a file through this dangling link would make "missing" in the other folder, so the
    // last check looks there.
    fs::create_symlink(elsewhere / "missing", dir / "a-2.txt");
    auto path = unique_path(dir.path(), "a.txt");
    ASSERT_TRUE(path.ok()) << path.error().full();
    EXPECT_EQ(*path, dir / "a-3.txt");
    EXPECT_EQ(test::read_file(elsewhere / "target"), "keep");
    EXPECT_FALSE(fs::exists(elsewhere / "missing"));
}

TEST(UniquePath, ConcurrentSaversGetDistinctPaths) {
    test::TempDir dir;
    // Declared after the folder, and so destroyed before it. The destructor of a future from
    // std::async waits for its task, so even when an assertion leaves early no thread outlives the
    // folder it works in.
    std::vector<std::future<Result<fs::path>>> savers;
    for (int i = 0; i < 16; ++i)
        savers.push_back(std::async(std::launch::async, [&] { return unique_path(dir.path(), "same.txt"); }));
    std::set<fs::path> paths;
    for (auto& saver : savers) {
        auto path = saver.get();
        ASSERT_TRUE(path.ok()) << path.error().full();
        paths.insert(*path);
    }
    // The set drops duplicates, so 16 entries mean that no path was handed out twice.
    EXPECT_EQ(paths.size(), 16u);
}

TEST(UniquePath, MissingFolderIsAnError) {
    test::TempDir dir;
    auto path = unique_path(dir / "absent", "a.txt");
    ASSERT_FALSE(path.ok());
    EXPECT_NE(path.error().full().find("Could not create"), std::string::npos) << path.error().full();
}

}  // namespace
}  // namespace lw::mail
