// Incoming filters in an IMAP sync against Dovecot (full, and without
// MOVE and UIDPLUS): what the actions do on the server, in the store and in
// the index, and how much extra data the rules make the sync fetch, counted
// in the server's own record of the commands it received.
#include "dovecot_account.hpp"
#include "dovecot_rawlog.hpp"
#include "email/session.hpp"
#include "log_recorder.hpp"
#include "search/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::test {
namespace {

using ::testing::ElementsAre;

std::string mail(int n, std::string extra = "") {
    return fmt::format("From: Ann <ann@example.test>\r\nTo: alice@example.test\r\nSubject: note {0}\r\n"
                       "Message-ID: <note-{0}@example.test>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n{1}\r\n"
                       "Body {0}.\r\n",
                       n, extra);
}

class FilterSync : public ::testing::TestWithParam<bool> {
protected:
    FilterSync() : peer_(DovecotOptions{.restricted = GetParam()}) {
        account_ = dovecot_account("acc", peer_);
        account_.outgoing = {"localhost", smtp_.smtps_port(), "tls", "password", SmtpPeer::user()};
        add_account(storage(), account_);
        // The first sync of a mailbox runs no filters (nor does that of an
        // empty one): make the mailboxes known with a message each.
        peer_.deliver(DovecotPeer::user(), mail(0));
        peer_.deliver(DovecotPeer::user(), mail(100), {.mailbox = "Trash"});
        peer_.deliver(DovecotPeer::user(), mail(101), {.mailbox = "Archive"});
        sync();
    }

    storage::StorageManager& storage() { return twin_.state->storage; }

