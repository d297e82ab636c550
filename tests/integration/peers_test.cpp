// The test peers themselves: each comes up on its ports, speaks its protocol
// in plain text and over TLS with the test CA, and does what its fixture
// promises. Spoken to with raw lines, so a fault here is the peer's.
#include "email/tls.hpp"
#include "peers.hpp"

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <memory>
#include <optional>

namespace lw::test {
namespace {

using runtime::Task;
using namespace std::chrono_literals;

// Default wait for each step of a conversation: connecting, the TLS handshake, and each single
// read or send. The clock starts anew for each step, so a long dialogue may take far longer in
// all.
constexpr auto read_limit = 10s;
// 1 MiB (1048576 bytes). line() gives up once this much is buffered with no CRLF in it, and asio
// then reports "Element not found". The fake IMAP scenarios with endless or oversized output
// expect that text, so it is part of their contract. bytes() is not bound by this cap.
constexpr size_t line_cap = 1 << 20;

// One text conversation with a peer over TCP, switched to TLS on demand.
class Conversation {
public:
    // Takes ownership of a connected socket; nothing is read or sent here, so the peer's greeting
    // is still to come.
    explicit Conversation(email::TcpSocket socket) : plain_(std::move(socket)) {}

    // How long each read may wait (for peers that are silent on purpose).
    void set_limit(std::chrono::steady_clock::duration limit) { limit_ = limit; }

    // Connects and, for an implicit TLS port, finishes the handshake before the first read. The
    // conversation is moved out to the caller, which is fine after the handshake because the TLS
    // stream and its context live on the heap and keep their addresses.
    static Task<Result<Conversation>> open(uint16_t port, bool implicit_tls) {
        LW_CO_TRY(auto socket, co_await email::connect_tcp(peer_host, port, read_limit));
        Conversation c(std::move(socket));
        if (implicit_tls) LW_CO_TRY_VOID(co_await c.start_tls());
        co_return std::move(c);
    }

    // Moves the socket from plain_ into a TLS stream, after which on_stream picks TLS for all
    // traffic. Call it once at most, since plain_ is empty afterwards. For STARTTLS, first read
    // the peer's whole plain-text answer, or it would be taken for handshake data.
    Task<Result<void>> start_tls() {
        LW_CO_TRY(auto context, email::secure_tls());
        // The context goes to the heap before the stream is built on it, so that moving the
        // Conversation leaves the reference given to the stream valid.
        context_ = std::make_unique<asio::ssl::context>(std::move(context));
        tls_ = std::make_unique<email::TlsStream>(std::move(*plain_), *context_);
        plain_.reset();
        co_return co_await email::tls_handshake(*tls_, "localhost", read_limit);
    }

    // One line without its CRLF.
    Task<Result<std::string>> line() {
        // async_read_until returns the length up to and including the first CRLF, but may have
        // read further. The surplus stays in buffer_ for the next line() or bytes(). With "a
        // OK\r\nb" buffered, the length is 6: "a OK" is returned and "b" is kept.
        auto got = co_await on_stream([this](auto& s) -> Task<std::pair<std::error_code, size_t>> {
            auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buffer_, line_cap), "\r\n",
                                                        runtime::use_tuple);
            co_return std::pair{ec, n};
        });
        // Two layers of failure: an empty optional means the limit ran out, while a set error code
        // means the stream itself failed or closed. The fake IMAP tests compare this exact text to
        // tell silence from a closed connection.
        if (!got) co_return Error("No line from the peer in time");
        if (got->first) co_return Error(got->first.message());
        std::string text = buffer_.substr(0, got->second - 2);
        buffer_.erase(0, got->second);
        co_return text;
    }

    // Exactly `count` bytes (a literal).
    Task<Result<std::string>> bytes(size_t count) {
        // An earlier line() may have buffered part of the literal already. For a count of 10 with
        // 4 bytes buffered, only 6 are read; if all 10 are there, the stream isn't touched, as
        // waiting for more could then time out.
        size_t missing = count > buffer_.size() ? count - buffer_.size() : 0;
        if (missing > 0) {
            auto got = co_await on_stream([this, missing](auto& s) -> Task<std::pair<std::error_code, size_t>> {
                auto [ec, n] = co_await asio::async_read(s, asio::dynamic_buffer(buffer_), asio::transfer_exactly(missing),
                                                         runtime::use_tuple);
                co_return std::pair{ec, n};
            });
            if (!got) co_return Error("No data from the peer in time");
            if (got->first) co_return Error(got->first.message());
        }
        std::string text = buffer_.substr(0, count);
        // Only the literal is removed, so whatever follows it, such as the ")" that closes a FETCH
        // response, is left for the next line().
        buffer_.erase(0, count);
        co_return text;
    }

