// Forwards, redirects and automatic replies sent by filter runs, against
// aiosmtpd: how many a run sends, what they look like, and which received
// messages are never answered.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "base64.hpp"
#include "filters/manual.hpp"
#include "filters/relay.hpp"
#include "filters/run.hpp"
#include "log_recorder.hpp"
#include "peers.hpp"
#include "stored_messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include <regex>

namespace lw::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a message whose Subject, Message-ID and body all carry n, so a test can tell which
// message a relay or reply came from. The extra text lands just before the blank line that ends
// the headers, so each header passed in it must bring its own CRLF; without one, the body would
// run into the headers.
std::string relay_mail(int n, std::string extra = "", std::string from = "Ann <ann@example.org>") {
    return fmt::format("From: {2}\r\nTo: bob@example.test\r\nSubject: note {0}\r\n"
                       "Message-ID: <note-{0}@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n{1}\r\n"
                       "Body {0}.\r\n",
                       n, extra, from);
}

// Makes a rule that matches on part of the subject. The default "note" matches what relay_mail
// writes, and a test with another subject must pass its own word or no action runs.
Json rule(Json actions, std::string subject = "note") {
    return Json{{"id", "r"},
                {"name", "r"},
                {"conditions", Json::array({{{"field", "subject"}, {"op", "contains"}, {"value", subject}}})},
                {"actions", std::move(actions)}};
}

class FilterRelay : public ::testing::Test {
protected:
    // The account receives by POP3 without a server, since messages are put straight into the
    // store, but sends through the real SMTP peer. The peer must be listening first, because its
    // port is written into the account here. The ö in the display name forces the From of whatever
    // is sent to be encoded.
    FilterRelay() {
        auto account = offline_account("pop", "pop3");
        account.display_name = "Bob Ström";
        account.outgoing = {"localhost", smtp_.smtps_port(), "tls", "password", SmtpPeer::user()};
        add_account(storage(), account);
        auth::remember("pop", SmtpPeer::password());
    }
    storage::StorageManager& storage() { return twin_.state->storage; }
    // Takes a single rule, despite the parameter's name, and wraps it in the array the command
    // expects. Tests that call it twice count on the later rule replacing the earlier one.
    void rules(Json list) { ASSERT_TRUE(twin_.invoke("save_filters", {{"filters", Json::array({std::move(list)})}}).ok()); }
    // Sets the one stationery entry directly in the configuration, replacing the list that was
    // there. A failed ASSERT leaves only this helper and the test goes on, so a bad entry may show
    // up further down as a missing reply.
    void stationery(Json entry) {
        auto list = storage::config::stationery_from_json(Json::array({std::move(entry)}));
        ASSERT_TRUE(list.ok()) << list.error().full();
        auto config = storage().config.lock();
        config->get().config.stationery = *list;
    }
    // Stores each raw message under the next UID and returns the candidates in the same order.
    // UIDs go on counting across calls within a test, so no stored message takes the place of an
    // earlier one.
    std::vector<filters::FilterCandidate> stored(const std::vector<std::string>& raws) {
        std::vector<filters::FilterCandidate> candidates;
        for (const auto& raw : raws)
            candidates.push_back(
                filters::candidate_from_record(store_message(storage(), "pop:INBOX", ++uid_, raw)));
        return candidates;
    }
    // One run over the candidates; the backend lives as long as the run.
    runtime::Task<filters::FilterOutcome> run_over(std::vector<filters::FilterCandidate> candidates) {
        // The coroutine takes its candidates by value, so they live in its frame along with the
        // backend. That lets a caller spawn it and go on without keeping its own list alive.
        auto backend = filters::FilterBackend::pop(storage().mbox_path("pop", "INBOX"));
        co_return co_await filters::run_filters_over(*twin_.state, "pop", "INBOX", std::nullopt, candidates, backend,
                                                     filters::FilterTarget::Incoming);
    }
    // Blocks until the run has finished, which is why tests can count the peer's messages on the
    // very next line.
    filters::FilterOutcome run(const std::vector<std::string>& raws) { return runtime::block_on(run_over(stored(raws))); }

