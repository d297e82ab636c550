// Mailbox and message commands and the session pool against Dovecot, on the
// normal instance and on the restricted one (no MOVE, UIDPLUS, CONDSTORE).
#include "email/imap/pool.hpp"
#include "email/session.hpp"
#include "coro_lists.hpp"
#include "peers.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace lw::email::imap {
namespace {

using runtime::Task;
using Uids = std::vector<uint32_t>;

using test::DovecotPeer;

// Describes a password sign-in over TLS to the peer's IMAPS port. The secret is not stored in the
// struct: read_secret is a coroutine that yields it on demand, and it captures nothing, so it
// stays valid after the struct has been moved into connect_imap.
session::ServerSignIn password_sign_in(const DovecotPeer& peer) {
    session::ServerSignIn s;
    s.host = "localhost";
    s.port = peer.imaps_port();
    s.security = "tls";
    s.auth = "password";
    s.login = DovecotPeer::user();
    s.read_secret = []() -> Task<Result<std::optional<std::string>>> {
        co_return std::optional<std::string>(DovecotPeer::password());
    };
    return s;
}

// Builds a small RFC 5322 message whose number appears in subject, Message-ID and body, so a test
// can tell from "Subject: note 2" which message it got back. Lines end in CRLF, and the empty line
// separates headers from body.
std::string message(int n) {
    return fmt::format("From: Sender <s@example.com>\r\nTo: alice@example.com\r\nSubject: note {0}\r\n"
                       "Message-ID: <note-{0}@example.com>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nBody {0}.\r\n",
                       n);
}

// Connects, runs body on the live session, logs out and blocks until all of that is done. An error
// from connecting or from body returns at once and skips the logout; otherwise the result of the
// logout is the result of the call.
template <typename F>
auto with_session(const DovecotPeer& peer, F body) {
    // The sign-in and body are passed as parameters instead of being captured, because coroutine
    // parameters live in the coroutine frame while captures live in the closure object, which the
    // frame does not keep alive.
    return runtime::block_on([](session::ServerSignIn s, F body) -> Task<Result<void>> {
        LW_CO_TRY(auto session, co_await session::connect_imap(std::move(s)));
        LW_CO_TRY_VOID(co_await body(session));
        co_return co_await ImapSession::logout(std::move(session));
    }(password_sign_in(peer), std::move(body)));
}

// The parameter selects the server: false runs a test against the normal instance, true against
// the restricted one.
class ImapCommandsTest : public ::testing::TestWithParam<bool> {
protected:
    // A fixture member is built before the test body and destroyed after it, so this covers every
    // connection a test makes.
    test::UseTestCa ca_;
};

TEST_P(ImapCommandsTest, MoveExpungeFlagsAndAppend) {
    const bool restricted = GetParam();
    DovecotPeer peer({.restricted = restricted});
    // Delivered before the session opens, so the six messages hold UIDs 1 to 6 and the next free
    // UID is 7, as checked after the select.
    for (int n = 1; n <= 6; ++n) peer.deliver(DovecotPeer::user(), message(n));

    auto done = with_session(peer, [&](ImapSession& s) -> Task<Result<void>> {
        const bool move = co_await s.has_capability("MOVE");
        const bool uidplus = co_await s.has_capability("UIDPLUS");
        // EXPECT is used throughout these coroutine bodies because ASSERT expands to a plain
        // return statement, which a coroutine may not contain.
        EXPECT_EQ(move, !restricted);
        EXPECT_EQ(uidplus, !restricted);
        LW_CO_TRY(auto status, co_await s.select_mailbox_tracking_changes("INBOX"));
        EXPECT_EQ(status.exists, 6u);
        EXPECT_EQ(status.uid_next, 7u);
        EXPECT_EQ(status.highest_modseq.has_value(), !restricted);

        // MOVE, or COPY + \Deleted + EXPUNGE where the server has no MOVE.
        LW_CO_TRY_VOID(co_await s.move_message(1, "Archive"));
        // UIDs are not renumbered when a message leaves, so the rest keep 2 to 6 whichever way the
        // move was done.
        LW_CO_TRY(auto left, co_await s.uid_list());
        EXPECT_EQ(left, (std::vector<uint32_t>{2, 3, 4, 5, 6}));

        // expunge_one with another message flagged \Deleted: UID EXPUNGE takes
        // only ours; without UIDPLUS ours stays flagged, the other untouched.
        LW_CO_TRY_VOID(co_await s.set_flags(3, test::strings("\\Deleted"), true));
        LW_CO_TRY_VOID(co_await s.delete_message(2));
        LW_CO_TRY(auto after, co_await s.uid_list());
        EXPECT_EQ(after, (restricted ? Uids{2, 3, 4, 5, 6} : Uids{3, 4, 5, 6}));
        LW_CO_TRY(auto deleted, co_await s.uid_search("DELETED"));
        EXPECT_EQ(deleted, (restricted ? Uids{2, 3} : Uids{3}));
        // With only the one message flagged, the plain EXPUNGE is safe.
        LW_CO_TRY_VOID(co_await s.set_flags(3, test::strings("\\Deleted"), false));
        // Message 2 still exists only on the restricted server. Its flag has to be cleared too, or
        // message 4 would again not be the only flagged one and would stay in the mailbox like
        // message 2 did.
        if (restricted) LW_CO_TRY_VOID(co_await s.set_flags(2, test::strings("\\Deleted"), false));
        LW_CO_TRY_VOID(co_await s.delete_message(4));
        LW_CO_TRY(auto last, co_await s.uid_list());
        EXPECT_EQ(last, (restricted ? Uids{2, 3, 5, 6} : Uids{3, 5, 6}));

        // Flags and keywords.
        LW_CO_TRY_VOID(co_await s.set_flags(5, test::strings("\\Flagged", "$Forwarded"), true));
        LW_CO_TRY(auto batch, co_await s.fetch_headers_by_uid("5:6", "acct", "acct:INBOX"));
        EXPECT_TRUE(batch.unreadable.empty());
        EXPECT_EQ(batch.headers.size(), 2u);
        // A failed EXPECT does not stop the test, so the access to element 0 needs its own guard.
        if (!batch.headers.empty()) {
            EXPECT_TRUE(batch.headers[0].flagged);
            EXPECT_TRUE(batch.headers[0].forwarded);
            EXPECT_EQ(batch.headers[0].subject, std::string("note 5"));
            // The id is the mailbox id passed to the fetch plus the UID: "acct:INBOX" and 5 give
            // "acct:INBOX:5".
            EXPECT_EQ(batch.headers[0].id, std::string("acct:INBOX:5"));
        }

        // APPEND without and with flags.
        LW_CO_TRY_VOID(co_await s.append("Drafts", message(20), test::strings()));
        LW_CO_TRY(auto flagged, co_await s.append("Drafts", message(21), test::strings("\\Seen", "\\Draft")));
        // INBOX is still the selected mailbox here, since APPEND names its target without
        // selecting it. Reading the drafts back needs this switch first.
        LW_CO_TRY_VOID(co_await s.select_mailbox("Drafts"));
        LW_CO_TRY(auto got, co_await s.uid_flags_matching("1:*", std::string(kFlagItems)));
        EXPECT_EQ(got.size(), 2u);
        if (got.size() == 2) {
            // New messages get rising UIDs, so the first entry is note 20, appended without flags,
            // and the second is note 21 with \Seen.
            EXPECT_FALSE(got[0].seen);
            EXPECT_TRUE(got[1].seen);
        }
        EXPECT_TRUE(flagged.has_value());  // Dovecot names the new UID
        // The fallback to UID 1 avoids calling back() on an empty list when the size check above
        // has already failed.
        LW_CO_TRY(auto body, co_await s.fetch_message(got.empty() ? 1 : got.back().uid));
        EXPECT_NE(body.find("Subject: note 21"), std::string::npos);
        // The result is kept instead of going through LW_CO_TRY, because failure is the expected
        // outcome and must not end the coroutine.
        auto missing = co_await s.fetch_message(999);
        EXPECT_FALSE(missing.ok());
        if (!missing.ok()) { EXPECT_EQ(missing.error().full(), std::string("Message not found")); }
        co_return Result<void>();
    });
    ASSERT_TRUE(done.ok()) << done.error().full() << "\n" << peer.log();
}

TEST_P(ImapCommandsTest, FlagsOnManyUidsInChunks) {
    DovecotPeer peer({.restricted = GetParam()});
    for (int n = 1; n <= 1200; ++n) peer.deliver(DovecotPeer::user(), message(n));
    auto done = with_session(peer, [&](ImapSession& s) -> Task<Result<void>> {
        LW_CO_TRY_VOID(co_await s.select_mailbox("INBOX"));
        Uids all;
        for (uint32_t uid = 1; uid <= 1200; ++uid) all.push_back(uid);
        LW_CO_TRY_VOID(co_await s.set_flags_many(all, test::strings("\\Seen"), true));
        LW_CO_TRY(auto got, co_await s.uid_flags_matching("1:*", std::string(kFlagItems)));
        EXPECT_EQ(got.size(), 1200u);
        // all_of is true for an empty range, so this check means something only together with the
        // count of 1200 before it.
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](const UidFlags& f) { return f.seen; }));
        LW_CO_TRY_VOID(co_await s.set_flags_many(test::numbers(), test::strings("\\Seen"), false));  // nothing to send
        co_return Result<void>();
    });
    ASSERT_TRUE(done.ok()) << done.error().full();
}

