/*
 * Follows one mailing list from a raw message to a stored record and back. The parsed info gives
 * two texts: list_key yields the key the list is remembered under, and target_of the text shown to
 * the user. offer_for combines the method with the time stored under that key, so an offer changes
 * once record_unsubscribe has run on the same configuration. The mail for the mailto method is
 * built from an account and read back through GMime, so the tests judge what a receiver would see.
 */
#include "messages/records.hpp"
#include "messages/unsubscribe.hpp"
#include "mime_reader.hpp"
#include "storage/config/record_form.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lw::messages::unsubscribe {
namespace {

using storage::config::ConfigManager;

// The key must stay the same for one list, while the target is only for display, so each case
// states both.
struct KeyCase {
    const char* what;
    UnsubscribeInfo info;
    std::string key;
    std::string target;
};

TEST(Unsubscribe, ListKeyAndTarget) {
    const KeyCase cases[] = {
        {"List-Id wins whatever the method", {"news.lists.test", Mailto{{"a@l.test"}, {}, {}}}, "news.lists.test",
         "a@l.test"},
        {"empty List-Id still wins", {"", Web{"https://l.test/u"}}, "", "l.test"},
        {"one-click address", {std::nullopt, OneClick{"https://user:pw@l.test:8443/u/1?x=@y#z"}},
         "https://user:pw@l.test:8443/u/1?x=@y#z", "l.test:8443"},
        {"web address", {std::nullopt, Web{"https://l.test/page"}}, "https://l.test/page", "l.test"},
        {"mailto addresses", {std::nullopt, Mailto{{"a@l.test", "b@l.test"}, "s", {}}}, "a@l.test,b@l.test",
         "a@l.test, b@l.test"},
        {"address without host part", {std::nullopt, Web{"https:///x"}}, "https:///x", "https:///x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list_key(c.info), c.key) << c.what;
        EXPECT_EQ(target_of(c.info.method), c.target) << c.what;
    }
}

TEST(Unsubscribe, OfferShowsWhenTheListWasLeft) {
    test::TempDir dir;
    ConfigLock config(std::move(ConfigManager::open(dir.path()).value()));
    const std::string message =
        "From: n@l.test\r\nList-Id: <news.l.test>\r\nList-Unsubscribe: <https://l.test/u>\r\n"
        "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n\r\nHi\r\n";
    auto offer = offer_for(message, config);
    ASSERT_TRUE(offer);
    EXPECT_EQ(*offer, (UnsubscribeOffer{"one-click", "l.test", std::nullopt}));
    EXPECT_EQ(storage::config::json_with_nulls(*offer).dump(), R"({"kind":"one-click","target":"l.test","unsubscribedAt":null})");

    auto info = lw::unsubscribe::from_message(message);
    ASSERT_TRUE(info);
    // The record goes under the List-Id as the header gives it, angle brackets included.
    record_unsubscribe(config, *info);
    auto stored = config.lock().value()->config.unsubscribed_lists.at("<news.l.test>");
    // The time differs on each run, so only its form is checked: a UTC offset at the end and
    // fractional seconds.
    EXPECT_TRUE(stored.ends_with("+00:00")) << stored;
    EXPECT_NE(stored.find('.'), std::string::npos) << stored << ": fractional seconds";
    EXPECT_EQ(offer_for(message, config)->unsubscribed_at, stored);
    // The record reached config.toml.
    EXPECT_EQ(ConfigManager::open(dir.path()).value().config.unsubscribed_lists.at("<news.l.test>"), stored);

    EXPECT_FALSE(offer_for("From: a@b.test\r\n\r\nno list\r\n", config));
    EXPECT_EQ(offer_for("List-Unsubscribe: <mailto:a@l.test>\r\n\r\n", config)->kind, "mailto");
    EXPECT_EQ(offer_for("List-Unsubscribe: <https://l.test/x>\r\n\r\n", config)->kind, "browser");
}

TEST(Unsubscribe, OutcomeJson) {
    EXPECT_EQ(Json(UnsubscribeOutcome{"sent", std::nullopt}).dump(), R"({"status":"sent","url":null})");
    EXPECT_EQ(Json(UnsubscribeOutcome{"browser", "https://l.test/u"}).dump(),
              R"({"status":"browser","url":"https://l.test/u"})");
}

TEST(Unsubscribe, MailFromTheAccount) {
    storage::config::AccountConfig account;
    account.email = "me@example.test";
    account.display_name = "Me Myself";
    // With neither subject nor body in the mailto address, the mail falls back to "unsubscribe"
    // and a fixed sentence, and goes to both addresses.
    auto built = build_unsubscribe_mail(account, Mailto{{"leave@l.test", "b@l.test"}, std::nullopt, std::nullopt});
    ASSERT_TRUE(built.ok()) << built.error().full();
    auto parsed = test::parse_with_gmime(*built);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->subject, "unsubscribe");
    ASSERT_EQ(parsed->to.size(), 2u);
    EXPECT_EQ(parsed->to[0].email, "leave@l.test");
    ASSERT_EQ(parsed->from.size(), 1u);
    EXPECT_EQ(parsed->from[0].email, "me@example.test");
    const auto* body = parsed->first("text/plain");
    ASSERT_NE(body, nullptr);
    EXPECT_NE(body->data.find("This message was sent automatically to unsubscribe from your list."), std::string::npos);

    auto given = build_unsubscribe_mail(account, Mailto{{"leave@l.test"}, "Un sub", "please"});
    ASSERT_TRUE(given.ok());
    EXPECT_EQ(test::parse_with_gmime(*given)->subject, "Un sub");

    // A line break inside an address would begin a header line of its own, here a Bcc, so building
    // has to fail.
    auto bad = build_unsubscribe_mail(account, Mailto{{"leave@l.test\r\nBcc: x@y.test"}, std::nullopt, std::nullopt});
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().full().starts_with("Failed to build the unsubscribe message: ")) << bad.error().full();
}

}  // namespace
}  // namespace lw::messages::unsubscribe
