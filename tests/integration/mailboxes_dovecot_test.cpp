// Creating, renaming and deleting mailboxes, emptying the Trash and
// compacting an account against Dovecot, through the program's commands on
// a real application state.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "email/session.hpp"
#include "mailboxes/changes.hpp"
#include "mailboxes/compact.hpp"
#include "mailboxes/list.hpp"
#include "mbox.hpp"
#include "peers.hpp"
#include "stored_mail.hpp"

#include <gtest/gtest.h>
#include <xapian.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace lw::mailboxes {
namespace {

using runtime::Task;
using test::DovecotPeer;

// Each test runs the program's commands through the twin application against a running Dovecot,
// then compares the places where a mailbox leaves traces: the server, the database rows, the
// search index, the saved mailbox list and the files on disk. SetUp saves one IMAP account, "acc",
// before any command runs. Commands go through invoke, while on_server opens a connection of its
// own, so that the server's state is read without relying on the command under test.
// deliver_and_store fills the server and the local store with the same messages under the server's
// UIDs, which lets later checks compare bodies byte for byte.
class MailboxesDovecotTest : public ::testing::Test {
protected:
    // Members are constructed before SetUp runs, so Dovecot's port is already known here. The
    // password is handed over separately from the saved account, under the account's id.
    void SetUp() override {
        storage::config::AccountConfig account;
        account.id = "acc";
        account.name = "Home";
        account.email = "alice@example.test";
        account.protocol = "imap";
        account.incoming = {"localhost", dovecot_.imaps_port(), "tls", "password", DovecotPeer::user()};
        save(account);
        auth::remember("acc", DovecotPeer::password());
    }

    // Writes the account's settings under the config lock, then registers its folder. Tests also
    // call it to overwrite the saved account with settings that the commands would refuse. A
    // failed ASSERT returns only from this helper, not from the calling test.
    void save(const storage::config::AccountConfig& account) {
        auto locked = storage().config.lock();
        ASSERT_TRUE(locked.ok());
        ASSERT_TRUE(locked->get().save_account(storage().account_dir(account.id), account).ok());
        storage().insert_folder(account.id, account.id);
    }

    storage::StorageManager& storage() { return twin_.state->storage; }

    Result<Json> invoke(std::string name, Json args) { return twin_.invoke(std::move(name), std::move(args)); }

    // Runs `body` on a signed-in connection of the account.
    template <typename F>
    void on_server(F body) {
        // The account is loaded from disk on each call, so a test that saved new settings connects
        // with those.
        auto account = storage::config::ConfigManager::load_account(storage().account_dir("acc"));
        ASSERT_TRUE(account.ok());
        // The account and the body are passed as parameters, not captured: a coroutine keeps its
        // parameters in its own frame, while captures stay in the lambda object. The body must
        // also outlive the task it returns, because that task reaches its captures through it. An
        // error while connecting or in the body ends the coroutine early, without the logout.
        auto done = runtime::block_on([](storage::config::AccountConfig account, F body) -> Task<Result<void>> {
            LW_CO_TRY(auto session, co_await email::session::connect_imap(account));
            LW_CO_TRY_VOID(co_await body(session));
            co_return co_await email::imap::ImapSession::logout(std::move(session));
        }(*account, std::move(body)));
        // A failure here marks the test as failed but returns only from on_server. The helpers
        // built on it then go on with whatever they had collected, for example no paths or a count
        // of 0.
        ASSERT_TRUE(done.ok()) << done.error().full();
    }

