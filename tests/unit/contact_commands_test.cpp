// The contact and group commands as the front end calls them: what they
// answer, what they refuse, and what reaches contacts.toml.
#include "app_twin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>

namespace lw::test {
namespace {

// Each test gets its own temporary folder and an AppTwin built on it, and calls the commands by
// name with JSON arguments, as the front end does. The helpers sort answers from refusals: an
// outcome of the wrong kind is recorded as a failure, but the test goes on. The tests then compare
// the answer, the error text or contacts.toml itself, since an answer alone does not show what was
// stored.
class ContactCommands : public ::testing::Test {
protected:
    // Must stay above twin: members are built in the order they are declared, and twin is built
    // from home. They are destroyed in reverse, so the program goes before its folder does.
    TempDir home;
    AppTwin twin{home};

    std::filesystem::path book_file() const { return twin.folders.data / "contacts.toml"; }

    // A refusal is recorded without ending the test, and the caller gets a null Json. Null is also
    // the proper answer of some commands, such as delete_contact, so the recorded failure is what
    // tells the two apart. The name is not moved into the call because the message needs it
    // afterwards.
    Json ok(std::string name, Json args = Json::object()) {
        auto result = twin.invoke(name, std::move(args));
        if (!result.ok()) ADD_FAILURE() << name << ": " << result.error().full();
        return result.ok() ? *result : Json();
    }
    // The mirror of ok: the command has to fail, and the caller gets the full error text to
    // compare. If it answers after all, that is recorded and the text is empty.
    std::string refused(std::string name, Json args) {
        auto result = twin.invoke(name, std::move(args));
        if (result.ok()) {
            ADD_FAILURE() << name << " answered " << result->dump();
            return {};
        }
        return result.error().full();
    }
    // Wraps the contact under the key the command reads and returns the contact as the program
    // stored it, so a test can pick up a generated id.
    Json add(Json contact) { return ok("add_contact", {{"contact", std::move(contact)}}); }
};

TEST_F(ContactCommands, AddListUpdateAndDelete) {
    EXPECT_EQ(ok("get_contacts"), Json::array());
    // The two times and the key mood are sent to be overruled: the checks below show that the
    // program sets both times itself and drops a key it does not know.
    Json first = add({{"id", ""}, {"displayName", "Ann"}, {"createdAt", "then"}, {"updatedAt", "then"}, {"mood", 1}});
    Json second = add({{"id", ""}, {"displayName", "Bob"}});
    // An empty id asks for a generated one, which is 36 characters long and differs between the
    // two contacts.
    EXPECT_EQ(first["id"].get<std::string>().size(), 36u);
    EXPECT_NE(first["id"], second["id"]);
    EXPECT_EQ(first["createdAt"], first["updatedAt"]);
    EXPECT_NE(first["createdAt"], "then");
    EXPECT_FALSE(first.contains("mood"));
    EXPECT_EQ(first["organization"], nullptr);
    EXPECT_EQ(first["emails"], Json::array());

    Json listed = ok("get_contacts");
    ASSERT_EQ(listed.size(), 2u);
    // Indexing a Json that is not const adds an absent key as null. If organization had been
    // absent from the answer, first would now hold a key that the stored contact lacks, and this
    // comparison would fail.
    EXPECT_EQ(listed[0], first);
    EXPECT_EQ(listed[1]["displayName"], "Bob");

    // The createdAt sent here differs from the stored one and is ignored, because the stored
    // contact already has a creation time.
    Json changed = ok("update_contact", {{"contact", {{"id", first["id"]},
                                                       {"displayName", "Ann Lee"},
                                                       {"createdAt", "other"},
                                                       {"organization", nullptr}}}});
    EXPECT_EQ(changed["displayName"], "Ann Lee");
    EXPECT_EQ(changed["createdAt"], first["createdAt"]);
    // The updated contact stays at its place in the list instead of moving to the end.
    EXPECT_EQ(ok("get_contacts")[0], changed);

    EXPECT_EQ(ok("delete_contact", {{"id", second["id"]}}), nullptr);
    EXPECT_EQ(ok("get_contacts").size(), 1u);
    // Read from disk, so the update and the deletion are shown to have reached the file and not
    // just the book in memory.
    std::string text = read_file(book_file());
    EXPECT_NE(text.find("Ann Lee"), std::string::npos);
    EXPECT_EQ(text.find("Bob"), std::string::npos);
}

TEST_F(ContactCommands, UpdateTakesDefaultsForWhatItLeavesOutAndKeepsAnEmptyCreationTimeAsSent) {
    // Fills the lists and the favorite flag so that the update below has something to reset. An id
    // that is not empty is kept as sent.
    add({{"id", "c1"},
         {"displayName", "Ann"},
         {"emails", {{{"address", "ann@example.org"}}}},
         {"nicknames", {"annie"}},
         {"fields", {{{"name", "Spouse"}, {"value", "Kim"}}}},
         {"favorite", true}});
    // An update replaces the contact instead of merging into it: what the caller leaves out falls
    // back to an empty list or false. A front end that wants to keep a value has to send it back.
    Json bare = ok("update_contact", {{"contact", {{"id", "c1"}, {"displayName", "Ann"}}}});
    EXPECT_EQ(bare["emails"], Json::array());
    EXPECT_EQ(bare["nicknames"], Json::array());
    EXPECT_EQ(bare["fields"], Json::array());
    EXPECT_EQ(bare["favorite"], false);

    // A stored contact without a creation time takes the one sent.
    twin.state->contacts.lock()->get().book.contacts.push_back(
        contacts::Contact{"old", "Old", {}, {}, {}, {}, {}, false, "", ""});
    // The contact was put straight into the book because add_contact would have set a creation
    // time. The lock taken for that was a temporary, released at the end of its statement, so the
    // command can now take it.
    auto kept = twin.invoke("update_contact", {{"contact", {{"id", "old"}, {"displayName", "Old"}, {"createdAt", "sent"}}}});
    ASSERT_TRUE(kept.ok()) << kept.error().full();
    EXPECT_EQ((*kept)["createdAt"], "sent");
}

// Ids sent by the caller are not checked for duplicates. With two contacts under "dup", an update
// changes the first one in the list, while a deletion removes both.
TEST_F(ContactCommands, TwoContactsWithOneId) {
    add({{"id", "dup"}, {"displayName", "One"}});
    add({{"id", "dup"}, {"displayName", "Two"}});
    ok("update_contact", {{"contact", {{"id", "dup"}, {"displayName", "Changed"}}}});
    Json listed = ok("get_contacts");
    EXPECT_EQ(listed[0]["displayName"], "Changed");
    EXPECT_EQ(listed[1]["displayName"], "Two");
    ok("delete_contact", {{"id", "dup"}});
    EXPECT_EQ(ok("get_contacts"), Json::array());
}

TEST_F(ContactCommands, AnUnknownIdChangesNothingOnDisk) {
    add({{"id", "c1"}, {"displayName", "Ann"}});
    std::string before = read_file(book_file());
    // With the file gone, any write of the book would create it again, so its absence at the end
    // proves that neither command saved.
    std::filesystem::remove(book_file());
    // The id is compared and reported as sent: the space after "nope" is still in the message.
    // Updating an unknown id is an error, while deleting one succeeds with null.
    EXPECT_EQ(refused("update_contact", {{"contact", {{"id", "nope "}, {"displayName", "X"}}}}), "Contact not found: nope ");
    EXPECT_EQ(ok("delete_contact", {{"id", "nope"}}), nullptr);
    EXPECT_FALSE(std::filesystem::exists(book_file()));
}

TEST_F(ContactCommands, ArgumentsThatBreakTheRulesAreRefusedBeforeAnythingChanges) {
    // The error is a piece to look for within the message, not the whole of it. For values of the
    // wrong type the name of the field is enough.
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    const Case cases[] = {
        {"add_contact", Json::object(), "command add_contact missing required key contact"},
        {"add_contact", {{"contact", {{"id", ""}}}}, "missing field `displayName`"},
        {"add_contact", {{"contact", {{"id", ""}, {"displayName", "A"}, {"emails", {{{"label", "x"}}}}}}},
         "missing field `address`"},
        {"add_contact", {{"contact", {{"id", ""}, {"displayName", "A"}, {"emails", nullptr}}}}, "emails"},
        {"add_contact", {{"contact", {{"id", ""}, {"displayName", 5}}}}, "displayName"},
        {"update_contact", {{"contact", {{"displayName", "A"}}}}, "missing field `id`"},
        {"delete_contact", Json::object(), "command delete_contact missing required key id"},
        {"save_contact_groups", {{"groups", {{{"id", "g"}}}}}, "missing field `name`"},
        {"save_contact_groups", {{"groups", {{{"id", "g"}, {"name", "G"}, {"notes", 3}}}}}, "notes"},
        {"save_contact_groups", Json::object(), "command save_contact_groups missing required key groups"},
        {"expand_recipients", {{"recipients", "bob"}}, "recipients"},
    };
    // Stored first, so that a refused save that had emptied the list would show in the count after
    // the loop.
    ok("save_contact_groups", {{"groups", {{{"id", "kept"}, {"name", "Kept"}}}}});
    for (const Case& c : cases) {
        std::string error = refused(c.command, c.args);
        // A refusal for bad arguments carries this marker whichever command or field is at fault.
        EXPECT_NE(error.find("invalid args"), std::string::npos) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.command << ": " << error;
    }
    EXPECT_EQ(ok("get_contacts"), Json::array());
    EXPECT_EQ(ok("get_contact_groups").size(), 1u);
    // Null is accepted for an optional text and reads as not set. For a list it is refused, as the
    // case with emails set to null shows.
    Json with_null = add({{"id", ""}, {"displayName", "A"}, {"organization", nullptr}, {"notes", "n"}});
    EXPECT_EQ(with_null["organization"], nullptr);
    EXPECT_EQ(with_null["notes"], "n");
}

TEST_F(ContactCommands, SavingGroupsReplacesTheListAndKeepsCreationTimes) {
    EXPECT_EQ(ok("get_contact_groups"), Json::array());
    // The first group covers the cleaning of members: " ann " is trimmed, the blank one is dropped
    // and the repeated "bob" stays, which leaves ann, bob, bob. Its empty id and creation time ask
    // for new ones.
    Json saved = ok("save_contact_groups",
                    {{"groups",
                      {{{"id", ""}, {"name", "Team"}, {"members", {" ann ", "   ", "bob", "bob"}}, {"createdAt", ""}},
                       {{"id", "g2"}, {"name", " Two "}, {"notes", nullptr}}}}});
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(saved[0]["members"], Json({"ann", "bob", "bob"}));
    EXPECT_EQ(saved[0]["createdAt"], saved[0]["updatedAt"]);
    // Unlike a member, a group's name is stored with the spaces around it.
    EXPECT_EQ(saved[1]["name"], " Two ");
    EXPECT_EQ(saved[1]["notes"], nullptr);
    EXPECT_EQ(ok("get_contact_groups"), saved);

    // Sent back with the creation time emptied it gets the stored one; a
    // creation time sent stays; a new group with an empty id gets a new id.
    Json back = saved;
    back[0]["createdAt"] = "";
    back[1]["createdAt"] = "2001-01-01T00:00:00+00:00";
    back.push_back({{"id", ""}, {"name", "New"}});
    // A save takes the whole list, so the groups to keep are sent along with the new one.
    Json again = ok("save_contact_groups", {{"groups", back}});
    EXPECT_EQ(again[0]["createdAt"], saved[0]["createdAt"]);
    EXPECT_EQ(again[0]["id"], saved[0]["id"]);
    EXPECT_EQ(again[1]["createdAt"], "2001-01-01T00:00:00+00:00");
    EXPECT_EQ(again[2]["id"].get<std::string>().size(), 36u);

    // An empty list is a valid save and clears the groups.
    EXPECT_EQ(ok("save_contact_groups", {{"groups", Json::array()}}), Json::array());
    // The file says outright that there are no groups; the key is not left out.
    EXPECT_NE(read_file(book_file()).find("groups = []"), std::string::npos);
}

TEST_F(ContactCommands, ExpandRecipientsReadsTheBook) {
    // The comma in the name is deliberate: in a list of recipients it would split the name in two,
    // so the expansion has to put quotes around it.
    add({{"id", ""}, {"displayName", "Doe, Jane"}, {"emails", {{{"address", "jane@example.org"}}}}, {"nicknames", {"jd"}}});
    ok("save_contact_groups", {{"groups", {{{"id", ""}, {"name", "Friends"}, {"members", {"jd", "x@example.org"}}}}}});
    EXPECT_EQ(ok("expand_recipients", {{"recipients", Json::array()}}), Json::array());
    EXPECT_EQ(ok("expand_recipients", {{"recipients", {"friends", "X@example.org"}}}),
              Json({"\"Doe, Jane\" <jane@example.org>", "x@example.org"}));
}

TEST_F(ContactCommands, ExportingWritesEveryContactToTheChosenFile) {
    // No file chosen: nothing written.
    twin.app.save_answer = std::nullopt;
    // Choosing no file is not an error: the command answers false, where a finished export answers
    // true.
    EXPECT_EQ(ok("export_contacts_vcard"), false);
    // An empty book gives an empty file.
    twin.app.save_answer = home / "empty.vcf";
    EXPECT_EQ(ok("export_contacts_vcard"), true);
    EXPECT_EQ(read_file(home / "empty.vcf"), "");

    // The label and the primary flag are set to show where they go in the card: WORK and PREF in
    // the TYPE of the EMAIL line.
    add({{"id", "c1"}, {"displayName", "Ann Lee"}, {"emails", {{{"label", "work"}, {"address", "ann@example.org"}, {"primary", true}}}}});
    twin.app.save_answer = home / "book.vcf";
    EXPECT_EQ(ok("export_contacts_vcard"), true);
    // Compared byte for byte, including the CRLF that ends each line. The name is not split into
    // family and given name: N carries all of it in the first of its five parts.
    EXPECT_EQ(read_file(home / "book.vcf"),
              "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c1\r\nFN:Ann Lee\r\nN:Ann Lee;;;;\r\n"
              "EMAIL;TYPE=INTERNET,WORK,PREF:ann@example.org\r\nEND:VCARD\r\n");

    // A plain file in the place of a folder makes the write fail whatever the permissions are, so
    // the test also holds when it runs as root.
    write_file(home / "blocker", "a file where a folder belongs");
    twin.app.save_answer = home / "blocker" / "book.vcf";
    EXPECT_EQ(refused("export_contacts_vcard", Json::object()), "Failed to write vCard file: Not a directory");
}

// The chosen file is written where it is: through a symbolic link, keeping
// an existing file's mode, never into a folder the export would make.
TEST_F(ContactCommands, ExportWritesTheChosenFileInPlace) {
    namespace fs = std::filesystem;
    using fs::perms;
    add({{"id", "c1"}, {"displayName", "Ann Lee"}});
    // With no address in the contact, the card has no EMAIL line.
    const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c1\r\nFN:Ann Lee\r\nN:Ann Lee;;;;\r\nEND:VCARD\r\n";

    fs::create_directories(home / "cloud");
    // Longer than the card, which is 72 bytes, so a write that did not cut the file first would
    // leave a tail of x behind.
    write_file(home / "cloud" / "book.vcf", std::string(500, 'x'));
    const perms shared = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
    // Set explicitly, so the umask of the test run does not decide which mode has to survive.
    fs::permissions(home / "cloud" / "book.vcf", shared);
    // The target is relative and is resolved from the folder that holds the link, so it leads to
    // cloud/book.vcf under home.
    fs::create_symlink("cloud/book.vcf", home / "book.vcf");
    twin.app.save_answer = home / "book.vcf";
    EXPECT_EQ(ok("export_contacts_vcard"), true);
    // Writing a temporary file and renaming it over the chosen path would put a plain file where
    // the link was and leave the real file with its old content.
    EXPECT_TRUE(fs::is_symlink(home / "book.vcf"));
    EXPECT_EQ(read_file(home / "cloud" / "book.vcf"), card);
    EXPECT_EQ(fs::status(home / "cloud" / "book.vcf").permissions() & perms::all, shared);

    twin.app.save_answer = home / "missing" / "book.vcf";
    EXPECT_EQ(refused("export_contacts_vcard", Json::object()), "Failed to write vCard file: No such file or directory");
    // The error alone would not show this: the folder must not have been created on the way to it.
    EXPECT_FALSE(fs::exists(home / "missing"));
}

TEST_F(ContactCommands, ImportingAppendsTheUsableCards) {
    twin.app.open_answer = std::nullopt;
    // No file chosen answers null, which the caller can tell from an import that found nothing.
    EXPECT_EQ(ok("import_contacts_vcard"), nullptr);

    write_file(home / "none.vcf", "not a card\n");
    twin.app.open_answer = std::vector<std::filesystem::path>{home / "none.vcf"};
    // A file without a card is not an error; the answer has the same shape with zeros in it.
    EXPECT_EQ(ok("import_contacts_vcard"), Json({{"added", 0}, {"skippedCards", 0}, {"leftOut", Json::array()}}));
    // Nothing was added, so the book was not saved. No command before this one had written the
    // file either.
    EXPECT_FALSE(std::filesystem::exists(book_file()));

    // Marked as UTF-8, and not.
    write_file(home / "bad.vcf", "\xEF\xBB\xBF" "BEGIN:VCARD\nFN:\xff\nEND:VCARD\n");
    twin.app.open_answer = std::vector<std::filesystem::path>{home / "bad.vcf"};
    // The byte FF cannot occur in UTF-8. Since the mark at the start declares that encoding, the
    // file is refused instead of being read as Latin-1, the way an unmarked file is in the next
    // test.
    EXPECT_EQ(refused("import_contacts_vcard", Json::object()),
              "Failed to read vCard file: stream did not contain valid UTF-8");
    EXPECT_EQ(ok("get_contacts"), Json::array());

    // A byte-order mark first, a card without a name or an address, and
    // what the book has no field for: counted in the answer.
    write_file(home / "three.vcf",
               "\xEF\xBB\xBF" "BEGIN:VCARD\nFN:Ann\nEMAIL;TYPE=WORK:ann@example.org\nPHOTO;ENCODING=b:AAAA\nEND:VCARD\n"
               "BEGIN:VCARD\nTEL:123\nEND:VCARD\n"
               "BEGIN:VCARD\nUID:bob-uid\nFN:Bob\nTEL:456\nPHOTO;ENCODING=b:AAAA\nEND:VCARD\n");
    twin.app.open_answer = std::vector<std::filesystem::path>{home / "three.vcf"};
    // Ann and Bob are added. The card with just a TEL has neither name nor address and is skipped.
    // PHOTO appears once in each of the two added cards, hence the count of 2. Bob's TEL is not
    // listed because it is kept as a field.
    EXPECT_EQ(ok("import_contacts_vcard"),
              Json({{"added", 2},
                    {"skippedCards", 1},
                    {"leftOut", {{{"property", "PHOTO"}, {"count", 2}}}}}));
    Json listed = ok("get_contacts");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["id"].get<std::string>().size(), 36u);
    // The type WORK becomes the label in small letters, and the card's one address becomes the
    // primary one although nothing in the card marks it so.
    EXPECT_EQ(listed[0]["emails"], Json({{{"label", "work"}, {"address", "ann@example.org"}, {"primary", true}}}));
    EXPECT_EQ(listed[0]["createdAt"], listed[0]["updatedAt"]);
    // A UID that the book does not hold yet is taken over as the id; Ann's card has none and got a
    // generated one.
    EXPECT_EQ(listed[1]["id"], "bob-uid");
    EXPECT_EQ(listed[1]["fields"], Json({{{"name", "Phone"}, {"value", "456"}}})) << "a phone is kept as a detail";
    EXPECT_EQ(read_file(book_file()).find("bob-uid") != std::string::npos, true);
}

// Latin-1 without a CHARSET parameter, as older programs export it.
TEST_F(ContactCommands, ALatin1FileWithoutCharsetImports) {
    // The bytes FC, DF and F6 are ü, ß and ö in Latin-1. The text is broken off after DF because a
    // hex escape takes in every hex digit that follows, and the e of the next word is one.
    write_file(home / "latin1.vcf", "BEGIN:VCARD\r\nVERSION:2.1\r\nN:M\xfcller;J\xfcrgen\r\nEMAIL;INTERNET:jm@example.de\r\n"
                                    "NOTE:Gr\xfc\xdf" "e aus K\xf6ln\r\nEND:VCARD\r\n");
    twin.app.open_answer = std::vector<std::filesystem::path>{home / "latin1.vcf"};
    EXPECT_EQ(ok("import_contacts_vcard"), Json({{"added", 1}, {"skippedCards", 0}, {"leftOut", Json::array()}}));
    Json listed = ok("get_contacts");
    ASSERT_EQ(listed.size(), 1u);
    // The card has no FN, so the display name is put together from N, which lists the family name
    // first: "Müller;Jürgen" becomes "Jürgen Müller".
    EXPECT_EQ(listed[0]["displayName"], "Jürgen Müller");
    EXPECT_EQ(listed[0]["notes"], "Grüße aus Köln");
}

TEST_F(ContactCommands, ExportThenImportDoublesTheBookWithNewIds) {
    add({{"id", ""}, {"displayName", "Ann"}, {"emails", {{{"address", "ann@example.org"}}}}, {"nicknames", {"a"}}});
    add({{"id", "own"}, {"displayName", "Bob"}, {"organization", "Org"}});
    twin.app.save_answer = home / "book.vcf";
    // The import reads the very file the export writes, so the order of the next two calls
    // matters.
    twin.app.open_answer = std::vector<std::filesystem::path>{home / "book.vcf"};
    ASSERT_EQ(ok("export_contacts_vcard"), true);
    EXPECT_EQ(ok("import_contacts_vcard")["added"], 2);
    Json listed = ok("get_contacts");
    ASSERT_EQ(listed.size(), 4u);
    std::set<std::string> ids;
    for (const Json& contact : listed) ids.insert(contact["id"].get<std::string>());
    // The exported cards carry the ids of contacts still in the book. Taking them over would give
    // duplicates, so the copies get new ids, unlike bob-uid above, which was free.
    EXPECT_EQ(ids.size(), 4u);
    // Labels and primary flags are left out of the comparison, because an import can mark an
    // address as primary without being told to.
    auto addresses = [](const Json& contact) {
        std::vector<std::string> out;
        for (const Json& email : contact["emails"]) out.push_back(email["address"]);
        return out;
    };
    // The copies are appended in the order of the file, so the copy of contact 0 is at 2 and that
    // of contact 1 at 3.
    for (size_t i = 0; i < 2; ++i) {
        for (const char* key : {"displayName", "organization", "nicknames"}) EXPECT_EQ(listed[i + 2][key], listed[i][key]);
        EXPECT_EQ(addresses(listed[i + 2]), addresses(listed[i]));
    }
}

// While a change holds the book (an import rewriting contacts.toml), the
// commands that only read it answer, and so does the rest of the program:
// none of them waits for the change's lock, on a worker of the runtime or
// on the pool. Each gets ten seconds, only so that a fault fails the test
// instead of hanging it.
TEST_F(ContactCommands, ReadersAnswerWhileAChangeHoldsTheBook) {
    add({{"id", "c1"}, {"displayName", "Ann Lee"}, {"emails", {{{"address", "ann@example.org"}}}}, {"nicknames", {"al"}}});
    ok("save_contact_groups", {{"groups", {{{"id", "g"}, {"name", "Team"}, {"members", {"al"}}}}}});
    twin.app.save_answer = home / "book.vcf";
    struct Case {
        std::string command;
        Json args;
    };
    // The results are looked up by position further down, so a new case belongs at the end.
    const Case cases[] = {
        {"search_contacts", {{"query", "ann"}}},
        {"expand_recipients", {{"recipients", {"team"}}}},
        {"get_contacts", Json::object()},
        {"get_contact_groups", Json::object()},
        {"export_contacts_vcard", Json::object()},
        {"get_ui_preferences", Json::object()},
    };
    // Declared outside the locked block: a future from std::async waits for its thread when
    // destroyed, so it has to outlive the lock, or a blocked reader would hang the test.
    std::vector<std::future<Result<Json>>> answers;
    std::vector<bool> answered;
    {
        // Stands in for the running change: the lock is held until the end of this block, while
        // the readers start and are timed.
        auto change = twin.state->contacts.lock();
        ASSERT_TRUE(change.ok());
        // Each command needs a thread of its own from the start. A deferred call would not run
        // until get, and wait_for would not report it as ready.
        for (const Case& c : cases)
            answers.push_back(std::async(std::launch::async, [this, c] { return twin.invoke(c.command, c.args); }));
        for (auto& answer : answers) answered.push_back(answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    }
    std::vector<Json> results;
    for (size_t i = 0; i < answers.size(); ++i) {
        // Fetched after the lock is released, so even a reader that did wait for it can finish and
        // be named in the failure.
        auto result = answers[i].get();
        EXPECT_TRUE(answered[i]) << cases[i].command << " waited for the change";
        EXPECT_TRUE(result.ok()) << cases[i].command << ": " << result.error().full();
        results.push_back(result.ok() ? *result : Json());
    }
    EXPECT_EQ(results[0].size(), 1u);
    // The group team leads to the nickname al and from there to Ann Lee, whose name needs no
    // quotes.
    EXPECT_EQ(results[1], Json({"Ann Lee <ann@example.org>"}));
    EXPECT_EQ(results[2].size(), 1u);
}

}  // namespace
}  // namespace lw::test
