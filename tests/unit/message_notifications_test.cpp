// Which shown notifications marking a mailbox read withdraws.
#include "messages/flags.hpp"

#include <gtest/gtest.h>

namespace lw::messages {
namespace {

TEST(MarkingAMailboxRead, WithdrawsOnlyTheNotificationsOfItsOwnMessages) {
    const std::vector<desktop::SentNotification> shown = {
        {1, "acc:INBOX:5"},
        {2, "acc:Lists:rust:7"},
        {3, "acc:INBOX:6"},
        {4, std::nullopt},          // a test notification announces no message
        {5, "other:INBOX:5"},
        {6, "acc:INBOX:x"},         // not a message id
        {7, "acc:INBOX:sub:8"},     // a mailbox below INBOX whose name holds a colon
    };
    EXPECT_EQ(announced_in(shown, "acc:INBOX"), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(announced_in(shown, "acc:Lists:rust"), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(announced_in(shown, "acc:INBOX:sub"), (std::vector<std::uint32_t>{7}));
    EXPECT_EQ(announced_in(shown, "acc:Archive"), std::vector<std::uint32_t>{});
}

}  // namespace
}  // namespace lw::messages