    // The order of these members matters: the twin is built last of the objects, from a home
    // directory that already exists, and is destroyed before that directory and the SMTP peer.
    UseTestCa ca_;
    SmtpPeer smtp_;
    TempDir home_;
    AppTwin twin_{home_};
    uint32_t uid_ = 0;
};

TEST_F(FilterRelay, ARunRelaysAtMostTwentyFive) {
    // The spaces around the address are deliberate: the recipient checked below has none, so the
    // value must be trimmed before use.
    rules(rule(Json::array({{{"action", "forwardTo"}, {"value", " carol@example.net "}}})));
    std::vector<std::string> raws;
    for (int n = 1; n <= 30; ++n) raws.push_back(relay_mail(n));
    LogRecorder log("warn");
    auto outcome = run(raws);
    EXPECT_TRUE(outcome.relay_capped);
    const auto sent = smtp_.messages();
    ASSERT_EQ(sent.size(), 25u);
    EXPECT_EQ(sent[0].mail_from, "bob@example.test");
    EXPECT_EQ(sent[0].rcpt_to, std::vector<std::string>{"carol@example.net"});
    EXPECT_THAT(sent[0].content, HasSubstr("\r\nX-Forwarded-By: Larkwhistle\r\n"));
    EXPECT_THAT(sent[0].content, HasSubstr("Subject: Fwd: note 1\r\n"));
    // Only the start of the encoded word is checked here, which is enough to show that "Bob Ström"
    // was not sent as raw UTF-8.
    EXPECT_THAT(sent[0].content, HasSubstr("From: =?UTF-8?B?"));
    // Byte for byte the forward's layout, but for its new ids and time.
    auto fresh_parts_out = [](const std::string& text) {
        // Matches version 4 UUIDs only, with the 4 and the variant digit in their fixed places, so
        // an id of another shape would stay in the text and fail the comparison.
        static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
        // The pattern takes in the line break after the date, so the replacement has to put it
        // back. It also masks the quoted and attached Date lines; the quoted one is checked
        // exactly in the FilterForward tests.
        static const std::regex date("\r\nDate: [^\r]*\r\n");
        return std::regex_replace(std::regex_replace(text, uuid, "UUID"), date, "\r\nDate: DATE\r\n");
    };
    {
        auto account = storage().load_account("pop");
        ASSERT_TRUE(account.ok());
        // Lays out the same message for the same account directly, with a stamp of its own, so the
        // relayed copy is compared with the layout function and not with a second copy of the
        // expected text.
        auto laid_out = filters::build_forward(*account, "carol@example.net", relay_mail(1), filters::new_stamp());
        ASSERT_TRUE(laid_out.ok());
        EXPECT_EQ(fresh_parts_out(sent[0].content), fresh_parts_out(*laid_out));
    }
    // ElementsAre wants exactly one warning, so the cap is reported once for the run and not once
    // for each of the five messages left over.
    EXPECT_THAT(log.messages(), ElementsAre("A filter stopped relaying after 25 messages in INBOX; re-run it over the "
                                            "rest once you're sure the rule is right"));

    // What the program sent itself is never relayed again; a blank value sends nothing.
    rules(rule(Json::array({{{"action", "redirectTo"}, {"value", "carol@example.net"}},
                            {{"action", "forwardTo"}, {"value", "  "}}})));
    // All three subjects contain "note", so the rule matches each of them. The first carries
    // X-Forwarded-By and the second an X-Resent-By in lower case, which must count as well; only
    // note 41 goes out, making 25 + 1 = 26. The cap is not reached, because the count starts
    // afresh with each run.
    outcome = run({sent[0].content, relay_mail(40, "X-Resent-By: larkwhistle\r\n"), relay_mail(41)});
    EXPECT_FALSE(outcome.relay_capped);
    ASSERT_EQ(smtp_.messages().size(), 26u);
    EXPECT_THAT(smtp_.messages().back().content, HasSubstr("X-Resent-By: Larkwhistle"));
    EXPECT_THAT(smtp_.messages().back().content, HasSubstr("note 41"));
}

