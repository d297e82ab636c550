// The one-click unsubscribe POST against a real HTTPS server on loopback
// (python3's http.server with a certificate of the test CA). The vetting
// step admits loopback only where a test says so.
#include "app_twin.hpp"
#include "messages/unsubscribe.hpp"
#include "http/one_click.hpp"
#include "peers.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace lw::messages::unsubscribe {
namespace {

namespace fs = std::filesystem;
using http::post_one_click;
using http::Vetting;
using ::testing::StartsWith;

// Answers every request from routes.json ({"/path": {"status": 302,
// "location": "...", "sleep": 2}}, 404 for other paths; reread per request)
// and appends it to requests.jsonl.
constexpr const char* kServer = R"PY(#!/usr/bin/python3
import json, os, ssl, sys, threading, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler

folder, chain, key = sys.argv[1:4]
lock = threading.Lock()

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.answer()

    def do_GET(self):
        self.answer()

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("latin-1")
        with lock, open(os.path.join(folder, "requests.jsonl"), "a") as log:
            log.write(json.dumps({"method": self.command, "path": self.path, "host": self.headers.get("Host"),
                                  "type": self.headers.get("Content-Type"), "body": body}) + "\n")
        with open(os.path.join(folder, "routes.json")) as f:
            route = json.load(f).get(self.path, {"status": 404})
        time.sleep(route.get("sleep", 0))
        self.send_response(route["status"])
        if "location" in route:
            self.send_header("Location", route["location"])
        self.send_header("Content-Length", "0")
        self.end_headers()

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(chain, key)
server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
server.socket = context.wrap_socket(server.socket, server_side=True)
print("READY port=%d" % server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Posts one-click unsubscribes to an HTTPS server and checks both the result and the requests the
// server logged. Test and server share a folder: set_routes() writes the answers and requests()
// reads the log back, so the routes must be in place before the post they are meant for. The
// Vetting passed along decides which addresses may be contacted; loopback() widens it for the
// local server, while a default one shows the refusal. The last test runs the whole unsubscribe on
// an application twin and checks the recorded list as well.
bool loopback_v4(const asio::ip::address& address) { return address.is_v4() && address.is_loopback(); }

class OneClickTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::path script = dir_ / "https_server.py";
        test::write_file(script, kServer);
        // The script is started by its path, so it needs the execute permission for its first line
        // to take effect.
        fs::permissions(script, fs::perms::owner_all);
        // The server opens routes.json on every request, so the file has to exist even when it is
        // empty; an empty object makes every path a 404.
        set_routes(nlohmann::json::object());
        const auto& ca = test::test_ca();
        // The arguments follow the order the script unpacks: folder, certificate chain, key.
        server_.emplace(std::vector<std::string>{script.string(), dir_.path().string(), ca.server_chain.string(),
                                                 ca.server_key.string()},
                        dir_ / "server.log");
        // The server binds port 0 and prints the port it was given on its READY line, so url() is
        // of use only after this.
        port_ = server_->ready_port("port");
    }

    void set_routes(const nlohmann::json& routes) { test::write_file(dir_ / "routes.json", routes.dump()); }

    std::string url(const std::string& host, const std::string& path) const {
        return "https://" + host + ":" + std::to_string(port_) + path;
    }

    // A missing log gives an empty list, which is how tests see that nothing was sent. The server
    // writes its entry before it answers, so once a post has its answer the entry is there.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(dir_ / "requests.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    Result<void> post(const std::string& start, Vetting vetting) {
        return runtime::block_on(post_one_click(start, std::move(vetting)));
    }

    // Admits IPv4 loopback besides what the product admits.
    static Vetting loopback() {
        Vetting vetting;
        // IPv6 loopback stays refused, and the redirect to ::1 in AnswersThatFail relies on that.
        vetting.admit = [](const asio::ip::address& a) { return loopback_v4(a) || http::is_public(a); };
        return vetting;
    }

    // server_ is optional because its script must be written to dir_ before the process can start.
    // Being declared after dir_, it is destroyed before the folder it works in.
    test::UseTestCa ca_;
    test::TempDir dir_;
    std::optional<test::PeerProcess> server_;
    uint16_t port_ = 0;
};

