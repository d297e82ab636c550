// Filters over a POP3 account against Dovecot's POP3 server: rules that
// leave or delete new mail on the server before it is downloaded, the same
// rules giving the same results over POP3 mail as over IMAP mail of the
// same mailbox, and a manual run over messages of several accounts.
#include "auth/mod.hpp"
#include "dovecot_account.hpp"
#include "email/pop3/session.hpp"
#include "email/session.hpp"
#include "log_recorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

namespace lw::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string mail(int n, std::string extra = "", std::string body = "") {
    return fmt::format("From: Ann <ann@example.test>\r\nTo: alice@example.test\r\nSubject: note {0}\r\n"
                       "Message-ID: <note-{0}@example.test>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n{1}\r\n"
                       "{2}\r\n",
                       n, extra, body.empty() ? fmt::format("Body {}.", n) : body);
}

Json rule(std::string id, Json conditions, Json actions) {
    return Json{{"id", id}, {"name", id}, {"conditions", std::move(conditions)}, {"actions", std::move(actions)}};
}
Json subject_is(int n) {
    return Json::array({{{"field", "subject"}, {"op", "equals"}, {"value", fmt::format("note {}", n)}}});
}

class FilterPop : public ::testing::Test {
protected:
    FilterPop() {
        imap_ = dovecot_account("imap", peer_);
        add_account(storage(), imap_);
        pop_options({});
    }
    void pop_options(storage::config::PopOptions options) {
        storage::config::AccountConfig pop;
        pop.id = "pop";
        pop.name = "Home";
        pop.email = "alice@example.test";
        pop.protocol = "pop3";
        pop.incoming = {peer_host, peer_.pop3_port(), "none", "password", DovecotPeer::user()};
        pop.outgoing = {"localhost", smtp_.smtps_port(), "tls", "password", SmtpPeer::user()};
        pop.pop = options;
        add_account(storage(), pop);
        auth::remember("pop", DovecotPeer::password());
    }

    storage::StorageManager& storage() { return twin_.state->storage; }
    void rules(Json list) { ASSERT_TRUE(twin_.invoke("save_filters", {{"filters", std::move(list)}}).ok()); }
    Json sync(const std::string& account) {
        auto answer = twin_.invoke("sync_account", {{"accountId", account}});
        EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().full());
        return answer.ok() ? *answer : Json();
    }
    // The stored row with the subject "note <n>" in the mailbox, if any.
    std::optional<storage::MessageRecord> row(const std::string& account, const std::string& path, int n) {
        auto db = storage().open_database(account);
        auto uids = db->get_mailbox_uids(account + ":" + path);
        for (int64_t uid : uids.value()) {
            auto r = db->get_message(storage::message_id_for(account + ":" + path, uid)).value();
            if (r && r->subject == fmt::format("note {}", n)) return r;
        }
        return std::nullopt;
    }
    // The subjects of the messages the POP3 server lists now, by TOP.
    std::vector<std::string> on_server() {
        return runtime::block_on([](uint16_t port) -> runtime::Task<std::vector<std::string>> {
            email::pop3::Pop3Client client{peer_host, port, email::SecurityMode::None, {}};
            auto session = co_await client.connect_password(DovecotPeer::user(), DovecotPeer::password());
            std::vector<std::string> out;
            if (!session.ok()) co_return out;
            auto listed = co_await session->list("UIDL");
            if (!listed.ok()) co_return out;
            for (const auto& entry : *listed) {
                auto head = co_await session->top(entry.first, 0);
                const size_t at = head.ok() ? head->find("Subject: ") : std::string::npos;
                out.push_back(at == std::string::npos ? "?" : head->substr(at + 9, head->find("\r\n", at) - at - 9));
            }
            (void)co_await session->quit();
            co_return out;
        }(peer_.pop3_port()));
    }

    // Takes \Seen off every message of the INBOX, as POP3 downloads set it.
    void mark_inbox_unread() {
        runtime::block_on([](storage::config::AccountConfig account) -> runtime::Task<void> {
            auto session = co_await email::session::connect_imap(account);
            if (!session.ok()) co_return;
            (void)co_await session->select_mailbox("INBOX");
            auto flags = co_await session->uid_flags_matching("1:*", "(UID FLAGS)");
            std::vector<uint32_t> uids;
            if (flags.ok())
                for (const auto& message : *flags) uids.push_back(message.uid);
            std::vector<std::string> seen;
            seen.push_back("\\Seen");
            (void)co_await session->set_flags_many(std::move(uids), std::move(seen), false);
            (void)co_await email::imap::ImapSession::logout(std::move(*session));
        }(imap_));
    }

    UseTestCa ca_;
    SmtpPeer smtp_;
    DovecotPeer peer_;
    TempDir home_;
    AppTwin twin_{home_};
    storage::config::AccountConfig imap_;
};

