// The IMAP client session against our fake server's faults: each ends with
// a clear error within its time limit, never a hang or a crash.
#include "email/imap/client.hpp"
#include "log_recorder.hpp"
#include "peers.hpp"

#include <gtest/gtest.h>

// g++ 12 mistakes the frame allocation of asio's awaitables for a mismatched
// new/delete pair in this file; the pair is asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::email::imap {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using test::FakeImapPeer;

// Small limits let each fault reach its end within seconds. The expected texts in the fault table
// quote these values (2s, 4 seconds, 5000 lines, 100000 and 10000000 bytes), so a change here
// needs the same change there. The command deadline must stay longer than the wait for a single
// response, or the "No answer" cases would end with the other error.
Options fake_options(const FakeImapPeer& peer) {
    Options options;
    options.host = "127.0.0.1";
    options.port = peer.imap_port();
    options.security = SecurityMode::None;
    options.connect_timeout = 2s;
    options.response_timeout = 2s;
    options.command_deadline = 4s;
    options.max_unused_per_command = 5000;
    options.limits.max_line = 100'000;
    options.limits.max_literal = 10'000'000;
    return options;
}

// Fetch and Search are alternatives after Select, not one after the other.
enum class Step { Connect, Select, Fetch, Search };

// Connects, signs in, selects INBOX and fetches or searches, stopping at `until`.
Task<Result<void>> session(Options options, Step until) {
    // Any failing step returns its error at once, and reaching `until` without one returns
    // success. A fault that does not show by then therefore fails the caller's ASSERT_FALSE.
    LW_CO_TRY(auto client, co_await Client::connect(options));
    if (until == Step::Connect) co_return Result<void>();
    LW_CO_TRY_VOID(co_await client.login(FakeImapPeer::user(), FakeImapPeer::password()));
    LW_CO_TRY_VOID(co_await client.select("INBOX"));
    if (until == Step::Select) co_return Result<void>();
    if (until == Step::Search) {
        LW_CO_TRY_VOID(co_await client.uid_search("ALL"));
    } else {
        // The callback drops what it gets: messages delivered before the fault do not matter, only
        // how the command ends.
        LW_CO_TRY_VOID(co_await client.uid_fetch("1:*", "(UID RFC822.SIZE BODY.PEEK[])", [](Fetch&&) {}));
    }
    co_return Result<void>();
}

TEST(ImapFakeServer, FaultsEndWithAClearError) {
    test::UseTestCa ca;
    struct Case {
        const char* scenario;
        Step step;
        const char* error;  // start of the error's full text
    };
    // The floods part the two limits. Without a pause, 5000 lines pass long before 4 seconds are
    // up, so the count ends the command. At 0.2 seconds apart only about 20 lines fit into 4
    // seconds, and no gap comes near the 2-second wait, so the deadline for the whole command has
    // to end it.
    const Case cases[] = {
        {"silent-greeting", Step::Connect, "No answer from the server within 2s"},
        {"endless-greeting", Step::Connect, "IMAP response line longer than 100000 bytes"},
        {"silent:SELECT", Step::Select, "No answer from the server within 2s"},
        {"bye:SELECT", Step::Select, "The IMAP server ended the session"},
        {"drop-after:3", Step::Fetch, "Connection closed by the server"},
        {"fail-message:4", Step::Fetch, "IMAP UID FETCH refused"},
        {"oversized-literal:1000000000000", Step::Fetch,
         "IMAP literal of 1000000000000 bytes is over the limit of 10000000 bytes"},
        {"malformed:literal", Step::Fetch, ""},
        {"malformed:paren", Step::Fetch, ""},
        {"malformed:garbage", Step::Fetch, ""},
        {"malformed:tag", Step::Fetch, ""},
        {"truncate-search:5", Step::Search, "Connection closed by the server"},
        // Lines that answer nothing, each well within the wait for a line
        // (the server would answer after 20 seconds of them).
        {"flood:SELECT:0:20", Step::Select, "The server sent more than 5000 lines that do not answer SELECT"},
        {"flood:SELECT:0.2:20", Step::Select, "The server did not finish its answer to SELECT within 4 seconds"},
        {"flood:FETCH:0.2:20", Step::Fetch, "The server did not finish its answer to UID FETCH within 4 seconds"},
    };
    for (const Case& c : cases) {
        // A new server for each case, so one fault cannot affect the next.
        FakeImapPeer peer(test::FakeImapOptions{.scenarios = {c.scenario}});
        auto started = std::chrono::steady_clock::now();
        auto result = runtime::block_on(session(fake_options(peer), c.step));
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(result.ok()) << c.scenario;
        // rfind with position 0 can match only at the start, which makes this a prefix test. An
        // empty expected text matches any error, so the malformed cases ask just for a failure,
        // whatever its wording.
        EXPECT_EQ(result.error().full().rfind(c.error, 0), 0u) << c.scenario << ": " << result.error().full();
        // Well inside the sum of the limits involved, with room for a slow machine.
        EXPECT_LT(took, 15s) << c.scenario;
    }
}