    std::vector<std::string> server_paths() {
        std::vector<std::string> paths;
        on_server([&](email::imap::ImapSession& s) -> Task<Result<void>> {
            LW_CO_TRY(auto listed, co_await s.list_mailboxes("acc"));
            for (const auto& m : listed) paths.push_back(m.path);
            co_return Result<void>();
        });
        // Sorted, so that two listings can be compared as a whole, as the test of refused names
        // does before and after its commands.
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    bool on_server_list(const std::string& path) {
        auto paths = server_paths();
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    }

    // Selects the mailbox and takes the EXISTS number from the answer. That number includes
    // messages that are flagged \Deleted but not yet expunged, so it falls only when messages are
    // really removed.
    uint32_t server_count(const std::string& path) {
        uint32_t exists = 0;
        on_server([&](email::imap::ImapSession& s) -> Task<Result<void>> {
            LW_CO_TRY(auto status, co_await s.select_mailbox(path));
            exists = status.exists;
            co_return Result<void>();
        });
        return exists;
    }

    // Delivers `count` messages to `path` and stores them locally as the
    // body download would; returns them by UID.
    std::vector<test::StoredMessage> deliver_and_store(const std::string& path, int count, int first = 1) {
        // `first` numbers the generated messages, not their UIDs: a count of 3 from 10 delivers
        // messages 10, 11 and 12, and the server assigns the UIDs.
        for (int n = first; n < first + count; ++n)
            dovecot_.deliver(DovecotPeer::user(), test::small_message(n), {.mailbox = path});
        std::vector<test::StoredMessage> fetched;
        // Lists the whole mailbox, not just what was delivered above, so messages it already held
        // would be returned and stored too. The bodies are taken as the server sends them, and
        // those bytes are what the tests later expect to read back.
        on_server([&](email::imap::ImapSession& s) -> Task<Result<void>> {
            LW_CO_TRY_VOID(co_await s.select_mailbox(path));
            LW_CO_TRY(auto uids, co_await s.uid_list());
            for (uint32_t uid : uids) {
                LW_CO_TRY(auto raw, co_await s.fetch_message(uid));
                fetched.push_back({uid, std::move(raw)});
            }
            co_return Result<void>();
        });
        // The search index is passed along, so the messages get index documents as well as rows
        // and bytes in the mbox file.
        test::store_messages(storage(), twin_.state->search.get(), "acc:" + path, fetched);
        return fetched;
    }

    // Asks the index directly. On an error it returns an empty list, which would satisfy a check
    // for emptiness, but the EXPECT has failed the test by then. Callers sort the result before
    // comparing it.
    std::vector<std::string> index_ids(const std::string& mailbox_id) {
        auto ids = twin_.state->search->message_ids_with(search::Field::MailboxId, mailbox_id);
        EXPECT_TRUE(ids.ok());
        return ids.ok() ? *ids : std::vector<std::string>{};
    }

    // How many messages search_messages finds in the mailbox.
    std::uint64_t searched(const std::string& mailbox_id) {
        // Goes through the command, unlike index_ids, so it also shows that the program's own
        // search sees a change. Only the total is read from the answer.
        auto found = invoke("search_messages",
                            {{"query", ""}, {"filters", {{"mailboxIds", Json::array({mailbox_id})}}}, {"limit", 0}});
        EXPECT_TRUE(found.ok()) << found.error().full();
        return found.ok() ? found->at("total").get<std::uint64_t>() : 0;
    }

    // The index's commit count.
    Xapian::rev index_revision() {
        // Opens the database afresh, so it sees the last committed state. The revision rises with
        // each commit, so a difference of 1 around a command means exactly one commit.
        return Xapian::Database(twin_.state->search->folder().string()).get_revision();
    }

    std::vector<storage::MessageRecord> rows(const std::string& mailbox_id) {
        auto db = storage().open_database("acc");
        EXPECT_TRUE(db.ok());
        auto got = db->mailbox_messages(mailbox_id);
        EXPECT_TRUE(got.ok());
        auto out = got.ok() ? *got : std::vector<storage::MessageRecord>{};
        // Sorted by id, so that tests can address rows by position and compare them with a sorted
        // list from the index.
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        return out;
    }

    // The ids come in the order of the saved list and are not sorted.
    std::vector<std::string> listed_ids() {
        std::vector<std::string> ids;
        auto list = load_mailboxes(storage(), "acc");
        EXPECT_TRUE(list.ok());
        if (list.ok())
            for (const auto& m : *list) ids.push_back(m.id);
        return ids;
    }

    // The order of these members matters. They are built from top to bottom, so the test CA is in
    // place before Dovecot and the twin start, and the twin can be given home_. They are destroyed
    // in reverse, so the application ends before its folder and its server go.
    test::UseTestCa ca_;
    DovecotPeer dovecot_;
    test::TempDir home_;
    test::AppTwin twin_{home_};
};

TEST_F(MailboxesDovecotTest, CreatingHierarchicalAndNonAsciiMailboxes) {
    struct Case {
        const char* typed;
        const char* path;
        const char* file;
        const char* attachments;
    };
    // The spaces around a typed name are dropped and those inside are kept. In file and folder
    // names the slash becomes ".2F", so a nested mailbox stays a single file: "Projects/2024 Q1"
    // is kept in "Projects.2F2024 Q1.mbox". Letters such as "ü" stay as they are.
    const Case cases[] = {
        {"  Projects/2024 Q1 ", "Projects/2024 Q1", "Projects.2F2024 Q1.mbox", "Projects.2F2024 Q1"},
        {"Entwürfe/Alt", "Entwürfe/Alt", "Entwürfe.2FAlt.mbox", "Entwürfe.2FAlt"},
    };
    for (const Case& c : cases) {
        auto created = invoke("create_mailbox", {{"accountId", "acc"}, {"name", c.typed}});
        ASSERT_TRUE(created.ok()) << c.typed << ": " << created.error().full();
        EXPECT_EQ((*created)["id"], std::string("acc:") + c.path);
        EXPECT_EQ((*created)["name"], c.path);
        EXPECT_EQ((*created)["path"], c.path);
        // localPath is the bare file name within the mailbox folder, not a full path.
        EXPECT_EQ((*created)["localPath"], c.file);
        EXPECT_EQ((*created)["delimiter"], "/");
        EXPECT_EQ((*created)["type"], "custom");
        EXPECT_EQ((*created)["totalMessages"], 0);
        EXPECT_TRUE(on_server_list(c.path)) << c.path;
        // The file and the attachment folder must exist right after the creation, before any
        // message has arrived.
        EXPECT_TRUE(std::filesystem::is_regular_file(storage().mailbox_dir("acc") / c.file)) << c.path;
        EXPECT_TRUE(std::filesystem::is_directory(storage().account_dir("acc") / "attachments" / c.attachments));
    }
    // The tree the front end draws holds both, in UTF-8.
    auto tree = invoke("get_mailboxes", {{"accountId", "acc"}});
    ASSERT_TRUE(tree.ok());
    ASSERT_EQ(tree->size(), 2u);
    // The second entry is the second one created; sorted by name, "Entwürfe/Alt" would come first.
    EXPECT_EQ((*tree)[1]["path"], "Entwürfe/Alt");
    // On the wire the name went as modified UTF-7.
    EXPECT_NE(test::read_file(mailboxes_file(storage(), "acc")).find("\"Entwürfe/Alt\""), std::string::npos);

    // Dovecot refuses a name it has already.
    auto twice = invoke("create_mailbox", {{"accountId", "acc"}, {"name", "Projects/2024 Q1"}});
    ASSERT_FALSE(twice.ok());
    // Only the beginning is compared, because the rest is text that can differ with the server.
    // The list must still hold two entries, so a refused creation adds nothing locally.
    EXPECT_TRUE(twice.error().full().starts_with("Failed to create mailbox on server: ")) << twice.error().full();
    EXPECT_EQ(load_mailboxes(storage(), "acc")->size(), 2u);
}

// Message ids are made from the mailbox id and the UID, so a new name changes the id of every
// message in it. The rows, the index documents, the file name and the list entry must therefore
// all change together.
TEST_F(MailboxesDovecotTest, RenamingKeepsEveryStoredBodyReadable) {
    auto stored = deliver_and_store("Work", 2);
    ASSERT_EQ(stored.size(), 2u);
    Mailbox work;
    work.id = "acc:Work";
    work.account_id = "acc";
    work.name = work.path = "Work";
    work.local_path = "Work.mbox";
    work.delimiter = "/";
    work.total_messages = 2;
    ASSERT_TRUE(save_mailboxes(storage(), "acc", {work}).ok());
    const auto old_file = storage().mbox_path("acc:Work");
    ASSERT_TRUE(std::filesystem::exists(old_file));

    // Read after the messages were indexed and directly before the command, so that only the
    // commits of the rename are counted.
    const auto revision = index_revision();
    auto renamed = invoke("rename_mailbox", {{"mailboxId", "acc:Work"}, {"newName", " Büro/Alt 2024 "}});
    ASSERT_TRUE(renamed.ok()) << renamed.error().full();
    EXPECT_EQ(index_revision(), revision + 1) << "the old ids go and the new ones come in one commit";
    EXPECT_EQ(searched("acc:Büro/Alt 2024"), 2u);
    EXPECT_EQ(searched("acc:Work"), 0u);

    EXPECT_TRUE(on_server_list("Büro/Alt 2024"));
    EXPECT_FALSE(on_server_list("Work"));
    EXPECT_EQ(server_count("Büro/Alt 2024"), 2u);
    // Ids rewritten, both bodies read back byte for byte from the new file.
    auto moved = rows("acc:Büro/Alt 2024");
    ASSERT_EQ(moved.size(), 2u);
    for (const auto& s : stored) {
        // The UID stays the same through the rename; only the mailbox part of the id differs.
        // Reading the body by the new id shows that the row leads to the right bytes in the
        // renamed file.
        std::string id = storage::message_id_for("acc:Büro/Alt 2024", s.uid);
        EXPECT_EQ(test::stored_text(storage(), id), s.raw) << id;
    }
    EXPECT_TRUE(rows("acc:Work").empty());
    EXPECT_FALSE(std::filesystem::exists(old_file));
    EXPECT_TRUE(std::filesystem::exists(storage().mbox_path("acc:Büro/Alt 2024")));
    // The index follows the new ids.
    EXPECT_TRUE(index_ids("acc:Work").empty());
    auto indexed = index_ids("acc:Büro/Alt 2024");
    std::sort(indexed.begin(), indexed.end());
    // Both sides are sorted by id, so this compares the complete sets: an old id left behind or a
    // new one missing would fail.
    EXPECT_EQ(indexed, (std::vector<std::string>{moved[0].id, moved[1].id}));
    // The entry, its unknown keys kept.
    auto list = load_mailboxes(storage(), "acc");
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].id, "acc:Büro/Alt 2024");
    EXPECT_EQ((*list)[0].name, "Büro/Alt 2024");
    EXPECT_EQ((*list)[0].local_path, storage::mbox_file_name("Büro/Alt 2024"));
    EXPECT_EQ((*list)[0].total_messages, 2u);
    EXPECT_EQ((*list)[0].delimiter, "/");
    auto events = twin_.app.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "mailboxes-updated");
    EXPECT_EQ(events.back().payload, Json("acc"));

    // Renaming to exactly the same name does nothing at all.
    EXPECT_TRUE(invoke("rename_mailbox", {{"mailboxId", "acc:Büro/Alt 2024"}, {"newName", "Büro/Alt 2024"}}).ok());
    EXPECT_EQ(rows("acc:Büro/Alt 2024").size(), 2u);
}

