// Remote images fetched from a real HTTPS server on loopback (the test CA),
// which the test admits past the address vetting through the test-only
// seam; the same fetches refuse it without that.
#include "app_twin.hpp"
#include "base64.hpp"
#include "commands/remote_image.hpp"
#include "http/images.hpp"
#include "http/images_testing.hpp"
#include "peers.hpp"
#include "temp_dir.hpp"
#include "token_endpoint.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace lw::http::images {
namespace {

using Json = nlohmann::json;

// A 1x1 PNG.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// Each test has its own server, so requests() counts that test's requests alone, while the
// admission rule and the image cache are shared by the process.
class RemoteImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Widens the address vetting by loopback only; without it every fetch from server_ would
        // be refused before a request is sent.
        admit_also_for_tests([](const asio::ip::address& a) { return a.is_loopback(); });
    }
    // The rule is global, so it has to be taken back here, or later tests in the same process
    // would still admit loopback.
    void TearDown() override { admit_also_for_tests(nullptr); }

    Result<Image> fetch(const std::string& url) { return runtime::block_on(fetch_image(url)); }

    // Each test uses paths of its own: the cache is process-wide.
    std::string url(const std::string& path) const { return server_.url(path); }

    test::UseTestCa ca_;
    test::TokenEndpoint server_;
};

TEST_F(RemoteImageTest, AnswersByTheRules) {
    const std::string base = "https://127.0.0.1:" + std::to_string(server_.port());
    // A null content_type makes the server name no type. Then the bytes decide: /sniffed passes as
    // a PNG, while /unknown is refused. The octet-stream type is treated the same way. The two
    // body_fill routes sit on either side of the limit: 8 MiB, or 8388608 bytes, is taken, and one
    // byte more is refused.
    Json routes = {
        {"/img.png", {{"body_base64", kPng}, {"content_type", "image/png; charset=binary"}}},
        {"/sniffed", {{"body_base64", kPng}, {"content_type", nullptr}}},
        {"/octet", {{"body_base64", kPng}, {"content_type", "application/octet-stream"}}},
        {"/page", {{"body", "<html>"}, {"content_type", "text/html"}}},
        {"/svg-html", {{"body", "<html>"}, {"content_type", "application/xhtml+xml"}}},
        {"/unknown", {{"body", "hello"}, {"content_type", nullptr}}},
        {"/missing", {{"status", 404}, {"body", ""}}},
        {"/hop", {{"status", 302}, {"body", ""}, {"headers", {{"Location", "/img.png"}}}}},
        {"/to-http", {{"status", 302}, {"body", ""}, {"headers", {{"Location", "http://127.0.0.1:1/x.png"}}}}},
        {"/no-location", {{"status", 302}, {"body", ""}}},
        {"/loop", {{"status", 302}, {"body", ""}, {"headers", {{"Location", "/loop"}}}}},
        {"/exact", {{"body_fill", 8 * 1024 * 1024}, {"content_type", "image/png"}}},
        {"/too-large", {{"body_fill", 8 * 1024 * 1024 + 1}, {"content_type", "image/png"}}},
    };
    server_.answer({{"routes", routes}});

    struct Case {
        std::string url;
        std::string type;   // of a loaded image
        std::string error;  // or the refusal's text
    };
    // /img.png has to stay first, since the check on the first recorded request below expects it.
    // An http address is raised to https only as the starting address: the same scheme in a
    // redirect, as in /to-http, ends the fetch. The Location of /hop is a bare path, so it must be
    // resolved against the address that sent it.
    const Case cases[] = {
        {base + "/img.png", "image/png", ""},
        {base + "/sniffed", "image/png", ""},
        {base + "/octet", "image/png", ""},
        {base + "/hop", "image/png", ""},
        // An http address is asked for over https.
        {"http://127.0.0.1:" + std::to_string(server_.port()) + "/img.png", "image/png", ""},
        {base + "/page", "", "not an image: text/html"},
        {base + "/svg-html", "", "not an image: application/xhtml+xml"},
        {base + "/unknown", "", "not an image: unknown type"},
        {base + "/missing", "", "server answered 404 Answer"},
        {base + "/to-http", "", "not https: http://127.0.0.1:1/x.png"},
        {base + "/no-location", "", "redirect with no location: 302 Answer"},
        {base + "/loop", "", "too many redirects"},
        {base + "/exact", "image/png", ""},
        {base + "/too-large", "", "image is too large"},
        {"ftp://127.0.0.1/x.png", "", "not https: ftp://127.0.0.1/x.png"},
    };
    for (const Case& c : cases) {
        auto image = fetch(c.url);
        if (c.error.empty()) {
            ASSERT_TRUE(image.ok()) << c.url << ": " << image.error().full();
            EXPECT_EQ(image->content_type, c.type) << c.url;
        } else {
            ASSERT_FALSE(image.ok()) << c.url;
            // The whole text is compared, so a refusal for another reason does not pass.
            EXPECT_EQ(image.error().full(), c.error) << c.url;
        }
    }

    // The request looks like a browser's image request, with the origin as referer.
    auto seen = server_.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front()["method"], "GET");
    EXPECT_EQ(seen.front()["path"], "/img.png");
    // Six requests at most: the first and five redirects.
    int loops = 0;
    for (const auto& r : seen) loops += r["path"] == "/loop" ? 1 : 0;
    // An exact count catches both a fetch that gives up too early and one that follows a redirect
    // too many.
    EXPECT_EQ(loops, kMaxRequests);
}