TEST_F(FilterPop, TheFirstCheckFiltersNoOldMailAndLaterChecksFilterWhatArrives) {
    rules(Json::array({rule("relay", Json::array({{{"field", "subject"}, {"op", "startsWith"}, {"value", "note"}}}),
                            Json::array({{{"action", "forwardTo"}, {"value", "carol@example.net"}},
                                         {{"action", "label"}, {"value", "label-2"}}})),
                       rule("gone", subject_is(5), Json::array({{{"action", "serverOptions"}, {"value", "delete"}}}))}));
    for (int n = 1; n <= 30; ++n) peer_.deliver(DovecotPeer::user(), mail(n));
    LogRecorder log;
    sync("pop");
    EXPECT_TRUE(smtp_.messages().empty()) << "a forward of old mail";
    EXPECT_TRUE(twin_.invoke("get_all_message_labels")->empty());
    EXPECT_EQ(on_server().size(), 30u) << "no old mail deleted from the server unread";
    for (int n = 1; n <= 30; ++n) EXPECT_TRUE(row("pop", "INBOX", n)) << n;
    EXPECT_THAT(log.starting_with("First check of pop"),
                ElementsAre("First check of pop: 30 message(s) already on the server are not filtered"));

    // A check the first one was cut short of is still the first: here the
    // record that it began is there, the time it completed is not.
    {
        auto db = storage().open_database("pop");
        auto state = db->read_sync_state("pop", "INBOX");
        ASSERT_TRUE(state.ok() && *state && (*state)->last_sync);
        (*state)->last_sync.reset();
        ASSERT_TRUE(db->write_sync_state(**state).ok());
    }
    peer_.deliver(DovecotPeer::user(), mail(31));
    sync("pop");
    EXPECT_TRUE(smtp_.messages().empty());

    // What arrives after the first check is filtered.
    peer_.deliver(DovecotPeer::user(), mail(32));
    sync("pop");
    ASSERT_EQ(smtp_.messages().size(), 1u);
    EXPECT_THAT(smtp_.messages()[0].content, HasSubstr("Subject: Fwd: note 32"));
    EXPECT_EQ(twin_.invoke("get_all_message_labels")->size(), 1u);
}

