// The Autodiscover request step over libcurl against a loopback HTTPS server
// with the test CA. Name resolution is the one thing replaced: the fetch
// sends the candidates of the domain 127.0.0.1 to the server's port.
#include "app_twin.hpp"
#include "base64.hpp"
#include "email/autodiscover.hpp"
#include "peers.hpp"
#include "token_endpoint.hpp"

#include <gtest/gtest.h>

namespace lw::email::autodiscover {
namespace {

// The IMAP entry says SSL is on, while the SMTP entry has no such element, so the two must come
// out as "tls" and "starttls". The display name holds a character reference: 228 is U+00E4, the
// letter that has to appear in the result.
const std::string kAnswer =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Autodiscover><Response><User><DisplayName>J&#228;ne</DisplayName>"
    "</User><Account><Protocol><Type>IMAP</Type><Server>imap.127.0.0.1</Server><Port>993</Port><SSL>on</SSL>"
    "</Protocol><Protocol><Type>SMTP</Type><Server>smtp.127.0.0.1</Server><Port>587</Port></Protocol></Account>"
    "</Response></Autodiscover>";

// The test CA is in place before the endpoint is made, and googletest gives each test its own
// pair, so answers and recorded requests do not carry over.
class AutodiscoverHttps : public ::testing::Test {
protected:
    // The request step for `login`, with the candidates' host and port
    // mapped to the server.
    Fetch fetch(const std::string& login, const std::string& password) {
        auto real = https_fetch(login, password);
        EXPECT_TRUE(real.ok()) << real.error().full();
        const std::string server = endpoint_.url("/");
        // The real fetch and the base URL are captured by value, because the returned function is
        // used after this one has ended. A URL with neither prefix is passed on unchanged.
        return [real = *real, server](std::string url, std::string address) {
            for (const std::string prefix : {"https://autodiscover.127.0.0.1/", "https://127.0.0.1/"})
                if (url.starts_with(prefix)) url = server + url.substr(prefix.size());
            return real(std::move(url), std::move(address));
        };
    }

    Result<ExchangeSettings> discover_on_loopback(const std::string& address, const std::string& login,
                                                  const std::string& password) {
        return runtime::block_on(discover_with(address, fetch(login, password)));
    }

    test::UseTestCa ca_;
    test::TokenEndpoint endpoint_;
};

TEST_F(AutodiscoverHttps, FollowsAnHttpsRedirectAndReadsTheAnswer) {
    // The first path redirects to the second on the same server, so the request has to be made
    // twice before the answer is found.
    endpoint_.answer({{"routes",
                       {{"/autodiscover/autodiscover.xml",
                         {{"status", 302}, {"body", ""}, {"headers", {{"Location", endpoint_.url("/second.xml")}}}}},
                        {"/second.xml", {{"status", 200}, {"body", kAnswer}}}}}});
    // The blanks around the address must be trimmed. The login differs from the address, and its
    // backslash and the blank in the password must reach the server unchanged.
    auto found = discover_on_loopback(" me@127.0.0.1 ", "DOM\\me", "pass word");
    ASSERT_TRUE(found.ok()) << found.error().full();
    // The result is compared as text, which pins the order of the keys as well as the values.
    EXPECT_EQ(to_json(*found).dump(),
              R"({"incoming":{"host":"imap.127.0.0.1","port":993,"security":"tls","auth":"password","username":null},)"
              R"("outgoing":{"host":"smtp.127.0.0.1","port":587,"security":"starttls","auth":"password","username":null},)"
              "\"displayName\":\"J\u00e4ne\"}");

    auto seen = endpoint_.requests();
    // One request for the redirect and one for its target: the search ends with the first usable
    // answer.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["path"], "/autodiscover/autodiscover.xml");
    EXPECT_EQ(seen[1]["path"], "/second.xml");
    // The request after the redirect must be as complete as the first. This is worth checking
    // because libcurl by default turns a POST into a GET when it follows a 302.
    for (const auto& request : seen) {
        EXPECT_EQ(request["method"], "POST");
        EXPECT_EQ(request["authorization"], "Basic " + base64::encode("DOM\\me:pass word"));
        EXPECT_EQ(request["content_type"], "text/xml; charset=utf-8");
        // The body holds the trimmed address, not the login, which travels only in the header.
        EXPECT_EQ(request["body"], request_body("me@127.0.0.1"));
    }
}

TEST_F(AutodiscoverHttps, AnswersThatEndACandidate) {
    struct Case {
        std::string what;
        nlohmann::json answer;
        std::string error;
    };
    // These answers name no path, so the server gives the same one to whatever candidate asks, and
    // the error expected is the one the whole search ends with.
    const Case cases[] = {
        {"401", {{"status", 401}, {"body", ""}},
         "The server rejected the username and password. Exchange often wants DOMAIN\\username rather than the email "
         "address."},
        {"redirect to plain HTTP", {{"status", 302}, {"body", ""}, {"headers", {{"Location", "http://127.0.0.1/x"}}}},
         "Redirected to a URL that is not HTTPS; not sending a password there"},
        {"redirect without a Location", {{"status", 301}, {"body", ""}}, "Redirected without saying where to"},
        {"another status", {{"status", 500}, {"body", "oops"}}, "The server answered 500 Internal Server Error"},
        {"a body that is no XML", {{"status", 200}, {"body", "<html><body>Hello"}},
         "The server's reply was not readable: "},
    };
    for (const Case& c : cases) {
        endpoint_.answer(c.answer);
        auto found = discover_on_loopback("me@127.0.0.1", "me@127.0.0.1", "pw");
        ASSERT_FALSE(found.ok()) << c.what;
        // Only the start is compared, because the last case continues with the parser's own
        // message after the colon.
        EXPECT_EQ(found.error().full().rfind(c.error, 0), 0u) << c.what << ": " << found.error().full();
    }
    // A redirect to another domain is not followed: the server is asked once per candidate at most.
    const size_t before = endpoint_.requests().size();
    endpoint_.answer({{"status", 302}, {"body", ""}, {"headers", {{"Location", "https://localhost/elsewhere"}}}});
    auto elsewhere = discover_on_loopback("me@127.0.0.1", "me@127.0.0.1", "pw");
    ASSERT_FALSE(elsewhere.ok());
    EXPECT_EQ(elsewhere.error().full(),
              "The autodiscover service points to localhost; confirm that domain before sending your password there.");
    // A single new request shows that neither the redirect target nor a further candidate was
    // asked.
    EXPECT_EQ(endpoint_.requests().size(), before + 1);
}

// No server is set up here, since both calls must fail before the network is used: the first on
// the domain of the address, the second while the arguments are read.
TEST(AutodiscoverCommand, RefusesWhatItCannotLookUpBeforeAnyRequest) {
    test::TempDir home;
    test::AppTwin twin(home);
    auto bad = twin.invoke("discover_exchange_settings", {{"request", {{"email", "me@localhost"}, {"password", "pw"}}}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().full(), "localhost is not a domain this can look up");
    auto missing = twin.invoke("discover_exchange_settings", {{"request", {{"email", "me@example.org"}}}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().full(),
              "invalid args `request` for command `discover_exchange_settings`: missing field `password`");
}

}  // namespace
}  // namespace lw::email::autodiscover
