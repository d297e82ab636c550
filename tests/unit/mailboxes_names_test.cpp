// Mailbox names on their way to the server and to the disk, and the rows of
// a renamed mailbox.
#include "database_probe.hpp"
#include "mailboxes/changes.hpp"
#include "mailboxes/missing_special.hpp"
#include "storage/database/database.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

namespace lw::mailboxes {
namespace {

// Sets only the path and the delimiter. The other fields keep their defaults, so no mailbox built
// here is marked for a role unless a test does that itself.
email::types::Mailbox listed(std::string path, std::optional<std::string> delimiter) {
    email::types::Mailbox m;
    m.path = std::move(path);
    m.delimiter = std::move(delimiter);
    return m;
}

// Each case is a name as typed, the server's listing and the path to send. The listing settles two
// things: which delimiter replaces "/", and whether new names must go under the inbox.
TEST(MailboxNames, ServerPathInTheListedNamespace) {
    const std::vector<email::types::Mailbox> dovecot = {listed("INBOX", "/"), listed("Sent", "/"), listed("Trash", "/")};
    // All but INBOX itself start with "INBOX.", so a new name gets that prefix too. "Projects/2024
    // Q1" first turns into "Projects.2024 Q1" and ends as "INBOX.Projects.2024 Q1". A name that
    // already has the prefix gets no second one, whatever its letter case: "inbox.Plans" stays as
    // it is.
    const std::vector<email::types::Mailbox> under_inbox = {listed("INBOX", "."), listed("INBOX.Sent", "."),
                                                            listed("INBOX.Trash", ".")};
    // Archive sits beside the inbox, and that single exception is enough to drop the prefix
    // although INBOX.Work has it. The delimiter is still applied, so "a/b" becomes "a.b".
    const std::vector<email::types::Mailbox> dotted = {listed("INBOX", "."), listed("Archive", "."),
                                                       listed("INBOX.Work", ".")};
    struct Case {
        const char* name;
        // A reference, so the lists have to be named variables that outlive the table of cases.
        const std::vector<email::types::Mailbox>& list;
        const char* expected;
    };
    const std::vector<email::types::Mailbox> nothing;
    // An inbox alone doesn't show where other mailboxes live, so "Plans" gets no prefix.
    const std::vector<email::types::Mailbox> only_inbox = {listed("INBOX", ".")};
    const Case cases[] = {
        {"Projects/2024 Q1", dovecot, "Projects/2024 Q1"},
        {"Entwürfe/Alt", dovecot, "Entwürfe/Alt"},
        {"Projects/2024 Q1", under_inbox, "INBOX.Projects.2024 Q1"},
        {"Plans", under_inbox, "INBOX.Plans"},
        {"INBOX.Plans", under_inbox, "INBOX.Plans"},
        {"inbox.Plans", under_inbox, "inbox.Plans"},
        {"INBOX/Plans", under_inbox, "INBOX.Plans"},
        {"Plans", dotted, "Plans"},  // not every mailbox lives under the inbox
        {"a/b", dotted, "a.b"},
        {"a/b", nothing, "a/b"},     // nothing listed: sent as typed
        {"Plans", only_inbox, "Plans"},
    };
    for (const Case& c : cases) EXPECT_EQ(server_path_for(c.name, c.list), c.expected) << c.name;
}

// Where a role's messages go when the server may not have its folder yet.
TEST(MailboxNames, SpecialFolderTargetsInTheServersNamespace) {
    storage::config::AccountConfig plain;
    storage::config::AccountConfig chosen;
    // The blanks must be trimmed off, giving "Bin". The choice also wins over a listed mailbox
    // that is marked as the Trash, even though no "Bin" is listed.
    chosen.special_folders["trash"] = " Bin ";
    // Adds the special-use mark to a listed mailbox, the only way a mailbox in these cases gets
    // tied to a role other than by its name.
    auto with = [](std::string path, std::string special_use) {
        email::types::Mailbox m = listed(std::move(path), "/");
        m.special_use = std::move(special_use);
        return m;
    };
    const std::vector<email::types::Mailbox> only_inbox = {listed("INBOX", "/")};
    // Nothing but the inbox is listed, so the listing can't reveal a prefix. The "INBOX." passed
    // in with this case supplies it, which gives "INBOX.Trash".
    const std::vector<email::types::Mailbox> dotted_inbox = {listed("INBOX", ".")};
    // The reverse of the list above: the prefix passed in is empty, and "INBOX." has to be worked
    // out from INBOX.Work.
    const std::vector<email::types::Mailbox> under_inbox = {listed("INBOX", "."), listed("INBOX.Work", ".")};
    // The mark beats both the default name and the prefix: with "INBOX." passed in, the Trash is
    // still "Papierkorb" and not "INBOX.Trash". The mark counts for its own role only, so Drafts
    // falls back to its default name.
    const std::vector<email::types::Mailbox> marked = {listed("INBOX", "/"), with("Papierkorb", "\\Trash")};
    struct Case {
        const char* label;
        const storage::config::AccountConfig& account;
        SpecialFolder role;
        const std::vector<email::types::Mailbox>& list;
        std::string_view prefix;
        const char* expected;
        // Whether the target is in the listing already. False stands for a folder the server may
        // still lack.
        bool listed;
    };
    const Case cases[] = {
        {"nothing serves: the default name", plain, SpecialFolder::Trash, only_inbox, "", "Trash", false},
        {"the personal namespace's prefix", plain, SpecialFolder::Trash, dotted_inbox, "INBOX.", "INBOX.Trash", false},
        {"every listed mailbox under the inbox", plain, SpecialFolder::Sent, under_inbox, "", "INBOX.Sent", false},
        {"a mailbox marked for the role", plain, SpecialFolder::Trash, marked, "INBOX.", "Papierkorb", true},
        {"the user's choice, trimmed, even when not listed", chosen, SpecialFolder::Trash, marked, "", "Bin", false},
        {"another role is not served by the Trash", plain, SpecialFolder::Drafts, marked, "", "Drafts", false},
    };
    for (const Case& c : cases) {
        const std::string target = special_folder_target(c.account, c.role, c.list, c.prefix);
        EXPECT_EQ(target, c.expected) << c.label;
        EXPECT_EQ(is_listed(target, c.list), c.listed) << c.label;
    }
}

TEST(MailboxNames, NamesThatWouldLeaveTheAccountFolderAreRefused) {
    test::TempDir dir;
    auto config = storage::config::ConfigManager::open(dir / "config");
    ASSERT_TRUE(config.ok());
    // The opened configuration is moved into the manager, so it must not be used after this line.
    storage::StorageManager storage(dir / "config", dir / "data", std::move(*config));
    struct Case {
        const char* path;
        bool refused;
    };
    // A name is refused when "." or ".." is the whole of it or a whole part between slashes, as in
    // "a/../b". Dots next to other characters are fine: "...", "a..b" and even " .. ", whose
    // blanks make it a different name.
    const Case cases[] = {
        {".", true},       {"..", true},           {"../x", true},          {"a/../b", true},   {"a/.", true},
        {"./a", true},     {"Projects/2024 Q1", false}, {"Entwürfe/Alt", false}, {"...", false}, {".hidden", false},
        {"a..b", false},   {"INBOX.Sent", false},  {"back\\slash", false},  {" .. ", false},
    };
    for (const Case& c : cases) {
        auto checked = check_local_name(storage, "acc", c.path);
        EXPECT_EQ(!checked.ok(), c.refused) << c.path;
        if (!checked.ok()) {
            // The message quotes the full name as typed, not just the part that caused the
            // refusal.
            EXPECT_EQ(checked.error().full(), fmt::format("\"{}\" can't be used as a mailbox name: \".\" and \"..\" are "
                                                          "not allowed, nor as a part of a name.",
                                                          c.path));
        }
        // A refused name has no valid place on the disk, so the path checks below are for accepted
        // names only. They matter most for names such as "Projects/2024 Q1": the parent matches
        // only if the slash did not open a subfolder.
        if (c.refused) continue;
        // What is accepted stays a plain entry of the account's folders.
        EXPECT_EQ(storage.mbox_path("acc", c.path).parent_path(), storage.mailbox_dir("acc")) << c.path;
        EXPECT_EQ(attachment_folder(storage, "acc", c.path).parent_path(), storage.account_dir("acc") / "attachments")
            << c.path;
    }
}

TEST(MailboxRows, RenamingMovesIdsAttachmentsAndSyncState) {
    test::TempDir dir;
    auto db = storage::Database::open(dir / "messages.db");
    ASSERT_TRUE(db.ok()) << db.error().full();
    // The id is derived from the mailbox id and the uid, as in "acc:Entwürfe:17". A rename
    // therefore has to rewrite the message id as well as the mailbox id.
    auto row = [](std::string mailbox_id, std::int64_t uid) {
        storage::MessageRecord r;
        r.id = storage::message_id_for(mailbox_id, uid);
        r.account_id = "acc";
        r.mailbox_id = mailbox_id;
        r.uid = uid;
        r.mbox_offset = uid * 100;
        r.mbox_length = 50;
        return r;
    };
    // The old id holds non-ASCII letters: the cut counts characters.
    std::vector<storage::MessageRecord> rows = {row("acc:Entwürfe", 17), row("acc:Entwürfe", 18),
                                                row("acc:Entwürfe/Alt", 17), row("acc:Other", 1)};
    ASSERT_TRUE(db->upsert_messages(rows).ok());
    auto& c = storage::DatabaseProbe::connection(*db);
    // The attachment points at its message by id, so it must follow the rename. A sync row already
    // exists under the new id, which the renamed row has to replace instead of colliding with it.
    ASSERT_TRUE(c.execute_batch("INSERT INTO attachments (id, message_id, filename, file_path) VALUES "
                                "('a1', 'acc:Entwürfe:17', 'plan.pdf', 'Entwürfe/plan.pdf');"
                                "INSERT INTO sync_state (id, account_id, mailbox_path, uid_validity) VALUES "
                                "('acc:Entwürfe', 'acc', 'Entwürfe', 7), ('acc:Entwürfe 2024', 'acc', 'x', 1)")
                    .ok());

    // "acc:Entwürfe" is 12 characters but 13 bytes in UTF-8. Cutting 13 characters off
    // "acc:Entwürfe:17" would lose the colon in front of the uid.
    auto moved = db->rename_mailbox_rows("acc:Entwürfe", "acc:Entwürfe 2024");
    ASSERT_TRUE(moved.ok()) << moved.error().full();
    // Counts message rows only: uids 17 and 18. The attachment and the sync row are moved but not
    // counted.
    EXPECT_EQ(*moved, 2u);
    for (const char* id : {"acc:Entwürfe 2024:17", "acc:Entwürfe 2024:18"}) {
        auto got = db->get_message(id);
        ASSERT_TRUE(got.ok() && *got) << id;
        EXPECT_EQ((*got)->mailbox_id, "acc:Entwürfe 2024");
    }
    // The first dereference opens the result and leaves an optional, which is empty when no row
    // has the id.
    EXPECT_FALSE(*db->get_message("acc:Entwürfe:17"));
    // Another mailbox whose id begins the same way keeps its rows.
    EXPECT_TRUE(*db->get_message("acc:Entwürfe/Alt:17"));
    auto attachments = db->get_attachments("acc:Entwürfe 2024:17");
    ASSERT_TRUE(attachments.ok());
    ASSERT_EQ(attachments->size(), 1u);
    EXPECT_EQ(attachments->front().filename, "plan.pdf");
    // Joins both columns into one value to compare. "Entwürfe 2024/7" shows the new path together
    // with the uid validity of the old row; the replaced row would have given "x/1".
    auto state = c.query_value<std::string>("SELECT mailbox_path || '/' || uid_validity FROM sync_state WHERE id = ?1",
                                            std::string("acc:Entwürfe 2024"));
    ASSERT_TRUE(state.ok() && *state);
    EXPECT_EQ(**state, "Entwürfe 2024/7");
    auto left = c.query_value<std::int64_t>("SELECT COUNT(*) FROM sync_state");
    EXPECT_EQ(**left, 1);
}

}  // namespace
}  // namespace lw::mailboxes