// "Keep" is a second mailbox of the same account. It shows that the deletion is limited to the one
// named, in the rows, the index and the files.
TEST_F(MailboxesDovecotTest, DeletingRemovesServerRowsIndexEntryAndFile) {
    auto stored = deliver_and_store("Old", 2);
    deliver_and_store("Keep", 1);
    Mailbox old_box, keep;
    old_box.id = "acc:Old";
    old_box.name = old_box.path = "Old";
    keep.id = "acc:Keep";
    keep.name = keep.path = "Keep";
    ASSERT_TRUE(save_mailboxes(storage(), "acc", {old_box, keep}).ok());
    // Created here so that its absence after the command proves a removal.
    std::filesystem::create_directories(storage().account_dir("acc") / "attachments" / "Old");

    EXPECT_EQ(searched("acc:Old"), 2u);
    // Two messages are removed from the index below, so a commit for each message would raise the
    // revision by 2 instead of 1.
    const auto revision = index_revision();
    ASSERT_TRUE(invoke("delete_mailbox", {{"mailboxId", "acc:Old"}}).ok());
    EXPECT_EQ(index_revision(), revision + 1) << "the mailbox's documents go in one commit";
    EXPECT_EQ(searched("acc:Old"), 0u);
    EXPECT_EQ(searched("acc:Keep"), 1u);
    EXPECT_FALSE(on_server_list("Old"));
    EXPECT_TRUE(rows("acc:Old").empty());
    EXPECT_TRUE(index_ids("acc:Old").empty());
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"acc:Keep"});
    EXPECT_FALSE(std::filesystem::exists(storage().mbox_path("acc:Old")));
    EXPECT_FALSE(std::filesystem::exists(storage().account_dir("acc") / "attachments" / "Old"));
    // Nothing else went.
    EXPECT_EQ(rows("acc:Keep").size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(storage().mbox_path("acc:Keep")));
    EXPECT_EQ(twin_.app.events().back().name, "mailboxes-updated");

    // The server refuses: nothing local changes.
    auto refused = invoke("delete_mailbox", {{"mailboxId", "acc:Nowhere"}});
    // No mailbox of this name was created on the server, so the error has to come from there.
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().full().starts_with("Failed to delete the mailbox on the server: "))
        << refused.error().full();
}