TEST(FilterForward, LaidOutAsTheRecipientReadsIt) {
    storage::config::AccountConfig account;
    account.email = "bob@example.test";
    // The outer spaces must go, and the comma obliges the name to be quoted in the From, where it
    // would otherwise separate two addresses.
    account.display_name = "  Bob, the Builder ";
    // A fixed stamp makes the whole output predictable: the first id becomes the Message-ID, the
    // second goes into the boundary, and the time is 14 December 2026, 12:00 UTC. That is two
    // hours after the original's own Date, so mixing the two up would show.
    const filters::Stamp stamp{"11111111-2222-4333-8444-555555555555", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
                               time::from_unix_seconds(1797249600)};
    auto forward = filters::build_forward(account, "carol@example.net", relay_mail(7), stamp);
    ASSERT_TRUE(forward.ok()) << forward.error().full();
    const std::string boundary = "----=_Forward_aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    // The whole text is compared, so a change in header order, blank lines or part headers fails
    // here. The original must follow byte for byte as the attached part.
    EXPECT_EQ(*forward,
              "From: \"Bob, the Builder\" <bob@example.test>\r\n"
              "To: carol@example.net\r\n"
              "Subject: Fwd: note 7\r\n"
              "Date: Mon, 14 Dec 2026 12:00:00 +0000\r\n"
              "Message-ID: <11111111-2222-4333-8444-555555555555@example.test>\r\n"
              "X-Original-Message-ID: <note-7@example.org>\r\n"
              "X-Forwarded-By: Larkwhistle\r\n"
              "X-Mailer: Larkwhistle 1.0.1\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: multipart/mixed;\r\n\tboundary=\"" + boundary + "\"\r\n"
              "\r\nThis is a multi-part message in MIME format.\r\n"
              "\r\n--" + boundary + "\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
              "---------- Forwarded message ----------\r\nFrom: Ann <ann@example.org>\r\n"
              "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nSubject: note 7\r\n\r\n"
              "The original message is attached.\r\n"
              "\r\n--" + boundary + "\r\n"
              "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 8bit\r\n"
              "Content-Disposition: attachment; filename=\"forwarded.eml\"\r\n\r\n" + relay_mail(7) +
              "\r\n--" + boundary + "--\r\n");

    // A subject already marked keeps its mark; an encoded line break adds no header line.
    const std::string evil = "From: Ann <ann@example.org>\r\nSubject: =?utf-8?q?fwd:_hi=0D=0ABcc:_x@evil.test?=\r\n\r\nx\r\n";
    auto marked = filters::build_forward(account, "carol@example.net", evil, stamp);
    ASSERT_TRUE(marked.ok());
    EXPECT_THAT(*marked, HasSubstr("\r\nSubject: fwd: hiBcc: x@evil.test\r\n"));
    EXPECT_THAT(*marked, Not(HasSubstr("\nBcc:")));
    // An empty original gives an error, not a forward with nothing attached.
    EXPECT_FALSE(filters::build_forward(account, "carol@example.net", "", stamp).ok());
}

// The quoted Date of a forward is read as every other path reads a Date:
// a zone name in any letter case counts, and a date that does not read is
// said to be unknown rather than guessed.
TEST(FilterForward, TheQuotedDateIsReadAsEverywhereElse) {
    storage::config::AccountConfig account;
    account.email = "bob@example.test";
    const filters::Stamp stamp{"11111111-2222-4333-8444-555555555555", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
                               time::from_unix_seconds(1797249600)};
    // CST is six hours behind UTC, so 04:00 is quoted as 10:00 +0000. The second date has no zone
    // and counts as unreadable. Each expected text runs on into the Subject line, which follows
    // Date in the quoted block but not in the forward's own headers, so the wrong Date cannot
    // match.
    const std::pair<std::string, std::string> cases[] = {
        {"Mon, 14 Dec 2026 04:00:00 cst", "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nSubject: s\r\n"},
        {"Mon, 14 Dec 2026 10:00:00", "\r\nDate: (unknown date)\r\nSubject: s\r\n"},
    };
    for (const auto& [date, quoted] : cases) {
        const std::string raw = "From: Ann <ann@example.org>\r\nDate: " + date + "\r\nSubject: s\r\n\r\nx\r\n";
        auto forward = filters::build_forward(account, "carol@example.net", raw, stamp);
        ASSERT_TRUE(forward.ok()) << forward.error().full();
        EXPECT_THAT(*forward, HasSubstr(quoted)) << date;
    }
}

