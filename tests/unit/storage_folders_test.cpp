// Account folders, mailbox file names and the start-up scan of accounts.
#include "base/log.hpp"
#include "storage/database/database.hpp"
#include "storage/mod.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>

namespace lw::storage {
namespace {

// Letters are lowered, other characters become "-", and dashes at either end are dropped, so "Work
// Mail!" gives "work-mail". If nothing is left the name is "account". Names that Windows reserves
// for devices, such as "con" and "lpt9", get the prefix "account-"; "com10" is not one of them.
// The result is at most 48 characters, and the trimming also applies after the cut.
TEST(FolderNameFor, MakesSafeNames) {
    struct Case {
        std::string id;
        std::string folder;
    };
    const Case cases[] = {
        {"Work Mail!", "work-mail"},
        {"__\u00dcn\u00efcode__", "n-code"},
        {"!!!", "account"},
        {"@@@", "account"},
        {"", "account"},
        {"con!", "account-con"},
        {"LPT9", "account-lpt9"},
        {"com10", "com10"},
        {"a_b", "a-b"},
        {std::string(49, 'a'), std::string(48, 'a')},
        // The 48th character is "-" after mapping: it goes.
        {std::string(47, 'a') + "!b", std::string(47, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(folder_name_for(c.id), c.folder) << c.id;
}

TEST(StorageManagerPaths, AccountFolderFollowsTheMapThenTheIdThenASafeName) {
    // Only the id "mapped" has an entry in the folder map; the other ids in the table have to find
    // their folder without one.
    StorageManager storage("/c", "/d", *config::ConfigManager::open("/c"), {{"mapped", "Some Folder"}});
    struct Case {
        std::string id;
        std::string folder;
    };
    // A map entry is used as it stands, even with a space. Without one, an id that is already
    // usable as a name is kept unchanged: "WORK_2" keeps its case and underscore, where
    // folder_name_for would give "work-2" and collide with the account of that id. Other ids go
    // through folder_name_for, so "../evil" cannot lead out of the accounts folder.
    const Case cases[] = {
        {"mapped", "Some Folder"},
        {"work-2", "work-2"},
        {"WORK_2", "WORK_2"},
        {"con", "con"},
        {"con!", "account-con"},
        {"@@@", "account"},
        {std::string(48, 'a'), std::string(48, 'a')},
        {std::string(49, 'a'), std::string(48, 'a')},
        {"../evil", "evil"},
        {"a/b", "a-b"},
    };
    for (const auto& c : cases) EXPECT_EQ(storage.account_dir(c.id), std::filesystem::path("/d/accounts") / c.folder) << c.id;

    EXPECT_EQ(storage.database_path("work-2"), "/d/accounts/work-2/messages.db");
    EXPECT_EQ(storage.mailbox_dir("mapped"), "/d/accounts/Some Folder/mailboxes");
    // The two-argument form takes account and mailbox separately. The one-argument form below
    // takes a mailbox id, splits it at the colon and falls back to INBOX when there is none.
    EXPECT_EQ(storage.mbox_path("work-2", "INBOX/Receipts"), "/d/accounts/work-2/mailboxes/INBOX.2FReceipts.mbox");
    EXPECT_EQ(storage.mbox_path("work-2:Sent Items"), "/d/accounts/work-2/mailboxes/Sent Items.mbox");
    EXPECT_EQ(storage.mbox_path("work-2"), "/d/accounts/work-2/mailboxes/INBOX.mbox");
    EXPECT_FALSE(std::filesystem::exists("/d/accounts")) << "paths are computed, never created";

    // A change to the map applies to the next path asked for. Removing the entry brings back the
    // folder derived from the id; nothing on disk is moved.
    storage.insert_folder("work-2", "elsewhere");
    EXPECT_EQ(storage.account_dir("work-2"), "/d/accounts/elsewhere");
    storage.remove_folder("work-2");
    EXPECT_EQ(storage.account_dir("work-2"), "/d/accounts/work-2");
}

TEST(StorageManagerPaths, UnknownAccountIsNamedWhenItsDatabaseIsOpened) {
    test::TempDir dir;
    StorageManager storage(dir / "config", dir / "data", *config::ConfigManager::open(dir / "config"));
    // An account counts as known when its folder exists. Opening must not create that folder, or a
    // mistyped id would leave an empty account behind.
    auto unknown = storage.open_database("acc-9");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().full(), "Unknown account: acc-9");
    EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "nothing is created for an unknown account";

    // The folder alone is enough: there is no account.toml in it, and opening creates messages.db.
    std::filesystem::create_directories(dir / "data" / "accounts" / "acc-1");
    auto known = storage.open_database("acc-1");
    ASSERT_TRUE(known.ok()) << known.error().full();
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "accounts" / "acc-1" / "messages.db"));
}

TEST(MailboxId, SplitsAtTheFirstColon) {
    struct Case {
        std::string id;
        MailboxId parsed;
    };
    // INBOX stands in only when there is no colon at all. "acct:" names an empty mailbox path, and
    // later colons belong to the mailbox name.
    const Case cases[] = {
        {"acct", {"acct", "INBOX"}},
        {"acct:Sent", {"acct", "Sent"}},
        {"acct:a:b", {"acct", "a:b"}},
        {"acct:", {"acct", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_mailbox_id(c.id), c.parsed) << c.id;
}

TEST(MboxFileName, KeepsPlainNamesAndEscapesTheRest) {
    struct Case {
        std::string path;
        std::string file;
    };
    // An escape is a dot and the byte's two hex digits, so "/" becomes ".2F". The dot itself is
    // escaped as ".2E", which keeps a literal "a.2Fb" apart from "a/b". An underscore is escaped
    // only at the start or end of the name. An empty path gives the INBOX file.
    const Case cases[] = {
        {"INBOX", "INBOX.mbox"},
        {"Sent Items", "Sent Items.mbox"},
        {"a_b", "a_b.mbox"},
        {"Entw\u00fcrfe", "Entw\u00fcrfe.mbox"},
        {"", "INBOX.mbox"},
        {"INBOX/Receipts", "INBOX.2FReceipts.mbox"},
        {"a.b", "a.2Eb.mbox"},
        {"a/b", "a.2Fb.mbox"},
        {"a:b\\c", "a.3Ab.5Cc.mbox"},
        {"_a_b_", ".5Fa_b.5F.mbox"},
        {"...", ".2E.2E.2E.mbox"},
        {"/", ".2F.mbox"},
    };
    for (const auto& c : cases) EXPECT_EQ(mbox_file_name(c.path), c.file) << c.path;
}

TEST(MboxFileName, NoTwoPathsShareAFile) {
    // The list pairs names that a simpler scheme would merge: separators against each other, and
    // paths that already look like escapes. The long ones exceed a 255-byte file name, either as
    // they are or once escaped (200 dots become 600 characters), and some differ only in their
    // last character, so plain cutting would make them collide. The empty path is left out because
    // it shares INBOX.mbox with "INBOX".
    const std::vector<std::string> paths = {
        "INBOX", "a.b", "a/b", "a_b", "_a_b_", "a:b", "a\\b", "a.2Fb", "a.2Eb", ".", "..", "/", "//", "./:\\",
        "_", "__", "INBOX_", "_INBOX", "INBOX.", "INBOX/", "a_b_", "_a_b", "a__b", "a.5Fb", ".5F", "%2F", "a%2Fb",
        std::string(300, 'x'), std::string(300, 'x') + "y", std::string(299, 'x') + "/", std::string(200, '.'),
        std::string(201, '.'),
    };
    std::map<std::string, std::string> owner;
    for (const auto& path : paths) {
        std::string file = mbox_file_name(path);
        EXPECT_LE(file.size(), 255u) << path;
        EXPECT_TRUE(file.ends_with(".mbox")) << path;
        EXPECT_EQ(file.find('/'), std::string::npos) << path;
        // emplace leaves an existing entry alone, so on a clash `it` still points at the earlier
        // path and the message can name both.
        auto [it, fresh] = owner.emplace(file, path);
        EXPECT_TRUE(fresh) << "'" << path << "' and '" << it->second << "' share " << file;
        EXPECT_EQ(mbox_file_name(path), file) << "stable";
    }
}

// Collects the warnings the scan writes.
struct Warnings : log::Output {
    // The object lives on the test's stack, so the shared_ptr gets a deleter that does nothing.
    // The destructor must uninstall it, or the logger would keep a pointer to a dead object.
    Warnings() : Output(*log::Filter::parse("warn")) { log::install({std::shared_ptr<Output>(this, [](auto*) {})}); }
    ~Warnings() override { log::install({}); }
    void write(log::Level, std::string_view, std::string_view message, time::Instant) override {
        lines.emplace_back(message);
    }
    std::vector<std::string> lines;
};

// Stands in for the account settings reader: "id = X" on the first line.
Result<std::string> read_id(const std::filesystem::path& account_dir) {
    std::string text = test::read_file(account_dir / "account.toml");
    if (!text.starts_with("id = ")) return Error("missing field `id`");
    // For "id = home\n" the line end is at 9, so 9 - 5 = 4 characters are taken from position 5.
    // Without a line end the count is huge and substr takes the rest.
    return text.substr(5, text.find('\n') - 5);
}

TEST(ScanAccountFolders, MapsIdsAndSkipsWhatIsNoAccount) {
    test::TempDir dir;
    auto accounts = dir / "accounts";
    test::write_file(accounts / "work" / "account.toml", "id = work-id\n");
    test::write_file(accounts / "Home Mail" / "account.toml", "id = home\n");
    test::write_file(accounts / "no-settings" / "messages.db", "");
    test::write_file(accounts / "stray-file", "x");
    test::write_file(accounts / "broken" / "account.toml", "not settings\n");
    // An account.toml that is itself a folder is no settings file. Like the folder without one and
    // the stray file, it is skipped without a warning.
    std::filesystem::create_directories(accounts / "toml-folder" / "account.toml");
    // The byte 0xff makes this folder name invalid UTF-8. Its settings are readable, yet the
    // account must not appear in the map.
    test::write_file(accounts / "bad\xff-name" / "account.toml", "id = bad\n");

    Warnings warnings;
    FolderMap found = scan_account_folders(accounts, read_id);
    EXPECT_EQ(found, (FolderMap{{"work-id", "work"}, {"home", "Home Mail"}}));
    EXPECT_EQ(warnings.lines, std::vector<std::string>{"Could not read the account in broken; skipping"});
}

TEST(ScanAccountFolders, FirstFolderListedKeepsADuplicateId) {
    test::TempDir dir;
    auto accounts = dir / "accounts";
    test::write_file(accounts / "one" / "account.toml", "id = same\n");
    test::write_file(accounts / "two" / "account.toml", "id = same\n");
    std::vector<std::string> listed;
    // Directory order is unspecified, so the test reads it first and expects the scan to see the
    // same order, instead of assuming that "one" comes before "two".
    for (const auto& entry : std::filesystem::directory_iterator(accounts)) listed.push_back(entry.path().filename());

    Warnings warnings;
    FolderMap found = scan_account_folders(accounts, read_id);
    EXPECT_EQ(found, (FolderMap{{"same", listed[0]}}));
    EXPECT_EQ(warnings.lines, std::vector<std::string>{fmt::format(
                                  "Accounts folders '{}' and '{}' both claim to be account same; using '{}'",
                                  listed[0], listed[1], listed[0])});
}

TEST(ScanAccountFolders, MissingFolderGivesAnEmptyMap) {
    test::TempDir dir;
    // The accounts folder is never created here, as on a first start; that must not be an error.
    EXPECT_TRUE(scan_account_folders(dir / "accounts", read_id).empty());
}

}  // namespace
}  // namespace lw::storage
