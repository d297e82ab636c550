// PST and OST items turned into messages: property values of the store's
// types, the header block, the body layout, and the order folders are
// visited in. The store is a small in-memory tree of folders and items
// seen through the same view libpff's store is.
#include "pst.hpp"

#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace lw::pst {
namespace {

using ::testing::StartsWith;

// Builds property values, items and folders by hand, runs them through the conversion and compares
// the result byte for byte. The helpers encode text and times low byte first; the memory classes
// answer property, item and subfolder requests from those values. The tests follow the path data
// takes: one value to text, an item to its parts, parts to a finished message, then a whole tree
// through the reader. Most checks loop over a table and print the case's name or input on failure,
// so a new case needs only a new row.
PropertyValue unicode(std::u16string_view text) {
    std::string data;
    for (char16_t u : text) {
        data += char(u & 0xFF);
        data += char(u >> 8);
    }
    return {kTypeUnicode, data};
}
// Bytes go in as given, with no charset attached; the first text case expects 0xE9 to come back as
// é, the ISO-8859-1 reading.
PropertyValue string8(std::string text) { return {kTypeString8, std::move(text)}; }

PropertyValue systime(int64_t filetime) {
    std::string data;
    // Eight bytes, lowest first: 0x0102 is stored as 02 01 and six zeros. The cast to unsigned
    // keeps the shift free of sign bits for a negative time.
    for (int i = 0; i < 8; ++i) data += char((uint64_t(filetime) >> (8 * i)) & 0xFF);
    return {kTypeSysTime, data};
}

// FILETIME of a Unix time.
int64_t filetime_of(int64_t unix_seconds) { return (unix_seconds + 11'644'473'600) * 10'000'000; }

class MemoryItem final : public Item {
public:
    explicit MemoryItem(std::map<uint32_t, PropertyValue> values) : values_(std::move(values)) {}
    // An id the item lacks is a success holding an empty optional, not an error. This item never
    // fails, so errors in these tests come from the folders.
    Result<std::optional<PropertyValue>> property(uint32_t id) const override {
        auto it = values_.find(id);
        if (it == values_.end()) return std::optional<PropertyValue>();
        return std::optional<PropertyValue>(it->second);
    }

private:
    std::map<uint32_t, PropertyValue> values_;
};

struct Tree {
    std::vector<std::string> subjects;  // one item per subject; "!" cannot be opened
    std::vector<Tree> folders;
    // Read by the parent when it is asked for this folder, so setting it on the topmost tree has
    // no effect.
    bool unreadable = false;
};

// Holds its own copy of the tree, so a subfolder handed out stays valid after its parent is gone.
class MemoryFolder final : public Folder {
public:
    explicit MemoryFolder(Tree tree) : tree_(std::move(tree)) {}
    // Counts unreadable folders too, as the item count includes "!" entries. The reader is thus
    // led to ask for them and has to cope with the error.
    Result<int> subfolder_count() override { return int(tree_.folders.size()); }
    Result<std::unique_ptr<Folder>> subfolder(int index) override {
        // An index out of range throws from at() instead of returning an Error, so a reader that
        // counts wrongly is not mistaken for one that met a bad node.
        const Tree& sub = tree_.folders.at(size_t(index));
        if (sub.unreadable) return Error("bad folder node");
        return std::unique_ptr<Folder>(std::make_unique<MemoryFolder>(sub));
    }
    Result<int> item_count() override { return int(tree_.subjects.size()); }
    Result<std::unique_ptr<Item>> item(int index) override {
        const std::string& subject = tree_.subjects.at(size_t(index));
        if (subject == "!") return Error("bad item node");
        // The subject is the item's sole property, which is enough to recognise the message it
        // becomes.
        return std::unique_ptr<Item>(std::make_unique<MemoryItem>(
            std::map<uint32_t, PropertyValue>{{kSubject, string8(subject)}}));
    }

private:
    Tree tree_;
};

// Takes what lies between the first "Subject: ", nine characters long, and the next CRLF. For
// "Subject: a 1\r\n" at position 0 the CRLF is at 12, and 12 - 0 - 9 leaves the three characters
// "a 1". The message must have that header.
std::string subject_of(const std::string& message) {
    size_t at = message.find("Subject: ");
    return message.substr(at + 9, message.find("\r\n", at) - at - 9);
}

TEST(PstConvert, TextValuesByType) {
    struct Case {
        std::string name;
        std::optional<PropertyValue> value;
        std::optional<std::string> text;
    };
    // Expected texts are UTF-8. A lone surrogate and a byte that is not UTF-8 each become U+FFFD,
    // the bytes EF BF BD. Some literals are split, as in "\xbd" "b", because a hex escape would
    // otherwise swallow the letter after it.
    const Case cases[] = {
        {"8-bit string as ISO-8859-1", string8("caf\xe9 \xa4"), "caf\xc3\xa9 \xc2\xa4"},
        {"UTF-16 with a surrogate pair", unicode(u"h\u00e9 \U0001F600"), "h\xc3\xa9 \xf0\x9f\x98\x80"},
        {"an unpaired surrogate", unicode(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\xef\xbf\xbd" "b"},
        {"a terminating NUL is no text", unicode(std::u16string{u'o', u'k', u'\0'}), "ok"},
        {"binary as UTF-8", PropertyValue{kTypeBinary, "ok \xff"}, "ok \xef\xbf\xbd"},
        {"another type", PropertyValue{0x0003, "\x01\x00\x00\x00"}, std::nullopt},
        {"missing", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(text_of(c.value), c.text) << c.name;
}

TEST(PstConvert, SingleLineAndHeaderTests) {
    // CR and LF each turn into a space, so one CRLF gives two. Other control characters such as
    // 0x1B vanish, while 0x7F and an inner tab stay. Trimming at the ends also takes a no-break
    // space.
    const std::pair<std::string, std::string> lines[] = {
        {"a\r\nb", "a  b"},
        {"  \x01x\x7f\x1b y\t", "x\x7f y"},
        {"in\tside", "in\tside"},
        {"\xc3\xa9t\xc3\xa9\xc2\xa0", "\xc3\xa9t\xc3\xa9"},
        {"\r\n", ""},
    };
    for (const auto& [in, out] : lines) EXPECT_EQ(single_line(in), out) << in;

    // A name matches without regard to case but has to match in full up to the colon: neither
    // "Subject-Extra" nor "X-To" counts for the shorter name.
    const std::vector<std::string> block = {"FROM: a@x", "Subject-Extra: y", "X-To: z"};
    EXPECT_TRUE(has_header(block, "from"));
    EXPECT_FALSE(has_header(block, "subject"));
    EXPECT_FALSE(has_header(block, "to"));
}

TEST(PstConvert, Base64Lines) {
    // A full line of 76 characters carries 57 bytes (57 / 3 * 4). One byte more starts a second
    // line of 4 characters with padding, 114 bytes fill two lines with no empty third, and no
    // bytes give no line.
    const std::pair<size_t, std::vector<size_t>> cases[] = {{0, {}}, {57, {76}}, {58, {76, 4}}, {114, {76, 76}}};
    for (const auto& [bytes, widths] : cases) {
        std::string out;
        push_base64(out, std::string(bytes, 'a'));
        std::vector<size_t> got;
        for (size_t pos = 0; pos < out.size();) {
            size_t end = out.find("\r\n", pos);
            // Has to stop the test here: npos + 2 wraps round to 1, and the loop would start over
            // without end.
            ASSERT_NE(end, std::string::npos) << "every line ends with CRLF";
            got.push_back(end - pos);
            pos = end + 2;
        }
        EXPECT_EQ(got, widths) << bytes << " bytes";
    }
}

TEST(PstConvert, MessagesFromItems) {
    // As a FILETIME this is (1767603600 + 11644473600) * 10^7 = 134120772000000000.
    const int64_t jan_5 = filetime_of(1767603600);  // Mon, 05 Jan 2026 09:00:00 +0000
    struct Case {
        std::string name;
        PstMessageParts parts;
        std::string message;
    };
    // Transport headers win over the item's own fields, but their MIME-Version and Content lines
    // are dropped, since the body is encoded anew, and nothing after their blank line is kept.
    // Without them the order is From, To, Cc, Subject, Date; Subject is written even when empty,
    // the others only when there is a value. The late delivery time, 253402300800, is the first
    // second of the year 10000.
    const Case cases[] = {
        {"transport headers keep their own From, To, Subject and Date",
         {.transport_headers = "Received: by mx\r\nFrom: A <a@x>\r\nTo: b@y\r\nSubject: hi\r\n"
                               "Date: Sun, 04 Jan 2026 08:00:00 +0100\r\nContent-Type: text/plain; charset=us-ascii\r\n"
                               "Content-Transfer-Encoding: 7bit\r\nMIME-Version: 1.0\r\n\r\nnot a header\r\n",
          .sender_name = "Other", .sender_email = "o@x", .display_to = "Other To", .subject = "other",
          .delivery_time = jan_5, .body = "hello"},
         "Received: by mx\r\nFrom: A <a@x>\r\nTo: b@y\r\nSubject: hi\r\nDate: Sun, 04 Jan 2026 08:00:00 +0100\r\n"
         "X-Imported-From: Outlook PST\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n"},
        {"folded lines join with CRLF and a tab; a dropped line's folds go too",
         {.transport_headers = "Subject:  a long  \n   subject line  \nContent-TYPE : multipart/mixed;\n\tboundary=x\n"
                               "X-Tail: t\n"},
         "Subject:  a long\r\n\tsubject line\r\nX-Tail: t\r\nX-Imported-From: Outlook PST\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"},
        {"name only: quoted, with the placeholder address",
         {.sender_name = "Ann", .display_cc = "Cy\r\nLines"},
         "From: \"Ann\" <unknown-sender@sender.invalid>\r\nCc: Cy  Lines\r\nSubject: \r\nX-Imported-From: Outlook PST\r\n"
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"},
        {"a double quote in the name becomes an apostrophe",
         {.sender_name = "Ann \"Nan\" Lee", .sender_email = "  "},
         "From: \"Ann 'Nan' Lee\" <unknown-sender@sender.invalid>\r\nSubject: \r\nX-Imported-From: Outlook PST\r\n"
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"},
        {"name and address, To, Subject and the delivery time",
         {.sender_name = "Bo", .sender_email = "bo@x", .display_to = "Al; Cy", .subject = "Re: \xc3\xa9t\xc3\xa9",
          .delivery_time = jan_5},
         "From: Bo <bo@x>\r\nTo: Al; Cy\r\nSubject: Re: \xc3\xa9t\xc3\xa9\r\nDate: Mon, 05 Jan 2026 09:00:00 +0000\r\n"
         "X-Imported-From: Outlook PST\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n"},
        {"address only; a delivery time of 0 gives no Date",
         {.sender_email = "bo@x", .delivery_time = 0},
         "From: bo@x\r\nSubject: \r\nX-Imported-From: Outlook PST\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"},
        {"a delivery time past the year 9999 gives no Date",
         {.delivery_time = filetime_of(253402300800)},
         "Subject: \r\nX-Imported-From: Outlook PST\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"},
        {"a blank text body with HTML gives one HTML part",
         {.body = " \r\n ", .html_body = "  <p>hi</p>\n"},
         "Subject: \r\nX-Imported-From: Outlook PST\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\nPHA+aGk8L3A+\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_message(c.parts), c.message) << c.name;
}

TEST(PstConvert, TextAndHtmlMakeAnAlternative) {
    std::string message = to_message({.subject = "both", .body = "plain\n", .html_body = "<b>rich</b>"});
    // Stops after the fixed ten characters that open the boundary; what follows them differs from
    // message to message.
    const std::string head = "Subject: both\r\nX-Imported-From: Outlook PST\r\nMIME-Version: 1.0\r\n"
                             "Content-Type: multipart/alternative;\r\n\tboundary=\"----=_Pst_";
    ASSERT_THAT(message, StartsWith(head));
    // Cuts the boundary out of the message itself: the ten fixed characters plus the 36 of a
    // random (version 4) UUID.
    const std::string boundary = message.substr(head.size() - 10, 10 + 36);
    EXPECT_THAT(boundary.substr(10), ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    // Compares everything from the boundary's first use to the end. The plain part comes before
    // the HTML one, as multipart/alternative puts the preferred form last. "cGxhaW4=" is "plain"
    // without its line end, so the text is trimmed before encoding.
    EXPECT_EQ(message.substr(head.size() - 10),
              boundary + "\"\r\n\r\n--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\ncGxhaW4=\r\n\r\n--" + boundary +
              "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
              "PGI+cmljaDwvYj4=\r\n\r\n--" + boundary + "--\r\n");
    // Each message has its own boundary.
    EXPECT_NE(to_message({.body = "a", .html_body = "b"}), to_message({.body = "a", .html_body = "b"}));
}

TEST(PstConvert, PropertiesOfAnItem) {
    // One property per kind of value: UTF-16, 8-bit and binary all serve as text, whereas the
    // body's type does not and leaves the part empty without failing the item.
    MemoryItem item({{kSubject, unicode(u"Gr\u00fc\u00dfe")},
                     {kSenderName, string8("J\xf6rg")},
                     {kSenderEmailAddress, PropertyValue{kTypeBinary, "j@x"}},
                     {kMessageDeliveryTime, systime(filetime_of(1767603600))},
                     {kBody, PropertyValue{0x0003, "\x05\x00\x00\x00"}},
                     {kBodyHtml, string8("<p>x</p>")}});
    auto parts = parts_of(item);
    ASSERT_TRUE(parts.ok());
    EXPECT_EQ(parts->subject, "Gr\xc3\xbc\xc3\x9f" "e");
    EXPECT_EQ(parts->sender_name, "J\xc3\xb6rg");
    EXPECT_EQ(parts->sender_email, "j@x");
    EXPECT_EQ(parts->delivery_time, filetime_of(1767603600));
    EXPECT_EQ(parts->body, std::nullopt);  // not a text type
    EXPECT_EQ(parts->html_body, "<p>x</p>");
    EXPECT_EQ(parts->transport_headers, std::nullopt);

    // A time of any other type is no time.
    MemoryItem odd({{kMessageDeliveryTime, string8("yesterday")}});
    EXPECT_EQ(parts_of(odd)->delivery_time, std::nullopt);
}

TEST(PstConvert, FoldersDepthFirstSkippingWhatCannotBeOpened) {
    // Each level mixes good entries with one that fails, so skipping is seen for an item and for a
    // folder, with further entries before or after it.
    Tree top{{"top 1", "!", "top 2"},
             {Tree{{"a 1", "a 2"}, {Tree{{"a-sub 1"}, {}}}},
              Tree{{"b 1"}, {}},
              Tree{{"never"}, {}, /*unreadable=*/true}}};
    PstReader reader(std::make_unique<MemoryFolder>(top), "test store");
    std::vector<std::string> subjects;
    // The bound keeps a reader that never reports its end from hanging the test; seven calls
    // suffice, six messages and the empty result.
    for (int guard = 0; guard < 100; ++guard) {
        auto next = reader.next();
        ASSERT_TRUE(next.ok()) << next.error().full();
        if (!*next) break;
        subjects.push_back(subject_of(**next));
    }
    // A folder's items come before its subfolders, and among siblings the last is visited first:
    // "b 1" precedes "a 1", and "a-sub 1" follows its parent's items.
    EXPECT_EQ(subjects, (std::vector<std::string>{"top 1", "top 2", "b 1", "a 1", "a 2", "a-sub 1"}));
    // Counts messages handed out, so neither the "!" item nor the unreadable folder adds to it.
    EXPECT_EQ(reader.converted(), 6u);
}

TEST(PstConvert, EntryIdentifiers) {
    const std::string provider(16, '\x11');
    struct Case {
        std::string id;
        std::optional<uint32_t> node;
    };
    // A valid id has 24 bytes: four zeros, 16 of provider, then the node number low byte first, so
    // 22 80 00 00 reads as 0x8022. Too few bytes or a nonzero start is an error. Lengths are
    // passed explicitly because a literal would otherwise end at its first NUL.
    const Case cases[] = {
        {std::string(4, '\0') + provider + std::string("\x22\x80\x00\x00", 4), 0x8022},
        {std::string("\0\0\0", 3), std::nullopt},
        {std::string("\x01\0\0\0", 4) + provider + std::string("\x22\x80\x00\x00", 4), std::nullopt},
        {std::string(4, '\0') + provider + "\x22", std::nullopt},
    };
    for (const Case& c : cases) {
        auto node = node_of_entry_id(c.id);
        // Prints the id's size on failure, as its bytes are not readable text.
        EXPECT_EQ(node.ok() ? std::optional<uint32_t>(*node) : std::nullopt, c.node) << c.id.size();
    }
}

TEST(PstConvert, FilesThatAreNoStore) {
    test::TempDir dir;
    test::write_file(dir / "notes.pst", "just some text, not a store\n");
    // The second path is never written, so a file with the wrong content and an absent one must
    // both fail with a message that names the path.
    for (const auto& path : {dir / "notes.pst", dir / "missing.ost"}) {
        auto reader = PstReader::open(path);
        ASSERT_FALSE(reader.ok());
        EXPECT_THAT(reader.error().full(), StartsWith("Could not open " + path.string() + ": ")) << reader.error().full();
    }
}

}  // namespace
}  // namespace lw::pst