TEST_F(FilterRelay, RepliesOnlyWhereAReplyIsWelcome) {
    stationery({{"id", "away"}, {"name", "Away"}, {"subject", ""}, {"body", "I am away."}, {"priority", 1},
                {"to", "ANN@example.org, Dana <dana@example.net>"}, {"cc", "\"Eve\" <eve@example.net>"},
                {"bcc", "log@example.net"}});
    rules(rule(Json::array({{{"action", "replyWith"}, {"value", "away"}}})));
    struct Case {
        std::string raw;
        bool answered;
    };
    // The answered case has to come last. A reply is recorded against its sender, and these
    // messages share one, so a case placed after it would go unanswered because of the interval
    // and prove nothing about its own header.
    const Case cases[] = {
        {relay_mail(1, "Auto-Submitted: auto-generated\r\n"), false},
        {relay_mail(2, "Return-Path: <>\r\n"), false},
        {relay_mail(3, "Precedence: Bulk\r\n"), false},
        {relay_mail(4, "List-Id: <dev.example.org>\r\n"), false},
        {relay_mail(5, "X-Auto-Response-Suppress: OOF, DR\r\n"), false},
        {relay_mail(6, "X-Auto-Replied-By: LARKWHISTLE\r\n"), false},
        {relay_mail(7, "Reply-To: BOB@example.test\r\n"), false},  // this account itself
        {relay_mail(8, "Auto-Submitted: no\r\nReferences: <earlier@example.org>\r\n"
                 "Reply-To: \"Ann Other\" <ann@example.org>\r\n"), true},
    };
    for (const Case& c : cases) {
        // Counting from the number before each run ties a stray reply to the case that caused it.
        const size_t before = smtp_.messages().size();
        run({c.raw});
        EXPECT_EQ(smtp_.messages().size(), before + (c.answered ? 1 : 0)) << c.raw;
    }
    const auto reply = smtp_.messages().back();
    EXPECT_EQ(reply.rcpt_to, (std::vector<std::string>{"ann@example.org", "dana@example.net", "eve@example.net",
                                                       "log@example.net"}));
    const std::string& text = reply.content;
    EXPECT_THAT(text, HasSubstr("\r\nTo: Ann Other <ann@example.org>, Dana <dana@example.net>\r\n"));
    EXPECT_THAT(text, HasSubstr("\r\nCc: Eve <eve@example.net>\r\n"));
    // The Bcc address belongs in the envelope alone; in the text, every recipient could read it.
    EXPECT_THAT(text, Not(HasSubstr("log@example.net")));
    EXPECT_THAT(text, HasSubstr("\r\nSubject: Re: note 8\r\n"));
    // References is the original's list with the original's own Message-ID added at the end, which
    // keeps the reply in its thread.
    EXPECT_THAT(text, HasSubstr("\r\nIn-Reply-To: <note-8@example.org>\r\nReferences: <earlier@example.org> "
                                "<note-8@example.org>\r\n"));
    EXPECT_THAT(text, HasSubstr("\r\nX-Priority: 1\r\nImportance: High\r\n"));
    EXPECT_THAT(text, HasSubstr("\r\nAuto-Submitted: auto-replied\r\nX-Auto-Response-Suppress: All\r\n"
                                "Precedence: auto_reply\r\nX-Auto-Replied-By: Larkwhistle\r\n"));

    // The interval (1 day unless set) stops a second reply to the same sender.
    const size_t before = smtp_.messages().size();
    // The sender was answered for note 8 a moment ago, so a plain message that would otherwise get
    // a reply gets none.
    run({relay_mail(9)});
    EXPECT_EQ(smtp_.messages().size(), before);
    ASSERT_TRUE(twin_.invoke("set_auto_reply_interval", {{"days", 0}}).ok());
    // With an interval of 0 even two messages from one sender in the same run are both answered,
    // hence the rise by two.
    run({relay_mail(10), relay_mail(11)});
    EXPECT_EQ(smtp_.messages().size(), before + 2);
}