    Task<Result<void>> send(std::string text) {
        // Callers pass text without its line end. An empty text thus sends a bare CRLF, which is
        // how the tests answer an XOAUTH2 error challenge.
        text += "\r\n";
        // Capturing text by reference works because it is a parameter kept in this coroutine's
        // frame, which stays alive until the awaited write is over or timed out.
        auto got = co_await on_stream([&text](auto& s) -> Task<std::pair<std::error_code, size_t>> {
            auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), runtime::use_tuple);
            co_return std::pair{ec, n};
        });
        if (!got) co_return Error("Sending to the peer timed out");
        if (got->first) co_return Error(got->first.message());
        co_return Result<void>();
    }

    // Sends `command` with `tag` and returns every line up to and including
    // the tagged one.
    Task<Result<std::vector<std::string>>> imap(const std::string& tag, const std::string& command) {
        // Literals are not interpreted here: their content would be split into lines like the
        // rest. Tests that check message bodies therefore use send(), line() and bytes() instead.
        LW_CO_TRY_VOID(co_await send(tag + " " + command));
        std::vector<std::string> lines;
        while (true) {
            LW_CO_TRY(auto text, co_await line());
            lines.push_back(text);
            // The space after the tag keeps "a" from matching a longer word such as "abc". The
            // tagged line is stored before this check, so on success the list is never empty and
            // its back() is the command's result.
            if (text.rfind(tag + " ", 0) == 0) co_return lines;
        }
    }

    // Sends an SMTP command (or data, or nothing when empty and `send_it`
    // is false) and returns the whole reply, lines joined by "\n".
    Task<Result<std::string>> smtp(const std::string& command, bool send_it = true) {
        // With send_it false nothing is written, which is how the greeting is read. That differs
        // from smtp(""), which sends an empty line.
        if (send_it) LW_CO_TRY_VOID(co_await send(command));
        std::string reply;
        while (true) {
            LW_CO_TRY(auto text, co_await line());
            reply += reply.empty() ? text : "\n" + text;
            // In an SMTP reply a "-" after the three-digit code announces another line. "250-fake"
            // goes on and "250 PIPELINING" ends the reply, giving "250-fake\n250 PIPELINING". A
            // bare "250" has no fourth character and ends it as well; the size check also guards
            // the index.
            if (text.size() < 4 || text[3] != '-') co_return reply;
        }
    }

private:
    // Runs one operation on whichever stream is current, under the limit. The operation is a
    // generic lambda because the plain and TLS streams have different types. The result is empty
    // on timeout, otherwise the error code and byte count.
    template <typename F>
    auto on_stream(F f) -> Task<std::optional<std::pair<std::error_code, size_t>>> {
        // TLS is tested first: once tls_ is set, plain_ no longer holds a socket and must not be
        // dereferenced.
        if (tls_) co_return co_await runtime::with_timeout(f(*tls_), limit_);
        co_return co_await runtime::with_timeout(f(*plain_), limit_);
    }

    // Holds the socket until start_tls() moves it into tls_; from then on it is empty.
    std::optional<email::TcpSocket> plain_;
    // Declared before tls_ so that it is destroyed after the stream that was built on it.
    std::unique_ptr<asio::ssl::context> context_;
    std::unique_ptr<email::TlsStream> tls_;
    // Bytes received but not yet handed out. It is shared by line() and bytes(), which is what
    // lets a test switch between lines and literals without losing data.
    std::string buffer_;
    // Bounds each send as well as each read. Connecting and the TLS handshake keep to read_limit
    // whatever is set here.
    std::chrono::steady_clock::duration limit_ = read_limit;
};

// rfind with position 0 can only match at the very start, so it doesn't search the rest of the
// text. An empty prefix matches everything.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Packs three bytes into 24 bits and writes them as four 6-bit digits, with "=" for missing bytes.
// "M" (0x4D) gives 0x4D0000, whose top two digits are 19 and 16, so the result is "TQ==". Empty
// input gives an empty string.
std::string base64(const std::string& in) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        // The cast to unsigned char matters where char is signed: a byte of 0x80 or more would
        // otherwise become negative and spoil the other bits of v.
        uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < in.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? digits[v & 63] : '=';
    }
    return out;
}

std::string xoauth2(const std::string& user, const std::string& token) {
    // The literal is split after "\x01" because a hex escape takes all hex digits that follow it:
    // written in one piece, the "a" of "auth" would become part of the escape. A 0x01 byte ends
    // each field and one more ends the whole.
    return base64("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01");
}

// ---------------------------------------------------------------- Dovecot

class DovecotTest : public ::testing::Test {
protected:
    // Lives as long as the fixture, so it is in place before a test body starts its peer and goes
    // only after the body's peers and conversations are gone.
    UseTestCa ca_;
};

// How a conversation gets its encryption: not at all, by a command after a plain-text start, or by
// a handshake before the greeting.
enum class Security { plain, starttls, implicit };

