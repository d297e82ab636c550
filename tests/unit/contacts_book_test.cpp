// The address book file: its exact layout, reading it back, the time stamps
// and ids the book sets, writes that fail, and a book that cannot be read.
#include "base/time.hpp"
#include "contacts/book.hpp"
#include "contacts/shared_book.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace lw::test {
namespace {

using contacts::AppContactProvider;
using contacts::Contact;
using contacts::ContactBook;
using contacts::ContactEmail;
using contacts::ContactGroup;

// Throws instead of using ASSERT_, because a fatal gtest assertion only compiles in a function
// that returns void. The exception fails whichever test called it. A path with no file behind it
// is not an error here: several tests load such a path and go on with an empty book.
AppContactProvider loaded(const std::filesystem::path& path) {
    auto provider = AppContactProvider::load(path);
    if (!provider.ok()) throw std::runtime_error(provider.error().full());
    return std::move(provider).value();
}

// The file with every time stamp replaced by "T", for comparing with a golden text.
std::string without_times(std::string text, const Contact& stored) {
    // Both stamps must be non-empty, since find with an empty string matches at 0 each time and
    // the inner loop would not end. When createdAt equals updatedAt, the first pass replaces both
    // and the second finds nothing.
    for (const std::string& stamp : {stored.createdAt, stored.updatedAt}) {
        // The search starts again from the front after each replacement. It ends because the "T"
        // put in is shorter than the stamp and so cannot form a new match.
        for (size_t at = text.find(stamp); at != std::string::npos; at = text.find(stamp)) text.replace(at, stamp.size(), "T");
    }
    return text;
}

TEST(ContactBook, TheFirstAddOnAnEmptyBookWritesTheFileInItsLayout) {
    TempDir dir;
    AppContactProvider provider = loaded(dir / "contacts.toml");
    // Loading alone must not create the file; only the add below does.
    EXPECT_FALSE(std::filesystem::exists(dir / "contacts.toml"));

    // The unset organisation must leave no line in the golden text, while the email's empty label
    // must still be written as "". The two "old" stamps are there to be replaced: if add kept
    // them, the read-back text would still match, so AddGivesIdsAndReplacesTheTimeStamps checks
    // the replacement itself.
    Contact ann{"c1", "Ann Lee", {{"work", "ann@example.org", true}, {"", "ann@home.example", false}},
                std::nullopt, std::string("likes tea"), {"annie", "al"}, {{"Spouse Name", "Kim"}}, true,
                "old", "old"};
    auto stored = provider.add(ann);
    ASSERT_TRUE(stored.ok()) << stored.error().full();
    // The order is part of TOML's meaning, not just style. A plain key belongs to the last table
    // header above it, so "groups = []" has to come before [[contacts]], and favorite and the
    // stamps before [[contacts.emails]]. Two nicknames are spread over lines with a trailing
    // comma; the next test pins the one-line form for a single one.
    EXPECT_EQ(without_times(read_file(dir / "contacts.toml"), *stored),
              "groups = []\n"
              "\n"
              "[[contacts]]\n"
              "id = \"c1\"\n"
              "displayName = \"Ann Lee\"\n"
              "notes = \"likes tea\"\n"
              "nicknames = [\n"
              "    \"annie\",\n"
              "    \"al\",\n"
              "]\n"
              "favorite = true\n"
              "createdAt = \"T\"\n"
              "updatedAt = \"T\"\n"
              "\n"
              "[[contacts.emails]]\n"
              "label = \"work\"\n"
              "address = \"ann@example.org\"\n"
              "primary = true\n"
              "\n"
              "[[contacts.emails]]\n"
              "label = \"\"\n"
              "address = \"ann@home.example\"\n"
              "primary = false\n"
              "\n"
              "[[contacts.fields]]\n"
              "name = \"Spouse Name\"\n"
              "value = \"Kim\"\n");
    // And it reads back as the same book.
    EXPECT_EQ(loaded(dir / "contacts.toml").book, provider.book);
}

// Goes through write_contact_book and parse_contact_book directly, without a provider or a file,
// so ids and stamps come out just as they were put in, empty ones included.
TEST(ContactBook, EmptyListsOneNicknameAndAnEmptyOrganisationAreWrittenInline) {
    ContactBook book;
    // The organisation is an empty string and the notes are unset. The first must appear as
    // organization = "" and the second not at all, so that reading back can tell the two apart.
    book.contacts.push_back(Contact{"c2", "", {}, std::string(), std::nullopt, {"bob"}, {}, false, "", ""});
    book.groups.push_back(ContactGroup{"g1", "Team", {"bob"}, std::nullopt, "", ""});
    book.groups.push_back(ContactGroup{"g2", "Empty", {}, std::string("n"), "a", "b"});
    auto text = contacts::write_contact_book(book);
    ASSERT_TRUE(text.ok()) << text.error().full();
    EXPECT_EQ(*text,
              "[[contacts]]\n"
              "id = \"c2\"\n"
              "displayName = \"\"\n"
              "emails = []\n"
              "organization = \"\"\n"
              "nicknames = [\"bob\"]\n"
              "fields = []\n"
              "favorite = false\n"
              "createdAt = \"\"\n"
              "updatedAt = \"\"\n"
              "\n[[groups]]\n"
              "id = \"g1\"\n"
              "name = \"Team\"\n"
              "members = [\"bob\"]\n"
              "createdAt = \"\"\n"
              "updatedAt = \"\"\n"
              "\n[[groups]]\n"
              "id = \"g2\"\n"
              "name = \"Empty\"\n"
              "members = []\n"
              "notes = \"n\"\n"
              "createdAt = \"a\"\n"
              "updatedAt = \"b\"\n");
    auto back = contacts::parse_contact_book(*text);
    ASSERT_TRUE(back.ok()) << back.error().full();
    // Equality covers the optional texts too: an organisation read back as unset instead of ""
    // would fail here.
    EXPECT_EQ(*back, book);
    // With no contacts and no groups, both keys are still written as empty lists.
    EXPECT_EQ(*contacts::write_contact_book(ContactBook{}), "contacts = []\ngroups = []\n");
}

TEST(ContactBook, TheJsonFormHasEveryKeyWithUnsetTextsAsNull) {
    Contact unset{"c", "C", {{"", "c@example.org", false}}, std::nullopt, std::nullopt, {}, {}, false, "", ""};
    // Comparing the dumped text and not the parsed values also fixes the order of the keys, which
    // is not alphabetical. Unlike the TOML form, which leaves unset texts out, this one keeps the
    // key and gives null.
    EXPECT_EQ(contacts::contact_json(unset).dump(),
              R"({"id":"c","displayName":"C","emails":[{"label":"","address":"c@example.org","primary":false}],)"
              R"("organization":null,"notes":null,"nicknames":[],"fields":[],"favorite":false,"createdAt":"",)"
              R"("updatedAt":""})");
    // Set but empty must stay "" in the JSON; only an unset text becomes null.
    Contact empty = unset;
    empty.organization = "";
    EXPECT_EQ(contacts::contact_json(empty)["organization"], "");
    EXPECT_EQ(contacts::groups_json({ContactGroup{"g", "G", {"a"}, std::nullopt, "x", "y"}}).dump(),
              R"([{"id":"g","name":"G","members":["a"],"notes":null,"createdAt":"x","updatedAt":"y"}])");
}

TEST(ContactBook, ReadingTakesDefaultsSkipsUnknownKeysAndRefusesMissingOnes) {
    struct Case {
        std::string toml;
        std::string error;  // empty: reads
    };
    // The first two must read: a group with just id and name, and a book with an unknown key both
    // at the top level and inside a contact. The others must be refused: a missing id,
    // displayName, address or group name, and a known key of the wrong type, which is an error and
    // does not fall back to its default.
    const Case cases[] = {
        {"[[groups]]\nid = \"g\"\nname = \"G\"\n", ""},
        {"future = 1\n[[contacts]]\nid = \"c\"\ndisplayName = \"C\"\nmood = \"fine\"\n", ""},
        {"[[contacts]]\nid = \"c\"\n", "missing field `displayName`"},
        {"[[contacts]]\ndisplayName = \"C\"\n", "missing field `id`"},
        {"[[contacts]]\nid = \"c\"\ndisplayName = \"C\"\n[[contacts.emails]]\nlabel = \"x\"\n", "missing field `address`"},
        {"[[contacts]]\nid = \"c\"\ndisplayName = \"C\"\nfavorite = \"yes\"\n", "favorite"},
        {"[[contacts]]\nid = \"c\"\ndisplayName = \"C\"\nnicknames = \"bob\"\n", "nicknames"},
        {"[[groups]]\nid = \"g\"\n", "missing field `name`"},
    };
    for (const Case& c : cases) {
        auto book = contacts::parse_contact_book(c.toml);
        if (c.error.empty()) {
            ASSERT_TRUE(book.ok()) << c.toml << ": " << book.error().full();
            continue;
        }
        ASSERT_FALSE(book.ok()) << c.toml;
        // Only a part of the message is compared, so the wording around the field's name may
        // change without breaking the test.
        EXPECT_NE(book.error().full().find(c.error), std::string::npos) << book.error().full();
    }
    // With only the two required keys given, lists come back empty, favorite false, stamps as
    // empty strings, and organisation and notes unset, not empty.
    auto defaults = contacts::parse_contact_book("[[contacts]]\nid = \"c\"\ndisplayName = \"C\"\n");
    ASSERT_TRUE(defaults.ok());
    EXPECT_EQ(defaults->contacts.at(0), (Contact{"c", "C", {}, std::nullopt, std::nullopt, {}, {}, false, "", ""}));
    EXPECT_TRUE(defaults->groups.empty());
}

TEST(ContactBook, AnUnknownTopLevelKeyIsDroppedAtTheNextWrite) {
    TempDir dir;
    write_file(dir / "contacts.toml", "future = 1\n[[groups]]\nid = \"g\"\nname = \"G\"\n");
    AppContactProvider provider = loaded(dir / "contacts.toml");
    EXPECT_TRUE(provider.book.contacts.empty());
    // The add writes the whole file again from the book in memory, which has no place for the
    // unknown key.
    ASSERT_TRUE(provider.add(Contact{"", "New", {}, {}, {}, {}, {}, false, "", ""}).ok());
    std::string text = read_file(dir / "contacts.toml");
    EXPECT_EQ(text.find("future"), std::string::npos) << text;
    // The group came from the old file and was not touched by the add, so its presence shows that
    // known entries are carried over.
    EXPECT_NE(text.find("name = \"G\""), std::string::npos) << text;
}

TEST(ContactBook, AddGivesIdsAndReplacesTheTimeStamps) {
    TempDir dir;
    AppContactProvider provider = loaded(dir / "contacts.toml");
    // An empty id asks the book to make one. The stamps passed in are a valid old time and plain
    // rubbish; neither may survive.
    auto first = provider.add(Contact{"", "A", {}, {}, {}, {}, {}, false, "2001-01-01T00:00:00+00:00", "x"});
    auto second = provider.add(Contact{"", "B", {}, {}, {}, {}, {}, false, "", ""});
    auto kept = provider.add(Contact{"same", "C", {}, {}, {}, {}, {}, false, "", ""});
    // Adding an id that is already there neither fails nor replaces the earlier contact: the size
    // of 4 at the end counts both "same" entries.
    auto again = provider.add(Contact{"same", "D", {}, {}, {}, {}, {}, false, "", ""});
    ASSERT_TRUE(first.ok() && second.ok() && kept.ok() && again.ok());
    // The textual form of a UUID: 32 hex digits and 4 hyphens make 36 characters.
    EXPECT_EQ(first->id.size(), 36u);
    // Index 14 is the version digit, after 8 digits, a hyphen, 4 digits and a hyphen (8 + 1 + 4 +
    // 1 = 14). A 4 there marks a random UUID.
    EXPECT_EQ(first->id[14], '4');
    EXPECT_NE(first->id, second->id);
    EXPECT_EQ(kept->id, "same");
    EXPECT_EQ(again->id, "same");
    EXPECT_EQ(first->createdAt, first->updatedAt);
    EXPECT_NE(first->createdAt, "2001-01-01T00:00:00+00:00");
    EXPECT_TRUE(time::parse_rfc3339(first->createdAt).ok()) << first->createdAt;
    // The offset is the last six characters and is spelled out as +00:00, not shortened to Z.
    EXPECT_EQ(first->createdAt.substr(first->createdAt.size() - 6), "+00:00");
    EXPECT_EQ(provider.list().size(), 4u);
}

TEST(ContactBook, TimeStampsGiveTheFractionOnlyAsLongAsItNeedsToBe) {
    const time::Instant base = time::from_unix_seconds(1797000000);
    struct Case {
        int64_t micros;
        std::string text;
    };
    // The fraction has none, three or six digits. 120000 microseconds are 120 whole milliseconds
    // and give .120 with its zero kept; 100 microseconds are less than one millisecond, so all six
    // digits are needed and give .000100.
    const Case cases[] = {
        {0, "2026-12-11T14:40:00+00:00"},
        {120000, "2026-12-11T14:40:00.120+00:00"},
        {1000, "2026-12-11T14:40:00.001+00:00"},
        {123456, "2026-12-11T14:40:00.123456+00:00"},
        {100, "2026-12-11T14:40:00.000100+00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(time::rfc3339_exact(base + std::chrono::microseconds(c.micros)), c.text);
}

TEST(ContactBook, AFailedWriteKeepsTheChangeForTheNextWrite) {
    TempDir dir;
    // A regular file stands where a folder is needed, so nothing can be created below it. This
    // fails for root as well, which a folder without write permission would not.
    write_file(dir / "blocker", "a file where the book's folder belongs");
    // Loading still succeeds with an empty book; only the write fails.
    AppContactProvider provider = loaded(dir / "blocker" / "contacts.toml");
    auto added = provider.add(Contact{"c1", "Kept", {}, {}, {}, {}, {}, false, "", ""});
    // The add reports the error, yet the contact stays in the book in memory. A caller that simply
    // adds again after a failure would therefore end up with two entries.
    ASSERT_FALSE(added.ok());
    ASSERT_EQ(provider.list().size(), 1u);
    EXPECT_EQ(provider.list()[0].displayName, "Kept");

    // Pointing the same provider at a path that works lets the next add write the whole book, so
    // both c1 and c2 reach the file.
    provider.path = dir / "contacts.toml";
    ASSERT_TRUE(provider.add(Contact{"c2", "Next", {}, {}, {}, {}, {}, false, "", ""}).ok());
    EXPECT_EQ(loaded(dir / "contacts.toml").book.contacts.size(), 2u);
}

TEST(ContactBook, TheFileIsReplacedWholeNeverRewrittenInPlace) {
    // A reader holding the old file (here a second link to it) sees the old
    // book whole: the new text goes to a new file that is renamed over it.
    TempDir dir;
    AppContactProvider provider = loaded(dir / "contacts.toml");
    ASSERT_TRUE(provider.add(Contact{"c1", "First", {}, {}, {}, {}, {}, false, "", ""}).ok());
    std::string before = read_file(dir / "contacts.toml");
    // A hard link is a second name for the same file, not a copy. Rewriting in place would change
    // what "held" shows, while a rename only moves the name contacts.toml to another file.
    ASSERT_EQ(::link((dir / "contacts.toml").c_str(), (dir / "held").c_str()), 0);
    ASSERT_TRUE(provider.add(Contact{"c2", "Second", {}, {}, {}, {}, {}, false, "", ""}).ok());
    EXPECT_EQ(read_file(dir / "held"), before);
    EXPECT_EQ(loaded(dir / "contacts.toml").book.contacts.size(), 2u);
}

TEST(ContactBook, AnUnreadableBookIsKeptAsideAndNeverOverwritten) {
    // Three ways to be unreadable: broken TOML syntax, valid TOML whose contact lacks displayName,
    // and a byte that is not valid UTF-8.
    const std::string contents[] = {
        "[[contacts]\nid = ",
        "[[contacts]]\nid = \"c1\"\n",
        "[[contacts]]\nid = \"\xff\"\ndisplayName = \"x\"\n",
    };
    for (const std::string& content : contents) {
        TempDir dir;
        write_file(dir / "contacts.toml", content);
        // The load itself must succeed, or loaded would throw. The trouble is told through
        // set_aside, and the book starts out empty.
        AppContactProvider provider = loaded(dir / "contacts.toml");
        EXPECT_TRUE(provider.book.contacts.empty());
        ASSERT_TRUE(provider.set_aside.has_value()) << content;
        EXPECT_FALSE(std::filesystem::exists(dir / "contacts.toml"));
        std::vector<std::filesystem::path> kept;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) kept.push_back(entry.path());
        // Exactly one entry in the folder means the file was renamed, not copied, and that no
        // empty book was written in its place.
        ASSERT_EQ(kept.size(), 1u);
        // rfind with position 0 can only match at the start, so this tests for the prefix; what
        // follows it is left open.
        EXPECT_EQ(kept[0].filename().string().rfind("contacts.toml.unreadable-", 0), 0u) << kept[0];
        // The notice has to name the kept file, so that its reader can find it.
        EXPECT_NE(provider.set_aside->find(kept[0].filename().string()), std::string::npos) << *provider.set_aside;
        EXPECT_EQ(read_file(kept[0]), content);

        // The add now creates a fresh contacts.toml beside the kept file, whose bytes must not
        // change.
        ASSERT_TRUE(provider.add(Contact{"", "After", {}, {}, {}, {}, {}, false, "", ""}).ok());
        EXPECT_EQ(read_file(kept[0]), content);
        EXPECT_EQ(loaded(dir / "contacts.toml").book.contacts.size(), 1u);
    }
}

// A book kept elsewhere behind a symbolic link is written there and the
// link stays; a book made readable by others stays so; a new one is
// owner-only.
TEST(ContactBook, WritesThroughLinksAndKeepsTheFilesMode) {
    namespace fs = std::filesystem;
    using fs::perms;
    struct Case {
        const char* what;
        bool absolute;       // the link holds an absolute path, else one relative to its folder
        bool target_exists;  // a link to a file not made yet creates it
    };
    const Case cases[] = {
        {"relative", false, true},
        {"absolute", true, true},
        {"dangling", false, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        fs::create_directories(dir / "synced");
        fs::create_directories(dir / "data");
        if (c.target_exists) write_file(dir / "synced" / "contacts.toml", "contacts = []\n");
        // A relative target is resolved from the folder that holds the link: from data,
        // ../synced/contacts.toml leads to synced/contacts.toml. In the dangling case that folder
        // exists and only the file is missing.
        fs::create_symlink(c.absolute ? dir / "synced" / "contacts.toml" : fs::path("../synced/contacts.toml"),
                           dir / "data" / "contacts.toml");
        AppContactProvider provider = loaded(dir / "data" / "contacts.toml");
        ASSERT_TRUE(provider.add(Contact{"c1", "Ann", {}, {}, {}, {}, {}, false, "", ""}).ok()) << c.what;
        // Renaming the new text over the link's own path would turn the link into a plain file and
        // leave the one in synced behind; the rename has to happen at the link's target.
        EXPECT_TRUE(fs::is_symlink(dir / "data" / "contacts.toml")) << c.what;
        EXPECT_NE(read_file(dir / "synced" / "contacts.toml").find("Ann"), std::string::npos) << c.what;
        EXPECT_EQ(loaded(dir / "data" / "contacts.toml").book.contacts.size(), 1u) << c.what;
    }

    TempDir dir;
    AppContactProvider fresh = loaded(dir / "contacts.toml");
    ASSERT_TRUE(fresh.add(Contact{"c1", "Ann", {}, {}, {}, {}, {}, false, "", ""}).ok());
    // The mask leaves only the nine permission bits, here 0600.
    EXPECT_EQ(fs::status(dir / "contacts.toml").permissions() & perms::all, perms::owner_read | perms::owner_write);
    const perms shared = perms::owner_read | perms::owner_write | perms::group_read;
    fs::permissions(dir / "contacts.toml", shared);
    // Each write puts a new file in place, so the mode does not carry over by itself: it has to be
    // taken from the file being replaced, or this 0640 would fall back to 0600.
    ASSERT_TRUE(fresh.add(Contact{"c2", "Bob", {}, {}, {}, {}, {}, false, "", ""}).ok());
    EXPECT_EQ(fs::status(dir / "contacts.toml").permissions() & perms::all, shared);
}

// Reads take the book as the last finished change left it, while a change
// is still held; a change that fails inside poisons both.
TEST(SharedContactBook, ReadsNeverWaitForAChangeAndSeeItOnceItIsDone) {
    TempDir dir;
    contacts::SharedBook shared(loaded(dir / "contacts.toml"));
    auto before = shared.read();
    ASSERT_TRUE(before.ok());
    {
        // The change is published when this object goes out of scope at the end of the block, not
        // when add returns. That is why the read inside still sees an empty book.
        auto change = shared.lock();
        ASSERT_TRUE(change.ok());
        ASSERT_TRUE(change->get().add(Contact{"c1", "Ann", {}, {}, {}, {}, {}, false, "", ""}).ok());
        // Answered at once on this very thread, which holds the change.
        auto during = shared.read();
        ASSERT_TRUE(during.ok());
        EXPECT_TRUE((*during)->contacts.empty());
    }
    auto after = shared.read();
    ASSERT_TRUE(after.ok());
    ASSERT_EQ((*after)->contacts.size(), 1u);
    EXPECT_EQ((*after)->contacts[0].displayName, "Ann");
    // A copy taken earlier stays as it was.
    EXPECT_TRUE((*before)->contacts.empty());

    try {
        // The lock must be declared inside the try block: the exception then destroys it while
        // unwinding, which is how the shared book learns that the change failed halfway.
        auto change = shared.lock();
        change->get().book.contacts.clear();
        throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
    }
    // Reads are refused as well, although the cleared contacts were never published.
    EXPECT_EQ(shared.read().error().full(), "poisoned lock: another task failed inside");
    EXPECT_EQ(shared.lock().error().full(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace lw::test