TEST_F(FilterRelay, AReplyInALongThreadHasNoLineTheServerRefuses) {
    // The thirtieth message of a thread, whose subject grew with it.
    stationery({{"id", "away"}, {"name", "Away"}, {"subject", ""}, {"body", "I am away."}});
    // The rule both replies and forwards, so the long headers pass through both ways of building a
    // message.
    rules(rule(Json::array({{{"action", "replyWith"}, {"value", "away"}}, {{"action", "forwardTo"}, {"value", "carol@example.net"}}})));
    // Folded as the clients of the thread wrote them; unfolded, each is
    // longer than a line may be.
    std::string references, subject = "note 30";
    for (int n = 1; n < 30; ++n)
        references += fmt::format("\r\n <thread-message-{:02}.a-rather-long-identifier@mail.example.org>", n);
    // Each round adds 19 characters once unfolded, so the subject comes to 7 + 59 × 19 = 1128,
    // past the limit of 998 checked below.
    for (int n = 1; n < 60; ++n) subject += "\r\n Re: about the plan";
    // The position is looked up in a message without the extra header. It holds for the longer one
    // too, because the Subject comes before the place where the extra text goes in.
    const std::string raw = relay_mail(30, "References:" + references + "\r\n").replace(
        relay_mail(30).find("Subject: note 30"), std::string("Subject: note 30").size(), "Subject: " + subject);
    run({raw});
    const auto sent = smtp_.messages();
    ASSERT_EQ(sent.size(), 2u) << smtp_.log();
    for (const auto& message : sent) {
        // The 2 keeps the CRLF of the last header line, so the loop below finds an end for every
        // line and never works with npos.
        const std::string header_block = message.content.substr(0, message.content.find("\r\n\r\n") + 2);
        for (size_t at = 0; at < header_block.size();) {
            const size_t end = header_block.find("\r\n", at);
            // The length leaves out the CRLF, as the standard limit of 998 characters does.
            EXPECT_LE(end - at, 998u) << header_block.substr(at, 80);
            at = end + 2;
        }
    }
    // The References keep the thread's first id and its latest ones, the
    // answered message's last: twenty in all.
    const std::string& reply = sent[0].content.find("Auto-Submitted") != std::string::npos ? sent[0].content
                                                                                          : sent[1].content;
    // The 13 skips the line break and "References:", so the value starts at the space before its
    // first id, as the expected text does.
    const size_t start = reply.find("\r\nReferences:") + 13;
    size_t end = start;
    while ((end = reply.find("\r\n", end)) != std::string::npos && reply[end + 2] == ' ') end += 2;
    // Undoes the folding, so the test checks which ids were kept and not where the lines were
    // broken.
    const std::string kept = std::regex_replace(reply.substr(start, end - start), std::regex("\r\n "), " ");
    std::string expected = " <thread-message-01.a-rather-long-identifier@mail.example.org>";
    // One first id, the 18 from 12 to 29 and the answered message's own make the twenty; ids 2 to
    // 11 are dropped.
    for (int n = 12; n < 30; ++n) expected += fmt::format(" <thread-message-{:02}.a-rather-long-identifier@mail.example.org>", n);
    expected += " <note-30@example.org>";
    EXPECT_EQ(kept, expected);
}

