// The cached mailbox list (mailboxes.json), its counts and the special
// folders resolved from it, on real files in a temporary data folder.
#include "app_twin.hpp"
#include "mailboxes/list.hpp"
#include "mailboxes/special.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace lw::mailboxes {
namespace {

// Gives each test an application state on a temporary folder with one IMAP account "acc", which
// has no mailboxes.json until a test writes one.
class MailboxListTest : public ::testing::Test {
protected:
    void SetUp() override {
        storage::config::AccountConfig account;
        account.id = "acc";
        account.name = "Home";
        account.email = "bob@example.test";
        account.protocol = "imap";
        // The configuration is saved through the lock, which is held until SetUp ends. If an
        // assertion here fails, GoogleTest does not run the test body.
        auto locked = storage().config.lock();
        ASSERT_TRUE(locked.ok());
        ASSERT_TRUE(locked->get().save_account(storage().account_dir(account.id), account).ok());
        // Enters the account in the account map with its id as the folder name. Without this entry
        // the commands would answer "Unknown account".
        storage().insert_folder(account.id, account.id);
    }

    // The function may share its name with the namespace: a name in front of :: is looked up among
    // namespaces and types only, so storage:: still means the namespace inside the class.
    storage::StorageManager& storage() { return twin_.state->storage; }
    std::filesystem::path file() { return mailboxes_file(storage(), "acc"); }
    void write(const std::string& text) { test::write_file(file(), text); }
    std::string read() { return test::read_file(file()); }

    // Must stay in front of twin_: members are built in the order they are declared and destroyed
    // in reverse, so the folder exists before the application state and is removed after it.
    test::TempDir home_;
    test::AppTwin twin_{home_};
};

TEST_F(MailboxListTest, ReadingTheFile) {
    // A row either expects an error, of which just the beginning is compared, or a list; when
    // error is set, expected is not looked at.
    struct Case {
        const char* what;
        std::optional<std::string> content;  // none: no file
        std::string error;                   // a prefix; empty for success
        std::vector<Mailbox> expected;
    };
    // What an entry without any known key reads as. Entries that are not objects, like the 7
    // below, give the same record instead of being dropped, so the list keeps its length.
    Mailbox empty_record;
    Mailbox full;
    full.id = "acc:Work/Ärger";
    full.account_id = "acc";
    full.name = "Ärger";
    full.path = "Work/Ärger";
    full.local_path = "Work.2FÄrger.mbox";
    full.delimiter = "/";
    full.type = "trash";
    full.total_messages = 12;
    full.unread_messages = 3;
    full.special_use = "\\Trash";
    // Both counts stay 0. The largest value in the row below is 4294967296, which is 2 to the
    // power of 32 and so one more than 32 unsigned bits can hold.
    Mailbox zero_counts;
    zero_counts.id = "acc:X";
    const Case cases[] = {
        {"never synchronised", std::nullopt, "", default_mailboxes("acc")},
        {"an empty list is not the defaults", "[]", "", {}},
        {"an object is no list", "{\"id\": \"acc:INBOX\"}", "Failed to parse mailboxes: ", {}},
        {"not JSON", "[{", "Failed to parse mailboxes: ", {}},
        {"not UTF-8", "[{\"name\": \"\xff\"}]", "Failed to read mailboxes: ", {}},
        {"an empty object and a non-object", "[{}, 7]", "", {empty_record, empty_record}},
        {"every key, unknown ones ignored",
         R"([{"accountId": "acc", "delimiter": "/", "id": "acc:Work/Ärger", "localPath": "Work.2FÄrger.mbox",
             "name": "Ärger", "path": "Work/Ärger", "specialUse": "\\Trash", "totalMessages": 12, "type": "trash",
             "uidNext": 40, "uidValidity": 7, "unreadMessages": 3}])",
         "",
         {full}},
        {"counts that are negative, fractions, texts or too large read as 0",
         R"([{"id": "acc:X", "totalMessages": -1, "unreadMessages": 1.5},
             {"id": "acc:X", "totalMessages": "4", "unreadMessages": 4294967296}])",
         "",
         {zero_counts, zero_counts}},
    };
    for (const Case& c : cases) {
        // Clears what the row before left behind. Removing a file that is not there is no error,
        // so the first row needs no special case.
        std::filesystem::remove(file());
        if (c.content) write(*c.content);
        auto got = load_mailboxes(storage(), "acc");
        if (!c.error.empty()) {
            ASSERT_FALSE(got.ok()) << c.what;
            EXPECT_TRUE(got.error().full().starts_with(c.error)) << c.what << ": " << got.error().full();
            // A failed result holds no list, so the checks that dereference it have to be skipped.
            continue;
        }
        ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().full();
        EXPECT_EQ(*got, c.expected) << c.what;
        // The defaults exist in memory only: reading them must not create the file, or an account
        // never synchronised would look like one that was.
        if (!c.content) {
            EXPECT_FALSE(std::filesystem::exists(file())) << c.what;
        }
    }
}