    void rules(Json list) { ASSERT_TRUE(twin_.invoke("save_filters", {{"filters", std::move(list)}}).ok()); }
    Json sync() {
        auto answer = twin_.invoke("sync_account", {{"accountId", "acc"}});
        EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().full());
        return answer.ok() ? *answer : Json();
    }
    // The stored row of the message with this subject in the mailbox, if any.
    std::optional<storage::MessageRecord> row(const std::string& path, const std::string& subject) {
        auto db = storage().open_database("acc");
        auto uids = db->get_mailbox_uids("acc:" + path);
        for (int64_t uid : uids.value()) {
            auto r = db->get_message(storage::message_id_for("acc:" + path, uid)).value();
            if (r && r->subject == subject) return r;
        }
        return std::nullopt;
    }
    std::optional<storage::MessageRecord> row(const std::string& path, int n) {
        return row(path, fmt::format("note {}", n));
    }
    // The Subject lines of the messages the SMTP server received, sorted.
    std::vector<std::string> forwarded() {
        std::vector<std::string> out;
        for (const auto& sent : smtp_.messages()) {
            const auto at = sent.content.find("\r\nSubject: ");
            out.push_back(sent.content.substr(at + 2, sent.content.find("\r\n", at + 2) - at - 2));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    size_t commands_matching(const std::string& pattern) {
        const std::regex re(pattern);
        size_t n = 0;
        for (const auto& line : imap_commands(peer_)) n += std::regex_search(line, re) ? 1 : 0;
        return n;
    }

    UseTestCa ca_;
    RecordImapSessions recorded_;
    SmtpPeer smtp_;
    DovecotPeer peer_;
    TempDir home_;
    AppTwin twin_{home_};
    storage::config::AccountConfig account_;
};

Json rule(std::string id, Json conditions, Json actions) {
    return Json{{"id", id}, {"name", id}, {"conditions", std::move(conditions)}, {"actions", std::move(actions)}};
}
Json subject_is(int n) { return Json::array({{{"field", "subject"}, {"op", "equals"}, {"value", fmt::format("note {}", n)}}}); }

TEST_P(FilterSync, ActionsReachTheServerTheStoreAndTheIndex) {
    rules(Json::array({
        rule("move", subject_is(1),
             Json::array({{{"action", "move"}, {"value", "acc:Archive"}}, {{"action", "label"}, {"value", "label-9"}}})),
        rule("copy", subject_is(2), Json::array({{{"action", "copy"}, {"value", "acc:Archive"}}})),
        rule("delete", subject_is(3), Json::array({{{"action", "delete"}}})),
        rule("mark", subject_is(4),
             Json::array({{{"action", "flag"}},
                          {{"action", "label"}, {"value", "label-4"}},
                          {{"action", "setPersonality"}, {"value", "work"}},
                          {{"action", "setPriority"}, {"value", "1"}},
                          {{"action", "open"}}})),
        rule("read", subject_is(5), Json::array({{{"action", "markRead"}}, {{"action", "notify"}}})),
    }));
    for (int n = 1; n <= 5; ++n) peer_.deliver(DovecotPeer::user(), mail(n));
    // Another message of the delete rule's, delivered to the Trash itself.
    std::string in_trash = mail(3);
    in_trash.replace(in_trash.find("<note-3@"), 8, "<note-3-trash@");
    peer_.deliver(DovecotPeer::user(), in_trash, {.mailbox = "Trash"});
    Json summary = sync();

    // INBOX keeps 0, 2, 4 and 5; Archive gets the moved and the copied one;
    // the deleted one goes to the Trash, where the filters pass it over, and
    // only the one delivered to the Trash, new mail there, is marked deleted.
    EXPECT_EQ(server_search(account_, "INBOX").size(), 4u);
    EXPECT_EQ(server_search(account_, "Archive").size(), 3u);
    EXPECT_EQ(server_search(account_, "Trash").size(), 3u);
    EXPECT_EQ(server_search(account_, "Trash", "DELETED").size(), 1u);
    EXPECT_EQ(server_search(account_, "INBOX", "FLAGGED").size(), 1u);
    EXPECT_EQ(server_search(account_, "INBOX", "SEEN").size(), 1u);

    EXPECT_FALSE(row("INBOX", 1));
    EXPECT_FALSE(row("INBOX", 3));
    ASSERT_TRUE(row("INBOX", 4));
    const auto marked = *row("INBOX", 4);
    EXPECT_TRUE(marked.flagged);
    EXPECT_EQ(marked.priority, 1);
    EXPECT_TRUE(row("INBOX", 5)->seen);
    {
        auto db = storage().open_database("acc");
        std::map<std::string, bool> trash;  // Message-ID -> deleted
        const auto uids = db->get_mailbox_uids("acc:Trash").value();
        for (int64_t uid : uids) {
            auto r = db->get_message(storage::message_id_for("acc:Trash", uid)).value();
            if (r->subject == "note 3") trash[r->message_id.value_or("")] = r->deleted;
        }
        EXPECT_EQ(trash, (std::map<std::string, bool>{{"<note-3-trash@example.test>", true},
                                                      {"<note-3@example.test>", false}}));
    }
    twin_.state->catch_up->wait_idle();
    // UID 1 is note 0, UID 2 note 1 (moved).
    EXPECT_FALSE(twin_.state->search->stored("acc:INBOX:2").value()) << "the moved message left the index";
    EXPECT_TRUE(twin_.state->search->stored(marked.id).value());

    // The move ended the message's actions in INBOX, and the filters of the
    // Archive pass over what a filter put there: its label is never given.
    Json labels = *twin_.invoke("get_all_message_labels");
    EXPECT_EQ(labels, (Json{{marked.id, "label-4"}}));
    ASSERT_TRUE(row("Archive", 1));
    EXPECT_EQ(*twin_.invoke("get_all_message_personalities"), (Json{{marked.id, "work"}}));
    EXPECT_EQ(summary["effects"], Json::array({{{"kind", "open"}, {"message_id", marked.id}}}));
    // New and unread: 2 and 4 in INBOX, 1 and the copy of 2 in the Archive;
    // 5 is read but a filter asked for it. The Trash never counts.
    EXPECT_EQ(summary["count"], 5);
}

TEST_P(FilterSync, AMessageAFilterMovedIsNotFilteredAgainWhereItWent) {
    // Two rules that move a message back and forth. A message that arrives
    // in INBOX is forwarded and moved to the Archive, whose pass, later in
    // the same sync, meets it; one that arrives in the Archive is forwarded
    // and moved to INBOX, whose pass is only in the next sync.
    Json ping = Json::array({{{"field", "subject"}, {"op", "startsWith"}, {"value", "ping"}}});
    rules(Json::array({rule("there", ping,
                            Json::array({{{"action", "forwardTo"}, {"value", "carol@example.net"}},
                                         {{"action", "move"}, {"value", "acc:Archive"}}})),
                       rule("back", ping, Json::array({{{"action", "move"}, {"value", "acc:INBOX"}}}))}));
    auto ping_mail = [](int n) {
        return fmt::format("From: Ann <ann@example.test>\r\nTo: alice@example.test\r\nSubject: ping {0}\r\n"
                           "Message-ID: <ping-{0}@example.test>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n"
                           "Ping {0}.\r\n",
                           n);
    };
    peer_.deliver(DovecotPeer::user(), ping_mail(1));
    peer_.deliver(DovecotPeer::user(), ping_mail(2), {.mailbox = "Archive"});
    for (int round = 0; round < 3; ++round) sync();

    EXPECT_THAT(forwarded(), ElementsAre("Subject: Fwd: ping 1", "Subject: Fwd: ping 2"));
    // Each stayed where the first move put it.
    EXPECT_EQ(server_search(account_, "Archive", "SUBJECT ping").size(), 1u);
    EXPECT_EQ(server_search(account_, "Archive", "SUBJECT \"ping 1\"").size(), 1u);
    EXPECT_EQ(server_search(account_, "INBOX", "SUBJECT \"ping 2\"").size(), 1u);
    // The record of what the filters moved served and is gone.
    auto db = storage().open_database("acc");
    EXPECT_TRUE(db->filtered_arrivals("acc:INBOX")->empty());
    EXPECT_TRUE(db->filtered_arrivals("acc:Archive")->empty());
}

// Moves a message as another client does, over a connection of its own.
void move_as_another_client(const storage::config::AccountConfig& account, std::string from, uint32_t uid,
                            std::string to) {
    auto moved = runtime::block_on(
        [](storage::config::AccountConfig account, std::string from, uint32_t uid,
           std::string to) -> runtime::Task<Result<void>> {
            LW_CO_TRY(auto session, co_await email::session::connect_imap(account));
            LW_CO_TRY_VOID(co_await session.select_mailbox(from));
            LW_CO_TRY_VOID(co_await session.move_message(uid, to));
            (void)co_await email::imap::ImapSession::logout(std::move(session));
            co_return Result<void>();
        }(account, std::move(from), uid, std::move(to)));
    ASSERT_TRUE(moved.ok()) << moved.error().full();
}

TEST_P(FilterSync, WhatTheUserMovesOrDeletesIsNotFilteredAgain) {
    const Json tag = Json::array({{{"field", "subject"}, {"op", "contains"}, {"value", "[fwd-only]"}}});
    Json file = rule("file", tag, Json::array({{{"action", "move"}, {"value", "acc:Archive"}}}));
    file["incoming"] = false;  // for runs by hand only
    rules(Json::array({rule("fwd", tag, Json::array({{{"action", "forwardTo"}, {"value", "carol@example.net"}}})),
                       std::move(file)}));
    auto tagged = [](const std::string& word) {
        return fmt::format("From: Ann <ann@example.test>\r\nTo: alice@example.test\r\nSubject: [fwd-only] {0}\r\n"
                           "Message-ID: <{0}@example.test>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n"
                           "About {0}.\r\n",
                           word);
    };
    peer_.deliver(DovecotPeer::user(), tagged("mine"));
    peer_.deliver(DovecotPeer::user(), tagged("theirs"));
    sync();
    ASSERT_THAT(forwarded(), ElementsAre("Subject: Fwd: [fwd-only] mine", "Subject: Fwd: [fwd-only] theirs"));

    // The user moves hers to the Archive, deletes it from there and brings
    // it back from the Trash, with a sync after each step: none of it is an
    // arrival, nor new mail.
    struct Step {
        const char* what;
        const char* from;
        std::function<Result<Json>(const std::string& id)> act;
    };
    const Step steps[] = {
        {"moved to the Archive", "INBOX",
         [&](const std::string& id) { return twin_.invoke("move_message", {{"messageId", id}, {"targetMailboxId", "acc:Archive"}}); }},
        {"deleted to the Trash", "Archive",
         [&](const std::string& id) { return twin_.invoke("delete_message", {{"messageId", id}}); }},
        {"restored to INBOX", "Trash",
         [&](const std::string& id) { return twin_.invoke("move_message", {{"messageId", id}, {"targetMailboxId", "acc:INBOX"}}); }},
    };
    for (const Step& step : steps) {
        const auto mine = row(step.from, "[fwd-only] mine");
        ASSERT_TRUE(mine) << step.what;
        auto acted = step.act(mine->id);
        ASSERT_TRUE(acted.ok()) << step.what << ": " << acted.error().full();
        EXPECT_EQ(sync()["count"], 0) << step.what;
    }
    EXPECT_EQ(sync()["count"], 0);
    ASSERT_TRUE(row("INBOX", "[fwd-only] mine"));
    EXPECT_THAT(forwarded(), ElementsAre("Subject: Fwd: [fwd-only] mine", "Subject: Fwd: [fwd-only] theirs"));

    // What another client moves and what the server delivers arrives from
    // outside: filtered, and new mail.
    const auto theirs = server_search(account_, "INBOX", "SUBJECT theirs");
    ASSERT_EQ(theirs.size(), 1u);
    move_as_another_client(account_, "INBOX", theirs[0], "Archive");
    peer_.deliver(DovecotPeer::user(), tagged("delivered"), {.mailbox = "Archive"});
    EXPECT_EQ(sync()["count"], 2);
    EXPECT_THAT(forwarded(), ElementsAre("Subject: Fwd: [fwd-only] delivered", "Subject: Fwd: [fwd-only] mine",
                                         "Subject: Fwd: [fwd-only] theirs", "Subject: Fwd: [fwd-only] theirs"));

    // Running the filters by hand still acts on the message the user moved
    // about; where that run files it, it is the user's own move again.
    const auto mine = row("INBOX", "[fwd-only] mine");
    ASSERT_TRUE(mine);
    ASSERT_TRUE(twin_.invoke("filter_messages", {{"messageIds", Json::array({mine->id})}}).ok());
    EXPECT_EQ(sync()["count"], 0);
    ASSERT_TRUE(row("Archive", "[fwd-only] mine"));
    const auto sent = forwarded();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "Subject: Fwd: [fwd-only] mine"), 2);
}

