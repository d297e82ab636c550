// The IMAP client session against a real Dovecot on loopback.
#include "email/imap/client.hpp"
#include "email/imap/utf7.hpp"
#include "peers.hpp"

#include <gtest/gtest.h>

#include <random>

namespace lw::email::imap {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using test::DovecotPeer;

// The port follows the security mode: Tls goes straight to the IMAPS port, while StartTls and None
// both use the plain IMAP port and differ only in whether the connection is upgraded there. Mixing
// the two up would make the first bytes on the wire meaningless to the other side.
Options dovecot_options(const DovecotPeer& peer, SecurityMode security) {
    Options options;
    options.host = "localhost";
    options.port = security == SecurityMode::Tls ? peer.imaps_port() : peer.imap_port();
    options.security = security;
    options.connect_timeout = 20s;
    options.response_timeout = 60s;
    return options;
}

// Connects and logs in with the password user. A failure of either step leaves through the
// LW_CO_TRY macros as this task's own error, so callers can treat it as one step. The options come
// by value because the coroutine frame then owns them across the suspensions.
Task<Result<Client>> signed_in(Options options) {
    LW_CO_TRY(auto client, co_await Client::connect(options));
    LW_CO_TRY_VOID(co_await client.login(DovecotPeer::user(), DovecotPeer::password()));
    co_return std::move(client);
}

std::string simple_message(const std::string& subject) {
    return "From: Alice <alice@example.com>\r\nTo: bob@example.com\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject + "@example.com>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nHello.\r\n";
}

// A message with an 8-bit binary attachment (every byte but NUL, CR and LF,
// in lines of up to 6,000 bytes) and a long text line.
std::string binary_message() {
    // A fixed seed, and a generator whose sequence the C++ standard defines, give the same bytes
    // on each run, so a failure can be repeated.
    std::mt19937 random(42);
    std::string attachment;
    for (int line = 0; line < 40; ++line) {
        // The remainder is 0 to 5999, so a line holds 1 to 6000 bytes and is never empty.
        size_t length = 1 + random() % 6000;
        for (size_t i = 0; i < length; ++i) {
            char c;
            // 1 + (0 to 254) gives 1 to 255, which rules out NUL, a byte that an ordinary IMAP
            // literal may not hold. CR and LF are drawn again, since a stray one would add a line
            // break that is not a proper CRLF.
            do c = char(1 + random() % 255);
            while (c == '\r' || c == '\n');
            attachment.push_back(c);
        }
        // Each line ends in CRLF, the last one too, so the closing "--b--" starts a line of its
        // own as a MIME boundary must.
        attachment += "\r\n";
    }
    // Exactly two parts, the 9000-character text line and the attachment; the append test counts
    // them in the BODYSTRUCTURE.
    return "From: alice@example.com\r\nSubject: binary\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n" +
           std::string(9000, 'x') + "\r\n--b\r\nContent-Type: application/octet-stream\r\n"
           "Content-Transfer-Encoding: binary\r\nContent-Disposition: attachment; filename=\"blob.bin\"\r\n\r\n" +
           attachment + "--b--\r\n";
}

// GoogleTest builds a new fixture for each test, so ca_ is in place before the body runs. The
// DovecotPeer is made in the bodies instead, as its options differ. The message counts and UIDs
// expected below hold only when mailboxes start out empty.
class ImapDovecotTest : public ::testing::Test {
protected:
    test::UseTestCa ca_;
};

TEST_F(ImapDovecotTest, RefusedLoginKeepsAuthenticationFailed) {
    DovecotPeer peer;
    // The lambda captures nothing and takes its data as parameters. Parameters are moved or copied
    // into the coroutine frame, whereas captures would stay in the closure object, which the frame
    // does not keep alive. The other coroutine lambdas here do the same.
    auto result = runtime::block_on([](Options options) -> Task<Result<std::string>> {
        LW_CO_TRY(auto client, co_await Client::connect(options));
        auto login = co_await client.login(DovecotPeer::user(), "wrong password");
        // The refusal is returned as a value, so a failed connection still fails the ASSERT below
        // on its own. A login that wrongly succeeds gives an empty string, in which the search for
        // the response code finds nothing.
        co_return login.ok() ? std::string() : login.error().full();
    }(dovecot_options(peer, SecurityMode::Tls)));
    ASSERT_TRUE(result.ok()) << result.error().full();
    EXPECT_NE(result->find("[AUTHENTICATIONFAILED]"), std::string::npos) << *result;
}

TEST_F(ImapDovecotTest, Xoauth2WithTheTokenUser) {
    DovecotPeer peer;
    struct Case {
        std::string token;
        bool ok;
    };
    for (const Case& c : {Case{DovecotPeer::token(), true}, Case{"ya29.wrong", false}}) {
        auto result = runtime::block_on([](Options options, std::string token) -> Task<Result<bool>> {
            LW_CO_TRY(auto client, co_await Client::connect(options));
            auto auth = co_await client.authenticate_xoauth2(DovecotPeer::token_user(), token);
            if (!auth.ok()) {
                EXPECT_NE(auth.error().full().find("IMAP AUTHENTICATE refused"), std::string::npos) << auth.error().full();
                EXPECT_EQ(auth.error().full().find(token), std::string::npos);  // the token is never repeated
                // A refused sign-in is an orderly answer, not a fault of the connection, so the
                // client must not count itself as broken.
                EXPECT_FALSE(client.broken());
                co_return false;
            }
            EXPECT_TRUE(client.has_capability("IDLE"));  // read again after signing in
            // SELECT is valid only once signed in, so this shows that the server, too, regards the
            // session as authenticated.
            LW_CO_TRY_VOID(co_await client.select("INBOX"));
            LW_CO_TRY_VOID(co_await client.logout());
            co_return true;
        }(dovecot_options(peer, SecurityMode::StartTls), c.token));
        ASSERT_TRUE(result.ok()) << result.error().full();
        EXPECT_EQ(*result, c.ok) << c.token;
    }
}

TEST_F(ImapDovecotTest, TlsAndStarttlsWithTheTestCaOnly) {
    DovecotPeer peer;
    for (SecurityMode security : {SecurityMode::Tls, SecurityMode::StartTls}) {
        auto result = runtime::block_on([](Options options) -> Task<Result<bool>> {
            LW_CO_TRY(auto client, co_await signed_in(options));
            co_return client.is_tls();
        }(dovecot_options(peer, security)));
        ASSERT_TRUE(result.ok()) << result.error().full();
        EXPECT_TRUE(*result);
    }
    // Without the test CA the server's certificate is just self-made: refused.
    test::UseTestCa nothing_trusted("/nonexistent");
    for (SecurityMode security : {SecurityMode::Tls, SecurityMode::StartTls}) {
        // No login is needed here: the handshake, and with it the certificate check, belongs to
        // connect().
        auto result = runtime::block_on(Client::connect(dovecot_options(peer, security)));
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().full().find("certificate verify failed"), std::string::npos) << result.error().full();
        // With STARTTLS the handshake comes after a plain exchange has already worked, so the
        // error names that step as well. message() is checked for the step, full() for the
        // underlying cause.
        if (security == SecurityMode::StartTls) {
            EXPECT_TRUE(result.error().message().starts_with("TLS handshake after STARTTLS failed: "))
                << result.error().message();
        }
    }
}