TEST_F(FilterRelay, AnEncodedLineBreakAddsNoHeaderLine) {
    stationery({{"id", "away"}, {"name", "Away"}, {"body", "Away."}});
    rules(rule(Json::array({{{"action", "replyWith"}, {"value", "away"}}}), "hi"));
    // CRLFs are hidden in the three values a reply takes over: the sender's name, the subject and
    // the Message-ID.
    run({"From: =?utf-8?q?Ann=0D=0ABcc:_x@evil.test?= <ann@example.org>\r\n"
         "Subject: =?utf-8?q?hi=0D=0AX-Evil:_1?=\r\nMessage-ID: <a=?utf-8?q?=0D=0A?=b@x>\r\n\r\nx\r\n"});
    ASSERT_EQ(smtp_.messages().size(), 1u);
    const std::string& text = smtp_.messages()[0].content;
    const std::string head = text.substr(0, text.find("\r\n\r\n"));
    // The search includes the line break, so the words may survive inside a value as long as they
    // don't begin a line.
    EXPECT_THAT(head, Not(HasSubstr("\nX-Evil")));
    EXPECT_THAT(head, Not(HasSubstr("\nBcc")));
    // Headers aside, the address in the encoded name must not reach the envelope either.
    EXPECT_EQ(smtp_.messages()[0].rcpt_to, std::vector<std::string>{"ann@example.org"});
}

TEST_F(FilterRelay, NamesThatAreNotAsciiAreEncoded) {
    stationery({{"id", "away"}, {"name", "Away"}, {"body", "Away."}, {"cc", "Ëve Öst <eve@example.net>"}});
    rules(rule(Json::array({{{"action", "replyWith"}, {"value", "away"}}}), "hi"));
    // The sender's name arrives in quoted-printable form and the Cc name comes from the settings
    // as plain UTF-8. Both must leave as Base64 of the readable name, so the first has to be
    // decoded before it is encoded again.
    run({"From: =?utf-8?q?Zo=C3=AB_Ng?= <zoe@example.org>\r\nSubject: hi\r\nMessage-ID: <z@example.org>\r\n\r\nx\r\n"});
    ASSERT_EQ(smtp_.messages().size(), 1u);
    const std::string& text = smtp_.messages()[0].content;
    EXPECT_THAT(text, HasSubstr("\r\nTo: =?UTF-8?B?" + base64::encode("Zoë Ng") + "?= <zoe@example.org>\r\n"));
    EXPECT_THAT(text, HasSubstr("\r\nCc: =?UTF-8?B?" + base64::encode("Ëve Öst") + "?= <eve@example.net>\r\n"));
}

TEST_F(FilterRelay, TwoRunsAtOnceAnswerASenderOnce) {
    // A manual run overlapping a sync: each run finds the sender not yet
    // answered unless the other's check and record came first as one step.
    stationery({{"id", "away"}, {"name", "Away"}, {"body", "Away."}});
    rules(rule(Json::array({{{"action", "replyWith"}, {"value", "away"}}})));
    // Whether the two runs collide depends on timing, so one round could pass by luck.
    for (int round = 0; round < 5; ++round) {
        {
            auto config = storage().config.lock();
            ASSERT_TRUE(config.ok());
            // Without this the reply of the round before would silence both runs. The inner scope
            // gives the lock back before they start.
            config->get().config.auto_reply_history.clear();
        }
        const size_t before = smtp_.messages().size();
        // The two runs get different messages from the same sender, numbered 1 and 2 in the first
        // round and 9 and 10 in the last, so only the reply history can hold back the second
        // reply.
        auto one = stored({relay_mail(2 * round + 1)});
        auto other = stored({relay_mail(2 * round + 2)});
        // Both runs are spawned before either is waited for; waiting for the first here would make
        // them take turns. The futures also pass on an exception thrown in a run.
        auto first = asio::co_spawn(runtime::task_executor(), run_over(one), asio::use_future);
        auto second = asio::co_spawn(runtime::task_executor(), run_over(other), asio::use_future);
        first.get();
        second.get();
        EXPECT_EQ(smtp_.messages().size(), before + 1) << "round " << round;
    }
}

