// The IMAP response reader, driven by byte tables.
#include "email/imap/parser.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

namespace lw::email::imap {
namespace {

using namespace std::string_literals;

// Feeds `bytes` in pieces of `step` bytes and collects every response; a
// stream error ends the list with a Malformed whose tag is "!stream".
std::vector<Response> read_all(const std::string& bytes, size_t step, Limits limits = {}) {
    // Limits left at their default suit all the tables here; LimitsEndTheStream passes tiny ones
    // so that the bounds are reached with a few bytes.
    Parser parser(limits);
    std::vector<Response> out;
    // A step of bytes.size() feeds everything at once. Empty input never enters the loop, so a
    // step of 0 taken from an empty string does no harm, but any other input needs a step of at
    // least 1.
    for (size_t at = 0; at < bytes.size(); at += step) {
        parser.feed(std::string_view(bytes).substr(at, step));
        while (true) {
            auto next = parser.next();
            if (!next.ok()) {
                // The made-up tag tells a broken stream, after which nothing more is read, from a
                // Malformed that the parser itself returned for one bad response and can read
                // past.
                out.push_back(Malformed{"!stream", next.error(), std::nullopt});
                return out;
            }
            // An ok result that holds no response means the buffered bytes do not complete one
            // yet, so go back and feed the next piece.
            if (!*next) break;
            out.push_back(std::move(**next));
        }
    }
    return out;
}

// For input that must give exactly one response. A wrong count is reported but does not stop the
// caller's test, because ASSERT macros need a function returning void.
Response one(const std::string& bytes) {
    auto all = read_all(bytes, bytes.size());
    EXPECT_EQ(all.size(), 1u) << bytes;
    // front() on an empty vector is undefined, so a default Other stands in; the caller's check of
    // the type then fails in the ordinary way.
    return all.empty() ? Response(Other{}) : all.front();
}

// Sets the raw text and the name and leaves the remaining members at their defaults. Since records
// are compared whole, a parser that filled in one of those members by mistake would not match.
ResponseCode code(std::string raw, std::string name) {
    ResponseCode c;
    c.raw = std::move(raw);
    c.name = std::move(name);
    return c;
}
// For codes whose data is one number. The raw text still holds the digits as sent, so both forms
// are compared.
ResponseCode number_code(std::string raw, std::string name, uint64_t n) {
    ResponseCode c = code(std::move(raw), std::move(name));
    c.number = n;
    return c;
}

// One response as it stands on the wire and the record it must become. The comparison is on the
// whole variant, so both the kind of response and its members have to agree.
struct Case {
    const char* label;
    std::string bytes;
    Response expected;
};

std::vector<Case> status_cases() {
    ResponseCode caps = code("CAPABILITY IMAP4rev1 IDLE MOVE", "CAPABILITY");
    // The list leaves out the code's own name, which stands in front of the data in the raw text.
    caps.list = {"IMAP4rev1", "IDLE", "MOVE"};
    ResponseCode appenduid = code("APPENDUID 38505 3955", "APPENDUID");
    appenduid.append_uid = AppendUid{38505, "3955"};
    ResponseCode copyuid = code("COPYUID 38505 304,319:320 3956:3958", "COPYUID");
    // UID sets stay as the server wrote them: 319:320 is not expanded into two numbers, and the
    // source and destination sets are not paired up here.
    copyuid.copy_uid = CopyUid{38505, "304,319:320", "3956:3958"};
    ResponseCode permanent = code("PERMANENTFLAGS (\\Deleted \\Seen \\*)", "PERMANENTFLAGS");
    permanent.list = {"\\Deleted", "\\Seen", "\\*"};
    ResponseCode late = code("AUTHENTICATIONFAILED", "AUTHENTICATIONFAILED");
    // Marks a code found further inside the text, after the command name. The text then keeps its
    // bracketed part, whereas a code at the start is cut off the text.
    late.in_text = true;
    // Where a code cannot be read in full, as much as possible is kept: "UIDNEXT soon" has a name
    // and raw text but no number, and "[ALERT oops" without its closing bracket has no code and
    // stays in the text. The status word is matched in any letter case, as the "ok" row shows.
    return {
        {"greeting with capabilities", "* OK [CAPABILITY IMAP4rev1 IDLE MOVE] Dovecot ready.\r\n",
         Condition{Status::Ok, caps, "Dovecot ready."}},
        {"tagged OK", "A1 OK LOGIN completed\r\n", Tagged{"A1", Status::Ok, std::nullopt, "LOGIN completed"}},
        {"tagged OK without text", "A1 OK\r\n", Tagged{"A1", Status::Ok, std::nullopt, ""}},
        {"bare LF", "A1 ok done\n", Tagged{"A1", Status::Ok, std::nullopt, "done"}},
        {"refused login keeps its code", "A2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
         Tagged{"A2", Status::No, code("AUTHENTICATIONFAILED", "AUTHENTICATIONFAILED"), "Authentication failed."}},
        {"code after the command name", "A2 NO LOGIN [AUTHENTICATIONFAILED] failed\r\n",
         Tagged{"A2", Status::No, late, "LOGIN [AUTHENTICATIONFAILED] failed"}},
        {"uidvalidity", "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n",
         Condition{Status::Ok, number_code("UIDVALIDITY 3857529045", "UIDVALIDITY", 3857529045u), "UIDs valid"}},
        {"highestmodseq", "* OK [HIGHESTMODSEQ 715194045007] Highest\r\n",
         Condition{Status::Ok, number_code("HIGHESTMODSEQ 715194045007", "HIGHESTMODSEQ", 715194045007u), "Highest"}},
        {"appenduid", "A3 OK [APPENDUID 38505 3955] APPEND completed\r\n",
         Tagged{"A3", Status::Ok, appenduid, "APPEND completed"}},
        {"copyuid", "A4 OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n", Tagged{"A4", Status::Ok, copyuid, "Done"}},
        {"permanentflags", "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n",
         Condition{Status::Ok, permanent, "Limited"}},
        {"code without text", "A5 OK [READ-WRITE]\r\n", Tagged{"A5", Status::Ok, code("READ-WRITE", "READ-WRITE"), ""}},
        {"odd code data keeps the raw text", "* OK [UIDNEXT soon] x\r\n",
         Condition{Status::Ok, code("UIDNEXT soon", "UIDNEXT"), "x"}},
        {"bracket never closed is text", "* NO [ALERT oops\r\n", Condition{Status::No, std::nullopt, "[ALERT oops"}},
        {"bye", "* BYE Logging out\r\n", Condition{Status::Bye, std::nullopt, "Logging out"}},
        {"preauth", "* PREAUTH ready\r\n", Condition{Status::PreAuth, std::nullopt, "ready"}},
        {"continuation", "+ idling\r\n", Continuation{"idling"}},
        {"bare continuation", "+\r\n", Continuation{""}},
        {"continuation with base64", "+ eyJzdGF0dXMiOiI0MDAifQ==\r\n", Continuation{"eyJzdGF0dXMiOiI0MDAifQ=="}},
    };
}

std::vector<Case> data_cases() {
    // Missing values stay distinct from zero: STATUS leaves the counts that were not sent as
    // nullopt, and SEARCH without MODSEQ has no modseq. A NIL delimiter becomes an empty string.
    // The last member of ListEntry is true for LSUB, and extended LIST data after the name is read
    // past and dropped. NAMESPACE stays raw text, the form that personal_namespace_prefix takes.
    return {
        {"capability", "* CAPABILITY IMAP4rev1 LITERAL+ AUTH=XOAUTH2\r\n",
         Capabilities{{"IMAP4rev1", "LITERAL+", "AUTH=XOAUTH2"}}},
        {"list", "* LIST (\\HasNoChildren \\Sent) \"/\" Sent\r\n",
         ListEntry{{"\\HasNoChildren", "\\Sent"}, "/", "Sent", false}},
        {"list with NIL delimiter", "* LIST (\\Noinferiors) NIL INBOX\r\n", ListEntry{{"\\Noinferiors"}, "", "INBOX", false}},
        {"list with INBOX. prefix and quoted name", "* LIST () \".\" \"INBOX.Sent Items\"\r\n",
         ListEntry{{}, ".", "INBOX.Sent Items", false}},
        {"list with escaped quote", "* LIST () \"/\" \"a\\\"b\\\\c\"\r\n", ListEntry{{}, "/", "a\"b\\c", false}},
        {"list with literal name", "* LIST () \"/\" {5}\r\nab cd\r\n", ListEntry{{}, "/", "ab cd", false}},
        {"list-extended data", "* LIST () \"/\" Foo (\"CHILDINFO\" (\"SUBSCRIBED\"))\r\n", ListEntry{{}, "/", "Foo", false}},
        {"lsub", "* LSUB () \"/\" Foo\r\n", ListEntry{{}, "/", "Foo", true}},
        {"status", "* STATUS blurdybloop (MESSAGES 231 UIDNEXT 44292 HIGHESTMODSEQ 7011231777)\r\n",
         MailboxStatusData{"blurdybloop", 231, std::nullopt, 44292, std::nullopt, std::nullopt, 7011231777u}},
        {"search", "* SEARCH 2 84 882\r\n", SearchResult{{2, 84, 882}, std::nullopt}},
        {"empty search", "* SEARCH\r\n", SearchResult{{}, std::nullopt}},
        {"search with modseq", "* SEARCH 2 5 (MODSEQ 917162500)\r\n", SearchResult{{2, 5}, 917162500u}},
        {"flags", "* FLAGS (\\Answered \\Flagged $Forwarded)\r\n", FlagsList{{"\\Answered", "\\Flagged", "$Forwarded"}}},
        {"exists", "* 23 EXISTS\r\n", Exists{23}},
        {"recent", "* 5 RECENT\r\n", Recent{5}},
        {"expunge", "* 44 EXPUNGE\r\n", Expunge{44}},
        {"enabled", "* ENABLED CONDSTORE\r\n", Enabled{{"CONDSTORE"}}},
        {"namespace is kept raw", "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n", Other{"NAMESPACE", "((\"\" \"/\")) NIL NIL"}},
        {"vanished is kept raw", "* VANISHED (EARLIER) 41,43:116\r\n", Other{"VANISHED", "(EARLIER) 41,43:116"}},
    };
}

TEST(ImapParser, StatusAndDataResponses) {
    // The two tables differ only in which function builds them, so one loop serves both.
    for (auto cases : {status_cases(), data_cases()}) {
        for (const Case& c : cases) {
            // Whole, and one byte at a time: framing must not depend on how bytes arrive.
            for (size_t step : {c.bytes.size(), size_t(1)}) {
                // With a step of 1, next() is called after each byte, so every unfinished prefix
                // of the response must be answered with "not yet" and not with an error.
                auto got = read_all(c.bytes, step);
                ASSERT_EQ(got.size(), 1u) << c.label;
                EXPECT_EQ(got[0], c.expected) << c.label << " (step " << step << ")";
            }
        }
    }
}

// The record that kEnvelope must read as. Sender, reply-to and bcc are not set in it although the
// wire form carries the first two, as the parser steps over those lists. Three tests share the
// pair, so a change to one needs the same change to the other.
Envelope sample_envelope() {
    Envelope e;
    e.date = "Wed, 17 Jul 1996 02:23:25 -0700 (PDT)";
    e.subject = "IMAP4rev1 WG mtg summary and minutes";
    // An address holds display name, route, mailbox and host in wire order; NIL becomes nullopt,
    // not an empty string.
    e.from = {{"Terry Gray", std::nullopt, "gray", "cac.washington.edu"}};
    e.to = {{std::nullopt, std::nullopt, "imap", "cac.washington.edu"}};
    e.cc = {{std::nullopt, std::nullopt, "minutes", "CNRI.Reston.VA.US"},
            {"John Klensin", std::nullopt, "KLENSIN", "MIT.EDU"}};
    e.message_id = "<B27397-0100000@cac.washington.edu>";
    return e;
}

// The ten fields in their fixed order: date, subject, from, sender, reply-to, to, cc, bcc,
// in-reply-to, message-id. The Terry Gray list therefore appears three times, and only the first
// of them reaches the record. The two NILs near the end are bcc and in-reply-to.
const char* kEnvelope =
    "(\"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)\" \"IMAP4rev1 WG mtg summary and minutes\" "
    "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) ((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) "
    "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) ((NIL NIL \"imap\" \"cac.washington.edu\")) "
    "((NIL NIL \"minutes\" \"CNRI.Reston.VA.US\")(\"John Klensin\" NIL \"KLENSIN\" \"MIT.EDU\")) NIL NIL "
    "\"<B27397-0100000@cac.washington.edu>\")";

TEST(ImapParser, FetchItems) {
    // Has a Fetch in place of a Response, so that a mismatch can first be told apart from a
    // response of the wrong kind.
    struct FetchCase {
        const char* label;
        std::string bytes;
        Fetch expected;
    };
    std::vector<FetchCase> cases;
    {
        Fetch f;
        f.sequence = 12;
        f.uid = 4827313;
        f.flags = std::vector<std::string>{"\\Seen", "$Forwarded"};
        f.internal_date = "17-Jul-1996 02:44:25 -0700";
        f.rfc822_size = 4286;
        f.envelope = sample_envelope();
        f.modseq = 624140003;
        cases.push_back({"header items",
                         "* 12 FETCH (UID 4827313 FLAGS (\\Seen $Forwarded) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
                         "RFC822.SIZE 4286 ENVELOPE "s + kEnvelope + " MODSEQ (624140003))\r\n",
                         f});
    }
    {
        Fetch f;
        f.sequence = 1;
        f.uid = 7;
        // BODY[] has an empty section name and no partial offset. The literal counts octets with
        // its line breaks: 11 for "Subject: hi", 4 for two CRLFs, 4 for "body" and 2 for the last
        // CRLF make 21.
        f.sections = {{"", std::nullopt, "Subject: hi\r\n\r\nbody\r\n", false}};
        cases.push_back({"whole message literal", "* 1 FETCH (UID 7 BODY[] {21}\r\nSubject: hi\r\n\r\nbody\r\n)\r\n", f});
    }
    {
        Fetch f;
        f.sequence = 2;
        // The section name is the text between the brackets, spaces and parentheses included. In
        // the second section <0> gives an offset of 0, which is not the same as having none, and
        // NIL leaves the data absent.
        f.sections = {{"HEADER.FIELDS (LIST-ID REFERENCES)", std::nullopt, "List-Id: <a.b>\r\n\r\n", false},
                      {"1.2", 0, std::nullopt, false}};
        cases.push_back({"header fields and a partial NIL section",
                         "* 2 FETCH (BODY[HEADER.FIELDS (LIST-ID REFERENCES)] {18}\r\nList-Id: <a.b>\r\n\r\n BODY[1.2]<0> NIL)\r\n",
                         f});
    }
    {
        Fetch f;
        f.sequence = 3;
        // Both unknown items carry a parenthesized value, one of them with a quoted string in it.
        // Skipping must end exactly behind that value, or RFC822 and UID would not be found.
        f.rfc822 = "x";
        f.uid = 9;
        cases.push_back({"rfc822 and unknown items skipped",
                         "* 3 FETCH (X-GM-LABELS (\\Inbox \"a b\") RFC822 {1}\r\nx EMAILID (M6d99) UID 9)\r\n", f});
    }
    {
        Fetch f;
        f.sequence = 4;
        f.uid = 10;
        // FLAGS () was sent and is empty, so the member is set to an empty list; nullopt would
        // mean that the item was not in the response.
        f.flags = std::vector<std::string>{};
        cases.push_back({"lower-case names, extra spaces, bare LF", "* 4 fetch ( uid 10  flags ())\n", f});
    }
    {
        Fetch f;
        f.sequence = 5;
        f.envelope = Envelope{};
        // Nine octets as announced: two letters of two bytes each, a "t", a space and "{2}". The
        // braces are part of the literal's content and must not be taken as the announcement of
        // another literal.
        f.envelope->subject = "\xc3\xa9t\xc3\xa9 {2}";
        // A group's start has a mailbox but no host, and its end is four NILs. Both are kept as
        // addresses, so the list has two entries.
        f.envelope->to = {{std::nullopt, std::nullopt, "undisclosed-recipients", std::nullopt},
                          {std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
        cases.push_back({"group markers, 8-bit and a literal subject",
                         "* 5 FETCH (ENVELOPE (NIL {9}\r\n\xc3\xa9t\xc3\xa9 {2} NIL NIL NIL "
                         "((NIL NIL \"undisclosed-recipients\" NIL)(NIL NIL NIL NIL)) NIL NIL NIL NIL))\r\n",
                         f});
    }
    for (const FetchCase& c : cases) {
        // Steps of 7 cut through names, numbers and literal announcements at places that neither
        // of the other two sizes reaches.
        for (size_t step : {c.bytes.size(), size_t(1), size_t(7)}) {
            auto got = read_all(c.bytes, step);
            ASSERT_EQ(got.size(), 1u) << c.label;
            const Fetch* fetch = std::get_if<Fetch>(&got[0]);
            ASSERT_NE(fetch, nullptr) << c.label << ": " << (std::holds_alternative<Malformed>(got[0]) ? std::get<Malformed>(got[0]).error.full() : "");
            EXPECT_EQ(*fetch, c.expected) << c.label;
        }
    }
}

TEST(ImapParser, BodyStructures) {
    // A multipart/mixed with a text part, a nested alternative, an attachment
    // with extension data and a message/rfc822 holding its own body.
    std::string bytes =
        "* 1 FETCH (BODYSTRUCTURE ("
        "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 1152 23 NIL NIL NIL NIL)"
        "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 10 1)(\"text\" \"html\" NIL NIL NIL \"7bit\" 20 2) \"ALTERNATIVE\")"
        "(\"APPLICATION\" \"PDF\" (\"NAME\" \"a.pdf\") \"<id1>\" \"desc\" \"BASE64\" 4554 \"md5sum\" "
        "(\"ATTACHMENT\" (\"FILENAME\" \"a.pdf\")) (\"en\" \"de\") \"http://x\" 42 (1 2))"
        "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 342 "s +
        kEnvelope +
        " (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 10 1) 12 NIL (\"inline\" NIL) NIL)"
        " \"MIXED\" (\"BOUNDARY\" \"xyz\") NIL NIL NIL))\r\n";
    // The structure is sent on one line, and its one-part children and nested multipart follow
    // each other without spaces, the way the grammar writes them.
    Response got = one(bytes);
    const Fetch* f = std::get_if<Fetch>(&got);
    // The message is only evaluated when the check fails. It expects a Malformed there; any other
    // kind of response would make std::get throw.
    ASSERT_NE(f, nullptr) << std::get<Malformed>(got).error.full();
    ASSERT_TRUE(f->body_structure);
    const BodyStructure& root = *f->body_structure;
    EXPECT_TRUE(root.is_multipart());
    EXPECT_EQ(root.subtype, "MIXED");
    EXPECT_EQ(root.params, (Params{{"BOUNDARY", "xyz"}}));
    // Four direct children: the nested alternative counts as one, and its own two parts hang below
    // it.
    ASSERT_EQ(root.parts.size(), 4u);

    EXPECT_EQ(root.parts[0].type, "TEXT");
    // After the size of 1152 octets comes the line count of 23, which text parts carry and the PDF
    // part does not.
    EXPECT_EQ(root.parts[0].lines, 23u);
    EXPECT_EQ(root.parts[0].size, 1152u);

    const BodyStructure& alt = root.parts[1];
    EXPECT_EQ(alt.subtype, "ALTERNATIVE");
    ASSERT_EQ(alt.parts.size(), 2u);
    // Sent as "html". Types, subtypes and disposition types are put in upper case, so code that
    // uses them can compare without regard to what the server sent.
    EXPECT_EQ(alt.parts[1].subtype, "HTML");

    const BodyStructure& pdf = root.parts[2];
    EXPECT_EQ(pdf.id, "<id1>");
    EXPECT_EQ(pdf.md5, "md5sum");
    ASSERT_TRUE(pdf.disposition);
    EXPECT_EQ(pdf.disposition->type, "ATTACHMENT");
    // Parameter names and values, unlike the types, keep the letter case they were sent in.
    EXPECT_EQ(pdf.disposition->params, (Params{{"FILENAME", "a.pdf"}}));
    // The language may be a list. What follows the location here, a number and a nested list, is
    // extension data without a member in the record and must be skipped without losing the part's
    // end.
    EXPECT_EQ(pdf.language, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(pdf.location, "http://x");

    const BodyStructure& message = root.parts[3];
    ASSERT_TRUE(message.is_message());
    EXPECT_EQ(*message.envelope, sample_envelope());
    // The body inside a message/rfc822 part becomes its single child, so walking the parts reaches
    // it in the same way as the children of a multipart.
    ASSERT_EQ(message.parts.size(), 1u);
    EXPECT_EQ(message.parts[0].subtype, "PLAIN");
    // The 12 stands after the inner body and belongs to the message part; the inner text part has
    // its own count of 1.
    EXPECT_EQ(message.lines, 12u);
    ASSERT_TRUE(message.disposition);
    EXPECT_EQ(message.disposition->type, "INLINE");
    // A NIL parameter list reads as an empty one, while the disposition itself is still present.
    EXPECT_TRUE(message.disposition->params.empty());
}

TEST(ImapParser, BodyWithoutExtensionsAndLaxServers) {
    // BODY (not BODYSTRUCTURE) has no extension data; some servers separate
    // parts with spaces and send NIL where a string belongs.
    Response got = one("* 2 FETCH (BODY ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1) (NIL NIL NIL NIL NIL \"8bit\" 0) \"mixed\"))\r\n");
    const Fetch* f = std::get_if<Fetch>(&got);
    // One response covers both kinds of leniency: the space between the two parts and the NILs
    // where the second part's type and subtype belong.
    ASSERT_NE(f, nullptr) << std::get<Malformed>(got).error.full();
    ASSERT_TRUE(f->body_structure);
    ASSERT_EQ(f->body_structure->parts.size(), 2u);
    // NIL for the type gives an empty string, since the member has no absent state to hold.
    EXPECT_EQ(f->body_structure->parts[1].type, "");
    // Without extension data the disposition has to be absent, which is different from a
    // disposition with empty members.
    EXPECT_FALSE(f->body_structure->disposition);
}

// An empty multipart, as some servers describe it: the subtype and its
// parameters with no part before them, alone or inside another multipart.
TEST(ImapParser, MultipartWithoutParts) {
    // Hides the file's Case inside this test; here the structure alone varies and the rest of the
    // response is added in the loop.
    struct Case {
        const char* label;
        std::string structure;
        std::string subtype;
        Params params;
    };
    // In a single part the first string is a type and a second string, the subtype, comes next.
    // Here a parameter list or the closing parenthesis follows the first string, which is what
    // marks it as the subtype of a multipart.
    const Case cases[] = {
        {"with parameters and extensions", R"(( "digest" ("boundary" "foo") NIL NIL))", "DIGEST", {{"boundary", "foo"}}},
        {"subtype alone", R"(("mixed"))", "MIXED", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Response got = one("* 1 FETCH (UID 7 BODYSTRUCTURE " + c.structure + ")\r\n");
        const Fetch* f = std::get_if<Fetch>(&got);
        ASSERT_NE(f, nullptr) << std::get<Malformed>(got).error.full();
        ASSERT_TRUE(f->body_structure);
        // Holds although there are no children, so code that sees a multipart must not count on a
        // first part being there.
        EXPECT_TRUE(f->body_structure->is_multipart());
        EXPECT_EQ(f->body_structure->subtype, c.subtype);
        EXPECT_EQ(f->body_structure->params, c.params);
        EXPECT_TRUE(f->body_structure->parts.empty());
    }
    // The empty digest sits directly behind a normal part and before the outer subtype, so reading
    // it must stop at its own closing parenthesis for "mixed" to be found.
    Response nested =
        one(R"(* 2 FETCH (BODYSTRUCTURE (("text" "plain" NIL NIL NIL "7bit" 3 1)( "digest" ("boundary" "foo") NIL NIL) "mixed")))"
            "\r\n");
    const Fetch* f = std::get_if<Fetch>(&nested);
    ASSERT_NE(f, nullptr) << std::get<Malformed>(nested).error.full();
    // The empty multipart keeps its place among the children; dropping it would shift the numbers
    // of the parts after it.
    ASSERT_EQ(f->body_structure->parts.size(), 2u);
    EXPECT_EQ(f->body_structure->parts[1].subtype, "DIGEST");
}

// The envelope's sender, reply-to and bcc lists are stepped over whatever
// strings they hold (literals, literal8, escapes, 8-bit bytes, NIL), and
// what follows them is read as usual.
TEST(ImapParser, EnvelopeListsSteppedOver) {
    // Closes one parenthesis more than it opens: the one around the whole list is opened in the
    // text put together in the loop.
    const std::string from = R"(("Terry Gray" NIL "gray" "cac.washington.edu")))";
    // The strings contain the very characters that end things outside a string. "A (b)" is a
    // literal of 5 octets with parentheses, j"d one of 3 with a quote, and the literal8 of 4 ends
    // in a closing parenthesis. Stepping over a list by counting parentheses alone would stop at
    // the wrong byte.
    const std::string lists[] = {
        "NIL",
        R"((("Doe, \"J\"" NIL "j\\d" "x.org")))",
        "(({5}\r\nA (b) NIL {3}\r\nj\"d \"x.org\"))",
        "((~{4}\r\n\xc3\xa9\xff) NIL NIL \"x\"))",
        "((\"caf\xe9\" NIL \"a\" NIL)(NIL NIL \"grp\" NIL)(NIL NIL NIL NIL))",
        "( (NIL NIL \"a\" \"b\") )",
    };
    for (const std::string& list : lists) {
        SCOPED_TRACE(list);
        // The same list is put in as sender, reply-to and bcc, while from, to and cc stay those of
        // sample_envelope. One expected record therefore fits all the lists.
        const std::string bytes = "* 1 FETCH (UID 9 ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)\" "
                                  "\"IMAP4rev1 WG mtg summary and minutes\" (" + from + " " + list + " " + list +
                                  " ((NIL NIL \"imap\" \"cac.washington.edu\")) "
                                  "((NIL NIL \"minutes\" \"CNRI.Reston.VA.US\")(\"John Klensin\" NIL \"KLENSIN\" \"MIT.EDU\")) " +
                                  list + " NIL \"<B27397-0100000@cac.washington.edu>\") RFC822.SIZE 44)\r\n";
        Response got = one(bytes);
        const Fetch* f = std::get_if<Fetch>(&got);
        ASSERT_NE(f, nullptr) << std::get<Malformed>(got).error.full();
        ASSERT_TRUE(f->envelope);
        EXPECT_EQ(*f->envelope, sample_envelope());
        // RFC822.SIZE comes after the envelope, so a wrong stop inside one of the lists would show
        // here even if the envelope looked right.
        EXPECT_EQ(f->rfc822_size, 44u);
        EXPECT_EQ(f->uid, 9u);
    }
}

TEST(ImapParser, MalformedResponsesAreErrorsAndTheStreamGoesOn) {
    // The tag is what the Malformed must report: the command's tag where the line has one, "*" for
    // untagged data, and empty for a blank line.
    struct Bad {
        const char* label;
        std::string bytes;
        std::string tag;
    };
    // Two rows depend on framing. In the quoted-string row "{3}" ends a line, so "b" and its CRLF
    // are taken as a literal and the response runs on to the next line end. In the row with {4}
    // the literal takes "ab)" and the CR; the LF left over ends the response, which then lacks its
    // closing parenthesis.
    const std::vector<Bad> cases = {
        {"unknown completion status", "A1 MAYBE done\r\n", "A1"},
        {"tagged without status", "A1\r\n", "A1"},
        {"unterminated fetch", "* 1 FETCH (UID 5\r\n", "*"},
        {"number where text is", "* 1 FETCH (UID abc)\r\n", "*"},
        {"uid out of range", "* 1 FETCH (UID 99999999999)\r\n", "*"},
        {"line break in quoted string", "* 1 FETCH (INTERNALDATE \"a {3}\r\nb\r\n\")\r\n", "*"},
        {"literal longer than the response", "* 1 FETCH (BODY[] {4}\r\nab)\r\n", "*"},
        {"bad envelope", "* 1 FETCH (ENVELOPE (NIL NIL))\r\n", "*"},
        {"sender address short of a field", "* 1 FETCH (ENVELOPE (NIL NIL NIL ((NIL NIL \"a\")) NIL NIL NIL NIL NIL NIL))\r\n", "*"},
        {"reply-to not a list", "* 1 FETCH (ENVELOPE (NIL NIL NIL NIL \"x\" NIL NIL NIL NIL NIL))\r\n", "*"},
        {"bcc address unterminated", "* 1 FETCH (ENVELOPE (NIL NIL NIL NIL NIL NIL NIL ((NIL NIL \"a\" \"b\" NIL NIL))\r\n", "*"},
        {"reply-to name with a stray quote", "* 1 FETCH (ENVELOPE (NIL NIL NIL NIL ((\"a NIL \"b\" \"c\")) NIL NIL NIL NIL NIL))\r\n", "*"},
        {"fetch without parentheses", "* 1 FETCH UID 5\r\n", "*"},
        {"trailing junk", "* 3 EXISTS now\r\n", "*"},
        {"continuation junk is still a continuation", "+ \x01\r\n", ""},
        {"empty line", "\r\n", ""},
        {"garbage name", std::string("* \x00\x01\xff FETCH ((((\r\n", 18), "*"},
        {"control in a flag", std::string("* FLAGS (\\Se\x01en)\r\n"), "*"},
    };
    for (const Bad& c : cases) {
        // The good line behind each bad one shows that the error used up exactly the bad response:
        // one byte too many or too few would spoil A9 or add a third entry.
        auto got = read_all(c.bytes + "A9 OK fine\r\n", 1);
        ASSERT_EQ(got.size(), 2u) << c.label;
        // The one row that is not an error: the text after "+" is free, so a control character in
        // it is accepted. Its tag is not compared.
        if (std::string(c.label) == "continuation junk is still a continuation") {
            EXPECT_TRUE(std::holds_alternative<Continuation>(got[0]));
        } else {
            const Malformed* m = std::get_if<Malformed>(&got[0]);
            ASSERT_NE(m, nullptr) << c.label;
            EXPECT_EQ(m->tag, c.tag) << c.label;
            // Callers can rely on this wording in the message whatever the detail of the error is.
            EXPECT_NE(m->error.message().find("Malformed IMAP response"), std::string::npos) << c.label;
        }
        EXPECT_EQ(got[1], Response(Tagged{"A9", Status::Ok, std::nullopt, "fine"})) << c.label;
    }
}

TEST(ImapParser, DeepNestingIsAnErrorNotACrash) {
    // Reading nested lists by recursion without a bound would use up the stack on input like this.
    std::string deep = "* 1 FETCH (BODYSTRUCTURE " + std::string(100000, '(') + "\r\n";
    auto got = read_all(deep, deep.size());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Malformed>(got[0]));
    // Here the parentheses balance and the item is an unknown one, so the path that skips values
    // has to be bounded in depth as well.
    std::string unknown = "* 1 FETCH (X-THING " + std::string(100000, '(') + std::string(100000, ')') + ")\r\n";
    got = read_all(unknown, unknown.size());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Malformed>(got[0]));
}

TEST(ImapParser, LimitsEndTheStream) {
    // The three bounds are close together so that each can be passed without touching the others:
    // 64 for a line, 100 for one literal, 150 for the whole response.
    Limits limits;
    limits.max_line = 64;
    limits.max_literal = 100;
    limits.max_response = 150;
    struct LimitCase {
        const char* label;
        std::string bytes;
        const char* error;
    };
    // The line without an end must be refused while it is still growing, and a literal on its
    // announcement alone. The huge count stops at the largest 64-bit value instead of wrapping
    // round to a small one. In the last row 25 + 90 + 15 octets make 130, still under 150; the 90
    // announced next take it to 220, so the error comes before they arrive.
    const std::vector<LimitCase> cases = {
        {"long line", "* OK " + std::string(100, 'x') + "\r\n", "IMAP response line longer than 64 bytes"},
        {"endless line", std::string(200, 'x'), "IMAP response line longer than 64 bytes"},
        {"big literal", "* 1 FETCH (BODY[] {101}\r\n", "IMAP literal of 101 bytes is over the limit of 100 bytes"},
        {"huge literal", "* 1 FETCH (BODY[] {99999999999999999999999}\r\n",
         "IMAP literal of 18446744073709551615 bytes is over the limit of 100 bytes"},
        {"many literals", "* 1 FETCH (BODY[1] {90}\r\n" + std::string(90, 'a') + " BODY[2] {90}\r\n",
         "IMAP response longer than 150 bytes"},
    };
    for (const LimitCase& c : cases) {
        // Pieces of 3 bytes let the error arise in the middle of the input; read_all stops there
        // and leaves the rest unfed.
        auto got = read_all(c.bytes, 3, limits);
        ASSERT_FALSE(got.empty()) << c.label;
        const Malformed* m = std::get_if<Malformed>(&got.back());
        ASSERT_NE(m, nullptr) << c.label;
        EXPECT_EQ(m->tag, "!stream") << c.label;
        EXPECT_EQ(m->error.message(), c.error) << c.label;
    }
    // Within the limits the same shapes read fine.
    auto got = read_all("* 1 FETCH (BODY[] {100}\r\n" + std::string(100, 'a') + ")\r\n", 5, limits);
    // The literal is exactly at its bound of 100, which is still allowed, and the response is 25 +
    // 100 + 3 = 128 octets long.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Fetch>(got[0]));
}

// Message `i` of the held-sections test: its number, then a body of its
// own letter and length.
std::string held_test_message(int i) {
    // The content follows from the number alone, so the expected bytes can be built again at any
    // time instead of being kept. For 1 the body is 9000 + 7919 = 16919 times "b". Neighbours
    // differ in letter, so bytes overwritten by another message show up.
    return fmt::format("Message-ID: <{}@example.com>\r\n\r\n", i) +
           std::string(size_t(9000 + (i * 7919) % 60000), char('a' + i % 26));
}

// Bytes of the stream through prepare/commit as a connection reads them,
// in pieces of `step`.
void read_into(Parser& parser, std::string_view bytes, size_t step) {
    // The same order as a socket read: ask for room, write into it, then commit the count written.
    // The bytes are not part of the stream before commit, and no more may be committed than was
    // written.
    for (size_t at = 0; at < bytes.size(); at += step) {
        auto piece = bytes.substr(at, step);
        auto room = parser.prepare(piece.size());
        std::memcpy(room.data(), piece.data(), piece.size());
        parser.commit(piece.size());
    }
}

TEST(ImapParser, HeldSectionsKeepTheirBytesWhileReadingGoesOn) {
    // Far more than one buffer holds, read in pieces that cut responses
    // anywhere: every held view must still read as its message once all of
    // it is in, however often reading moved to another buffer, and again
    // after the buffers were given back and reused.
    for (size_t step : {size_t(1) << 18, size_t(7777), size_t(1) << 20}) {
        // One parser serves both rounds, so the second runs on the buffers that the first one left
        // behind.
        Parser parser;
        // Switched on before any bytes come in; from here literal sections are handed out as views
        // into the read buffer and not as copies.
        parser.hold_sections(true);
        for (int round = 0; round < 2; ++round) {
            std::string stream;
            // The second round starts at 1001, so bytes left over from the first cannot pass for
            // the expected ones. 300 messages of at least 9000 bytes are 2.7 MB or more, over
            // twice the largest step.
            const int first = round * 1000 + 1, count = 300;
            for (int i = first; i < first + count; ++i) {
                const std::string m = held_test_message(i);
                // The doubled braces print as single ones, so {{{1}}} becomes the literal
                // announcement, such as {16954}, with the message directly after it.
                stream += fmt::format("* {0} FETCH (UID {0} BODY[] {{{1}}}\r\n{2})\r\n", i, m.size(), m);
            }
            // A quoted section and a NIL one are no literals: they come as data.
            stream += "* 9 FETCH (UID 9 BODY[] \"quoted\" BODY[1] NIL)\r\nA1 OK done\r\n";
            // Keeps all the views of a round alive until its end, so their buffers stay in use
            // while later messages are read. Leaving the round lets them go.
            std::vector<Fetch> got;
            for (size_t at = 0; at < stream.size(); at += step) {
                // The piece is at most one step long, so this is a single prepare and commit;
                // complete responses are then taken out before more is read.
                read_into(parser, std::string_view(stream).substr(at, step), step);
                while (true) {
                    auto next = parser.next();
                    ASSERT_TRUE(next.ok()) << next.error().full();
                    if (!*next) break;
                    // The tagged line at the end is not a Fetch and is left out, which is why
                    // count + 1 records are expected and not count + 2.
                    if (auto* f = std::get_if<Fetch>(&**next)) got.push_back(std::move(*f));
                }
            }
            ASSERT_EQ(got.size(), size_t(count + 1)) << "step " << step;
            for (int k = 0; k < count; ++k) {
                ASSERT_EQ(got[k].sections.size(), 1u);
                const BodySection& s = got[k].sections[0];
                // A section has its bytes either in data or in held, never in both; code that
                // reads only data would miss a held section.
                EXPECT_FALSE(s.data);
                ASSERT_TRUE(s.held) << "message " << first + k;
                // A plain comparison inside EXPECT_TRUE keeps a failure from printing two messages
                // of up to some 69,000 bytes each.
                EXPECT_TRUE(s.held->bytes == held_test_message(first + k)) << "message " << first + k << ", step "
                                                                           << step;
            }
            const Fetch& last = got.back();
            ASSERT_EQ(last.sections.size(), 2u);
            EXPECT_EQ(last.sections[0].data, "quoted");
            EXPECT_FALSE(last.sections[0].held);
            EXPECT_FALSE(last.sections[1].data);
            // A NIL section leaves both empty, so neither member may be read without a check.
            EXPECT_FALSE(last.sections[1].held);
        }
    }
}

TEST(ImapParser, BuffersLetGoAreReusedWhileTheOnesStillHeldKeepTheirBytes) {
    // Each round lets go of the views of its older half and keeps the
    // rest: reading goes on in the buffers let go, never in one a kept
    // view still points into.
    struct Case {
        // Size of the pieces read: 256 KiB, an odd size that cuts responses anywhere, and 1 MiB.
        size_t step;
        int count;
    };
    for (const Case c : {Case{size_t(1) << 18, 400}, Case{size_t(9001), 250}, Case{size_t(1) << 20, 600}}) {
        Parser parser;
        parser.hold_sections(true);
        // Lives across the rounds and holds the message's number beside its view, since that
        // number is enough to rebuild the expected bytes.
        std::vector<std::pair<int, HeldBytes>> kept;
        for (int round = 0; round < 4; ++round) {
            std::string stream;
            const int first = round * 1000 + 1;
            for (int i = first; i < first + c.count; ++i) {
                const std::string m = held_test_message(i);
                stream += fmt::format("* {0} FETCH (UID {0} BODY[] {{{1}}}\r\n{2})\r\n", i, m.size(), m);
            }
            std::vector<std::pair<int, HeldBytes>> got;
            for (size_t at = 0; at < stream.size(); at += c.step) {
                read_into(parser, std::string_view(stream).substr(at, c.step), c.step);
                while (true) {
                    auto next = parser.next();
                    ASSERT_TRUE(next.ok()) << next.error().full();
                    if (!*next) break;
                    auto* f = std::get_if<Fetch>(&**next);
                    // The stream holds nothing but fetches with one literal each, so a section
                    // that came back as a copy already fails here.
                    ASSERT_TRUE(f != nullptr && f->uid && f->sections.size() == 1 && f->sections[0].held);
                    // The view is moved out and its Fetch is gone after this pass; the view alone
                    // has to keep the buffer from being reused.
                    got.emplace_back(int(*f->uid), std::move(*f->sections[0].held));
                }
            }
            ASSERT_EQ(got.size(), size_t(c.count));
            // Checked after the whole round has been read, when the buffers of the dropped views
            // have had their chance to be written over.
            for (const auto& [uid, held] : kept)
                ASSERT_TRUE(held.bytes == held_test_message(uid)) << "message " << uid << " kept from an earlier round";
            for (const auto& [uid, held] : got)
                ASSERT_TRUE(held.bytes == held_test_message(uid)) << "message " << uid << ", step " << c.step;
            kept.clear();
            // With 400 messages the first 200 views die with got at the end of the round and the
            // last 200 live through the next one. Moving them leaves no second holder in got.
            kept.assign(std::make_move_iterator(got.begin() + c.count / 2), std::make_move_iterator(got.end()));
        }
    }
}

TEST(ImapParser, HeldViewSurvivesResetAndHoldingOffCopiesAgain) {
    Parser parser;
    parser.hold_sections(true);
    const std::string first = held_test_message(1);
    parser.feed(fmt::format("* 1 FETCH (BODY[] {{{}}}\r\n{})\r\n", first.size(), first));
    auto one = parser.next();
    ASSERT_TRUE(one.ok() && *one);
    // A copy of the view, not of the bytes: the last check reads through it what the parser's
    // buffer held before the reset.
    HeldBytes held = *std::get<Fetch>(**one).sections.at(0).held;
    // What comes after a reset goes elsewhere, not over the held bytes.
    parser.reset();
    // Turning holding off affects the sections read from now on; views handed out earlier stay as
    // they are.
    parser.hold_sections(false);
    const std::string second = held_test_message(2);
    parser.feed(fmt::format("* 2 FETCH (BODY[] {{{}}}\r\n{})\r\n", second.size(), second));
    auto two = parser.next();
    ASSERT_TRUE(two.ok() && *two);
    const BodySection& copied = std::get<Fetch>(**two).sections.at(0);
    EXPECT_FALSE(copied.held);
    // With holding off the bytes are in data again and belong to the section itself.
    EXPECT_EQ(copied.data, second);
    EXPECT_TRUE(held.bytes == first);
}

TEST(ImapParser, ManyResponsesInOneChunkAndResetDropsBufferedBytes) {
    Parser parser;
    // Three complete responses and the first six bytes of a fourth arrive in one piece.
    parser.feed("* 1 EXISTS\r\n* 2 EXISTS\r\nA1 OK done\r\n* 3 EX");
    std::vector<Response> got;
    // The loop ends on an error as well as on "not yet", so the count checked below also shows
    // that no error came early.
    while (auto next = parser.next()) {
        if (!*next) break;
        got.push_back(std::move(**next));
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], Response(Tagged{"A1", Status::Ok, std::nullopt, "done"}));
    // Only "* 3 EX" is left: the bytes of responses already returned no longer count.
    EXPECT_EQ(parser.buffered(), 6u);
    parser.reset();
    EXPECT_EQ(parser.buffered(), 0u);
    // Had the six bytes survived the reset, this would complete "* 3 EXISTS". Without them the
    // rest is a line of its own that fails, and reading resumes after its line end.
    parser.feed("ISTS\r\n* 4 EXISTS\r\n");
    auto first = parser.next();
    ASSERT_TRUE(first.ok() && *first);
    EXPECT_TRUE(std::holds_alternative<Malformed>(**first));  // "ISTS" is no response of its own
    auto second = parser.next();
    ASSERT_TRUE(second.ok() && *second);
    EXPECT_EQ(**second, Response(Exists{4}));
}