TEST_F(ImapDovecotTest, AppendThenFetchGivesIdenticalBytes) {
    DovecotPeer peer;
    const std::string message = binary_message();
    auto result = runtime::block_on([](Options options, std::string message) -> Task<Result<void>> {
        LW_CO_TRY(auto client, co_await signed_in(options));
        std::vector<std::string> flags{"\\Seen"};
        LW_CO_TRY(auto appended, co_await client.append("Archive", message, flags));
        // The server reports the UID of the new message, which the fetch below then uses. The
        // fallback "1:*" would name the same message, as Archive holds just this one.
        EXPECT_TRUE(appended);  // UIDPLUS
        LW_CO_TRY(auto selected, co_await client.select("Archive"));
        EXPECT_EQ(selected.exists, 1u);
        std::string uid = appended ? appended->uids : "1:*";
        LW_CO_TRY(auto fetched, co_await client.uid_fetch(uid, "(UID FLAGS RFC822.SIZE BODYSTRUCTURE BODY.PEEK[])"));
        EXPECT_EQ(fetched.size(), 1u);
        // The EXPECT above does not stop the coroutine, so this guard keeps fetched[0] from
        // reading an empty vector. An ASSERT cannot take its place: it expands to a plain return,
        // which a coroutine may not contain.
        if (fetched.size() == 1) {
            const Fetch& f = fetched[0];
            // The fetch uses BODY.PEEK[], which leaves \Seen alone, so the flag can only have come
            // from the APPEND.
            EXPECT_TRUE(f.has_flag("\\Seen"));
            EXPECT_EQ(f.rfc822_size, message.size());
            EXPECT_TRUE(f.whole_message() != nullptr && *f.whole_message() == message);
            EXPECT_TRUE(f.body_structure && f.body_structure->parts.size() == 2);
        }
        co_return co_await client.logout();
    }(dovecot_options(peer, SecurityMode::Tls), message));
    ASSERT_TRUE(result.ok()) << result.error().full();
}

