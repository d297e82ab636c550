// vCard text: the lenient reader, the 3.0 writer and the value escapes.
#include "contacts/vcard.hpp"

#include "contacts/book.hpp"
#include "utf8.hpp"

#include <gtest/gtest.h>

namespace lw::test {
namespace {

using contacts::Contact;
using contacts::ContactEmail;
using contacts::ContactField;
namespace vcard = contacts::vcard;

// Fills Contact by position, so a member added or moved there shifts these values. Organization
// and notes stay unset, which differs from an empty string when a card is written.
Contact named(std::string name) { return Contact{"", std::move(name), {}, {}, {}, {}, {}, false, "", ""}; }

// Backslash, line feed, comma and semicolon are the characters that need an escape in a value.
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
    };
    // These pairs hold in both directions; the line breaks further down are checked for writing
    // only, since a CR cannot come back from "\n".
    for (const Case& c : cases) {
        EXPECT_EQ(vcard::escape(c.plain), c.escaped);
        EXPECT_EQ(vcard::unescape(c.escaped), c.plain);
    }
    // Every line break is written as "\n": a CR left in a line ends it for
    // other readers.
    const Case breaks[] = {
        {"crlf\r\nline", "crlf\\nline"},
        {"lone\rcr", "lone\\ncr"},
        {"\r\r\n\n\r", "\\n\\n\\n\\n"},
    };
    // CR LF counts as one break and a lone CR or LF as one each, so "\r\r\n\n\r" splits into CR,
    // CR LF, LF and CR and gives four.
    for (const Case& c : breaks) EXPECT_EQ(vcard::escape(c.plain), c.escaped) << c.escaped;
    // The capital form of the escape is read as a line feed too.
    EXPECT_EQ(vcard::unescape("A\\Nb"), "A\nb");
    // Before a character that needs no escape, the backslash is dropped and the character kept.
    EXPECT_EQ(vcard::unescape("\\x\\:"), "x:");
    // A backslash with nothing after it is dropped.
    EXPECT_EQ(vcard::unescape("end\\"), "end");
}

TEST(VCard, ReadingCards) {
    struct Case {
        std::string what;
        std::string text;
        std::vector<Contact> contacts;
    };
    // Takes the contact by value and returns the changed copy, so that a case can state a whole
    // expected contact in one expression.
    auto with = [](Contact c, auto change) {
        change(c);
        return c;
    };
    // Values are split before their escapes are resolved. In the nickname text x\\,y the two
    // backslashes are one escaped backslash, so the comma after them separates and gives "x\" and
    // "y", whereas Bob\,by stays one name. N lists the family name first, and the reader puts the
    // given name in front of it.
    const Case cases[] = {
        {"no card", "VERSION:3.0\r\nFN:Outside\r\n", {}},
        {"a folded note; two spaces keep one",
         "BEGIN:VCARD\r\nFN:Ann\r\nNOTE:a par\r\n t\r\nORG:big\r\n  co\r\nEND:VCARD\r\n",
         {with(named("Ann"), [](Contact& c) {
             // Unfolding removes the line break and exactly one space: "a par" and " t" join to "a
             // part", while the second space before "co" stays as part of the text.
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
             // INTERNET is not a label, and a type the reader doesn't know, such as X-CELL, gives
             // "other". A preference mark makes an address primary, and two addresses may both
             // carry one. The group prefix "item1." is taken off before the property name is
             // matched.
             c.emails = {{"home", "h@example.org", false},
                         {"work", "w@example.org", true},
                         {"other", "p@example.org", true},
                         {"other", "o@example.org", false},
                         {"other", "grouped@example.org", false}};
         })}},
        {"the only address becomes primary", "BEGIN:VCARD\nFN:A\nEMAIL;TYPE=INTERNET,HOME:h@example.org\nEND:VCARD\n",
         {with(named("A"), [](Contact& c) { c.emails = {{"home", "h@example.org", true}}; })}},
        {"X- properties become fields",
         "BEGIN:VCARD\nFN:A\nX-SPOUSE-NAME:Kim\nX-X-ANNIVERSARY-DATE:May\nX-EMPTY:\nX-:v\nEND:VCARD\n",
         {with(named("A"), [](Contact& c) {
             // A leading "X-" is removed, also when doubled, and dashes become spaces between
             // capitalised words: X-X-ANNIVERSARY-DATE gives "Anniversary Date". A property
             // without a value gives no field, but one without a name keeps its value under an
             // empty label.
             c.fields = {{"Spouse Name", "Kim"}, {"Anniversary Date", "May"}, {"", "v"}};
         })}},
        {"nicknames split where the comma is not escaped",
         "BEGIN:VCARD\nFN:A\nNICKNAME:Bob, Rob\nNICKNAME:Bob\\,by\nNICKNAME:x\\\\,y,end\\\nEND:VCARD\n",
         {with(named("A"), [](Contact& c) { c.nicknames = {"Bob", "Rob", "Bob,by", "x\\", "y", "end"}; })}},
        {"N split where the semicolon is not escaped", "BEGIN:VCARD\nN:O\\;Neil\\, Jr;Ann\\;Marie;;;\nEND:VCARD\n",
         {named("Ann;Marie O;Neil, Jr")}},
        {"UID, escapes and a later BEGIN dropping an open card",
         "BEGIN:VCARD\nFN:Lost\nBEGIN:VCARD\nUID:u-1\nFN:Two\\nLines\\, a\\\\b\nEND:VCARD\n",
         {with(named("Two\nLines, a\\b"), [](Contact& c) { c.id = "u-1"; })}},
        {"an empty FN and an empty ORG", "BEGIN:VCARD\nFN:Ann\nORG:\nFN:\nEMAIL:a@example.org\nEND:VCARD\n",
         {with(named("a@example.org"), [](Contact& c) { c.emails = {{"other", "a@example.org", true}}; })}},
    };
    for (const Case& c : cases) EXPECT_EQ(vcard::parse(c.text), c.contacts) << c.what;
}