// The files in the account's folders, relative to it, sorted.
std::vector<std::string> files_under(const std::filesystem::path& account, const char* folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code given, a folder that doesn't exist yields an empty list instead of an
    // exception. Subfolders are listed by name but not entered.
    for (const auto& e : std::filesystem::directory_iterator(account / folder, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(MailboxesDovecotTest, ASyncedMailboxHasOneFileNameAndLeavesNoFileWhenDeleted) {
    // Delivered to the server only. The local side has to come from sync_account, unlike in the
    // tests that use deliver_and_store.
    dovecot_.deliver(DovecotPeer::user(), test::small_message(1), {.mailbox = "Projects/2024"});
    const auto account = storage().account_dir("acc");
    // An older version made an empty file and folder beside the store's
    // under another rule, and saved that name in the list.
    std::filesystem::create_directories(account / "mailboxes");
    std::filesystem::create_directories(account / "attachments" / "Projects_2024");
    test::write_file(account / "mailboxes" / "Projects_2024.mbox", "");
    Mailbox old_entry;
    old_entry.id = "acc:Projects/2024";
    old_entry.name = "2024";
    old_entry.path = "Projects/2024";
    old_entry.local_path = "Projects_2024.mbox";
    ASSERT_TRUE(save_mailboxes(storage(), "acc", {old_entry}).ok());

    ASSERT_TRUE(invoke("sync_account", {{"accountId", "acc"}}).ok());
    const std::string file = storage::mbox_file_name("Projects/2024");
    const auto listed = load_mailboxes(storage(), "acc").value();
    auto entry = std::find_if(listed.begin(), listed.end(), [](const Mailbox& m) { return m.path == "Projects/2024"; });
    ASSERT_NE(entry, listed.end());
    // The sync must replace the saved name: "Projects_2024.mbox" gives way to the store's name for
    // the path, in which the slash is written ".2F".
    EXPECT_EQ(entry->local_path, file);
    // Every file and folder is the store's own for a listed mailbox.
    std::vector<std::string> files, folders;
    for (const Mailbox& m : listed) {
        files.push_back(storage::mbox_file_name(m.path));
        folders.push_back(attachment_folder(storage(), "acc", m.path).filename().string());
    }
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    // The lists must be equal, which checks two things: each listed mailbox has its file and
    // folder, and the "Projects_2024" leftovers created above are gone.
    EXPECT_EQ(files_under(account, "mailboxes"), files);
    EXPECT_EQ(files_under(account, "attachments"), folders);

    ASSERT_TRUE(invoke("delete_mailbox", {{"mailboxId", "acc:Projects/2024"}}).ok());
    const auto after = files_under(account, "mailboxes");
    EXPECT_EQ(std::count(after.begin(), after.end(), file), 0);
    // Together with the count of 0 this shows that exactly one file went and that it was the right
    // one.
    EXPECT_EQ(after.size(), files.size() - 1);
}

// Covers names with "." or ".." as a part, the inbox, a colon, empty names and ids without an
// account. After all the commands the server, the list, the rows and the files must be as they
// were.
TEST_F(MailboxesDovecotTest, NamesThatWouldLeaveTheAccountFolderAreRefusedBeforeAnything) {
    deliver_and_store("Keep", 1);
    const auto before = server_paths();
    // Written as raw text for two reasons. It puts a ".." entry in the list, so that deleting or
    // renaming it is refused for its name and not because it is unknown. It also lets the file be
    // compared byte for byte afterwards, which would reveal even a rewrite with the same content.
    const std::string list_before = R"([{"id": "acc:..", "path": ".."}, {"id": "acc:Keep", "path": "Keep"}])";
    test::write_file(mailboxes_file(storage(), "acc"), list_before);
    struct Case {
        const char* command;
        Json args;
        std::string error;
    };
    const std::string dots = "can't be used as a mailbox name: \".\" and \"..\" are not allowed, nor as a part of a name.";
    // The errors quote the name after trimming, so " .. " is reported as "..". The inbox is
    // recognised in any case, as "inbox" and "Inbox" show. A colon is refused in a new name
    // because it separates the account from the path in a mailbox id, and an id without one, such
    // as "Keep", is invalid.
    const Case cases[] = {
        {"create_mailbox", {{"accountId", "acc"}, {"name", "."}}, "\".\" " + dots},
        {"create_mailbox", {{"accountId", "acc"}, {"name", " .. "}}, "\"..\" " + dots},
        {"create_mailbox", {{"accountId", "acc"}, {"name", "a/../b"}}, "\"a/../b\" " + dots},
        {"delete_mailbox", {{"mailboxId", "acc:.."}}, "\"..\" " + dots},
        {"delete_mailbox", {{"mailboxId", "acc:Keep/.."}}, "\"Keep/..\" " + dots},
        {"rename_mailbox", {{"mailboxId", "acc:Keep"}, {"newName", ".."}}, "\"..\" " + dots},
        {"rename_mailbox", {{"mailboxId", "acc:.."}, {"newName", "Fine"}}, "\"..\" " + dots},
        {"delete_mailbox", {{"mailboxId", "acc:inbox"}}, "The inbox can't be deleted."},
        {"rename_mailbox", {{"mailboxId", "acc:Inbox"}, {"newName", "Fine"}}, "The inbox can't be renamed."},
        {"rename_mailbox", {{"mailboxId", "acc:Keep"}, {"newName", "a:b"}}, "A mailbox name can't contain a colon."},
        {"rename_mailbox", {{"mailboxId", "Keep"}, {"newName", "Fine"}}, "Invalid mailbox ID format"},
        {"delete_mailbox", {{"mailboxId", "Keep"}}, "Invalid mailbox ID format"},
        {"create_mailbox", {{"accountId", "acc"}, {"name", "  "}}, "Mailbox name cannot be empty"},
        {"rename_mailbox", {{"mailboxId", "acc:Keep"}, {"newName", " "}}, "Mailbox name cannot be empty"},
    };
    for (const Case& c : cases) {
        auto answer = invoke(c.command, c.args);
        ASSERT_FALSE(answer.ok()) << c.command << " " << c.args.dump();
        EXPECT_EQ(answer.error().full(), c.error) << c.command << " " << c.args.dump();
    }
    EXPECT_EQ(server_paths(), before);
    EXPECT_EQ(test::read_file(mailboxes_file(storage(), "acc")), list_before);
    EXPECT_EQ(rows("acc:Keep").size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(storage().mbox_path("acc:Keep")));
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(storage().mailbox_dir("acc")))
        files.push_back(e.path().filename().string());
    // No file was created for any of the refused names.
    EXPECT_EQ(files, std::vector<std::string>{"Keep.mbox"});
}

// "Undeleted stuff" contains the word "deleted" and is even saved with the type "trash", yet it
// must keep its messages until the user chooses it as the Trash.
TEST_F(MailboxesDovecotTest, EmptyingTheTrashLeavesAMailboxThatOnlyLooksLikeOne) {
    deliver_and_store("Undeleted stuff", 2);
    // Numbered from 10, so these messages differ from the two in the other mailbox. The different
    // counts, 3 and 2, also show in the answer which mailbox was emptied.
    deliver_and_store("Trash", 3, 10);
    // An older list: the look-alike typed as a trash, listed first.
    test::write_file(mailboxes_file(storage(), "acc"),
                     R"([{"id": "acc:INBOX", "name": "INBOX", "path": "INBOX", "type": "inbox"},
                         {"id": "acc:Undeleted stuff", "name": "Undeleted stuff", "path": "Undeleted stuff", "type": "trash"},
                         {"id": "acc:Trash", "name": "Trash", "path": "Trash", "type": "trash", "specialUse": "\\Trash",
                          "totalMessages": 3, "unreadMessages": 3}])");
    auto emptied = invoke("empty_trash", {{"accountId", "acc"}});
    ASSERT_TRUE(emptied.ok()) << emptied.error().full();
    EXPECT_EQ(*emptied, (Json{{"removed", 3}}));
    EXPECT_EQ(server_count("Trash"), 0u);
    EXPECT_EQ(server_count("Undeleted stuff"), 2u);
    EXPECT_TRUE(rows("acc:Trash").empty());
    EXPECT_TRUE(index_ids("acc:Trash").empty());
    EXPECT_EQ(rows("acc:Undeleted stuff").size(), 2u);
    EXPECT_EQ(index_ids("acc:Undeleted stuff").size(), 2u);
    auto list = load_mailboxes(storage(), "acc");
    // The third entry of the list written above is the Trash; its saved total of 3 must have
    // dropped to 0.
    EXPECT_EQ((*list)[2].total_messages, 0u);

    // An empty Trash is emptied again without complaint.
    auto again = invoke("empty_trash", {{"accountId", "acc"}});
    ASSERT_TRUE(again.ok()) << again.error().full();
    EXPECT_EQ(*again, (Json{{"removed", 0}}));

    // A configured Trash wins over the server's.
    ASSERT_TRUE(invoke("set_special_folder", {{"accountId", "acc"}, {"role", "trash"}, {"path", "Undeleted stuff"}}).ok());
    auto configured = invoke("empty_trash", {{"accountId", "acc"}});
    ASSERT_TRUE(configured.ok()) << configured.error().full();
    // The 2 are the messages of "Undeleted stuff", which the first two calls left alone. The real
    // Trash is still listed but is already empty.
    EXPECT_EQ(*configured, (Json{{"removed", 2}}));
    EXPECT_EQ(server_count("Undeleted stuff"), 0u);
    // A null path clears the setting, so the last step depends on the list alone.
    ASSERT_TRUE(invoke("set_special_folder", {{"accountId", "acc"}, {"role", "trash"}, {"path", nullptr}}).ok());

    // Only the look-alike listed: no Trash at all.
    test::write_file(mailboxes_file(storage(), "acc"),
                     R"([{"id": "acc:Undeleted stuff", "name": "Undeleted stuff", "path": "Undeleted stuff", "type": "trash"}])");
    // The only entry has the type "trash" but no specialUse, and that saved type is not enough to
    // make it the Trash.
    auto none = invoke("empty_trash", {{"accountId", "acc"}});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().full(), "This account has no Trash mailbox");
}

