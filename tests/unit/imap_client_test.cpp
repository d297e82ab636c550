// The IMAP client session against a small scripted server in the test
// process: what goes on the wire, how answers become results, and how the
// session ends on faults.
#include "email/imap/client.hpp"
#include "email/imap/session.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

namespace lw::email::imap {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

// The server's side of one connection.
class Peer {
public:
    explicit Peer(TcpSocket socket) : socket_(std::move(socket)) {}

    // One line from the client, without its CRLF; empty when the client hung up.
    Task<std::string> line() {
        // One read may take in more than a line. n counts up to and including the CRLF, so "A0001
        // NOOP\r\n" gives n = 12 and a result of 10 characters; whatever came after it stays in
        // buffer_ for the next line() or bytes().
        auto [ec, n] = co_await asio::async_read_until(socket_, asio::dynamic_buffer(buffer_), "\r\n", runtime::use_tuple);
        // A hang-up in the middle of a line gives an empty string too, so the result alone does
        // not tell it from a blank line. Only a complete line gets as far as record().
        if (ec) co_return std::string();
        std::string out = buffer_.substr(0, n - 2);
        buffer_.erase(0, n);
        record(out);
        co_return out;
    }
    // Uses up what line() has read ahead before asking the socket for the rest: with 5 bytes
    // buffered and 20 wanted, 15 are read. The result is shorter than count when the client hangs
    // up first. What is taken here does not show up in lines().
    Task<std::string> bytes(size_t count) {
        if (buffer_.size() < count) {
            std::string more(count - buffer_.size(), '\0');
            auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(more), runtime::use_tuple);
            // After a hang-up n is smaller than the size of `more`, whose tail is still zero
            // filler. Appending just n bytes keeps that filler out of the message.
            buffer_.append(more, 0, n);
        }
        std::string out = buffer_.substr(0, count);
        buffer_.erase(0, std::min(count, buffer_.size()));
        co_return out;
    }
    // False once the client has hung up.
    Task<bool> send(std::string text) {
        // The text is a by-value parameter and so lives in the coroutine frame, which keeps the
        // asio buffer valid until the write has finished.
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(text), runtime::use_tuple);
        co_return !ec;
    }
    // `unit` again and again, one every `every`, until the client hangs up
    // or `times` were sent.
    Task<void> drip(std::string unit, std::chrono::milliseconds every, size_t times = SIZE_MAX) {
        // With the default count it is a failed send that ends the loop, so the script goes on
        // only after the client has hung up. An interval of zero skips the sleep and sends the
        // units back to back.
        for (size_t i = 0; i < times; ++i) {
            if (!co_await send(unit)) co_return;
            if (every.count() > 0) co_await runtime::sleep(every);
        }
    }
    // Reads a command line and returns its tag.
    Task<std::string> command(std::string_view expected_rest) {
        // The expected text is a view and must outlive this wait. A temporary built inside the
        // caller's co_await expression does, as it lives until that whole expression is finished.
        std::string got = co_await line();
        size_t space = got.find(' ');
        std::string tag = got.substr(0, space);
        // A mismatch is noted and the script still answers, so the client is not left waiting for
        // a reply. ASSERT_EQ cannot be used here, because its plain return is not allowed in a
        // coroutine. A line without a space counts as having an empty rest and is returned whole
        // as the tag.
        EXPECT_EQ(space == std::string::npos ? std::string() : got.substr(space + 1), expected_rest);
        co_return tag;
    }
    void close() {
        std::error_code ignored;
        socket_.close(ignored);
    }
    std::vector<std::string> lines() {
        // The script's coroutine adds lines while the test body may ask for them, so both sides
        // take the mutex. The caller gets a copy and needs no lock to look through it.
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void record(const std::string& l) {
        std::lock_guard lock(mutex_);
        lines_.push_back(l);
    }
    TcpSocket socket_;
    // Bytes received but not yet handed out. line() and bytes() both draw from the front of it,
    // which lets a script switch between lines and literals without losing anything.
    std::string buffer_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

using Script = std::function<Task<void>(std::shared_ptr<Peer>)>;

// A test calls serve() with the server's half of the talk, runs the client's half under block_on
// with the options it got back, and checks the result at the end. Expectations inside the scripts
// count for the same test.
class ImapClientTest : public ::testing::Test {
protected:
    // Starts a server on loopback that runs `script` on its first connection.
    Options serve(Script script) {
        // Port 0 lets the system pick a free port, so tests do not collide. The constructor
        // already binds and listens, so a client can connect even before the coroutine below has
        // reached its accept.
        auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
            runtime::io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // What the coroutine needs is passed as parameters, not captured: the lambda is a
        // temporary that is gone when this statement ends, while its parameters are kept in the
        // coroutine frame for as long as the server runs.
        runtime::spawn([](auto acceptor, Script script, std::shared_ptr<std::shared_ptr<Peer>> slot) -> Task<void> {
            auto [ec, socket] = co_await acceptor->async_accept(runtime::use_tuple);
            // A failed accept leaves the slot null, and the script does not run.
            if (ec) co_return;
            auto peer = std::make_shared<Peer>(std::move(socket));
            *slot = peer;
            // The script is a parameter of this coroutine and stays alive until it ends. Script
            // lambdas are coroutines that read their captures after each wait, so they depend on
            // that.
            co_await script(peer);
            // Keep the connection open a moment so the client reads everything.
            co_await runtime::sleep(100ms);
        }(acceptor, std::move(script), peer_));
        Options options;
        options.host = "127.0.0.1";
        // The real port is known only after binding; the endpoint passed in above said 0.
        options.port = acceptor->local_endpoint().port();
        // Without TLS the script sees and sends the protocol's bytes just as they go over the
        // wire.
        options.security = SecurityMode::None;
        options.connect_timeout = 5s;
        options.response_timeout = 5s;
        return options;
    }
    // Null until the server has accepted a connection, so ask for it only after the client has
    // connected.
    std::shared_ptr<Peer> peer() const { return *peer_; }

    // The outer pointer is a slot shared with the accepting coroutine, which fills it after
    // serve() has returned. Tests that serve several times put a new slot here each round; a
    // server still in its closing sleep then keeps its own slot and cannot disturb the next one.
    std::shared_ptr<std::shared_ptr<Peer>> peer_ = std::make_shared<std::shared_ptr<Peer>>();
};

// The capability list in the greeting spares the client a CAPABILITY command: scripts that open
// with this greeting expect the command under test as the very first line.
constexpr const char* kGreeting = "* OK [CAPABILITY IMAP4rev1 LITERAL+ IDLE] ready\r\n";

TEST_F(ImapClientTest, LoginReadsCapabilitiesAgainAndQuotesArguments) {
    auto options = serve([](std::shared_ptr<Peer> p) -> Task<void> {
        co_await p->send("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED STARTTLS] pre-auth caps\r\n");
        // Capabilities from the greeting are only a hint; LOGIN is not refused
        // on the strength of a greeting we then re-read.
        std::string tag = co_await p->command("CAPABILITY");
        // This list lacks the greeting's LOGINDISABLED. The client's check for it turns false only
        // if a new list replaces the old one and is not merged into it.
        co_await p->send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" + tag + " OK done\r\n");
        // The password has five characters, p"w\d. Inside a quoted string the quote and the
        // backslash each get a backslash in front, which makes p\"w\\d on the wire.
        tag = co_await p->command("LOGIN \"joe\" \"p\\\"w\\\\d\"");
        co_await p->send(tag + " OK logged in\r\n");  // no CAPABILITY code: the client must ask
        tag = co_await p->command("CAPABILITY");
        co_await p->send("* CAPABILITY IMAP4rev1 IDLE MOVE\r\n" + tag + " OK done\r\n");
    });
    auto result = runtime::block_on([](Options options) -> Task<Result<std::vector<std::string>>> {
        LW_CO_TRY(auto client, co_await Client::connect(options));
        LW_CO_TRY_VOID(co_await client.capability());
        EXPECT_FALSE(client.has_capability("LOGINDISABLED"));
        LW_CO_TRY_VOID(co_await client.login("joe", "p\"w\\d"));
        EXPECT_TRUE(client.authenticated());
        co_return client.capabilities();
    }(options));
    ASSERT_TRUE(result.ok()) << result.error().full();
    // Exactly the third list: AUTH=PLAIN, which was in the answer before the login, must be gone
    // as well.
    EXPECT_EQ(*result, (std::vector<std::string>{"IMAP4rev1", "IDLE", "MOVE"}));
}

TEST_F(ImapClientTest, RefusedLoginKeepsTheResponseCode) {
    auto options = serve([](std::shared_ptr<Peer> p) -> Task<void> {
        co_await p->send(kGreeting);
        std::string tag = co_await p->command("LOGIN \"joe\" \"wrong\"");
        co_await p->send(tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
        // The same connection has to carry another command after the NO; this is what shows that
        // the session is still in step with the server.
        tag = co_await p->command("NOOP");
        co_await p->send(tag + " OK still here\r\n");
    });
    auto result = runtime::block_on([](Options options) -> Task<Result<std::string>> {
        LW_CO_TRY(auto client, co_await Client::connect(options));
        auto login = co_await client.login("joe", "wrong");
        EXPECT_FALSE(login.ok());
        EXPECT_FALSE(client.broken());  // a refusal leaves the connection usable
        LW_CO_TRY_VOID(co_await client.noop());
        // Hands the refusal's text out of the coroutine as a successful result. An error of the
        // connection itself would instead make the result fail, so the two cannot be mixed up.
        co_return login.ok() ? std::string() : login.error().full();
    }(options));
    ASSERT_TRUE(result.ok()) << result.error().full();
    EXPECT_EQ(*result, "IMAP LOGIN refused: [AUTHENTICATIONFAILED] Authentication failed.");
}

TEST_F(ImapClientTest, ArgumentsWithLineBreaksAreRefusedBeforeSending) {
    auto options = serve([](std::shared_ptr<Peer> p) -> Task<void> {
        co_await p->send(kGreeting);
        std::string tag = co_await p->command("NOOP");
        co_await p->send(tag + " OK\r\n");
    });
    auto result = runtime::block_on([](Options options) -> Task<Result<void>> {
        LW_CO_TRY(auto client, co_await Client::connect(options));
        const std::string a = "a", one = "1", sent = "Sent", x = "x";
        // Three ways to break a command line: a CRLF that would start a second command, a NUL, and
        // a lone LF. The length 3 is needed for the NUL, as a string built from the bare literal
        // would end after "x".
        for (std::string bad : {std::string("x\r\nA9 DELETE INBOX"), std::string("x\0y", 3), std::string("a\nb")}) {
            auto login = co_await client.login(a, bad);
            EXPECT_FALSE(login.ok());
            auto select = co_await client.select(bad);
            EXPECT_FALSE(select.ok());
            auto create = co_await client.create(bad);
            EXPECT_FALSE(create.ok());
            auto rename = co_await client.rename(a, bad);
            EXPECT_FALSE(rename.ok());
            auto move = co_await client.uid_move(one, bad);
            EXPECT_FALSE(move.ok());
        }
        // A message set with a space and brackets would put an extra fetch item into the command,
        // so the set is checked for its form and not just for line breaks.
        const std::string bad_set = "1 BODY[]", items = "(UID)";
        auto fetch = co_await client.uid_fetch(bad_set, items);
        EXPECT_FALSE(fetch.ok());
        // The flag's parenthesis would close the flag list early and {5} would announce a literal
        // of five bytes, after which the server would read the rest of the command as message
        // text.
        std::vector<std::string> bad_flags{"\\Seen) {5}"};
        auto append = co_await client.append(sent, x, bad_flags);
        EXPECT_FALSE(append.ok());
        // Nothing was sent for those: the next command is the first the server sees.
        co_return co_await client.noop();
    }(options));
    ASSERT_TRUE(result.ok()) << result.error().full();
    // The tag matters as much as the single line: A0001 is the first tag of a session, so the
    // refused calls did not use up any tags either. The line is sure to be there, as the server
    // records it before it answers.
    EXPECT_EQ(peer()->lines(), (std::vector<std::string>{"A0001 NOOP"}));
}

// Literals are announced in bytes, not characters: the user name has four letters but five bytes
// in UTF-8, because ö takes two. The mailbox name has five letters and six bytes.
TEST_F(ImapClientTest, EightBitArgumentsGoAsLiterals) {
    auto options = serve([](std::shared_ptr<Peer> p) -> Task<void> {
        co_await p->send("* OK [CAPABILITY IMAP4rev1] no literal+\r\n");
        // Without LITERAL+ the client waits for the go-ahead.
        std::string tag = co_await p->command("LOGIN {5}");
        co_await p->send("+ go on\r\n");
        // A literal does not end the command. Its bytes are followed directly by the remaining
        // arguments and the CRLF, so one line() takes in both; the plain ASCII password is still
        // quoted.
        std::string rest = co_await p->line();
        EXPECT_EQ(rest, "j\xc3\xb6rg \"pw\"");
        // The capabilities in this answer take the place of the greeting's. From here the client
        // knows of LITERAL+, and it sends no CAPABILITY command before the SELECT.
        co_await p->send(tag + " OK [CAPABILITY IMAP4rev1 LITERAL+] welcome\r\n");
        // With LITERAL+ it does not.
        tag = co_await p->command("SELECT {6+}");
        EXPECT_EQ(co_await p->line(), "B\xc3\xa4ren");
        co_await p->send(tag + " OK done\r\n");
    });
    auto result = runtime::block_on([](Options options) -> Task<Result<void>> {
        LW_CO_TRY(auto client, co_await Client::connect(options));
        LW_CO_TRY_VOID(co_await client.login("j\xc3\xb6rg", "pw"));
        LW_CO_TRY_VOID(co_await client.select("B\xc3\xa4ren"));
        co_return Result<void>();
    }(options));
    ASSERT_TRUE(result.ok()) << result.error().full();
}

TEST_F(ImapClientTest, SelectWithoutUidNextAndUnsolicitedResponses) {
    auto options = serve([](std::shared_ptr<Peer> p) -> Task<void> {
        co_await p->send(kGreeting);
        std::string tag = co_await p->command("SELECT \"INBOX\" (CONDSTORE)");
        // UIDNEXT is left out on purpose and must come back as an absent value, not as zero. The
        // numbers test the widths: 3857529045 is above the signed 32-bit maximum of 2147483647,
        // and 715194045007 does not fit in 32 bits at all.
        co_await p->send(
            "* 172 EXISTS\r\n* 1 RECENT\r\n* FLAGS (\\Answered \\Seen)\r\n"
            "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n* OK [HIGHESTMODSEQ 715194045007] ok\r\n"
            "* OK [PERMANENTFLAGS (\\Seen \\*)] ok\r\n" + tag + " OK [READ-WRITE] SELECT completed\r\n");
        tag = co_await p->command("UID FETCH 1:* (UID FLAGS)");
        // The EXISTS stands between the two FETCH responses. The client has to sort it out of the
        // fetch result without ending the fetch, and keep it for take_unsolicited().
        co_await p->send("* 1 FETCH (UID 10 FLAGS (\\Seen))\r\n* 173 EXISTS\r\n* 2 FETCH (UID 11 FLAGS ())\r\n" + tag +
                         " OK done\r\n");
        tag = co_await p->command("EXAMINE \"Archive\"");
        co_await p->send("* 0 EXISTS\r\n" + tag + " OK [READ-ONLY] done\r\n");
    });
    auto result = runtime::block_on([](Options options) -> Task<Result<void>> {
        LW_CO_TRY(auto client, co_await Client::connect(options));
        LW_CO_TRY(auto selected, co_await client.select("INBOX", true));
        EXPECT_EQ(selected.exists, 172u);
        EXPECT_EQ(selected.recent, 1u);
        EXPECT_EQ(selected.uid_validity, 3857529045u);
        EXPECT_FALSE(selected.uid_next);
        EXPECT_EQ(selected.highest_modseq, 715194045007u);
        EXPECT_EQ(selected.permanent_flags, (std::vector<std::string>{"\\Seen", "\\*"}));
        EXPECT_FALSE(selected.read_only);
        LW_CO_TRY(auto fetched, co_await client.uid_fetch("1:*", "(UID FLAGS)"));
        EXPECT_EQ(fetched.size(), 2u);
        auto unsolicited = client.take_unsolicited();
        // Taking the responses empties the store, so each is handed out once; the second call
        // finds nothing.
        EXPECT_EQ(unsolicited, (std::vector<Response>{Exists{173}}));
        EXPECT_TRUE(client.take_unsolicited().empty());
        LW_CO_TRY(auto examined, co_await client.examine("Archive"));
        // The READ-ONLY code in the tagged answer sets this, as READ-WRITE did the opposite for
        // the SELECT above.
        EXPECT_TRUE(examined.read_only);
        co_return Result<void>();
    }(options));
    ASSERT_TRUE(result.ok()) << result.error().full();
}

TEST_F(ImapClientTest, FetchStreamsAndAMalformedResponseFailsOnlyThatCommand) {
    auto options = serve([](std::shared_ptr<Peer> p) -> Task<void> {
        co_await p->send(kGreeting);
        std::string tag = co_await p->command("UID FETCH 7 (UID BODY.PEEK[])");
        // The literal is 11 bytes long: "hello" 5, CRLF 2, "bye" 3 and a lone LF 1. The CRLF
        // inside it must not be taken for the end of a response line, and neither line ending may
        // be altered.
        co_await p->send("* 1 FETCH (UID 7 BODY[] {11}\r\nhello\r\nbye\n)\r\n" + tag + " OK done\r\n");
        tag = co_await p->command("UID FETCH 1:2 (UID ENVELOPE)");
        // The malformed response is followed by a good one and by the tagged OK. The client has to
        // read on to that OK before it reports the error; otherwise these leftovers would be taken
        // for the answer to the NOOP.
        co_await p->send("* 1 FETCH (UID 1 ENVELOPE (broken))\r\n* 2 FETCH (UID 2)\r\n" + tag + " OK done\r\n");
        tag = co_await p->command("NOOP");
        co_await p->send(tag + " OK\r\n");
    });
    auto result = runtime::block_on([](Options options) -> Task<Result<void>> {
        LW_CO_TRY(auto client, co_await Client::connect(options));
        std::vector<Fetch> seen;
        // Each FETCH goes to the callback as an rvalue and is moved into the vector. The callback
        // refers to a local, which is fine because the call is awaited to its end right here.
        LW_CO_TRY_VOID(co_await client.uid_fetch("7", "(UID BODY.PEEK[])", [&](Fetch&& f) { seen.push_back(std::move(f)); }));
        EXPECT_EQ(seen.size(), 1u);
        // The expectation before this does not stop the test, so the guard keeps a missing
        // response from becoming an access outside the vector.
        if (!seen.empty()) {
            EXPECT_EQ(seen[0].uid, 7u);
            EXPECT_NE(seen[0].whole_message(), nullptr);
            if (seen[0].whole_message()) {
                EXPECT_EQ(*seen[0].whole_message(), "hello\r\nbye\n");
            }
        }
        auto bad = co_await client.uid_fetch("1:2", "(UID ENVELOPE)");
        EXPECT_FALSE(bad.ok());
        if (!bad.ok()) {
            EXPECT_NE(bad.error().full().find("Malformed IMAP response"), std::string::npos);
        }
        EXPECT_FALSE(client.broken());
        co_return co_await client.noop();
    }(options));
    ASSERT_TRUE(result.ok()) << result.error().full();
}

TEST_F(ImapClientTest, AppendWaitsForTheGoAheadAndStopsOnARefusal) {
    const std::string message = "Subject: t\r\n\r\nline\r\n";
    auto options = serve([message](std::shared_ptr<Peer> p) -> Task<void> {
        co_await p->send(kGreeting);  // LITERAL+ is offered, yet APPEND still waits
        // The message is 20 bytes long, so the line ends in {20} and not {20+}. Waiting lets the
        // server turn the message down before the upload starts.
        std::string tag = co_await p->command("APPEND \"Sent\" (\\Seen \\Draft) {" + std::to_string(message.size()) + "}");
        co_await p->send("+ Ready\r\n");
        EXPECT_EQ(co_await p->bytes(message.size()), message);
        // The CRLF that ends the command comes after the literal and reads as an empty line. Left
        // unread, it would be taken for the next command.
        EXPECT_EQ(co_await p->line(), "");
        co_await p->send(tag + " OK [APPENDUID 38505 3955] done\r\n");
        // With no flags the parenthesised list is left out altogether, not sent as an empty pair.
        tag = co_await p->command("APPEND \"Full\" {" + std::to_string(message.size()) + "}");
        // A tagged NO in place of the "+" ends the command. Had the client sent the message
        // regardless, its first line would arrive where the script expects the NOOP.
        co_await p->send(tag + " NO [OVERQUOTA] Mailbox is full\r\n");
        tag = co_await p->command("NOOP");
        co_await p->send(tag + " OK\r\n");
    });
    auto result = runtime::block_on([](Options options, std::string message) -> Task<Result<void>> {
        LW_CO_TRY(auto client, co_await Client::connect(options));
        // g++ 12 cannot compile a braced list of literals inside a co_await call.
        std::vector<std::string> flags{"\\Seen", "\\Draft"};
        LW_CO_TRY(auto uid, co_await client.append("Sent", message, flags));
        // The first number is the mailbox's UIDVALIDITY. The second stays text, since a server may
        // name a range there, such as "1:2" for several messages.
        EXPECT_EQ(uid, (AppendUid{38505, "3955"}));
        auto refused = co_await client.append("Full", message, std::vector<std::string>{});
        EXPECT_FALSE(refused.ok());
        if (!refused.ok()) {
            EXPECT_EQ(refused.error().full(), "IMAP APPEND refused: [OVERQUOTA] Mailbox is full");
        }
        co_return co_await client.noop();  // no message bytes were sent after the refusal
    }(options, message));
    ASSERT_TRUE(result.ok()) << result.error().full();
}

// Two APPENDs sent ahead, both completed by the server in one answer that
// arrives before a later write finds the connection gone: the second is
// still finished as stored, not lost with the connection.
TEST_F(ImapClientTest, AppendSentAheadIsFinishedFromWhatArrivedBeforeTheConnectionBroke) {
    const std::string message = "Subject: t\r\n\r\nline\r\n";
    auto options = serve([message](std::shared_ptr<Peer> p) -> Task<void> {
        co_await p->send("* OK [CAPABILITY IMAP4rev1 MULTIAPPEND LITERAL+] ready\r\n");
        std::vector<std::string> tags;
        // Each round reads one whole APPEND carrying two messages. Nothing is answered until both
        // commands are in, so the client must send the second without waiting for the first one's
        // completion.
        for (int batch = 0; batch < 2; ++batch) {
            std::string line = co_await p->line();
            tags.push_back(line.substr(0, line.find(' ')));
            for (int m = 0; m < 2; ++m) {
                // The second message belongs to the same command: after the first literal the line
                // goes on with a space, the flags and the next size, here {20+}. It has no tag and
                // no mailbox name of its own.
                if (m > 0) EXPECT_EQ(co_await p->line(), " (\\Seen) {" + std::to_string(message.size()) + "+}");
                EXPECT_EQ(co_await p->bytes(message.size()), message);
            }
            EXPECT_EQ(co_await p->line(), "");
        }
        // Both completions go out in one write ahead of the close, so the second can reach the
        // client along with the first.
        co_await p->send(tags[0] + " OK [APPENDUID 7 1:2] done\r\n" + tags[1] + " OK [APPENDUID 7 3:4] done\r\n");
        p->close();
    });
    auto result = runtime::block_on([](Options options, std::string message) -> Task<Result<void>> {
        LW_CO_TRY(auto client, co_await Client::connect(options));
        std::vector<std::string> flags{"\\Seen"};
        // The views point into the coroutine's own message parameter, which stays alive until the
        // sends are done.
        std::vector<std::string_view> two{message, message};
        // send_append_many() returns the command's tag. It has to be kept, as finish_append() uses
        // it to find the matching completion.
        LW_CO_TRY(std::string first, co_await client.send_append_many("Box", two, flags));
        LW_CO_TRY(std::string second, co_await client.send_append_many("Box", two, flags));
        LW_CO_TRY(auto one, co_await client.finish_append(first));
        EXPECT_EQ(one, (AppendUid{7, "1:2"}));
        // The next batch cannot go: the server has hung up.
        const std::string big(8u << 20, 'x');
        std::vector<std::string_view> third{big, big};
        // A write to a closed connection may still succeed as long as the system buffers it. So 16
        // MiB are sent per round, again and again, until the client notices; the limit of 20
        // rounds keeps the test from running on if it never does.
        for (int i = 0; i < 20 && !client.broken(); ++i) (void)co_await client.send_append_many("Box", third, flags);
        EXPECT_TRUE(client.broken());
        // The client is broken by now, yet this must succeed: the answer to the second tag arrived
        // before the break and needs no further use of the socket.
        LW_CO_TRY(auto two_stored, co_await client.finish_append(second));
        EXPECT_EQ(two_stored, (AppendUid{7, "3:4"}));
        co_return Result<void>();
    }(options, message));
    ASSERT_TRUE(result.ok()) << result.error().full();
}

TEST_F(ImapClientTest, Xoauth2AnswersTheErrorContinuationWithAnEmptyLine) {
    auto options = serve([](std::shared_ptr<Peer> p) -> Task<void> {
        co_await p->send(kGreeting);
        std::string tag = co_await p->command("AUTHENTICATE XOAUTH2");
        // The go-ahead is empty. It comes once with a space after the plus and, in the second
        // attempt, without one; both forms have to be accepted.
        co_await p->send("+ \r\n");
        // base64 of "user=u@x\x01auth=Bearer tok\x01\x01"
        EXPECT_EQ(co_await p->line(), "dXNlcj11QHgBYXV0aD1CZWFyZXIgdG9rAQE=");
        // This second continuation carries the reason for the refusal, not a request for data. The
        // client keeps the decoded text and adds it in parentheses to the error that the tagged NO
        // gives.
        co_await p->send("+ eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiQmVhcmVyIn0=\r\n");
        // The server sends its tagged NO only after this reply. Without the empty line both sides
        // would wait for each other.
        EXPECT_EQ(co_await p->line(), "");
        co_await p->send(tag + " NO [AUTHENTICATIONFAILED] Invalid credentials\r\n");
        tag = co_await p->command("AUTHENTICATE XOAUTH2");
        co_await p->send("+\r\n");
        co_await p->line();
        co_await p->send(tag + " OK [CAPABILITY IMAP4rev1 IDLE] signed in\r\n");
    });
    auto result = runtime::block_on([](Options options) -> Task<Result<std::string>> {
        LW_CO_TRY(auto client, co_await Client::connect(options));
        auto refused = co_await client.authenticate_xoauth2("u@x", "tok");
        EXPECT_FALSE(refused.ok());
        LW_CO_TRY_VOID(co_await client.authenticate_xoauth2("u@x", "tok"));
        // The server wrote IDLE in capitals; the lookup does not depend on case.
        EXPECT_TRUE(client.has_capability("idle"));
        co_return refused.ok() ? std::string() : refused.error().full();
    }(options));
    ASSERT_TRUE(result.ok()) << result.error().full();
    EXPECT_EQ(*result,
              "IMAP AUTHENTICATE refused: [AUTHENTICATIONFAILED] Invalid credentials "
              "({\"status\":\"401\",\"schemes\":\"Bearer\"})");
}

// IDLE: what ends the wait, and what the result says.
TEST_F(ImapClientTest, IdleOutcomes) {
    auto options = serve([](std::shared_ptr<Peer> p) -> Task<void> {
        co_await p->send(kGreeting);
        // 1: a keep-alive, then news.
        std::string tag = co_await p->command("IDLE");
        // The untagged OK arrives together with the go-ahead. It counts as a keep-alive and must
        // not end the wait, so DONE is expected only after the EXISTS below.
        co_await p->send("+ idling\r\n* OK Still here\r\n");
        co_await runtime::sleep(50ms);
        co_await p->send("* 4 EXISTS\r\n");
        EXPECT_EQ(co_await p->line(), "DONE");
        // What arrives between DONE and the tagged answer still belongs to this IDLE: the RECENT
        // shows up in the result next to the EXISTS that ended the wait.
        co_await p->send("* 1 RECENT\r\n" + tag + " OK done\r\n");
        // 2: only keep-alives until the limit; news comes after DONE.
        tag = co_await p->command("IDLE");
        co_await p->send("+ idling\r\n* OK Still here\r\n");
        EXPECT_EQ(co_await p->line(), "DONE");
        // The time limit ended this wait, but the EXISTS comes in before the tagged answer. That
        // makes the outcome News and not Quiet.
        co_await p->send("* 5 EXISTS\r\n" + tag + " OK done\r\n");
        // 3: nothing at all until the stop signal.
        tag = co_await p->command("IDLE");
        co_await p->send("+ idling\r\n");
        EXPECT_EQ(co_await p->line(), "DONE");
        co_await p->send(tag + " OK done\r\n");
        // 4: plain quiet.
        tag = co_await p->command("IDLE");
        co_await p->send("+ idling\r\n");
        EXPECT_EQ(co_await p->line(), "DONE");
        co_await p->send(tag + " OK done\r\n");
        // A plain command after four IDLEs shows that each was read to its tagged answer and left
        // nothing behind.
        tag = co_await p->command("NOOP");
        co_await p->send(tag + " OK\r\n");
    });
    auto result = runtime::block_on([](Options options) -> Task<Result<void>> {
        LW_CO_TRY(auto client, co_await Client::connect(options));
        LW_CO_TRY(auto news, co_await client.idle(10s));
        EXPECT_EQ(news.outcome, IdleOutcome::News);
        EXPECT_EQ(news.news, (std::vector<Response>{Exists{4}, Recent{1}}));

        LW_CO_TRY(auto late, co_await client.idle(300ms));
        EXPECT_EQ(late.outcome, IdleOutcome::News);
        EXPECT_EQ(late.news, (std::vector<Response>{Exists{5}}));
        // The keep-alive is counted apart from the news and does not appear in the list.
        EXPECT_EQ(late.keepalives, 1u);

        auto stop = []() -> Task<void> { co_await runtime::sleep(100ms); };
        auto started = std::chrono::steady_clock::now();
        // The second argument is a task whose end stops the wait. It finishes after 100 ms against
        // a limit of 10 s.
        LW_CO_TRY(auto stopped, co_await client.idle(10s, stop()));
        EXPECT_EQ(stopped.outcome, IdleOutcome::Stopped);
        // Five seconds is far above the stop signal's 100 ms and well below the limit of 10 s, so
        // a slow machine passes while an ignored signal does not.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

        LW_CO_TRY(auto quiet, co_await client.idle(100ms));
        EXPECT_EQ(quiet.outcome, IdleOutcome::Quiet);
        EXPECT_TRUE(quiet.news.empty());
        co_return co_await client.noop();
    }(options));
    ASSERT_TRUE(result.ok()) << result.error().full();
}

// Faults of the server end the session with a clear error within the limits.
TEST_F(ImapClientTest, FaultsBreakTheSession) {
    struct Fault {
        const char* label;
        Script script;
        const char* error;  // the start of the error's full text
    };
    // Each script reads the client's command without checking it and then misbehaves in one way.
    // The error text is the start of what the client must report, so that each fault is told apart
    // from the others.
    const std::vector<Fault> faults = {
        {"silent server", [](std::shared_ptr<Peer> p) -> Task<void> {
             co_await p->send(kGreeting);
             co_await p->line();
             // The connection stays open longer than the client's timeout of 1 s. Otherwise the
             // hang-up would end the command first and give the error of a dropped link.
             co_await runtime::sleep(2s);
         }, "No answer from the server within 1s"},
        {"dropped link", [](std::shared_ptr<Peer> p) -> Task<void> {
             co_await p->send(kGreeting);
             co_await p->line();
             // The literal promises 100 bytes and only the 7 of "partial" come before the close,
             // so the break falls inside a literal and not between two lines.
             co_await p->send("* 1 FETCH (UID 1 BODY[] {100}\r\npartial");
             p->close();
         }, "Connection closed by the server"},
        {"bye then hang-up", [](std::shared_ptr<Peer> p) -> Task<void> {
             co_await p->send(kGreeting);
             co_await p->line();
             // The close follows here as well, but the reason the server gave in its BYE has to
             // win over the bare report of a closed connection.
             co_await p->send("* BYE Server shutting down\r\n");
             p->close();
         }, "The IMAP server ended the session: Server shutting down"},
        {"oversized literal", [](std::shared_ptr<Peer> p) -> Task<void> {
             co_await p->send(kGreeting);
             co_await p->line();
             // One byte over the limit set below. No literal data follows, so the client must
             // refuse on the announced size alone, before it waits for the bytes.
             co_await p->send("* 1 FETCH (UID 1 BODY[] {1000001}\r\n");
             co_await runtime::sleep(2s);
         }, "IMAP literal of 1000001 bytes is over the limit of 1000000 bytes"},
        {"endless line", [](std::shared_ptr<Peer> p) -> Task<void> {
             co_await p->send(kGreeting);
             co_await p->line();
             // There is no CRLF in these 20000 bytes, so the line limit has to apply while the
             // line is still incomplete.
             co_await p->send("* 1 FETCH (UID 1 " + std::string(20000, 'x'));
             co_await runtime::sleep(2s);
         }, "IMAP response line longer than 10000 bytes"},
    };
    for (const Fault& fault : faults) {
        auto options = serve(fault.script);
        options.response_timeout = 1s;
        options.limits.max_literal = 1'000'000;
        options.limits.max_line = 10'000;
        auto started = std::chrono::steady_clock::now();
        auto result = runtime::block_on([](Options options) -> Task<Result<std::string>> {
            LW_CO_TRY(auto client, co_await Client::connect(options));
            auto fetched = co_await client.uid_fetch("1", "(UID BODY.PEEK[])");
            EXPECT_FALSE(fetched.ok());
            EXPECT_TRUE(client.broken());
            // Once broken, the client turns down further commands with the same message whatever
            // the fault was; the original reason is in the error of the command that failed.
            auto after = co_await client.noop();
            EXPECT_FALSE(after.ok());
            if (!after.ok()) {
                EXPECT_EQ(after.error().message(), "The IMAP connection is no longer usable");
            }
            co_return fetched.ok() ? std::string() : fetched.error().full();
        }(options));
        ASSERT_TRUE(result.ok()) << fault.label << ": " << result.error().full();
        // Searching backwards from position 0 can match only there, so a result of 0 means "starts
        // with". The full text may go on after the expected part.
        EXPECT_EQ(result->rfind(fault.error, 0), 0u) << fault.label << ": " << *result;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << fault.label;
        peer_ = std::make_shared<std::shared_ptr<Peer>>();
    }
}

TEST_F(ImapClientTest, RawCommandsAndMailboxCommands) {
    auto options = serve([](std::shared_ptr<Peer> p) -> Task<void> {
        co_await p->send(kGreeting);
        std::string tag = co_await p->command("LIST \"\" \"*\"");
        // The first mailbox has NIL for its delimiter, which becomes an empty string in the
        // result, and its name is a bare atom without quotes.
        co_await p->send("* LIST (\\Noinferiors) NIL INBOX\r\n* LIST (\\HasNoChildren) \".\" INBOX.Sent\r\n" + tag +
                         " OK done\r\n");
        tag = co_await p->command("STATUS \"INBOX\" (MESSAGES UIDNEXT)");
        co_await p->send("* STATUS INBOX (MESSAGES 3 UIDNEXT 9)\r\n" + tag + " OK done\r\n");
        tag = co_await p->command("UID SEARCH DELETED");
        co_await p->send("* SEARCH 3 9\r\n" + tag + " OK done\r\n");
        tag = co_await p->command("UID STORE 3,9 +FLAGS (\\Deleted)");
        co_await p->send("* 1 FETCH (UID 3 FLAGS (\\Deleted))\r\n" + tag + " OK done\r\n");
        tag = co_await p->command("UID MOVE 3 \"INBOX.Trash\"");
        // The COPYUID code comes in an untagged OK ahead of the completion, and uid_move() has to
        // pick it up from there. UID 3 became UID 100 in the mailbox with UIDVALIDITY 7.
        co_await p->send("* OK [COPYUID 7 3 100] moved\r\n* 1 EXPUNGE\r\n" + tag + " OK done\r\n");
        tag = co_await p->command("UID EXPUNGE 9");
        // EXPUNGE responses carry sequence numbers, not UIDs: the client asks for UID 9 and gets
        // back 2, the message's position in the mailbox.
        co_await p->send("* 2 EXPUNGE\r\n" + tag + " OK done\r\n");
        tag = co_await p->command("GETQUOTAROOT \"INBOX\"");
        co_await p->send("* QUOTAROOT INBOX \"\"\r\n" + tag + " NO no quota\r\n");
        tag = co_await p->command("LOGOUT");
        // A BYE is part of a normal logout. It must not be reported as the server ending the
        // session, as it is when it comes in the middle of another command.
        co_await p->send("* BYE bye\r\n" + tag + " OK done\r\n");
    });
    auto result = runtime::block_on([](Options options) -> Task<Result<void>> {
        LW_CO_TRY(auto client, co_await Client::connect(options));
        LW_CO_TRY(auto listed, co_await client.list("", "*"));
        EXPECT_EQ(listed.size(), 2u);
        if (listed.size() == 2) {
            EXPECT_EQ(listed[0].delimiter, "");
            EXPECT_EQ(listed[1].name, "INBOX.Sent");
        }
        LW_CO_TRY(auto status, co_await client.status("INBOX", "(MESSAGES UIDNEXT)"));
        EXPECT_EQ(status.messages, 3u);
        EXPECT_EQ(status.uid_next, 9u);
        LW_CO_TRY(auto found, co_await client.uid_search("DELETED"));
        EXPECT_EQ(found.numbers, (std::vector<uint32_t>{3, 9}));
        LW_CO_TRY_VOID(co_await client.uid_store("3,9", "+FLAGS (\\Deleted)"));
        LW_CO_TRY(auto moved, co_await client.uid_move("3", "INBOX.Trash"));
        EXPECT_EQ(moved, (CopyUid{7, "3", "100"}));
        LW_CO_TRY(auto gone, co_await client.uid_expunge("9"));
        EXPECT_EQ(gone, (std::vector<uint32_t>{2}));
        // A command without a method of its own is put together by hand; string() adds the
        // argument in quotes, as the script expects.
        Command raw("GETQUOTAROOT");
        raw.string("INBOX");
        LW_CO_TRY(auto answer, co_await client.execute(std::move(raw)));
        // execute() hands a NO back as a completed answer, with the untagged responses next to it,
        // whereas methods such as login() turn a NO into an error. The caller has to look at the
        // status itself.
        EXPECT_EQ(answer.completion.status, Status::No);
        EXPECT_EQ(answer.untagged, (std::vector<Response>{Other{"QUOTAROOT", "INBOX \"\""}}));
        EXPECT_TRUE(client.take_unsolicited().empty());  // the FETCH of the STORE was dropped
        co_return co_await client.logout();
    }(options));
    ASSERT_TRUE(result.ok()) << result.error().full();
}

TEST_F(ImapClientTest, GreetingFaults) {
    struct Case {
        const char* greeting;
        const char* error;
    };
    const Case cases[] = {
        {"* BYE Too many connections\r\n", "The IMAP server refused the connection: Too many connections"},
        {"220 smtp.example.com ESMTP\r\n", "The server did not greet as an IMAP server"},
    };
    for (const Case& c : cases) {
        // The greeting is copied into a std::string that the script owns, so the server does not
        // refer to the case after this round.
        auto options = serve([greeting = std::string(c.greeting)](std::shared_ptr<Peer> p) -> Task<void> {
            co_await p->send(greeting);
        });
        auto result = runtime::block_on(Client::connect(options));
        ASSERT_FALSE(result.ok()) << c.greeting;
        EXPECT_EQ(result.error().full(), c.error);
    }
}

// Two header FETCHes sent ahead, answered as a server that works on
// pipelined commands at once answers them: their responses mixed, and the
// later one possibly completed first. Each window gets exactly the messages
// of its own sequence numbers.
TEST_F(ImapClientTest, HeadersOfTwoFetchesSentAheadGoToTheWindowThatAskedForThem) {
    // Sequence number n carries UID 10 + n.
    auto fetch = [](int n) {
        // fetch(3), for example, gives sequence number 3, UID 13 and subject "s3". The offset of
        // 10 makes a mix-up of sequence numbers and UIDs visible in the result.
        return fmt::format("* {} FETCH (UID {} ENVELOPE (\"Mon, 1 Jan 2024 00:00:00 +0000\" \"s{}\" "
                           "((NIL NIL \"a\" \"example.com\")) NIL NIL NIL NIL NIL NIL \"<m{}@example.com>\"))\r\n",
                           n, 10 + n, n, n);
    };
    const std::string one = fetch(1), two = fetch(2), three = fetch(3), four = fetch(4);
    // The server's answer once both commands are in, $A and $B standing for
    // their tags.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"in order", three + four + "$A OK\r\n" + one + two + "$B OK\r\n"},
        {"mixed", one + three + four + "$A OK\r\n" + two + "$B OK\r\n"},
        {"later one first", one + two + "$B OK\r\n" + three + four + "$A OK\r\n"},
        {"later one completed in the middle", three + one + two + "$B OK\r\n" + four + "$A OK\r\n"},
    };
    for (const auto& [what, answer] : cases) {
        SCOPED_TRACE(what);
        peer_ = std::make_shared<std::shared_ptr<Peer>>();
        auto options = serve([answer = answer](std::shared_ptr<Peer> p) -> Task<void> {
            co_await p->send(kGreeting);
            // Both commands are read before anything is answered. A client that waited for the
            // first answer before sending the second would never get one.
            const std::string a = co_await p->command("FETCH 3:4 (UID ENVELOPE)");
            const std::string b = co_await p->command("FETCH 1:2 (UID ENVELOPE)");
            std::string text = answer;
            // The tags are known only now, so the two-character marks are replaced here. The loop
            // ends because a tag like A0001 does not itself contain a mark.
            for (auto [mark, tag] : {std::pair{"$A", a}, std::pair{"$B", b}})
                for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, 2, tag);
            co_await p->send(text);
            const std::string noop = co_await p->command("NOOP");
            co_await p->send(noop + " OK\r\n");
        });
        auto result = runtime::block_on([](Options options) -> Task<Result<std::vector<std::vector<uint32_t>>>> {
            LW_CO_TRY(auto client, co_await Client::connect(options));
            // The session takes the client over by move; from here on the connection is used only
            // through it.
            ImapSession session(std::move(client));
            LW_CO_TRY(auto a, co_await session.send_headers_ahead("3:4", "(UID ENVELOPE)"));
            LW_CO_TRY(auto b, co_await session.send_headers_ahead("1:2", "(UID ENVELOPE)"));
            std::vector<std::vector<uint32_t>> windows;
            // The windows are finished in the order they were sent, even where the server
            // completed the later one first. Responses for the second window that turn up while
            // the first is being finished have to be kept for it.
            for (const std::string& tag : {a, b}) {
                LW_CO_TRY(auto batch, co_await session.finish_headers_ahead(tag, "acc", "acc:INBOX"));
                std::vector<uint32_t> uids;
                // The header's id ends in the UID, after its last colon; the account and folder
                // names in front may contain colons too.
                for (const auto& h : batch.headers) uids.push_back(uint32_t(std::stoul(h.id.substr(h.id.rfind(':') + 1))));
                // Sorting leaves the order within a window open; the test is about which window a
                // message lands in.
                std::sort(uids.begin(), uids.end());
                windows.push_back(uids);
            }
            // Nothing of the two is left over for the next command.
            LW_CO_TRY_VOID(co_await session.noop());
            co_return windows;
        }(options));
        ASSERT_TRUE(result.ok()) << result.error().full();
        // Window 3:4 gets UIDs 13 and 14, window 1:2 gets 11 and 12, the same for each of the four
        // orders.
        EXPECT_EQ(*result, (std::vector<std::vector<uint32_t>>{{13, 14}, {11, 12}}));
    }
}