TEST_P(FilterSync, BodiesAndHeadersAreFetchedOnlyAsTheRulesNeed) {
    rules(Json::array({rule("body", Json::array({{{"field", "body"}, {"op", "contains"}, {"value", "body"}}}),
                            Json::array({{{"action", "flag"}}}))}));
    for (int n = 1; n <= 60; ++n) peer_.deliver(DovecotPeer::user(), mail(n));
    LogRecorder log;
    sync();
    EXPECT_EQ(commands_matching(R"(UID FETCH \d+ \(?BODY\.PEEK\[\]\)?$)"), 50u);
    EXPECT_THAT(log.starting_with("Filters needing extra message data"),
                ElementsAre("Filters needing extra message data stopped after 50 messages in INBOX; the rest were "
                            "matched on envelope fields only"));
    EXPECT_EQ(server_search(account_, "INBOX", "FLAGGED").size(), 50u);
    EXPECT_EQ(server_search(account_, "INBOX", "SEEN").size(), 0u) << "fetching for the filters reads nothing";

    // A rule on a header the store does not keep fetches headers; one on the sender does not.
    rules(Json::array({rule("spam", Json::array({{{"field", "X-Spam-Flag"}, {"op", "equals"}, {"value", "yes"}}}),
                            Json::array({{{"action", "markRead"}}})),
                       rule("sender", Json::array({{{"field", "from"}, {"op", "contains"}, {"value", "ann"}}}),
                            Json::array({{{"action", "setPriority"}, {"value", "5"}}}))}));
    peer_.deliver(DovecotPeer::user(), mail(61, "X-Spam-Flag: YES\r\n"));
    peer_.deliver(DovecotPeer::user(), mail(62));
    sync();
    EXPECT_EQ(commands_matching(R"(UID FETCH \d+ \(?BODY\.PEEK\[HEADER\]\)?$)"), 2u);
    EXPECT_EQ(server_search(account_, "INBOX", "SEEN").size(), 1u);
    EXPECT_TRUE(row("INBOX", 61)->seen);
    EXPECT_EQ(row("INBOX", 62)->priority, 5);

    rules(Json::array({rule("sender", Json::array({{{"field", "from"}, {"op", "contains"}, {"value", "ann"}}}),
                            Json::array({{{"action", "flag"}}}))}));
    const size_t before = commands_matching("BODY\\.PEEK\\[(HEADER)?\\]\\)?$");
    peer_.deliver(DovecotPeer::user(), mail(63));
    sync();
    EXPECT_EQ(commands_matching("BODY\\.PEEK\\[(HEADER)?\\]\\)?$"), before);
    EXPECT_TRUE(row("INBOX", 63)->flagged);
}

INSTANTIATE_TEST_SUITE_P(Dovecot, FilterSync, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithoutMove" : "Full"; });

}  // namespace
}  // namespace lw::test