TEST(VCard, WritingCards) {
    // The true flag and both "t" values have no line in the card, so they don't survive writing. N
    // holds the whole name as its family part, which is harmless on reading because FN wins.
    Contact ann{"id-1", "Ann Lee", {{"work", "ann@example.org", true}}, {}, {}, {"annie"}, {}, true, "t", "t"};
    EXPECT_EQ(vcard::write({ann}),
              "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:id-1\r\nFN:Ann Lee\r\nN:Ann Lee;;;;\r\n"
              "EMAIL;TYPE=INTERNET,WORK,PREF:ann@example.org\r\nNICKNAME:annie\r\nEND:VCARD\r\n");
    // An organization that is set but empty still writes "ORG:", unlike the unset one above. In
    // "Café Name" the é and the space each turn into one dash, giving X-CAF--NAME. The label " !!
    // " leaves nothing to name a property with, so that field is left out with its value.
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
    // A vCard 2.1 note's quoted-printable CR LF, and a lone CR, are
    // written as line breaks: no CR stands in a line.
    Contact phone = named("Pat");
    phone.notes = vcard::parse("BEGIN:VCARD\nFN:Pat\nNOTE;ENCODING=QUOTED-PRINTABLE:one=0D=0Atwo=0Dthree\nEND:VCARD\n")
                      .at(0)
                      .notes;
    // The reader keeps the decoded CRs as they are; turning them into plain breaks is the writer's
    // task, checked on the next line.
    ASSERT_EQ(phone.notes, "one\r\ntwo\rthree");
    EXPECT_EQ(vcard::write({phone}), "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Pat\r\nN:Pat;;;;\r\nNOTE:one\\ntwo\\nthree\r\nEND:VCARD\r\n");
    Contact labelled = named("Lab");
    // A label that is no standard type goes into a quoted X-LABEL parameter. Backslash escapes
    // don't apply there, so a break is written as ^n, with CR LF giving a single one.
    labelled.emails = {{"desk\r\nside\rtwo", "l@example.org", false}};
    EXPECT_EQ(vcard::write({labelled}),
              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Lab\r\nN:Lab;;;;\r\n"
              "EMAIL;TYPE=INTERNET;X-LABEL=\"desk^nside^ntwo\":l@example.org\r\nEND:VCARD\r\n");
    // No contacts give no text at all, not an empty card.
    EXPECT_EQ(vcard::write({}), "");
    // A contact with neither a name nor an address is written and dropped on reading.
    EXPECT_EQ(vcard::write({named("")}), "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:\r\nN:;;;;\r\nEND:VCARD\r\n");
    EXPECT_TRUE(vcard::parse(vcard::write({named("")})).empty());
}

