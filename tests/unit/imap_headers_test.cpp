// Header records from recorded FETCH lines: addresses, names, priority,
// the kept header fields and the attachment test on body structures.
#include "email/imap/headers.hpp"
#include "email/imap/parser.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace lw::email::imap {
namespace {

using types::Address;
using types::MessageHeader;

Fetch fetch_of(const std::string& bytes) {
    Response r = parse_response(bytes);
    if (auto* m = std::get_if<Malformed>(&r)) ADD_FAILURE() << m->error.full() << "\n" << bytes;
    auto* f = std::get_if<Fetch>(&r);
    return f ? std::move(*f) : Fetch{};
}

// One FETCH line with an envelope built from its parts and a header block.
std::string line(const std::string& envelope, const std::string& headers = "",
                 const std::string& structure = "", const std::string& flags = "()") {
    std::string out = fmt::format("* 1 FETCH (UID 42 FLAGS {} RFC822.SIZE 1234 ENVELOPE {}", flags, envelope);
    if (!structure.empty()) out += " BODYSTRUCTURE " + structure;
    if (!headers.empty())
        out += fmt::format(" BODY[HEADER.FIELDS (X-PRIORITY IMPORTANCE PRIORITY REFERENCES)] {{{}}}\r\n{}", headers.size(),
                           headers);
    return out + ")\r\n";
}

std::string envelope(const std::string& from, const std::string& subject = "\"Hi\"",
                     const std::string& in_reply_to = "NIL", const std::string& message_id = "\"<m@x>\"") {
    return fmt::format("(\"Tue, 14 Nov 2023 22:13:20 +0000\" {} {} NIL NIL ((NIL NIL \"bob\" \"example.org\")) NIL NIL {} {})",
                       subject, from, in_reply_to, message_id);
}

TEST(HeaderFromFetch, AddressesSubjectAndIds) {
    struct Case {
        const char* label;
        std::string from;
        std::vector<Address> want;
    };
    const Case cases[] = {
        {"escaped quote inside a quoted name", R"((("\"Doe, \\\"J\\\"\"" NIL "j" "x.org")))",
         {{std::string(R"(Doe, "J")"), "j@x.org"}}},
        {"white space only name", R"((("   " NIL "a" "x.org")))", {{std::nullopt, "a@x.org"}}},
        {"two quotes only", R"((("\"\"" NIL "a" "x.org")))", {{std::nullopt, "a@x.org"}}},
        {"NIL host", R"(((NIL NIL "undisclosed-recipients" NIL)))", {{std::nullopt, "undisclosed-recipients@"}}},
        {"group end marker", R"(((NIL NIL "g" NIL)(NIL NIL NIL NIL)))", {{std::nullopt, "g@"}, {std::nullopt, "@"}}},
        {"encoded word decoded before tidying", R"((("=?utf-8?q?=22Z=C3=BCrich=22?=" NIL "z" "x.org")))",
         {{std::string("Zürich"), "z@x.org"}}},
        {"no from", "NIL", {}},
    };
    for (const Case& c : cases) {
        Fetch f = fetch_of(line(envelope(c.from)));
        auto h = header_from_fetch(f, "acct", "acct:INBOX");
        ASSERT_TRUE(h) << c.label;
        EXPECT_EQ(h->from, c.want) << c.label;
        EXPECT_EQ(h->id, "acct:INBOX:42") << c.label;
        EXPECT_EQ(h->to, (std::vector<Address>{{std::nullopt, "bob@example.org"}})) << c.label;
    }
    Fetch f = fetch_of(line(envelope("NIL", "\"=?ISO-8859-1?Q?caf=E9?= ok\"", "\"   \"", "NIL")));
    auto h = header_from_fetch(f, "acct", "acct:INBOX");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->subject, "café ok");
    EXPECT_EQ(h->message_id, "");        // missing: empty, not absent
    EXPECT_EQ(h->in_reply_to, std::nullopt);  // spaces only
    EXPECT_EQ(h->date, "Tue, 14 Nov 2023 22:13:20 +0000");
    EXPECT_EQ(h->size, 1234u);
    EXPECT_EQ(h->account_id, "acct");
    EXPECT_FALSE(h->has_attachments);  // fetched without structure
    EXPECT_EQ(h->priority, std::nullopt);  // no header block

    // Without an ENVELOPE there is no record.
    EXPECT_FALSE(header_from_fetch(fetch_of("* 1 FETCH (UID 3 FLAGS ())\r\n"), "a", "a:INBOX"));
    // Without a UID the id ends in 0.
    auto no_uid = header_from_fetch(fetch_of("* 1 FETCH (ENVELOPE " + envelope("NIL") + ")\r\n"), "a", "a:INBOX");
    ASSERT_TRUE(no_uid);
    EXPECT_EQ(no_uid->id, "a:INBOX:0");
}