TEST_F(FilterRelay, RefusalsAreLoggedShortened) {
    // A server's refusal is logged as every protocol error is: its first
    // line, cut at 160 bytes.
    stationery({{"id", "away"}, {"name", "Away"}, {"body", "Away."}});
    // The doubled braces are fmt's way of writing single ones in the JSON. The refusal comes at
    // DATA and is well over 160 bytes, so it must be cut.
    smtp_.set_script(fmt::format(R"({{"rules": [{{"command": "DATA", "reply": "554 5.7.1 {}"}}]}})", std::string(300, 'x')));
    struct Case {
        Json action;
        std::string prefix;
    };
    // The prefixes name UIDs 1 and 2, which holds only while each case stores exactly one message,
    // in this order.
    const Case cases[] = {
        {{{"action", "forwardTo"}, {"value", "carol@example.net"}}, "Filter could not relay pop:INBOX:1: Failed to send: "},
        {{{"action", "replyWith"}, {"value", "away"}}, "Filter could not reply to pop:INBOX:2: Failed to send: "},
    };
    for (const Case& c : cases) {
        rules(rule(Json::array({c.action})));
        LogRecorder log("warn");
        // stored() raises uid_ before using it, so adding 1 here gives the note the same number as
        // the UID it will get.
        run({relay_mail(int(uid_) + 1)});
        const auto lines = log.starting_with("Filter could not");
        ASSERT_EQ(lines.size(), 1u) << c.prefix;
        EXPECT_THAT(lines[0], ::testing::StartsWith(c.prefix));
        EXPECT_THAT(lines[0], ::testing::EndsWith("… (truncated)"));
        // The ending takes 15 bytes, 3 of them for the ellipsis in UTF-8, so an allowance of 20
        // covers it while a message left uncut would fail.
        EXPECT_LT(lines[0].size(), c.prefix.size() + 160 + 20);
    }
    EXPECT_TRUE(smtp_.messages().empty());
}

TEST_F(FilterRelay, ARecordedReplyDropsHistoryOlderThanFourIntervals) {
    stationery({{"id", "away"}, {"name", "Away"}, {"body", "Away."}});
    rules(rule(Json::array({{{"action", "replyWith"}, {"value", "away"}}})));
    const auto days_ago = [](int days) { return time::rfc3339(time::now() - std::chrono::hours(24 * days)); };
    {
        auto config = storage().config.lock();
        ASSERT_TRUE(config.ok());
        config->get().config.auto_reply_interval_days = 2;  // entries older than 8 days go
        // A key is the stationery's id, a \x01 byte and the sender's address. With the limit at 4
        // × 2 = 8 days, the entry of 9 days goes and that of 7 stays; a time that cannot be read
        // goes too.
        config->get().config.auto_reply_history = {
            {"away\x01old@example.org", days_ago(9)},
            {"away\x01recent@example.org", days_ago(7)},
            {"away\x01unreadable@example.org", "yesterday"},
        };
    }
    // Ann has no entry yet, so she is answered, and recording that reply is what clears out the
    // old entries.
    run({relay_mail(1)});
    ASSERT_EQ(smtp_.messages().size(), 1u);
    auto config = storage().config.lock();
    ASSERT_TRUE(config.ok());
    std::vector<std::string> keys;
    for (const auto& [key, when] : config->get().config.auto_reply_history) keys.push_back(key);
    // The first literal is split because a \x escape takes every hex digit that follows, and the
    // "a" of "ann" is one. The other addresses begin with letters that are not hex digits.
    EXPECT_EQ(keys, (std::vector<std::string>{"away\x01" "ann@example.org", "away\x01recent@example.org"}));
}

TEST_F(FilterRelay, AFailedReplyIsNotRecorded) {
    stationery({{"id", "away"}, {"name", "Away"}, {"body", "Away."}});
    rules(rule(Json::array({{{"action", "replyWith"}, {"value", "away"}}})));
    // With the peer stopped the failure comes at connecting, before any refusal the server could
    // give.
    smtp_.stop();
    LogRecorder log("warn");
    run({relay_mail(1)});
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_THAT(log.messages()[0], HasSubstr("Filter could not reply to pop:INBOX:1: Failed to connect to SMTP: "));
    auto config = storage().config.lock();
    // An entry left here would keep the sender from being answered for the whole interval, though
    // no reply ever reached her.
    EXPECT_TRUE(config->get().config.auto_reply_history.empty());
}

}  // namespace
}  // namespace lw::test
