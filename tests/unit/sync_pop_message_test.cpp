// How a message downloaded whole becomes a stored row: the message-id
// headers, the raw header values, a message without sender or date.
#include "sync/pop_message.hpp"

#include "mail.hpp"

#include <gtest/gtest.h>

namespace lw::sync::pop {
namespace {

TEST(PopMessageIds, EachIdOnceInOnePairOfBracketsEmptyOnesLeftOut) {
    struct Case {
        std::string value;
        std::optional<std::string> ids;
    };
    // Doubled brackets shrink to one pair and an empty pair is dropped; when no id is left the
    // result is nullopt rather than an empty string.
    const Case cases[] = {
        {"<a@x> <b@y>", "<a@x> <b@y>"},
        {"  <<c@z>>  ", "<c@z>"},
        {"<> <d@w>", "<d@w>"},
        {"<>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(message_ids(c.value), c.ids) << c.value;
}

TEST(PopMessageRow, HeadersUnfoldedAndAMessageWithoutSenderOrDate) {
    const std::string raw =
        "To: a@example.com\r\nList-Id: A list\r\n  <list.example.com>\r\nSubject: =?UTF-8?Q?gr=C3=BC=C3=9Fe?=\r\n"
        "In-Reply-To: <p@x>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHi there\r\n";
    auto parsed = mail::parse_message(raw);
    ASSERT_TRUE(parsed);
    // The name is matched without regard to case, and the line break with its two-space indent
    // becomes a single space.
    EXPECT_EQ(raw_header(parsed.get(), "list-id"), "A list <list.example.com>");
    EXPECT_EQ(raw_header(parsed.get(), "X-Missing"), std::nullopt);

    auto m = read_message(raw);
    ASSERT_TRUE(m.has_value());
    const auto checked = time::from_unix_seconds(1797235200);
    // 7 is the UID that ends the row's id, and 100 comes back as the row's mbox offset.
    auto row = downloaded_record(*m, "acc", 7, raw.size(), {100, raw.size()}, checked);
    EXPECT_EQ(row.id, "acc:INBOX:7");
    EXPECT_EQ(row.from_email, std::nullopt);
    EXPECT_EQ(row.from_name, std::nullopt);
    // The literal is split because the hex escape would otherwise take the following `e` as
    // another digit.
    EXPECT_EQ(row.subject, "gr\xc3\xbc\xc3\x9f" "e");
    EXPECT_EQ(row.in_reply_to, "<p@x>");
    // Without a Date header the text falls back to the time passed in, while the timestamp stays
    // empty.
    EXPECT_EQ(row.date, time::rfc2822(checked));
    EXPECT_EQ(row.date_timestamp, std::nullopt);
    EXPECT_EQ(row.list_id, "A list <list.example.com>");
    EXPECT_EQ(row.mbox_offset, 100);
    EXPECT_EQ(sender_text(m->header.from), "(unknown sender)");
    EXPECT_EQ(downloaded_index_doc(*m, row).body, "Hi there\r\n");
}

}  // namespace
}  // namespace lw::sync::pop