TEST_F(MailboxListTest, DefaultsAndTheFrontEndsForm) {
    auto list = load_mailboxes(storage(), "acc");
    ASSERT_TRUE(list.ok());
    // The form for the front end differs from the file: keys come in a fixed order that is not
    // alphabetical, and a missing delimiter is sent as null, while a missing special use has no
    // key at all.
    EXPECT_EQ(to_json(*list).dump(),
              R"([{"id":"acc:INBOX","accountId":"acc","name":"Inbox","path":"INBOX","localPath":"INBOX.mbox","delimiter":null,"type":"inbox","totalMessages":0,"unreadMessages":0},)"
              R"({"id":"acc:Sent","accountId":"acc","name":"Sent","path":"Sent","localPath":"Sent.mbox","delimiter":null,"type":"sent","totalMessages":0,"unreadMessages":0},)"
              R"({"id":"acc:Drafts","accountId":"acc","name":"Drafts","path":"Drafts","localPath":"Drafts.mbox","delimiter":null,"type":"drafts","totalMessages":0,"unreadMessages":0},)"
              R"({"id":"acc:Trash","accountId":"acc","name":"Trash","path":"Trash","localPath":"Trash.mbox","delimiter":null,"type":"trash","totalMessages":0,"unreadMessages":0}])");
    auto answer = twin_.invoke("get_mailboxes", {{"accountId", "acc"}});
    ASSERT_TRUE(answer.ok()) << answer.error().full();
    EXPECT_EQ(*answer, to_json(*list));
    // An object where a list belongs must reach the caller of the command as an error, not as the
    // default list.
    write("{}");
    auto refused = twin_.invoke("get_mailboxes", {{"accountId", "acc"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().full().starts_with("Failed to parse mailboxes: ")) << refused.error().full();
}

TEST_F(MailboxListTest, TheFileIsWrittenPrettyWithSortedKeysAndReadBack) {
    Mailbox m;
    m.id = "acc:Entwürfe/Alt";
    m.account_id = "acc";
    m.name = "Alt";
    m.path = "Entwürfe/Alt";
    // The slash of the path is written as .2F in the file name, so "Entwürfe/Alt" becomes
    // "Entwürfe.2FAlt.mbox" and needs no subfolder.
    m.local_path = storage::mbox_file_name(m.path);
    m.type = "custom";
    ASSERT_TRUE(save_mailboxes(storage(), "acc", {m}).ok());
    // The delimiter and special use of this mailbox are not set, and here both keys are left out;
    // the front end's form would show the delimiter as null.
    EXPECT_EQ(read(), "[\n  {\n    \"accountId\": \"acc\",\n    \"id\": \"acc:Entwürfe/Alt\",\n"
                      "    \"localPath\": \"Entwürfe.2FAlt.mbox\",\n    \"name\": \"Alt\",\n"
                      "    \"path\": \"Entwürfe/Alt\",\n    \"totalMessages\": 0,\n    \"type\": \"custom\",\n"
                      "    \"unreadMessages\": 0\n  }\n]");
    EXPECT_EQ(*load_mailboxes(storage(), "acc"), std::vector<Mailbox>{m});
    // An empty list is written as a list, not by removing the file: a missing file would be read
    // back as the four default mailboxes.
    ASSERT_TRUE(save_mailboxes(storage(), "acc", {}).ok());
    EXPECT_EQ(read(), "[]");
    // A finished save may not leave its temporary file next to the list.
    EXPECT_FALSE(std::filesystem::exists(file().parent_path() / ".mailboxes.json.tmp"));
}

TEST_F(MailboxListTest, AdjustingTheCachedCounts) {
    // Three entries, the first two with the same id, so the rows can show that a change reaches
    // the first match alone. The third has no counts, and the first has keys that Mailbox does not
    // hold.
    const std::string two_entries =
        R"([{"id": "acc:INBOX", "totalMessages": 5, "unreadMessages": 1, "uidValidity": 9, "zzz": [1]},)"
        R"( {"id": "acc:INBOX", "totalMessages": 5, "unreadMessages": 1},)"
        R"( {"id": "acc:Sent"}])";
    struct Case {
        const char* what;
        const char* mailbox_id;
        // Changes to add, not new values, and therefore signed, although the counts themselves are
        // not.
        std::int64_t total, unread;
        // The first three entries' counts afterwards; none: the file is untouched.
        std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> counts;
    };
    // Each row starts from counts of 5 and 1 in the INBOX entries. With an unread change of -5 the
    // sum would be -4 and is held at 0, while the total stays 5. For acc:Sent the missing counts
    // are taken as 0, so adding 1 and 1 gives 1 and 1.
    const Case cases[] = {
        {"both deltas 0", "acc:INBOX", 0, 0, std::nullopt},
        {"no entry has the id", "acc:Junk", -1, -1, std::nullopt},
        {"no colon in the id", "acc", -1, -1, std::nullopt},
        {"deleting an unread message", "acc:INBOX", -1, -1, {{{4, 0}, {5, 1}, {0, 0}}}},
        {"never below zero", "acc:INBOX", 0, -5, {{{5, 0}, {5, 1}, {0, 0}}}},
        {"missing keys are added", "acc:Sent", 1, 1, {{{5, 1}, {5, 1}, {1, 1}}}},
        {"marking unread", "acc:INBOX", 0, 1, {{{5, 2}, {5, 1}, {0, 0}}}},
    };
    for (const Case& c : cases) {
        write(two_entries);
        adjust_cached_counts(storage(), c.mailbox_id, c.total, c.unread);
        if (!c.counts) {
            // The text written above is not in the indented form a save gives, so an exact match
            // shows that the file was not even rewritten with equal values.
            EXPECT_EQ(read(), two_entries) << c.what;
            continue;
        }
        // Reading back through load_mailboxes turns counts that are still missing into 0, which is
        // why the untouched acc:Sent entry is expected as {0, 0}.
        auto list = load_mailboxes(storage(), "acc");
        ASSERT_TRUE(list.ok()) << c.what;
        ASSERT_EQ(list->size(), 3u) << c.what;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ((*list)[i].total_messages, (*c.counts)[i].first) << c.what << " entry " << i;
            EXPECT_EQ((*list)[i].unread_messages, (*c.counts)[i].second) << c.what << " entry " << i;
        }
        // Keys nobody reads survive the rewrite.
        auto text = read();
        EXPECT_NE(text.find("\"uidValidity\": 9"), std::string::npos) << c.what;
        EXPECT_NE(text.find("\"zzz\": [\n      1\n    ]"), std::string::npos) << c.what << text;
    }
    // A missing file stays missing.
    std::filesystem::remove(file());
    adjust_cached_counts(storage(), "acc:INBOX", 1, 1);
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(MailboxListTest, CachedListForServerListUsers) {
    // The two entries differ in the letter case of the type: "Trash" is not recognised and becomes
    // Custom, "trash" is.
    write(R"([{"id": "acc:Trash", "name": "Trash", "path": "Trash", "type": "Trash", "totalMessages": 3},
              {"id": "acc:Bin", "name": "Bin", "path": "Bin", "type": "trash", "specialUse": "\\Trash"}])");
    auto listed = load_cached_mailboxes(storage(), "acc");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].type, email::types::MailboxType::Custom);  // the type is compared exactly
    EXPECT_EQ((*listed)[0].total_messages, 3u);
    EXPECT_EQ((*listed)[1].type, email::types::MailboxType::Trash);
    EXPECT_EQ((*listed)[1].special_use, "\\Trash");
    write("nonsense");
    // Here an unreadable file gives an empty result without an error text, where load_mailboxes
    // reports why it failed.
    EXPECT_FALSE(load_cached_mailboxes(storage(), "acc"));
}

