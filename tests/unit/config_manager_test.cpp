/*
 * Exercises ConfigManager against real files in temporary folders: opening, saving, account files,
 * the setters for single settings, and several managers or processes working on one file. The
 * usual path is to change a manager, save, and open a second manager on the same folder, so that
 * checks see what reached the disk and not just memory. Saving merges: top-level keys changed in
 * memory win, the others are taken from the file as it is now. Folder listings show that lock
 * files stay and no temporary files are left behind.
 */
#include "base/guarded.hpp"
#include "storage/config/manager.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <set>

namespace lw::storage::config {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Throws on failure because googletest's ASSERT macros cannot be used in a function that returns a
// value. Tests that expect a failed open call ConfigManager::open directly.
ConfigManager open_ok(const fs::path& folder) {
    auto manager = ConfigManager::open(folder);
    if (!manager.ok()) throw Failure(manager.error());
    return std::move(manager).value();
}

// Everything but the id is fixed, so a loaded account can be compared with a freshly built one.
AccountConfig sample_account(const std::string& id) {
    AccountConfig account;
    account.id = id;
    account.name = "Work";
    account.email = "me@example.org";
    account.protocol = "imap";
    account.incoming = {"imap.example.org", 993, "tls", "password", std::nullopt};
    account.outgoing = {"smtp.example.org", 465, "tls", "password", std::nullopt};
    return account;
}

// The names in a folder.
std::set<std::string> entries(const fs::path& folder) {
    // A set, since directory iteration has no defined order. Dotfiles are listed too, which is how
    // the lock files and any leftovers become visible.
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
}

// Visits share one time unless a test gives another, so they differ by URL alone.
LinkVisit visit(const std::string& url, const std::string& at = "2026-01-01T00:00:00+00:00") {
    return {url, std::nullopt, std::nullopt, at};
}

TEST(ConfigManager, FirstStartTakesDefaultsAndWritesNothing) {
    test::TempDir dir;
    ConfigManager manager = open_ok(dir.path());
    EXPECT_EQ(manager.config_path(), dir / "config.toml");
    EXPECT_EQ(manager.config, AppConfig{});
    // Opening must not create the file; only a save does.
    EXPECT_FALSE(fs::exists(dir / "config.toml"));

    // An empty file is the same configuration; so is a missing folder.
    test::write_file(dir / "config.toml", "");
    EXPECT_EQ(open_ok(dir.path()).config, AppConfig{});
    // The folder need not exist either: this path was never created, and opening it still gives
    // defaults.
    EXPECT_EQ(open_ok(dir / "not-yet").config, AppConfig{});
}

// Falling back to defaults here would let the next save wipe out a file the user could still
// repair, so opening has to fail instead. The out-of-range number, 4294967296, is 2^32, one more
// than an unsigned 32-bit value can hold.
TEST(ConfigManager, UnreadableOrMalformedFileStopsStartAndStaysAsItWas) {
    // Each error names the file, and where the reader can say so, the line.
    const std::pair<std::string, std::string> cases[] = {
        {"accounts = [\"a\"\n", "at line 1 column 17"},             // syntax error
        {"auto_reply_interval_days = 4294967296\n", "line 1"},      // out of range
        {"[ui]\ntheme = 3\n", "line 2"},                            // wrong type
        {"[[labels]]\nid = \"x\"\n", ""},                           // missing field
        {"accounts = [\"caf\xe9\"]\n", "line 1"},                   // not UTF-8
    };
    for (const auto& [bytes, where] : cases) {
        test::TempDir dir;
        test::write_file(dir / "config.toml", bytes);
        const size_t checksum = std::hash<std::string>{}(test::read_file(dir / "config.toml"));
        auto manager = ConfigManager::open(dir.path());
        ASSERT_FALSE(manager.ok()) << bytes;
        EXPECT_THAT(manager.error().full(), ::testing::StartsWith("Could not read " + (dir / "config.toml").string() + ": "));
        // The missing-field case has an empty `where`, which matches every message; for it only
        // the file name in the prefix is checked.
        EXPECT_THAT(manager.error().full(), ::testing::HasSubstr(where));
        EXPECT_EQ(std::hash<std::string>{}(test::read_file(dir / "config.toml")), checksum) << bytes;
        // Exactly one entry means that a failed open left neither a lock file nor a backup next to
        // the config.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << bytes;
    }

    test::TempDir dir;
    // A folder under the file's name exists but cannot be read as a file, so it must not be
    // mistaken for a first start.
    fs::create_directory(dir / "config.toml");
    auto folder_in_place = ConfigManager::open(dir.path());
    ASSERT_FALSE(folder_in_place.ok());
    EXPECT_EQ(folder_in_place.error().full(), "Could not read " + (dir / "config.toml").string() + ": Is a directory");
}

TEST(ConfigManager, OnlyAMissingFileIsAFirstStart) {
    // A file whose metadata cannot be read may still exist; defaults would
    // replace it at the next save.
    test::TempDir dir;
    // The link points to itself, so looking it up fails with a loop error and not with "no such
    // file". Only the latter may lead to defaults.
    fs::create_symlink("config.toml", dir / "config.toml");
    auto manager = ConfigManager::open(dir.path());
    ASSERT_FALSE(manager.ok());
    EXPECT_EQ(manager.error().full(),
              "Could not read " + (dir / "config.toml").string() + ": Too many levels of symbolic links");
}

TEST(ConfigManager, SaveReplacesTheFileWholeAndDropsUnknownKeys) {
    test::TempDir dir;
    test::write_file(dir / "config.toml", "# mine\ntheme = \"dark\"\nfuture = 1\n[ui]\ntheme = \"light\"\n");
    ConfigManager manager = open_ok(dir.path());
    // Only the theme under `[ui]` counts; the top-level `theme` is an unknown key and does not
    // leak into it.
    EXPECT_EQ(manager.config.ui.theme, "light");
    // A hard link keeps the old file: a write in place would change it too.
    fs::create_hard_link(dir / "config.toml", dir / "old.toml");

    manager.config.accounts.push_back("acc-1");
    ASSERT_TRUE(manager.save().ok());
    std::string text = test::read_file(dir / "config.toml");
    // The new key comes first although the old file began with a comment and other keys: the file
    // is generated afresh from the config, so comments and unknown keys do not survive.
    EXPECT_THAT(text, ::testing::StartsWith("accounts = [\"acc-1\"]\n"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("future")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("# mine")));
    // layout_mode was not in the input; the default is written out next to the value that was set.
    EXPECT_THAT(text, HasSubstr("[ui]\nlayout_mode = \"modern\"\ntheme = \"light\"\n"));
    // The old content is still there under the second name, so the save put a new file in place
    // and did not write into the existing one.
    EXPECT_EQ(test::read_file(dir / "old.toml"), "# mine\ntheme = \"dark\"\nfuture = 1\n[ui]\ntheme = \"light\"\n");
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{".config.toml.lock", "config.toml", "old.toml"}));
    EXPECT_EQ(open_ok(dir.path()).config, manager.config);
}