TEST_F(FilterPop, ServerOptionsLeaveOrDeleteBeforeDownloading) {
    pop_options({.leave_on_server = true, .delete_after_days = 0, .skip_over_kb = 1});
    rules(Json::array({
        rule("delete", subject_is(1), Json::array({{{"action", "serverOptions"}, {"value", " DeleteFromServer "}}})),
        rule("leave", subject_is(2), Json::array({{{"action", "serverOptions"}, {"value", "leave"}}})),
        rule("big", subject_is(4), Json::array({{{"action", "serverOptions"}, {"value", "fetch"}}})),
        rule("odd", subject_is(5), Json::array({{{"action", "serverOptions"}, {"value", "later"}}})),
    }));
    // The first check filters no old mail: it finds none here.
    sync("pop");
    const std::string big(3000, 'x');
    for (int n = 1; n <= 3; ++n) peer_.deliver(DovecotPeer::user(), mail(n));
    peer_.deliver(DovecotPeer::user(), mail(4, "", big));  // over the size limit, fetched by its rule
    peer_.deliver(DovecotPeer::user(), mail(5, "", big));  // over the limit, no decision: skipped
    LogRecorder log;
    Json summary = sync("pop");

    EXPECT_EQ(on_server(), (std::vector<std::string>{"note 2", "note 3", "note 4", "note 5"}));
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(row("pop", "INBOX", n).has_value(), n == 3 || n == 4) << n;
    EXPECT_EQ(summary["count"], 2);
    EXPECT_THAT(log.starting_with("A filter left"), ElementsAre("A filter left 1 message(s) on the server undownloaded"));
    const auto deleted = log.starting_with("A filter deleted");
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_THAT(deleted[0], ::testing::EndsWith(" from the server unread"));

    // The one left is looked at again by the next check, and left again.
    log.clear();
    sync("pop");
    EXPECT_EQ(on_server().size(), 4u);
    EXPECT_THAT(log.starting_with("A filter "), ElementsAre("A filter left 1 message(s) on the server undownloaded"));
    EXPECT_FALSE(row("pop", "INBOX", 2));
}

// One set of incoming rules, run over the same new mail once as it reaches
// a POP3 account and once as it reaches an IMAP account of the same mailbox.
TEST_F(FilterPop, TheSameRulesGiveTheSameResultsOverPop3AndImap) {
    peer_.deliver(DovecotPeer::user(), mail(0));
    peer_.deliver(DovecotPeer::user(), mail(100), {.mailbox = "Trash"});
    sync("pop");
    sync("imap");  // a first IMAP sync runs no filters: make the mailboxes known first
    rules(Json::array({
        rule("flag", subject_is(1), Json::array({{{"action", "flag"}}})),
        rule("read", subject_is(2),
             Json::array({{{"action", "markRead"}}, {{"action", "label"}, {"value", "label-2"}}})),
        rule("priority", subject_is(3),
             Json::array({{{"action", "setPriority"}, {"value", "2"}}, {{"action", "setPersonality"}, {"value", "work"}}})),
        rule("delete", subject_is(4), Json::array({{{"action", "delete"}}, {{"action", "flag"}}})),
        rule("body", Json::array({{{"field", "body"}, {"op", "contains"}, {"value", "secret"}}}),
             Json::array({{{"action", "setStatus"}, {"value", "flagged"}}})),
        rule("spam", Json::array({{{"field", "X-Spam-Flag"}, {"op", "equals"}, {"value", "yes"}}}),
             Json::array({{{"action", "label"}, {"value", "label-7"}}, {{"action", "skipRest"}}})),
        rule("speak", subject_is(7), Json::array({{{"action", "speak"}, {"value", "Mail about %subject%"}}})),
        rule("after-skip", Json::array({{{"field", "from"}, {"op", "contains"}, {"value", "ann"}}}),
             Json::array({{{"action", "open"}}})),
    }));
    for (int n = 1; n <= 4; ++n) peer_.deliver(DovecotPeer::user(), mail(n));
    peer_.deliver(DovecotPeer::user(), mail(5, "", "the secret plan"));
    peer_.deliver(DovecotPeer::user(), mail(6, "X-Spam-Flag: YES\r\n"));
    peer_.deliver(DovecotPeer::user(), mail(7));
    Json pop_summary = sync("pop");  // POP3 first: the IMAP delete takes note 4 off the inbox
    mark_inbox_unread();              // and the mail reaches IMAP as it arrived
    Json imap_summary = sync("imap");

    Json labels = *twin_.invoke("get_all_message_labels");
    Json personalities = *twin_.invoke("get_all_message_personalities");
    struct Seen {
        bool stored, flagged, seen;
        std::optional<int64_t> priority;
        std::string label, personality;
        std::string text() const {
            return fmt::format("stored {} flagged {} seen {} priority {} label '{}' personality '{}'", stored, flagged,
                               seen, priority ? std::to_string(*priority) : "none", label, personality);
        }
    };
    auto seen = [&](const std::string& account, int n) {
        auto r = row(account, "INBOX", n);
        if (!r) return Seen{false, false, false, std::nullopt, "", ""};
        return Seen{true, r->flagged, r->seen, r->priority, labels.value(r->id, ""), personalities.value(r->id, "")};
    };
    const Seen expected[] = {
        {true, true, false, std::nullopt, "", ""},         // 1 flagged
        {true, false, true, std::nullopt, "label-2", ""},  // 2 read and labelled
        {true, false, false, 2, "", "work"},               // 3
        {false, false, false, std::nullopt, "", ""},       // 4 deleted; its flag never set
        {true, true, false, std::nullopt, "", ""},         // 5 by its body
        {true, false, false, std::nullopt, "label-7", ""}, // 6 by a header the store lacks
        {true, false, false, std::nullopt, "", ""},        // 7
    };
    for (int n = 1; n <= 7; ++n) {
        EXPECT_EQ(seen("pop", n).text(), expected[n - 1].text()) << "POP3, note " << n;
        EXPECT_EQ(seen("imap", n).text(), expected[n - 1].text()) << "IMAP, note " << n;
    }
    // The open effects of every message but the spam one (skipRest) and the
    // deleted one; the speech comes before the seventh message's open.
    auto effects_of = [&](const Json& summary, const std::string& account) {
        Json out = Json::array();
        for (const Json& effect : summary["effects"]) {
            Json e = effect;
            if (e.contains("message_id")) {
                const std::string id = e["message_id"];
                auto db = storage().open_database(account);
                e["message_id"] = db->get_message(id).value().value().subject.value_or("?");
            }
            out.push_back(e);
        }
        return out;
    };
    const Json wanted = Json::array({{{"kind", "open"}, {"message_id", "note 1"}},
                                     {{"kind", "open"}, {"message_id", "note 2"}},
                                     {{"kind", "open"}, {"message_id", "note 3"}},
                                     {{"kind", "open"}, {"message_id", "note 5"}},
                                     {{"kind", "speech"}, {"text", "Mail about note 7"}}});
    EXPECT_EQ(effects_of(pop_summary, "pop"), wanted);
    EXPECT_EQ(effects_of(imap_summary, "imap"), wanted);
    // Both count the new mail less what the filters took away (IMAP counts
    // what arrived unread; a filter marking it read later does not change that).
    EXPECT_EQ(pop_summary["count"], 6);
    EXPECT_EQ(imap_summary["count"], 6);
}