TEST(SpecialFolderLookup, TheResolvedTrash) {
    // Builds a mailbox whose name is the part of the path after its last slash or dot, as in
    // "INBOX.Deleted Messages", which gets the name "Deleted Messages". A path with neither serves
    // as its own name.
    auto mailbox = [](std::string path, std::optional<std::string> special_use = std::nullopt) {
        Mailbox m;
        m.id = "acc:" + path;
        m.path = path;
        size_t cut = path.find_last_of("/.");
        m.name = cut == std::string::npos ? path : path.substr(cut + 1);
        m.special_use = std::move(special_use);
        return m;
    };
    struct Case {
        const char* what;
        std::optional<std::string> configured;
        std::vector<Mailbox> list;
        // Empty when no mailbox serves the role. Unlike special_folders::resolve, this lookup does
        // not fall back to a default name that the list might not contain.
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"a name that merely holds a known name is no Trash", std::nullopt,
         {mailbox("Undeleted stuff"), mailbox("Trash")}, "Trash"},
        {"the server's attribute beats a known name listed earlier", std::nullopt,
         {mailbox("Deleted Items"), mailbox("Papierkorb", "\\Trash")}, "Papierkorb"},
        {"the configured folder beats the attribute", "  Old stuff ",
         {mailbox("Bin", "\\Trash")}, "Old stuff"},
        {"a blank configured folder is no choice", "  ", {mailbox("INBOX.Deleted Messages")}, "INBOX.Deleted Messages"},
        {"the attribute in any letter case", std::nullopt, {mailbox("Rubbish", "\\TRASH")}, "Rubbish"},
        {"nothing serves", std::nullopt, {mailbox("INBOX"), mailbox("Undeleted stuff"), mailbox("Trash2")},
         std::nullopt},
    };
    for (const Case& c : cases) {
        storage::config::AccountConfig account;
        // The entry is made only when the row has a value, so "not configured" and "configured as
        // blank" are tested as two different states.
        if (c.configured) account.special_folders["trash"] = *c.configured;
        EXPECT_EQ(find_special_folder(account, SpecialFolder::Trash, c.list), c.expected) << c.what;
    }
    // The same rule over a server's list.
    email::types::Mailbox undeleted, junk;
    // These are the mailboxes of the mail protocol side, a different type from the cached ones
    // above, so the lookup has to work for lists of both types.
    undeleted.name = undeleted.path = "Undeleted stuff";
    junk.name = junk.path = "Spam";
    junk.special_use = "\\Junk";
    storage::config::AccountConfig none;
    EXPECT_EQ(find_special_folder(none, SpecialFolder::Trash, std::vector{undeleted, junk}), std::nullopt);
    EXPECT_EQ(find_special_folder(none, SpecialFolder::Junk, std::vector{undeleted, junk}), "Spam");
}

