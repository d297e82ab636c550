// The pieces of the send path that need no server: the sender, the
// recipients as the address book hands them back, the outgoing filters'
// actions, the envelope, the source mark and its event, and the reply's
// thread fields in the built message.
#include "email/smtp/builder.hpp"
#include "log_recorder.hpp"
#include "messages/after_send.hpp"
#include "messages/send.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lw::messages {
namespace {

using ::testing::ElementsAre;
using storage::config::FilterAction;

storage::config::AccountConfig account_with_identities() {
    storage::config::AccountConfig account;
    account.id = "acc";
    account.email = "alice@example.test";
    account.display_name = "Alice";
    account.identities.push_back({"work", "Work", "alice@work.test", "Alice at Work", "desk@work.test", {}, {}});
    account.identities.push_back({"plain", "Plain", "plain@example.test", std::nullopt, std::nullopt, {}, {}});
    account.identities.push_back({"blank", "Blank", "blank@example.test", "", std::nullopt, {}, {}});
    return account;
}

TEST(SendSender, IdentityOrAccount) {
    const auto account = account_with_identities();
    struct Case {
        std::optional<std::string> id;
        ResolvedSender expected;
    } cases[] = {
        {std::nullopt, {"alice@example.test", "Alice", std::nullopt}},
        {"  ", {"alice@example.test", "Alice", std::nullopt}},
        {"work", {"alice@work.test", "Alice at Work", "desk@work.test"}},
        {" work\t", {"alice@work.test", "Alice at Work", "desk@work.test"}},
        {"Work", {"alice@example.test", "Alice", std::nullopt}},  // ids are compared exactly
        {"plain", {"plain@example.test", "Alice", std::nullopt}},  // no display name: the account's
        {"blank", {"blank@example.test", "Alice", std::nullopt}},  // a blank one likewise
        {"gone", {"alice@example.test", "Alice", std::nullopt}},
    };
    test::LogRecorder log("warn");
    // The id is trimmed and then matched exactly. No id, a blank id and an unknown id all fall
    // back to the account's own address and name.
    for (const auto& c : cases) EXPECT_EQ(resolve_sender(account, c.id), c.expected) << c.id.value_or("(none)");
    // An account without a name: the identity's label names the sender,
    // unless the label is only its address.
    auto unnamed = account_with_identities();
    unnamed.display_name.reset();
    // The label equals the address here, so using it as a name would say nothing new, and the
    // result has no display name at all.
    unnamed.identities.push_back({"bare", "bare@example.test", "bare@example.test", std::nullopt, std::nullopt, {}, {}});
    const std::pair<const char*, std::optional<std::string>> unnamed_cases[] = {
        {"plain", "Plain"}, {"blank", "Blank"}, {"work", "Alice at Work"}, {"bare", std::nullopt}};
    for (const auto& [id, name] : unnamed_cases)
        EXPECT_EQ(resolve_sender(unnamed, std::string(id)).display_name, name) << id;
    // Only ids that name no identity are logged. The missing id and the blank one fall back
    // silently, and the four lookups on the unnamed account add nothing.
    EXPECT_THAT(log.starting_with("Unknown identity"), ElementsAre("Unknown identity Work; sending as the account",
                                                                   "Unknown identity gone; sending as the account"));
}

TEST(SendRecipients, TextsAndBack) {
    // The name is trimmed before use, and one that is blank after trimming counts as missing,
    // which leaves the bare address without angle brackets.
    EXPECT_EQ(recipient_text({"  Ann  ", "ann@x.test"}), "Ann <ann@x.test>");
    EXPECT_EQ(recipient_text({" ", "ann@x.test"}), "ann@x.test");
    EXPECT_EQ(recipient_text({std::nullopt, "ann@x.test"}), "ann@x.test");
    const std::pair<const char*, Address> cases[] = {
        {"Ann <ann@x.test>", {"Ann", "ann@x.test"}},
        {"\"Doe, Ann\" <ann@x.test>", {"Doe, Ann", "ann@x.test"}},
        {"  ann@x.test ", {std::nullopt, "ann@x.test"}},
        {"<ann@x.test>", {std::nullopt, "ann@x.test"}},
        {"A <b> <ann@x.test >>", {"A <b>", "ann@x.test"}},
        {"Nobody <>", {"Nobody", ""}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(address_from_text(text), expected) << text;
}

TEST(SendRecipients, ExpansionKeepsEveryListAsTyped) {
    contacts::ContactBook book;
    auto out = expand_group_addresses(book, {{"Ann", "ann@x.test"}, {std::nullopt, "  "}, {" ", "b@x.test"}});
    // A blank entry is dropped; names and addresses come back as given.
    EXPECT_THAT(out, ElementsAre(Address{"Ann", "ann@x.test"}, Address{std::nullopt, "b@x.test"}));
}

TEST(SendRecipients, GroupMembersAlreadyListedGetOneCopy) {
    contacts::ContactBook book;
    // One member is a bare address and the other has a name, because a duplicate is merged
    // differently in the two cases below.
    book.groups.push_back({"g1", "Zebra team", {"zack@x.test", "Zoe <zoe@x.test>"}, std::nullopt, "", ""});
    struct Case {
        const char* what;
        std::vector<Address> typed;
        std::vector<Address> expected;
    } cases[] = {
        {"the group, then a member by name: the member keeps the name it was typed with",
         {{std::nullopt, "Zebra team"}, {"Zack Young", "zack@x.test"}},
         {{"Zack Young", "zack@x.test"}, {"Zoe", "zoe@x.test"}}},
        {"the group, then a member by name the group gives another: the first name stays",
         {{std::nullopt, "Zebra team"}, {"Zoë Z.", "ZOE@x.test"}},
         {{std::nullopt, "zack@x.test"}, {"Zoe", "zoe@x.test"}}},
        {"a member by name, then the group",
         {{"Zack Young", "ZACK@x.test"}, {std::nullopt, "Zebra team"}},
         {{"Zack Young", "ZACK@x.test"}, {"Zoe", "zoe@x.test"}}},
        {"two others and the group", {{"Ann", "ann@x.test"}, {std::nullopt, "Zebra team"}},
         {{"Ann", "ann@x.test"}, {std::nullopt, "zack@x.test"}, {"Zoe", "zoe@x.test"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_group_addresses(book, c.typed), c.expected) << c.what;
}

TEST(SendRecipients, AddressesOfWhatWasTyped) {
    contacts::ContactBook book;
    book.groups.push_back({"g1", "Zebra team", {"zack@x.test", "Zoe <zoe@x.test>"}, std::nullopt, "", ""});
    EXPECT_THAT(recipient_addresses(book, {"Zebra team", "ann@x.test", " ", "ZACK@x.test", "Ann <ann@x.test>"}),
                ElementsAre("zack@x.test", "zoe@x.test", "ann@x.test"));
    EXPECT_THAT(recipient_addresses(book, {}), ElementsAre());
}

TEST(SendFilters, OutgoingActions) {
    test::LogRecorder log("warn");
    auto changes = apply_outgoing_actions({
        {"setPriority", "+2"},
        {"setPriority", " 5 "},
        {"setPriority", "0"},
        {"setPriority", "6"},
        {"setPriority", "-1"},
        {"setPriority", ""},
        {"setPriority", "300"},
        {"copy", "other:Archive/2026"},
        {"move", "acc:Archive/2026"},
        {"copy", "no-colon"},
        {"copy", "acc:"},
        {"move", "acc:Sent"},
        {"markRead", "true"},
    });
    // "+2" is accepted, then " 5 " is trimmed and replaces it. The refused values after it leave
    // the 5 alone, including 300, which would not fit the std::uint8_t result.
    EXPECT_EQ(changes.priority, std::optional<std::uint8_t>(5));
    // A move adds a copy target just as a copy does. Only the part after the colon is kept, so
    // "other:Archive/2026" and "acc:Archive/2026" become one target. "no-colon" and "acc:" name no
    // folder and add nothing.
    EXPECT_THAT(changes.copy_targets, ElementsAre("Archive/2026", "Sent"));
    EXPECT_THAT(log.starting_with("Outgoing filter set-priority ignored"),
                ElementsAre("Outgoing filter set-priority ignored '0'; expected 1-5",
                            "Outgoing filter set-priority ignored '6'; expected 1-5",
                            "Outgoing filter set-priority ignored '-1'; expected 1-5",
                            "Outgoing filter set-priority ignored ''; expected 1-5",
                            "Outgoing filter set-priority ignored '300'; expected 1-5"));
    EXPECT_THAT(log.starting_with("Outgoing filter action"),
                ElementsAre("Outgoing filter action 'markRead' skipped; it only applies to stored mail"));
}

TEST(SendEnvelope, ToThenCcThenBccAsStored) {
    DraftInput draft;
    draft.to = {{"A", "a@x.test"}, {std::nullopt, "same@x.test"}};
    draft.cc = {{std::nullopt, "same@x.test"}};
    draft.bcc = {{"Hidden", "h@x.test"}};
    EXPECT_THAT(envelope_recipients(draft), ElementsAre("a@x.test", "same@x.test", "same@x.test", "h@x.test"));
}

TEST(SendSourceMark, FirstIdPresentWins) {
    DraftInput draft;
    EXPECT_FALSE(source_mark_of(draft));
    // The ids are added from the lowest rank to the highest without clearing the earlier ones, so
    // each check shows the new id winning over those already set: reply over forward over
    // redirect.
    draft.redirect_message_id = "acc:INBOX:3";
    EXPECT_EQ(source_mark_of(draft)->action, SourceAction::Redirected);
    draft.forward_message_id = "acc:INBOX:2";
    EXPECT_EQ(source_mark_of(draft)->action, SourceAction::Forwarded);
    draft.reply_to_message_id = "acc:INBOX:1";
    auto mark = source_mark_of(draft);
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->action, SourceAction::Answered);
    EXPECT_EQ(mark->message_id, "acc:INBOX:1");
    // The forward and redirect ids are still set, so an empty result also shows that a blank reply
    // id does not fall through to them.
    draft.reply_to_message_id = "  ";
    EXPECT_FALSE(source_mark_of(draft));  // the chosen id is blank: nothing is marked
}

TEST(SendSourceMark, EventPayload) {
    // The exact text is compared, so key order counts. The two actions that did not happen are
    // null rather than false, and their keys are still present.
    EXPECT_EQ(flags_changed_payload({"acc:INBOX:1", SourceAction::Answered}).dump(),
              R"({"answered":true,"forwarded":null,"messageId":"acc:INBOX:1","redirected":null})");
    EXPECT_EQ(flags_changed_payload({"acc:INBOX:2", SourceAction::Redirected}).dump(),
              R"({"answered":null,"forwarded":null,"messageId":"acc:INBOX:2","redirected":true})");
}

TEST(SendThreading, ReplyCarriesInReplyToAndFoldedReferences) {
    email::smtp::MessageDraft draft;
    draft.to = {{std::nullopt, "ann@x.test"}};
    draft.subject = "Re: hello";
    draft.body = "Hi";
    draft.in_reply_to = "<parent@x.test>";
    std::string references;
    // Each id is 48 characters long. After "References: " the first ends at column 60 and a second
    // would reach 109, past the 78 columns recommended for mail lines, so the header has to be
    // folded.
    for (int i = 0; i < 6; ++i) references += fmt::format("<ancestor-{}-with-a-long-identifier@example.test> ", i);
    references += "<parent@x.test>";
    draft.references = references;
    auto built = email::smtp::build_message_with_pgp(draft, "alice@example.test", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(built.ok()) << built.error().full();
    // The leading line break in the pattern ties the match to the start of a line, so the text
    // cannot match in the middle of another header.
    EXPECT_THAT(*built, ::testing::HasSubstr("\r\nIn-Reply-To: <parent@x.test>\r\n"));
    EXPECT_THAT(*built, ::testing::HasSubstr("\r\nReferences: <ancestor-0-with-a-long-identifier@example.test>\r\n"
                                             " <ancestor-1-with-a-long-identifier@example.test>\r\n"));
    // A folded line starts with a space too, so this holds whether the parent id shares a line
    // with the one before it or has its own.
    EXPECT_THAT(*built, ::testing::HasSubstr(" <parent@x.test>\r\n"));

    // A line break inside the value would begin a header of its own, here a Bcc. The rest of the
    // draft was built successfully just above, so this field alone must cause the error.
    draft.in_reply_to = "<a@x>\r\nBcc: evil@x.test";
    EXPECT_FALSE(email::smtp::build_message_with_pgp(draft, "alice@example.test", std::nullopt, std::nullopt,
                                                     std::nullopt)
                     .ok());
}

}  // namespace
}  // namespace lw::messages