TEST_F(MailboxesDovecotTest, NeitherTheInboxNorAnotherSpecialFolderBecomesTheTrash) {
    deliver_and_store("INBOX", 2);
    struct Case {
        const char* path;
        const char* error;
    };
    // The path is trimmed and compared without regard to case, so " inbox " is the inbox too.
    // SetUp configures no special folders, so Sent and Drafts are recognised without a setting.
    const Case cases[] = {
        {"INBOX", "The inbox cannot be the Trash"},
        {" inbox ", "The inbox cannot be the Trash"},
        {"Sent", "\"Sent\" is already the sent folder and cannot be the Trash"},
        {"Drafts", "\"Drafts\" is already the drafts folder and cannot be the Trash"},
    };
    for (const Case& c : cases) {
        auto refused = invoke("set_special_folder", {{"accountId", "acc"}, {"role", "trash"}, {"path", c.path}});
        ASSERT_FALSE(refused.ok()) << c.path;
        EXPECT_EQ(refused.error().full(), c.error);
    }
    // Loaded from disk again, to see that none of the refused calls saved anything.
    auto account = storage::config::ConfigManager::load_account(storage().account_dir("acc"));
    ASSERT_TRUE(account.ok());
    EXPECT_TRUE(account->special_folders.empty());

    // A Trash set to the inbox in the settings file itself is never emptied.
    account->special_folders["trash"] = "INBOX";
    save(*account);
    auto emptied = invoke("empty_trash", {{"accountId", "acc"}});
    ASSERT_FALSE(emptied.ok());
    EXPECT_EQ(emptied.error().full(), "The inbox cannot be the Trash");
    EXPECT_EQ(server_count("INBOX"), 2u);
    EXPECT_EQ(rows("acc:INBOX").size(), 2u);
}