TEST(HeaderFromFetch, Flags) {
    auto h = header_from_fetch(fetch_of(line(envelope("NIL"), "", "", R"((\Seen \Answered $forwarded Junk))")), "a", "m");
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->seen);
    EXPECT_TRUE(h->answered);
    EXPECT_TRUE(h->forwarded);
    EXPECT_FALSE(h->flagged);
}

TEST(HeaderFromFetch, PriorityLines) {
    struct Case {
        std::string block;
        std::optional<uint8_t> want;
    };
    const Case cases[] = {
        {"X-Priority: 1 (Highest)\r\n", 1},  {"X-Priority: 3\r\n", 3},
        {"X-Priority: 9\r\n", std::nullopt}, {"Priority: non-urgent\r\n", 5},
        {"Priority: urgent\r\n", 1},         {"Priority: normal\r\n", std::nullopt},
        {"Importance: High\r\n", 2},         {"Importance: highest\r\n", 2},
        {"Importance: Low\r\n", 4},          {"Importance: normal\r\n", std::nullopt},
        {"Importance: low\r\nX-Priority: 1\r\n", 4},
        {"garbage line\r\nimportance :  low\n", 4},
    };
    for (const Case& c : cases) {
        auto h = header_from_fetch(fetch_of(line(envelope("NIL"), c.block + "\r\n")), "a", "m");
        ASSERT_TRUE(h) << c.block;
        EXPECT_EQ(h->priority, c.want) << c.block;
    }
}

TEST(HeaderFromFetch, KeptHeaderFields) {
    const std::string block =
        "References: <a@x>\r\n <b@x>\r\n\t<c@x>\r\nList-Id: Group <g.x.org>\r\nX-Original-To: me@x.org\r\n"
        "Return-Path: <bounce@x.org>\r\nAuthentication-Results: mx; spf=pass\r\n\r\n";
    auto h = header_from_fetch(fetch_of(line(envelope("NIL"), block)), "a", "m");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->references, "<a@x> <b@x> <c@x>");
    EXPECT_EQ(h->list_id, "Group <g.x.org>");
    EXPECT_EQ(h->delivered_to, "me@x.org");  // X-Original-To when Delivered-To is absent
    EXPECT_EQ(h->return_path, "<bounce@x.org>");
    EXPECT_EQ(h->authentication_results, "mx; spf=pass");
    EXPECT_EQ(h->list_unsubscribe, std::nullopt);

    EXPECT_EQ(unfolded_header(" stray continuation\r\nDelivered-To: a@x\r\nX-Original-To: b@x\r\n", "delivered-to"), "a@x");
    EXPECT_EQ(unfolded_header("List-Id:   \r\n", "List-Id"), std::nullopt);
    EXPECT_EQ(unfolded_header("List-Id: one\r\nList-Id: two\r\n", "List-Id"), "one");
}

// Field names and values are trimmed of Unicode white space, not only of
// ASCII: an end that is not ASCII is looked at as a character, and 8-bit
// text at an end stays.
TEST(HeaderFromFetch, FieldsTrimmedOfUnicodeWhiteSpace) {
    struct Case {
        std::string block;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"List-Id: \u00a0<l.x>\u00a0\r\n", "<l.x>"},
        {"List-Id:\t<l.x> \u3000\r\n", "<l.x>"},
        {"List-Id: \u2003 \u00a0\r\n", std::nullopt},
        {"List-Id:  caf\u00e9 \r\n", "caf\u00e9"},
        {"List-Id: \u00e9t\u00e9\r\n \u00a0suite\u00a0\r\n", "\u00e9t\u00e9 suite"},
        {"\u00a0List-Id\u00a0: x\r\n", "x"},
        {"List-Id: \x85x\xa0\r\n", "\ufffdx\ufffd"},  // stray bytes are not white space
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unfolded_header(c.block, "List-Id"), c.want) << c.block;
        auto h = header_from_fetch(fetch_of(line(envelope("NIL"), c.block + "\r\n")), "a", "m");
        ASSERT_TRUE(h) << c.block;
        EXPECT_EQ(h->list_id, c.want) << c.block;
    }
    auto h = header_from_fetch(fetch_of(line(envelope("NIL"), "X-Priority:\u00a0 2\u00a0\r\n\r\n")), "a", "m");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->priority, 2);
}

