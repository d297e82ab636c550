// Recipient expansion: groups (nested, cut where they close a cycle),
// nicknames with their primary address, and entries repeated in any case.
#include "contacts/expand.hpp"

#include <gtest/gtest.h>

namespace lw::test {
namespace {

using contacts::Contact;
using contacts::ContactBook;
using contacts::ContactEmail;
using contacts::ContactGroup;

// Fills only what expansion works with: the display name, the addresses and the nicknames. Id,
// stamps and the remaining fields stay empty or unset.
Contact expand_person(std::string name, std::vector<ContactEmail> emails, std::vector<std::string> nicknames) {
    return Contact{"", std::move(name), std::move(emails), {}, {}, std::move(nicknames), {}, false, "", ""};
}

ContactGroup group(std::string name, std::vector<std::string> members) {
    return ContactGroup{"", std::move(name), std::move(members), {}, "", ""};
}

const ContactBook kBook{
    {
        expand_person("Ann Lee", {{"", "x@ann.example", false}, {"", "y@ann.example", true}}, {"annie"}),
        expand_person("Carl", {{"", "carl@example.org", false}}, {"carl"}),
        expand_person("No Address", {}, {"nomail"}),
        expand_person("", {{"", " bare@example.org ", false}}, {"bare"}),
        expand_person("Doe, Jane", {{"", "jane@example.org", false}}, {"jane"}),
        expand_person("Say \"Hi\"", {{"", "hi@example.org", false}}, {"hi"}),
        expand_person("Blank Address", {{"", "   ", true}}, {"blank"}),
        expand_person("Shadowed", {{"", "shadow@example.org", false}}, {"team"}),
        expand_person("Second Ann", {{"", "second@example.org", false}}, {"ANNIE"}),
    },
    {
        group("A", {"B", "a-only@example.org"}),
        group("B", {"A"}),
        group(" Team ", {"annie", "outer@example.org", "Inner"}),
        group("inner", {"carl", "inner@example.org", "Team"}),
        group("Self", {"Self", "self@example.org"}),
        group("Both", {"carl", "carl@example.org"}),
        group("team", {"never@example.org"}),
    },
};

TEST(ExpandRecipients, GroupsNicknamesAndRepeats) {
    struct Case {
        std::string what;
        std::vector<std::string> recipients;
        std::vector<std::string> expanded;
    };
    const Case cases[] = {
        {"nothing", {}, {}},
        {"blank entries", {"", "  ", "\t"}, {}},
        {"plain entries keep their case and lose their blanks", {" Bob@Example.org "}, {"Bob@Example.org"}},
        {"Bob, bob and BOB once, as first typed", {"Bob", "bob", "BOB"}, {"Bob"}},
        {"a cycle A to B to A keeps what is not the cycle", {"A"}, {"a-only@example.org"}},
        {"a group that names itself", {"Self"}, {"self@example.org"}},
        {"a group inside a group, matched by case and blanks",
         {"  TEAM "},
         {"Ann Lee <y@ann.example>", "outer@example.org", "Carl <carl@example.org>", "inner@example.org"}},
        {"the first group of a name wins over a later one and over a nickname", {"team"},
         {"Ann Lee <y@ann.example>", "outer@example.org", "Carl <carl@example.org>", "inner@example.org"}},
        {"a nickname takes the primary address", {"annie"}, {"Ann Lee <y@ann.example>"}},
        {"the first contact with the nickname wins", {"Annie"}, {"Ann Lee <y@ann.example>"}},
        {"no primary: the first address", {"carl"}, {"Carl <carl@example.org>"}},
        {"a nickname without an address stays as typed", {"NoMail"}, {"NoMail"}},
        {"a nickname whose address is blank stays as typed", {"blank"}, {"blank"}},
        {"an empty display name gives the bare address", {"bare"}, {"bare@example.org"}},
        {"a name with a comma is one quoted name", {"jane"}, {"\"Doe, Jane\" <jane@example.org>"}},
        {"quotes inside a name are escaped", {"hi"}, {"\"Say \\\"Hi\\\"\" <hi@example.org>"}},
        {"a nickname and the same address typed bare are both kept", {"Both"},
         {"Carl <carl@example.org>", "carl@example.org"}},
        {"a group reached twice adds only what is new", {"Both", "carl", "Both", "new@example.org"},
         {"Carl <carl@example.org>", "carl@example.org", "new@example.org"}},
        {"commas inside one entry do not split it", {"a@example.org, b@example.org"},
         {"a@example.org, b@example.org"}},
        {"full Unicode case folding", {"ÉMILE", "émile"}, {"ÉMILE"}},
    };
    // EXPECT and not ASSERT, so one failing case does not hide those after it; c.what names the
    // case in the output.
    for (const Case& c : cases) EXPECT_EQ(contacts::expand_recipients(kBook, c.recipients), c.expanded) << c.what;
}

TEST(ExpandRecipients, ChosenAddressAndNameForms) {
    // The second address is marked primary and beats the first.
    EXPECT_EQ(contacts::chosen_email(kBook.contacts[0])->address, "y@ann.example");
    // Nothing is marked primary here, so the first address in the list is taken.
    EXPECT_EQ(contacts::chosen_email(kBook.contacts[1])->address, "carl@example.org");
    // A contact without addresses gives a null pointer, so callers have to test before they
    // dereference. In the expansion this is the case where "NoMail" stays as typed.
    EXPECT_EQ(contacts::chosen_email(kBook.contacts[2]), nullptr);
    EXPECT_EQ(contacts::name_and_address("", "a@b.example"), "a@b.example");
    // A full stop is not allowed in an unquoted display name in a mail header, hence the quotes;
    // the comma in "Doe, Jane" needs them for the same reason.
    EXPECT_EQ(contacts::name_and_address("J. Doe", "j@b.example"), "\"J. Doe\" <j@b.example>");
    // Letters outside ASCII do not call for quotes.
    EXPECT_EQ(contacts::name_and_address("Zoë", "z@b.example"), "Zoë <z@b.example>");
}

}  // namespace
}  // namespace lw::test