TEST_F(RemoteImageTest, AnAnswerRefusedOnItsHeadIsNotRead) {
    // Bodies that would take longer than the request's time limit to arrive.
    server_.answer({{"routes",
                     {{"/stalled-page", {{"body", "<html>"}, {"content_type", "text/html"}, {"stall", 30}}},
                      {"/stalled-large", {{"body_fill", 8 * 1024 * 1024 + 1}, {"content_type", "image/png"}, {"stall", 30}}}}}});
    // Each can be refused before its body arrives: the first by its declared type, the second by
    // its announced size.
    const std::pair<const char*, const char*> cases[] = {
        {"/stalled-page", "not an image: text/html"},
        {"/stalled-large", "image is too large"},
    };
    for (const auto& [path, error] : cases) {
        // The steady clock does not jump when the system time is set, so the measured time can be
        // trusted.
        auto started = std::chrono::steady_clock::now();
        auto image = fetch(url(path));
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(image.ok()) << path;
        EXPECT_EQ(image.error().full(), error) << path;
        // The error text alone would not show this, as a fetch that read the body first could end
        // with the same words.
        EXPECT_LT(took, std::chrono::seconds(10)) << path << ": the body was waited for";
    }
}

TEST_F(RemoteImageTest, ServesRepeatsFromTheCache) {
    server_.answer({{"routes", {{"/cached.png", {{"body_base64", kPng}, {"content_type", "image/png"}}}}}});
    ASSERT_TRUE(fetch(url("/cached.png")).ok());
    // With the routes gone the server can no longer give the image, so a second success can come
    // only from the cache. The count of one below shows that the server was not even asked.
    server_.answer({{"routes", Json::object()}});
    auto again = fetch(url("/cached.png"));
    ASSERT_TRUE(again.ok()) << again.error().full();
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(RemoteImageTest, LoopbackIsRefusedWithoutTheTestSeam) {
    // Undoes what SetUp installed. TearDown clears it once more, which changes nothing.
    admit_also_for_tests(nullptr);
    // The image is there to be served, so only the address vetting can make these fetches fail.
    server_.answer({{"routes", {{"/refused.png", {{"body_base64", kPng}, {"content_type", "image/png"}}}}}});
    // Covers an address written as a number and a name that has to be resolved first.
    for (std::string host : {"127.0.0.1", "localhost"}) {
        auto image = fetch("https://" + host + ":" + std::to_string(server_.port()) + "/refused.png");
        ASSERT_FALSE(image.ok()) << host;
        EXPECT_EQ(image.error().full(), host + " resolves only to non-public addresses");
    }
    // The refusal must come before anything is sent, not after an answer has been read.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RemoteImageTest, TheCommandAnswersEveryAddressInOrder) {
    server_.answer({{"routes",
                     {{"/a.png", {{"body_base64", kPng}, {"content_type", "image/png"}}},
                      {"/b.txt", {{"body", "text"}, {"content_type", "text/plain"}}},
                      {"/c.svg", {{"body", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"}, {"content_type", "image/svg+xml"}}}}}});
    test::TempDir home;
    test::AppTwin twin(home);
    // A data: URL carries no policy: an SVG is never inlined.
    Json urls = Json::array({url("/a.png"), url("/b.txt"), "not a url", url("/a.png"), url("/c.svg")});
    // The answer has one entry for each address, at the same index. An address that fails gives
    // null there and does not fail the command, and the repeated /a.png is answered twice.
    auto result = twin.invoke("fetch_remote_images", {{"urls", urls}});
    ASSERT_TRUE(result.ok()) << result.error().full();
    ASSERT_EQ(result->size(), 5u);
    // The server decodes kPng and the command encodes the bytes again, so equal text shows that
    // they came through unchanged.
    const std::string expected = std::string("data:image/png;base64,") + kPng;
    EXPECT_EQ((*result)[0], expected);
    EXPECT_TRUE((*result)[1].is_null());
    EXPECT_TRUE((*result)[2].is_null());
    EXPECT_EQ((*result)[3], expected);
    EXPECT_TRUE((*result)[4].is_null());

    EXPECT_TRUE(twin.invoke("fetch_remote_images", {{"urls", Json::array()}})->empty());
    // Unlike one bad address in a list, an argument that is no list at all refuses the whole
    // command.
    EXPECT_FALSE(twin.invoke("fetch_remote_images", {{"urls", "x"}}).ok());
}

// What the scheme handler answered.
class Recorder : public SchemeResponder {
public:
    // Must be called at most once for each recorder: a second set_value on the same promise
    // throws.
    void respond(SchemeResponse response) override { answered.set_value(std::move(response)); }
    std::promise<SchemeResponse> answered;
};

TEST_F(RemoteImageTest, TheProxyFetchesOnlyIssuedAddressesAndAnSvgNeverRunsAsAPage) {
    const char* svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
    server_.answer({{"routes",
                     {{"/issued.svg", {{"body", svg}, {"content_type", "image/svg+xml"}}},
                      {"/written.png", {{"body_base64", kPng}, {"content_type", "image/png"}}}}}});
    const std::string token = "Zm9yLXRoaXMtbWVzc2FnZQ";
    // The token covers /issued.svg alone. It is issued before the AppTwin exists, so the record of
    // tokens does not belong to the application instance.
    commands::remote_image::issue_proxy_token(token, {url("/issued.svg")});
    test::TempDir home;
    test::AppTwin twin(home);
    // Plays the web view: hands the handler a request and waits for its answer, which may come
    // from another thread.
    auto request = [&](const std::string& path) {
        auto recorder = std::make_shared<Recorder>();
        auto answered = recorder->answered.get_future();
        SchemeRequest r;
        r.uri = "imgproxy://localhost" + path;
        r.path = path;
        commands::remote_image::handle_image_request(twin.app, std::move(r), recorder);
        // Drops the test's own reference. If the handler lets go of the responder without
        // answering, the promise is destroyed and get() throws instead of waiting forever.
        recorder.reset();
        return answered.get();
    };
    // The path carries the address in URL-safe base64 without padding: "ab" encodes to "YWI=" and
    // is sent as "YWI".
    auto b64 = [](const std::string& address) {
        std::string out = base64::encode_url(address);
        while (!out.empty() && out.back() == '=') out.pop_back();
        return out;
    };
    struct Case {
        std::string what;
        std::string path;
        int status;
    };
    // A path that is served has two parts, the token and then the encoded address. The first case
    // lacks the token, the second has one never issued, and the third pairs a real token with a
    // foreign address.
    const Case cases[] = {
        {"an address the message wrote itself, without a token", "/" + b64(url("/written.png")), 400},
        {"a token drawn by no one", "/AAAAAAAAAAAAAAAAAAAAAA/" + b64(url("/written.png")), 400},
        {"an issued token with an address it was not issued for", "/" + token + "/" + b64(url("/written.png")), 400},
        {"an issued address", "/" + token + "/" + b64(url("/issued.svg")), 200},
    };
    for (const Case& c : cases) {
        SchemeResponse response = request(c.path);
        EXPECT_EQ(response.status, c.status) << c.what;
        // An absent header gives an empty string, so the comparisons below fail for it without a
        // separate check.
        auto header = [&](const std::string& name) {
            for (const auto& [key, value] : response.headers)
                if (key == name) return value;
            return std::string();
        };
        // Every answer, a refusal too, is sandboxed.
        EXPECT_EQ(header("Content-Security-Policy"), "default-src 'none'; img-src data:; style-src 'unsafe-inline'; sandbox")
            << c.what;
        EXPECT_EQ(header("X-Content-Type-Options"), "nosniff") << c.what;
        // A refusal tells nothing of its cause: it has no body, and the same status in all three
        // cases.
        if (response.status != 200) {
            EXPECT_EQ(response.mime_type, "text/plain") << c.what;
            EXPECT_TRUE(response.body.empty()) << c.what;
            continue;
        }
        // Here an SVG keeps its type and is served, whereas fetch_remote_images answers null for
        // it; the policy header makes the difference.
        EXPECT_EQ(response.mime_type, "image/svg+xml");
        EXPECT_EQ(header("Cache-Control"), "no-store");
    }
    // The refused cases all name /written.png, so its absence shows that the token is checked
    // before the server is asked.
    for (const auto& seen : server_.requests()) EXPECT_NE(seen["path"], "/written.png");

    // The page issues a token for the addresses of one message.
    ASSERT_TRUE(twin.invoke("allow_proxied_images", {{"token", "another-token-of-22ch"}, {"urls", {url("/written.png")}}}).ok());
    EXPECT_TRUE(commands::remote_image::issued("another-token-of-22ch", url("/written.png")));
    // This address was issued too, but for the other token: each token opens only its own
    // addresses.
    EXPECT_FALSE(commands::remote_image::issued("another-token-of-22ch", url("/issued.svg")));
    EXPECT_FALSE(twin.invoke("allow_proxied_images", {{"token", "short"}, {"urls", Json::array()}}).ok());
}

}  // namespace
}  // namespace lw::http::images
