// Commands that act on a stored message refuse an id the store holds no
// message for, in one text and before any server is asked: an IMAP account
// here has no server to ask, and a POP3 account's commands change nothing
// but the store, so either would otherwise answer as if they had acted.
#include "app_twin.hpp"
#include "stored_messages.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace lw::test {
namespace {

TEST(UnknownMessageId, EveryCommandOnAStoredMessageRefusesIt) {
    struct Case {
        const char* command;
        Json extra;
    };
    const Case cases[] = {
        {"mark_message_read", {{"read", true}}},
        {"set_message_status", {{"seen", true}, {"answered", true}}},
        {"toggle_message_flag", {{"flagged", true}}},
        {"delete_message", Json::object()},
        {"delete_message", {{"permanent", true}}},
        {"move_message", {{"targetMailboxId", "acc:NoSuchBox"}}},
        {"set_message_label", {{"labelId", "label-1"}}},
    };
    for (const char* protocol : {"imap", "pop3"}) {
        SCOPED_TRACE(protocol);
        TempDir home;
        AppTwin twin(home);
        add_account(twin.state->storage, offline_account("acc", protocol));
        store_message(twin.state->storage, "acc:INBOX", 1, "Subject: kept\r\n\r\nHello.\r\n", false);
        for (const Case& c : cases) {
            // POP3 has one mailbox: a move is refused for that first.
            if (std::string_view(protocol) == "pop3" && std::string_view(c.command) == "move_message") continue;
            for (const char* id : {"acc:INBOX:2", "acc:Elsewhere:1"}) {
                Json args = c.extra;
                args["messageId"] = id;
                auto answer = twin.invoke(c.command, args);
                ASSERT_FALSE(answer.ok()) << c.command << " " << id << " answered " << answer->dump();
                EXPECT_EQ(answer.error().full(), fmt::format("No stored message has the id \"{}\"", id))
                    << c.command;
            }
        }
        auto kept = twin.state->storage.open_database("acc").value().get_message("acc:INBOX:1").value();
        ASSERT_TRUE(kept.has_value());
        EXPECT_FALSE(kept->seen || kept->flagged || kept->answered);
    }
}

}  // namespace
}  // namespace lw::test
