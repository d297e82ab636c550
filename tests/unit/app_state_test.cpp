// Building the application state: folders, configuration, account folders,
// the address book and the key folder.
#include "app_twin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>

namespace lw::test {
namespace {

unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

Result<std::shared_ptr<AppState>> build(const TempDir& home) {
    return runtime::block_on(AppState::build(folders_under(home)));
}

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
    EXPECT_TRUE(twin.state->storage.folders().empty());
    EXPECT_TRUE(twin.state->syncing->lock()->get().empty());
    EXPECT_TRUE(twin.state->contacts.lock()->get().book.contacts.empty());
    EXPECT_FALSE(std::filesystem::exists(f.data / "contacts.toml"));
    EXPECT_FALSE(std::filesystem::exists(f.config / "config.toml"));
    EXPECT_EQ(twin.state->search->live_document_count(), 0u);
}

TEST(AppState, AnExistingKeysFolderIsMadeOwnerOnly) {
    TempDir home;
    std::filesystem::path keys = folders_under(home).data / "keys";
    std::filesystem::create_directories(keys);
    ::chmod(keys.c_str(), 0755);
    ASSERT_TRUE(build(home).ok());
    EXPECT_EQ(mode_of(keys), 0700u);
}

// Saves a killed run cut short leave their temporary files beside the
// settings, the outbox and each account's files: the next start removes
// them, and the files they were to replace stay as they are.
TEST(AppState, TemporaryFilesOfAnInterruptedSaveAreRemovedAtStart) {
    TempDir home;
    const AppFolders f = folders_under(home);
    const auto account = f.data / "accounts" / "work";
    std::filesystem::create_directories(f.config);
    std::filesystem::create_directories(account);
    std::ofstream(f.config / "config.toml") << "";
    std::ofstream(account / "account.toml") << fmt::format(fmt::runtime(kAccount), "work");
    const std::filesystem::path left[] = {f.config / ".config.toml.q8XbT2", f.data / ".queue.json.Zk3m9A",
                                          account / ".account.toml.0aB1cD", account / ".mailboxes.json.P0o9I8"};
    const auto before = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& file : left) {
        std::ofstream(file) << "half a save";
        std::filesystem::last_write_time(file, before);
    }
    auto state = build(home);
    ASSERT_TRUE(state.ok()) << state.error().full();
    for (const auto& file : left) EXPECT_FALSE(std::filesystem::exists(file)) << file;
    EXPECT_TRUE(std::filesystem::exists(f.config / "config.toml"));
    EXPECT_TRUE(std::filesystem::exists(account / "account.toml"));
}

TEST(AppState, AccountFoldersAreMappedByTheIdInTheirSettings) {
    TempDir home;
    AppFolders f = folders_under(home);
    write_file(f.data / "accounts" / "work-folder" / "account.toml", fmt::format(fmt::runtime(kAccount), "acct-1"));
    write_file(f.data / "accounts" / "broken" / "account.toml", "id = ");
    std::filesystem::create_directories(f.data / "accounts" / "empty");
    auto state = build(home);
    ASSERT_TRUE(state.ok()) << state.error().full();
    EXPECT_EQ((*state)->storage.folders(), (storage::FolderMap{{"acct-1", "work-folder"}}));
    EXPECT_EQ((*state)->storage.database_path("acct-1"), f.data / "accounts" / "work-folder" / "messages.db");
    auto db = (*state)->storage.open_database("acct-1");
    ASSERT_TRUE(db.ok()) << db.error().full();
}

TEST(AppState, TheAddressBookIsReadFromContactsToml) {
    TempDir home;
    AppFolders f = folders_under(home);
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
    EXPECT_EQ(book.contacts[0].emails, (std::vector<contacts::ContactEmail>{{"", "ada@example.org", true}}));
    EXPECT_TRUE(book.contacts[0].favorite);
    EXPECT_EQ(book.contacts[0].organization, std::nullopt);
    ASSERT_EQ(book.groups.size(), 1u);
    EXPECT_EQ(book.groups[0].members, (std::vector<std::string>{"ada", "bob@example.org"}));
}

TEST(AppState, AnUnreadableSettingsFileStopsTheStartAndIsLeftAsItIs) {
    struct Case {
        std::string file;  // under the data folder, or "config" for config.toml
        std::string content;
        std::string error_part;
    };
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
        EXPECT_EQ(read_file(path), c.content);
    }
}

TEST(AppState, AnUnreadableAddressBookIsKeptAsideAndTheProgramStartsWithAnEmptyOne) {
    struct Case {
        std::string content;
        std::string error_part;
    };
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
        ASSERT_TRUE(state.ok()) << c.content << ": " << state.error().full();
        auto provider = (*state)->contacts.lock();
        ASSERT_TRUE(provider.ok());
        EXPECT_TRUE(provider->get().book.contacts.empty());
        ASSERT_TRUE(provider->get().set_aside.has_value());
        const std::string& notice = *provider->get().set_aside;
        EXPECT_NE(notice.find(c.error_part), std::string::npos) << notice;
        EXPECT_FALSE(std::filesystem::exists(f.data / "contacts.toml"));
        size_t kept = 0;
        for (const auto& entry : std::filesystem::directory_iterator(f.data)) {
            if (entry.path().filename().string().rfind("contacts.toml.unreadable-", 0) != 0) continue;
            ++kept;
            EXPECT_EQ(read_file(entry.path()), c.content);
            EXPECT_NE(notice.find(entry.path().string()), std::string::npos) << notice;
        }
        EXPECT_EQ(kept, 1u);
    }
}

TEST(AppState, AFolderThatCannotBeCreatedStopsTheStart) {
    TempDir home;
    AppFolders f = folders_under(home);
    write_file(f.data / "search", "a file where a folder belongs");
    auto state = build(home);
    ASSERT_FALSE(state.ok());
    EXPECT_NE(state.error().full().find("search"), std::string::npos) << state.error().full();
}

}  // namespace
}  // namespace lw::test
