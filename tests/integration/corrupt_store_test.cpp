// A messages.db that is not a database: every command that reads the store
// says which store is broken, never something that points at the server or
// the keyring.
#include "dovecot_account.hpp"

#include <gtest/gtest.h>

namespace lw {
namespace {

class CorruptStoreTest : public test::DovecotAccountTest {};

TEST_P(CorruptStoreTest, CommandsNameTheBrokenStore) {
    // Stored directly: a sync would leave background work that still holds the file.
    peer_.deliver(test::DovecotPeer::user(), test::note(1));
    test::store_message(storage(), "acc:INBOX", 1, test::note(1));
    const auto path = storage().database_path("acc");
    storage().close_database("acc");
    test::write_file(path, std::string(64 * 1024, 'x'));
    const std::vector<std::pair<std::string, Json>> calls = {
        {"sync_account", {{"accountId", "acc"}}},
        {"get_message_headers", {{"mailboxId", "acc:INBOX"}, {"offset", 0}, {"limit", 10}}},
        {"get_message", {{"messageId", "acc:INBOX:1"}}},
        {"mark_message_read", {{"messageId", "acc:INBOX:1"}, {"read", true}}},
    };
    for (const auto& [command, args] : calls) {
        SCOPED_TRACE(command);
        auto answer = invoke(command, args);
        ASSERT_FALSE(answer.ok()) << answer->dump();
        const std::string text = answer.error().full();
        EXPECT_NE(text.find("Could not open the message store of account acc (" + path.string() + ")"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("file is not a database"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Dovecot, CorruptStoreTest, ::testing::Values(false));

}  // namespace
}  // namespace lw
