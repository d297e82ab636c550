// Building the application state: folders, configuration, account folders,
// the address book and the key folder.
#include "app_twin.hpp"

#include "files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>

namespace lw::test {
namespace {

// Gives the permission bits together with set-user-id, set-group-id and sticky. A path that cannot
// be examined gives 0, which differs from the 0700 the tests expect, so a missing folder fails the
// comparison too.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Waits for the asynchronous build to finish and hands back its result as it is, so that a test
// can also look at a start that was refused.
Result<std::shared_ptr<AppState>> build(const TempDir& home) {
    return runtime::block_on(AppState::build(folders_under(home)));
}

// The one placeholder takes the account's id. As this is a string built at run time, callers pass
// it through fmt::runtime, which skips the format check at compile time.
const std::string kAccount =
    "id = \"{}\"\nname = \"Work\"\nemail = \"me@example.org\"\nprotocol = \"imap\"\n"
    "[incoming]\nhost = \"imap.example.org\"\nport = 993\nsecurity = \"tls\"\nauth = \"password\"\n"
    "[outgoing]\nhost = \"smtp.example.org\"\nport = 465\nsecurity = \"tls\"\nauth = \"password\"\n";

TEST(AppState, AFirstStartCreatesTheFoldersWithKeysOwnerOnly) {
    TempDir home;
    AppTwin twin(home);
    const AppFolders& f = twin.folders;
    for (const auto& folder : {f.config, f.data, f.data / "accounts", f.data / "search", f.data / "search" / "index",
                               f.data / "keys"})
        EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
    EXPECT_EQ(mode_of(f.data / "keys"), 0700u);
    EXPECT_EQ(twin.state->gpg.dir(), f.data / "keys");
    // With no accounts on disk, the folder map, the set of running syncs, the address book and the
    // search index all have to start out empty.
    EXPECT_TRUE(twin.state->storage.folders().empty());
    EXPECT_TRUE(twin.state->syncing->lock()->get().empty());
    EXPECT_TRUE(twin.state->contacts.lock()->get().book.contacts.empty());
    // Starting creates folders but writes no address book or settings; a first start leaves both
    // files absent.
    EXPECT_FALSE(std::filesystem::exists(f.data / "contacts.toml"));
    EXPECT_FALSE(std::filesystem::exists(f.config / "config.toml"));
    EXPECT_EQ(twin.state->search->live_document_count(), 0u);
}

TEST(AppState, AnExistingKeysFolderIsMadeOwnerOnly) {
    TempDir home;
    std::filesystem::path keys = folders_under(home).data / "keys";
    // The folder is there before the program starts, with a mode set by chmod, since the one it
    // gets at creation depends on the umask. The start therefore has to correct the mode and
    // cannot rely on creating the folder itself.
    std::filesystem::create_directories(keys);
    ::chmod(keys.c_str(), 0755);
    ASSERT_TRUE(build(home).ok());
    EXPECT_EQ(mode_of(keys), 0700u);
}

// Saves a killed run cut short leave their temporary files beside the
// files they were to replace, in every folder the program writes atomically:
// the next start removes them, and only them. A temporary still being
// written (locked, here by the test) or too young to be stale stays, as do
// the files themselves and whatever else lies there.
TEST(AppState, TemporaryFilesOfAnInterruptedSaveAreRemovedAtStart) {
    TempDir home;
    const AppFolders f = folders_under(home);
    const auto account = f.data / "accounts" / "work";
    // Each of these gets a stale temporary below. The list reaches down to a single draft's
    // attachments, so the sweep has to descend into the account folders and not just look at the
    // top.
    const std::filesystem::path folders[] = {
        f.config,
        f.window_state,
        f.data,
        f.data / "keys",
        f.data / "sent-copies",
        f.data / "search",
        f.data / "search" / "index",
        account,
        account / "renames",
        account / "mailboxes",
        account / "search" / "unindexed",
        account / "attachments" / "drafts" / "0b7c1a52-draft",
    };
    for (const auto& folder : folders) std::filesystem::create_directories(folder);
    // Gives the account folder a readable settings file, so the start meets it as a real account.
    std::ofstream(account / "account.toml") << fmt::format(fmt::runtime(kAccount), "work");
    // config.toml is kept elsewhere behind a link: its saves are written there.
    const auto elsewhere = home / "dotfiles";
    std::filesystem::create_directories(elsewhere);
    // An empty file is valid TOML, so the settings load with nothing set and the build can
    // succeed.
    std::ofstream(elsewhere / "config.toml") << "";
    std::filesystem::create_symlink(elsewhere / "config.toml", f.config / "config.toml");

    // An hour is old enough to count as left behind; a file written during the test is not.
    const auto stale = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    auto put = [&](const std::filesystem::path& file, bool aged) {
        // The stream is a temporary and closes at the end of this statement, so the final write
        // cannot replace the time set on the next line.
        std::ofstream(file) << "half a save";
        if (aged) std::filesystem::last_write_time(file, stale);
    };
    std::vector<std::filesystem::path> gone, kept;
    for (const auto& folder : folders) {
        // The shape of a temporary's name: a dot, the name of the file to be replaced, another dot
        // and six characters.
        gone.push_back(folder / ".queue.json.q8XbT2");
        put(gone.back(), true);
    }
    // Lies beside the file the link points to, outside the program's folders, so the sweep has to
    // follow the link to find it.
    gone.push_back(elsewhere / ".config.toml.Zk3m9A");
    put(gone.back(), true);
    const std::filesystem::path stays[] = {
        account / "mailboxes" / ".INBOX.mbox.P0o9I8",  // too young
        account / "mailboxes" / "INBOX.mbox",
        account / "mailboxes" / ".INBOX.mbox.lock",
        elsewhere / ".notes.txt.Zk3m9A",  // not the linked file's
    };
    // All but the young one are aged, so that the others stay because of their names and not
    // because of their age.
    for (const auto& file : stays) put(file, file.filename() != ".INBOX.mbox.P0o9I8");
    kept.assign(std::begin(stays), std::end(stays));
    // Being written by another process right now, however old it looks.
    const auto writing = account / ".account.toml.W0rk1n";
    // Aged like the stale ones and named like them, so the lock is the one thing that can keep it.
    put(writing, true);
    kept.push_back(writing);
    // A flock belongs to the open file description, not to the process. The sweep opens the file
    // anew and so meets the lock as if another process held it.
    int held = ::open(writing.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    // The lock has to be held for the whole build; closing the descriptor afterwards releases it.
    auto state = build(home);
    ::close(held);
    ASSERT_TRUE(state.ok()) << state.error().full();
    for (const auto& file : gone) EXPECT_FALSE(std::filesystem::exists(file)) << file;
    for (const auto& file : kept) EXPECT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "config.toml"));
    // The link itself has to survive, not be replaced by a plain file or removed with the
    // temporary beside its target.
    EXPECT_TRUE(std::filesystem::is_symlink(f.config / "config.toml"));
    EXPECT_TRUE(std::filesystem::exists(account / "account.toml"));
}

// Once the state is built, an atomic write into the program's folders that
// the start-up sweep would not look in is refused; the listed places and
// files outside the program's folders are written as ever.
TEST(AppState, AnAtomicWriteWhereTheSweepDoesNotLookIsRefused) {
    TempDir home;
    AppTwin twin(home);
    const AppFolders& f = twin.folders;
    // Being inside the data folder is not enough: a draft's own folder is on the list, while the
    // attachments folder above it is not. The path with `..` begins with the listed keys folder
    // but leads to data/elsewhere, so it has to be judged by where it ends up.
    const struct {
        std::filesystem::path file;
        bool written;
    } cases[] = {
        {f.data / "queue.json", true},
        {f.data / "accounts" / "work" / "mailboxes" / "INBOX.mbox.journal", true},
        {f.data / "accounts" / "work" / "attachments" / "drafts" / "d1" / "0-notes.txt", true},
        {f.data / "accounts" / "work" / "attachments" / "notes.txt", false},
        {f.data / "logs" / "state.json", false},
        {f.config / "backups" / "config.toml", false},
        {f.data / "keys" / ".." / "elsewhere" / "x.json", false},
        {home / "elsewhere" / "book.vcf", true},
    };
    for (const auto& c : cases) {
        auto written = files::write_atomic(c.file, "text");
        EXPECT_EQ(written.ok(), c.written) << c.file;
        // A refusal must come before anything is written: the target may not exist afterwards.
        EXPECT_EQ(std::filesystem::exists(c.file), c.written) << c.file;
        // The error is read just when there is one, so an unexpected success is reported by the
        // checks above. The message names the parent folder as the caller gave it, with `..` still
        // in it.
        if (!c.written && !written.ok())
            EXPECT_EQ(written.error().full(),
                      fmt::format("Refusing to write into {}: it is inside the program's folders but not among the "
                                  "places its start-up sweep clears",
                                  c.file.parent_path().string()));
    }
}

TEST(AppState, AccountFoldersAreMappedByTheIdInTheirSettings) {
    TempDir home;
    AppFolders f = folders_under(home);
    // Folder name and id differ on purpose, so a map built from folder names would not pass.
    write_file(f.data / "accounts" / "work-folder" / "account.toml", fmt::format(fmt::runtime(kAccount), "acct-1"));
    // A settings file that does not parse, and below it a folder without one: both are left out of
    // the map and neither stops the start.
    write_file(f.data / "accounts" / "broken" / "account.toml", "id = ");
    std::filesystem::create_directories(f.data / "accounts" / "empty");
    auto state = build(home);
    ASSERT_TRUE(state.ok()) << state.error().full();
    EXPECT_EQ((*state)->storage.folders(), (storage::FolderMap{{"acct-1", "work-folder"}}));
    // The database path is formed from the folder's name, although the account is asked for by id.
    EXPECT_EQ((*state)->storage.database_path("acct-1"), f.data / "accounts" / "work-folder" / "messages.db");
    // The test has put no database there, so opening has to work for an account that has just its
    // settings file.
    auto db = (*state)->storage.open_database("acct-1");
    ASSERT_TRUE(db.ok()) << db.error().full();
}

TEST(AppState, TheAddressBookIsReadFromContactsToml) {
    TempDir home;
    AppFolders f = folders_under(home);
    // The unknown key at the top must not make the file unreadable. The contact leaves out
    // optional values such as the organization.
    write_file(f.data / "contacts.toml", R"(future_key = 1
[[contacts]]
id = "c1"
displayName = "Ada"
nicknames = ["ada"]
favorite = true
[[contacts.emails]]
address = "ada@example.org"
primary = true
[[groups]]
id = "g1"
name = "Friends"
members = ["ada", "bob@example.org"]
)");
    auto state = build(home);
    ASSERT_TRUE(state.ok()) << state.error().full();
    const contacts::ContactBook& book = (*state)->contacts.lock()->get().book;
    ASSERT_EQ(book.contacts.size(), 1u);
    EXPECT_EQ(book.contacts[0].displayName, "Ada");
    // The first part is empty because the file gives nothing for it; the address and the primary
    // mark come from the file.
    EXPECT_EQ(book.contacts[0].emails, (std::vector<contacts::ContactEmail>{{"", "ada@example.org", true}}));
    EXPECT_TRUE(book.contacts[0].favorite);
    EXPECT_EQ(book.contacts[0].organization, std::nullopt);
    ASSERT_EQ(book.groups.size(), 1u);
    // Members are kept as written, a nickname beside an address, and are not resolved to contacts
    // on reading.
    EXPECT_EQ(book.groups[0].members, (std::vector<std::string>{"ada", "bob@example.org"}));
}

TEST(AppState, AnUnreadableSettingsFileStopsTheStartAndIsLeftAsItIs) {
    struct Case {
        std::string file;  // under the data folder, or "config" for config.toml
        std::string content;
        std::string error_part;
    };
    // The table header is not closed, so parsing fails at once and the error has to name the line.
    const Case cases[] = {
        {"config", "[ui\n", "line 1"},
    };
    for (const Case& c : cases) {
        TempDir home;
        AppFolders f = folders_under(home);
        std::filesystem::path path = c.file == "config" ? f.config / "config.toml" : f.data / c.file;
        write_file(path, c.content);
        auto state = build(home);
        ASSERT_FALSE(state.ok()) << c.content;
        EXPECT_NE(state.error().full().find(c.error_part), std::string::npos) << state.error().full();
        // The refused start leaves the content byte for byte, so the user can still repair it by
        // hand.
        EXPECT_EQ(read_file(path), c.content);
    }
}

TEST(AppState, AnUnreadableAddressBookIsKeptAsideAndTheProgramStartsWithAnEmptyOne) {
    struct Case {
        std::string content;
        std::string error_part;
    };
    // Different ways to be unreadable: broken syntax, a required field left out, a wrong type
    // inside a group and at the top level, and a byte that cannot occur in UTF-8. The message has
    // to point at the cause in each.
    const Case cases[] = {
        {"[[contacts]\nid = ", "line 1"},
        {"[[contacts]]\nid = \"c1\"\n", "missing field `displayName`"},
        {"[[groups]]\nid = \"g\"\nname = \"n\"\nmembers = \"one\"\n", "members"},
        {"contacts = \"none\"\n", "contacts"},
        {"[[contacts]]\nid = \"\xff\"\ndisplayName = \"x\"\n", "UTF-8"},
    };
    for (const Case& c : cases) {
        TempDir home;
        AppFolders f = folders_under(home);
        write_file(f.data / "contacts.toml", c.content);
        auto state = build(home);
        // Unlike a broken config.toml, a broken address book does not stop the start.
        ASSERT_TRUE(state.ok()) << c.content << ": " << state.error().full();
        auto provider = (*state)->contacts.lock();
        ASSERT_TRUE(provider.ok());
        EXPECT_TRUE(provider->get().book.contacts.empty());
        // Ends the test when there is no notice, as the next line dereferences it.
        ASSERT_TRUE(provider->get().set_aside.has_value());
        const std::string& notice = *provider->get().set_aside;
        EXPECT_NE(notice.find(c.error_part), std::string::npos) << notice;
        // The original name is free again, so a later save cannot overwrite the unreadable
        // content.
        EXPECT_FALSE(std::filesystem::exists(f.data / "contacts.toml"));
        size_t kept = 0;
        for (const auto& entry : std::filesystem::directory_iterator(f.data)) {
            // The rest of the name is not known to the test, so the folder is searched by prefix.
            // Calling rfind with position 0 looks at the beginning of the name alone.
            if (entry.path().filename().string().rfind("contacts.toml.unreadable-", 0) != 0) continue;
            ++kept;
            EXPECT_EQ(read_file(entry.path()), c.content);
            // The notice has to give the full path of the copy as well as the cause, so that the
            // user can find it.
            EXPECT_NE(notice.find(entry.path().string()), std::string::npos) << notice;
        }
        // None would mean that the content was lost, and more than one that it was set aside
        // twice.
        EXPECT_EQ(kept, 1u);
    }
}

TEST(AppState, AFolderThatCannotBeCreatedStopsTheStart) {
    TempDir home;
    AppFolders f = folders_under(home);
    // Writing this file also creates the data folder around it, so the start gets as far as
    // `search` and fails there, where a plain file blocks the folder.
    write_file(f.data / "search", "a file where a folder belongs");
    auto state = build(home);
    ASSERT_FALSE(state.ok());
    // The error has to name the place that failed, not just say that a folder could not be
    // created.
    EXPECT_NE(state.error().full().find("search"), std::string::npos) << state.error().full();
}

}  // namespace
}  // namespace lw::test