// The contacts here must hold only what a card can carry: the flag is false, the last two texts
// are empty, and the single address of "Plain" is primary, since reading would make it so anyway.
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
                {"Bob", "Smith, Bob", "back\\slash"},
                {{"Spouse Name", "Kim\nTwo"}},
                false,
                "",
                ""},
        Contact{"", "Plain", {{"other", "p@example.org", true}}, {}, {}, {}, {}, false, "", ""},
    };
    EXPECT_EQ(vcard::parse(vcard::write(book)), book);
}

// UTF-16 of the text, in either byte order, with or without its mark.
std::string utf16_of(std::string_view text, bool big_endian, bool mark) {
    std::u16string units;
    // The mark goes in as an ordinary unit, so it comes out in the chosen byte order: FF FE for
    // little-endian, FE FF for big-endian.
    if (mark) units += u'\xFEFF';
    // The loop has no step of its own because utf8::next moves pos past the character it returns.
    for (size_t pos = 0; pos < text.size();) {
        char32_t c = utf8::next(text, pos);
        // A character above U+FFFF needs two units. For U+1D11E the remainder is 0xD11E: its upper
        // bits, 0x34, give D834 and its lower ten bits, 0x11E, give DD1E.
        if (c >= 0x10000) {
            units += char16_t(0xD800 + ((c - 0x10000) >> 10));
            units += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            units += char16_t(c);
        }
    }
    std::string out;
    // Bytes are placed one by one, so the result doesn't depend on the byte order of the machine
    // running the test.
    for (char16_t unit : units) {
        char high = char(unit >> 8), low = char(unit & 0xFF);
        out += big_endian ? high : low;
        out += big_endian ? low : high;
    }
    return out;
}