TEST(ImapFakeServer, HealthyServerServesEveryMessageByteForByte) {
    FakeImapPeer peer(test::FakeImapOptions{.messages = 20});
    auto result = runtime::block_on([](Options options) -> Task<Result<std::vector<Fetch>>> {
        LW_CO_TRY(auto client, co_await Client::connect(options));
        LW_CO_TRY_VOID(co_await client.login(FakeImapPeer::user(), FakeImapPeer::password()));
        LW_CO_TRY(auto selected, co_await client.select("INBOX"));
        EXPECT_EQ(selected.exists, 20u);
        LW_CO_TRY(auto fetched, co_await client.uid_fetch("1:*", "(UID FLAGS BODY.PEEK[])"));
        LW_CO_TRY_VOID(co_await client.logout());
        // The client is destroyed when this coroutine ends, and the messages are compared after
        // that, so each Fetch has to own its bytes.
        co_return fetched;
    }(fake_options(peer)));
    ASSERT_TRUE(result.ok()) << result.error().full();
    // Must stop the test on a mismatch: with too few messages the loop below would pass without
    // comparing them.
    ASSERT_EQ(result->size(), 20u);
    for (const Fetch& f : *result) {
        // Both are dereferenced on the next line. The UID also picks the server's original, so the
        // comparison does not depend on the order of arrival.
        ASSERT_TRUE(f.uid && f.whole_message());
        EXPECT_EQ(*f.whole_message(), peer.message(*f.uid)) << *f.uid;
    }
}

// A server that quotes the refused command line, password or token and
// all, in an untagged BAD and in its tagged refusal.
TEST(ImapFakeServer, EchoedSecretsNeverLeaveTheClient) {
    test::UseTestCa ca;
    // Set up before the first connection and at debug level, so the most detailed lines are
    // recorded too.
    test::LogRecorder log("debug");
    const std::string token = "ya29.secret-token";
    struct Case {
        const char* what;
        std::string script;
        bool oauth;
        std::string error;
    };
    // The expected errors are compared whole, which also shows how far the redaction goes: the
    // user name of LOGIN stays readable and only the password is replaced, while the XOAUTH2 line
    // is replaced entirely. The second script spells out A0001 because the line it answers is a
    // continuation and carries no tag of its own.
    const Case cases[] = {
        {"LOGIN",
         R"({"rules": [{"command": "LOGIN", "reply": ["* BAD Unexpected: {line}", "{tag} NO [AUTHENTICATIONFAILED] Refused {line}"]}]})",
         false, "IMAP LOGIN refused: [AUTHENTICATIONFAILED] Refused A0001 LOGIN \"alice\" [redacted]"},
        // The client's tag is A0001: the greeting lists the capabilities.
        {"AUTHENTICATE XOAUTH2",
         R"({"rules": [{"command": "AUTHENTICATE", "reply": ["+ "]},
                       {"line": "^dXNlcj", "reply": ["* BAD Unexpected: {line}", "A0001 NO [AUTHENTICATIONFAILED] Refused {line}"]}]})",
         true, "IMAP AUTHENTICATE refused: [AUTHENTICATIONFAILED] Refused [redacted]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeImapPeer peer(test::FakeImapOptions{.script = c.script});
        // The three places in the client where the server's words can surface: the error, the
        // untagged responses and the tagged completion.
        struct Seen {
            Error error;
            std::vector<Response> unsolicited;
            std::optional<Tagged> completion;
        };
        auto seen = runtime::block_on([](Options options, bool oauth, std::string token) -> Task<Result<Seen>> {
            LW_CO_TRY(auto client, co_await Client::connect(options));
            auto signing_in = oauth ? client.authenticate_xoauth2("tokenuser", token)
                                    : client.login(FakeImapPeer::user(), FakeImapPeer::password());
            auto signed_in = co_await std::move(signing_in);
            // A sign-in that succeeds is turned into an error, so that the ASSERT on `seen` fails
            // rather than the checks running on nothing.
            if (signed_in.ok()) co_return Error("signed in");
            co_return Seen{signed_in.error(), client.take_unsolicited(), client.last_completion()};
        }(fake_options(peer), c.oauth, token));
        ASSERT_TRUE(seen.ok()) << seen.error().full();
        std::string text = seen->error.full();
        EXPECT_EQ(text, c.error);
        // Both secrets are looked for in both cases, though each case sends only one of them.
        for (const std::string& secret : {FakeImapPeer::password(), token}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
            for (const auto& r : seen->unsolicited)
                if (auto* condition = std::get_if<Condition>(&r)) {
                    EXPECT_EQ(condition->text.find(secret), std::string::npos) << condition->text;
                }
            ASSERT_TRUE(seen->completion);
            EXPECT_EQ(seen->completion->text.find(secret), std::string::npos) << seen->completion->text;
            // The recorder outlives the loop, so the second case also searches the lines logged
            // during the first.
            for (const auto& line : log.messages()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
        // The XOAUTH2 line carries the token in encoded form, which a search for the plain token
        // would miss. This looks for the start of that encoded line instead.
        EXPECT_EQ(text.find("dXNlcj1"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace lw::email::imap