TEST(ConfigManager, FailedSaveKeepsTheChangeForTheNextSave) {
    test::TempDir dir;
    ConfigManager manager = open_ok(dir.path());
    // Made after opening, so the open succeeds and only the save runs into the folder.
    fs::create_directory(dir / "config.toml");
    manager.config.attachment_folder = "/home/me/Attachments";
    auto failed = manager.save();
    ASSERT_FALSE(failed.ok());
    // The message says "read" because a save first reads the current file to merge with it, and
    // that step already fails.
    EXPECT_EQ(failed.error().full(), "Could not read " + (dir / "config.toml").string() + ": Is a directory");
    EXPECT_EQ(manager.config.attachment_folder, "/home/me/Attachments");

    // Removes an empty folder only, so it also relies on the failed save having put nothing
    // inside.
    fs::remove(dir / "config.toml");
    ASSERT_TRUE(manager.save().ok());
    EXPECT_EQ(open_ok(dir.path()).config.attachment_folder, "/home/me/Attachments");
}

TEST(ConfigManager, SaveAccountRecordsNewIdsOnce) {
    test::TempDir dir;
    // Neither this folder nor the account folder exists yet; saving the account has to create
    // both.
    ConfigManager manager = open_ok(dir / "config");
    const fs::path folder = dir / "data" / "accounts" / "work";

    ASSERT_TRUE(manager.save_account(folder, sample_account("acc-1")).ok());
    EXPECT_EQ(manager.config.accounts, std::vector<std::string>{"acc-1"});
    auto loaded = ConfigManager::load_account(folder);
    ASSERT_TRUE(loaded.ok()) << loaded.error().full();
    EXPECT_EQ(*loaded, sample_account("acc-1"));
    // A fresh manager finds the id, so save_account wrote config.toml as well and no separate
    // save() was needed.
    EXPECT_EQ(open_ok(dir / "config").config.accounts, std::vector<std::string>{"acc-1"});

    // A known id rewrites only account.toml.
    fs::remove(dir / "config" / "config.toml");
    AccountConfig renamed = sample_account("acc-1");
    renamed.name = "Renamed";
    ASSERT_TRUE(manager.save_account(folder, renamed).ok());
    // config.toml was removed above to make a write visible: had the known id caused another save,
    // the file would be back.
    EXPECT_FALSE(fs::exists(dir / "config" / "config.toml"));
    EXPECT_EQ(ConfigManager::load_account(folder)->name, "Renamed");
    EXPECT_EQ(entries(folder), (std::set<std::string>{".account.toml.lock", "account.toml"}));

    // Ids compare exactly.
    ASSERT_TRUE(manager.save_account(dir / "data" / "accounts" / "other", sample_account("ACC-1")).ok());
    // "acc-1" and "ACC-1" differ in case only and count as two accounts, listed in the order they
    // were saved.
    EXPECT_EQ(manager.config.accounts, (std::vector<std::string>{"acc-1", "ACC-1"}));
}