TEST_F(MailboxListTest, ChoosingAndClearingSpecialFolders) {
    // Returns the answer as text so that a whole set of rows can be compared at once. The ASSERT
    // macros cannot be used in a function that returns a value, so a failure is recorded and an
    // empty string is returned in place of the missing answer.
    auto choices = [&] {
        auto answer = twin_.invoke("get_special_folders", {{"accountId", "acc"}});
        EXPECT_TRUE(answer.ok()) << answer.error().full();
        return answer.ok() ? answer->dump() : std::string();
    };
    // A never synchronised account: the default list and the default names.
    EXPECT_EQ(choices(), R"([{"role":"sent","path":"Sent","chosen":false},{"role":"drafts","path":"Drafts","chosen":false},)"
                         R"({"role":"trash","path":"Trash","chosen":false},{"role":"junk","path":"Junk","chosen":false},)"
                         R"({"role":"archive","path":"Archive","chosen":false}])");
    // The first mailbox has the type "trash" but neither a known name nor the attribute. The
    // answer further down is Rubbish, so the stored type does not decide the role.
    write(R"([{"id": "acc:Undeleted stuff", "name": "Undeleted stuff", "path": "Undeleted stuff", "type": "trash"},
              {"id": "acc:Rubbish", "name": "Rubbish", "path": "Rubbish", "specialUse": "\\Trash"},
              {"id": "acc:Outbox", "name": "Outbox", "path": "Outbox"}, {"id": "acc:Old", "name": "Old", "path": "Old"}])");

    struct Step {
        const char* role;
        // A Json value rather than a string, so that a step can send null, which clears a choice
        // just as a blank text does.
        Json path;
        std::string error;  // empty: success
    };
    // The steps run in order on one account and build on each other: Archive is set to Old and
    // later cleared by null. Roles are accepted in any letter case and paths are trimmed before
    // they are compared with the list.
    const Step steps[] = {
        {"SENT", "  Outbox  ", ""},
        {"Archive", "Old", ""},
        {"junk", "   ", ""},  // white space only: no entry
        {"archive", nullptr, ""},
        {"inbox", "INBOX", "There is no folder role called \"inbox\""},
        {"Trash", "  ", ""},
        // Only a mailbox of the account's list serves.
        {"sent", "../../../.ssh", "This account has no mailbox \"../../../.ssh\""},
        {"drafts", "Entw\u00fcrfe", "This account has no mailbox \"Entw\u00fcrfe\""},
    };
    for (const Step& s : steps) {
        auto answer = twin_.invoke("set_special_folder", {{"accountId", "acc"}, {"role", s.role}, {"path", s.path}});
        if (s.error.empty())
            EXPECT_TRUE(answer.ok()) << s.role << ": " << answer.error().full();
        else
            EXPECT_EQ(answer.ok() ? "" : answer.error().full(), s.error);
    }
    // Loaded from disk again, so the checks see what the commands saved and not merely a state
    // held in memory.
    auto account = storage::config::ConfigManager::load_account(storage().account_dir("acc"));
    ASSERT_TRUE(account.ok());
    // Only the first choice is left: cleared roles have no entry at all, and the refused steps
    // must not have changed the earlier choice for sent.
    EXPECT_EQ(account->special_folders, (std::map<std::string, std::string>{{"sent", "Outbox"}}));
    EXPECT_EQ(choices(), R"([{"role":"sent","path":"Outbox","chosen":true},{"role":"drafts","path":"Drafts","chosen":false},)"
                         R"({"role":"trash","path":"Rubbish","chosen":false},{"role":"junk","path":"Junk","chosen":false},)"
                         R"({"role":"archive","path":"Archive","chosen":false}])");

    // A blank path written by hand counts as chosen, the path is the detected one.
    {
        // The braces end the lock before the next command is invoked.
        auto locked = storage().config.lock();
        ASSERT_TRUE(locked.ok());
        // The account loaded above still has its entry for sent, so saving it adds this one and
        // keeps the other.
        account->special_folders["trash"] = "  ";
        ASSERT_TRUE(locked->get().save_account(storage().account_dir("acc"), *account).ok());
    }
    auto rows = twin_.invoke("get_special_folders", {{"accountId", "acc"}});
    ASSERT_TRUE(rows.ok());
    // Rows come in a fixed order of roles, sent, drafts, trash, junk, archive, so index 2 is the
    // trash.
    EXPECT_EQ((*rows)[2].dump(), R"({"role":"trash","path":"Rubbish","chosen":true})");

    auto unknown = twin_.invoke("get_special_folders", {{"accountId", "nobody"}});
    ASSERT_FALSE(unknown.ok());
    EXPECT_TRUE(unknown.error().full().starts_with("Failed to load account: ")) << unknown.error().full();
}