TEST_F(DovecotTest, LogsInOverEveryTransport) {
    DovecotPeer dovecot;
    struct Case {
        const char* name;
        bool imap;
        Security security;
    };
    const Case cases[] = {
        {"imap", true, Security::plain},    {"imap starttls", true, Security::starttls},
        {"imaps", true, Security::implicit}, {"pop3", false, Security::plain},
        {"pop3 stls", false, Security::starttls}, {"pop3s", false, Security::implicit},
    };
    for (const Case& c : cases) {
        // STARTTLS and STLS begin on the plain-text port, so only implicit TLS needs a port of its
        // own.
        uint16_t port = c.security == Security::implicit ? (c.imap ? dovecot.imaps_port() : dovecot.pop3s_port())
                                                         : (c.imap ? dovecot.imap_port() : dovecot.pop3_port());
        // The lambda captures nothing and gets its data as arguments, because a coroutine keeps
        // its parameters in its own frame while captures stay in the lambda object.
        auto outcome = runtime::block_on([](Case c, uint16_t port) -> Task<Result<std::string>> {
            LW_CO_TRY(auto conv, co_await Conversation::open(port, c.security == Security::implicit));
            LW_CO_TRY(auto greeting, co_await conv.line());
            if (!starts_with(greeting, c.imap ? "* OK" : "+OK")) co_return Error("greeting: " + greeting);
            if (c.security == Security::starttls) {
                LW_CO_TRY_VOID(co_await conv.send(c.imap ? "s STARTTLS" : "STLS"));
                LW_CO_TRY(auto answer, co_await conv.line());
                if (!starts_with(answer, c.imap ? "s OK" : "+OK")) co_return Error("STARTTLS: " + answer);
                // Only after the positive answer has been read. The server sends no second
                // greeting after the upgrade, so the login follows directly; waiting for a line
                // here would run into the limit.
                LW_CO_TRY_VOID(co_await conv.start_tls());
            }
            if (c.imap) {
                LW_CO_TRY(auto lines, co_await conv.imap(
                    "a", "LOGIN " + DovecotPeer::user() + " " + DovecotPeer::password()));
                co_return lines.back();
            }
            // POP3 has no tags and answers each of these commands with one line, so line() is
            // enough. The reply to PASS is the outcome that gets compared.
            LW_CO_TRY_VOID(co_await conv.send("USER " + DovecotPeer::user()));
            LW_CO_TRY(auto user_ok, co_await conv.line());
            LW_CO_TRY_VOID(co_await conv.send("PASS " + DovecotPeer::password()));
            co_return co_await conv.line();
        }(c, port));
        // Tells a broken dialogue from a refused login: a refusal is still an ok outcome whose
        // text fails the next check. It must stop the test, as the value is read right after.
        ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().full();
        EXPECT_TRUE(starts_with(*outcome, c.imap ? "a OK" : "+OK")) << c.name << ": " << *outcome;
    }
}

TEST_F(DovecotTest, PasswordAndTokenAuthentication) {
    DovecotPeer dovecot;
    struct Case {
        const char* name;
        std::string command;
        bool continuation;  // the server asks for an answer first (XOAUTH2's error)
        const char* expected;
    };
    const Case cases[] = {
        {"password", "LOGIN alice alice-secret", false, "a OK"},
        {"wrong password", "LOGIN alice wrong", false, "a NO [AUTHENTICATIONFAILED]"},
        {"token", "AUTHENTICATE XOAUTH2 " + xoauth2(DovecotPeer::token_user(), DovecotPeer::token()), false, "a OK"},
        {"wrong token", "AUTHENTICATE XOAUTH2 " + xoauth2(DovecotPeer::token_user(), "ya29.wrong"), true,
         "a NO [AUTHENTICATIONFAILED]"},
    };
    for (const Case& c : cases) {
        auto outcome = runtime::block_on([](const Case& c, uint16_t port) -> Task<Result<std::string>> {
            LW_CO_TRY(auto conv, co_await Conversation::open(port, false));
            LW_CO_TRY(auto greeting, co_await conv.line());
            LW_CO_TRY_VOID(co_await conv.send("a " + c.command));
            // Takes just one line, so the tagged reply, or the "+ " challenge, must come first; an
            // untagged line ahead of it would fail the case.
            LW_CO_TRY(auto answer, co_await conv.line());
            // A rejected XOAUTH2 token isn't refused at once: the server sends the error as a "+ "
            // challenge, and the tagged NO comes only after the client has answered with an empty
            // line.
            if (c.continuation) {
                if (!starts_with(answer, "+ ")) co_return Error("expected a continuation, got " + answer);
                LW_CO_TRY_VOID(co_await conv.send(""));
                LW_CO_TRY(auto final_answer, co_await conv.line());
                answer = final_answer;
            }
            co_return answer;
        }(c, dovecot.imap_port()));
        ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().full();
        EXPECT_TRUE(starts_with(*outcome, c.expected)) << c.name << ": " << *outcome;
    }
}

TEST_F(DovecotTest, RestrictedInstanceHidesExtensions) {
    // The unrestricted run is the control: it shows that the server does list these extensions, so
    // their absence in the second run is due to the option.
    for (bool restricted : {false, true}) {
        DovecotPeer dovecot({.restricted = restricted});
        auto outcome = runtime::block_on([](uint16_t port) -> Task<Result<std::string>> {
            LW_CO_TRY(auto conv, co_await Conversation::open(port, false));
            LW_CO_TRY(auto greeting, co_await conv.line());
            LW_CO_TRY(auto login, co_await conv.imap("a", "LOGIN alice alice-secret"));
            // Asked after LOGIN, since a server may announce a different set of capabilities once
            // the user is known.
            LW_CO_TRY(auto caps, co_await conv.imap("b", "CAPABILITY"));
            // The added space lets the last capability be found too, as the search below wants a
            // space on both sides. Those spaces keep a name from matching inside a longer one.
            co_return caps.front() + " ";
        }(dovecot.imap_port()));
        ASSERT_TRUE(outcome.ok()) << outcome.error().full();
        ASSERT_TRUE(starts_with(*outcome, "* CAPABILITY ")) << *outcome;
        for (const char* extension : {"MOVE", "UIDPLUS", "CONDSTORE", "IDLE"}) {
            bool listed = outcome->find(std::string(" ") + extension + " ") != std::string::npos;
            EXPECT_EQ(listed, !restricted) << extension << " in " << *outcome;
        }
    }
}

