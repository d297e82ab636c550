// Command arguments (quoting, literals, refusals) and modified UTF-7 names.
#include "email/imap/command.hpp"
#include "email/imap/utf7.hpp"

#include <gtest/gtest.h>

namespace lw::email::imap {
namespace {

// The command as it would go on the wire with non-synchronising literals.
std::string wire(const Command& c) {
    std::string out;
    for (const Command::Piece& p : c.pieces()) {
        out += p.text;
        // size() counts octets, as an IMAP literal length must, so "j\xc3\xb6" is announced as
        // {3+}. The literal's bytes come after the text of their own piece.
        if (p.literal) out += "{" + std::to_string(p.literal->size()) + "+}\r\n" + std::string(*p.literal);
    }
    return out;
}

TEST(ImapCommand, Quoting) {
    struct Case {
        std::string value;
        // An empty marker can't clash with a real result, since even the empty string quotes to
        // two quote characters.
        std::string quoted;  // empty: refused
    };
    const Case cases[] = {
        {"INBOX", "\"INBOX\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"with space", "\"with space\""},
        {"a\rb", ""},
        {"a\nb", ""},
        {std::string("a\0b", 3), ""},
    };
    for (const Case& c : cases) {
        auto got = quote(c.value);
        if (c.quoted.empty()) {
            EXPECT_FALSE(got.ok()) << c.value;
        } else {
            // Must stop the test on failure, because the next line dereferences the result.
            ASSERT_TRUE(got.ok()) << c.value;
            EXPECT_EQ(*got, c.quoted);
        }
    }
}

TEST(ImapCommand, ArgumentsAreQuotedOrLiteralsAndLineBreaksRefused) {
    struct Case {
        const char* label;
        Command command;
        std::string wire;  // empty: refused
    };
    std::vector<Case> cases;
    cases.push_back({"login", std::move(Command("LOGIN").string("joe").string("p\"w\\d")), "LOGIN \"joe\" \"p\\\"w\\\\d\""});
    // Only the argument with 8-bit bytes becomes a literal; "pw" stays quoted, and the space
    // before it belongs to the text after the literal.
    cases.push_back({"8-bit goes as a literal", std::move(Command("LOGIN").string("j\xc3\xb6").string("pw")),
                     "LOGIN {3+}\r\nj\xc3\xb6 \"pw\""});
    // On the wire the CRLF would end LOGIN and start a second command, so string() refuses it
    // instead of falling back to a literal.
    cases.push_back({"password with CRLF", std::move(Command("LOGIN").string("joe").string("x\r\nA2 DELETE INBOX")), ""});
    cases.push_back({"fetch", std::move(Command("UID FETCH").sequence_set("1:*,5,7:9").raw("(UID FLAGS)")),
                     "UID FETCH 1:*,5,7:9 (UID FLAGS)"});
    // A sequence set is written unquoted, so anything outside its grammar would run into the rest
    // of the command.
    cases.push_back({"bad sequence set", std::move(Command("UID FETCH").sequence_set("1 (BODY[])").raw("(UID)")), ""});
    cases.push_back({"empty sequence set", std::move(Command("UID STORE").sequence_set("").raw("+FLAGS ()")), ""});
    cases.push_back({"dangling comma", std::move(Command("UID STORE").sequence_set("1,").raw("+FLAGS ()")), ""});
    cases.push_back({"raw with LF", std::move(Command("UID SEARCH").raw("ALL\nA2 LOGOUT")), ""});
    // literal() accepts the line breaks that string() and raw() refuse, as the announced length
    // covers them: 10 + 4 + 2 + 2 = 18 octets.
    cases.push_back({"append", std::move(Command("APPEND").string("Sent").raw("(\\Seen)").literal("Subject: x\r\n\r\nhi\r\n")),
                     "APPEND \"Sent\" (\\Seen) {18+}\r\nSubject: x\r\n\r\nhi\r\n"});
    // The explicit length keeps the NUL and the "b"; built from a plain C string, the value would
    // end at "a".
    cases.push_back({"append with NUL", std::move(Command("APPEND").string("Sent").literal(std::string("a\0b", 3))), ""});
    for (const Case& c : cases) {
        if (c.wire.empty()) {
            EXPECT_TRUE(c.command.refused()) << c.label;
        } else {
            // The streamed message is evaluated only when the expectation fails, which is when
            // refused() holds an error to dereference.
            EXPECT_FALSE(c.command.refused()) << c.label << ": " << c.command.refused()->message();
            EXPECT_EQ(wire(c.command), c.wire) << c.label;
        }
    }
}

TEST(ImapCommand, SequenceSets) {
    for (const char* good : {"1", "*", "1:*", "3,9,12", "1:5,7,10:*", "4294967295"}) EXPECT_TRUE(is_sequence_set(good)) << good;
    for (const char* bad : {"", ",", "1,", ":5", "1::2", "1:2:3", "a", "1 2", "-1", "12345678901"})
        EXPECT_FALSE(is_sequence_set(bad)) << bad;
}

TEST(ImapCommand, MessagesASetNames) {
    // Counts add up over the commas, so "3,5,7:9" gives 1 + 1 + 3 = 5, and a range counts the same
    // in either direction. Any "*" yields UINT64_MAX, and a malformed set yields 0.
    const std::pair<const char*, uint64_t> cases[] = {
        {"7", 1},         {"1:500", 500},        {"500:1", 500}, {"3,5,7:9", 5},
        {"11:*", UINT64_MAX}, {"1,*", UINT64_MAX}, {"1:4294967295", 4294967295u}, {"x", 0},
    };
    for (const auto& [set, named] : cases) EXPECT_EQ(messages_named(set), named) << set;
}

TEST(ImapMailboxNames, ModifiedUtf7BothWays) {
    struct Case {
        std::string utf8;
        std::string wire;
    };
    // Shifted runs are base64 of big-endian UTF-16, with "," in place of "/" and no padding:
    // U+00FC is 000000 001111 1100, filled up with 00, hence "APw".
    const Case cases[] = {
        {"INBOX", "INBOX"},
        {"Tom & Jerry", "Tom &- Jerry"},
        {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"Entw\xc3\xbc" "rfe", "Entw&APw-rfe"},
        {"Gel\xc3\xb6scht", "Gel&APY-scht"},
        {"\xf0\x9f\x93\xa7 Mail", "&2D3c5w- Mail"},  // outside the BMP: a surrogate pair
        {"a\tb", "a&AAk-b"},
    };
    for (const Case& c : cases) {
        auto encoded = encode_mailbox_name(c.utf8);
        ASSERT_TRUE(encoded.ok()) << c.utf8;
        EXPECT_EQ(*encoded, c.wire);
        // Decodes the table's wire form, not the encoder's output, so matching mistakes in both
        // directions can't cancel out.
        auto decoded = decode_mailbox_name(c.wire);
        ASSERT_TRUE(decoded.ok()) << c.wire << ": " << decoded.error().message();
        EXPECT_EQ(*decoded, c.utf8);
    }
    // Covers missing "-" terminators, a character outside the alphabet, lone surrogates ("2D0" is
    // D83D, "3Ck" is DC29), nonzero leftover bits ("AGF" is 0061 plus 01) and raw 8-bit bytes.
    for (const char* bad : {"&", "&U,BTFw", "&Jjo!-", "&2D0-", "&3Ck-", "&AGE", "&AGF-", "a\xc3\xa9"})
        EXPECT_FALSE(decode_mailbox_name(bad).ok()) << bad;
    EXPECT_FALSE(encode_mailbox_name("\xff").ok());
    EXPECT_FALSE(encode_mailbox_name("\xed\xa0\x80").ok());  // an encoded surrogate is not UTF-8
}

}  // namespace
}  // namespace lw::email::imap