TEST_F(FilterPop, ARuleOnXOriginalToIsMatchedOnThatHeaderAndOneOnDeliveredToKeepsItsFallback) {
    // The store keeps Delivered-To, or X-Original-To when there is none, in
    // one column: a rule on X-Original-To must read the message's own header.
    const std::string shapes[] = {"",  // neither
                                  "X-Original-To: orig@example.test\r\n",
                                  "Delivered-To: box@example.test\r\nX-Original-To: orig@example.test\r\n"};
    struct Wanted {
        bool flagged;
        std::optional<int64_t> priority;
    };
    const Wanted wanted[] = {{false, std::nullopt}, {true, 2}, {true, 2}};
    const Json both_rules = Json::array({
        rule("original", Json::array({{{"field", "X-Original-To"}, {"op", "equals"}, {"value", "orig@example.test"}}}),
             Json::array({{{"action", "flag"}}})),
        rule("delivered", Json::array({{{"field", "Delivered-To"}, {"op", "endsWith"}, {"value", "@example.test"}}}),
             Json::array({{{"action", "setPriority"}, {"value", "2"}}})),
    });
    auto check = [&](const std::string& path_name, int first) {
        for (int n = first; n < first + 3; ++n)
            for (const std::string account : {"pop", "imap"}) {
                auto r = row(account, "INBOX", n);
                ASSERT_TRUE(r) << account << ", note " << n;
                EXPECT_EQ(r->flagged, wanted[n % 3].flagged) << path_name << ", " << account << ", note " << n;
                EXPECT_EQ(r->priority, wanted[n % 3].priority) << path_name << ", " << account << ", note " << n;
            }
    };

    peer_.deliver(DovecotPeer::user(), mail(0));
    sync("pop");
    sync("imap");  // a first IMAP sync runs no filters: make the mailboxes known first
    // A manual run over stored mail.
    for (int n = 3; n < 6; ++n) peer_.deliver(DovecotPeer::user(), mail(n, shapes[n % 3]));
    sync("pop");
    sync("imap");
    Json manual = both_rules;
    for (Json& r : manual) r["incoming"] = false;
    rules(manual);
    Json ids = Json::array();
    for (int n = 3; n < 6; ++n)
        for (const std::string account : {"pop", "imap"}) ids.push_back(row(account, "INBOX", n).value().id);
    Json report = *twin_.invoke("filter_messages", {{"messageIds", ids}});
    EXPECT_EQ(report["examined"], 6);
    EXPECT_EQ(report["truncated"], false);
    EXPECT_EQ(report["errors"], Json::array());
    check("manual", 3);

    // And the sync of new mail, over both protocols.
    rules(both_rules);
    for (int n = 6; n < 9; ++n) peer_.deliver(DovecotPeer::user(), mail(n, shapes[n % 3]));
    sync("pop");
    sync("imap");
    check("sync", 6);
}

