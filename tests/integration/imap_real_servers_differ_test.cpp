// The ways real IMAP servers differ from Dovecot, each played by our fake
// server as one row: sign-in and the mailbox and message commands still
// work, and nothing a sync relies on goes missing.
#include "email/session.hpp"
#include "coro_lists.hpp"
#include "peers.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace lw::email::imap {
namespace {

using runtime::Task;

using test::FakeImapPeer;

// Signs in to a fake IMAP server with particular quirks and checks what the session does, with a
// fresh server for each table row. Connect holds the sign-in choices, and its defaults give TLS
// with the right password, so a row names just what it changes. sign_in turns them into session
// parameters, the row's steps drive the session, and logged checks which commands reached the
// server. A step that fails returns its error at once, which skips the rest of its row and
// surfaces in the loop with the server's log. A second table holds sign-ins that must fail, and
// checks whether a LOGIN was sent.
struct Connect {
    std::string security = "tls";
    std::string auth = "password";
    std::string secret = FakeImapPeer::password();
};

// Only "tls" picks the port that speaks TLS from the first byte; "starttls" and "none" both start
// in plain text on the other one.
session::ServerSignIn sign_in(const FakeImapPeer& peer, const Connect& c) {
    session::ServerSignIn s;
    s.host = "127.0.0.1";
    s.port = c.security == "tls" ? peer.imaps_port() : peer.imap_port();
    s.security = c.security;
    s.auth = c.auth;
    s.login = FakeImapPeer::user();
    // The secret is copied into the closure, so it does not depend on c. The closure is a
    // coroutine that reads its own capture, so the callable must stay alive until the task it
    // returned has finished.
    s.read_secret = [secret = c.secret]() -> Task<Result<std::optional<std::string>>> {
        co_return std::optional<std::string>(secret);
    };
    return s;
}

// Matches a substring, so callers can leave out the command tag. The search covers all commands
// the peer has recorded so far, so an EXPECT_FALSE on it also rules out the earlier steps of the
// row.
bool logged(const FakeImapPeer& peer, const std::string& part) {
    auto lines = peer.commands();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

std::string note(int n) {
    return fmt::format("From: a@example.com\r\nSubject: note {0}\r\nMessage-ID: <n{0}@example.com>\r\n\r\nBody.\r\n", n);
}

using Steps = std::function<Task<Result<void>>(ImapSession&, const FakeImapPeer&)>;

// An empty connect means the defaults of Connect. The steps are coroutines, where the plain return
// inside an ASSERT macro does not compile; they use EXPECT, which carries on after a failure.
struct Row {
    const char* label;
    std::vector<std::string> quirks;
    Connect connect;
    Steps steps;
};

TEST(ImapRealServersDiffer, EveryDifferenceStillWorks) {
    test::UseTestCa ca;
    const Row rows[] = {
        {"capabilities change after STARTTLS and login: LOGINDISABLED goes, MOVE appears",
         {"starttls", "late-move"}, {.security = "starttls"},
         [](ImapSession& s, const FakeImapPeer& peer) -> Task<Result<void>> {
             // The target must exist before the move, since the row checks the move itself and not
             // how a missing mailbox is handled.
             LW_CO_TRY_VOID(co_await s.create_mailbox("Archive"));
             LW_CO_TRY_VOID(co_await s.select_mailbox("INBOX"));
             LW_CO_TRY_VOID(co_await s.move_message(1, "Archive"));
             // MOVE is offered only late, so sending it shows that the session went by the
             // capabilities as they stood after login. With the earlier list it would have had to
             // fall back to COPY.
             EXPECT_TRUE(logged(peer, "UID MOVE 1 \"Archive\""));
             EXPECT_FALSE(logged(peer, "UID COPY"));
             LW_CO_TRY(auto left, co_await s.uid_list());
             // INBOX starts with ten messages, UIDs 1 to 10; one moved away leaves nine.
             EXPECT_EQ(left.size(), 9u);
             co_return Result<void>();
         }},
        {"INBOX. namespace prefix with \".\", every name quoted, LSUB with INBOX \\Noselect",
         {"inbox-prefix", "lsub-noselect"}, {},
         [](ImapSession& s, const FakeImapPeer&) -> Task<Result<void>> {
             LW_CO_TRY(auto list, co_await s.list_mailboxes("a"));
             EXPECT_EQ(list.size(), 4u);
             // INBOX must come out selectable although LSUB marks it \Noselect.
             for (const auto& m : list) {
                 EXPECT_TRUE(m.selectable) << m.path;
                 EXPECT_EQ(m.delimiter, std::optional<std::string>(".")) << m.path;
             }
             auto sent = std::find_if(list.begin(), list.end(), [](const auto& m) { return m.path == "INBOX.Sent"; });
             EXPECT_NE(sent, list.end());
             // EXPECT_NE does not stop the steps, so this guard keeps a missing mailbox from
             // dereferencing the end iterator.
             if (sent != list.end()) {
                 // The shown name loses the "INBOX." prefix, while the local path keeps the full
                 // server path, so the two must not be derived from each other.
                 EXPECT_EQ(sent->name, std::string("Sent"));
                 EXPECT_EQ(sent->type, types::MailboxType::Sent);
                 EXPECT_EQ(sent->local_path, std::string("INBOX.Sent.mbox"));
             }
             EXPECT_EQ(list[0].type, types::MailboxType::Inbox);
             // Commands take the full path with its prefix, just as the listing gives it.
             LW_CO_TRY_VOID(co_await s.append("INBOX.Drafts", note(1), test::strings("\\Draft")));
             LW_CO_TRY(auto drafts, co_await s.select_mailbox("INBOX.Drafts"));
             EXPECT_EQ(drafts.exists, 1u);
             co_return Result<void>();
         }},
        {"INBOX with a NIL delimiter and \\NoInferiors", {"nil-inbox"}, {},
         [](ImapSession& s, const FakeImapPeer&) -> Task<Result<void>> {
             LW_CO_TRY(auto list, co_await s.list_mailboxes("a"));
             EXPECT_EQ(list.size(), 1u);
             if (!list.empty()) {
                 // NIL becomes an empty optional and not an empty string; with no delimiter to
                 // split at, the whole path serves as the name.
                 EXPECT_EQ(list[0].delimiter, std::nullopt);
                 EXPECT_EQ(list[0].name, std::string("INBOX"));
                 EXPECT_EQ(list[0].type, types::MailboxType::Inbox);
                 EXPECT_TRUE(list[0].selectable);
             }
             co_return Result<void>();
         }},
        {"SELECT without UIDNEXT", {"no-uidnext"}, {},
         [](ImapSession& s, const FakeImapPeer&) -> Task<Result<void>> {
             LW_CO_TRY(auto status, co_await s.select_mailbox("INBOX"));
             // The server sends no UIDNEXT, so the value has to be found another way: the highest
             // of ten UIDs is 10, which makes the next one 11.
             EXPECT_EQ(status.uid_next, 11u);
             EXPECT_EQ(status.uid_validity, 1234u);
             co_return Result<void>();
         }},
        {"no MOVE, no UIDPLUS, no CONDSTORE", {"no-move", "no-uidplus"}, {},
         [](ImapSession& s, const FakeImapPeer& peer) -> Task<Result<void>> {
             LW_CO_TRY_VOID(co_await s.create_mailbox("Archive"));
             LW_CO_TRY(auto status, co_await s.select_mailbox_tracking_changes("INBOX"));
             // Without CONDSTORE the tracking select must behave as a plain one: no mod-sequence
             // comes back and the parameter is not sent, as a server lacking the extension may
             // refuse it.
             EXPECT_EQ(status.highest_modseq, std::nullopt);
             EXPECT_FALSE(logged(peer, "(CONDSTORE)"));
             // With no MOVE, the move becomes a COPY followed by a \Deleted flag on the original,
             // in that order, so the message exists somewhere at each moment.
             LW_CO_TRY_VOID(co_await s.move_message(2, "Archive"));
             EXPECT_TRUE(logged(peer, "UID COPY 2 \"Archive\""));
             EXPECT_TRUE(logged(peer, "UID STORE 2 +FLAGS (\\Deleted)"));
             LW_CO_TRY(auto left, co_await s.uid_list());
             EXPECT_EQ(std::count(left.begin(), left.end(), 2u), 0);
             // Another message flagged \Deleted: ours stays flagged, theirs stays.
             LW_CO_TRY_VOID(co_await s.set_flags(5, test::strings("\\Deleted"), true));
             LW_CO_TRY_VOID(co_await s.delete_message(6));
             LW_CO_TRY(auto deleted, co_await s.uid_search("DELETED"));
             // UID 2 is not in this list, so the move did expunge it, at a time when nothing else
             // was flagged. UID 6 stays merely flagged, because a plain EXPUNGE removes all
             // flagged messages and would have taken 5 along.
             EXPECT_EQ(deleted, (std::vector<uint32_t>{5, 6}));
             LW_CO_TRY(auto archive, co_await s.select_mailbox("Archive"));
             EXPECT_EQ(archive.exists, 1u);
             co_return Result<void>();
         }},
        {"no MOVE and no COPYUID: a COPY that left nothing behind keeps the original", {"no-move", "no-uidplus", "copy-lost"},
         {},
         [](ImapSession& s, const FakeImapPeer& peer) -> Task<Result<void>> {
             LW_CO_TRY_VOID(co_await s.create_mailbox("Archive"));
             LW_CO_TRY_VOID(co_await s.select_mailbox("INBOX"));
             // Kept in a variable instead of going through LW_CO_TRY_VOID, which would end the row
             // on the very failure that is expected.
             auto moved = co_await s.move_message(2, "Archive");
             EXPECT_FALSE(moved.ok());
             if (!moved.ok()) {
                 EXPECT_EQ(moved.error().full(), "The server reported the message copied to Archive, but the copy is "
                                                 "not there; the message stays where it was");
             }
             // With no COPYUID the server never says which UID the copy got, so the session looks
             // for the copy by the Message-ID of the original.
             EXPECT_TRUE(logged(peer, "UID SEARCH HEADER Message-ID \"<2@fake.example.test>\""));
             // The original may be flagged only once the copy has been found. Flagging it first
             // would lose the message on a server like this one.
             EXPECT_FALSE(logged(peer, "UID STORE 2 +FLAGS (\\Deleted)"));
             // SEARCH works on the selected mailbox, so looking into Archive means leaving INBOX.
             // The session has to come back even on this failure, or the listing below would be
             // that of Archive.
             EXPECT_EQ(s.selected(), std::optional<std::string>("INBOX"));
             LW_CO_TRY(auto left, co_await s.uid_list());
             EXPECT_EQ(std::count(left.begin(), left.end(), 2u), 1);
             co_return Result<void>();
         }},
        {"STORE of a keyword answered BAD: the system flags still go", {"keyword-bad"}, {},
         [](ImapSession& s, const FakeImapPeer&) -> Task<Result<void>> {
             LW_CO_TRY_VOID(co_await s.select_mailbox("INBOX"));
             // Flag and keyword are asked for together; \Flagged must be stored even though the
             // server answers BAD to a STORE with the keyword.
             LW_CO_TRY_VOID(co_await s.set_flags(1, test::strings("\\Flagged", "$Forwarded"), true));
             // Here nothing is left once the keyword is dropped, and the call must still succeed.
             LW_CO_TRY_VOID(co_await s.set_flags(2, test::strings("$Forwarded"), true));
             LW_CO_TRY(auto got, co_await s.uid_flags_matching("1:2", std::string(kFlagItems)));
             EXPECT_EQ(got.size(), 2u);
             if (!got.empty()) { EXPECT_TRUE(got[0].flagged); }
             // BAD is an answer to one command and not a lost connection, so the session stays
             // usable.
             EXPECT_FALSE(s.broken());
             co_return Result<void>();
         }},
        {"keywords only where PERMANENTFLAGS holds \\*", {"no-keywords"}, {},
         [](ImapSession& s, const FakeImapPeer& peer) -> Task<Result<void>> {
             LW_CO_TRY_VOID(co_await s.select_mailbox("INBOX"));
             LW_CO_TRY_VOID(co_await s.set_flags(1, test::strings("\\Seen", "$Forwarded"), true));
             // The closing parenthesis right after \Seen shows the keyword was taken out before
             // sending, not refused by the server and retried.
             EXPECT_TRUE(logged(peer, "UID STORE 1 +FLAGS (\\Seen)"));
             EXPECT_FALSE(logged(peer, "$Forwarded"));
             co_return Result<void>();
         }},
        {"APPEND drops its flags and gives no APPENDUID: they are stored again", {"append-drops-flags", "no-appenduid"}, {},
         [](ImapSession& s, const FakeImapPeer&) -> Task<Result<void>> {
             LW_CO_TRY_VOID(co_await s.create_mailbox("Drafts"));
             LW_CO_TRY_VOID(co_await s.select_mailbox("INBOX"));
             // The server neither keeps the flags nor names the new UID, so the session must find
             // the message in Drafts itself and store the flags there, which takes it out of INBOX
             // for a while.
             LW_CO_TRY_VOID(co_await s.append_keeping_flags("Drafts", note(7), test::strings("\\Seen", "\\Draft")));
             EXPECT_EQ(s.selected(), std::optional<std::string>("INBOX"));  // selected again
             LW_CO_TRY_VOID(co_await s.select_mailbox("Drafts"));
             // "1:*" covers the single message without having to know its UID.
             LW_CO_TRY(auto got, co_await s.uid_flags_matching("1:*", std::string(kFlagItems)));
             EXPECT_EQ(got.size(), 1u);
             if (!got.empty()) { EXPECT_TRUE(got[0].seen); }
             co_return Result<void>();
         }},
        {"a response code after the command name: NO APPEND [TRYCREATE]", {"code-after-name"}, {},
         [](ImapSession& s, const FakeImapPeer& peer) -> Task<Result<void>> {
             // Sent does not exist yet, so the first APPEND is refused. The session must recognise
             // TRYCREATE in its unusual place, create the mailbox and append again.
             LW_CO_TRY_VOID(co_await s.append("Sent", note(1), test::strings("\\Seen")));
             EXPECT_TRUE(logged(peer, "CREATE \"Sent\""));
             LW_CO_TRY(auto sent, co_await s.select_mailbox("Sent"));
             // Exactly one message: the repeated APPEND neither lost nor doubled it.
             EXPECT_EQ(sent.exists, 1u);
             co_return Result<void>();
         }},
        {"AUTHENTICATE answered with bare LF line ends", {"auth-bare-lf"},
         {.auth = "oauth2", .secret = "ya29.test-token"},
         [](ImapSession& s, const FakeImapPeer&) -> Task<Result<void>> {
             // Sign-in has already passed the odd line ends when this runs; the select shows that
             // the stream is still read in step afterwards.
             LW_CO_TRY(auto status, co_await s.select_mailbox("INBOX"));
             EXPECT_EQ(status.exists, 10u);
             co_return Result<void>();
         }},
        {"a BODYSTRUCTURE with no space before a message/rfc822 part's structure", {"nested-rfc822"}, {},
         [](ImapSession& s, const FakeImapPeer&) -> Task<Result<void>> {
             LW_CO_TRY_VOID(co_await s.select_mailbox("INBOX"));
             LW_CO_TRY(auto batch, co_await s.fetch_headers_by_uid("1:*", "a", "a:INBOX"));
             // Checked before all_of, which is true for an empty list and would prove nothing
             // alone.
             EXPECT_EQ(batch.headers.size(), 10u);
             EXPECT_TRUE(std::all_of(batch.headers.begin(), batch.headers.end(),
                                     [](const auto& h) { return h.has_attachments; }));
             co_return Result<void>();
         }},
        {"one FETCH record the parser cannot read costs only that message", {"garbled:3"}, {},
         [](ImapSession& s, const FakeImapPeer&) -> Task<Result<void>> {
             LW_CO_TRY_VOID(co_await s.select_mailbox("INBOX"));
             LW_CO_TRY(auto batch, co_await s.fetch_headers_by_uid("1:*", "a", "a:INBOX"));
             // Nine readable and one unreadable add up to the ten in INBOX, so the bad record is
             // reported and not silently dropped.
             EXPECT_EQ(batch.headers.size(), 9u);
             EXPECT_EQ(batch.unreadable.size(), 1u);
             if (!batch.unreadable.empty()) { EXPECT_EQ(batch.unreadable[0].uid, 3u); }
             // The last header belongs to message 10, so reading went on past the garbled record 3
             // to the end of the answer.
             if (!batch.headers.empty()) { EXPECT_EQ(batch.headers.back().subject, std::string("message 10")); }
             EXPECT_FALSE(s.broken());
             co_return Result<void>();
         }},
        {"expunges announced in a form the parser does not know", {"vanish-on-noop"}, {},
         [](ImapSession& s, const FakeImapPeer&) -> Task<Result<void>> {
             LW_CO_TRY_VOID(co_await s.select_mailbox("INBOX"));
             // The NOOP is what makes this server drop a message; its announcement is one the
             // session cannot apply to its own count.
             LW_CO_TRY_VOID(co_await s.client().noop());
             LW_CO_TRY(auto left, co_await s.uid_list());
             EXPECT_TRUE(s.resync_needed());
             EXPECT_EQ(left.size(), 9u);
             co_return Result<void>();
         }},
        {"expunges not announced at all", {"vanish-on-noop:silent"}, {},
         [](ImapSession& s, const FakeImapPeer&) -> Task<Result<void>> {
             LW_CO_TRY_VOID(co_await s.select_mailbox("INBOX"));
             // A fresh select must not ask for a resync, or the check after the listing would
             // prove nothing.
             EXPECT_FALSE(s.resync_needed());
             LW_CO_TRY_VOID(co_await s.client().noop());
             // The listing must come before the check: nothing was announced, so its nine UIDs
             // against the ten of the select are the sign that a message is gone.
             LW_CO_TRY(auto left, co_await s.uid_list());
             EXPECT_TRUE(s.resync_needed());
             EXPECT_EQ(left.size(), 9u);
             co_return Result<void>();
         }},
        {"a UID set answered BAD after an expunge means some are gone", {"bad-after-expunge", "silent-expunge"}, {},
         [](ImapSession& s, const FakeImapPeer&) -> Task<Result<void>> {
             LW_CO_TRY_VOID(co_await s.select_mailbox("INBOX"));
             LW_CO_TRY_VOID(co_await s.set_flags(2, test::strings("\\Deleted"), true));
             LW_CO_TRY_VOID(co_await s.expunge_selected_mailbox());
             // The expunge went unannounced, so up to here the session has no reason to doubt its
             // view of the mailbox.
             EXPECT_FALSE(s.resync_needed());
             // UID 2 is gone, so the server answers BAD to the whole set. The call still succeeds
             // and leaves the resync mark as the sign that some of the UIDs no longer exist.
             LW_CO_TRY_VOID(co_await s.set_flags_many(test::numbers(1, 2, 3), test::strings("\\Seen"), true));
             EXPECT_TRUE(s.resync_needed());
             EXPECT_FALSE(s.broken());
             co_return Result<void>();
         }},
        {"a \\Noselect placeholder parent that refuses DELETE", {"placeholder:Parent"}, {},
         [](ImapSession& s, const FakeImapPeer&) -> Task<Result<void>> {
             LW_CO_TRY(auto list, co_await s.list_mailboxes("a"));
             auto parent = std::find_if(list.begin(), list.end(), [](const auto& m) { return m.path == "Parent"; });
             EXPECT_NE(parent, list.end());
             if (parent != list.end()) { EXPECT_FALSE(parent->selectable); }
             LW_CO_TRY_VOID(co_await s.delete_mailbox("Parent/Child"));
             // With the placeholder argument a refused DELETE counts as success; the same call
             // without it, just below, must report the refusal.
             LW_CO_TRY_VOID(co_await s.delete_mailbox("Parent", /*placeholder=*/true));
             auto refused = co_await s.delete_mailbox("Parent");
             EXPECT_FALSE(refused.ok());  // still refused when not a placeholder
             co_return Result<void>();
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Each row gets its own server, so that its mailboxes and command log hold nothing from
        // other rows.
        FakeImapPeer peer({.quirks = row.quirks});
        // The lambda captures nothing and takes the sign-in and steps by value, so they live in
        // the coroutine's frame. The peer can be a reference because block_on returns before it
        // goes out of scope.
        auto done = runtime::block_on([](session::ServerSignIn s, Steps steps, const FakeImapPeer& peer) -> Task<Result<void>> {
            LW_CO_TRY(auto session, co_await session::connect_imap(std::move(s)));
            LW_CO_TRY_VOID(co_await steps(session, peer));
            // Reached only when the steps succeeded. The logout's result becomes the row's, so a
            // session left out of step by its steps can still fail here.
            co_return co_await ImapSession::logout(std::move(session));
        }(sign_in(peer, row.connect), row.steps, peer));
        // The text after << is evaluated only on failure, so error() is not asked of a successful
        // result.
        EXPECT_TRUE(done.ok()) << done.error().full() << "\n" << peer.log();
    }
}

TEST(ImapRealServersDiffer, SignInRefusals) {
    test::UseTestCa ca;
    struct Row {
        const char* label;
        std::vector<std::string> quirks;
        Connect connect;
        // Compared as a prefix, so a row need not spell out any detail that follows it.
        std::string error_start;
        bool password_sent;
    };
    const Row rows[] = {
        {"a greeting without capabilities, LOGINDISABLED only when asked", {"no-greeting-caps", "logindisabled"},
         {.security = "none"}, "IMAP login failed: The server does not allow LOGIN on this connection (LOGINDISABLED)",
         false},
        {"a refused LOGIN without a response code still gets the credentials advice", {"login-no-code"},
         {.secret = "wrong"}, "The server did not accept this username and password.", true},
        {"a refused XOAUTH2 with bare LF line ends", {"auth-bare-lf"}, {.auth = "oauth2", .secret = "bad-token"},
         "IMAP OAuth2 auth failed: IMAP AUTHENTICATE refused", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        FakeImapPeer peer({.quirks = row.quirks});
        auto got = runtime::block_on(session::connect_imap(sign_in(peer, row.connect)));
        // This body is no coroutine, so ASSERT works here; it ends the whole test and skips the
        // remaining rows.
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(got.error().full().starts_with(row.error_start)) << got.error().full();
        // When LOGINDISABLED is announced, the password must not go out at all. The XOAUTH2 row
        // expects false too, since a refused token must not lead to a LOGIN attempt.
        EXPECT_EQ(logged(peer, "LOGIN \"alice\""), row.password_sent);
    }
}

}  // namespace
}  // namespace lw::email::imap