// Files as phones, address books and mail programs export them: every
// contact compared whole with what the file holds, and what no field
// holds counted by property.
TEST(VCard, FilesAsOtherProgramsWriteThem) {
    using LeftOut = std::vector<std::pair<std::string, size_t>>;
    struct Case {
        std::string what;
        std::string bytes;
        std::vector<Contact> contacts;
        // Property names with their counts, compared in order; the cases list them as they first
        // appear in the file.
        LeftOut left_out;
        // Cards that gave no contact. What such cards held must not show up in left_out.
        size_t skipped_cards = 0;
    };
    auto with = [](Contact c, auto change) {
        change(c);
        return c;
    };
    // The last character of the name lies above U+FFFF, so the UTF-16 cases built from this card
    // also cover surrogate pairs.
    const std::string plain_card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Zoë Ñandú 𝄞\r\nEMAIL:zoe@example.org\r\nEND:VCARD\r\n";
    const Contact zoe = with(named("Zoë Ñandú 𝄞"), [](Contact& c) { c.emails = {{"other", "zoe@example.org", true}}; });
    // Literals are split, as in "\xe4" "ckerei", because a hex escape would otherwise take the c
    // that follows as one more digit. In the soft-break case the "=" at the end of the note must
    // not join END:VCARD to it, or Ann's card would stay open and be dropped at the next BEGIN.
    const Case cases[] = {
        {"a phone's vCard 2.1: quoted-printable UTF-8 with a soft-broken note",
         "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;J=C3=BCrgen;;;\r\n"
         "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:J=C3=BCrgen=20M=C3=BCller\r\n"
         "TEL;CELL;PREF:+49 170 1234567\r\nEMAIL;HOME:juergen@example.de\r\n"
         "NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Auf der Messe lange mit ei=\r\n"
         "ner Kollegin =C3=BCber Z=C3=BCge gesprochen.=0A=\r\nZweite Zeile\r\n"
         "NICKNAME;QUOTED-PRINTABLE:J=C3=BCrgi,Jay\r\nEND:VCARD\r\n",
         {with(named("Jürgen Müller"), [](Contact& c) {
             c.emails = {{"home", "juergen@example.de", true}};
             // A "=" at the end of a line joins the next one without a space, so "ei=" and "ner"
             // become "einer". The line feed in the result comes from =0A and not from the break
             // after it.
             c.notes = "Auf der Messe lange mit einer Kollegin über Züge gesprochen.\nZweite Zeile";
             // Version 2.1 allows a bare QUOTED-PRINTABLE without "ENCODING=". The value is
             // decoded first and then split at the comma.
             c.nicknames = {"Jürgi", "Jay"};
             // A phone number becomes a field whose label is derived from its type, here CELL.
             c.fields = {{"Mobile", "+49 170 1234567"}};
         })},
         {}},
        {"a soft break before END:VCARD loses no card",
         "BEGIN:VCARD\nFN:Ann\nNOTE;ENCODING=QUOTED-PRINTABLE:cut=\nEND:VCARD\nBEGIN:VCARD\nFN:Bob\nEND:VCARD\n",
         {with(named("Ann"), [](Contact& c) { c.notes = "cut"; }), named("Bob")},
         {}},
        {"Latin-1 named by CHARSET, raw and quoted-printable, and Windows-1252",
         "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=ISO-8859-1:M\xfcller;J\xfcrgen\r\n"
         "ORG;CHARSET=ISO-8859-1:B\xe4" "ckerei Sch\xf6n\r\n"
         "NOTE;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:Gr=FC=DFe\r\n"
         "X-PRICE;CHARSET=Windows-1252:5 \x80\r\nEMAIL;PREF;INTERNET:jm@example.de\r\nEND:VCARD\r\n",
         {with(named("Jürgen Müller"), [](Contact& c) {
             c.emails = {{"other", "jm@example.de", true}};
             c.organization = "Bäckerei Schön";
             c.notes = "Grüße";
             // Byte 0x80 is the euro sign in windows-1252, whereas ISO-8859-1 has a control
             // character there.
             c.fields = {{"Price", "5 €"}};
         })},
         {}},
        {"a CHARSET that does not match UTF-8 bytes: the bytes win",
         "BEGIN:VCARD\nFN;CHARSET=ISO-8859-1:J\xc3\xbcrgen\nEND:VCARD\n", {named("Jürgen")}, {}},
        {"a byte-order mark before the first card", "\xEF\xBB\xBF" + plain_card + "BEGIN:VCARD\nFN:Bob\nEND:VCARD\n",
         {zoe, named("Bob")}, {}},
        {"UTF-16 little-endian with its mark", utf16_of(plain_card, false, true), {zoe}, {}},
        {"UTF-16 big-endian with its mark", utf16_of(plain_card, true, true), {zoe}, {}},
        {"UTF-16 little-endian without a mark", utf16_of(plain_card, false, false), {zoe}, {}},
        {"Apple's groups: labels of addresses, fields and a phone",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Example Corp.//Cards 14.0//EN\r\nN:Appleseed;Kim;;;\r\n"
         "FN:Kim Appleseed\r\nitem1.EMAIL;type=INTERNET;type=pref:kim@school.example\r\nitem1.X-ABLabel:School\r\n"
         "item2.TEL;type=CELL:555-0100\r\nitem2.X-ABLabel:_$!<Mobile>!$_\r\n"
         "item3.X-ABLabel:_$!<Spouse>!$_\r\nitem3.X-ABRELATEDNAMES:Lee\r\n"
         "EMAIL;type=INTERNET;type=HOME:kim@home.example\r\nitem4.EMAIL;type=INTERNET:kim@work.example\r\n"
         "item4.X-ABLabel:_$!<Work>!$_\r\nitem5.URL:https://kim.example\r\n"
         "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQ==\r\nREV:2024-01-01T00:00:00Z\r\nEND:VCARD\r\n",
         {with(named("Kim Appleseed"), [](Contact& c) {
             // A label belongs to the property with the same group prefix: item1.X-ABLabel names
             // the item1 address although it comes after it. The wrapping around a built-in label
             // is removed, and for an address the result is the usual lower-case type, "work".
             c.emails = {{"School", "kim@school.example", true},
                         {"home", "kim@home.example", false},
                         {"work", "kim@work.example", false}};
             // In item3 the label stands before its property, so the order within a group must not
             // matter. Of the rest, URL and PHOTO count as left out, while PRODID, VERSION and REV
             // are not reported.
             c.fields = {{"Mobile", "555-0100"}, {"Spouse", "Lee"}};
         })},
         {{"URL", 1}, {"PHOTO", 1}}},
        {"vCard 4.0: quoted TYPE lists, PREF=1 and a photo as a data address",
         "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Rhea Stone\r\nEMAIL;TYPE=\"home,internet\";PREF=1:rhea@home.example\r\n"
         "EMAIL;TYPE=\"work\":rhea@work.example\r\nPHOTO:data:image/png;base64,iVBORw0KGgo=\r\n"
         "TEL;VALUE=uri;TYPE=\"voice,home\":tel:+1-555-0101\r\nEND:VCARD\r\n",
         {with(named("Rhea Stone"), [](Contact& c) {
             // The quotes enclose a whole list, which is still split at its comma: "home,internet"
             // gives "home". PREF=1 marks the primary address just as the older type=pref does.
             c.emails = {{"home", "rhea@home.example", true}, {"work", "rhea@work.example", false}};
             // The "tel:" scheme is taken off the value, and "voice" adds nothing to the label.
             c.fields = {{"Home phone", "+1-555-0101"}};
         })},
         {{"PHOTO", 1}}},
        {"phones by their types, a label of their own and an empty one",
         "BEGIN:VCARD\nFN:Ann\nTEL;TYPE=WORK,VOICE:+44 20 7946 0000\nTEL;FAX:+44 20 7946 0001\nTEL;TYPE=pager:555\n"
         "TEL;X-LABEL=Boat:+44 7700 900000\nTEL:\nTEL;TYPE=home:tel:01632 960000\nTEL:1234\nEND:VCARD\n",
         {with(named("Ann"), [](Contact& c) {
             // VOICE is ignored beside WORK, an X-LABEL is used as the label, and a number without
             // a type is called "Phone". The empty TEL gives no field and is not reported as left
             // out either.
             c.fields = {{"Work phone", "+44 20 7946 0000"}, {"Fax", "+44 20 7946 0001"}, {"Pager", "555"},
                         {"Boat", "+44 7700 900000"}, {"Home phone", "01632 960000"}, {"Phone", "1234"}};
         })},
         {}},
        {"a folded vCard 2.1 photo ended by a blank line, in two cards",
         "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Pat\r\nPHOTO;ENCODING=BASE64;TYPE=JPEG:/9j/4AAQ\r\n SkZJRgABAQ\r\n AAAA\r\n\r\n"
         "EMAIL:pat@example.org\r\nEND:VCARD\r\nBEGIN:VCARD\r\nFN:Sam\r\nPHOTO;ENCODING=BASE64:AAAA\r\n"
         "ADR;HOME:;;1 Road;Town;;;\r\nBDAY:\r\nEND:VCARD\r\n",
         {with(named("Pat"), [](Contact& c) { c.emails = {{"other", "pat@example.org", true}}; }), named("Sam")},
         {{"PHOTO", 2}, {"ADR", 1}}},
        {"cards that give no contact are counted, and what they held is not",
         "BEGIN:VCARD\nTEL:123\nEND:VCARD\nBEGIN:VCARD\nFN:Cut\nBEGIN:VCARD\nFN:Ann\nEND:VCARD\nBEGIN:VCARD\nFN:Last\n",
         {named("Ann")},
         {},
         3},
    };
    for (const Case& c : cases) {
        auto read = vcard::read_file(c.bytes);
        if (!read.ok()) {
            ADD_FAILURE() << c.what << ": " << read.error().full();
            // There is no result to look into after a failure, so the loop records it and goes on
            // to the other cases.
            continue;
        }
        // Comparing indented JSON texts makes a mismatch readable, field by field.
        EXPECT_EQ(contacts::contacts_json(read->contacts).dump(1), contacts::contacts_json(c.contacts).dump(1)) << c.what;
        // In the photo case, the folded lines belong to the one PHOTO and the blank line ends it,
        // so the address that follows is still read. Two cards with a photo give a count of 2, and
        // the empty BDAY isn't counted.
        EXPECT_EQ(read->left_out, c.left_out) << c.what;
        // The last case counts three: a card with neither name nor address, "Cut", which the next
        // BEGIN drops, and "Last", which has no END.
        EXPECT_EQ(read->skipped_cards, c.skipped_cards) << c.what;
    }
}