TEST_F(OneClickTest, ThreeRedirectsThenSuccess) {
    // Another host, a relative Location and back to the first host.
    set_routes({{"/a", {{"status", 302}, {"location", url("localhost", "/b")}}},
                {"/b", {{"status", 301}, {"location", "/c?x=1"}}},
                {"/c?x=1", {{"status", 307}, {"location", url("127.0.0.1", "/d")}}},
                {"/d", {{"status", 200}}}});
    auto result = post(url("127.0.0.1", "/a"), loopback());
    ASSERT_TRUE(result.ok()) << result.error().full() << "\n" << server_->log();

    auto seen = requests();
    // The first request plus three followed redirects.
    ASSERT_EQ(seen.size(), 4u);
    const char* paths[] = {"/a", "/b", "/c?x=1", "/d"};
    for (size_t i = 0; i < seen.size(); ++i) {
        // The method and body must survive 301 and 302 too, where many HTTP clients switch to a
        // GET without a body.
        EXPECT_EQ(seen[i]["method"], "POST");
        EXPECT_EQ(seen[i]["path"], paths[i]);
        EXPECT_EQ(seen[i]["type"], "application/x-www-form-urlencoded");
        EXPECT_EQ(seen[i]["body"], "List-Unsubscribe=One-Click");
    }
    // TLS and the Host header keep the host name while the address is pinned.
    EXPECT_EQ(seen[1]["host"], "localhost:" + std::to_string(port_));
}

TEST_F(OneClickTest, FourthRedirectFails) {
    set_routes({{"/1", {{"status", 302}, {"location", "/2"}}},
                {"/2", {{"status", 302}, {"location", "/3"}}},
                {"/3", {{"status", 302}, {"location", "/4"}}},
                {"/4", {{"status", 302}, {"location", "/5"}}},
                {"/5", {{"status", 200}}}});
    auto result = post(url("127.0.0.1", "/1"), loopback());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().full(), "the unsubscribe server redirected too many times");
    // /1, /2 and /3 use up the three redirects allowed. The answer of /4 is the fourth, so /5 is
    // never asked although it would succeed.
    EXPECT_EQ(requests().size(), 4u);
}

// One answer of the server and the failure it must lead to. The expected text is compared as a
// prefix, and requests counts what reached the server, the first post included.
struct FailureCase {
    const char* what;
    nlohmann::json route;  // the answer to /start
    std::string expected;
    size_t requests;
};

TEST_F(OneClickTest, AnswersThatFail) {
    const FailureCase cases[] = {
        {"redirect to http", {{"status", 302}, {"location", "http://127.0.0.1:1/x"}},
         "the unsubscribe URL is not https", 1},
        {"redirect without Location", {{"status", 303}}, "the unsubscribe server redirected without a location", 1},
        {"Location that does not parse", {{"status", 302}, {"location", "https://[bad/"}},
         "bad unsubscribe redirect target: ", 1},
        {"not found", {{"status", 404}}, "The list's server answered 404 Not Found to the unsubscribe request", 1},
        {"server error", {{"status", 500}}, "The list's server answered 500 Internal Server Error to the unsubscribe request", 1},
        // The redirect's new host is vetted before anything is sent to it.
        {"redirect to a refused address", {{"status", 302}, {"location", "https://[::1]:1/x"}},
         "::1 resolves only to non-public addresses", 1},
    };
    for (const auto& c : cases) {
        // The server only appends to its log, so without this the count would include the earlier
        // cases. It reopens the file for each request and simply creates it again.
        fs::remove(dir_ / "requests.jsonl");
        set_routes({{"/start", c.route}});
        auto result = post(url("127.0.0.1", "/start"), loopback());
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_THAT(result.error().full(), StartsWith(c.expected)) << c.what;
        EXPECT_EQ(requests().size(), c.requests) << c.what;
    }
}