// However long an answer takes, it goes on while it comes at least at the
// floor's pace (here 1 MB a minute, with half a second of slack); one that
// falls further behind, a byte, a line or a piece of literal at a time, is
// given up with that reason, soon after its slack, never after the drip's
// own end. Time spent on our own upload is not the server's.
TEST_F(ImapClientTest, AnAnswerMayComeSlowlyButNotBelowTheFloor) {
    using Flow = std::function<Task<Result<std::string>>(Options)>;
    // The client's side: one UID FETCH of a whole message, its size as the answer.
    Flow fetch = [](Options options) -> Task<Result<std::string>> {
        LW_CO_TRY(auto client, co_await Client::connect(options));
        // Stays 0 if no whole message arrives, so a lost body shows up as "0" and not as the
        // expected size.
        size_t size = 0;
        LW_CO_TRY_VOID(co_await client.uid_fetch("1", "(UID BODY.PEEK[])", [&](Fetch&& f) {
            if (f.whole_message()) size = f.whole_message()->size();
        }));
        co_return std::to_string(size);
    };
    Flow connect = [](Options options) -> Task<Result<std::string>> {
        LW_CO_TRY(auto client, co_await Client::connect(options));
        co_return std::string("connected");
    };
    Flow search = [](Options options) -> Task<Result<std::string>> {
        LW_CO_TRY(auto client, co_await Client::connect(options));
        LW_CO_TRY(auto found, co_await client.uid_search("HEADER Message-ID \"<a@b>\""));
        co_return fmt::format("{}", found.numbers.size());
    };
    // 16 MiB is 16777216 bytes, the size that the slow reader's script expects in the APPEND line;
    // change both together.
    const std::string big(16u << 20, 'm');
    Flow append = [&big](Options options) -> Task<Result<std::string>> {
        LW_CO_TRY(auto client, co_await Client::connect(options));
        LW_CO_TRY(auto uid, co_await client.append("Sent", big, std::vector<std::string>{}));
        co_return std::string(uid ? "appended" : "no uid");
    };
    // The server's answer to the UID FETCH: its start, then `unit` every
    // `every` (`times` of them, else until the client hangs up), then its end.
    auto answer = [](std::string start, std::string unit, std::chrono::milliseconds every,
                     size_t times = SIZE_MAX) -> Script {
        // Captures by copy, as the script runs after this factory has returned and its parameters
        // are gone.
        return [=](std::shared_ptr<Peer> p) -> Task<void> {
            co_await p->send(kGreeting);
            const std::string tag = co_await p->command("UID FETCH 1 (UID BODY.PEEK[])");
            co_await p->send(start);
            co_await p->drip(unit, every, times);
            co_await p->send(")\r\n" + tag + " OK done\r\n");
        };
    };
    // A long SEARCH, the server saying how far it has come every 200 ms,
    // each line in `progress` once.
    auto searching = [](std::vector<std::string> progress) -> Script {
        return [=](std::shared_ptr<Peer> p) -> Task<void> {
            co_await p->send(kGreeting);
            const std::string tag = co_await p->command("UID SEARCH HEADER Message-ID \"<a@b>\"");
            // Twelve lines at 200 ms take 2.4 s, longer than both the slack of 500 ms and the
            // response timeout of 2 s. The search gets through only if a line that reports
            // progress counts as keeping pace.
            for (const std::string& line : progress) {
                co_await runtime::sleep(200ms);
                if (!co_await p->send(line + "\r\n")) co_return;
            }
            co_await p->send("* SEARCH 4 9\r\n" + tag + " OK done\r\n");
        };
    };
    std::vector<std::string> percentages, counts, repeated;
    // The percentages run from 8 to 96 and the counts from 100 to 1200. The ETA does not fall
    // steadily: it is 0:01 at 64% and back at 0:09 at 72%, and the search must still go through.
    // The third list repeats one line, which is no progress.
    for (int i = 1; i <= 12; ++i) {
        percentages.push_back(fmt::format("* OK Searched {}% of the mailbox, ETA 0:0{}", i * 8, 9 - i % 9));
        counts.push_back(fmt::format("* OK [INPROGRESS (\"A0001\" {} 1200)] Working", i * 100));
        repeated.push_back("* OK Searched 8% of the mailbox, ETA 0:09");
    }
    Script dripped_greeting = [](std::shared_ptr<Peer> p) -> Task<void> {
        co_await p->send("* OK ");
        co_await p->drip("x", 100ms);
    };
    // Half the message is taken a megabyte every 150 ms, well past the
    // slack; the rest (what the socket buffers may hold once the client's
    // write is done) at once.
    Script slow_reader = [](std::shared_ptr<Peer> p) -> Task<void> {
        co_await p->send(kGreeting);
        const std::string tag = co_await p->command("APPEND \"Sent\" {16777216}");
        co_await p->send("+ go ahead\r\n");
        // Eight rounds of 150 ms make 1.2 s, more than twice the slack, while the client is still
        // sending and the server has nothing to say.
        for (int mb = 0; mb < 8; ++mb) {
            co_await p->bytes(1u << 20);
            co_await runtime::sleep(150ms);
        }
        co_await p->bytes(8u << 20);
        co_await p->line();
        co_await p->send(tag + " OK [APPENDUID 1 5] done\r\n");
    };
    struct Case {
        const char* what;
        Flow flow;
        Script script;
        std::string outcome;  // the flow's answer, or the start of its error
    };
    const std::string slow = "too slowly (less than 1 MB a minute for over 500 ms)";
    const std::string fetch_slow = "The server sent its answer to UID FETCH " + slow;
    // 98304 bytes are 24 pieces of 4096 or 96 pieces of 1024, so both literals below are complete
    // if they are let finish. The slower one would need 11.5 s where the floor allows about 6.
    const std::string literal = "* 1 FETCH (UID 1 BODY[] {98304}\r\n";
    const std::vector<Case> cases = {
        {"a literal at about 5 MB a minute", fetch, answer(literal, std::string(4096, 'a'), 50ms, 24), "98304"},
        {"a literal at about 500 KB a minute", fetch, answer(literal, std::string(1024, 'a'), 120ms, 96),
         fetch_slow},
        {"a fast start, then a byte at a time", fetch,
         answer("* 1 FETCH (UID 1 BODY[] {300000}\r\n" + std::string(262144, 'a'), "a", 100ms),
         fetch_slow},
        {"a line growing a byte at a time", fetch, answer("* 1 FETCH (UID 1 FLAGS (", "x", 100ms),
         fetch_slow},
        {"lines that answer nothing, one at a time", fetch,
         answer("", "* OK still thinking\r\n", 100ms), fetch_slow},
        {"the greeting, a byte at a time", connect, dripped_greeting, "The server sent its greeting " + slow},
        {"an upload longer than the slack", append, slow_reader, "appended"},
        {"a long SEARCH whose percentage rises", search, searching(percentages), "2"},
        {"a long SEARCH whose count rises", search, searching(counts), "2"},
        {"the same progress again and again", search, searching(repeated),
         "The server sent its answer to UID SEARCH " + slow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer_ = std::make_shared<std::shared_ptr<Peer>>();
        auto options = serve(c.script);
        // The slack is shorter than the timeouts below, and the drips come at most 200 ms apart.
        // So the pace has to be what ends a slow answer, not the timeout for silence.
        options.answer_slack = 500ms;
        options.response_timeout = 2s;
        options.connect_timeout = 2s;
        auto result = runtime::block_on(c.flow(options));
        // Success and failure are folded into one string, so a case names a single expected start
        // for either.
        const std::string got = result.ok() ? *result : result.error().full();
        EXPECT_EQ(got.rfind(c.outcome, 0), 0u) << got;
    }
}

// A FETCH (or STORE) answer may bring two FETCH responses for each message
// it names and a margin more: servers tell of flags changed elsewhere
// meanwhile. A server that answers without end, the same message again
// and again or one never asked for, breaks the connection with that
// reason; under a set with '*' the mailbox's size bounds what was named.
TEST_F(ImapClientTest, AFetchAnswerIsHeldToTheMessagesItNames) {
    enum class Asks { UidFetch, UidFetchStar, Store, FetchAhead };
    struct Case {
        const char* what;
        Asks asks;
        std::string line;  // sent before the answer
        size_t times;
        std::string outcome;  // "ok", or the error's full text
    };
    // The limits follow from the rule of two per message plus a margin of 1000: two messages give
    // 1004, ten give 1020, one gives 1002 and five give 1010. The 300 stray responses of the first
    // case, with the two real ones, stay well under 1004.
    const std::vector<Case> cases = {
        {"flags changed elsewhere meanwhile", Asks::UidFetch, "* 7 FETCH (FLAGS (\\Seen))\r\n", 300, "ok"},
        {"the same message again and again", Asks::UidFetch, "* 1 FETCH (UID 1 FLAGS ())\r\n", 5000,
         "The server sent more than 1004 FETCH responses to UID FETCH asking for 2 messages, and no end to it"},
        {"a message not asked for, under a set with '*'", Asks::UidFetchStar, "* 1 FETCH (FLAGS ())\r\n", 5000,
         "The server sent more than 1020 FETCH responses to UID FETCH asking for 10 messages, and no end to it"},
        {"a STORE's answer without end", Asks::Store, "* 1 FETCH (FLAGS (\\Seen))\r\n", 5000,
         "The server sent more than 1002 FETCH responses to UID STORE asking for 1 message, and no end to it"},
        {"a FETCH sent ahead", Asks::FetchAhead, "* 1 FETCH (UID 1 FLAGS ())\r\n", 5000,
         "The server sent more than 1010 FETCH responses to FETCH asking for 5 messages, and no end to it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer_ = std::make_shared<std::shared_ptr<Peer>>();
        auto options = serve([&c](std::shared_ptr<Peer> p) -> Task<void> {
            co_await p->send(kGreeting);
            std::string tag = co_await p->command("SELECT \"INBOX\"");
            co_await p->send("* 10 EXISTS\r\n" + tag + " OK [READ-WRITE] done\r\n");
            // These lines have to match the calls in the client's switch below. The set 11:* names
            // a number past the ten messages the SELECT reported, so its size cannot be taken from
            // the set itself.
            const char* command = c.asks == Asks::UidFetch       ? "UID FETCH 1:2 (UID FLAGS)"
                                  : c.asks == Asks::UidFetchStar ? "UID FETCH 11:* (UID FLAGS)"
                                  : c.asks == Asks::Store        ? "UID STORE 3 +FLAGS (\\Seen)"
                                                                 : "FETCH 1:5 (UID FLAGS)";
            tag = co_await p->command(command);
            // No pause between the lines, so neither the pace nor the silence limit plays a part
            // and the count alone decides. The sending stops early once the client has hung up.
            co_await p->drip(c.line, 0ms, c.times);
            co_await p->send("* 1 FETCH (UID 1 FLAGS ())\r\n* 2 FETCH (UID 2 FLAGS ())\r\n" + tag + " OK done\r\n");
            // Only a connection still in use asks for more.
            if (std::string noop = co_await p->line(); !noop.empty())
                co_await p->send(noop.substr(0, noop.find(' ')) + " OK\r\n");
        });
        auto result = runtime::block_on([](Options options, Asks asks) -> Task<Result<void>> {
            LW_CO_TRY(auto client, co_await Client::connect(options));
            LW_CO_TRY_VOID(co_await client.select("INBOX"));
            size_t answered = 0;
            auto count = [&](Fetch&&) { ++answered; };
            switch (asks) {
            case Asks::UidFetch: LW_CO_TRY_VOID(co_await client.uid_fetch("1:2", "(UID FLAGS)", count)); break;
            case Asks::UidFetchStar: LW_CO_TRY_VOID(co_await client.uid_fetch("11:*", "(UID FLAGS)", count)); break;
            case Asks::Store: LW_CO_TRY_VOID(co_await client.uid_store("3", "+FLAGS (\\Seen)")); break;
            case Asks::FetchAhead: {
                // Sending and finishing are separate steps here, and the limit has to hold for the
                // finishing step, with the five messages named when the command was sent.
                LW_CO_TRY(auto tag, co_await client.send_fetch_ahead("1:5", "(UID FLAGS)"));
                LW_CO_TRY_VOID(co_await client.finish_fetch(tag, count, {}));
                break;
            }
            }
            co_return co_await client.noop();
        }(options, c.asks));
        // The whole text is compared, not just its start, so the exact limit and the singular "1
        // message" are checked as well.
        EXPECT_EQ(result.ok() ? std::string("ok") : result.error().full(), c.outcome);
    }
}

}  // namespace
}  // namespace lw::email::imap