TEST_P(ImapCommandsTest, MailboxWithUmlautsCreatedListedSelected) {
    DovecotPeer peer({.restricted = GetParam()});
    auto done = with_session(peer, [&](ImapSession& s) -> Task<Result<void>> {
        LW_CO_TRY_VOID(co_await s.create_mailbox("Entwürfe"));
        LW_CO_TRY_VOID(co_await s.create_mailbox("Entwürfe/Ärger"));
        LW_CO_TRY(auto list, co_await s.list_mailboxes("acct"));
        auto found = std::find_if(list.begin(), list.end(), [](const types::Mailbox& m) { return m.path == "Entwürfe/Ärger"; });
        EXPECT_NE(found, list.end());
        if (found != list.end()) {
            // The name is the last part of the path, the id keeps the whole path behind the
            // account, and the local file name has "_" in place of "/".
            EXPECT_EQ(found->name, std::string("Ärger"));
            EXPECT_EQ(found->id, std::string("acct:Entwürfe/Ärger"));
            EXPECT_EQ(found->local_path, std::string("Entwürfe_Ärger.mbox"));
        }
        // The special-use attributes of the test server decide the types.
        for (const types::Mailbox& m : list) {
            if (m.path == "Sent") { EXPECT_EQ(m.type, types::MailboxType::Sent); }
            if (m.path == "Junk") { EXPECT_EQ(m.type, types::MailboxType::Spam); }
        }
        LW_CO_TRY_VOID(co_await s.select_mailbox("Entwürfe/Ärger"));
        EXPECT_EQ(s.selected(), std::optional<std::string>("Entwürfe/Ärger"));
        LW_CO_TRY_VOID(co_await s.append("Entwürfe/Ärger", message(1), test::strings("\\Seen")));
        // The renamed mailbox is the selected one. Selecting it under the new name must still show
        // the one message appended above.
        LW_CO_TRY_VOID(co_await s.rename_mailbox("Entwürfe/Ärger", "Entwürfe/Ölig"));
        LW_CO_TRY(auto status, co_await s.select_mailbox("Entwürfe/Ölig"));
        EXPECT_EQ(status.exists, 1u);
        // The message carries \Seen but not \Deleted, so the purge has to remove messages that
        // nobody flagged beforehand.
        LW_CO_TRY_VOID(co_await s.purge_selected_mailbox());
        LW_CO_TRY(auto uids, co_await s.uid_list());
        EXPECT_TRUE(uids.empty());
        // A CRLF inside a name would end the command line and turn the rest into a second command,
        // here a LOGOUT. The select must fail and leave the session usable, which the logout in
        // with_session then relies on.
        auto refused = co_await s.select_mailbox("Nope\r\nA1 LOGOUT");
        EXPECT_FALSE(refused.ok());
        EXPECT_FALSE(s.broken());
        co_return Result<void>();
    });
    ASSERT_TRUE(done.ok()) << done.error().full();
}