TEST_F(MailboxesDovecotTest, EmptyingTheTrashOfAPop3AccountIsRefused) {
    auto account = storage::config::ConfigManager::load_account(storage().account_dir("acc"));
    ASSERT_TRUE(account.ok());
    // In capitals, while SetUp writes "imap" in small letters; the refusal must come all the same.
    account->protocol = "POP3";
    save(*account);
    auto refused = invoke("empty_trash", {{"accountId", "acc"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().full(), "Emptying Trash is only supported for IMAP accounts");
}

// Runs the compaction twice with the effect of a sync in between. The first run expunges on the
// server, drops the rows of unlisted mailboxes and corrects attachment flags. The second gives
// back the bytes of messages whose rows have gone by then.
TEST_F(MailboxesDovecotTest, CompactionExpungesDropsStaleRowsAndCorrectsAttachmentFlags) {
    auto inbox = deliver_and_store("INBOX", 5);
    ASSERT_EQ(inbox.size(), 5u);
    // A message with an attachment whose row says it has none.
    const std::string with_attachment =
        "From: a@example.com\r\nSubject: report\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n"
        "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"r.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--b--\r\n";
    test::store_messages(storage(), twin_.state->search.get(), "acc:Archive", {{1, with_attachment}});
    // Rows of a mailbox the list no longer holds.
    test::store_messages(storage(), twin_.state->search.get(), "acc:Gone",
                         {{1, test::small_message(1)}, {2, test::small_message(2)}});
    // Only INBOX and Archive are listed, which makes the two rows of "Gone" stale.
    Mailbox in, archive;
    in.id = "acc:INBOX";
    in.name = in.path = "INBOX";
    archive.id = "acc:Archive";
    archive.name = archive.path = "Archive";
    ASSERT_TRUE(save_mailboxes(storage(), "acc", {in, archive}).ok());
    // Three messages marked deleted on the server.
    on_server([&](email::imap::ImapSession& s) -> Task<Result<void>> {
        // The first, third and fifth messages are marked, so inbox[1] and inbox[3] are the ones
        // that must survive to the end.
        std::vector<uint32_t> uids = {uint32_t(inbox[0].uid), uint32_t(inbox[2].uid), uint32_t(inbox[4].uid)};
        std::vector<std::string> flags = {"\\Deleted"};
        LW_CO_TRY_VOID(co_await s.select_mailbox("INBOX"));
        // This only adds the flag. The messages stay on the server until the compaction expunges
        // them.
        co_return co_await s.set_flags_many(std::move(uids), std::move(flags), true);
    });
    // The sync notices them gone and drops their rows and documents.
    auto sync_drops = [&](std::vector<std::string> ids) {
        // Stands in for a sync by removing the rows and the index documents directly. The bytes
        // stay in the mbox file, which is what the second compaction has to drop. It is only
        // defined here and is called after the first run.
        auto db = storage().open_database("acc");
        ASSERT_TRUE(db.ok());
        for (const auto& id : ids) ASSERT_TRUE(db->delete_message(id).ok());
        ASSERT_TRUE(twin_.state->search->remove_messages(ids).ok());
    };
    const auto file_size_before = std::filesystem::file_size(storage().mbox_path("acc:INBOX"));

    auto report = runtime::block_on(compact_mailboxes(*twin_.state, twin_.state->syncing, "acc", {.quiet = std::chrono::seconds(0)}));
    ASSERT_TRUE(report.ok()) << report.error().full();
    // The two mailboxes are INBOX and Archive, the two stale messages are those of "Gone", and the
    // one rechecked is the message with the PDF in Archive.
    EXPECT_EQ(report->mailboxes_compacted, 2u);
    EXPECT_EQ(report->stale_messages_removed, 2u);
    EXPECT_EQ(report->attachments_rechecked, 1u);

    // Five messages less the three flagged ones.
    EXPECT_EQ(server_count("INBOX"), 2u);
    EXPECT_EQ(rows("acc:INBOX").size(), 5u);  // until the sync notices
    EXPECT_TRUE(rows("acc:Gone").empty());
    EXPECT_TRUE(index_ids("acc:Gone").empty());
    auto archived = rows("acc:Archive");
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_TRUE(archived[0].has_attachments);
    // Once the sync dropped the expunged rows, the next compaction gives
    // their bytes back; the others are still readable byte for byte.
    sync_drops({storage::message_id_for("acc:INBOX", inbox[0].uid), storage::message_id_for("acc:INBOX", inbox[2].uid),
                storage::message_id_for("acc:INBOX", inbox[4].uid)});
    auto again = runtime::block_on(compact_mailboxes(*twin_.state, twin_.state->syncing, "acc", {.quiet = std::chrono::seconds(0)}));
    ASSERT_TRUE(again.ok()) << again.error().full();
    auto kept = rows("acc:INBOX");
    ASSERT_EQ(kept.size(), 2u);
    // The rows are sorted by id, so the first is inbox[1] and the second inbox[3]. Their bytes
    // move within the file when the earlier messages are dropped, so a row that still pointed to
    // the old place would give the wrong text here.
    EXPECT_EQ(test::stored_text(storage(), kept[0].id), inbox[1].raw);
    EXPECT_EQ(test::stored_text(storage(), kept[1].id), inbox[3].raw);
    EXPECT_LT(std::filesystem::file_size(storage().mbox_path("acc:INBOX")), file_size_before);
    EXPECT_EQ(index_ids("acc:INBOX").size(), 2u);

    // The command's answer, with its keys in order; nothing left to do now.
    auto answer = invoke("compact_mailboxes", {{"accountId", "acc"}});
    ASSERT_TRUE(answer.ok()) << answer.error().full();
    std::vector<std::string> keys;
    for (auto it = answer->begin(); it != answer->end(); ++it) keys.push_back(it.key());
    // The order is part of the check. It is not alphabetical, so a JSON type that sorts its keys
    // would fail.
    EXPECT_EQ(keys, (std::vector<std::string>{"mailboxesCompacted", "staleMessagesRemoved", "attachmentsRechecked",
                                              "bytesReclaimed"}));
    // Both are 0 because the first run already removed the stale rows and corrected the flag; a
    // repeated compaction finds neither again.
    EXPECT_EQ((*answer)["staleMessagesRemoved"], 0);
    EXPECT_EQ((*answer)["attachmentsRechecked"], 0);
}

TEST_F(MailboxesDovecotTest, CompactionWorksOfflineToo) {
    // Stored without a search index, so these messages have rows and bytes but no documents. The
    // test saves no mailbox list, so the row belongs to no listed mailbox.
    test::store_messages(storage(), nullptr, "acc:Gone", {{1, test::small_message(1)}});
    dovecot_.stop();
    auto report = runtime::block_on(compact_mailboxes(*twin_.state, twin_.state->syncing, "acc", {.quiet = std::chrono::seconds(0)}));
    ASSERT_TRUE(report.ok()) << report.error().full();
    // No mailbox is listed, so none is compacted, but the stale row is still removed: that part of
    // the work needs no server.
    EXPECT_EQ(report->mailboxes_compacted, 0u);
    EXPECT_EQ(report->stale_messages_removed, 1u);
}

}  // namespace
}  // namespace lw::mailboxes
