/*
 * Tests finding mail servers through autodiscover without using the network. Small helpers build
 * XML answers, and a scripted fetch serves them to the lookup by URL while recording each request,
 * so a case can check both the outcome and where the address was sent. Results are flattened into
 * strings to fit one table. Further tests call the response parser directly, for the rules on
 * ports, encryption and sign-in and for document types, and check the request body and the
 * candidate URLs.
 */
#include "email/autodiscover.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

namespace lw::email::autodiscover {
namespace {

using Json = nlohmann::ordered_json;

std::string protocol(const std::string& inner) { return "<Protocol>" + inner + "</Protocol>"; }

// Wraps the given XML in a complete response that names the user Jane Doe, which is where the
// display name in kGoodJson comes from. The argument goes in unescaped, so callers pass markup:
// protocol sections, redirects or an error element.
std::string answer(const std::string& account) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<Autodiscover xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/responseschema/2006\">"
           "<Response xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a\">"
           "<User><DisplayName>Jane Doe</DisplayName></User><Account>" +
           account + "</Account></Response></Autodiscover>";
}

const std::string kImap = protocol("<Type>IMAP</Type><Server>imap.example.org</Server><Port>993</Port>");
const std::string kSmtp = protocol("<Type>SMTP</Type><Server>smtp.example.org</Server><Port>587</Port>");
// Relies on kImap and kSmtp standing above it, because globals of one source file are initialised
// in the order they are written.
const std::string kGood = answer(kImap + kSmtp);

std::string redirect_url(const std::string& url) {
    return answer("<Action>redirectUrl</Action><RedirectUrl>" + url + "</RedirectUrl>");
}
std::string redirect_address(const std::string& address) {
    return answer("<Action>redirectAddr</Action><RedirectAddr>" + address + "</RedirectAddr>");
}

// A fetch that answers from a table by URL (an answer beginning with "!"
// is a failed request with that text) and records what it was asked.
struct ScriptedFetch {
    std::map<std::string, std::string> answers;
    std::vector<std::string> asked;  // "url address"