// Messages delivered to the Maildir come out byte for byte, in delivery
// order, with the flags and dates asked for, also to a session in IDLE.
TEST_F(DovecotTest, DeliveredMessagesAreServedExactly) {
    DovecotPeer dovecot;
    auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));  // 14-Nov-2023 22:13:20 UTC
    std::vector<std::string> messages;
    // Number and length differ from message to message, so a swapped or cut message shows up. The
    // line with a leading dot must come through unchanged, since IMAP knows no dot-stuffing.
    for (int i = 0; i < 30; ++i)
        messages.push_back(fmt::format("Subject: message {}\r\n\r\nline {}\r\n.leading dot\r\n{}\r\n", i, i,
                                       std::string(1000 + i, 'x')));
    for (const auto& m : messages) dovecot.deliver(DovecotPeer::user(), m);
    dovecot.deliver(DovecotPeer::user(), "Subject: filed\n\nbare line ends\n",
                    {.mailbox = "Archive/2023", .seen = true, .internal_date = when});

    auto outcome = runtime::block_on([](DovecotPeer& dovecot, std::vector<std::string> messages) -> Task<Result<void>> {
        LW_CO_TRY(auto conv, co_await Conversation::open(dovecot.imap_port(), false));
        LW_CO_TRY(auto greeting, co_await conv.line());
        LW_CO_TRY(auto login, co_await conv.imap("a", "LOGIN alice alice-secret"));
        LW_CO_TRY(auto select, co_await conv.imap("b", "SELECT INBOX"));
        // Sent without imap(), because each body is a literal that has to be read by its byte
        // count, line breaks included.
        LW_CO_TRY_VOID(co_await conv.send("c UID FETCH 1:* (UID BODY.PEEK[])"));
        for (size_t i = 0; i < messages.size(); ++i) {
            LW_CO_TRY(auto head, co_await conv.line());
            // In a new mailbox sequence numbers and UIDs both start at 1 and run in delivery
            // order. In the format string "{{" and "}}" stand for single braces. Message 0 has
            // 1046 bytes, so its line is "* 1 FETCH (UID 1 BODY[] {1046}".
            auto expected = fmt::format("* {} FETCH (UID {} BODY[] {{{}}}", i + 1, i + 1, messages[i].size());
            if (head != expected) co_return Error(fmt::format("got {}, expected {}", head, expected));
            LW_CO_TRY(auto body, co_await conv.bytes(messages[i].size()));
            if (body != messages[i]) co_return Error(fmt::format("message {} differs: {}", i, body));
            // Takes the ")" left after the literal; without this the next round would read it as
            // the head of the following message.
            LW_CO_TRY(auto close, co_await conv.line());
        }
        LW_CO_TRY(auto done, co_await conv.line());
        if (!starts_with(done, "c OK")) co_return Error("fetch: " + done);

        LW_CO_TRY(auto filed, co_await conv.imap("d", "EXAMINE Archive/2023"));
        LW_CO_TRY_VOID(co_await conv.send("e FETCH 1 (FLAGS INTERNALDATE BODY.PEEK[])"));
        LW_CO_TRY(auto head, co_await conv.line());
        // Served with CRLF line ends; \Recent may come too.
        const std::string body = "Subject: filed\r\n\r\nbare line ends\r\n";
        if (!starts_with(head, "* 1 FETCH (FLAGS (\\Seen") ||
            head.find(fmt::format(R"(INTERNALDATE "14-Nov-2023 22:13:20 +0000" BODY[] {{{}}})", body.size())) ==
                std::string::npos)
            co_return Error("filed message: " + head);
        LW_CO_TRY(auto filed_body, co_await conv.bytes(body.size()));
        if (filed_body != body) co_return Error("filed message body: " + filed_body);
        // This line and the next take the closing ")" and the tagged reply to "e" off the stream
        // before the next command.
        LW_CO_TRY(auto filed_close, co_await conv.line());
        LW_CO_TRY(auto filed_done, co_await conv.line());

        // A delivery during IDLE is pushed to the session.
        LW_CO_TRY(auto inbox, co_await conv.imap("f", "SELECT INBOX"));
        LW_CO_TRY_VOID(co_await conv.send("g IDLE"));
        // Waits for the server's go-ahead before delivering, so the new message arrives within
        // IDLE and isn't already counted in the SELECT response.
        LW_CO_TRY(auto idling, co_await conv.line());
        dovecot.deliver(DovecotPeer::user(), "Subject: late\r\n\r\n\r\n");
        LW_CO_TRY(auto news, co_await conv.line());
        // The 30 messages from the start plus the late one make "* 31 EXISTS". The filed message
        // is in another mailbox and doesn't count.
        if (news != fmt::format("* {} EXISTS", messages.size() + 1)) co_return Error("IDLE: " + news);
        co_return Result<void>();
    }(dovecot, messages));
    ASSERT_TRUE(outcome.ok()) << outcome.error().full();
}

// ---------------------------------------------------------------- SMTP

class SmtpTest : public ::testing::Test {
protected:
    UseTestCa ca_;
};