TEST_F(ImapDovecotTest, MailboxCommandsAndHeaderFetch) {
    DovecotPeer peer;
    // Delivered before anyone signs in, the three notes get UIDs 1 to 3 in the new INBOX. The
    // later checks on uid_next, header order and searches build on that.
    for (int i = 1; i <= 3; ++i) peer.deliver(DovecotPeer::user(), simple_message("note" + std::to_string(i)));
    auto result = runtime::block_on([](Options options) -> Task<Result<void>> {
        LW_CO_TRY(auto client, co_await signed_in(options));
        LW_CO_TRY(auto listed, co_await client.list("", "*"));
        bool sent_marked = false;
        for (const ListEntry& e : listed)
            if (e.name == "Sent") sent_marked = e.has_attribute("\\Sent");
        EXPECT_TRUE(sent_marked);

        // A name outside ASCII goes to the server in modified UTF-7.
        LW_CO_TRY(auto wire, encode_mailbox_name("Entw\xc3\xbc" "rfe"));
        // wire is now "Entw&APw-rfe": U+00FC is the bytes 00 FC in UTF-16, which are "APw" in
        // base64, set between "&" and "-".
        LW_CO_TRY_VOID(co_await client.create(wire));
        LW_CO_TRY_VOID(co_await client.rename(wire, "Renamed"));
        LW_CO_TRY(auto status, co_await client.status("Renamed", "(MESSAGES UIDNEXT UIDVALIDITY)"));
        EXPECT_EQ(status.messages, 0u);
        EXPECT_TRUE(status.uid_next && status.uid_validity);
        LW_CO_TRY_VOID(co_await client.delete_mailbox("Renamed"));
        // A failed SELECT must leave the connection usable, since the next command runs on the
        // same client.
        EXPECT_FALSE((co_await client.select("Renamed")).ok());

        LW_CO_TRY(auto selected, co_await client.select("INBOX", true));
        EXPECT_EQ(selected.exists, 3u);
        // UIDNEXT is one past the highest UID given out: 3 + 1 = 4.
        EXPECT_EQ(selected.uid_next, 4u);
        EXPECT_TRUE(selected.highest_modseq);
        std::vector<Fetch> headers;
        LW_CO_TRY_VOID(co_await client.uid_fetch(
            "1:*", "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID DATE)])",
            [&](Fetch&& f) { headers.push_back(std::move(f)); }));
        EXPECT_EQ(headers.size(), 3u);
        if (headers.size() == 3) {
            EXPECT_EQ(headers[2].uid, 3u);
            EXPECT_TRUE(headers[2].envelope && headers[2].envelope->subject == "note3");
            EXPECT_TRUE(headers[2].envelope && headers[2].envelope->from.size() == 1 &&
                        headers[2].envelope->from[0].name == "Alice");
            EXPECT_TRUE(headers[2].internal_date);
            const BodySection* fields = headers[2].header_fields();
            // Position 0, not just present: the server sends the chosen fields in the message's
            // order, where Message-ID comes before Date.
            EXPECT_TRUE(fields && fields->data && fields->data->find("Message-ID: <note3@example.com>") == 0);
        }
        LW_CO_TRY_VOID(co_await client.uid_store("2", "+FLAGS (\\Flagged)"));
        LW_CO_TRY(auto flagged, co_await client.uid_search("FLAGGED"));
        EXPECT_EQ(flagged.numbers, (std::vector<uint32_t>{2}));
        LW_CO_TRY(auto moved, co_await client.uid_move("2", "Trash"));
        EXPECT_TRUE(moved && moved->source_uids == "2");
        LW_CO_TRY(auto left, co_await client.uid_search("ALL"));
        // UIDs are not renumbered when a message leaves, so a gap stays where 2 was. Sequence
        // numbers would now be 1 and 2.
        EXPECT_EQ(left.numbers, (std::vector<uint32_t>{1, 3}));
        co_return co_await client.logout();
    }(dovecot_options(peer, SecurityMode::Tls)));
    ASSERT_TRUE(result.ok()) << result.error().full();
}