// A file that is not UTF-8 and has no byte-order mark is windows-1252
// where no CHARSET names the charset of its bytes, as Western programs
// write it; a file marked as UTF-8 that is not is refused.
TEST(VCard, FilesWithBytesNoCharsetAccountsFor) {
    using LeftOut = std::vector<std::pair<std::string, size_t>>;
    struct Case {
        std::string what;
        std::string bytes;
        std::vector<Contact> contacts;
        // The default lets a case that leaves nothing out end after its contacts.
        LeftOut left_out = {};
    };
    auto with = [](Contact c, auto change) {
        change(c);
        return c;
    };
    // The choice of charset falls on single values and not on the whole file, so UTF-8 and
    // windows-1252 text can stand side by side in one card. The e in "Stra\xdf\x65" is written as
    // an escape because a plain e would be taken as another digit of the one before it.
    const Case cases[] = {
        {"a name in Latin-1 without CHARSET", "BEGIN:VCARD\nVERSION:2.1\nN:M\xfcller;J\xfcrgen\nEND:VCARD\n",
         {named("Jürgen Müller")}},
        {"windows-1252 quotes and the euro", "BEGIN:VCARD\nFN:\x93" "Bob\x94 \x80\nEND:VCARD\n", {named("“Bob” €")}},
        {"in a property the book leaves out", "BEGIN:VCARD\nFN:Ann\nADR:;;Stra\xdf\x65\nEND:VCARD\n", {named("Ann")},
         {{"ADR", 1}}},
        {"in a label and a property name",
         "BEGIN:VCARD\nFN:Ann\nEMAIL;X-LABEL=B\xfcro:a@example.org\nX-GR\xd6SSE:1,80 m\nEND:VCARD\n",
         {with(named("Ann"), [](Contact& c) {
             // Fallback decoding reaches parameters as well as values: byte FC in the label
             // becomes ü.
             c.emails = {{"Büro", "a@example.org", true}};
             // The property name is decoded before it is turned into a label, and lower-casing
             // covers letters beyond ASCII: D6 is Ö and ends up as ö in "Grösse".
             c.fields = {{"Grösse", "1,80 m"}};
         })}},
        {"outside a card", "\xff\nBEGIN:VCARD\nFN:Ann\nEND:VCARD\n", {named("Ann")}},
        {"a raw byte in a quoted-printable value", "BEGIN:VCARD\nFN;ENCODING=QUOTED-PRINTABLE:M\xfcller=21\nEND:VCARD\n",
         {named("Müller!")}},
        {"UTF-8 values stay, and a CHARSET still names its bytes",
         "BEGIN:VCARD\nFN:Zoë\nORG;CHARSET=KOI8-R:\xf0\xd2\xc9\xd7\xc5\xd4\nNOTE:caf\xe9\nEND:VCARD\n",
         {with(named("Zoë"), [](Contact& c) {
             // The CHARSET on this line takes precedence over the windows-1252 fallback, which
             // would read the same bytes as Western letters.
             c.organization = "Привет";
             // Byte E9 is not valid UTF-8 here and has no CHARSET, so it is read as é although the
             // name above it was kept as UTF-8.
             c.notes = "café";
         })}},
    };
    for (const Case& c : cases) {
        auto read = vcard::read_file(c.bytes);
        if (!read.ok()) {
            ADD_FAILURE() << c.what << ": " << read.error().full();
            continue;
        }
        EXPECT_EQ(contacts::contacts_json(read->contacts).dump(1), contacts::contacts_json(c.contacts).dump(1)) << c.what;
        EXPECT_EQ(read->left_out, c.left_out) << c.what;
    }
    // A byte-order mark says the file is UTF-8: bytes that are not, with
    // no CHARSET for them, refuse it; with their CHARSET they are read.
    auto marked = vcard::read_file("\xEF\xBB\xBF" "BEGIN:VCARD\nFN:M\xfcller\nEND:VCARD\n");
    // The same FC byte is accepted in the unmarked files above; only the mark turns it into an
    // error for the whole file.
    ASSERT_FALSE(marked.ok());
    EXPECT_EQ(marked.error().full(), "stream did not contain valid UTF-8");
    auto named_charset = vcard::read_file("\xEF\xBB\xBF" "BEGIN:VCARD\nFN;CHARSET=ISO-8859-1:M\xfcller\nEND:VCARD\n");
    ASSERT_TRUE(named_charset.ok());
    // Naming the charset accounts for the byte, so the mark no longer stands against it.
    EXPECT_EQ(named_charset->contacts, std::vector<Contact>{named("Müller")});
    // Decoded bytes that no charset accounts for cannot refuse a file of
    // ASCII: they are read as far as they are UTF-8.
    EXPECT_EQ(vcard::read_file("BEGIN:VCARD\nFN;ENCODING=QUOTED-PRINTABLE:M=FCller\nEND:VCARD\n")->contacts,
              std::vector<Contact>{named("M\uFFFDller")});
}

}  // namespace
}  // namespace lw::test
