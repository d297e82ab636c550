// Links clicked in a shown message, as the openlink scheme hands them over:
// the payload, what is opened, what is remembered and what is refused.
#include "app_twin.hpp"
#include "base64.hpp"
#include "desktop/links.hpp"
#include "log_recorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lw::desktop::links {
namespace {

std::string payload_path(const std::string& json) { return "/" + base64::encode_url(json); }

class Recorder : public SchemeResponder {
public:
    void respond(SchemeResponse response) override { answers.push_back(std::move(response)); }
    std::vector<SchemeResponse> answers;
};

TEST(LinkPayload, Decoding) {
    struct Case {
        std::string path;
        std::optional<std::string> u, m, s;
        bool decodes;
    };
    const Case cases[] = {
        {payload_path(R"j({"u":"https://a.example/","m":"acc:INBOX:1","s":"Hi"})j"), "https://a.example/", "acc:INBOX:1", "Hi", true},
        {"///" + base64::encode_url(R"j({"u":"x"})j"), "x", std::nullopt, std::nullopt, true},
        {payload_path(R"j({"u":"x","m":null,"s":null,"other":[1]})j"), "x", std::nullopt, std::nullopt, true},
        {payload_path(R"j(["https://b.example/", "acc:INBOX:2", null])j"), "https://b.example/", "acc:INBOX:2", std::nullopt, true},
        {payload_path(R"j(["x", null])j"), {}, {}, {}, false},
        {payload_path(R"j({"u":"x","u":"y"})j"), {}, {}, {}, false},
        {payload_path(R"j({"m":"acc:INBOX:1"})j"), {}, {}, {}, false},
        {payload_path(R"j({"u":5})j"), {}, {}, {}, false},
        {payload_path(R"j({"u":"x","m":5})j"), {}, {}, {}, false},
        {payload_path(R"j({"u":"x","d":5})j"), {}, {}, {}, false},
        {payload_path(R"j({"u":"x"} trailing)j"), {}, {}, {}, false},
        {payload_path("not json"), {}, {}, {}, false},
        // Padding and the standard alphabet are not the payload's.
        {"/" + base64::encode(R"j({"u":"ab"})j"), {}, {}, {}, false},
        {"/" + base64::encode(R"j({"u":"??>"})j"), {}, {}, {}, false},
        {"", {}, {}, {}, false},
    };
    for (const Case& c : cases) {
        auto payload = decode_link_payload(c.path);
        ASSERT_EQ(payload.has_value(), c.decodes) << c.path;
        if (!payload) continue;
        EXPECT_EQ(payload->u, c.u);
        EXPECT_EQ(payload->m, c.m);
        EXPECT_EQ(payload->s, c.s);
    }
}

TEST(LinkPayload, TheAddressTheContextMenuCopies) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"openlink://localhost" + payload_path(R"j({"u":"  https://example.org/a b  ","m":"acc:INBOX:1"})j"),
         "https://example.org/a b"},
        {"openlink://localhost" + payload_path(R"j(["mailto:ann@example.org", null, null])j"), "mailto:ann@example.org"},
        {"openlink://localhost" + payload_path(R"j({"u":"   "})j"), std::nullopt},
        {"openlink://localhost/%%%", std::nullopt},
        {"https://example.org/", std::nullopt},
        {"openlink://elsewhere" + payload_path(R"j({"u":"https://example.org/"})j"), std::nullopt},
    };
    for (const auto& [uri, address] : cases) EXPECT_EQ(address_behind(uri), address) << uri;
}

class LinkRequestTest : public ::testing::Test {
protected:
    // A request for the payload; a click of the user's unless said otherwise.
    std::vector<SchemeResponse> request(const std::string& path, bool user_navigation = true) {
        SchemeRequest r;
        r.uri = "openlink://localhost" + path;
        r.path = path;
        r.window_label = "main";
        r.user_navigation = user_navigation;
        auto recorder = std::make_shared<Recorder>();
        handle_link_request(twin_.app, r, recorder);
        twin_.app.drain();
        return recorder->answers;
    }
    std::vector<std::string> history() {
        std::vector<std::string> out;
        auto config = twin_.state->storage.config.lock();
        for (const auto& v : config->get().config.link_history)
            out.push_back(v.url + " | " + v.message_id.value_or("null") + " | " + v.subject.value_or("null"));
        return out;
    }
    size_t events(const std::string& name) {
        size_t n = 0;
        for (const auto& e : twin_.app.events()) n += e.name == name;
        return n;
    }

    test::TempDir home_;
    test::AppTwin twin_{home_};
};

TEST_F(LinkRequestTest, WebLinksOpenAndAreRemembered) {
    auto answers = request(payload_path(R"j({"u":"  https://example.org/a?b=1  ","m":"acc:INBOX:3","s":"Offer"})j"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 204);
    EXPECT_EQ(answers[0].body, "");
    EXPECT_TRUE(answers[0].headers.empty());
    request(payload_path(R"j({"u":"http://example.net/"})j"));
    // Opening a link again moves it to the end.
    request(payload_path(R"j({"u":"https://example.org/a?b=1","m":"acc:INBOX:4","s":"Again"})j"));

    EXPECT_EQ(twin_.app.opened_urls(), (std::vector<std::string>{"https://example.org/a?b=1", "http://example.net/",
                                                                 "https://example.org/a?b=1"}));
    EXPECT_EQ(history(), (std::vector<std::string>{"http://example.net/ | null | null",
                                                   "https://example.org/a?b=1 | acc:INBOX:4 | Again"}));
    EXPECT_EQ(events("message-link-opened"), 3u);
    auto config = twin_.state->storage.config.lock();
    EXPECT_TRUE(time::parse_rfc3339(config->get().config.link_history.back().opened_at).ok());
}

TEST_F(LinkRequestTest, OtherLinksAreRefusedOrGoToTheComposer) {
    test::LogRecorder log("debug");
    const std::string refused[] = {
        payload_path(R"j({"u":"data:text/html,<script>1</script>"})j"),
        payload_path(R"j({"u":"file:///etc/passwd"})j"),
        payload_path(R"j({"u":"https://exa mple.org/"})j"),
        payload_path(R"j({"u":"javascript:alert(1)"})j"),
    };
    for (const auto& path : refused) EXPECT_EQ(request(path).at(0).status, 204);
    EXPECT_EQ(log.starting_with("Refused a message link that is not a web page or mailto").size(), 4u);
    // Undecodable: the event and the answer only.
    EXPECT_EQ(request("/" + base64::encode(R"j({"u":"https://example.org/"})j")).at(0).status, 204);

    request(payload_path(R"j({"u":" MAILTO:ann@example.test?subject=Hi ","m":"acc:INBOX:1"})j"));
    EXPECT_EQ(events("mailto-requested"), 1u);
    for (const auto& e : twin_.app.events()) {
        if (e.name == "mailto-requested") {
            EXPECT_EQ(e.payload.at("to"), "ann@example.test");
        }
    }

    EXPECT_TRUE(twin_.app.opened_urls().empty());
    EXPECT_TRUE(history().empty());
    EXPECT_EQ(events("message-link-opened"), 6u);
}

// A link whose text names another host than it goes to is held, and the
// window that was clicked in is asked; its confirmation opens it, once.
TEST_F(LinkRequestTest, FlaggedLinksWaitForTheWindowToConfirm) {
    struct Case {
        std::string displayed;
        std::string url;
        std::string reason;  // empty: not flagged, opened at once
    };
    const Case cases[] = {
        {"https://bank.example.com/login", "https://evil.example.net/login",
         "says bank.example.com but goes to evil.example.net"},
        {"Click here", "http://192.168.0.10/pay", "links to the numeric address 192.168.0.10"},
        {"www.shop.example", "https://pay.shop.example/cart", ""},
        {"Read the minutes", "https://minutes.example.org/", ""},
    };
    std::vector<std::string> opened_at_once;
    for (const Case& c : cases) {
        const size_t before = twin_.app.opened_urls().size();
        request(payload_path(Json{{"u", c.url}, {"m", "acc:INBOX:9"}, {"s", "Offer"}, {"d", c.displayed}}.dump()));
        const bool opened = twin_.app.opened_urls().size() > before;
        EXPECT_EQ(opened, c.reason.empty()) << c.url;
        if (opened) opened_at_once.push_back(c.url);
    }
    EXPECT_EQ(history(), (std::vector<std::string>{"https://pay.shop.example/cart | acc:INBOX:9 | Offer",
                                                   "https://minutes.example.org/ | acc:INBOX:9 | Offer"}));

    std::vector<Json> asks;
    for (const auto& e : twin_.app.events()) {
        if (e.name != "message-link-flagged") continue;
        EXPECT_EQ(e.target, std::optional<std::string>("main"));
        asks.push_back(e.payload);
    }
    ASSERT_EQ(asks.size(), 2u);
    for (size_t i = 0; i < asks.size(); ++i) {
        EXPECT_EQ(asks[i].at("url"), cases[i].url);
        EXPECT_EQ(asks[i].at("displayed"), cases[i].displayed);
        EXPECT_EQ(asks[i].at("reason"), cases[i].reason);
        EXPECT_EQ(asks[i].at("messageId"), "acc:INBOX:9");
    }

    // Confirmed: opened and remembered; a token works once, an unknown one never.
    ASSERT_TRUE(open_held_link(twin_.app, asks[1].at("token").get<std::string>()).ok());
    EXPECT_EQ(twin_.app.opened_urls().back(), "http://192.168.0.10/pay");
    EXPECT_EQ(history().back(), "http://192.168.0.10/pay | acc:INBOX:9 | Offer");
    auto again = open_held_link(twin_.app, asks[1].at("token").get<std::string>());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().full(), "This link is no longer waiting to be opened; click it in the message again");
    EXPECT_FALSE(open_held_link(twin_.app, "made-up").ok());
    EXPECT_EQ(twin_.app.opened_urls().size(), opened_at_once.size() + 1);

    // Only the newest held links wait.
    for (int i = 0; i < 16; ++i)
        request(payload_path(Json{{"u", "https://evil.example.net/" + std::to_string(i)}, {"d", "bank.example.com"}}.dump()));
    EXPECT_FALSE(open_held_link(twin_.app, asks[0].at("token").get<std::string>()).ok());
}

TEST_F(LinkRequestTest, LoadsTheUserDidNotStartOpenAndRecordNothing) {
    // An <img>, a font or a style sheet pointing at an openlink URL.
    auto answers = request(payload_path(R"j({"u":"https://tracker.example/pixel","m":"acc:INBOX:1"})j"), false);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 204);
    EXPECT_TRUE(twin_.app.opened_urls().empty());
    EXPECT_TRUE(history().empty());
    EXPECT_TRUE(twin_.app.events().empty());
}

}  // namespace
}  // namespace lw::desktop::links
