// The advice for refused sign-ins, and mailbox names: the listing's types,
// display names and file names, quoting, and modified UTF-7 both ways.
#include "email/imap/login.hpp"
#include "email/imap/session.hpp"

#include <gtest/gtest.h>

namespace lw::email::imap {
namespace {

TEST(ExplainLoginFailure, AdviceByPhrase) {
    struct Case {
        const char* text;
        bool refused;
        const char* advice_start;  // empty: no advice
    };
    const Case cases[] = {
        {"[ALERT] Application-specific password required", true, "This account is set to sign in with a password"},
        {"[AUTHENTICATIONFAILED] Authentication failed.", true, "The server did not accept this username"},
        {"Invalid credentials (Failure)", false, "The server did not accept this username"},
        {"Your account is disabled", true, "The provider has disabled this account."},
        {"Too many simultaneous connections", true, "The server is refusing new connections"},
        {"Please use a separate app", true, "The server is refusing new connections"},  // "rate" inside "separate"
        {"IMAP access is disabled for your domain", true, "IMAP is switched off"},
        // A plain NO to LOGIN without any code is refused credentials too.
        {"Login failed.", true, "The server did not accept this username"},
    };
    for (const Case& c : cases) {
        const std::string got = explain_login_failure(c.text, c.refused).full();
        EXPECT_TRUE(got.starts_with(c.advice_start)) << got;
        EXPECT_TRUE(got.ends_with(std::string(" (the server said: ") + c.text + ")")) << got;
    }
    EXPECT_EQ(explain_login_failure("Connection reset").full(), "IMAP login failed: Connection reset");
}

// The limits every account's IMAP connection is opened with, as the
// account's settings give them to the client.
TEST(ImapClient, TheLimitsOfAnAccountsConnections) {
    using namespace std::chrono_literals;
    const Options options = ImapClient{}.options();
    const std::pair<const char*, std::pair<std::chrono::steady_clock::duration, std::chrono::steady_clock::duration>>
        times[] = {
            {"connect, handshake and each read of the greeting", {options.connect_timeout, 30s}},
            {"each read once a command is sent", {options.response_timeout, 120s}},
            {"how far an answer may fall behind its floor", {options.answer_slack, 120s}},
            {"a whole answer", {options.command_deadline, 60min}},
        };
    for (const auto& [what, figures] : times) EXPECT_EQ(figures.first, figures.second) << what;
    const std::pair<const char*, std::pair<size_t, size_t>> counts[] = {
        {"the floor, bytes a minute", {options.answer_floor, 1u << 20}},
        {"lines a command may bring that it does not use", {options.max_unused_per_command, 100'000}},
        {"FETCH responses beyond two for each message named", {options.max_extra_fetches, 1000}},
    };
    for (const auto& [what, figures] : counts) EXPECT_EQ(figures.first, figures.second) << what;
}

TEST(ListMailboxes, TypesNamesAndFiles) {
    using T = types::MailboxType;
    struct Case {
        const char* path;
        const char* delimiter;  // "" for NIL
        std::vector<std::string> attributes;
        const char* name;
        const char* local;
        T type;
        bool selectable = true;
    };
    const Case cases[] = {
        {"INBOX", "/", {}, "INBOX", "INBOX.mbox", T::Inbox},
        {"inbox", "/", {}, "inbox", "inbox.mbox", T::Inbox},
        {"INBOX", "", {"\\NoInferiors"}, "INBOX", "INBOX.mbox", T::Inbox},
        {"INBOX/Sent", "/", {}, "Sent", "INBOX.2FSent.mbox", T::Sent},
        {"INBOX.Sent Items", ".", {}, "Sent Items", "INBOX.2ESent Items.mbox", T::Sent},
        {"Drafts/Sent", "/", {}, "Sent", "Drafts.2FSent.mbox", T::Sent},
        {"Deleted Items", "/", {}, "Deleted Items", "Deleted Items.mbox", T::Trash},
        {"Junk E-mail", "/", {}, "Junk E-mail", "Junk E-mail.mbox", T::Spam},
        {"Archives", "/", {}, "Archives", "Archives.mbox", T::Archive},
        // A known name inside a word or before another piece names no role.
        {"Consent forms", "/", {}, "Consent forms", "Consent forms.mbox", T::Custom},
        {"Undeleted stuff", "/", {}, "Undeleted stuff", "Undeleted stuff.mbox", T::Custom},
        {"Trash/Old", "/", {}, "Old", "Trash.2FOld.mbox", T::Custom},
        {"Work/2024", "", {}, "2024", "Work.2F2024.mbox", T::Custom},
        {"Work.2024", "", {}, "Work.2024", "Work.2E2024.mbox", T::Custom},
        {"..", "/", {}, "..", ".2E.2E.mbox", T::Custom},
        {"a..b", "/", {}, "a..b", "a.2E.2Eb.mbox", T::Custom},
        {"a...b", "/", {}, "a...b", "a.2E.2E.2Eb.mbox", T::Custom},
        {" Notes. ", "/", {}, " Notes. ", " Notes.2E .mbox", T::Custom},
        // Special-use attributes come before any name rule.
        {"Gesendet", "/", {"\\Sent"}, "Gesendet", "Gesendet.mbox", T::Sent},
        {"INBOX.Papierkorb", ".", {"\\Trash", "\\HasNoChildren"}, "Papierkorb", "INBOX.2EPapierkorb.mbox", T::Trash},
        {"[Gmail]/All Mail", "/", {"\\All"}, "All Mail", "[Gmail].2FAll Mail.mbox", T::Archive},
        {"Sent Stuff", "/", {"\\Junk"}, "Sent Stuff", "Sent Stuff.mbox", T::Spam},
        // Placeholders stay in the tree but are never selected.
        {"[Gmail]", "/", {"\\Noselect", "\\HasChildren"}, "[Gmail]", "[Gmail].mbox", T::Custom, false},
        {"Gone", "/", {"\\NonExistent"}, "Gone", "Gone.mbox", T::Custom, false},
        // Modified UTF-7 on the wire, UTF-8 here.
        {"Entw&APw-rfe/&AMQ-rger", "/", {}, "Ärger", "Entwürfe.2FÄrger.mbox", T::Custom},
        {"Entw&APw-rfe", "/", {"\\Drafts"}, "Entwürfe", "Entwürfe.mbox", T::Drafts},
    };
    for (const Case& c : cases) {
        ListEntry entry{c.attributes, c.delimiter, c.path, false};
        auto m = mailbox_from_list("acct", entry);
        ASSERT_TRUE(m) << c.path;
        EXPECT_EQ(m->name, c.name) << c.path;
        EXPECT_EQ(m->local_path, c.local) << c.path;
        EXPECT_EQ(m->type, c.type) << c.path;
        EXPECT_EQ(m->selectable, c.selectable) << c.path;
        EXPECT_EQ(m->id, "acct:" + m->path) << c.path;
        EXPECT_EQ(m->delimiter.has_value(), c.delimiter[0] != '\0') << c.path;
        EXPECT_EQ(wire_name(m->path), c.path) << c.path;  // round trip
    }
    EXPECT_FALSE(mailbox_from_list("acct", ListEntry{{}, "/", "bad\nname", false}));
}

TEST(MailboxNames, WireFormAndQuoting) {
    EXPECT_EQ(wire_name("Entwürfe/Ärger"), "Entw&APw-rfe/&AMQ-rger");
    EXPECT_EQ(text_name("Entw&APw-rfe/&AMQ-rger"), "Entwürfe/Ärger");
    EXPECT_EQ(wire_name("R&D"), "R&-D");
    EXPECT_EQ(text_name("R&-D"), "R&D");
    // Not valid modified UTF-7: kept as sent, and sent back the same way.
    EXPECT_EQ(text_name("Odd&name"), "Odd&name");
    EXPECT_EQ(wire_name("Odd&name"), "Odd&name");
    // Raw 8-bit names: UTF-8 kept as it is, anything else read as Latin-1;
    // the server gets its own bytes back.
    struct Raw {
        std::string wire, text;
    };
    for (const Raw& raw : {Raw{"Entw\xfcrfe", "Entw\u00fcrfe"}, Raw{"Re\xe7us/\xc9t\xe9", "Re\u00e7us/\u00c9t\u00e9"},
                           Raw{"Gel\xc3\xb6scht", "Gel\u00f6scht"}}) {
        EXPECT_EQ(text_name(raw.wire), raw.text) << raw.text;
        EXPECT_EQ(wire_name(raw.text), raw.wire) << raw.text;
    }

    auto quoted = quoted_mailbox("a\"b\\c");
    ASSERT_TRUE(quoted.ok());
    EXPECT_EQ(*quoted, R"("a\"b\\c")");
    for (const char* bad : {"a\rb", "a\nb"}) EXPECT_FALSE(quoted_mailbox(bad).ok()) << bad;
    EXPECT_FALSE(quoted_mailbox(std::string("a\0b", 3)).ok());
}

}  // namespace
}  // namespace lw::email::imap