// 204 counts as success just as 200 does.
TEST_F(OneClickTest, NoContentIsSuccess) {
    set_routes({{"/start", {{"status", 204}}}});
    auto result = post(url("127.0.0.1", "/start"), loopback());
    EXPECT_TRUE(result.ok()) << result.error().full();
}

TEST_F(OneClickTest, RequestTimeLimit) {
    set_routes({{"/slow", {{"status", 200}, {"sleep", 5}}}});
    Vetting vetting = loopback();
    // The server holds its answer for 5 s, so a limit of 300 ms is certain to run out first.
    vetting.request_limit = std::chrono::milliseconds(300);
    auto result = post(url("127.0.0.1", "/slow"), vetting);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().full(), StartsWith("The unsubscribe request failed: "));
}

// The empty braces give a default Vetting, without the loopback exception. A host name and a
// literal address must both be refused, and the empty log shows that no request got through to the
// server.
TEST_F(OneClickTest, ProductVettingRefusesLoopback) {
    set_routes({{"/start", {{"status", 200}}}});
    auto named = post(url("localhost", "/start"), {});
    ASSERT_FALSE(named.ok());
    EXPECT_EQ(named.error().full(), "localhost resolves only to non-public addresses");
    auto literal = post(url("127.0.0.1", "/start"), {});
    ASSERT_FALSE(literal.ok());
    EXPECT_EQ(literal.error().full(), "127.0.0.1 resolves only to non-public addresses");
    EXPECT_TRUE(requests().empty());
}

// Loopback is admitted here, so the refusals come from the URL itself and not from the address.
// The upper-case scheme must be recognised as http too.
TEST_F(OneClickTest, UnusableAddresses) {
    const std::pair<std::string, std::string> cases[] = {
        {"not a url", "unusable unsubscribe URL: "},
        {"http://127.0.0.1/x", "the unsubscribe URL is not https"},
        {"HTTP://127.0.0.1/x", "the unsubscribe URL is not https"},
    };
    for (const auto& [start, expected] : cases) {
        auto result = post(start, loopback());
        ASSERT_FALSE(result.ok()) << start;
        EXPECT_THAT(result.error().full(), StartsWith(expected)) << start;
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(OneClickTest, UnsubscribingRecordsTheList) {
    set_routes({{"/leave", {{"status", 200}}}});
    test::TempDir home;
    test::AppTwin twin(home);
    // The List-Unsubscribe-Post header marks the https link as one-click. The List-Id has a phrase
    // before the brackets, and the whole value becomes the key of the record, as the lookup below
    // shows.
    const std::string raw = "From: news@lists.test\r\nList-Id: Weekly <weekly.lists.test>\r\n"
                            "List-Unsubscribe: <" + url("127.0.0.1", "/leave") + ">\r\n"
                            "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n\r\nNews\r\n";
    // No account "acc" was ever saved in this twin: unlike unsubscribing by mail, the POST needs
    // no account settings.
    auto outcome = runtime::block_on(unsubscribe_message(twin.state->storage, "acc:INBOX:1", raw, loopback()));
    ASSERT_TRUE(outcome.ok()) << outcome.error().full();
    EXPECT_EQ(*outcome, (UnsubscribeOutcome{"sent", std::nullopt}));
    EXPECT_EQ(requests().size(), 1u);
    auto lists = storage::config::ConfigManager::open(twin.folders.config).value().config.unsubscribed_lists;
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_THAT(lists.at("Weekly <weekly.lists.test>"), ::testing::EndsWith("+00:00"));

    // A failed POST records nothing.
    set_routes({{"/leave", {{"status", 410}}}});
    // A second twin starts with no recorded lists; the first already holds this one, so it could
    // not show that the failure added nothing.
    test::TempDir other_home;
    test::AppTwin other(other_home);
    auto failed = runtime::block_on(unsubscribe_message(other.state->storage, "acc:INBOX:1", raw, loopback()));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().full(), "The list's server answered 410 Gone to the unsubscribe request");
    EXPECT_TRUE(other.state->storage.config.lock().value()->config.unsubscribed_lists.empty());
}

}  // namespace
}  // namespace lw::messages::unsubscribe
