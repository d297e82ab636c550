// Sending composed messages through the real command against aiosmtpd and
// Dovecot: what the SMTP server receives, the copy filed in Sent, the mark
// on the message answered, forwarded or redirected, and what is refused
// before anything is sent.
#include "auth/mod.hpp"
#include "dovecot_account.hpp"
#include "email/session.hpp"
#include "gpg_peer.hpp"
#include "keyring_peer.hpp"
#include "mail.hpp"
#include "pgp_mime.hpp"
#include "log_recorder.hpp"
#include "mailboxes/list.hpp"
#include "messages/attachment_folder.hpp"
#include "messages/send.hpp"
#include "storage/local_mailboxes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <set>
#include <thread>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::messages {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::DovecotPeer;
using test::SmtpPeer;

// Every message of a mailbox with its flags, over a connection of the test's own.
struct ServerMessage {
    // The whole message as fetched. It is empty when the connection or the fetch failed, so a
    // broken read shows up as a failed comparison in the calling test.
    std::string bytes;
    // Taken from the listing that supplied the UID, before the message itself is fetched.
    email::imap::UidFlags flags;
};
// Lists the UIDs and flags first, then opens one fresh IMAP session per message to fetch its
// bytes. The result keeps the order of the listing, which callers rely on when they compare entry
// i with the i-th message sent.
std::vector<ServerMessage> server_messages(const storage::config::AccountConfig& account, std::string mailbox) {
    std::vector<ServerMessage> out;
    for (const auto& flags : test::server_flags(account, mailbox)) {
        // The lambda captures nothing and takes its arguments by value, so they are copied into
        // the coroutine frame and stay valid across each suspension, whatever becomes of the
        // closure object.
        std::string bytes = runtime::block_on(
            [](storage::config::AccountConfig account, std::string mailbox, uint32_t uid) -> runtime::Task<std::string> {
                auto session = co_await email::session::connect_imap(account);
                if (!session.ok()) co_return std::string();
                (void)co_await session->select_mailbox(mailbox);
                // Kept in a local so that the session can be logged out before the outcome is
                // looked at; a failed fetch thus still ends its connection properly.
                auto fetched = co_await session->fetch_message(uid);
                (void)co_await email::imap::ImapSession::logout(std::move(*session));
                co_return fetched.ok() ? *fetched : std::string();
            }(account, mailbox, flags.uid));
        out.push_back({std::move(bytes), flags});
    }
    return out;
}

// A draft with one To, no Cc and one Bcc recipient, neither signed nor encrypted. The Bcc is there
// so that tests can tell the envelope from the headers. A test that encrypts has to clear it,
// since encrypting with a Bcc is refused.
Json draft_of(std::string subject, std::string body, std::string body_type = "text") {
    return Json{{"accountId", "acc"},
                {"to", Json::array({Json{{"name", "Bob"}, {"email", "bob@example.test"}}})},
                {"cc", Json::array()},
                {"bcc", Json::array({Json{{"name", nullptr}, {"email", "hidden@example.test"}}})},
                {"subject", std::move(subject)},
                {"body", std::move(body)},
                {"bodyType", std::move(body_type)},
                {"signMessage", false},
                {"encryptMessage", false}};
}

// Pairs the Dovecot account of the base fixture with an SMTP peer. Each test runs twice, once per
// value of the bool parameter given at the instantiation below.
class SendPeersTest : public test::DovecotAccountTest {
protected:
    // The SMTP peer is a member, so it is already constructed and its port known here. The account
    // is added last because the outgoing server, the display name and the "work" identity must be
    // set in what gets added.
    SendPeersTest() {
        account_.outgoing = {"localhost", smtp_.smtps_port(), "tls", "password", SmtpPeer::user()};
        account_.display_name = "Alice";
        account_.identities.push_back({"work", "Work", "alice@work.test", "Alice at Work", std::nullopt, {}, {}});
        test::add_account(storage(), account_);
    }

    // Runs the command as the page would, so a draft that cannot be parsed comes back as an error
    // Result like any other refusal.
    Result<Json> send(Json draft) { return invoke("send_message", {{"draft", std::move(draft)}}); }