INSTANTIATE_TEST_SUITE_P(Dovecot, ImapCommandsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Restricted" : "Normal"; });

class SessionPoolTest : public ::testing::Test {
protected:
    test::UseTestCa ca_;
};

TEST_F(SessionPoolTest, OneLoginForConcurrentCommandsAndReconnectAfterFailureOrIdle) {
    DovecotPeer peer;
    for (int n = 1; n <= 3; ++n) peer.deliver(DovecotPeer::user(), message(n));
    // The pool reads this shared time point through options.now. It stands still until the test
    // moves it, so idle times are exact and need no sleeping.
    auto clock = std::make_shared<SessionPool::Clock::time_point>(SessionPool::Clock::now());
    SessionPool::Options options;
    // Each connection the pool opens goes through here and counts as one login at the peer. The
    // peer is captured by reference, so it must be declared before the pool to outlive it.
    options.connect = [&peer](const storage::config::AccountConfig&) { return session::connect_imap(password_sign_in(peer)); };
    options.now = [clock] { return *clock; };
    SessionPool pool(options);
    storage::config::AccountConfig account;
    account.id = "pooled";

    // One message command: checkout, select, fetch, keep.
    auto open = [&](uint32_t uid, std::shared_ptr<std::vector<std::string>> order) -> Task<Result<void>> {
        // "start" is recorded only after the checkout succeeds, so a command that waits for the
        // connection leaves no entry until it has it.
        LW_CO_TRY(auto c, co_await pool.checkout(account));
        order->push_back(fmt::format("start {}", uid));
        LW_CO_TRY_VOID(co_await c.select("INBOX"));
        LW_CO_TRY(auto body, co_await c->fetch_message(uid));
        EXPECT_NE(body.find(fmt::format("Subject: note {}", uid)), std::string::npos);
        order->push_back(fmt::format("end {}", uid));
        // keep consumes the checkout and leaves the connection for the next command. "end" is
        // recorded before it, so the next "start" cannot come first. An early return through
        // LW_CO_TRY never gets here, and the connection is dropped.
        std::move(c).keep();
        co_return Result<void>();
    };
    auto order = std::make_shared<std::vector<std::string>>();
    auto both = runtime::block_on([&]() -> Task<Result<void>> {
        using namespace asio::experimental::awaitable_operators;
        // The operator runs both coroutines concurrently and waits for both. An error is returned
        // as a value, not thrown, so one failing command does not cancel the other.
        auto [a, b] = co_await (open(1, order) && open(2, order));
        LW_CO_TRY_VOID(std::move(a));
        co_return b;
    }());
    ASSERT_TRUE(both.ok()) << both.error().full();
    EXPECT_EQ(*order, (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2"}));  // one at a time
    EXPECT_EQ(peer.imap_logins(), 1u);

    // A failed command drops its checkout: the next one connects afresh.
    auto failed = runtime::block_on([&]() -> Task<Result<void>> {
        LW_CO_TRY(auto c, co_await pool.checkout(account));
        co_return co_await c.select("No such mailbox");
    }());
    EXPECT_FALSE(failed.ok());
    ASSERT_TRUE(runtime::block_on(open(3, order)).ok());
    EXPECT_EQ(peer.imap_logins(), 2u);

    // Exactly the idle limit is still reused; one second more is replaced.
    *clock += SessionPool::kIdleLimit;
    ASSERT_TRUE(runtime::block_on(open(1, order)).ok());
    EXPECT_EQ(peer.imap_logins(), 2u);
    *clock += SessionPool::kIdleLimit + std::chrono::seconds(1);
    // The idle time is now one second past the limit, so the third login comes from the pool
    // replacing the connection.
    ASSERT_TRUE(runtime::block_on(open(2, order)).ok());
    EXPECT_EQ(peer.imap_logins(), 3u);

    // forget: the next command signs in again.
    pool.forget(account.id);
    // The clock has not moved since the last command, so only forget can account for the fourth
    // login.
    ASSERT_TRUE(runtime::block_on(open(3, order)).ok());
    EXPECT_EQ(peer.imap_logins(), 4u);
}

// The server ends the pooled connection while it waits (as a restart does:
// "BYE Server shutting down"): the next command connects again and runs
// without a word of the old connection's end. A command that fails on a
// fresh connection is not sent twice.
TEST_F(SessionPoolTest, ConnectionTheServerEndedIsReplacedAndTheCommandSentAgain) {
    DovecotPeer peer;
    peer.deliver(DovecotPeer::user(), message(1));
    SessionPool::Options options;
    options.connect = [&peer](const storage::config::AccountConfig&) { return session::connect_imap(password_sign_in(peer)); };
    SessionPool pool(options);
    storage::config::AccountConfig account;
    account.id = "restarted";
    // The mailbox name is taken by value so that it lives in the coroutine frame across the
    // suspensions.
    auto fetch = [&](std::string mailbox) -> Task<Result<void>> {
        LW_CO_TRY(auto c, co_await pool.checkout(account));
        LW_CO_TRY_VOID(co_await c.select(std::move(mailbox)));
        LW_CO_TRY(auto body, co_await c->fetch_message(1));
        EXPECT_NE(body.find("Subject: note 1"), std::string::npos);
        std::move(c).keep();
        co_return Result<void>();
    };
    auto first = runtime::block_on(fetch("INBOX"));
    ASSERT_TRUE(first.ok()) << first.error().full();
    EXPECT_EQ(peer.imap_logins(), 1u);

    // Passing the peer's own configuration file directs doveadm at this test's server instance.
    // The exit status, checked below, shows whether the kick worked.
    const std::string kick =
        fmt::format("doveadm -c '{}' kick {} >/dev/null 2>&1", (peer.dir() / "dovecot.conf").string(), DovecotPeer::user());
    ASSERT_EQ(std::system(kick.c_str()), 0) << peer.log();
    // Gives the server time to close the connection, so that the pool really holds a dead one when
    // the next command starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto again = runtime::block_on(fetch("INBOX"));
    ASSERT_TRUE(again.ok()) << again.error().full();
    EXPECT_EQ(peer.imap_logins(), 2u);

    // On a fresh connection a refused SELECT is the answer, not a reason to retry.
    ASSERT_EQ(std::system(kick.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto refused = runtime::block_on(fetch("No such mailbox"));
    ASSERT_FALSE(refused.ok());
    // First fetch, reconnect after the first kick, reconnect after the second: three logins. A
    // fourth would mean the refused SELECT had been tried again on another connection.
    EXPECT_EQ(peer.imap_logins(), 3u);
}

}  // namespace
}  // namespace lw::email::imap