TEST(ConfigManager, SaveAccountErrors) {
    test::TempDir dir;
    ConfigManager manager = open_ok(dir / "config");
    // The account folder cannot be made: nothing is written, no id recorded.
    test::write_file(dir / "file", "x");
    // "file" is a regular file, so no folder can be made below it. The account is written before
    // its id is recorded; the other order would leave an id without an account.
    auto no_folder = manager.save_account(dir / "file" / "acc", sample_account("acc-1"));
    EXPECT_FALSE(no_folder.ok());
    EXPECT_TRUE(manager.config.accounts.empty());

    // account.toml written, config.toml not: the id stays in memory for the next save.
    fs::create_directories(dir / "config" / "config.toml");
    // The second step fails this time, because config.toml is a folder. The account file is
    // already written by then and is not rolled back.
    auto no_config = manager.save_account(dir / "acc", sample_account("acc-1"));
    EXPECT_FALSE(no_config.ok());
    EXPECT_TRUE(fs::exists(dir / "acc" / "account.toml"));
    EXPECT_EQ(manager.config.accounts, std::vector<std::string>{"acc-1"});
}

TEST(ConfigManager, LoadAccountFailsWithoutCreatingAnything) {
    test::TempDir dir;
    // Unlike the main config, a missing account file is an error and never yields defaults.
    auto missing = ConfigManager::load_account(dir / "acc");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().full(),
              "Could not read " + (dir / "acc" / "account.toml").string() + ": No such file or directory");
    EXPECT_FALSE(fs::exists(dir / "acc"));

    test::write_file(dir / "acc" / "account.toml", "id = \"a\"\n");
    auto broken = ConfigManager::load_account(dir / "acc");
    ASSERT_FALSE(broken.ok());
    EXPECT_THAT(broken.error().full(), HasSubstr("missing field `name`"));
    // The file that could not be parsed keeps its content, so it can still be corrected by hand.
    EXPECT_EQ(test::read_file(dir / "acc" / "account.toml"), "id = \"a\"\n");
}

