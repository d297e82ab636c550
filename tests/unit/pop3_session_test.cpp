// The POP3 session against a scripted server on loopback: greeting, login,
// multi-line answers, refusals, and servers that fall silent or never end a line.
#include "email/pop3/session.hpp"
#include "email/sasl.hpp"
#include "scripted_server.hpp"

#include <gtest/gtest.h>

namespace lw::email::pop3 {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using test::read;
using test::ScriptedServer;
using test::send;
using Strings = std::vector<std::string>;

// Time limits small enough for tests to run into them. Expected errors quote these values ("within
// 300 ms", "longer than 700 ms", "1048576 bytes"), so a change here must be made there too.
// whole_answer has to stay above transfer, or the trickling server in CommandFailures could not be
// told from a silent one.
Limits short_limits() {
    Limits limits;
    limits.connect = limits.handshake = 5s;
    limits.reply = limits.transfer = 300ms;
    limits.whole_answer = 700ms;
    limits.max_data_line = 1024 * 1024;
    return limits;
}

// SecurityMode::None also means that connect_oauth2 refuses this client, which is why the token
// tests call auth_xoauth2 on a session themselves.
Pop3Client plain_client(const ScriptedServer& server) {
    return Pop3Client{"127.0.0.1", server.port(), SecurityMode::None, short_limits()};
}

// Puts the greeting and an accepted USER and PASS in front of `rest`, so a test's own script
// starts at the first command after the login. Each read() stands for one command from the client.
std::vector<test::Step> logged_in(std::vector<test::Step> rest) {
    std::vector<test::Step> steps = {send("+OK POP3 ready <1.2@test>\r\n"), read(), send("+OK\r\n"), read(),
                                     send("+OK logged in\r\n")};
    steps.insert(steps.end(), rest.begin(), rest.end());
    return steps;
}
// Must match the credentials that logged_in_run and the failure tests pass in.
const Strings kLogin = {"USER me", "PASS secret"};

// The counterpart of logged_in() for what the server received: the two login lines, then the
// test's own commands.
Strings with_login(Strings rest) {
    Strings all = kLogin;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// Logs in and runs `work` on the session; its result is the test's.
template <typename T, typename F>
Result<T> logged_in_run(const Pop3Client& client, F work) {
    // The lambda captures nothing: client and work are parameters, so the coroutine's frame holds
    // them itself instead of relying on the closure object to outlive each suspension.
    return runtime::block_on([](Pop3Client client, F work) -> Task<Result<T>> {
        // A failed login ends here with its error, so `work` only ever sees a session that is
        // signed in.
        LW_CO_TRY(auto session, co_await client.connect_password("me", "secret"));
        co_return co_await work(session);
    }(client, std::move(work)));
}

TEST(Pop3Session, ListsReadsAndDeletes) {
    // One read() and one answer per command, in the order the lambda below issues them. The server
    // answers from the script whatever is asked, so message 7 need not be in the UIDL listing.
    ScriptedServer server(logged_in({
        read(), send("+OK\r\n1 uid-a\r\n2 uid-b\r\n.\r\n"),
        read(), send("+OK top follows\r\nSubject: one\r\n\r\n.\r\n"),
        read(), send("+OK 40 octets\r\nSubject: two\r\n\r\n..dot\r\n.x\r\n. \r\nbare lf\nend\r\n.\r\n"),
        read(), send("+OK deleted\r\n"),
        read(), send("+OK bye\r\n"),
    }));
    struct Seen {
        Listing uidl;
        std::string top, retr;
    };
    auto got = logged_in_run<Seen>(plain_client(server), [](Pop3Session& session) -> Task<Result<Seen>> {
        Seen seen;
        LW_CO_TRY(seen.uidl, co_await session.list("UIDL"));
        LW_CO_TRY(seen.top, co_await session.top(7, 0));
        LW_CO_TRY(seen.retr, co_await session.retr(2));
        LW_CO_TRY_VOID(co_await session.dele(12));
        LW_CO_TRY_VOID(co_await session.quit());
        co_return seen;
    });
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(got->uidl, (Listing{{1, "uid-a"}, {2, "uid-b"}}));
    EXPECT_EQ(got->top, "Subject: one\r\n\r\n");
    // Neither the status line nor the final dot is part of the message. Only "..dot" loses a dot;
    // ".x", ". " and the bare LF come through as sent. The "40 octets" of the status line does not
    // cut the text, which is 43 bytes long.
    EXPECT_EQ(got->retr, "Subject: two\r\n\r\n.dot\r\n.x\r\n. \r\nbare lf\nend\r\n");
    EXPECT_EQ(server.received(), with_login({"UIDL", "TOP 7 0", "RETR 2", "DELE 12", "QUIT"}));
}

// The answer is read buffer by buffer: a stuffed dot or the final ".\r\n"
// split between two reads must come out the same as in one.
TEST(Pop3Session, AnswersSplitBetweenReads) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::string expected;
    };
    // Each row cuts the stream where a decision is still open. After "line\r\n." and "\r" the
    // answer could be about to end; the "x" that follows shows it was text, and the single dot
    // stays. In "line end split" the dots of "..c" count as the start of a line only if the line
    // end, itself cut in two, is recognised across the reads.
    const Case cases[] = {
        {"stuffed dot alone", {"+OK\r\nSubject: a\r\n", ".", ".dot\r\n.\r\n"}, "Subject: a\r\n.dot\r\n"},
        {"terminator in three", {"+OK\r\nline\r\n", ".", "\r", "\n"}, "line\r\n"},
        {"dot then CR then text", {"+OK\r\nline\r\n.", "\r", "x\r\n.\r\n"}, "line\r\n.\rx\r\n"},
        {"line end split", {"+OK\r\nab\r", "\n..c\n", ".\n"}, "ab\r\n.c\n"},
        {"empty answer", {"+OK\r\n", ".\r\n"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<test::Step> script = {read()};
        for (const auto& piece : c.pieces) {
            script.push_back(send(piece));
            // The pause keeps the pieces from being merged into one read. Four of them add up to
            // 120 ms, still within the limits of short_limits().
            script.push_back(test::hold(30));
        }
        ScriptedServer server(logged_in(script));
        // 64 is more than any of these messages holds, so the end has to be found by the final dot
        // and not by the claimed size.
        auto got = logged_in_run<std::string>(plain_client(server),
                                              [](Pop3Session& session) { return session.retr(1, 64); });
        ASSERT_TRUE(got.ok()) << got.error().full();
        EXPECT_EQ(*got, c.expected);
    }
}

// An answer is read into the memory of a spent one without any of its old
// bytes, and what arrived behind its end is read as the next answer.
TEST(Pop3Session, ReusedRoomAndBytesBehindTheEnd) {
    // The answer to DELE travels with the end of the first message, before DELE has been sent. The
    // two reads in a row then take DELE and RETR 2, and only the second message is still to be
    // sent.
    ScriptedServer server(logged_in({read(), send("+OK\r\nSubject: one\r\n\r\n..x\r\n.\r\n+OK deleted\r\n"), read(),
                                     read(), send("+OK\r\nSubject: two\r\n.\r\n")}));
    struct Seen {
        std::string first, second;
    };
    auto got = logged_in_run<Seen>(plain_client(server), [](Pop3Session& session) -> Task<Result<Seen>> {
        Seen seen;
        // Filled with a letter that does not occur in either message, so a leftover byte would
        // show up in the comparison.
        std::string room(200'000, 'z');
        LW_CO_TRY(seen.first, co_await session.retr(1, 0, std::move(room)));
        LW_CO_TRY_VOID(co_await session.dele(1));
        // The move hands the first answer's own memory to `spent`, and the copy back keeps its
        // text for the check below. The second retrieval thus gets a string that still holds the
        // first message.
        std::string spent = std::move(seen.first);
        seen.first = spent;
        LW_CO_TRY(seen.second, co_await session.retr(2, 0, std::move(spent)));
        co_return seen;
    });
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(got->first, "Subject: one\r\n\r\n.x\r\n");
    EXPECT_EQ(got->second, "Subject: two\r\n");
    EXPECT_EQ(server.received(), with_login({"RETR 1", "DELE 1", "RETR 2"}));
}

// RETRs sent ahead of their answers: each answer is read whole and apart
// from the next, whichever size LIST claimed, even when the next answer
// arrived with the end of this one and is far longer than the stream's own
// buffer; a refused message leaves the answer behind it in place.
TEST(Pop3Session, PipelinedRetrievalsKeepTheirAnswersApart) {
    const std::string first = "Subject: one\r\n\r\n..dot\r\nbody\r\n";
    // 16 bytes of header and lines of 72 bytes each, 300,040 bytes in the end.
    std::string second = "Subject: two\r\n\r\n";
    while (second.size() < 300'000) second += std::string(70, 'b') + "\r\n";
    const std::string first_sent = "+OK\r\n" + first + ".\r\n";
    const std::string second_sent = "+OK\r\n" + second + ".\r\n";
    struct Case {
        const char* what;
        std::string sent;  // both answers, in one write
        size_t first_claim;
        bool first_refused;
    };
    // `first` is written as it goes over the wire, 29 bytes with its stuffed dot; the message
    // itself is one byte shorter, 28, which is the size in the first row. A claim of 3 ends inside
    // the message, and one of 1 MiB reaches past the end of both answers, so a read that trusted
    // it would take the second answer for part of the first.
    const Case cases[] = {
        {"sizes as LIST gives them", first_sent + second_sent, first.size() - 1, false},
        {"a size claimed too small", first_sent + second_sent, 3, false},
        {"a size claimed far too large", first_sent + second_sent, size_t(1) << 20, false},
        {"the first one refused", "-ERR gone\r\n" + second_sent, first.size() - 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both commands are read before anything is sent, so the two answers leave together in one
        // write.
        ScriptedServer server(logged_in({read(), read(), send(c.sent)}));
        struct Seen {
            // Both start out as errors, so an answer that was not read cannot pass for a success.
            Result<std::string> first = Error("not read");
            Result<std::string> second = Error("not read");
        };
        auto got = logged_in_run<Seen>(plain_client(server), [&](Pop3Session& session) -> Task<Result<Seen>> {
            LW_CO_TRY_VOID(co_await session.send_retr(1));
            LW_CO_TRY_VOID(co_await session.send_retr(2));
            Seen seen;
            // Stored as it is, without LW_CO_TRY: a refusal of the first message must not end the
            // coroutine, since the second answer still has to be read. The last argument is true
            // only here, where another answer is still due.
            seen.first = co_await session.read_retrieved(c.first_claim, {}, true);
            // Claims 10,000 bytes too few, so the tail of the message must be read beyond the
            // claimed size.
            seen.second = co_await session.read_retrieved(second.size() - 10'000);
            co_return seen;
        });
        ASSERT_TRUE(got.ok()) << got.error().full();
        if (c.first_refused) {
            ASSERT_FALSE(got->first.ok());
            EXPECT_EQ(got->first.error().full(), "-ERR gone");
        } else {
            ASSERT_TRUE(got->first.ok()) << got->first.error().full();
            EXPECT_EQ(*got->first, "Subject: one\r\n\r\n.dot\r\nbody\r\n");
        }
        ASSERT_TRUE(got->second.ok()) << got->second.error().full();
        EXPECT_EQ(*got->second, second);
        EXPECT_EQ(server.received(), with_login({"RETR 1", "RETR 2"}));
    }
}

// Servers that quote the refused line: the password or token never reaches the error.
TEST(Pop3Session, EchoedSecretsNeverReachTheError) {
    // The form in which the token goes over the wire. A server may quote this or the bare token,
    // and both have to be blanked out.
    std::string payload = sasl::xoauth2_payload("me", "ya29.secret-token");
    struct Case {
        const char* what;
        bool oauth;
        std::vector<test::Step> script;
        std::string error;
    };
    // These scripts begin with the greeting because the login itself is what fails. Only the
    // secret is replaced: the words around it, such as "expired" after the token, stay in the
    // error. In the last row the second read() takes the client's reply to the "+" challenge,
    // which has to come before the refusal.
    const Case cases[] = {
        {"PASS echoed", false,
         {send("+OK\r\n"), read(), send("+OK\r\n"), read(), send("-ERR [AUTH] Unknown: PASS secret\r\n")},
         "POP3 rejected the password: -ERR [AUTH] Unknown: PASS [redacted]"},
        {"XOAUTH2 payload echoed", true, {send("+OK\r\n"), read(), send("-ERR Unknown: AUTH XOAUTH2 " + payload + "\r\n")},
         "POP3 rejected the OAuth2 token: -ERR Unknown: AUTH XOAUTH2 [redacted]"},
        {"XOAUTH2 token echoed after the challenge", true,
         {send("+OK\r\n"), read(), send("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n"), read(),
          send("-ERR token ya29.secret-token expired\r\n")},
         "POP3 rejected the OAuth2 token: -ERR token [redacted] expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(c.script);
        Pop3Client client = plain_client(server);
        // connect() and auth_xoauth2() are called one by one because connect_oauth2() turns down
        // an unencrypted connection before it sends anything.
        auto got = c.oauth ? runtime::block_on([](Pop3Client client) -> Task<Result<Pop3Session>> {
            LW_CO_TRY(auto session, co_await client.connect());
            LW_CO_TRY_VOID(co_await session.auth_xoauth2("me", "ya29.secret-token"));
            co_return std::move(session);
        }(client))
                           : runtime::block_on(client.connect_password("me", "secret"));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().full(), c.error);
    }
}

TEST(Pop3Session, ConnectAndLoginFailures) {
    struct Case {
        const char* what;
        std::vector<test::Step> script;
        std::string error;
        Strings sent;
    };
    // The text before the colon names the step that failed. The server's line loses its line end
    // and trailing space but keeps the double space inside, and "+ok" is not accepted for "+OK".
    // An empty script is a server that accepts and says nothing, which ends at the 300 ms reply
    // limit. The 65536 bytes are not set in short_limits(); its max_data_line shows in
    // CommandFailures, for a line inside an answer.
    const Case cases[] = {
        {"negative greeting", {send("-ERR  too busy \r\n")}, "Unexpected POP3 greeting: -ERR  too busy", {}},
        {"closed before greeting", {test::close()}, "Unexpected POP3 greeting: The server closed the connection", {}},
        {"lower-case greeting", {send("+ok hi\r\n")}, "Unexpected POP3 greeting: +ok hi", {}},
        {"user refused", {send("+OK\r\n"), read(), send("-ERR unknown user\r\n")},
         "POP3 rejected the username: -ERR unknown user", {"USER me"}},
        {"password refused", {send("+OK\r\n"), read(), send("+OK\r\n"), read(), send("-ERR [AUTH] bad password\r\n")},
         "POP3 rejected the password: -ERR [AUTH] bad password", kLogin},
        {"closed at password", {send("+OK\r\n"), read(), send("+OK\r\n"), read(), test::close()},
         "POP3 rejected the password: The server closed the connection", kLogin},
        {"silent greeting", {}, "Unexpected POP3 greeting: The POP3 server did not answer within 300 ms", {}},
        {"endless greeting", {test::flood("+OK ")}, "Unexpected POP3 greeting: The POP3 server sent a line longer than 65536 bytes", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(c.script);
        auto got = runtime::block_on(plain_client(server).connect_password("me", "secret"));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().full(), c.error);
        // After a refused USER the password must not have been sent.
        EXPECT_EQ(server.received(), c.sent);
    }
}

// A refusal leaves the conversation in step; any other failure breaks it off,
// and the next command fails at once without being sent.
TEST(Pop3Session, CommandFailures) {
    struct Case {
        const char* what;
        std::vector<test::Step> script;
        std::string error;
        bool usable;
    };
    // Each 200 ms pause is shorter than the 300 ms a single wait may take, so only the limit on
    // the whole answer can stop this. Lines come at about 0, 200, 400 and 600 ms, and the 700 ms
    // run out before the fifth.
    std::vector<test::Step> trickle = {read(), send("+OK\r\n")};
    for (int i = 0; i < 6; ++i) {
        trickle.push_back(send("line\r\n"));
        trickle.push_back(test::hold(200));
    }
    // Only the refusal is a complete answer. In the other rows the client stops somewhere inside
    // one, and what came next could not be told apart from the rest of it.
    const Case cases[] = {
        {"negative answer", {read(), send("-ERR no such message\r\n")}, "-ERR no such message", true},
        {"cut off before the end", {read(), send("+OK\r\nSubject: x\r\n\r\nbody\r\n"), test::close()},
         "The server closed the connection", false},
        {"silent in the middle", {read(), send("+OK\r\nSubject: x\r\n")}, "The POP3 server did not answer within 300 ms",
         false},
        {"endless line", {read(), test::flood("+OK\r\nSubject: ")}, "The POP3 server sent a line longer than 1048576 bytes",
         false},
        {"trickling without end", trickle, "The POP3 server took longer than 700 ms over one answer", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(logged_in(c.script));
        struct Seen {
            Result<std::string> first, second;
            bool usable;
        };
        auto got = logged_in_run<Seen>(plain_client(server), [](Pop3Session& session) -> Task<Result<Seen>> {
            auto first = co_await session.retr(1);
            bool usable = session.usable();
            // Not one conditional expression around a co_await: GCC 12 may
            // destroy its result twice.
            Result<std::string> second = std::string();
            // Tried only on a broken session: the script of the refused row has no second answer
            // to give.
            if (!usable) second = co_await session.retr(2);
            co_return Seen{std::move(first), std::move(second), usable};
        });
        ASSERT_TRUE(got.ok()) << got.error().full();
        ASSERT_FALSE(got->first.ok()) << *got->first;
        EXPECT_EQ(got->first.error().full(), c.error);
        EXPECT_EQ(got->usable, c.usable);
        // `second` still holds its empty starting value here, so there is nothing more to check.
        if (c.usable) continue;
        ASSERT_FALSE(got->second.ok());
        // The later error repeats the cause of the first one, so a caller that sees only this one
        // still learns what went wrong.
        EXPECT_EQ(got->second.error().full(), "The connection to the POP3 server was lost: " + c.error);
        EXPECT_EQ(server.received(), with_login({"RETR 1"})) << "nothing is sent on a broken conversation";
    }
}

// The size a server claims in LIST is only a hint: a small message does
// not hold on to room for a huge one.
TEST(Pop3Session, ClaimedSizeReservesModestly) {
    // The message is 22 bytes long, while the call below claims 512 MiB for it.
    ScriptedServer server(logged_in({read(), send("+OK\r\nSubject: small\r\n\r\nhi\r\n.\r\n")}));
    auto got = logged_in_run<std::string>(plain_client(server),
                                          [](Pop3Session& session) { return session.retr(1, size_t(512) << 20); });
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(*got, "Subject: small\r\n\r\nhi\r\n");
    // Capacity, not size, shows what the string really holds on to; up to 2 MiB is accepted.
    EXPECT_LE(got->capacity(), size_t(2) << 20);
}

// Flattens several pieces of script into one, so that sequences built by a helper can stand next
// to single steps.
std::vector<test::Step> joined(std::vector<std::vector<test::Step>> parts) {
    std::vector<test::Step> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Inside an answer whose size LIST gave, reads wait for the rest of it
// rather than wake for every piece; a size that promises more than the
// server sends must cost a short wait, never the time limit, and a server
// that falls silent is still noticed within the limit.
TEST(Pop3Session, ReadsInsideAnAnswerOfKnownSize) {
    std::string large = "Subject: large\r\n\r\n";
    while (large.size() < 300'000) large += std::string(70, 'l') + "\r\n";
    const std::string small = "Subject: small\r\n\r\nhi\r\n";
    auto answer = [](const std::string& message) { return "+OK\r\n" + message + ".\r\n"; };
    const std::string large_sent = answer(large);
    // The status line on its own first, so that the message's bytes are
    // read by a wait of their own.
    auto after_a_pause = [](const std::string& message) {
        return std::vector<test::Step>{send("+OK\r\n"), test::hold(50), send(message + ".\r\n")};
    };
    struct Case {
        const char* what;
        std::vector<test::Step> script;  // after the login
        std::vector<std::pair<size_t, std::string>> retrievals;  // claimed size, message
        std::chrono::milliseconds transfer;
        std::string error;  // of the last retrieval
    };
    // Rounded down; the last piece is cut without a length and so takes the remainder too.
    const size_t third = large_sent.size() / 3;
    // In the first row 400,000 bytes are claimed for a message of 22, and the server sends no more
    // until the next command arrives: a read that insisted on the claimed size would sit out the
    // 30 s. The third row pauses in the middle of an answer and then retrieves a second one, which
    // shows that the session is still in step. In the last row the rest never comes, and the 400
    // ms limit must end the wait.
    const Case cases[] = {
        {"sizes far too large, the server waiting for the next command",
         joined({{read()}, after_a_pause(small), {read()}, after_a_pause(small), {read(), send(large_sent)}}),
         {{400'000, small}, {400'000, small}, {large.size(), large}},
         30s,
         ""},
        {"the size right, the answer in pieces",
         {read(), send(large_sent.substr(0, third)), test::hold(30), send(large_sent.substr(third, third)),
          test::hold(30), send(large_sent.substr(2 * third))},
         {{large.size(), large}},
         30s,
         ""},
        {"the size right, pauses longer than a read waits for the rest",
         {read(), send(large_sent.substr(0, third)), test::hold(300), send(large_sent.substr(third, third)),
          test::hold(300), send(large_sent.substr(2 * third)), read(), send(large_sent)},
         {{large.size(), large}, {large.size(), large}},
         30s,
         ""},
        {"the size right, the server silent half way",
         {read(), send(large_sent.substr(0, third))},
         {{large.size(), large}},
         400ms,
         "The POP3 server did not answer within 400 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(logged_in(c.script));
        Pop3Client client = plain_client(server);
        client.limits.transfer = c.transfer;
        // Well above every transfer limit used here, so that the limit on the whole answer does
        // not end a retrieval first. The 700 ms of short_limits() would leave hardly any margin
        // over the two 300 ms pauses.
        client.limits.whole_answer = 60s;
        const auto started = std::chrono::steady_clock::now();
        auto got = logged_in_run<std::vector<Result<std::string>>>(
            client, [&](Pop3Session& session) -> Task<Result<std::vector<Result<std::string>>>> {
                std::vector<Result<std::string>> out;
                // Results are collected instead of returned at the first error, so the check below
                // can tell which retrieval failed.
                for (size_t i = 0; i < c.retrievals.size(); ++i) {
                    Result<std::string> one = co_await session.retr(uint32_t(i + 1), c.retrievals[i].first);
                    out.push_back(std::move(one));
                }
                co_return out;
            });
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(got.ok()) << got.error().full();
        ASSERT_EQ(got->size(), c.retrievals.size());
        for (size_t i = 0; i < got->size(); ++i) {
            const Result<std::string>& one = (*got)[i];
            // Only the last retrieval may fail; those before it must have delivered their message
            // even in a row that expects an error.
            if (i + 1 == got->size() && !c.error.empty()) {
                ASSERT_FALSE(one.ok());
                EXPECT_EQ(one.error().full(), c.error);
                continue;
            }
            ASSERT_TRUE(one.ok()) << i << ": " << one.error().full();
            EXPECT_EQ(*one, c.retrievals[i].second) << i;
        }
        // Far below the time limit: no read sat out the limit waiting for
        // bytes that were never coming.
        EXPECT_LT(took, std::max<std::chrono::steady_clock::duration>(c.transfer / 4, 2s));
    }
}

// In POP3 the server carries out deletions only at QUIT, so a refusal here can mean that messages
// marked by DELE are still there and must not be taken for success.
TEST(Pop3Session, QuitRefusedIsAnError) {
    ScriptedServer server(logged_in({read(), send("-ERR could not delete\r\n")}));
    auto got = logged_in_run<bool>(plain_client(server), [](Pop3Session& session) -> Task<Result<bool>> {
        LW_CO_TRY_VOID(co_await session.quit());
        co_return true;
    });
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().full(), "-ERR could not delete");
}

TEST(Pop3Session, LineBreaksInCredentialsAreNotSent) {
    // Sent as it stands, the first user name would reach the server as two commands, the second a
    // DELE. A bare LF is refused as well as CRLF.
    for (auto [user, password, error] : {std::tuple{"me\r\nDELE 1", "secret", "The user name contains a line break or NUL byte"},
                                         std::tuple{"me", "pw\nDELE 1", "The password contains a line break or NUL byte"}}) {
        ScriptedServer server({send("+OK\r\n")});
        auto got = runtime::block_on(plain_client(server).connect_password(user, password));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().full(), error);
        // In the second row the user name is fine, yet USER was not sent either: both values are
        // checked before the first command.
        EXPECT_EQ(server.received(), Strings{});
    }
}

// A refused STLS ends the connection attempt with the server's own words. STLS is the one command
// received, so the client did not carry on unencrypted.
TEST(Pop3Session, StlsRefused) {
    ScriptedServer server({send("+OK ready\r\n"), read(), send("-ERR TLS not configured \r\n")});
    Pop3Client client = plain_client(server);
    client.security = SecurityMode::StartTls;
    auto got = runtime::block_on(client.connect());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().full(), "-ERR TLS not configured");
    EXPECT_EQ(server.received(), Strings{"STLS"});
}

TEST(Pop3Session, OAuth2) {
    // Refused on a plain connection before connecting at all: no server listens here.
    auto plain = runtime::block_on(Pop3Client{"127.0.0.1", 1, SecurityMode::None, short_limits()}.connect_oauth2("me", "tok"));
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error().full(), "OAuth2 needs an encrypted connection; set this account to SSL/TLS or STLS");

    struct Case {
        const char* what;
        std::vector<test::Step> script;
        std::string error;  // empty: signed in
        Strings sent;
    };
    // Same user and token in each row, so one expected line serves them all.
    const std::string auth = "AUTH XOAUTH2 dXNlcj1tZQFhdXRoPUJlYXJlciB0b2sBAQ==";
    // No greeting in these scripts, because the session is put on the socket directly and
    // connect() is not involved. A "+" challenge is answered with an empty line, seen as "" in
    // `sent`, and the refusal after it is the one reported. An empty line counts as a refusal with
    // no text. A closed connection is reported without the "rejected the OAuth2 token" prefix,
    // since the server did not judge the token.
    const Case cases[] = {
        {"accepted", {read(), send("+OK welcome\r\n")}, "", {auth}},
        {"refused", {read(), send("-ERR [AUTH] invalid token\r\n")}, "POP3 rejected the OAuth2 token: -ERR [AUTH] invalid token", {auth}},
        {"continuation", {read(), send("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n"), read(), send("-ERR auth failed\r\n")},
         "POP3 rejected the OAuth2 token: -ERR auth failed", {auth, ""}},
        {"empty line", {read(), send("\r\n")}, "POP3 rejected the OAuth2 token: ", {auth}},
        {"closed", {read(), test::close()}, "The server closed the connection", {auth}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server(c.script);
        // Building the session by hand gets around the encryption check tested above, so the
        // exchange can be scripted in plain text.
        auto got = runtime::block_on([](uint16_t port) -> Task<Result<void>> {
            LW_CO_TRY(auto socket, co_await connect_tcp("127.0.0.1", port, 5s));
            Pop3Session session(LineStream("POP3", std::move(socket)), short_limits());
            co_return co_await session.auth_xoauth2("me", "tok");
        }(server.port()));
        if (c.error.empty()) {
            EXPECT_TRUE(got.ok()) << got.error().full();
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().full(), c.error);
        }
        EXPECT_EQ(server.received(), c.sent);
    }
}

}  // namespace
}  // namespace lw::email::pop3