TEST(ImapParser, HelpersOnRecords) {
    Fetch f;
    // Written in other letter cases than the queries below, because flags are matched without
    // regard to case.
    f.flags = std::vector<std::string>{"\\SEEN", "$forwarded"};
    EXPECT_TRUE(f.has_flag("\\Seen"));
    EXPECT_TRUE(f.has_flag("$Forwarded"));
    EXPECT_FALSE(f.has_flag("\\Flagged"));
    // Near misses around the right answer: the .NOT form lists the fields left out and must be
    // passed over, the lower-case name must still match, and the last section begins at offset 10.
    f.sections = {{"HEADER.FIELDS.NOT (A)", std::nullopt, "x", false},
                  {"header.fields (A)", std::nullopt, "y", false},
                  {"", 10, "partial", false}};
    ASSERT_NE(f.header_fields(), nullptr);
    EXPECT_EQ(*f.header_fields()->data, "y");
    EXPECT_EQ(f.whole_message(), nullptr);  // a partial fetch is not the whole message
    // The message may also come as the older RFC822 item, and whole_message finds it there when no
    // complete BODY[] section exists.
    f.rfc822 = "whole";
    EXPECT_EQ(*f.whole_message(), "whole");

    // A code from the start of the line was cut from the text, so describe puts it back in
    // brackets. One found inside is still in the text and would appear twice.
    ResponseCode c = code("AUTHENTICATIONFAILED", "AUTHENTICATIONFAILED");
    EXPECT_EQ(describe(c, "Authentication failed."), "[AUTHENTICATIONFAILED] Authentication failed.");
    c.in_text = true;
    EXPECT_EQ(describe(c, "LOGIN [AUTHENTICATIONFAILED] x"), "LOGIN [AUTHENTICATIONFAILED] x");
    EXPECT_EQ(describe(std::nullopt, "plain"), "plain");
}

TEST(ImapParser, PersonalNamespacePrefix) {
    // An empty prefix and nullopt mean different things: NIL or "" says that mailboxes need no
    // prefix, nullopt that the text could not be read. The first personal entry decides, so
    // "Other/" and the shared "#shared." are not returned. Escapes inside the quoted prefix are
    // undone.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {R"((("" "/")) NIL NIL)", ""},
        {R"((("INBOX." ".")) NIL (("#shared." ".")))", "INBOX."},
        {R"((("INBOX." NIL)("Other/" "/")) NIL NIL)", "INBOX."},
        {R"(( ( "~\"quoted\"." "." ) ) NIL NIL)", "~\"quoted\"."},
        {"NIL NIL NIL", ""},
        {"nil", ""},
        {R"((("unterminated)", std::nullopt},
        {"INBOX.", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, prefix] : cases) EXPECT_EQ(personal_namespace_prefix(text), prefix) << text;
}

}  // namespace
}  // namespace lw::email::imap