// Sends one message and returns the reply to each step, "|"-separated.
Task<Result<std::string>> send_mail(Conversation& conv, const std::string& from, std::vector<std::string> to,
                                    const std::string& data) {
    // Collects only the three-digit codes. One sender and two recipients, all accepted, give
    // "250|250|250|354|250": MAIL, both RCPTs, DATA and the end of the message. A refusal doesn't
    // stop the sequence, so tests can see what the server says to the later steps.
    std::string replies;
    LW_CO_TRY(auto mail, co_await conv.smtp("MAIL FROM:<" + from + ">"));
    replies += mail.substr(0, 3);
    for (const auto& address : to) {
        LW_CO_TRY(auto rcpt, co_await conv.smtp("RCPT TO:<" + address + ">"));
        replies += "|" + rcpt.substr(0, 3);
    }
    LW_CO_TRY(auto go, co_await conv.smtp("DATA"));
    replies += "|" + go.substr(0, 3);
    // Without a 354 the server is still reading commands and would take each line of the message
    // for one.
    if (starts_with(go, "354")) {
        // send() adds the last CRLF, so the message ends with the CRLF, dot, CRLF that SMTP
        // requires. The data must be dot-stuffed already and should not end in a line break, or an
        // empty line would be stored at the end.
        LW_CO_TRY(auto done, co_await conv.smtp(data + "\r\n."));
        replies += "|" + done.substr(0, 3);
    }
    co_return replies;
}

TEST_F(SmtpTest, AcceptsMailOverEveryTransport) {
    SmtpPeer smtp;
    struct Case {
        const char* name;
        Security security;
        const char* tls;
    };
    const Case cases[] = {
        {"plain", Security::plain, "none"},
        {"starttls", Security::starttls, "starttls"},
        {"implicit", Security::implicit, "implicit"},
    };
    // Dot-stuffed on the wire; no final line end (the CRLF before the dot ends it).
    const std::string wire = "Subject: dots\r\n\r\n..leading dot\r\n..\r\nlast line";
    // What the server should keep: one dot is removed from each line that starts with one, so
    // "..leading dot" becomes ".leading dot" and ".." becomes ".". The last line gets its CRLF
    // from the end-of-data sequence.
    const std::string stored = "Subject: dots\r\n\r\n.leading dot\r\n.\r\nlast line\r\n";
    for (const Case& c : cases) {
        auto outcome = runtime::block_on([](Case c, uint16_t port, std::string wire) -> Task<Result<std::string>> {
            LW_CO_TRY(auto conv, co_await Conversation::open(port, c.security == Security::implicit));
            LW_CO_TRY(auto greeting, co_await conv.smtp("", false));
            if (!starts_with(greeting, "220 ")) co_return Error("greeting: " + greeting);
            LW_CO_TRY(auto ehlo, co_await conv.smtp("EHLO client.test"));
            if (c.security == Security::starttls) {
                if (ehlo.find("STARTTLS") == std::string::npos) co_return Error("no STARTTLS in " + ehlo);
                LW_CO_TRY(auto go, co_await conv.smtp("STARTTLS"));
                LW_CO_TRY_VOID(co_await conv.start_tls());
                // SMTP starts over after the TLS handshake, so the client has to introduce itself
                // again before AUTH.
                LW_CO_TRY(auto again, co_await conv.smtp("EHLO client.test"));
            }
            // The length is given because the text starts with a NUL, where a plain C string would
            // end. It counts 1 + 5 ("alice") + 1 + 12 ("alice-secret") = 19.
            LW_CO_TRY(auto auth, co_await conv.smtp("AUTH PLAIN " + base64(std::string("\0alice\0alice-secret", 19))));
            if (!starts_with(auth, "235 ")) co_return Error("AUTH: " + auth);
            // A named vector: g++ 12 cannot hold a braced list across co_await.
            std::vector<std::string> to = {"bob@example.test", "carol@example.test"};
            co_return co_await send_mail(conv, "alice@example.test", to, wire);
        }(c, c.security == Security::implicit ? smtp.smtps_port() : smtp.smtp_port(), wire));
        ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().full();
        EXPECT_EQ(*outcome, "250|250|250|354|250") << c.name;
    }
    auto messages = smtp.messages();
    // Each case leaves one message, in the order of the cases, so index i stands for the same case
    // in both lists below. Stopping on a different count keeps cases[i] in range.
    ASSERT_EQ(messages.size(), std::size(cases)) << smtp.log();
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].content, stored) << cases[i].name;
        EXPECT_EQ(messages[i].tls, cases[i].tls);
        EXPECT_EQ(messages[i].auth_user, "alice");
        EXPECT_EQ(messages[i].helo, "client.test");
        EXPECT_EQ(messages[i].mail_from, "alice@example.test");
        EXPECT_EQ(messages[i].rcpt_to, (std::vector<std::string>{"bob@example.test", "carol@example.test"}));
    }
}