// The record reads all its kept fields in one walk over the block; each
// must come out as unfolded_header gives it alone, also where one field's
// lines run into another's.
TEST(HeaderFromFetch, KeptFieldsReadTogetherAsEachAlone) {
    const std::string blocks[] = {
        // A continuation line that names a field continues the open one and starts that one.
        "References: <a@x>\r\n List-Id: <l.x>\r\n <b@x>\r\nReturn-Path: <r@x>\r\n",
        // A field's value ends at an empty line; later fields are still found.
        "List-Id: one\r\n two\r\n\r\nReferences: <a@x>\r\n\tmore\r\n",
        // The first of two of the same name, either letter case, names with spaces before the colon.
        "return-path: <first@x>\r\nRETURN-PATH: <second@x>\r\nList-Unsubscribe  : <mailto:u@x>\r\n",
        // Empty values, a value only folded, bare LF lines, a stray continuation first.
        " stray\nDelivered-To:\nX-Original-To: \n  orig@x\nAuthentication-Results:   \n",
        // Both of Delivered-To and X-Original-To, and every field continuing at once.
        "Delivered-To: d@x\r\nX-Original-To: o@x\r\nAuthentication-Results: mx;\r\n spf=pass\r\n"
        "List-Id: L\r\nReferences: R\r\n\t List-Unsubscribe: U\r\n tail\r\nx\r\n",
        "",
    };
    for (const std::string& block : blocks) {
        auto h = header_from_fetch(fetch_of(line(envelope("NIL"), block.empty() ? "\r\n" : block)), "a", "m");
        ASSERT_TRUE(h) << block;
        EXPECT_EQ(h->references, unfolded_header(block, "References")) << block;
        EXPECT_EQ(h->list_id, unfolded_header(block, "List-Id")) << block;
        EXPECT_EQ(h->list_unsubscribe, unfolded_header(block, "List-Unsubscribe")) << block;
        auto delivered = unfolded_header(block, "Delivered-To");
        EXPECT_EQ(h->delivered_to, delivered ? delivered : unfolded_header(block, "X-Original-To")) << block;
        EXPECT_EQ(h->authentication_results, unfolded_header(block, "Authentication-Results")) << block;
        EXPECT_EQ(h->return_path, unfolded_header(block, "Return-Path")) << block;
    }
    // What the first block gives, spelled out.
    auto h = header_from_fetch(fetch_of(line(envelope("NIL"), blocks[0])), "a", "m");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->references, "<a@x> List-Id: <l.x> <b@x>");
    EXPECT_EQ(h->list_id, "<l.x> <b@x>");
    EXPECT_EQ(h->return_path, "<r@x>");
}

