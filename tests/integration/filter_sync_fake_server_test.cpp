// Incoming filters against a server without MOVE and UIDPLUS, played by
// our fake IMAP server: a message the user moves gets no UID of its new
// place from the server, so where it went it is known by its Message-ID and
// size alone, and another message of the same Message-ID delivered beside
// it is still filtered.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "email/session.hpp"
#include "peers.hpp"
#include "stored_messages.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::test {
namespace {

std::string tagged(const std::string& body) {
    return fmt::format("From: Ann <ann@example.test>\r\nTo: alice@example.test\r\nSubject: [fwd-only] mine\r\n"
                       "Message-ID: <mine@example.test>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n{}\r\n",
                       body);
}

class FilterSyncWithoutUids : public ::testing::Test {
protected:
    FilterSyncWithoutUids() : server_({.messages = 1, .quirks = {"no-move", "no-uidplus"}}) {
        account_.id = "acc";
        account_.name = "Work";
        account_.email = "alice@example.test";
        account_.protocol = "imap";
        account_.incoming = {peer_host, server_.imaps_port(), "tls", "password", FakeImapPeer::user()};
        account_.outgoing = {"localhost", smtp_.smtps_port(), "tls", "password", SmtpPeer::user()};
        add_account(twin_.state->storage, account_);
        auth::remember("acc", FakeImapPeer::password());
    }

    // What the server's own delivery does: the message lands in the mailbox.
    void deliver(std::string mailbox, std::string message, bool create = false) {
        auto done = runtime::block_on(
            [](storage::config::AccountConfig account, std::string mailbox, std::string message,
               bool create) -> runtime::Task<Result<void>> {
                LW_CO_TRY(auto session, co_await email::session::connect_imap(account));
                if (create) LW_CO_TRY_VOID(co_await session.create_mailbox(mailbox));
                LW_CO_TRY_VOID(co_await session.append(mailbox, std::move(message), {}));
                (void)co_await email::imap::ImapSession::logout(std::move(session));
                co_return Result<void>();
            }(account_, std::move(mailbox), std::move(message), create));
        ASSERT_TRUE(done.ok()) << done.error().full();
    }
    Json sync() {
        auto answer = twin_.invoke("sync_account", {{"accountId", "acc"}});
        EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().full());
        return answer.ok() ? *answer : Json();
    }
    // The id of the oldest stored message of the tagged subject in the mailbox.
    std::string stored(const std::string& path) {
        auto db = twin_.state->storage.open_database("acc");
        auto uids = db->get_mailbox_uids("acc:" + path).value();
        std::sort(uids.begin(), uids.end());
        for (int64_t uid : uids) {
            const std::string id = storage::message_id_for("acc:" + path, uid);
            auto r = db->get_message(id).value();
            if (r && r->subject == "[fwd-only] mine") return id;
        }
        return "";
    }

    UseTestCa ca_;
    SmtpPeer smtp_;
    FakeImapPeer server_;
    TempDir home_;
    AppTwin twin_{home_};
    storage::config::AccountConfig account_;
};

TEST_F(FilterSyncWithoutUids, WhatTheUserMovesIsKnownByItsMessageIdAndSize) {
    // The first sync of a mailbox filters nothing: make both known first.
    deliver("Archive", "Subject: filed\r\nMessage-ID: <filed@example.test>\r\n\r\nFiled.\r\n", true);
    deliver("Trash", "Subject: gone\r\nMessage-ID: <gone@example.test>\r\n\r\nGone.\r\n", true);
    sync();
    Json rule = {{"id", "fwd"},
                 {"name", "fwd"},
                 {"conditions", Json::array({{{"field", "subject"}, {"op", "contains"}, {"value", "[fwd-only]"}}})},
                 {"actions", Json::array({{{"action", "forwardTo"}, {"value", "carol@example.net"}}})}};
    ASSERT_TRUE(twin_.invoke("save_filters", {{"filters", Json::array({rule})}}).ok());
    deliver("INBOX", tagged("The user's own copy."));
    sync();
    ASSERT_EQ(smtp_.messages().size(), 1u);

    // The user files it in the Archive; a list delivers its own copy of the
    // same message there too, a few bytes longer.
    const std::string mine = stored("INBOX");
    ASSERT_FALSE(mine.empty());
    auto moved = twin_.invoke("move_message", {{"messageId", mine}, {"targetMailboxId", "acc:Archive"}});
    ASSERT_TRUE(moved.ok()) << moved.error().full();
    deliver("Archive", tagged("The list's copy, delivered beside it."));
    EXPECT_EQ(sync()["count"], 1) << "the list's copy is new mail";
    // Then deletes the user's copy to the Trash.
    const std::string archived = stored("Archive");
    ASSERT_FALSE(archived.empty());
    auto deleted = twin_.invoke("delete_message", {{"messageId", archived}});
    ASSERT_TRUE(deleted.ok()) << deleted.error().full();
    sync();
    sync();

    const auto sent = smtp_.messages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].content.find("The user's own copy."), std::string::npos);
    EXPECT_NE(sent[1].content.find("The list's copy"), std::string::npos);
}

}  // namespace
}  // namespace lw::test