TEST_F(FilterPop, AManualRunOverSeveralAccountsAndAMailboxWithAColon) {
    auto dead = offline_account("dead");
    dead.name = "Dead";
    add_account(storage(), dead);
    store_message(storage(), "dead:INBOX", 1, mail(9));
    peer_.deliver(DovecotPeer::user(), mail(1), {.mailbox = "Lists"});
    peer_.deliver(DovecotPeer::user(), mail(2), {.mailbox = "Lists:Projects"});
    peer_.deliver(DovecotPeer::user(), mail(3));
    sync("imap");
    sync("pop");
    auto manual = rule("manual", Json::array({{{"field", "from"}, {"op", "contains"}, {"value", "ann"}}}),
                       Json::array({{{"action", "flag"}}, {{"action", "playSound"}}}));
    manual["incoming"] = false;
    rules(Json::array({manual}));

    const auto in_lists = row("imap", "Lists", 1).value();
    const auto in_projects = row("imap", "Lists:Projects", 2).value();
    const auto popped = row("pop", "INBOX", 3).value();
    ASSERT_EQ(in_lists.uid, in_projects.uid) << "the same UID in both mailboxes shows which one is acted on";
    Json report = *twin_.invoke("filter_messages",
                                {{"messageIds", Json::array({popped.id, in_projects.id, "dead:INBOX:1", "oops",
                                                             in_projects.id})}});
    EXPECT_EQ(report["examined"], 3);
    EXPECT_EQ(report["affected"], 2);
    EXPECT_EQ(report["relocated"], 0);
    EXPECT_EQ(report["truncated"], false);
    EXPECT_EQ(report["relayCapped"], false);
    EXPECT_EQ(report["effects"], Json::array({{{"kind", "sound"}, {"source", nullptr}}}));
    ASSERT_EQ(report["errors"].size(), 2u);
    EXPECT_EQ(report["errors"][0], "Skipped malformed message id oops");
    EXPECT_THAT(report["errors"][1].get<std::string>(), HasSubstr("Could not connect to Dead: "));

    EXPECT_EQ(server_search(imap_, "Lists:Projects", "FLAGGED").size(), 1u);
    EXPECT_EQ(server_search(imap_, "Lists", "FLAGGED").size(), 0u);
    EXPECT_TRUE(row("imap", "Lists:Projects", 2)->flagged);
    EXPECT_FALSE(row("imap", "Lists", 1)->flagged);
    EXPECT_TRUE(row("pop", "INBOX", 3)->flagged);
}

}  // namespace
}  // namespace lw::test