TEST_F(ImapDovecotTest, MoveFallbackOnTheRestrictedServer) {
    DovecotPeer peer(test::DovecotOptions{.restricted = true});
    for (int i = 1; i <= 2; ++i) peer.deliver(DovecotPeer::user(), simple_message("m" + std::to_string(i)));
    auto result = runtime::block_on([](Options options) -> Task<Result<void>> {
        LW_CO_TRY(auto client, co_await signed_in(options));
        EXPECT_FALSE(client.has_capability("MOVE"));
        EXPECT_FALSE(client.has_capability("UIDPLUS"));
        EXPECT_FALSE(client.has_capability("IDLE"));
        LW_CO_TRY(auto selected, co_await client.select("INBOX"));
        EXPECT_EQ(selected.exists, 2u);
        // COPY, STORE \Deleted, EXPUNGE: what a client without MOVE does.
        LW_CO_TRY_VOID(co_await client.uid_copy("1", "Archive"));
        // The copy has to succeed before this line, because the expunge that follows destroys the
        // original.
        LW_CO_TRY_VOID(co_await client.uid_store("1", "+FLAGS (\\Deleted)"));
        LW_CO_TRY(auto deleted, co_await client.uid_search("DELETED"));
        EXPECT_EQ(deleted.numbers, (std::vector<uint32_t>{1}));
        // EXPUNGE removes whatever is marked \Deleted in the mailbox, so the search above first
        // makes sure that is UID 1 alone. The numbers it returns are sequence numbers, not UIDs;
        // both are 1 here because the first message goes.
        LW_CO_TRY(auto gone, co_await client.expunge());
        EXPECT_EQ(gone, (std::vector<uint32_t>{1}));
        LW_CO_TRY(auto archive, co_await client.status("Archive", "(MESSAGES)"));
        EXPECT_EQ(archive.messages, 1u);
        co_return co_await client.logout();
    }(dovecot_options(peer, SecurityMode::StartTls)));
    ASSERT_TRUE(result.ok()) << result.error().full();
}

TEST_F(ImapDovecotTest, IdleEndsWithNewsFromAnotherConnectionButNotWithKeepAlives) {
    DovecotPeer peer(test::DovecotOptions{.idle_keepalive_seconds = 1});
    auto result = runtime::block_on([](Options options) -> Task<Result<void>> {
        LW_CO_TRY(auto watcher, co_await signed_in(options));
        LW_CO_TRY_VOID(co_await watcher.select("INBOX"));

        // Keep-alives alone: the wait runs to its limit.
        LW_CO_TRY(auto quiet, co_await watcher.idle(3500ms));
        // With a keep-alive each second, about three arrive within the 3.5 seconds. They are
        // counted but must not pass for news; one is enough for the check below, which leaves room
        // for a slow machine.
        EXPECT_EQ(quiet.outcome, IdleOutcome::Quiet);
        EXPECT_GE(quiet.keepalives, 1u);

        // An APPEND from a second connection while the first idles.
        auto append_later = [](Options options) -> Task<Result<void>> {
            // Gives the watcher time to enter IDLE, so that the message arrives while it waits.
            co_await runtime::sleep(500ms);
            LW_CO_TRY(auto other, co_await signed_in(options));
            std::string message = simple_message("pushed");
            std::vector<std::string> flags;
            LW_CO_TRY_VOID(co_await other.append("INBOX", message, flags));
            co_return co_await other.logout();
        };
        // The operators want default-constructible results: carry them in optionals.
        auto wrapped = [](auto task) -> Task<std::optional<typename decltype(task)::value_type>> {
            co_return co_await std::move(task);
        };
        auto started = std::chrono::steady_clock::now();
        using namespace asio::experimental::awaitable_operators;
        // The && operator waits for both tasks and cancels the other only on an exception. A
        // Result that holds an error is an ordinary value, so after a failed append the idle still
        // runs on to its limit.
        auto [news, appended] = co_await (wrapped(watcher.idle(60s)) && wrapped(append_later(options)));
        // The append is checked first: if it failed, missing news is only the consequence, and its
        // error is the useful one. Both optionals are filled here, as wrapped() always returns a
        // value or throws.
        LW_CO_TRY_VOID(std::move(*appended));
        LW_CO_TRY(auto idle, std::move(*news));
        EXPECT_EQ(idle.outcome, IdleOutcome::News);
        // INBOX was empty, so the append makes the server announce exactly one message.
        EXPECT_NE(std::find(idle.news.begin(), idle.news.end(), Response(Exists{1})), idle.news.end());
        // Dovecot checks the mailbox every second here; the limit of 60 s
        // must not be what ended the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        co_return co_await watcher.logout();
    }(dovecot_options(peer, SecurityMode::Tls)));
    ASSERT_TRUE(result.ok()) << result.error().full();
}

}  // namespace
}  // namespace lw::email::imap
