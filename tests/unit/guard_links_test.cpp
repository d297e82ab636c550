/*
 * Checks how a link's host is read and when a link counts as misleading. The tables build on each
 * other: host_of reduces a URL to a comparable host, check_link compares the hosts of the shown
 * text and the target, and scan_links runs that over a list and returns the findings. The last
 * tests fix the JSON form of a finding and the shape a pair of texts must have to be read.
 */
#include "guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lw::guard {
namespace {

struct HostCase {
    // The input as a user or a message might write it, with stray spaces, capitals or no scheme.
    std::string url;
    std::optional<std::string> expected;
};

TEST(HostOf, Targets) {
    const HostCase cases[] = {
        {"https://user@Bank.Test:8443/path?q=1", "bank.test"},
        {"//www.shop.test?x=1", "shop.test"},
        {"////shop.test", "shop.test"},
        {"example.test/path", "example.test"},
        {"  HTTP://WWW.WWW.Example.Test  ", "example.test"},
        {"https://www.", ""},
        {"https://:8080/x", std::nullopt},
        {"", std::nullopt},
        {"https://a.test#frag", "a.test"},
        // Only the authority may hold user information.
        {"https://evil.test/x#@bank.test", "evil.test"},
        {"https://shop.test/?to=ann@mail.test", "shop.test"},
        {"https://shop.test/users/@ann", "shop.test"},
        {"https://ann:pw@a.test@evil.test/", "evil.test"},
        {"mailto:ann@example.test", "example.test"},
    };
    for (const auto& c : cases) EXPECT_EQ(host_of(c.url), c.expected) << c.url;
}

struct LinkCase {
    const char* what;
    LinkPair link;
    std::optional<std::string> reason;  // absent: not reported
};

// Two rules are at work. Text that looks like an address is compared with the target's host, and a
// subdomain either way is accepted; "bank.test.other.test" merely begins with bank.test, so it is
// reported. Other text is reported only over a host of four numbers. "a.b" is too short to count
// as an address and falls under the second rule.
TEST(ScanLinks, Reasons) {
    const LinkCase cases[] = {
        {"same host once www. and case are set aside", {"https://www.Bank.test", "https://bank.TEST/login"}, {}},
        {"words over a numeric host", {"Click here", "http://192.168.0.10/x"},
         "links to the numeric address 192.168.0.10"},
        {"words over a named host", {"Click here", "https://evil.test"}, {}},
        {"no range check on numbers", {"here", "999.1.1.1"}, "links to the numeric address 999.1.1.1"},
        {"three pieces are not numeric", {"here", "http://1.2.3/"}, {}},
        {"three bytes with a dot is not an address", {"a.b", "http://10.0.0.1/"},
         "links to the numeric address 10.0.0.1"},
        {"shown host differs", {"bank.test", "https://bank.test.other.test/"},
         "says bank.test but goes to bank.test.other.test"},
        {"target is a subdomain of the shown host", {"shop.test", "https://pay.shop.test/"}, {}},
        {"shown host is a subdomain of the target", {"https://pay.shop.test", "https://shop.test"}, {}},
        {"numeric test does not apply to address-like text", {"bank.test", "http://10.0.0.1/"},
         "says bank.test but goes to 10.0.0.1"},
        {"blank shown text", {"   ", "http://10.0.0.1/"}, {}},
        {"target without host", {"bank.test", "https://:99/"}, {}},
        {"shown text without host", {"https://:1", "https://evil.test"}, {}},
        {"an @ in the fragment cannot name the host", {"https://bank.test", "https://evil.test/x#@bank.test"},
         "says bank.test but goes to evil.test"},
        {"an @ in the query of an honest link", {"https://shop.test", "https://shop.test/?to=ann@mail.test"}, {}},
        {"user information cannot name the host", {"https://bank.test", "https://bank.test@evil.test/"},
         "says bank.test but goes to evil.test"},
    };
    for (const auto& c : cases) {
        auto result = check_link(c.link);
        // Stops the test on a mismatch, so below this line a result means that the case has a
        // reason too and reading it is valid.
        ASSERT_EQ(result.has_value(), c.reason.has_value()) << c.what;
        if (result) {
            EXPECT_EQ(result->reason, *c.reason) << c.what;
        }
    }
}

// The middle pair is in order and leaves no gap: the two findings keep the order of their links,
// with the spaces around both texts removed.
TEST(ScanLinks, ReportsTrimmedTextsInOrder) {
    EXPECT_TRUE(scan_links({}).empty());
    auto found = scan_links({{" Click ", " http://10.0.0.1 "}, {"ok", "https://a.test"}, {"x.test", "https://y.test"}});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (SuspiciousLink{"Click", "http://10.0.0.1", "links to the numeric address 10.0.0.1"}));
    EXPECT_EQ(found[1], (SuspiciousLink{"x.test", "https://y.test", "says x.test but goes to y.test"}));
    // The ordered JSON type keeps keys in the order they were added, which makes an exact
    // comparison of the dump possible.
    nlohmann::ordered_json json = found[0];
    EXPECT_EQ(json.dump(),
              R"({"displayed":"Click","actual":"http://10.0.0.1","reason":"links to the numeric address 10.0.0.1"})");
}

TEST(ScanLinks, LinkPairsMustBeTwoTexts) {
    using Json = nlohmann::ordered_json;
    // The second element is the target; the first is the text shown to the reader.
    EXPECT_EQ(Json::parse(R"(["a","b"])").get<LinkPair>().actual, "b");
    for (const char* bad : {R"(["a"])", R"(["a","b","c"])", R"(["a",1])", R"({"a":"b"})", R"("ab")"})
        EXPECT_THROW(Json::parse(bad).get<LinkPair>(), Json::exception) << bad;
}

}  // namespace
}  // namespace lw::guard