    // Waits for the Sent refresh started by a send, so that it does not
    // outlive the test's servers.
    void settle() {
        // Polls every 50 ms up to 600 times, so it gives up after about 30 seconds of sleeping.
        // Running out of time is not reported as a failure.
        for (int i = 0; i < 600 && twin_.state->background_jobs.load() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The body of a destructor runs before the members and the base class are destroyed, so the
    // wait happens while the SMTP peer and the account's server still exist. It also covers tests
    // that an ASSERT ended early.
    ~SendPeersTest() override { settle(); }

    SmtpPeer smtp_;
    test::TempDir files_;
};

// Sends one draft per body kind and then compares three lists by index: the drafts, what the SMTP
// server received and what was filed in Sent. A new draft belongs at the end of the array, because
// the checks after the loop name entries 1, 2 and 3.
TEST_P(SendPeersTest, EachBodyKindArrivesAsFiledInSent) {
    std::filesystem::path report = files_.path() / "report.csv";
    std::ofstream(report) << "a,b\n1,2\n";
    // Without this the send is refused with "only files chosen in the attach dialog can be
    // attached", as RefusedBeforeAnythingIsSent shows for a file that was not handed out.
    hand_out(report);  // as the attach dialog does with what the user chose
    Json with_attachment = draft_of("Attached", "See the file.");
    with_attachment["attachments"] = Json::array({Json{{"name", "report.csv"}, {"path", report.string()}}});

    // The server ends a message that has no last line end with one; the
    // copy in Sent is the same bytes.
    const Json drafts[] = {
        draft_of("Plain", "Hello Bob,\nplain text.\n"),
        draft_of("Markdown", "# Title\n\n*emphasis* and a [link](https://example.test)\n", "markdown"),
        draft_of("Html", "<p>Hello <b data-lkw-signature=\"1\">Bob</b></p>", "html"),
        with_attachment,
        draft_of("No last line end", "Hello Bob,\nno line end after this"),
        draft_of("Bare line ends", "one\ntwo\rthree"),
    };
    // One send finishes before the next begins, which is what makes index i mean the same message
    // on both servers.
    for (const Json& draft : drafts) {
        auto sent = send(draft);
        ASSERT_TRUE(sent.ok()) << draft["subject"] << ": " << sent.error().full();
        // The command has no value to return on success; the page gets JSON null.
        EXPECT_TRUE(sent->is_null());
    }

    auto received = smtp_.messages();
    auto filed = server_messages(account_, "Sent");
    ASSERT_EQ(received.size(), std::size(drafts));
    ASSERT_EQ(filed.size(), std::size(drafts));
    for (size_t i = 0; i < received.size(); ++i) {
        SCOPED_TRACE(drafts[i]["subject"].get<std::string>());
        EXPECT_EQ(received[i].mail_from, "alice@example.test");
        // The Bcc recipient must be in the envelope, or the mail would not reach them, while the
        // two checks on the content below make sure that neither the header nor the address is
        // shown to Bob.
        EXPECT_THAT(received[i].rcpt_to, ::testing::ElementsAre("bob@example.test", "hidden@example.test"));
        // Compares every byte, generated headers included, so building the message a second time
        // for the Sent copy would fail here as soon as anything differed between the two.
        EXPECT_EQ(received[i].content, filed[i].bytes);
        EXPECT_THAT(received[i].content, Not(HasSubstr("Bcc:")));
        EXPECT_THAT(received[i].content, Not(HasSubstr("hidden@example.test")));
        EXPECT_TRUE(filed[i].flags.seen);
    }
    EXPECT_THAT(received[1].content, HasSubstr("multipart/alternative"));
    // The attribute is in the draft's HTML as a marker for the signature and has to be removed
    // before the message leaves.
    EXPECT_THAT(received[2].content, Not(HasSubstr("data-lkw-signature")));
    EXPECT_THAT(received[3].content, HasSubstr("filename=\"report.csv\""));
    // "a,b" gives YSxi, "\n1," gives CjEs and "2\n" gives Mgo=. A line end turned into CRLF on the
    // way would change the text from the second group on, so this also shows that attachments are
    // passed on unaltered.
    EXPECT_THAT(received[3].content, HasSubstr("YSxiCjEsMgo="));  // the file's bytes in base64
}

// A group is named as its owner named it, spaces and all, and sends to its
// members; a space in an address the book does not know is still refused.
TEST_P(SendPeersTest, AGroupWhoseNameHasASpaceSendsToItsMembers) {
    ASSERT_TRUE(invoke("save_contact_groups",
                       {{"groups", {{{"id", ""}, {"name", "New Group"}, {"members", {"carol@example.test", "dan@example.test"}}}}}})
                    .ok());
    Json draft = draft_of("To the group", "Hi all");
    // The group's name travels in the email field, where an address would otherwise stand.
    draft["to"] = Json::array({Json{{"name", nullptr}, {"email", "New Group"}}});
    // Cleared so that the envelope holds the group's members and nobody else.
    draft["bcc"] = Json::array();
    auto sent = send(draft);
    ASSERT_TRUE(sent.ok()) << sent.error().full();
    auto received = smtp_.messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_THAT(received[0].rcpt_to, ::testing::ElementsAre("carol@example.test", "dan@example.test"));

    // No group of this name was saved, so the text is judged as an address and its space gets it
    // refused.
    draft["to"] = Json::array({Json{{"name", nullptr}, {"email", "Old Group"}}});
    auto refused = send(draft);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().full(), HasSubstr("contains a space, a comma or an angle bracket"));
    // Still the one message from the first send: the refused draft added nothing.
    EXPECT_EQ(smtp_.messages().size(), 1u);
}

// A filter that files a copy in Sent and one in Archive: Sent holds one
// copy, filed by the filter's step, and Archive the other.
TEST_P(SendPeersTest, AFilterCopyingToSentAndArchiveLeavesOneSentCopy) {
    // Applies to outgoing mail only and matches on the subject: "Filed twice" contains "Filed".
    // Both actions are copies, so the message is expected once in each of the two mailboxes.
    Json filter = {{"id", "file"},          {"name", "file"},      {"enabled", true},     {"matchType", "all"},
                   {"incoming", false},     {"outgoing", true},    {"manual", false},
                   {"conditions", Json::array({{{"field", "subject"}, {"op", "contains"}, {"value", "Filed"}}})},
                   {"actions", Json::array({{{"action", "copy"}, {"value", "acc:Sent"}},
                                            {{"action", "copy"}, {"value", "acc:Archive"}}})}};
    ASSERT_TRUE(invoke("save_filters", {{"filters", Json::array({filter})}}).ok());
    // Has to exist before the send, since the line looked for below is logged while sending.
    test::LogRecorder log("info");
    ASSERT_TRUE(send(draft_of("Filed twice", "Hi")).ok());
    auto sent = server_messages(account_, "Sent");
    // The usual Sent copy and the filter's copy together would make two. The log line checked at
    // the end shows that it is the usual one that was left out.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(server_messages(account_, "Archive").size(), 1u);
    EXPECT_EQ(sent[0].bytes, smtp_.messages().at(0).content);
    EXPECT_EQ(log.starting_with("Sent copy left to the outgoing filter").size(), 1u);
}

TEST_P(SendPeersTest, IdentityChangesFromButNotTheEnvelope) {
    Json draft = draft_of("From work", "Hi");
    // The id of the identity that the fixture's constructor added to the account.
    draft["identityId"] = "work";
    ASSERT_TRUE(send(draft).ok());
    auto received = smtp_.messages();
    ASSERT_EQ(received.size(), 1u);
    // The envelope sender stays the account's own address; only the From header takes the
    // identity's name and address.
    EXPECT_EQ(received[0].mail_from, "alice@example.test");
    EXPECT_THAT(received[0].content, HasSubstr("From: Alice at Work <alice@work.test>\r\n"));
}

TEST_P(SendPeersTest, ReplyMarksTheOriginalAnsweredAndThreadsTheReply) {
    // Delivered to an empty INBOX, the note becomes UID 1 on the server, which is why the local
    // copy below is stored under UID 1 as well. Both must agree for the flag to land on the right
    // message.
    peer_.deliver(DovecotPeer::user(), test::note(1));
    std::string original = test::note(1);
    // The search finds the end of the last header line, so the new header goes in ahead of the
    // blank line and the body stays separated. Only the local copy gets it, so the root id in the
    // reply's References can come from nowhere but that copy.
    original.insert(original.find("\r\n\r\n"), "\r\nReferences: <root@example.test>");
    test::store_message(storage(), "acc:INBOX", 1, original);

    Json reply = draft_of("Re: note 1", "Thanks");
    reply["replyToMessageId"] = "acc:INBOX:1";
    reply["forwardMessageId"] = "acc:INBOX:1";  // a reply that is also a forward is marked answered only
    ASSERT_TRUE(send(reply).ok());

    auto received = smtp_.messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_THAT(received[0].content, HasSubstr("In-Reply-To: <note-1@example.test>\r\n"));
    // The original's own References come first, followed by its Message-ID, so the thread reads
    // from its root to the message answered.
    EXPECT_THAT(received[0].content, HasSubstr("References: <root@example.test> <note-1@example.test>\r\n"));

    auto flags = test::server_flags(account_);
    ASSERT_EQ(flags.size(), 1u);
    // The mark is checked in three places: the flag on the server here, the local row next, and
    // the event that tells the page.
    EXPECT_TRUE(flags[0].answered);
    auto row = storage().open_database("acc").value().get_message("acc:INBOX:1").value().value();
    EXPECT_TRUE(row.answered);
    EXPECT_FALSE(row.forwarded);
    bool announced = false;
    for (const auto& event : twin_.app.events())
        if (event.name == "message-flags-changed") {
            announced = true;
            EXPECT_FALSE(event.target);
            // The two marks this send does not touch are null rather than false, so a listener can
            // tell "not changed" from "cleared". The keys come out in alphabetical order, which
            // the exact comparison depends on.
            EXPECT_EQ(event.payload.dump(),
                      R"({"answered":true,"forwarded":null,"messageId":"acc:INBOX:1","redirected":null})");
        }
    EXPECT_TRUE(announced);
}

TEST_P(SendPeersTest, ForwardAndRedirect) {
    // Two messages, so that a mark set on the wrong one is noticed: UID 1 is forwarded and UID 2
    // redirected.
    peer_.deliver(DovecotPeer::user(), test::note(1));
    peer_.deliver(DovecotPeer::user(), test::note(2));
    test::store_message(storage(), "acc:INBOX", 1, test::note(1));
    test::store_message(storage(), "acc:INBOX", 2, test::note(2));

    Json forward = draft_of("Fwd: note 1", "See below");
    forward["forwardMessageId"] = "acc:INBOX:1";
    ASSERT_TRUE(send(forward).ok());

    // The subject and body of the draft must not appear anywhere; the checks below find the
    // subject and body of the stored message 2 instead.
    Json redirect = draft_of("ignored", "ignored");
    redirect["redirectMessageId"] = "acc:INBOX:2";
    redirect["cc"] = Json::array({Json{{"name", nullptr}, {"email", "carol@example.test"}}});
    redirect["encryptMessage"] = true;  // a redirect passes the stored message on as it is
    ASSERT_TRUE(send(redirect).ok());

    auto received = smtp_.messages();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_THAT(received[0].content, HasSubstr("Subject: Fwd: note 1\r\n"));
    const auto& redirected = received[1];
    EXPECT_EQ(redirected.mail_from, "alice@example.test");
    // The envelope lists To, then Cc, then Bcc.
    EXPECT_THAT(redirected.rcpt_to,
                ::testing::ElementsAre("bob@example.test", "carol@example.test", "hidden@example.test"));
    EXPECT_THAT(redirected.content, HasSubstr("Resent-From: alice@example.test"));
    EXPECT_THAT(redirected.content, HasSubstr("Resent-To: Bob <bob@example.test>"));
    // Unlike To, which is named in Resent-To, the Cc address of a redirect appears in the envelope
    // alone.
    EXPECT_THAT(redirected.content, Not(HasSubstr("carol@example.test")));
    EXPECT_THAT(redirected.content, HasSubstr("Subject: note 2"));
    EXPECT_THAT(redirected.content, HasSubstr("Qm9keSAyLjxicj4K"));  // "Body 2.<br>", re-encoded

    auto flags = test::server_flags(account_);
    ASSERT_EQ(flags.size(), 2u);
    auto keywords = test::server_search(account_, "INBOX", "KEYWORD $Forwarded");
    // Just UID 1: forwarding sets the $Forwarded keyword on the server, and redirecting must not
    // set it.
    EXPECT_EQ(keywords, (std::vector<std::uint32_t>{1}));
    EXPECT_FALSE(flags[1].answered);
    auto database = storage().open_database("acc").value();
    EXPECT_TRUE(database.get_message("acc:INBOX:1").value()->forwarded);
    EXPECT_TRUE(database.get_message("acc:INBOX:2").value()->redirected);
}

// Nothing reaches the server, and nothing is filed, when the draft is refused.
TEST_P(SendPeersTest, RefusedBeforeAnythingIsSent) {
    // A real file that hand_out is never called for, so the refusal is about where the path came
    // from and not about a file that is missing.
    std::filesystem::path secret = files_.path() / "id_ed25519";
    std::ofstream(secret) << "PRIVATE KEY";

    struct Case {
        const char* what;
        // Edits a valid draft in place, so that each case differs from an acceptable one in the
        // thing it names.
        std::function<void(Json&)> change;
        const char* error;
    } cases[] = {
        {"no recipients",
         [](Json& d) {
             // Both lists are emptied because the Bcc from draft_of would still be a recipient.
             d["to"] = Json::array();
             d["bcc"] = Json::array();
         },
         "No recipients specified"},
        {"blank redirect", [](Json& d) { d["redirectMessageId"] = "  "; }, "Invalid redirect: message ID is empty"},
        {"space in an address",
         [](Json& d) { d["bcc"] = Json::array({Json{{"name", nullptr}, {"email", "a b@example.test"}}}); },
         "contains a space, a comma or an angle bracket"},
        {"angle bracket in an address",
         [](Json& d) { d["cc"] = Json::array({Json{{"name", nullptr}, {"email", "a@x.test>"}}}); },
         "contains a space, a comma or an angle bracket"},
        {"control character in an address",
         [](Json& d) { d["to"] = Json::array({Json{{"name", nullptr}, {"email", "a@x.test\r\nRCPT TO:<e@x>"}}}); },
         "contains a control character"},
        {"file the page chose itself",
         [&](Json& d) { d["attachments"] = Json::array({Json{{"name", "key"}, {"path", secret.string()}}}); },
         "only files chosen in the attach dialog can be attached"},
        {"signing without a key", [](Json& d) { d["signMessage"] = true; },
         "There is no OpenPGP secret key for alice@example.test. Generate or import one under Preferences → Security "
         "before signing."},
        {"encrypting without the recipient's key", [](Json& d) { d["encryptMessage"] = true; d["bcc"] = Json::array(); },
         "No OpenPGP key for bob@example.test. Import their public key under Preferences → Security, or send this "
         "message unencrypted."},
        {"encrypting with a Bcc", [](Json& d) { d["encryptMessage"] = true; },
         "so a Bcc'd recipient would be revealed"},
        {"unknown account", [](Json& d) { d["accountId"] = "nobody"; }, "Failed to load account: "},
    };
    for (const auto& c : cases) {
        Json draft = draft_of("Refused", "Body");
        c.change(draft);
        auto sent = send(draft);
        ASSERT_FALSE(sent.ok()) << c.what;
        EXPECT_THAT(sent.error().full(), HasSubstr(c.error)) << c.what;
    }
    // Checked once after all cases, so a single draft that slipped through anywhere in the table
    // fails the test.
    EXPECT_TRUE(smtp_.messages().empty());
    EXPECT_TRUE(server_messages(account_, "Sent").empty());

    // A draft holding nothing but the account id fails while its fields are read, before any of
    // the checks in the table; the message names the missing field.
    auto unreadable = invoke("send_message", {{"draft", Json{{"accountId", "acc"}}}});
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().full(), "invalid args `draft` for command `send_message`: missing field `to`");
}

