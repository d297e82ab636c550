// mailto: links: finding one among the arguments, reading it and handing it
// to the main window.
#include "desktop/mailto.hpp"
#include "headless_app.hpp"

#include <gtest/gtest.h>

namespace lw::desktop::mailto {
namespace {

// The first argument is the program and is skipped, even when it looks like a link itself. The
// scheme matches in any letter case but needs its colon. The link is returned untouched, with the
// blanks around it.
TEST(Mailto, TheFirstMailtoArgumentAfterTheProgramIsTaken) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {{"larkwhistle"}, std::nullopt},
        {{"mailto:self@example.org"}, std::nullopt},
        {{"larkwhistle", "--flag", " mailto:a@example.org "}, " mailto:a@example.org "},
        {{"larkwhistle", "MAILTO:A@example.org", "mailto:b@example.org"}, "MAILTO:A@example.org"},
        {{"larkwhistle", "mailto:"}, "mailto:"},
        {{"larkwhistle", "mailto", "https://example.org"}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(from_arguments(c.arguments), c.link) << c.arguments.back();
}

TEST(Mailto, LinksAreReadIntoARequest) {
    struct Case {
        std::string link;
        MailtoRequest request;
    };
    // Repeated address fields are joined with ", ", and addresses before the "?" come first, while
    // a repeated subject keeps the last value. Broken escapes such as "%zz" and a "+" stay as
    // written. "%FF" decodes to a byte that is not valid UTF-8 and becomes U+FFFD.
    const Case cases[] = {
        {"mailto:a@x.org,b@x.org?to=c@x.org", {"a@x.org,b@x.org, c@x.org", "", "", "", ""}},
        {"MailTo:?To=a@x.org&CC=b@x.org&BCC=c@x.org&cc=d@x.org", {"a@x.org", "b@x.org, d@x.org", "c@x.org", "", ""}},
        {"mailto:a@x.org?subject=one&subject=two&body=Hi%20there%E2%82%AC", {"a@x.org", "", "", "two", "Hi there€"}},
        {"mailto:a@x.org?subject&x=1&&body=%zz%4+1%", {"a@x.org", "", "", "", "%zz%4+1%"}},
        {"mailto:a@x.org?body=%FF", {"a@x.org", "", "", "", "\xEF\xBF\xBD"}},
        {"  mailto:%20?to=%20  ", {" ", "", "", "", ""}},
    };
    for (const Case& c : cases) {
        auto request = parse(c.link);
        ASSERT_TRUE(request.has_value()) << c.link;
        EXPECT_EQ(*request, c.request) << c.link;
    }
    EXPECT_FALSE(parse("https://example.org").has_value());
}

TEST(Mailto, DeliveryGoesToTheMainWindowOrToEveryWindowWithoutOne) {
    test::HeadlessApp app;
    deliver(app, "mailto:a@x.org?subject=Hi");
    // Text that is no link is dropped without an event, so three deliveries leave two events.
    deliver(app, "not a link");
    // With the main window gone, the next event has no target, which means every window.
    ASSERT_TRUE(app.destroy_window("main").ok());
    deliver(app, "mailto:b@x.org");
    auto events = app.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].target, std::optional<std::string>("main"));
    EXPECT_EQ(events[0].name, "mailto-requested");
    EXPECT_EQ(events[0].payload, (Json{{"to", "a@x.org"}, {"cc", ""}, {"bcc", ""}, {"subject", "Hi"}, {"body", ""}}));
    EXPECT_EQ(events[1].target, std::nullopt);
    EXPECT_EQ(events[1].payload["to"], "b@x.org");
}

}  // namespace
}  // namespace lw::desktop::mailto
