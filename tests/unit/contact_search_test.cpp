// Contact search over the program's book and the cached desktop contacts,
// the choice of desktop contacts to import, and the desktop's source
// settings.
#include "app_twin.hpp"
#include "contacts/search.hpp"
#include "system_contacts/eds.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace lw::test {
namespace {

using contacts::Contact;
using contacts::ContactEmail;

// The values go into Contact by position, so a change to the order of its members has to be
// followed here. Addresses get no label and are not primary; the times stay empty.
Contact person(std::string id, std::string name, std::vector<std::string> addresses = {}) {
    Contact c{std::move(id), std::move(name), {}, {}, {}, {}, {}, false, "", ""};
    for (std::string& address : addresses) c.emails.push_back(ContactEmail{"", std::move(address), false});
    return c;
}

// Reduces a result to its ids, in order, so that one comparison checks both which contacts were
// found and how they are sorted.
std::vector<std::string> ids(const std::vector<const Contact*>& contacts) {
    std::vector<std::string> out;
    for (const Contact* c : contacts) out.push_back(c->id);
    return out;
}

// The pointers lead into the vector passed in, which has to outlive them and must not grow in the
// meantime. A temporary vector would leave them dangling.
std::vector<const Contact*> pointers(const std::vector<Contact>& contacts) {
    std::vector<const Contact*> out;
    for (const Contact& c : contacts) out.push_back(&c);
    return out;
}

TEST(ContactSearch, WhatAQueryMatches) {
    // Each part of this contact holds a word of its own, so a query shows which part is searched.
    Contact full = person("full", "Ann Lee", {"ann@Example.org"});
    full.organization = "Acme Widgets";
    full.nicknames = {"Nanny"};
    full.fields = {{"Spouse Name", "Kim"}};
    full.notes = "notewords";
    full.emails[0].label = "labelword";
    Contact plain = person("plain", "Émile Zola");
    // Capitals before and after a letter outside ASCII; the Kelvin sign and
    // the dotted capital I, which lower to ASCII letters.
    plain.nicknames = {"MacÉ", "\u212Aelvin", "\u0130zmir"};
    const std::vector<Contact> book = {full, plain, person("other", "Bob")};
    struct Case {
        std::string query;
        contacts::SearchFields fields;
        std::vector<std::string> ids;
    };
    using enum contacts::SearchFields;
    const Case cases[] = {
        {"", WithCustomFields, {"full", "plain", "other"}},
        {"   ", WithoutCustomFields, {"full", "plain", "other"}},
        {"  LEE ", WithCustomFields, {"full"}},
        {"example.ORG", WithCustomFields, {"full"}},
        {"widgets", WithCustomFields, {"full"}},
        {"nann", WithCustomFields, {"full"}},
        {"spouse", WithCustomFields, {"full"}},
        {"kim", WithCustomFields, {"full"}},
        {"kim", WithoutCustomFields, {}},
        {"notewords", WithCustomFields, {}},
        {"labelword", WithCustomFields, {}},
        {"full", WithCustomFields, {}},
        {"émile", WithCustomFields, {"plain"}},
        {"ÉMILE", WithCustomFields, {"plain"}},
        {"macé", WithoutCustomFields, {"plain"}},
        {"KELVIN", WithoutCustomFields, {"plain"}},
        {"i\u0307zm", WithoutCustomFields, {"plain"}},
    };
    for (const Case& c : cases) EXPECT_EQ(ids(contacts::matching(book, c.query, c.fields)), c.ids) << c.query;
}

TEST(ContactSearch, DesktopContactsJoinWithoutRepeatingAnAddress) {
    std::vector<Contact> own = {person("a", "Ann", {"ann@example.org"})};
    // One contact for each rule: an address the book has in other capitals, a new one, a repeat
    // among the desktop's own, no address at all, and an address that differs by a space.
    std::vector<Contact> desktop = {
        person("d1", "Ann again", {"ANN@example.org"}),
        person("d2", "Bob", {"bob@example.org"}),
        person("d3", "Bob twice", {"bob@example.org", "x@example.org"}),
        person("d4", "No address"),
        person("d5", "Spaced", {"ann@example.org "}),
        person("d6", "No address"),
    };
    EXPECT_EQ(ids(contacts::merged(pointers(own), pointers(desktop))), (std::vector<std::string>{"a", "d2", "d4", "d5", "d6"}));
}

// With a limit the answer holds the contacts with a word of a name or an
// address starting with the query first, the book's before the desktop's,
// and then the others; without one, every match in the order of the two lists.
TEST(ContactSearch, ALimitedAnswerPutsTheStartsOfWordsFirst) {
    // The ids say where "an" is found: inside a word, at the start of the name, at the start of a
    // later word, or after the dot in an address.
    std::vector<Contact> own = {
        person("inside", "Joanna", {"jo@example.org"}),
        person("org-only", "Zed", {"z@example.org"}),
        person("name", "Anna Smith", {"as@example.org"}),
        person("later-word", "Lee, Ann", {"lee@example.org"}),
        person("address", "Zoe", {"x.anders@example.org"}),
        person("nickname", "Pat", {"pat@example.org"}),
        person("plain", "Bob", {"bob@example.org"}),
    };
    own[1].organization = "Planning";
    own[5].nicknames = {"Annie"};
    // desk-known has the address of later-word in other capitals, so it appears in no answer,
    // although its name starts with the query.
    std::vector<Contact> desktop = {
        person("desk-inside", "Hanna", {"h@desk.example"}),
        person("desk-start", "Anders Desk", {"ad@desk.example"}),
        person("desk-known", "Ann again", {"LEE@example.org"}),
    };
    struct Case {
        std::string query;
        // No value means no limit and also no sorting by starts of words; a limit larger than the
        // number of matches still sorts.
        std::optional<size_t> limit;
        bool with_desktop;
        std::vector<std::string> ids;
    };
    // Five contacts have a word that starts with "an", four in the book and one on the desktop. A
    // limit of 5 therefore takes just these, and a limit of 4 leaves out desk-start because the
    // book comes first. For "anna", Anna Smith goes ahead of Joanna, who is earlier in the list.
    // An empty query favours nobody, so its limit takes the first three of the book.
    const Case cases[] = {
        {"an", std::nullopt, true,
         {"inside", "org-only", "name", "later-word", "address", "nickname", "desk-inside", "desk-start"}},
        {"an", 100, true,
         {"name", "later-word", "address", "nickname", "desk-start", "inside", "org-only", "desk-inside"}},
        {"an", 5, true, {"name", "later-word", "address", "nickname", "desk-start"}},
        {"an", 4, true, {"name", "later-word", "address", "nickname"}},
        {"an", 2, false, {"name", "later-word"}},
        {"  AN ", 3, false, {"name", "later-word", "address"}},
        {"anna", 8, false, {"name", "inside"}},
        {"", 3, true, {"inside", "org-only", "name"}},
        {"an", 0, true, {}},
        {"nobody", 5, true, {}},
    };
    for (const Case& c : cases) {
        // A null pointer stands for no desktop list at all, so the search covers the book alone.
        auto found = contacts::search(own, c.with_desktop ? &desktop : nullptr, c.query, c.limit);
        EXPECT_EQ(ids(found), c.ids) << "\"" << c.query << "\" limit " << (c.limit ? std::to_string(*c.limit) : "none");
    }
}

TEST(ContactSearch, AnImportTakesWhatTheBookDoesNotKnow) {
    contacts::ContactBook book;
    // Nobody has no address, so a desktop contact can be recognised as the same one by name only.
    book.contacts = {person("a", "Ann", {"ann@example.org"}), person("n", " Nobody ")};
    std::vector<Contact> desktop = {
        person("d1", "Ann", {"Ann@Example.org"}),
        person("d2", "Bob", {"bob@example.org"}),
        person("d3", "Bob too", {"bob@example.org"}),
        person("d4", "nobody"),
        person("d5", "Carl"),
    };
    // d1 has an address of the book but for the case. d4 has no address and is known by its name,
    // compared without case or outer spaces. d2 and d3 share an address the book lacks, and both
    // are taken: the comparison is with the book, not among the new contacts.
    std::vector<Contact> added = contacts::new_to_book(book, desktop);
    std::vector<std::string> names;
    for (const Contact& c : added) {
        names.push_back(c.displayName);
        // The desktop's ids are not carried over; the contacts come back with the id empty.
        EXPECT_EQ(c.id, "");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Bob", "Bob too", "Carl"}));
}

TEST(DesktopSources, WhichSourcesAreEnabledAddressBooks) {
    struct Case {
        std::string data;
        bool enabled;
    };
    // A source counts if it has an Address Book group and is not switched off. The names of groups
    // are read without regard to case, but the key Enabled must be spelled exactly, with no space
    // before the equals sign. Just the word false switches off, in any case and with spaces around
    // it; 0 does not. When the key is repeated the last one counts, and it has to stand in the
    // Data Source group: a space inside the brackets already makes that another group.
    const Case cases[] = {
        {"[Data Source]\nDisplayName=Personal\n[Address Book]\nBackendName=local\n", true},
        {"[Data Source]\r\nEnabled=false\r\n[Address Book]\r\n", false},
        {"[Data Source]\nEnabled=False\n[Address Book]\n", false},
        {"[Data Source]\nEnabled=  false  \n[Address Book]\n", false},
        {"[Data Source]\nEnabled =false\n[Address Book]\n", true},
        {"[Data Source]\nenabled=false\n[Address Book]\n", true},
        {"[Data Source]\nEnabled=0\n[Address Book]\n", true},
        {"[Data Source]\nEnabled=false\nEnabled=true\n[Address Book]\n", true},
        {"[Address Book]\nEnabled=false\n", true},
        {"  [data source]  \nEnabled=false\n[ADDRESS BOOK]\n", false},
        {"[Data Source]\nEnabled=true\n[Calendar]\n", false},
        {"[Data Source ]\nEnabled=false\n[Address Book]\n", true},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(system_contacts::eds::is_enabled_address_book(c.data), c.enabled) << c.data;
}

// The session bus is pointed at nothing: a background read fails at once
// and no process outside the test is reached.
class SearchCommand : public ::testing::Test {
protected:
    // The last argument replaces an address that the desktop session has already set. SetUp runs
    // after the members are built, so the variable is in place for the commands but not yet while
    // twin is constructed.
    void SetUp() override { ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/larkwhistle-test-bus", 1); }

    TempDir home;
    AppTwin twin{home};

    // Sends no limit, so the answers keep the order of the lists, the book's contacts first.
    Json search(std::string query) {
        auto result = twin.invoke("search_contacts", {{"query", std::move(query)}});
        if (!result.ok()) ADD_FAILURE() << result.error().full();
        return result.ok() ? *result : Json();
    }
    // A failed search hands over a null Json, which iterates like an empty list, so the comparison
    // fails without an exception.
    std::vector<std::string> names(const Json& list) {
        std::vector<std::string> out;
        for (const Json& c : list) out.push_back(c["displayName"]);
        return out;
    }
    // Polls for at most 500 times 10 milliseconds, five seconds. The assertion ends this helper
    // but not the test that called it, which then carries on marked as failed.
    void wait_for_fill() {
        for (int i = 0; i < 500 && twin.state->system_contacts->in_progress(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(twin.state->system_contacts->in_progress());
    }
};

TEST_F(SearchCommand, TheFirstSearchAnswersFromTheBookAndLaterOnesAddTheDesktop) {
    ASSERT_TRUE(twin.invoke("add_contact", {{"contact", {{"id", ""}, {"displayName", "Ann"},
                                                          {"emails", {{{"address", "ann@example.org"}}}}}}}).ok());
    // Answered from the book at once, while the read of the desktop's contacts goes on in the
    // background.
    EXPECT_EQ(names(search("")), std::vector<std::string>{"Ann"});
    // The read it started fails here and leaves the cache empty: the next
    // search starts another.
    wait_for_fill();
    // Null means that nothing is cached, which is different from a desktop without contacts. A
    // failed read must leave it so, or later searches would not try again.
    EXPECT_EQ(twin.state->system_contacts->snapshot(), nullptr);
    EXPECT_EQ(names(search("a")), std::vector<std::string>{"Ann"});
    // This search started a read of its own; it has to be over before the list is stored below, so
    // that the two do not overlap.
    wait_for_fill();

    twin.state->system_contacts->store({person("d1", "Ann at home", {"ANN@example.org"}),
                                        person("d2", "Andy", {"andy@example.org"}),
                                        person("d3", "Andy again", {"andy@example.org"}), person("d4", "Anonymous")});
    // Ann at home repeats the address of the book's Ann and Andy again that of Andy, so both are
    // dropped. Anonymous has no address and stays.
    EXPECT_EQ(names(search(" AN ")), (std::vector<std::string>{"Ann", "Andy", "Anonymous"}));
    // The same desktop contact is found here: the book's Ann does not match "home", and a contact
    // that is not in the answer hides nobody. Repeats are removed among the matches, not
    // beforehand.
    EXPECT_EQ(names(search("home")), std::vector<std::string>{"Ann at home"});
    EXPECT_EQ(twin.invoke("search_contacts", Json::object()).error().full(),
              "invalid args `query` for command `search_contacts`: command search_contacts missing required key query");
}

TEST_F(SearchCommand, ALimitIsHonouredAndItsArgumentRead) {
    // Hanna is added first on purpose: "an" lies inside her name, so a limit has to move her
    // behind the other two.
    for (const char* name : {"Hanna", "Anna", "Ann", "Bob"})
        ASSERT_TRUE(twin.invoke("add_contact", {{"contact", {{"id", ""}, {"displayName", name}}}}).ok());
    auto limited = twin.invoke("search_contacts", {{"query", "an"}, {"limit", 2}});
    ASSERT_TRUE(limited.ok()) << limited.error().full();
    EXPECT_EQ(names(*limited), (std::vector<std::string>{"Anna", "Ann"}));
    // A limit of null is the same as none: Hanna is back in front, in the order of the book.
    auto unlimited = twin.invoke("search_contacts", {{"query", "an"}, {"limit", nullptr}});
    ASSERT_TRUE(unlimited.ok()) << unlimited.error().full();
    EXPECT_EQ(names(*unlimited), (std::vector<std::string>{"Hanna", "Anna", "Ann"}));
    auto refused = twin.invoke("search_contacts", {{"query", "an"}, {"limit", "two"}});
    ASSERT_FALSE(refused.ok());
    // rfind with position 0 tests the start of the text. What follows, the parser's own words
    // about the wrong type, is left open.
    EXPECT_EQ(refused.error().full().rfind("invalid args `limit` for command `search_contacts`", 0), 0u)
        << refused.error().full();
}

// Does not use the fixture, so it sets the bus address itself, and does so before the AppTwin is
// built.
TEST(DesktopSources, WithoutASessionBusTheSourceIsUnavailable) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/larkwhistle-test-bus", 1);
    TempDir home;
    AppTwin twin(home);
    auto sources = twin.invoke("get_contact_sources");
    ASSERT_TRUE(sources.ok()) << sources.error().full();
    // The desktop's source is listed even when it cannot be reached, with its three flags false,
    // so the caller can show it as unavailable. The program's own book does not depend on the bus.
    const Json expected = Json::array(
        {{{"source", "app"}, {"displayName", "App Address Book"}, {"available", true}, {"read", true}, {"write", true}},
         {{"source", "system"},
          {"displayName", "System (Evolution Data Server)"},
          {"available", false},
          {"read", false},
          {"write", false}}});
    EXPECT_EQ(*sources, expected);
    auto read = twin.invoke("get_system_contacts");
    ASSERT_FALSE(read.ok());
    // A read asked for directly also leaves the cache unset when it fails, just as the background
    // read does.
    EXPECT_EQ(twin.state->system_contacts->snapshot(), nullptr);
    auto imported = twin.invoke("import_system_contacts");
    ASSERT_FALSE(imported.ok());
    // The import has to read the desktop's contacts first and passes on the error of that read
    // unchanged.
    EXPECT_EQ(imported.error().full(), read.error().full());
}

}  // namespace
}  // namespace lw::test