TEST_F(SmtpTest, Authentication) {
    SmtpPeer smtp;
    struct Case {
        const char* name;
        std::string command;
        const char* expected;  // replies, "|"-separated; XOAUTH2's error challenge is answered empty
    };
    // The wrong password is shorter, so its explicit length is 1 + 5 + 1 + 4 = 11.
    const Case cases[] = {
        {"plain", "AUTH PLAIN " + base64(std::string("\0alice\0alice-secret", 19)), "235"},
        {"plain wrong", "AUTH PLAIN " + base64(std::string("\0alice\0nope", 11)), "535"},
        {"xoauth2", "AUTH XOAUTH2 " + xoauth2(SmtpPeer::token_user(), SmtpPeer::token()), "235"},
        {"xoauth2 wrong", "AUTH XOAUTH2 " + xoauth2(SmtpPeer::token_user(), "ya29.wrong"), "334|535"},
        // Real tokens run to kilobytes, far past the usual 512-byte command cap.
        {"xoauth2 long", "AUTH XOAUTH2 " + xoauth2(SmtpPeer::token_user(), std::string(3000, 'a')), "334|535"},
    };
    for (const Case& c : cases) {
        auto outcome = runtime::block_on([](const Case& c, uint16_t port) -> Task<Result<std::string>> {
            LW_CO_TRY(auto conv, co_await Conversation::open(port, true));
            LW_CO_TRY(auto greeting, co_await conv.smtp("", false));
            LW_CO_TRY(auto ehlo, co_await conv.smtp("EHLO client.test"));
            LW_CO_TRY(auto reply, co_await conv.smtp(c.command));
            std::string codes = reply.substr(0, 3);
            // As in IMAP, a rejected XOAUTH2 token first brings a challenge, here 334. The empty
            // line sent in return draws the final 535, which makes "334|535".
            if (starts_with(reply, "334 ")) {
                LW_CO_TRY(auto final_reply, co_await conv.smtp(""));
                codes += "|" + final_reply.substr(0, 3);
            }
            co_return codes;
        }(c, smtp.smtps_port()));
        ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().full();
        EXPECT_EQ(*outcome, c.expected) << c.name;
    }
}

// Refusals given at start and by a script replaced while the server runs.
TEST_F(SmtpTest, ScriptedRefusals) {
    // The rule for DATA applies once, so the order of the attempts below matters: the first
    // attempt to get a message through uses it up.
    SmtpPeer smtp({.refuse_mail_from = {"banned@example.test"},
                   .refuse_rcpt = {"nobody@example.test"},
                   .script = R"({"rules": [{"command": "DATA", "reply": "451 4.3.0 Later", "times": 1}]})"});
    const std::string message = "Subject: x\r\n\r\nbody";
    // Returns the reply codes or, if the dialogue broke, the error text, so that a failed
    // comparison shows what went wrong. Each call opens a new connection.
    auto attempt = [&](const std::string& from, std::vector<std::string> to) {
        auto outcome = runtime::block_on([](uint16_t port, std::string from, std::vector<std::string> to,
                                            std::string data) -> Task<Result<std::string>> {
            LW_CO_TRY(auto conv, co_await Conversation::open(port, false));
            LW_CO_TRY(auto greeting, co_await conv.smtp("", false));
            LW_CO_TRY(auto ehlo, co_await conv.smtp("EHLO client.test"));
            co_return co_await send_mail(conv, from, to, data);
        }(smtp.smtp_port(), from, to, message));
        return outcome.ok() ? *outcome : outcome.error().full();
    };
    // With the sender refused there is no transaction, so RCPT and DATA are both out of sequence
    // (503). No message text is sent, and the one-time DATA rule stays unused.
    EXPECT_EQ(attempt("banned@example.test", {"bob@example.test"}), "553|503|503");
    // One refused recipient doesn't spoil the other: DATA still gets its 354. The scripted 451
    // takes the place of the reply after the message text, and the message must not be recorded.
    EXPECT_EQ(attempt("alice@example.test", {"nobody@example.test", "bob@example.test"}), "250|550|250|354|451");
    EXPECT_TRUE(smtp.messages().empty());
    // The same mail goes through now, as the rule has been used up.
    EXPECT_EQ(attempt("alice@example.test", {"bob@example.test"}), "250|250|354|250");

    smtp.set_script(R"({"rules": [{"command": "RCPT", "reply": "452-4.2.2 Mailbox full\r\n452 4.2.2 Try later"}]})");
    auto multi_line = runtime::block_on([](uint16_t port) -> Task<Result<std::string>> {
        LW_CO_TRY(auto conv, co_await Conversation::open(port, false));
        LW_CO_TRY(auto greeting, co_await conv.smtp("", false));
        LW_CO_TRY(auto ehlo, co_await conv.smtp("EHLO client.test"));
        LW_CO_TRY(auto mail, co_await conv.smtp("MAIL FROM:<alice@example.test>"));
        co_return co_await conv.smtp("RCPT TO:<bob@example.test>");
    }(smtp.smtp_port()));
    ASSERT_TRUE(multi_line.ok()) << multi_line.error().full();
    // smtp() joins the lines with "\n", so the CRLF inside the scripted reply shows up as a single
    // newline.
    EXPECT_EQ(*multi_line, "452-4.2.2 Mailbox full\n452 4.2.2 Try later");

    auto messages = smtp.messages();
    // Only the third attempt was accepted; the conversation with the scripted RCPT reply ended
    // before DATA.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].content, message + "\r\n");
    EXPECT_EQ(messages[0].auth_user, "");
}

// ---------------------------------------------------------------- fake IMAP