// Signed, and signed and encrypted, through the SMTP peer: what arrives is
// verified and decrypted by gpg, and the copy filed in Sent is the same.
TEST_P(SendPeersTest, SealedMailPassesGpgAtThePeer) {
    // Called for its effect alone: the import below hands over Alice's passphrase, and passphrases
    // are kept in the keyring. The entry is deleted again once both drafts are sent.
    test::KeyringPeer::shared();
    test::GpgPeer gpg;
    // Each primary key can only certify and sign, so each person also needs the encryption subkey
    // added on the next line.
    std::string alice = gpg.generate("Alice <alice@example.test>", "ed25519", "cert,sign", "never");
    gpg.add_subkey(alice, "cv25519", "encr", "never");
    std::string bob = gpg.generate("Bob <bob@example.test>", "ed25519", "cert,sign", "never");
    gpg.add_subkey(bob, "cv25519", "encr", "never");
    // Only what a real sender would have is imported: Alice's secret key with its passphrase, and
    // Bob's public key, which has none.
    for (auto [data, passphrase] : {std::pair{gpg.secret_key(alice), Json(gpg.passphrase())},
                                    std::pair{gpg.public_key(bob), Json(nullptr)}}) {
        auto imported = invoke("import_pgp_key", {{"keyData", data}, {"passphrase", passphrase}});
        ASSERT_TRUE(imported.ok()) << imported.error().full();
    }

    Json signed_draft = draft_of("Signed", "Signed words.\n");
    signed_draft["signMessage"] = true;
    Json sealed_draft = draft_of("Sealed", "Sealed words.\n");
    sealed_draft["signMessage"] = true;
    sealed_draft["encryptMessage"] = true;
    // Encrypting with a Bcc is refused, so the sealed draft goes to Bob alone.
    sealed_draft["bcc"] = Json::array();
    for (const Json& draft : {signed_draft, sealed_draft}) {
        auto sent = send(draft);
        ASSERT_TRUE(sent.ok()) << draft["subject"] << ": " << sent.error().full();
    }
    (void)auth::delete_key_passphrase(alice);

    auto received = smtp_.messages();
    ASSERT_EQ(received.size(), 2u);
    // Takes the signed entity and its detached signature out of a message, writes both to files
    // and returns the status output of gpg. A message that is not signed yields "not signed",
    // which then fails the GOODSIG check with a readable text.
    auto verify = [&](const std::string& message) {
        auto parsed = mail::parse_message(message);
        auto structure = pgp_mime::inspect(parsed.get(), message);
        if (!std::holds_alternative<pgp_mime::Signed>(structure)) return std::string("not signed");
        test::write_file(gpg.file("entity"), std::get<pgp_mime::Signed>(structure).entity);
        test::write_file(gpg.file("entity.asc"), std::get<pgp_mime::Signed>(structure).signature);
        return gpg.gpg("--status-fd 1 --verify " + test::shell_quote(gpg.file("entity.asc").string()) + " " +
                       test::shell_quote(gpg.file("entity").string()))
            .out;
    };
    EXPECT_THAT(verify(received[0].content), HasSubstr("[GNUPG:] GOODSIG"));
    EXPECT_THAT(received[0].content, HasSubstr("Signed words."));

    const std::string& sealed = received[1].content;
    EXPECT_THAT(sealed, Not(HasSubstr("Sealed words.")));
    auto parsed = mail::parse_message(sealed);
    auto structure = pgp_mime::inspect(parsed.get(), sealed);
    ASSERT_TRUE(std::holds_alternative<pgp_mime::Encrypted>(structure));
    test::write_file(gpg.file("payload.asc"), std::get<pgp_mime::Encrypted>(structure).payload);
    // Bob's key and Alice's own both open it.
    std::string packets = gpg.must("--list-packets " + test::shell_quote(gpg.file("payload.asc").string()));
    // There is one such packet per key the message is encrypted to, so two are expected: Bob's and
    // Alice's. Alice's is what keeps the copy in Sent readable for her.
    size_t session_keys = 0;
    for (size_t at = packets.find(":pubkey enc packet:"); at != std::string::npos;
         at = packets.find(":pubkey enc packet:", at + 1))
        ++session_keys;
    EXPECT_EQ(session_keys, 2u) << packets;
    std::string inner = gpg.must("--decrypt " + test::shell_quote(gpg.file("payload.asc").string()));
    EXPECT_THAT(inner, HasSubstr("Sealed words."));
    // The decrypted text is a MIME entity that starts with its own headers. Putting a From line in
    // front makes it a message that the parser and verify can take like the first one.
    EXPECT_THAT(verify("From: alice@example.test\r\n" + inner), HasSubstr("[GNUPG:] GOODSIG"));

    auto filed = server_messages(account_, "Sent");
    ASSERT_EQ(filed.size(), 2u);
    EXPECT_EQ(filed[1].bytes, sealed);
}