// A response handed over whole gives up its texts to the record instead of
// copies; the record must be the one a copy gives, 8-bit bytes repaired
// alike wherever they stand.
TEST(HeaderFromFetch, TakenResponseGivesTheSameRecord) {
    const std::string bad = "\xff\xfe";
    const std::string lines[] = {
        line(envelope(R"((("Ann" NIL "ann" "x.org")))", "\"Hi\"", "\"  <r@x>  \""),
             "References: <a@x>\r\n <b@x>\r\nList-Id: <l.x>\r\n"),
        // 8-bit date, In-Reply-To and Message-ID, sent as literals.
        fmt::format("* 1 FETCH (UID 7 FLAGS (\\Seen) ENVELOPE ({{{}}}\r\n{} \"s\" NIL NIL NIL NIL NIL NIL {{{}}}\r\n{} "
                    "{{{}}}\r\n{}))\r\n",
                    5 + bad.size(), "Date " + bad, 4 + bad.size(), " <" + bad + "> ", 2 + bad.size(), "<" + bad + ">"),
        // An 8-bit header block.
        line(envelope("NIL"), "List-Id: caf\xe9 <l.x>\r\nReturn-Path: <" + bad + "@x>\r\n"),
        // Nothing optional at all.
        "* 1 FETCH (ENVELOPE (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL))\r\n",
    };
    for (const std::string& bytes : lines) {
        const Fetch kept = fetch_of(bytes);
        auto copied = header_from_fetch(kept, "a", "a:INBOX");
        auto taken = header_from_fetch(fetch_of(bytes), "a", "a:INBOX");
        ASSERT_TRUE(copied && taken) << bytes;
        EXPECT_EQ(*taken, *copied) << bytes;
    }
    auto h = header_from_fetch(fetch_of(lines[1]), "a", "a:INBOX");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->date, "Date \uFFFD\uFFFD");
    EXPECT_EQ(h->in_reply_to, "<\uFFFD\uFFFD>");
    EXPECT_EQ(h->message_id, "<\uFFFD\uFFFD>");
    EXPECT_TRUE(h->seen);
    h = header_from_fetch(fetch_of(lines[2]), "a", "a:INBOX");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->list_id, "caf\uFFFD <l.x>");
    EXPECT_EQ(h->return_path, "<\uFFFD\uFFFD@x>");
}

TEST(HeaderFromFetch, AttachmentsFromBodyStructure) {
    const std::string text = R"(("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7BIT" 10 1 NIL NIL NIL NIL))";
    const std::string attachment = R"(("APPLICATION" "PDF" ("NAME" "a.pdf") NIL NIL "BASE64" 100 NIL ("ATTACHMENT" ("FILENAME" "a.pdf")) NIL NIL))";
    const std::string inline_named = R"(("IMAGE" "PNG" NIL "<c1>" NIL "BASE64" 100 NIL ("INLINE" ("FILENAME" "p.png")) NIL NIL))";
    const std::string inline_plain = R"(("IMAGE" "PNG" NIL NIL NIL "BASE64" 100 NIL ("INLINE" NIL) NIL NIL))";
    const std::string inner_envelope = R"((NIL "inner" NIL NIL NIL NIL NIL NIL NIL NIL))";
    struct Case {
        const char* label;
        std::string structure;
        bool want;
    };
    const Case cases[] = {
        {"mixed with an ATTACHMENT part", "(" + text + attachment + " \"MIXED\")", true},
        {"related with an inline named image", "(" + text + inline_named + " \"RELATED\")", false},
        {"alternative with an inline named part", "(" + text + " " + inline_named + " \"ALTERNATIVE\")", true},
        {"inline without a file name", "(" + text + inline_plain + " \"MIXED\")", false},
        {"message/rfc822 marked attachment",
         R"(("MESSAGE" "RFC822" NIL NIL NIL "7BIT" 300 )" + inner_envelope + " " + text +
             R"( 5 NIL ("ATTACHMENT" NIL) NIL NIL))",
         true},
        {"message/rfc822 with an attachment inside, no space before its structure",
         "(" + text + R"(("MESSAGE" "RFC822" NIL NIL NIL "7BIT" 300 )" + inner_envelope + "(" + text + attachment +
             R"( "MIXED") 5 NIL NIL NIL NIL) "MIXED"))",
         true},
        {"single text part", text, false},
    };
    for (const Case& c : cases) {
        auto h = header_from_fetch(fetch_of(line(envelope("NIL"), "", c.structure)), "a", "m");
        ASSERT_TRUE(h) << c.label;
        EXPECT_EQ(h->has_attachments, c.want) << c.label;
    }
}

TEST(HeaderFromFetch, AddressListJson) {
    EXPECT_EQ(types::write_address_list({}), "[]");
    std::vector<Address> list{{std::string("A \"B\""), "a@x"}, {std::nullopt, "c@x"}};
    EXPECT_EQ(types::write_address_list(list), R"([{"name":"A \"B\"","email":"a@x"},{"name":null,"email":"c@x"}])");
}

}  // namespace
}  // namespace lw::email::imap
