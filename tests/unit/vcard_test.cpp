// vCard text: the lenient reader, the 3.0 writer and the value escapes.
#include "contacts/vcard.hpp"

#include <gtest/gtest.h>

namespace lw::test {
namespace {

using contacts::Contact;
using contacts::ContactEmail;
using contacts::ContactField;
namespace vcard = contacts::vcard;

Contact named(std::string name) { return Contact{"", std::move(name), {}, {}, {}, {}, {}, false, "", ""}; }

TEST(VCard, Escapes) {
    struct Case {
        std::string plain;
        std::string escaped;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"a\\b", "a\\\\b"},
        {"two\nlines", "two\\nlines"},
        {"a,b;c", "a\\,b\\;c"},
        {"cr\r stays", "cr\r stays"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vcard::escape(c.plain), c.escaped);
        EXPECT_EQ(vcard::unescape(c.escaped), c.plain);
    }
    EXPECT_EQ(vcard::unescape("A\\Nb"), "A\nb");
    EXPECT_EQ(vcard::unescape("\\x\\:"), "x:");
    EXPECT_EQ(vcard::unescape("end\\"), "end");
}

TEST(VCard, ReadingCards) {
    struct Case {
        std::string what;
        std::string text;
        std::vector<Contact> contacts;
    };
    auto with = [](Contact c, auto change) {
        change(c);
        return c;
    };
    const Case cases[] = {
        {"no card", "VERSION:3.0\r\nFN:Outside\r\n", {}},
        {"a folded note; two spaces keep one",
         "BEGIN:VCARD\r\nFN:Ann\r\nNOTE:a par\r\n t\r\nORG:big\r\n  co\r\nEND:VCARD\r\n",
         {with(named("Ann"), [](Contact& c) {
             c.notes = "a part";
             c.organization = "big co";
         })}},
        {"line feeds alone read like CR LF", "BEGIN:VCARD\nFN:Ann\nEND:VCARD\n", {named("Ann")}},
        {"a last card without END gives nothing", "BEGIN:VCARD\nFN:Ann\nEND:VCARD\nBEGIN:VCARD\nFN:Bob\n",
         {named("Ann")}},
        {"names of any case", "begin:vcard\nfn:Ann\nEnd:VCard\n", {named("Ann")}},
        {"N gives the name without FN", "BEGIN:VCARD\nN:Lee;Ann;;;\nEND:VCARD\n", {named("Ann Lee")}},
        {"N with the family name alone", "BEGIN:VCARD\nN:Lee\nEND:VCARD\n", {named("Lee")}},
        {"FN wins over N before it", "BEGIN:VCARD\nN:Lee;Ann;;;\nFN:Dr Ann\nEND:VCARD\n", {named("Dr Ann")}},
        {"FN wins over N after it", "BEGIN:VCARD\nFN:Dr Ann\nN:Lee;Ann;;;\nEND:VCARD\n", {named("Dr Ann")}},
        {"an address alone names the card", "BEGIN:VCARD\nEMAIL:solo@example.org\nEND:VCARD\n",
         {with(named("solo@example.org"), [](Contact& c) { c.emails = {{"other", "solo@example.org", true}}; })}},
        {"no name and no address: dropped", "BEGIN:VCARD\nTEL:123\nEND:VCARD\n", {}},
        {"TYPE lists and PREF",
         "BEGIN:VCARD\nFN:A\nEMAIL;TYPE=INTERNET,HOME:h@example.org\nEMAIL;type=work;type=pref:w@example.org\n"
         "EMAIL;PREF:p@example.org\nEMAIL;TYPE=X-CELL:o@example.org\nitem1.EMAIL:grouped@example.org\nEND:VCARD\n",
         {with(named("A"), [](Contact& c) {
             c.emails = {{"home", "h@example.org", false},
                         {"work", "w@example.org", true},
                         {"other", "p@example.org", true},
                         {"other", "o@example.org", false}};
         })}},
        {"the only address becomes primary", "BEGIN:VCARD\nFN:A\nEMAIL;TYPE=INTERNET,HOME:h@example.org\nEND:VCARD\n",
         {with(named("A"), [](Contact& c) { c.emails = {{"home", "h@example.org", true}}; })}},
        {"X- properties become fields",
         "BEGIN:VCARD\nFN:A\nX-SPOUSE-NAME:Kim\nX-X-ANNIVERSARY-DATE:May\nX-EMPTY:\nX-:v\nEND:VCARD\n",
         {with(named("A"), [](Contact& c) {
             c.fields = {{"Spouse Name", "Kim"}, {"Anniversary Date", "May"}, {"", "v"}};
         })}},
        {"nicknames split before they are unescaped",
         "BEGIN:VCARD\nFN:A\nNICKNAME:Bob, Rob\nNICKNAME:x\\,y\nEND:VCARD\n",
         {with(named("A"), [](Contact& c) { c.nicknames = {"Bob", "Rob", "x", "y"}; })}},
        {"UID, escapes and a later BEGIN dropping an open card",
         "BEGIN:VCARD\nFN:Lost\nBEGIN:VCARD\nUID:u-1\nFN:Two\\nLines\\, a\\\\b\nEND:VCARD\n",
         {with(named("Two\nLines, a\\b"), [](Contact& c) { c.id = "u-1"; })}},
        {"an empty FN and an empty ORG", "BEGIN:VCARD\nFN:Ann\nORG:\nFN:\nEMAIL:a@example.org\nEND:VCARD\n",
         {with(named("a@example.org"), [](Contact& c) { c.emails = {{"other", "a@example.org", true}}; })}},
    };
    for (const Case& c : cases) EXPECT_EQ(vcard::parse(c.text), c.contacts) << c.what;
}

TEST(VCard, WritingCards) {
    Contact ann{"id-1", "Ann Lee", {{"work", "ann@example.org", true}}, {}, {}, {"annie"}, {}, true, "t", "t"};
    EXPECT_EQ(vcard::write({ann}),
              "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:id-1\r\nFN:Ann Lee\r\nN:Ann Lee;;;;\r\n"
              "EMAIL;TYPE=INTERNET,WORK,PREF:ann@example.org\r\nNICKNAME:annie\r\nEND:VCARD\r\n");
    Contact full{"",
                 "Doe, J",
                 {{"", "plain@example.org", false}, {"Home", "h@example.org", false}},
                 std::string(),
                 std::string("line\nbreak"),
                 {"a,b", "c"},
                 {{"Spouse Name", "Kim"}, {"Café Name", "x;y"}, {" !! ", "dropped"}},
                 false,
                 "",
                 ""};
    EXPECT_EQ(vcard::write({full}),
              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Doe\\, J\r\nN:Doe\\, J;;;;\r\n"
              "EMAIL;TYPE=INTERNET:plain@example.org\r\nEMAIL;TYPE=INTERNET,HOME:h@example.org\r\n"
              "ORG:\r\nNOTE:line\\nbreak\r\nNICKNAME:a\\,b,c\r\nX-SPOUSE-NAME:Kim\r\nX-CAF--NAME:x\\;y\r\n"
              "END:VCARD\r\n");
    EXPECT_EQ(vcard::write({}), "");
    // A contact with neither a name nor an address is written and dropped on reading.
    EXPECT_EQ(vcard::write({named("")}), "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:\r\nN:;;;;\r\nEND:VCARD\r\n");
    EXPECT_TRUE(vcard::parse(vcard::write({named("")})).empty());
}

TEST(VCard, WhatIsWrittenReadsBackAsWritten) {
    // Labels of any text (a colon, a line feed, quotes) and values with
    // every escaped character come back as they were.
    const std::vector<Contact> book = {
        Contact{"uid;with,specials\\",
                "Ann \\ Lee",
                {{"home", "a@example.org", true},
                 {"my:label", "b@example.org", false},
                 {"two\nlines \"quoted\" ^", "c@example.org", false},
                 {"work", "d@example.org", false}},
                std::string("Org; Inc."),
                std::string("note, with\nlines"),
                {"Bob"},
                {{"Spouse Name", "Kim\nTwo"}},
                false,
                "",
                ""},
        Contact{"", "Plain", {{"other", "p@example.org", true}}, {}, {}, {}, {}, false, "", ""},
    };
    EXPECT_EQ(vcard::parse(vcard::write(book)), book);
}

}  // namespace
}  // namespace lw::test