TEST_P(SendPeersTest, ServerRefusalIsTheCommandsError) {
    // The peer rejects the recipient with a permanent 550, so the refusal comes in the middle of
    // the SMTP dialogue, after the draft has passed the local checks.
    smtp_.set_script(R"({"rules": [{"command": "RCPT", "reply": "550 5.1.1 No such user"}]})");
    auto sent = send(draft_of("Refused", "Body"));
    ASSERT_FALSE(sent.ok());
    EXPECT_THAT(sent.error().full(), HasSubstr("Failed to send message: "));
    EXPECT_THAT(sent.error().full(), HasSubstr("No such user"));
    // The copy is filed only once the server has accepted the message; a copy here would claim a
    // send that never happened.
    EXPECT_TRUE(server_messages(account_, "Sent").empty());
}

// false runs as "full" and true as "restricted"; the suffix in the test's name tells which server
// setup failed.
INSTANTIATE_TEST_SUITE_P(Dovecot, SendPeersTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "restricted" : "full"; });

}  // namespace
}  // namespace lw::messages

namespace lw::messages {
namespace {

// Accounts whose incoming server is not a working IMAP server, beside the
// same SMTP server.
class SendWithoutImapTest : public ::testing::Test {
protected:
    // Starts from an offline account, then points the incoming side at a port of the caller's
    // choice without encryption and the outgoing side at the working SMTP peer. So sending works
    // whatever answers on the incoming port.
    storage::config::AccountConfig account_with(std::string protocol, uint16_t incoming_port) {
        auto account = test::offline_account("acc", std::move(protocol));
        account.email = "alice@example.test";
        account.incoming = {"127.0.0.1", incoming_port, "none", "password", std::string("alice")};
        account.outgoing = {"localhost", smtp_.smtps_port(), "tls", "password", SmtpPeer::user()};
        // Keeps the password under the account's id for sign-in, so these tests need no keyring of
        // their own.
        auth::remember(account.id, SmtpPeer::password());
        test::add_account(twin_.state->storage, account);
        return account;
    }
    Result<Json> send(Json draft) { return twin_.invoke("send_message", {{"draft", std::move(draft)}}); }