TEST(ConfigManager, MessageLabelsAndPersonalities) {
    test::TempDir dir;
    ConfigManager manager = open_ok(dir.path());
    const std::string id = "acc:INBOX:7";
    using Labels = std::map<std::string, std::vector<std::string>>;
    struct Case {
        std::optional<std::string> label;
        Labels expected;
    };
    // Set in memory only. The first case then shows that setting a label replaces the whole list
    // for that message and does not append to it.
    manager.config.message_labels[id] = {"label-1", "label-2"};
    // The order matters, as each case starts from what the one before it left. The nullopt case
    // follows a removal on purpose, to run with nothing to remove.
    const Case cases[] = {
        {"label-3", {{id, {"label-3"}}}},          // a list of two becomes a list of one
        {" label-4 ", {{id, {" label-4 "}}}},      // stored untrimmed
        {"   ", {}},                               // blank removes
        {std::nullopt, {}},                        // absent removes, even when nothing is there
        {"label-5", {{id, {"label-5"}}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        // With the file gone, a label found by the reopened manager below can only come from this
        // call's own save.
        fs::remove(dir / "config.toml");
        ASSERT_TRUE(manager.set_message_label(id, c.label).ok());
        EXPECT_EQ(manager.config.message_labels, c.expected) << c.label.value_or("(none)");
        // Saved in every case, even when nothing changed.
        EXPECT_EQ(open_ok(dir.path()).config.message_labels, c.expected);
    }

    // Same rules as for labels: the value is stored with its spaces, and one made of nothing but
    // whitespace removes the entry.
    ASSERT_TRUE(manager.set_message_personality(id, " formal ").ok());
    EXPECT_EQ(open_ok(dir.path()).config.message_personalities.at(id), " formal ");
    ASSERT_TRUE(manager.set_message_personality(id, "\t\n").ok());
    EXPECT_TRUE(open_ok(dir.path()).config.message_personalities.empty());
}

TEST(ConfigManager, AttachmentFolderAndSavedSearches) {
    test::TempDir dir;
    ConfigManager manager = open_ok(dir.path());
    struct Case {
        std::optional<std::string> folder;
        std::optional<std::string> stored;
    };
    // Blank and absent both clear the folder, while other text is kept with its spaces. Real
    // folders alternate with clearing values so that each clear has something to undo.
    const Case cases[] = {
        {" /media/usb ", " /media/usb "},
        {"  ", std::nullopt},
        {"/home/me", "/home/me"},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(manager.set_attachment_folder(c.folder).ok());
        EXPECT_EQ(open_ok(dir.path()).config.attachment_folder, c.stored);
    }

    // Listed with s2 before s1 to show that the order given is kept and not sorted by id.
    std::vector<SavedSearchRecord> searches{{"s2", "Second", "b", nullptr}, {"s1", "First", "a", nullptr}};
    ASSERT_TRUE(manager.set_saved_searches(searches).ok());
    EXPECT_EQ(open_ok(dir.path()).config.saved_searches, searches);
}

TEST(ConfigManager, LinkHistoryKeepsTheNewest500OncePerUrl) {
    test::TempDir dir;
    ConfigManager manager = open_ok(dir.path());
    // Captures by reference, so each call lists the history as it stands at that moment, oldest
    // first.
    auto urls = [&] {
        std::vector<std::string> out;
        for (const auto& v : manager.config.link_history) out.push_back(v.url);
        return out;
    };

    ASSERT_TRUE(manager.record_link_visit(visit("https://a/")).ok());
    ASSERT_TRUE(manager.record_link_visit(visit("https://b/")).ok());
    ASSERT_TRUE(manager.record_link_visit(visit("https://A/")).ok());
    LinkVisit again{"https://a/", "acc:INBOX:1", "Hello", "2026-02-02T00:00:00+00:00"};
    ASSERT_TRUE(manager.record_link_visit(again).ok());
    EXPECT_EQ(urls(), (std::vector<std::string>{"https://b/", "https://A/", "https://a/"}));
    EXPECT_EQ(manager.config.link_history.back(), again);

    manager.config.link_history.clear();
    // Fills the list to its limit directly, which avoids 500 saves. One new visit makes 501, so
    // x/0 drops out and x/1 becomes the oldest.
    for (int i = 0; i < 500; ++i) manager.config.link_history.push_back(visit("https://x/" + std::to_string(i)));
    ASSERT_TRUE(manager.record_link_visit(visit("https://new/")).ok());
    ASSERT_EQ(manager.config.link_history.size(), 500u);
    EXPECT_EQ(manager.config.link_history.front().url, "https://x/1");
    EXPECT_EQ(manager.config.link_history.back().url, "https://new/");

    // A repeated URL has to be removed before the list is cut. Then 500 - 1 + 1 stays at 500 and
    // x/1 remains; cutting first would have lost x/1 for nothing.
    ASSERT_TRUE(manager.record_link_visit(visit("https://x/250")).ok());
    ASSERT_EQ(manager.config.link_history.size(), 500u);
    EXPECT_EQ(manager.config.link_history.front().url, "https://x/1");
    EXPECT_EQ(manager.config.link_history.back().url, "https://x/250");

    // A longer list on disk is read whole and cut at the next visit.
    for (int i = 0; i < 100; ++i) manager.config.link_history.push_back(visit("https://y/" + std::to_string(i)));
    ASSERT_TRUE(manager.save().ok());
    ConfigManager reopened = open_ok(dir.path());
    EXPECT_EQ(reopened.config.link_history.size(), 600u);
    ASSERT_TRUE(reopened.record_link_visit(visit("https://z/")).ok());
    ASSERT_EQ(reopened.config.link_history.size(), 500u);
    // The new visit makes 601, so the 101 oldest go, indexes 0 to 100, and the former index 101 is
    // now at the front.
    EXPECT_EQ(reopened.config.link_history.front().url, manager.config.link_history[101].url);
    EXPECT_EQ(open_ok(dir.path()).config.link_history.size(), 500u);
}

// The key is the filter id unchanged, a 0x01 byte, then the sender trimmed and in lower case. Both
// halves may be empty; the separator is there regardless.
TEST(ConfigManager, AutoReplyKeyBytes) {
    struct Case {
        std::string filter_id;
        std::string sender;
        std::string key;
    };
    // Trimming and lower-casing go beyond ASCII: the second sender is wrapped in a no-break space,
    // an ideographic space and a paragraph separator, and É becomes é. "\x01" and "bob" are
    // separate literals because a hex escape takes in every hex digit that follows, and `b` is
    // one.
    const Case cases[] = {
        {"Filter-A", "  Bob@Example.ORG \t", std::string("Filter-A\x01") + "bob@example.org"},
        {"f", "\u00a0\u3000ÉLODIE@exemple.fr\u2029", std::string("f\x01") + "élodie@exemple.fr"},
        {"f", "", std::string("f\x01")},
        {"", "x@y", std::string("\x01x@y")},
    };
    for (const auto& c : cases) EXPECT_EQ(ConfigManager::auto_reply_key(c.filter_id, c.sender), c.key) << c.sender;

    test::TempDir dir;
    ConfigManager manager = open_ok(dir.path());
    manager.config.auto_reply_history[cases[0].key] = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(manager.save().ok());
    // The separator is a control character, which TOML does not allow raw in a key, so it is
    // written as an escape inside a quoted key. Reading must turn it back into the same byte for
    // lookups to succeed.
    EXPECT_THAT(test::read_file(dir / "config.toml"),
                HasSubstr("[auto_reply_history]\n\"Filter-A\\u0001bob@example.org\" = "));
    EXPECT_EQ(open_ok(dir.path()).config.auto_reply_history.count(cases[0].key), 1u);
}

TEST(ConfigManager, LivesBehindTheConfigurationLock) {
    test::TempDir dir;
    // The guard takes the manager over, and it is reached only through the lock. The inner block
    // ends the lock's lifetime before the file is opened again.
    Guarded<ConfigManager> guarded(open_ok(dir.path()));
    {
        auto locked = guarded.lock();
        ASSERT_TRUE(locked.ok());
        ASSERT_TRUE((*locked)->set_message_personality("m", "friendly").ok());
    }
    EXPECT_EQ(open_ok(dir.path()).config.message_personalities.at("m"), "friendly");
}


// Runs `work(k)` in `count` processes that start together; true when every
// one of them returned true.
bool in_processes(int count, const std::function<bool(int)>& work) {
    // The pipe serves as a starting gate: children block on reading it, and nothing is ever
    // written, so they go on when its last write end is closed.
    int go[2];
    if (::pipe(go) != 0) return false;
    std::vector<pid_t> children;
    for (int k = 0; k < count; ++k) {
        pid_t pid = ::fork();
        // The child closes its own copy of the write end first; while any copy is open, no reader
        // sees end-of-file. It leaves through _exit so that it does not run the parent's exit
        // handlers or continue into the remaining tests.
        if (pid == 0) {
            ::close(go[1]);
            char c;
            // End-of-file returns 0 and ends the loop. Only an interrupted read is tried again.
            while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(work(k) ? 0 : 1);
        }
        // After a failed fork the children already started are still released and waited for; the
        // count check further down then makes the result false.
        if (pid < 0) break;
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // every child goes on at once
    bool all = children.size() == size_t(count);
    for (pid_t pid : children) {
        int status = 0;
        // waitpid stands first and `all` last, so every child is reaped even after one has failed.
        // A child killed by a signal counts as failed, too.
        all = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && all;
    }
    return all;
}

TEST(ConfigManager, ProcessesSavingAtOnceLoseNoChange) {
    test::TempDir dir;
    const fs::path account_folder = dir / "data" / "work";
    {
        // The block destroys this manager before the fork, so each process opens its own from the
        // file.
        ConfigManager first = open_ok(dir / "config");
        ASSERT_TRUE(first.save_account(account_folder, sample_account("acc-1")).ok());
    }
    constexpr int kChanges = 50;
    // Each process makes its changes through every way there is: a change
    // applied to the file as it is, a change of its own top-level key made
    // in memory and saved, and a change of the shared account.toml.
    bool clean = in_processes(2, [&](int k) {
        auto opened = ConfigManager::open(dir / "config");
        // Failures are returned and not asserted: an assertion that fails in a child is not
        // counted in the parent, which sees only the exit status.
        if (!opened.ok()) return false;
        ConfigManager& manager = *opened;
        for (int i = 0; i < kChanges; ++i) {
            const std::string key = fmt::format("p{}-{}", k, i);
            if (!manager.set_message_label(key, "label-" + key).ok()) return false;
            // A top-level key changed in memory replaces the file's value as a whole, so two
            // processes editing the same map this way would overwrite each other. Each therefore
            // gets a map of its own, whereas set_message_label can share one because it applies
            // its change to the current file.
            auto& own = k == 0 ? manager.config.auto_reply_history : manager.config.unsubscribed_lists;
            own[key] = "2026-01-01T00:00:00+00:00";
            if (!manager.save().ok()) return false;
            // The change is passed in as a function so that it runs on the account as read from
            // the file at that time. Loading, changing and saving in separate steps could drop the
            // other process's folder.
            auto account = ConfigManager::update_account(account_folder, [&](AccountConfig& a) -> Result<void> {
                a.special_folders[key] = "Folder " + key;
                return {};
            });
            if (!account.ok()) return false;
        }
        return true;
    });
    ASSERT_TRUE(clean);

    AppConfig saved = open_ok(dir / "config").config;
    auto loaded = ConfigManager::load_account(account_folder);
    ASSERT_TRUE(loaded.ok()) << loaded.error().full();
    // Both processes add 50 labels and 50 folders under distinct keys, "p0-0" to "p1-49", hence
    // 100 of each, but only 50 in each of the two separate maps.
    EXPECT_EQ(saved.message_labels.size(), size_t(2 * kChanges));
    EXPECT_EQ(saved.auto_reply_history.size(), size_t(kChanges));
    EXPECT_EQ(saved.unsubscribed_lists.size(), size_t(kChanges));
    EXPECT_EQ(loaded->special_folders.size(), size_t(2 * kChanges));
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < kChanges; ++i) {
            const std::string key = fmt::format("p{}-{}", k, i);
            // operator[] creates an empty entry for a missing key, so a lost change shows up here
            // as a mismatch and not as an exception.
            EXPECT_EQ(saved.message_labels[key], std::vector<std::string>{"label-" + key}) << key;
            EXPECT_EQ(loaded->special_folders[key], "Folder " + key) << key;
        }
    EXPECT_EQ(saved.accounts, std::vector<std::string>{"acc-1"});
    // After a few hundred competing saves only the file and its lock remain.
    EXPECT_EQ(entries(dir / "config"), (std::set<std::string>{".config.toml.lock", "config.toml"}));
    EXPECT_EQ(entries(account_folder), (std::set<std::string>{".account.toml.lock", "account.toml"}));
}

TEST(ConfigManager, SaveKeepsWhatAnotherProcessSavedUnderOtherKeys) {
    test::TempDir dir;
    ConfigManager mine = open_ok(dir.path());
    // Both managers start from the same empty state, so `mine` knows nothing of what `theirs`
    // saves next.
    ConfigManager theirs = open_ok(dir.path());
    ASSERT_TRUE(theirs.set_message_personality("m1", "formal").ok());
    ASSERT_TRUE(theirs.record_link_visit(visit("https://a/")).ok());

    // A key changed here wins; the others are what the file holds now.
    mine.config.message_personalities["m2"] = "casual";
    mine.config.attachment_folder = "/home/me";
    ASSERT_TRUE(mine.save().ok());
    // Merging works on whole top-level keys: the map changed here replaces the one in the file, so
    // "m1" is gone and only "m2" is left.
    EXPECT_EQ(mine.config.message_personalities, (std::map<std::string, std::string>{{"m2", "casual"}}));
    // save() also refreshes memory. This visit was recorded by the other manager and arrived
    // through the merge.
    EXPECT_EQ(mine.config.link_history.size(), 1u);
    AppConfig saved = open_ok(dir.path()).config;
    EXPECT_EQ(saved, mine.config);

    // update() starts from the file too, with this process's unsaved changes.
    theirs.config.stationery.push_back({});
    ASSERT_TRUE(theirs.set_message_label("m3", "l").ok());
    saved = open_ok(dir.path()).config;
    EXPECT_EQ(saved.attachment_folder, "/home/me");
    // `theirs` has not touched the personalities since its last save, so its outdated copy must
    // give way to the "m2" now in the file.
    EXPECT_EQ(saved.message_personalities.count("m2"), 1u);
    EXPECT_EQ(saved.stationery.size(), 1u);
    EXPECT_EQ(saved.message_labels.count("m3"), 1u);
    EXPECT_EQ(theirs.config, saved);
}

TEST(ConfigManager, UnwritableValuesAreRefusedBeforeTheyChangeTheSettings) {
    // Null members of an object can be dropped on writing, but dropping a null from a list would
    // shift the other elements, so it is refused. The second value is 2^64 - 1, while TOML
    // integers here end at 2^63 - 1.
    const nlohmann::ordered_json unwritable[] = {
        nlohmann::ordered_json::array({1, nullptr}),                 // a null inside a list
        nlohmann::ordered_json{{"n", std::numeric_limits<uint64_t>::max()}},  // beyond 64-bit signed
    };
    for (const auto& filters : unwritable) {
        test::TempDir dir;
        ConfigManager manager = open_ok(dir.path());
        std::vector<SavedSearchRecord> good{{"s1", "First", "a", nullptr}};
        // Puts a good value into both file and memory, so the checks below can tell "unchanged"
        // from "emptied".
        ASSERT_TRUE(manager.set_saved_searches(good).ok());

        // Through a change applied to the file: nothing changes.
        std::vector<SavedSearchRecord> bad{{"s2", "Second", "b", filters}};
        EXPECT_FALSE(manager.set_saved_searches(bad).ok()) << filters;
        EXPECT_EQ(manager.config.saved_searches, good) << filters;

        // Through a change made in memory and saved: the unwritable key goes
        // back to the file's value, the writable change stays and is saved next.
        manager.config.saved_searches = bad;
        manager.config.attachment_folder = "/home/me";
        // Without putting the bad key back, every later save would fail on it again and block
        // unrelated settings as well.
        EXPECT_FALSE(manager.save().ok()) << filters;
        EXPECT_EQ(manager.config.saved_searches, good) << filters;
        EXPECT_EQ(manager.config.attachment_folder, "/home/me") << filters;
        // A setter for something else succeeds and writes the attachment folder that the failed
        // save had left pending.
        ASSERT_TRUE(manager.set_message_label("m", "l").ok()) << filters;
        AppConfig saved = open_ok(dir.path()).config;
        EXPECT_EQ(saved.saved_searches, good) << filters;
        EXPECT_EQ(saved.attachment_folder, "/home/me") << filters;
        EXPECT_EQ(saved.message_labels.size(), 1u) << filters;
    }
}

TEST(ConfigManager, SymbolicLinksAreWrittenThrough) {
    struct Case {
        const char* name;
        bool absolute;       // the link holds an absolute path, else one relative to its folder
        bool target_exists;  // a link to a file not made yet creates it
    };
    const Case cases[] = {
        {"relative", false, true},
        {"absolute", true, true},
        {"dangling", false, false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        fs::create_directories(dir / "real");
        // A relative link is resolved from the folder that holds it, so "../real" works for both
        // config and account, which are siblings of "real". In the dangling case the link is made
        // but its target is not.
        auto link = [&](const fs::path& folder, const std::string& name) {
            fs::create_directories(folder);
            fs::create_symlink(c.absolute ? dir / "real" / name : fs::path("../real") / name, folder / name);
            if (c.target_exists) test::write_file(dir / "real" / name, "");
        };
        link(dir / "config", "config.toml");
        link(dir / "account", "account.toml");

        ConfigManager manager = open_ok(dir / "config");
        ASSERT_TRUE(manager.set_attachment_folder("/home/me").ok()) << c.name;
        // Renaming a new file over the path would have replaced the link itself, so the link has
        // to be followed before the file is swapped.
        EXPECT_TRUE(fs::is_symlink(dir / "config" / "config.toml")) << c.name;
        EXPECT_EQ(open_ok(dir / "config").config.attachment_folder, "/home/me") << c.name;
        EXPECT_THAT(test::read_file(dir / "real" / "config.toml"), HasSubstr("attachment_folder = \"/home/me\""))
            << c.name;

        AccountConfig account = sample_account("acc-1");
        ASSERT_TRUE(manager.save_account(dir / "account", account).ok()) << c.name;
        EXPECT_TRUE(fs::is_symlink(dir / "account" / "account.toml")) << c.name;
        EXPECT_EQ(ConfigManager::load_account(dir / "account").value(), account) << c.name;
        // The locks lie beside the real files, not beside the links. Processes that reach one file
        // through different links thus meet at the same lock.
        EXPECT_EQ(entries(dir / "real"), (std::set<std::string>{".account.toml.lock", ".config.toml.lock",
                                                                 "account.toml", "config.toml"}))
            << c.name;
    }

    // A loop of links is an error that names the file; nothing is written.
    test::TempDir dir;
    // Two links that point at each other, so following them never reaches a file.
    fs::create_symlink("b.toml", dir / "account.toml");
    fs::create_symlink("account.toml", dir / "b.toml");
    // The callback changes nothing and succeeds, so the error can only come from the path.
    auto looped = ConfigManager::update_account(dir.path(), [](AccountConfig&) -> Result<void> { return {}; });
    ASSERT_FALSE(looped.ok());
    EXPECT_EQ(looped.error().full(),
              "Could not write " + (dir / "account.toml").string() + ": Too many levels of symbolic links");
}

}  // namespace
}  // namespace lw::storage::config