// What a raw client saw: every line, and the error that ended it, if any.
struct Transcript {
    // Holds complete lines only, since line() returns nothing for a line cut off by an error.
    // Message bodies are in here too, split into lines like everything else.
    std::vector<std::string> lines;
    std::string error;

    // Counts the opening lines of FETCH responses; body lines and the closing ")" lack the "* "
    // start or the FETCH part and aren't counted.
    size_t fetches() const {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return starts_with(l, "* ") && l.find(" FETCH (") != std::string::npos;
        });
    }
};

// Greets, then sends each command with tags a, b, c... and reads up to its
// tagged reply; stops at the first error.
Transcript converse(uint16_t port, bool tls, std::vector<std::string> commands,
                    std::chrono::steady_clock::duration limit = 2s) {
    return runtime::block_on([](uint16_t port, bool tls, std::vector<std::string> commands,
                                std::chrono::steady_clock::duration limit) -> Task<Transcript> {
        Transcript t;
        auto opened = co_await Conversation::open(port, tls);
        if (!opened.ok()) {
            t.error = opened.error().full();
            co_return t;
        }
        // Moved out of the Result before read_until refers to it, because the reads work on this
        // very object.
        Conversation conv = std::move(*opened);
        conv.set_limit(limit);
        // This lambda captures by reference and is a coroutine, so it has to outlive each call. As
        // a named local it stays in the enclosing frame until every awaited call is done.
        auto read_until = [&](const std::string& prefix) -> Task<bool> {
            while (true) {
                auto got = co_await conv.line();
                if (!got.ok()) {
                    t.error = got.error().full();
                    co_return false;
                }
                // Stored before the prefix is tested, so that lines.back() is the awaited reply on
                // success and the last complete line on failure.
                t.lines.push_back(*got);
                if (starts_with(*got, prefix)) co_return true;
            }
        };
        if (!co_await read_until("* OK")) co_return t;
        // Counts up by one for each command, so the first command is "a", the second "b" and so
        // on; the expected last lines in the tests rely on it. The letters last for 26 commands.
        char tag = 'a';
        for (const auto& command : commands) {
            std::string prefix = std::string(1, tag++) + " ";
            if (auto sent = co_await conv.send(prefix + command); !sent.ok()) {
                t.error = sent.error().full();
                co_return t;
            }
            if (!co_await read_until(prefix)) co_return t;
        }
        co_return t;
    }(port, tls, std::move(commands), limit));
}

class FakeImapTest : public ::testing::Test {
protected:
    UseTestCa ca_;
};