    // The order of these members matters: twin_ is built from home_, and destruction runs
    // backwards, so the app goes first, while its directory and the SMTP peer still exist.
    test::UseTestCa ca_;
    SmtpPeer smtp_;
    test::TempDir home_;
    test::AppTwin twin_{home_};
};

// The sent copy of a POP3 account lands in its local Sent mailbox with its
// row; two sends at once take two UIDs.
TEST_F(SendWithoutImapTest, PopAccountFilesSentLocally) {
    account_with("POP3", 1);
    test::store_message(twin_.state->storage, "acc:INBOX", 1, test::note(1));
    Json first = draft_of("First", "One");
    first["replyToMessageId"] = "acc:INBOX:1";
    Json second = draft_of("Second", "Two");
    // Starting as errors, a send that never assigned its result would fail the checks below with
    // "not run".
    Result<Json> a = Error("not run"), b = Error("not run");
    // Each thread writes its own Result and reads its own draft, and both are joined before the
    // results are read, so the test itself needs no lock.
    std::thread one([&] { a = send(first); });
    std::thread two([&] { b = send(second); });
    one.join();
    two.join();
    ASSERT_TRUE(a.ok()) << a.error().full();
    ASSERT_TRUE(b.ok()) << b.error().full();

    auto& storage = twin_.state->storage;
    auto database = storage.open_database("acc").value();
    auto received = smtp_.messages();
    ASSERT_EQ(received.size(), 2u);
    std::set<std::int64_t> uids;
    for (std::int64_t uid : {1, 2}) {
        auto row = database.get_message(fmt::format("acc:Sent:{}", uid)).value();
        ASSERT_TRUE(row) << uid;
        // A set, so two rows with the same UID would leave one element and fail the comparison
        // with {1, 2} further down.
        uids.insert(*row->uid);
        EXPECT_TRUE(row->seen);
        EXPECT_EQ(row->mailbox_id, "acc:Sent");
        auto stored = storage::read_local_copy(storage, *row);
        ASSERT_TRUE(stored.ok()) << stored.error().full();
        // The SMTP transfer ends the last line; the stored copy is the message as built.
        auto without_final_line_end = [](std::string text) {
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            return text;
        };
        // Which of the two sends got UID 1 depends on timing, so the stored copy is compared with
        // every received message instead of the one at its index.
        bool matched = false;
        for (const auto& message : received)
            matched = matched || without_final_line_end(message.content) == without_final_line_end(*stored);
        EXPECT_TRUE(matched) << "the stored copy is not a message the server received:\n" << *stored;
    }
    EXPECT_EQ(uids, (std::set<std::int64_t>{1, 2}));
    EXPECT_TRUE(database.get_message("acc:INBOX:1").value()->answered);
    auto listed = mailboxes::load_cached_mailboxes(storage, "acc");
    ASSERT_TRUE(listed);
    bool sent_listed = false;
    // The cached mailbox list has to count both messages too, not just hold the rows.
    for (const auto& m : *listed) sent_listed = sent_listed || (m.id == "acc:Sent" && m.total_messages == 2);
    EXPECT_TRUE(sent_listed);
}

// A server that takes the connection and never answers costs each step
// after the send at most its limit, and the send is still reported sent.
TEST_F(SendWithoutImapTest, DeadImapServerCostsAtMostTheStepLimit) {
    test::FakeImapPeer dead(test::FakeImapOptions{.scenarios = {"silent-greeting"}});
    account_with("imap", dead.imap_port());
    test::store_message(twin_.state->storage, "acc:INBOX", 1, test::note(1));
    // Parsed by hand because the test calls send_draft directly, which lets it pass a limit of one
    // second per step.
    auto draft = read_draft(draft_of("Reply", "Thanks")).value();
    draft.reply_to_message_id = "acc:INBOX:1";

    test::LogRecorder log("warn");
    const auto limit = std::chrono::seconds(1);
    const auto started = std::chrono::steady_clock::now();
    auto sent = runtime::block_on(send_draft(twin_.app, twin_.state, draft, SendOptions{limit, false}));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(sent.ok()) << sent.error().full();
    // The message must have gone out exactly once; the steps that time out afterwards must not
    // cause it to be sent again.
    EXPECT_EQ(smtp_.messages().size(), 1u);
    // Two server steps (the Sent copy, the flag on the original), each given up on at the limit.
    EXPECT_LT(took, 2 * limit + std::chrono::seconds(3));
    // The list is exact and in order: filing the copy is tried first, the mark on the original
    // second, and each step that is given up on logs one warning.
    EXPECT_THAT(log.starting_with("The message was sent, but"),
                ::testing::ElementsAre(
                    "The message was sent, but filing a copy in Sent took longer than 1s and was given up on",
                    "The message was sent, but marking the message replied to took longer than 1s and was given up on"));
    // The local mark is made before the server is reached.
    EXPECT_TRUE(twin_.state->storage.open_database("acc").value().get_message("acc:INBOX:1").value()->answered);
}

}  // namespace
}  // namespace lw::messages