// Ids the page sends name an account only when it is in the account map:
// the folder an id might spell is never looked at, nor made.
TEST_F(MailboxListTest, CommandsRefuseAccountsOutsideTheAccountMap) {
    // The error is compared in full, not by its beginning, because get_mailboxes words its refusal
    // without the "Failed to load account: " that the other commands put in front.
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    // Would lead out of the accounts folder if it were used as a folder name. Some commands get it
    // as accountId, others as the part of a mailbox id before the colon.
    const std::string bad = "../../x";
    // The last row uses an id without any path characters: it is refused because the map does not
    // hold it, not because of how it is spelled.
    const Case cases[] = {
        {"get_mailboxes", {{"accountId", bad}}, "Unknown account: ../../x"},
        {"get_special_folders", {{"accountId", bad}}, "Failed to load account: Unknown account: ../../x"},
        {"set_special_folder", {{"accountId", bad}, {"role", "trash"}, {"path", "Bin"}},
         "Failed to load account: Unknown account: ../../x"},
        {"create_mailbox", {{"accountId", bad}, {"name", "New"}}, "Failed to load account: Unknown account: ../../x"},
        {"delete_mailbox", {{"mailboxId", bad + ":Old"}}, "Failed to load account: Unknown account: ../../x"},
        {"rename_mailbox", {{"mailboxId", bad + ":Old"}, {"newName", "New"}},
         "Failed to load account: Unknown account: ../../x"},
        {"empty_trash", {{"accountId", bad}}, "Failed to load account: Unknown account: ../../x"},
        {"compact_mailboxes", {{"accountId", bad}}, "Failed to load account: Unknown account: ../../x"},
        {"get_mailboxes", {{"accountId", "nobody"}}, "Unknown account: nobody"},
    };
    for (const Case& c : cases) {
        auto answer = twin_.invoke(c.command, c.args);
        ASSERT_FALSE(answer.ok()) << c.command;
        EXPECT_EQ(answer.error().full(), c.error) << c.command;
    }
    // An error answer alone is not enough: a command could have made a folder before it refused,
    // so the places these ids might lead to are checked once all commands have run.
    EXPECT_FALSE(std::filesystem::exists(home_ / "x"));
    EXPECT_FALSE(std::filesystem::exists(storage().accounts_folder() / "x"));
    EXPECT_FALSE(std::filesystem::exists(storage().accounts_folder() / "nobody"));
}

}  // namespace
}  // namespace lw::mailboxes
