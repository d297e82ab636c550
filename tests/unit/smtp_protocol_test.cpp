// SMTP reply parsing, the DATA bytes and the address checks, fed bytes
// without a socket.
#include "email/smtp/session.hpp"

#include <gtest/gtest.h>

namespace lw::email::smtp {
namespace {

// Feeds lines until the assembler calls the reply complete.
Result<Reply> assemble(const std::vector<std::string>& lines) {
    ReplyAssembler reply;
    for (const auto& line : lines) {
        LW_TRY(bool last, reply.add(line));
        if (last) return std::move(reply).finish();
    }
    return Error("incomplete");
}

TEST(SmtpReply, Assembly) {
    struct Case {
        std::vector<std::string> lines;
        uint16_t code;       // 0: an error is expected
        std::string result;  // the reply text, or the error
    };
    const Case cases[] = {
        {{"250 OK\r\n"}, 250, "250 OK\r\n"},
        {{"250-first\r\n", "250 second\r\n"}, 250, "250-first\r\n250 second\r\n"},
        // The code is the first line's; the text is every line as received.
        {{"250-a\r\n", "251 b\n"}, 250, "250-a\r\n251 b\n"},
        {{"220\r\n"}, 220, "220\r\n"},
        {{"250-x\r\n", "250\n"}, 250, "250-x\r\n250\n"},
        // Three digits and CR LF: complete, but the code is not three digits.
        {{"25\r\n"}, 0, "invalid digit found in string"},
        {{"25\n"}, 0, "Invalid SMTP response"},
        {{"2x0 OK\r\n"}, 0, "invalid digit found in string"},
        {{"+25 OK\r\n"}, 0, "invalid digit found in string"},
        // The end of the stream reads as an empty line.
        {{""}, 0, "Invalid SMTP response"},
        {{"250-more\r\n", ""}, 0, "Invalid SMTP response"},
        {{"250 caf\xc3\xa9\r\n"}, 250, "250 caf\xc3\xa9\r\n"},
        {{"250 caf\xe9\r\n"}, 0, "stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        auto got = assemble(c.lines);
        SCOPED_TRACE(c.lines.front());
        if (c.code == 0) {
            ASSERT_FALSE(got.ok()) << got->text;
            EXPECT_EQ(got.error().message(), c.result);
        } else {
            ASSERT_TRUE(got.ok()) << got.error().full();
            EXPECT_EQ(got->code, c.code);
            EXPECT_EQ(got->text, c.result);
        }
    }
}

TEST(SmtpWireBody, LinesAndDots) {
    struct Case {
        std::string message;
        std::string wire;
    };
    const Case cases[] = {
        // Bare LF, no final line end and CR LF all give the same bytes.
        {"a\nb\n", "a\r\nb\r\n"},
        {"a\nb", "a\r\nb\r\n"},
        {"a\r\nb\r\n", "a\r\nb\r\n"},
        {".\n", "..\r\n"},
        {".hidden\nx.y\n", "..hidden\r\nx.y\r\n"},
        {"a\n..\n", "a\r\n...\r\n"},
        {"", "\r\n"},
        {"\n", "\r\n"},
        // Only one final line end is dropped: the empty line before it stays.
        {"a\n\n", "a\r\n\r\n"},
        // A bare CR is a line break like a bare LF: "<CR>.<CR><LF>" cannot end the data.
        {"a\r\r\nb", "a\r\n\r\nb\r\n"},
        {"a\rb\n", "a\r\nb\r\n"},
        {"a\r.\r\nb", "a\r\n..\r\nb\r\n"},
        {"a\r.\rb", "a\r\n..\r\nb\r\n"},
        {"a\n\rb\r", "a\r\n\r\nb\r\n"},
        {"last.", "last.\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(wire_body(c.message), c.wire) << testing::PrintToString(c.message);
    // What the server keeps, the dots taken off again, is `as_received`; it
    // goes over the wire as it is.
    for (const Case& c : cases) {
        std::string kept = as_received(c.message);
        EXPECT_EQ(wire_body(kept), c.wire) << testing::PrintToString(c.message);
        std::string unstuffed;
        for (size_t at = 0; at < c.wire.size();) {
            const size_t end = c.wire.find("\r\n", at) + 2;
            std::string_view line(c.wire.data() + at, end - at);
            if (line.starts_with('.')) line.remove_prefix(1);
            unstuffed += line;
            at = end;
        }
        EXPECT_EQ(kept, unstuffed) << testing::PrintToString(c.message);
    }
}

TEST(SmtpAddresses, ControlsSpacesCommasAndBracketsAreRefused) {
    struct Case {
        std::string sender;
        std::vector<std::string> recipients;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"me@example.org", {"you@example.org", "them@example.org"}, ""},
        {"me@example.org", {}, ""},
        {"me@example.org\r\nRCPT TO:<x@y>", {"you@example.org"}, "Sender address contains a control character"},
        {"me\x7f@example.org", {}, "Sender address contains a control character"},
        {"me@example.org", {"ok@example.org", "a\nb@c", "d\re@f"},
         "Recipient address contains a control character: \"a\\nb@c\""},
        {"me@example.org", {"t\tab\x01\"q\\@x"}, "Recipient address contains a control character: \"t\\tab\\u{1}\\\"q\\\\@x\""},
        // Characters that end the address inside "<...>" early.
        {"me@example.org>", {}, "Sender address contains a space, a comma or an angle bracket"},
        {"me @example.org", {}, "Sender address contains a space, a comma or an angle bracket"},
        {"me@example.org", {"ok@example.org", "a@b> NOTIFY=NEVER"},
         "Recipient address contains a space, a comma or an angle bracket: \"a@b> NOTIFY=NEVER\""},
        {"me@example.org", {"<a@b"}, "Recipient address contains a space, a comma or an angle bracket: \"<a@b\""},
        {"me@example.org", {"a@b,c@d"}, "Recipient address contains a space, a comma or an angle bracket: \"a@b,c@d\""},
    };
    for (const Case& c : cases) {
        auto got = check_addresses(c.sender, c.recipients);
        if (c.error.empty()) {
            EXPECT_TRUE(got.ok()) << got.error().full();
        } else {
            ASSERT_FALSE(got.ok()) << c.sender;
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

}  // namespace
}  // namespace lw::email::smtp
