// The POP3 client against Dovecot: STLS and implicit TLS, USER/PASS and
// XOAUTH2, the listing, reading and deleting commands, and messages that
// must arrive byte for byte.
#include "email/pop3/session.hpp"
#include "peers.hpp"

#include <gtest/gtest.h>

namespace lw::email::pop3 {
namespace {

using runtime::Task;
using test::DovecotPeer;

// Chooses the port by mode: only implicit TLS has a port of its own, so None and StartTls both
// connect to pop3_port() and differ just in the mode handed to the client.
Pop3Client client_for(const DovecotPeer& peer, SecurityMode mode) {
    uint16_t port = mode == SecurityMode::Tls ? peer.pop3s_port() : peer.pop3_port();
    return Pop3Client{test::peer_host, port, mode, {}};
}

// The listings hold pairs of message number and text. messages runs parallel to uidl, since
// read_all appends one message for each UIDL entry, so index i in both means the same message.
struct Mailbox {
    Listing uidl, sizes;
    std::vector<std::string> messages;
};

// Logs in with the password and reads every message, each with the size
// LIST gave, as a check does.
Result<Mailbox> read_all(Pop3Client client) {
    // The client enters as a parameter, not as a capture: a coroutine keeps its parameters in its
    // own frame, while captures live in the lambda object outside it.
    return runtime::block_on([](Pop3Client client) -> Task<Result<Mailbox>> {
        LW_CO_TRY(auto session, co_await client.connect_password(DovecotPeer::user(), DovecotPeer::password()));
        Mailbox box;
        LW_CO_TRY(box.uidl, co_await session.list("UIDL"));
        LW_CO_TRY(box.sizes, co_await session.list("LIST"));
        for (const auto& [number, uid] : box.uidl) {
            // The size is looked up by message number, not by position, so the two listings need
            // not share an order. A number LIST did not give leaves the size at 0.
            size_t size = 0;
            for (const auto& [listed, text] : box.sizes)
                if (listed == number) size = std::stoul(text);
            LW_CO_TRY(auto message, co_await session.retr(number, size));
            box.messages.push_back(std::move(message));
        }
        // A failing QUIT fails the whole read, so a Mailbox comes back only from a session that
        // also ended cleanly.
        LW_CO_TRY_VOID(co_await session.quit());
        co_return box;
    }(std::move(client)));
}

// googletest builds a new fixture for each test, so message numbers start at 1 again with each
// test's own deliveries. ca_ is declared first and therefore outlives peer_.
class Pop3PeerTest : public ::testing::Test {
protected:
    test::UseTestCa ca_;
    DovecotPeer peer_;
};

TEST_F(Pop3PeerTest, ReadsMessagesByteForByteInEveryMode) {
    // Large enough that its reads wait for the rest the size promises.
    std::string large = "Subject: large\r\n\r\n";
    for (int line = 0; large.size() < 700'000; ++line)
        large += line % 40 == 3 ? ".a line that begins with a dot\r\n" : std::string(60 + line % 17, 'q') + "\r\n";
    // The last literal is split before its final "e" because a hex escape takes every hex digit
    // that follows: \x9fe would be one escape, not a byte and a letter.
    const std::vector<std::string> messages = {
        "Subject: first\r\n\r\nHello.\r\n",
        large,
        // Lines that begin with dots travel stuffed and arrive as they were.
        "Subject: dots\r\n\r\n.\r\n..\r\n.leading\r\n...three\r\n. space\r\nend\r\n",
        "Subject: =?UTF-8?Q?gr=C3=BC=C3=9Fe?=\r\nContent-Type: text/plain; charset=utf-8\r\n\r\ngr\xc3\xbc\xc3\x9f" "e\r\n",
    };
    // The order of delivery gives the messages their numbers, which the checks below rely on.
    for (const auto& m : messages) peer_.deliver(DovecotPeer::user(), m);

    // Reading deletes nothing, so each mode finds the same four messages.
    for (SecurityMode mode : {SecurityMode::None, SecurityMode::StartTls, SecurityMode::Tls}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto got = read_all(client_for(peer_, mode));
        ASSERT_TRUE(got.ok()) << got.error().full() << "\n" << peer_.log();
        EXPECT_EQ(got->messages, messages);
        ASSERT_EQ(got->uidl.size(), messages.size());
        ASSERT_EQ(got->sizes.size(), messages.size());
        for (size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(got->uidl[i].first, i + 1);
            // LIST must give the size without the stuffed dots. The dots message has 58 bytes,
            // though five of its lines each travel with one dot more.
            EXPECT_EQ(got->sizes[i], (std::pair<uint32_t, std::string>(i + 1, std::to_string(messages[i].size()))));
        }
        EXPECT_NE(got->uidl[0].second, got->uidl[1].second);
    }
}

// Each bare line feed must arrive as CR LF, the last line must gain an end, and the stuffed dot
// before ".dot" must be gone again.
TEST_F(Pop3PeerTest, LineEndsTheServerAdds) {
    // Stored with bare line feeds and without a last line end: POP3 speaks CR LF.
    peer_.deliver(DovecotPeer::user(), "Subject: lf\n\nbody\n.dot");
    auto got = read_all(client_for(peer_, SecurityMode::Tls));
    ASSERT_TRUE(got.ok()) << got.error().full();
    ASSERT_EQ(got->messages.size(), 1u);
    EXPECT_EQ(got->messages[0], "Subject: lf\r\n\r\nbody\r\n.dot\r\n");
}

TEST_F(Pop3PeerTest, TopDeleAndQuit) {
    peer_.deliver(DovecotPeer::user(), "Subject: one\r\nFrom: a@example.test\r\n\r\nline 1\r\nline 2\r\n");
    peer_.deliver(DovecotPeer::user(), "Subject: two\r\n\r\nbody\r\n");
    peer_.deliver(DovecotPeer::user(), "Subject: three\r\n\r\nbody\r\n");

    // Carries the answers out of the coroutine, since the ASSERT macros contain a plain return,
    // which a coroutine may not use.
    struct Seen {
        std::string top0, top1;
        std::string missing;
    };
    auto got = runtime::block_on([](Pop3Client client) -> Task<Result<Seen>> {
        Seen seen;
        {
            // The braces destroy this session before the next sign-in; a POP3 server may keep the
            // mailbox locked while a session lasts.
            LW_CO_TRY(auto session, co_await client.connect_password(DovecotPeer::user(), DovecotPeer::password()));
            // TOP with 0 lines gives the headers and the blank line after them; with 1 it adds the
            // first body line.
            LW_CO_TRY(seen.top0, co_await session.top(1, 0));
            LW_CO_TRY(seen.top1, co_await session.top(1, 1));
            // Kept as a Result instead of going through LW_CO_TRY, because the error is the
            // expected outcome. The session must stay usable after it for the DELE that follows.
            auto missing = co_await session.retr(99);
            if (!missing) seen.missing = missing.error().full();
            // DELE only marks the message; the server removes it when QUIT ends the session.
            LW_CO_TRY_VOID(co_await session.dele(2));
            LW_CO_TRY_VOID(co_await session.quit());
        }
        {
            // Deletions without QUIT do not count.
            LW_CO_TRY(auto session, co_await client.connect_password(DovecotPeer::user(), DovecotPeer::password()));
            LW_CO_TRY_VOID(co_await session.dele(1));
        }
        co_return seen;
    }(client_for(peer_, SecurityMode::StartTls)));
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(got->top0, "Subject: one\r\nFrom: a@example.test\r\n\r\n");
    EXPECT_EQ(got->top1, "Subject: one\r\nFrom: a@example.test\r\n\r\nline 1\r\n");
    EXPECT_TRUE(got->missing.starts_with("-ERR ")) << got->missing;

    // Of the three messages only number 2 is gone, so "three" has moved up to number 2, index 1
    // here.
    auto left = read_all(client_for(peer_, SecurityMode::StartTls));
    ASSERT_TRUE(left.ok()) << left.error().full();
    ASSERT_EQ(left->messages.size(), 2u);
    EXPECT_TRUE(left->messages[0].starts_with("Subject: one\r\n"));
    EXPECT_TRUE(left->messages[1].starts_with("Subject: three\r\n"));
}

TEST_F(Pop3PeerTest, SignIn) {
    enum class Auth { Password, OAuth2 };
    struct Case {
        const char* what;
        SecurityMode mode;
        Auth auth;
        std::string user, secret;
        std::string error_start;  // empty: signed in
    };
    // The two wrong secrets are refused by the server, whose -ERR reply is quoted. The token in
    // clear is refused with advice on the settings and no reply of the server.
    const Case cases[] = {
        {"password over STLS", SecurityMode::StartTls, Auth::Password, DovecotPeer::user(), DovecotPeer::password(), ""},
        {"token over TLS", SecurityMode::Tls, Auth::OAuth2, DovecotPeer::token_user(), DovecotPeer::token(), ""},
        {"token over STLS", SecurityMode::StartTls, Auth::OAuth2, DovecotPeer::token_user(), DovecotPeer::token(), ""},
        {"wrong password", SecurityMode::Tls, Auth::Password, DovecotPeer::user(), "wrong", "POP3 rejected the password: -ERR "},
        {"wrong token", SecurityMode::Tls, Auth::OAuth2, DovecotPeer::token_user(), "ya29.wrong", "POP3 rejected the OAuth2 token: -ERR "},
        {"token in clear", SecurityMode::None, Auth::OAuth2, DovecotPeer::token_user(), DovecotPeer::token(),
         "OAuth2 needs an encrypted connection; set this account to SSL/TLS or STLS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = runtime::block_on([](Pop3Client client, Auth auth, std::string user, std::string secret) -> Task<Result<void>> {
            auto connecting = auth == Auth::Password ? client.connect_password(user, secret) : client.connect_oauth2(user, secret);
            LW_CO_TRY(auto session, co_await std::move(connecting));
            // A listing after the sign-in shows that the session can be used, not just that the
            // credentials were accepted.
            LW_CO_TRY(auto listing, co_await session.list("UIDL"));
            (void)listing;
            co_return co_await session.quit();
        }(client_for(peer_, c.mode), c.auth, c.user, c.secret));
        if (c.error_start.empty()) {
            EXPECT_TRUE(got.ok()) << got.error().full() << "\n" << peer_.log();
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_TRUE(got.error().full().starts_with(c.error_start)) << got.error().full();
        }
    }
}

TEST_F(Pop3PeerTest, UntrustedCertificateIsRefused) {
    // Takes effect over the fixture's ca_ for this test: with a CA file that does not exist,
    // nothing vouches for the server's certificate.
    test::UseTestCa nobody("/nonexistent/ca.pem");
    for (SecurityMode mode : {SecurityMode::StartTls, SecurityMode::Tls}) {
        auto got = runtime::block_on(client_for(peer_, mode).connect());
        ASSERT_FALSE(got.ok());
        // The text is checked so that a failure of another kind, such as a refused connection,
        // does not pass for a refused certificate.
        EXPECT_NE(got.error().full().find("certificate verify failed"), std::string::npos) << got.error().full();
    }
}

}  // namespace
}  // namespace lw::email::pop3
