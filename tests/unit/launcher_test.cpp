// How the program names itself to the launcher: the desktop file search and
// the launcher entry's object path.
#include "desktop/launcher.hpp"
#include "log_recorder.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>

namespace lw::desktop {
namespace {

using ::testing::ElementsAre;

// The hash starts at 5381 and for each byte multiplies by 33 and adds the byte: "abc" gives
// 177670, then 5863208, then 193485963. The empty text leaves the start value.
TEST(Launcher, ObjectPathNumberIsGLibsStringHash) {
    EXPECT_EQ(launcher_hash("abc"), 193485963u);
    // Signed bytes: a byte of 0x80 or above counts negative, as in GLib.
    for (const char* text : {"application://Larkwhistle.desktop", "application://Lärkwhistle.desktop", "\xff\x80", ""})
        EXPECT_EQ(launcher_hash(text), g_str_hash(text)) << text;
    EXPECT_EQ(launcher_object_path("abc"), "/com/canonical/unity/launcherentry/193485963");
}

TEST(Launcher, SearchFolders) {
    struct Case {
        std::optional<std::string> xdg_data_dirs;
        std::vector<std::string> dirs;
    };
    // A variable that is unset, empty or not UTF-8 gives the two default folders after the user's
    // own. Empty entries between colons are dropped, so "::/opt/share" adds one folder.
    const Case cases[] = {
        {std::nullopt, {"/home/u/.local/share", "/usr/local/share", "/usr/share"}},
        {"", {"/home/u/.local/share", "/usr/local/share", "/usr/share"}},
        {"::/opt/share", {"/home/u/.local/share", "/opt/share"}},
        {"/a:/b:", {"/home/u/.local/share", "/a", "/b"}},
        {"/\xff", {"/home/u/.local/share", "/usr/local/share", "/usr/share"}},
    };
    for (const auto& c : cases) {
        auto search = desktop_file_search("/home/u/.local/share", "larkwhistle", c.xdg_data_dirs);
        EXPECT_EQ(search.data_dirs, c.dirs) << c.xdg_data_dirs.value_or("(unset)");
        EXPECT_THAT(search.candidates, ElementsAre("Larkwhistle.desktop", "larkwhistle.desktop"));
    }
    // With no user folder and no program name, neither leaves an empty entry behind: one candidate
    // and one folder remain.
    EXPECT_THAT(desktop_file_search(std::nullopt, std::nullopt, "/x").candidates, ElementsAre("Larkwhistle.desktop"));
    EXPECT_THAT(desktop_file_search(std::nullopt, std::nullopt, "/x").data_dirs, ElementsAre("/x"));
}

TEST(Launcher, TheFirstFolderWithACandidateWins) {
    test::TempDir home;
    auto search = desktop_file_search((home / "user").string(), "larkwhistle",
                                      (home / "one").string() + ":" + (home / "two").string());
    {
        // None of the folders exists yet, so the answer falls back to the first candidate and the
        // log says so. The braces end this recorder before the second one starts.
        test::LogRecorder log;
        EXPECT_EQ(find_desktop_file_id(search), "Larkwhistle.desktop");
        EXPECT_THAT(log.messages(), ElementsAre("No installed desktop file found; the launcher badge will name "
                                                "Larkwhistle.desktop and may go unread"));
    }
    // A folder of that name is no desktop file.
    std::filesystem::create_directories(home / "user" / "applications" / "Larkwhistle.desktop");
    // Folder order counts before candidate order: "one" is searched before "two", so its
    // lower-case file beats the preferred spelling in "two".
    test::write_file(home / "two" / "applications" / "Larkwhistle.desktop", "[Desktop Entry]\n");
    test::write_file(home / "one" / "applications" / "larkwhistle.desktop", "[Desktop Entry]\n");
    test::LogRecorder log;
    EXPECT_EQ(find_desktop_file_id(search), "larkwhistle.desktop");
    EXPECT_THAT(log.messages(), ElementsAre("Launcher badge will name larkwhistle.desktop"));
    // Links are followed.
    std::filesystem::create_symlink(home / "two" / "applications" / "Larkwhistle.desktop",
                                    home / "one" / "applications" / "Larkwhistle.desktop");
    // Both spellings are now in "one", and within a folder the earlier candidate wins.
    EXPECT_EQ(find_desktop_file_id(search), "Larkwhistle.desktop");
}

TEST(Launcher, EntryNameDropsEveryDesktopEnding) {
    EXPECT_EQ(desktop_entry_name("Larkwhistle.desktop"), "Larkwhistle");
    // Taking off a single ending would leave Larkwhistle.desktop here.
    EXPECT_EQ(desktop_entry_name("Larkwhistle.desktop.desktop"), "Larkwhistle");
    EXPECT_EQ(desktop_entry_name("Larkwhistle"), "Larkwhistle");
}

}  // namespace
}  // namespace lw::desktop