TEST_F(FakeImapTest, Scenarios) {
    // Uses up the tags "a" and "b", so the first command added by with() gets "c". In the first
    // case LOGOUT is the fifth command, hence "e OK".
    const std::vector<std::string> login = {"LOGIN alice alice-secret", "SELECT INBOX"};
    auto with = [&](std::vector<std::string> more) {
        auto all = login;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    struct Case {
        std::string scenario;
        std::vector<std::string> commands;
        size_t fetches;          // FETCH responses seen
        std::string last;        // start of the last line seen
        std::string error;       // part of the error that ended the talk ("" = none)
    };
    const std::string eof = "End of file";
    const std::string silence = "No line from the peer in time";
    // The last line shows how far the server got. "silent:SELECT" ends with "a OK" because SELECT
    // is never answered, and "truncate-search:5" ends with "b OK" because the cut search line
    // never became complete. "fail-message:4" yields nine of the ten messages and then a tagged
    // NO, so the connection itself stays intact.
    const Case cases[] = {
        {"", with({"UID SEARCH ALL", "UID FETCH 1:* (UID FLAGS BODY.PEEK[])", "LOGOUT"}), 10, "e OK", ""},
        {"silent-greeting", {}, 0, "", silence},
        {"endless-greeting", {}, 0, "", "Element not found"},  // the line cap was hit
        {"silent:SELECT", login, 0, "a OK", silence},
        {"endless:NOOP", with({"NOOP"}), 0, "b OK", "Element not found"},
        {"bye:SELECT", login, 0, "* BYE", eof},
        {"drop-after:3", with({"UID FETCH 1:* (UID BODY.PEEK[])"}), 3, ")", eof},
        {"fail-message:4", with({"UID FETCH 1:* (UID)"}), 9, "c NO [SERVERBUG]", ""},
        {"truncate-search:5", with({"UID SEARCH ALL"}), 0, "b OK", eof},
        {"oversized-literal:1000000000000", with({"UID FETCH 1 (UID BODY.PEEK[])"}), 1,
         "* 1 FETCH (UID 1 BODY[] {1000000000000}", "Element not found"},
        {"malformed:literal", with({"UID FETCH 1 (BODY.PEEK[])"}), 1, "c OK", ""},
        {"malformed:paren", with({"UID FETCH 1 (BODY.PEEK[])"}), 1, "c OK", ""},
        {"malformed:garbage", with({"UID FETCH 1 (BODY.PEEK[])"}), 1, "c OK", ""},
        {"malformed:tag", with({"UID FETCH 1 (BODY.PEEK[])"}), 0, "c OK", ""},
    };
    for (const Case& c : cases) {
        FakeImapOptions options;
        if (!c.scenario.empty()) options.scenarios = {c.scenario};
        // A new server for each case, so no fault carries over to the next one.
        FakeImapPeer fake(options);
        Transcript t = converse(fake.imap_port(), false, c.commands);
        std::string seen = fmt::format("{}: {} | error: {}", c.scenario, fmt::join(t.lines, " | "), t.error);
        EXPECT_EQ(t.fetches(), c.fetches) << seen;
        // An empty expectation needs its own branch: searching for "" succeeds in any text, so an
        // unexpected error would pass unnoticed.
        if (c.error.empty())
            EXPECT_EQ(t.error, "") << seen;
        else
            EXPECT_NE(t.error.find(c.error), std::string::npos) << seen;
        // An empty value means the last line isn't checked, as for the greeting faults, where
        // there may be no line at all. The assertion before back() is needed because back() on an
        // empty vector is undefined.
        if (!c.last.empty()) {
            ASSERT_FALSE(t.lines.empty()) << seen;
            EXPECT_TRUE(starts_with(t.lines.back(), c.last)) << seen;
        }
    }
}

// The healthy path serves the bytes message() promises, also over TLS,
// and records what the client sent.
TEST_F(FakeImapTest, ServesItsMessagesAndRecordsCommands) {
    FakeImapPeer fake({.messages = 3});
    auto outcome = runtime::block_on([](FakeImapPeer& fake) -> Task<Result<void>> {
        LW_CO_TRY(auto conv, co_await Conversation::open(fake.imaps_port(), true));
        LW_CO_TRY(auto greeting, co_await conv.line());
        LW_CO_TRY(auto login, co_await conv.imap("a", "LOGIN alice alice-secret"));
        LW_CO_TRY(auto select, co_await conv.imap("b", "SELECT INBOX"));
        LW_CO_TRY_VOID(co_await conv.send("c UID FETCH 2 (UID RFC822.SIZE BODY.PEEK[])"));
        std::string expected = fake.message(2);
        LW_CO_TRY(auto head, co_await conv.line());
        // The same size is used twice: RFC822.SIZE and the literal's length must both equal the
        // size of message(2).
        if (head != fmt::format("* 2 FETCH (UID 2 RFC822.SIZE {0} BODY[] {{{0}}}", expected.size()))
            co_return Error("head: " + head);
        LW_CO_TRY(auto body, co_await conv.bytes(expected.size()));
        if (body != expected) co_return Error("body: " + body);
        co_return Result<void>();
    }(fake));
    ASSERT_TRUE(outcome.ok()) << outcome.error().full();
    // The exact list also proves that nothing else was recorded. The conversation ends without
    // LOGOUT, so none appears.
    EXPECT_EQ(fake.commands(), (std::vector<std::string>{"1 a LOGIN alice alice-secret", "1 b SELECT INBOX",
                                                         "1 c UID FETCH 2 (UID RFC822.SIZE BODY.PEEK[])"}));
}

// Script rules: a fault limited to the first try, and another protocol's
// dialogue with "line" rules.
TEST_F(FakeImapTest, ScriptRules) {
    // The server replaces {tag} with the client's own tag, so the reply to the first LOGIN reads
    // "a NO ...". The limit of one use is counted across connections: the second client connects
    // anew and gets the normal answer.
    FakeImapPeer fake({.script = R"({"rules": [
        {"command": "LOGIN", "reply": ["{tag} NO [UNAVAILABLE] Try later"], "times": 1}]})"});
    auto first = converse(fake.imap_port(), false, {"LOGIN alice alice-secret"});
    auto second = converse(fake.imap_port(), false, {"LOGIN alice alice-secret"});
    ASSERT_FALSE(first.lines.empty());
    ASSERT_FALSE(second.lines.empty());
    EXPECT_EQ(first.lines.back(), "a NO [UNAVAILABLE] Try later");
    EXPECT_EQ(second.lines.back(), "a OK Login completed.");

    // Replaces the script in the running server, greeting included. The "line" patterns are
    // matched against the raw line, so a client that sends no IMAP tags can be answered too.
    fake.set_script(R"({"greeting": "220 fake ESMTP", "rules": [
        {"line": "^EHLO ", "reply": ["250-fake", "250 PIPELINING"]},
        {"line": "^MAIL FROM:", "action": "silent"}]})");
    auto smtp = runtime::block_on([](uint16_t port) -> Task<Result<std::string>> {
        LW_CO_TRY(auto conv, co_await Conversation::open(port, false));
        // The silent MAIL FROM always uses up the whole limit, so a short one keeps the test
        // quick.
        conv.set_limit(1s);
        LW_CO_TRY(auto greeting, co_await conv.smtp("", false));
        LW_CO_TRY(auto ehlo, co_await conv.smtp("EHLO client.test"));
        // Kept as a Result instead of passed on with LW_CO_TRY, because the timeout is the
        // expected outcome here and its text becomes the last part of the compared string.
        auto mail = co_await conv.smtp("MAIL FROM:<alice@example.test>");
        co_return greeting + "|" + ehlo + "|" + (mail.ok() ? *mail : mail.error().full());
    }(fake.imap_port()));
    ASSERT_TRUE(smtp.ok()) << smtp.error().full();
    EXPECT_EQ(*smtp, "220 fake ESMTP|250-fake\n250 PIPELINING|No line from the peer in time");
}

}  // namespace
}  // namespace lw::test