    Fetch fetch() {
        // The URL and address are taken by value because this is a coroutine: its own copies last
        // until the task has finished, while references could outlive the caller's strings.
        return [this](std::string url, std::string address) -> runtime::Task<Result<std::string>> {
            // Recorded before the table is searched, so requests that fail are counted too.
            asked.push_back(url + " " + address);
            auto it = answers.find(url);
            if (it == answers.end()) co_return Error("Could not resolve host");
            if (it->second.starts_with("!")) co_return Error(it->second.substr(1));
            co_return it->second;
        };
    }
};

// Turns success and failure alike into one string, so that a table needs a single expected column.
std::string outcome(const Result<ExchangeSettings>& found) {
    return found.ok() ? to_json(*found).dump() : "error: " + found.error().full();
}

const std::string kFirst = "https://autodiscover.example.org/autodiscover/autodiscover.xml";
const std::string kSecond = "https://example.org/autodiscover/autodiscover.xml";
// The answers in kGood name no encryption, so it follows from the ports: 993 gives tls and 587
// gives starttls. The usernames are null because no login name is offered. The text is compared
// whole, so the order of the keys matters.
const std::string kGoodJson =
    R"({"incoming":{"host":"imap.example.org","port":993,"security":"tls","auth":"password","username":null},)"
    R"("outgoing":{"host":"smtp.example.org","port":587,"security":"starttls","auth":"password","username":null},)"
    R"("displayName":"Jane Doe"})";

TEST(Autodiscover, LookupLoopByTable) {
    struct Case {
        std::string what;
        std::string address;
        std::map<std::string, std::string> answers;
        std::string expected;
        std::vector<std::string> asked;
    };
    // The leading blank is deliberate: the cases that use it also check that the address is
    // trimmed before it is sent.
    const std::string at = " me@example.org";
    // Builds redirects from r0 to r1 and so on up to r6, entered from the first candidate. The
    // step from kFirst to r0 is already the first redirect, so reaching r4 takes five. In the copy
    // called five, r4 holds settings and the lookup succeeds; in chain, r4 redirects once more and
    // that sixth step is refused.
    std::map<std::string, std::string> chain;
    for (int i = 0; i < 6; ++i)
        chain["https://example.org/r" + std::to_string(i)] = redirect_url("https://example.org/r" + std::to_string(i + 1));
    chain[kFirst] = redirect_url("https://example.org/r0");
    auto five = chain;
    five["https://example.org/r4"] = kGood;
    // A failed request or an unusable answer moves on to the second candidate, and if that fails
    // too its error is the one reported. A redirect to another domain or to plain HTTP, and
    // settings without encryption, end the lookup at once: their lists of requests hold the first
    // URL alone. Subdomains count as the same domain, while notexample.org does not, so the
    // comparison has to respect the dot.
    const Case cases[] = {
        {"settings from the first candidate", at, {{kFirst, kGood}}, kGoodJson, {kFirst + " me@example.org"}},
        {"first unreachable, second answers", at, {{kFirst, "!Could not connect"}, {kSecond, kGood}}, kGoodJson,
         {kFirst + " me@example.org", kSecond + " me@example.org"}},
        {"first unreachable, second 401: the 401 is reported", at,
         {{kFirst, "!Could not connect"}, {kSecond, "!The server rejected the username and password."}},
         "error: The server rejected the username and password.", {}},
        {"redirect by URL inside the domain", at,
         {{kFirst, redirect_url("https://mail.example.org/ad.xml")}, {"https://mail.example.org/ad.xml", kGood}},
         kGoodJson, {kFirst + " me@example.org", "https://mail.example.org/ad.xml me@example.org"}},
        {"redirect by address inside the domain", "alias@example.org",
         {{"https://autodiscover.example.org/autodiscover/autodiscover.xml", redirect_address("Jane@Sub.Example.org")},
          {"https://autodiscover.sub.example.org/autodiscover/autodiscover.xml", kGood}},
         kGoodJson,
         {kFirst + " alias@example.org", "https://autodiscover.sub.example.org/autodiscover/autodiscover.xml Jane@Sub.Example.org"}},
        {"redirect by URL to another domain stops before sending anything there", at,
         {{kFirst, redirect_url("https://autodiscover.evil.example/ad.xml")}},
         "error: The autodiscover service points to autodiscover.evil.example; confirm that domain before sending "
         "your password there.",
         {kFirst + " me@example.org"}},
        {"a look-alike domain is another domain", at, {{kFirst, redirect_url("https://notexample.org/ad.xml")}},
         "error: The autodiscover service points to notexample.org; confirm that domain before sending your password "
         "there.",
         {kFirst + " me@example.org"}},
        {"redirect by address to another domain", at, {{kFirst, redirect_address("me@evil.example")}},
         "error: The autodiscover service points to evil.example; confirm that domain before sending your password "
         "there.",
         {kFirst + " me@example.org"}},
        {"redirect to plain HTTP", at, {{kFirst, redirect_url("http://example.org/ad.xml")}},
         "error: Autodiscover was redirected to a URL that is not HTTPS, and a password will not be sent over an "
         "unencrypted connection",
         {kFirst + " me@example.org"}},
        {"five redirects are followed", at, five, kGoodJson, {}},
        {"the sixth is not", at, chain, "error: Autodiscover redirected too many times", {}},
        {"unreadable answers: the last failure", at, {{kFirst, "<Autodiscover><Response>"}, {kSecond, "<a></b>"}},
         "error: The server's reply was not readable: Opening and ending tag mismatch: a line 1 and b", {}},
        {"a refusal with a message", at,
         {{kFirst, answer("<Error><ErrorCode>500</ErrorCode><Message>The email address can't be found.</Message></Error>")},
          {kSecond, "!Could not connect"}},
         "error: Could not connect", {}},
        {"a refusal with a message, last", at,
         {{kFirst, "!Could not connect"},
          {kSecond, answer("<Error><Message>The email address can't be found.</Message></Error>")}},
         "error: The server refused the request: The email address can't be found.", {}},
        {"no IMAP and SMTP", at,
         {{kFirst, answer(protocol("<Type>EXCH</Type><Server>ex.example.org</Server>"))}, {kSecond, "!x"}},
         "error: x", {}},
        {"no IMAP and SMTP, last", at,
         {{kFirst, "!x"}, {kSecond, answer(kImap + protocol("<Type>POP3</Type><Server>pop.example.org</Server>"))}},
         "error: The server answered, but did not offer IMAP and SMTP. Exchange can be configured with those switched "
         "off, in which case the server's administrator has to turn them on.",
         {}},
        {"settings that switch encryption off are reported", at,
         {{kFirst, answer(kImap + protocol("<Type>SMTP</Type><Server>smtp.example.org</Server><SSL>off</SSL>"))}},
         "error: The autodiscover service offers smtp.example.org:587 without encryption; fill in the servers by hand "
         "if that is really wanted.",
         {kFirst + " me@example.org"}},
        {"mixed-case domain: lower-cased URLs, the address as typed", "  Jane.Doe@Example.ORG ",
         {{kFirst, kGood}}, kGoodJson, {kFirst + " Jane.Doe@Example.ORG"}},
        {"two at signs: the domain after the last", "a@b@example.org", {{kFirst, kGood}}, kGoodJson,
         {kFirst + " a@b@example.org"}},
        {"no at sign", "example.org", {}, "error: example.org is not an email address", {}},
        {"nothing after the at sign", "me@  ", {}, "error: me@ is not an email address", {}},
        {"a domain without a dot", "me@localhost", {}, "error: localhost is not a domain this can look up", {}},
        {"a domain with a path", "me@example.org/x", {}, "error: example.org/x is not a domain this can look up", {}},
    };
    for (const Case& c : cases) {
        ScriptedFetch scripted{c.answers, {}};
        auto found = runtime::block_on(discover_with(c.address, scripted.fetch()));
        EXPECT_EQ(outcome(found), c.expected) << c.what;
        // An empty list means that the requests are not checked for this case, not that none are
        // expected.
        if (!c.asked.empty()) {
            EXPECT_EQ(scripted.asked, c.asked) << c.what;
        }
        // Only the malformed addresses have an empty answer table. They have to be rejected before
        // a single request is made.
        if (c.answers.empty()) {
            EXPECT_TRUE(scripted.asked.empty()) << c.what << ": no request for a bad address";
        }
    }
}

TEST(Autodiscover, ServerSettingsFromSectionsByTable) {
    struct Case {
        std::string what;
        std::string sections;
        std::string incoming;  // host:port security auth [username]
        std::string outgoing;
    };
    // Condenses a server to one line, with the username added only when there is one, so a blank
    // login name must be absent to match.
    auto brief = [](const ServerConfig& s) {
        return fmt::format("{}:{} {} {}{}", s.host, s.port, s.security, s.auth, s.username ? " " + *s.username : "");
    };
    auto smtp = [](const std::string& inner) { return protocol("<Type>SMTP</Type><Server>s.example.org</Server>" + inner); };
    auto imap = [](const std::string& inner) { return protocol("<Type>IMAP</Type><Server>i.example.org</Server>" + inner); };
    // Without an encryption setting, or with SSL on, the port decides: 993 and 465 mean tls, while
    // 143, 587 and 1993 mean starttls. A port that cannot be read counts as missing and falls back
    // to 993 or 587; 70000 is beyond the largest port, 65535. A recognised Encryption value beats
    // SSL, an unknown one is ignored. Host names are matched for OAuth2 without regard to case but
    // kept as written.
    const Case cases[] = {
        {"default ports", imap("") + smtp(""), "i.example.org:993 tls password", "s.example.org:587 starttls password"},
        {"SSL on: by port", imap("<Port>143</Port><SSL>on</SSL>") + smtp("<Port>465</Port><SSL>ON</SSL>"),
         "i.example.org:143 starttls password", "s.example.org:465 tls password"},
        {"Encryption wins over SSL; lower case upper-cased",
         imap("<Port>143</Port><SSL>off</SSL><Encryption>tls</Encryption>") + smtp("<Encryption>Auto</Encryption>"),
         "i.example.org:143 tls password", "s.example.org:587 starttls password"},
        {"another Encryption value falls back to SSL", imap("<Encryption>weird</Encryption>") + smtp("<Encryption>SSL</Encryption>"),
         "i.example.org:993 tls password", "s.example.org:587 tls password"},
        {"a port that is no number counts as missing",
         imap("<Port>abc</Port>") + smtp("<Port>70000</Port>"), "i.example.org:993 tls password",
         "s.example.org:587 starttls password"},
        {"a port with a plus", imap("<Port>+995</Port>") + smtp(""), "i.example.org:995 tls password",
         "s.example.org:587 starttls password"},
        {"types in lower case, prefixed names, login names trimmed",
         "<a:Protocol><a:Type>imap</a:Type><a:Server>i.example.org</a:Server><a:LoginName> DOM\\jane </a:LoginName>"
         "</a:Protocol>" +
             smtp("<LoginName>   </LoginName>"),
         "i.example.org:993 tls password DOM\\jane", "s.example.org:587 starttls password"},
        {"an IMAP section without a server is skipped",
         protocol("<Type>IMAP</Type><Server></Server>") + smtp("") + imap("<Port>1993</Port>"),
         "i.example.org:1993 starttls password", "s.example.org:587 starttls password"},
        {"a later element of a section replaces the earlier", imap("<Port>143</Port><Port>993</Port>") + smtp(""),
         "i.example.org:993 tls password", "s.example.org:587 starttls password"},
        {"hosted service hosts sign in with OAuth2",
         protocol("<Type>IMAP</Type><Server>Outlook.Office365.com</Server>") +
             protocol("<Type>SMTP</Type><Server>smtp-mail.outlook.com</Server>"),
         "Outlook.Office365.com:993 tls oauth2", "smtp-mail.outlook.com:587 starttls oauth2"},
        {"look-alikes do not",
         protocol("<Type>IMAP</Type><Server>notoutlook.com</Server>") +
             protocol("<Type>SMTP</Type><Server>outlook.com.example.org</Server>"),
         "notoutlook.com:993 tls password", "outlook.com.example.org:587 starttls password"},
        {"entities in text are resolved",
         protocol("<Type>IMAP</Type><Server>i&#46;example&#x2E;org</Server><LoginName>a&amp;b</LoginName>") + smtp(""),
         "i.example.org:993 tls password a&b", "s.example.org:587 starttls password"},
    };
    for (const Case& c : cases) {
        Answer read = parse_response(answer(c.sections));
        // The parser returns settings, a redirect or an error in one variant. get_if gives null
        // for the last two, and the assertion then ends the test before the pointer is used.
        auto* settings = std::get_if<ExchangeSettings>(&read);
        ASSERT_NE(settings, nullptr) << c.what << ": "
                                     << (std::holds_alternative<Error>(read) ? std::get<Error>(read).full() : "a redirect");
        EXPECT_EQ(brief(settings->incoming), c.incoming) << c.what;
        EXPECT_EQ(brief(settings->outgoing), c.outgoing) << c.what;
    }
    // SSL off is "none" (and so reported by the lookup, never used).
    Answer off = parse_response(answer(imap("<SSL>off</SSL>") + smtp("<Encryption>none</Encryption>")));
    // The parser itself accepts unencrypted settings and labels them "none". Refusing them is left
    // to discover_with, as the lookup table above shows.
    ASSERT_TRUE(std::holds_alternative<ExchangeSettings>(off));
    EXPECT_EQ(std::get<ExchangeSettings>(off).incoming.security, "none");
    EXPECT_EQ(std::get<ExchangeSettings>(off).outgoing.security, "none");
    // A redirect wins over sections in the same answer.
    Answer both = parse_response(answer(kImap + kSmtp + "<RedirectUrl>https://example.org/x</RedirectUrl>"));
    // The answer holds complete IMAP and SMTP settings as well, so a parser that returned those
    // first would miss the redirect.
    ASSERT_TRUE(std::holds_alternative<RedirectUrl>(both));
    EXPECT_EQ(std::get<RedirectUrl>(both).url, "https://example.org/x");
}

TEST(Autodiscover, TheDocumentTypeIsNeitherLoadedNorExpanded) {
    test::TempDir dir;
    test::write_file(dir / "secret.txt", "LEAKED");
    // A port that listens: a reader that fetched the external DTD would connect.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays 0 from the initialiser, which lets the system choose a free one. getsockname
    // reads the number back after bind, and it has to be converted from network byte order for the
    // URL.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ::fcntl(listener, F_SETFL, O_NONBLOCK);
    const std::string dtd_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/evil.dtd";

    // The file is malformed on purpose: if the reader loaded it, parsing would fail and the third
    // case would not return settings.
    test::write_file(dir / "broken.dtd", "<!ENTITY oops \"LEAKED\" this is no DTD");
    // The assertion returns from this lambda only, so the other documents are still tried after
    // one fails. The display name in the document consists of nothing but the external entity and
    // must come out as missing, not as an empty string.
    auto read_without_leaks = [](const std::string& what, const std::string& document) {
        Answer read = parse_response(document);
        ASSERT_TRUE(std::holds_alternative<ExchangeSettings>(read))
            << what << ": " << (std::holds_alternative<Error>(read) ? std::get<Error>(read).full() : "a redirect");
        const std::string json = to_json(std::get<ExchangeSettings>(read)).dump();
        EXPECT_EQ(json.find("LEAKED"), std::string::npos) << what << ": " << json;
        EXPECT_EQ(json.find("INNER"), std::string::npos) << what << ": " << json;
        EXPECT_EQ(std::get<ExchangeSettings>(read).display_name, std::nullopt) << what << ": " << json;
    };
    // Written out without answer(), because the entity references have to stand in the display
    // name and the login name, and each case puts its own document type in front.
    const std::string body =
        "<Autodiscover><Response><User><DisplayName>&file;</DisplayName></User><Account>" +
        protocol("<Type>IMAP</Type><Server>imap.example.org</Server><LoginName>&inner;&file;</LoginName>") + kSmtp +
        "</Account></Response></Autodiscover>";
    // Two kinds of entity: "file" would pull in the secret file, "inner" has its text right here.
    // Neither may be expanded, so both marker words are searched for in the result.
    const std::string entities = "[\n  <!ENTITY file SYSTEM \"file://" + (dir / "secret.txt").string() +
                                 "\">\n  <!ENTITY inner \"INNER\">\n]";
    read_without_leaks("entities of the internal subset",
                       "<?xml version=\"1.0\"?>\n<!DOCTYPE Autodiscover " + entities + ">\n" + body);
    read_without_leaks("an external DTD on the network",
                       "<?xml version=\"1.0\"?>\n<!DOCTYPE Autodiscover SYSTEM \"" + dtd_url + "\" " + entities + ">\n" + body);
    read_without_leaks("an external DTD in a file (it would not parse)",
                       "<?xml version=\"1.0\"?>\n<!DOCTYPE Autodiscover SYSTEM \"file://" + (dir / "broken.dtd").string() +
                           "\" " + entities + ">\n" + body);
    // The listener does not block, so accept returns at once, with -1 if nobody has connected. It
    // comes after all three documents because a connection made by an earlier one would still be
    // waiting in the queue.
    int client = ::accept(listener, nullptr, nullptr);
    EXPECT_LT(client, 0) << "the reader connected for the external DTD";
    if (client >= 0) ::close(client);
    ::close(listener);
}

TEST(Autodiscover, RequestBodyAndEscaping) {
    // Each special character is escaped exactly once. Replacing the ampersand after the others
    // would turn "&lt;" into "&amp;lt;".
    EXPECT_EQ(escape_xml("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
    // The body is compared whole, line breaks and indentation included. The address contains angle
    // brackets to show that it is escaped before it is inserted.
    EXPECT_EQ(request_body("j<o>@example.org"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<Autodiscover xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/outlook/requestschema/2006\">\n"
              "  <Request>\n"
              "    <EMailAddress>j&lt;o&gt;@example.org</EMailAddress>\n"
              "    <AcceptableResponseSchema>http://schemas.microsoft.com/exchange/autodiscover/outlook/"
              "responseschema/2006a</AcceptableResponseSchema>\n"
              "  </Request>\n"
              "</Autodiscover>");
    auto urls = candidate_urls("Me@Example.Org");
    ASSERT_TRUE(urls.ok());
    // The order matters as well as the content: the lookup asks the autodiscover subdomain first
    // and the bare domain second. The domain is lower-cased although the address was given in
    // mixed case.
    EXPECT_EQ(*urls, (std::vector<std::string>{kFirst, kSecond}));
}

}  // namespace
}  // namespace lw::email::autodiscover
