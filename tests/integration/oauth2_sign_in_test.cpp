// Signing in with OAuth2 on loopback: the listener the browser comes back
// to, then the whole sign-in against a real OAuth2 server (oauth2-mock-server
// from npm, tests/peers/oauth2_provider.mjs) with the tokens in the keyring
// and used for an XOAUTH2 login to Dovecot.
#include "auth/callback.hpp"
#include "auth/mod.hpp"
#include "auth/sign_in.hpp"
#include "email/session.hpp"
#include "http/client.hpp"
#include "storage/config/manager.hpp"

#include "app_twin.hpp"
#include "json_lines.hpp"
#include "keyring_peer.hpp"
#include "log_recorder.hpp"
#include "peers.hpp"
#include "temp_dir.hpp"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <thread>

namespace lw::auth::oauth2 {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Binding to port 0 lets the system choose. The acceptor closes on return, which frees the number
// for the listener the caller starts with it.
uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

// Sends `request` to host:port (waiting up to `wait` for the listener to be
// there) and returns everything that comes back until the server closes.
std::string roundtrip(uint16_t port, const std::string& request, const char* host = "127.0.0.1",
                      std::chrono::seconds wait = 10s) {
    asio::io_context io;
    tcp::socket socket(io);
    const tcp::endpoint at(asio::ip::make_address(host), port);
    // The deadline is looked at only after an attempt, so a wait of 0s still makes one try.
    const auto until = std::chrono::steady_clock::now() + wait;
    asio::error_code ec;
    for (;;) {
        socket.connect(at, ec);
        if (!ec || std::chrono::steady_clock::now() > until) break;
        // A socket whose connect failed is closed before the next try; connect then opens it anew.
        socket.close();
        std::this_thread::sleep_for(20ms);
    }
    // Failures come back as text in parentheses, so a test can compare them like a reply and a
    // mismatch shows the cause.
    if (ec) return "(connect failed: " + ec.message() + ")";
    asio::write(socket, asio::buffer(request), ec);
    std::string reply;
    // Reads until the other side closes, which ends in eof even when all went well, so the code is
    // not looked at. An empty string means the connection was closed without an answer.
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply;
}

// A connection that sends nothing, once the listener is there (closed when it never came).
tcp::socket connect_when_listening(asio::io_context& io, uint16_t port) {
    tcp::socket socket(io);
    // Starts out as an error so that the loop condition lets the first attempt through.
    asio::error_code ec = asio::error::connection_refused;
    // Up to 500 attempts with 20 ms between them, about ten seconds.
    for (int i = 0; i < 500 && ec; ++i) {
        if (i > 0) std::this_thread::sleep_for(20ms);
        socket.close();
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    }
    // connect opens the socket even when it then fails, so only this close makes is_open() a true
    // answer for the caller.
    if (ec) socket.close();
    return socket;
}

// The target goes in exactly as given, so tests decide about escaping, missing parameters and
// length.
std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: t\r\n\r\n"; }

// The listener on a free port in the background.
struct Listener {
    // std::async starts the listener at once on another thread, so a client has to wait for the
    // port to open. The lambda reads port through this, so the object must stay where it was
    // built. The future's destructor waits for the listener to finish, up to its limit.
    explicit Listener(std::chrono::steady_clock::duration limit, std::string expected = "S")
        : port(free_port()),
          result(std::async(std::launch::async, [this, limit, expected] {
              return runtime::block_on(start_callback_server(port, limit, [expected](std::string_view state) {
                  return state == expected;
              }));
          })) {}
    // Must stay declared before result: members are initialised in this order, and the thread
    // started for result reads port.
    uint16_t port;
    std::future<Result<Callback>> result;
};

TEST(CallbackListener, TheRequestOfThePendingSignInEndsTheWait) {
    struct Case {
        std::string target;
        std::string page;  // what the browser gets back
        std::string code;  // on success
        std::string error;
    };
    // The second row shows that the state decides and not the path, and that "+" decodes to a
    // space. In the third an error outweighs a code sent along with it. The last ends the wait
    // too, but its browser gets no page.
    const Case cases[] = {
        {"/oauth/callback?code=a%2Fb&state=S", callback_response(true), "a/b", ""},
        {"/elsewhere?state=S&code=x+y", callback_response(true), "x y", ""},
        {"/oauth/callback?error=access_denied&error_description=No&code=c&state=S", callback_response(false), "",
         "OAuth2 provider returned an error: access_denied"},
        {"/oauth/callback?state=S", "", "", "No authorization code in OAuth2 callback"},
    };
    for (const Case& c : cases) {
        // The limit is far longer than a request takes, so an answer here comes from the request
        // and not from the time running out.
        Listener listener(20s);
        EXPECT_EQ(roundtrip(listener.port, get(c.target)), c.page) << c.target;
        auto got = listener.result.get();
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << c.target << ": " << got.error().full();
            EXPECT_EQ(got->code, c.code);
            EXPECT_EQ(got->state, "S");
        } else {
            ASSERT_FALSE(got.ok()) << c.target;
            // Compared in full, so the error must carry the provider's code and leave out the
            // error_description sent with it.
            EXPECT_EQ(got.error().full(), c.error);
        }
    }
}

TEST(CallbackListener, OtherRequestsAreRefusedUntilTheTimeLimit) {
    const std::string refused = unknown_request_response();
    struct Case {
        std::vector<std::string> targets;
        std::string error;
    };
    // The refused request decides which error is reported at the limit. Requests that are no
    // callback leave the plain timeout, a foreign state gives the mismatch, and "s" is foreign
    // because case counts. The 9000-character state is refused as well, yet ends as a timeout and
    // not as a mismatch.
    const Case cases[] = {
        {{}, "Timed out waiting for OAuth2 authorization"},
        {{"/favicon.ico"}, "Timed out waiting for OAuth2 authorization"},
        {{"/oauth/callback?code=c&state=T"}, "OAuth2 state mismatch \u2014 possible CSRF; aborting"},
        {{"/oauth/callback?code=c"}, "No state in OAuth2 callback"},
        {{"/oauth/callback?error=access_denied"}, "No state in OAuth2 callback"},
        {{"/oauth/callback?code=c", "/oauth/callback?state=s"}, "OAuth2 state mismatch \u2014 possible CSRF; aborting"},
        {{"/oauth/callback?code=c&state=" + std::string(9000, 'S')}, "Timed out waiting for OAuth2 authorization"},
    };
    for (const Case& c : cases) {
        // Taken before the listener starts, so the time measured at the end cannot come out
        // shorter than the listener's own wait.
        const auto started = std::chrono::steady_clock::now();
        Listener listener(1500ms);
        for (const std::string& target : c.targets) EXPECT_EQ(roundtrip(listener.port, get(target)), refused) << target;
        auto got = listener.result.get();
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().full(), c.error);
        // Shows that a refusal did not end the wait early: a wrong request must not be able to
        // cancel a pending sign-in.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
    }
}

TEST(CallbackListener, KeepsWaitingPastSilentAndForeignConnections) {
    Listener listener(20s);
    asio::io_context io;
    // Stays open and silent through the requests below, so the listener has to serve others while
    // this one is unfinished.
    tcp::socket silent = connect_when_listening(io, listener.port);
    ASSERT_TRUE(silent.is_open());
    // Not HTTP, but it ends in a blank line like a request head, and it gets the same refusal page
    // as a wrong callback.
    EXPECT_EQ(roundtrip(listener.port, "\xff\xfe junk\r\n\r\n"), unknown_request_response());
    EXPECT_EQ(roundtrip(listener.port, get("/oauth/callback?code=c&state=T")), unknown_request_response());
    EXPECT_EQ(roundtrip(listener.port, get("/oauth/callback?code=right&state=S")), callback_response(true));
    auto got = listener.result.get();
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(got->code, "right");
    // The silent connection was closed with the listener.
    std::string rest;
    asio::error_code ec;
    // Blocks until the other side closes. An eof means an orderly close, where a reset would give
    // another code.
    asio::read(silent, asio::dynamic_buffer(rest), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

TEST(CallbackListener, BindsTheLoopbackAddressOnlyAndOnePortOnce) {
    Listener listener(20s);
    asio::io_context io;
    // The connection proves the first listener holds the port before the second tries it. The
    // temporary socket closes again at the end of the statement.
    ASSERT_TRUE(connect_when_listening(io, listener.port).is_open());
    // A second listener on the same port fails at once with the system's text.
    auto second = runtime::block_on(start_callback_server(listener.port, 20s, [](std::string_view) { return true; }));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().full(), "Address already in use");
    // Another loopback address of this machine: nothing listens there.
    EXPECT_EQ(roundtrip(listener.port, get("/oauth/callback?code=c&state=S"), "127.0.0.2", 0s),
              "(connect failed: Connection refused)");
    // The failed second listener must not have disturbed the first, which still takes its callback
    // and ends normally.
    EXPECT_EQ(roundtrip(listener.port, get("/oauth/callback?code=c&state=S")), callback_response(true));
    EXPECT_TRUE(listener.result.get().ok());
}

// ---------------------------------------------------------------- whole sign-in

struct ProviderOptions {
    // The two switches become command line flags of the provider script, so they are fixed for the
    // life of one peer.
    bool deny = false;              // the user refuses consent
    bool no_refresh_token = false;  // token answers carry none
};

// oauth2-mock-server on 127.0.0.1 over HTTPS with the test CA.
class ProviderPeer {
public:
    explicit ProviderPeer(ProviderOptions options = {}) : process_(arguments(dir_, options), dir_.path() / "provider.log") {}
    // The port is the one the peer reports about itself, so it is known only once the process is
    // up.
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + process_.ready("port") + path; }
    // Reads the file anew on each call, so the list grows during a test. The sign-in tests find
    // only token requests in it: after one authorization and one exchange it holds a single entry.
    std::vector<nlohmann::json> requests() const { return test::read_json_lines(dir_.path() / "requests.log"); }

private:
    // The provider is told to issue the token Dovecot's test user has. That is why a token from
    // the sign-in can be used for a real IMAP login.
    static std::vector<std::string> arguments(const test::TempDir& dir, ProviderOptions options) {
        std::vector<std::string> argv = {std::string(LW_SOURCE_DIR) + "/tests/peers/oauth2_provider.mjs",
                                         "--dir", dir.path().string(), "--tls-dir", test::test_ca().dir.string(),
                                         "--access-token", test::DovecotPeer::token()};
        if (options.deny) argv.push_back("--deny");
        if (options.no_refresh_token) argv.push_back("--no-refresh-token");
        return argv;
    }
    // Must stay declared before process_, whose arguments and log path are made from this
    // directory.
    test::TempDir dir_;
    test::PeerProcess process_;
};

// What the desktop keyring holds, past the process's cache.
std::string in_keyring(const std::string& key) {
    // An error and a missing entry both read as "(nothing)", so tests can compare with one plain
    // string.
    auto got = secret_service_backend()->get(key);
    if (!got.ok() || !*got) return "(nothing)";
    return (*got)->str();
}

// The user's browser: follows the authorization URL to the provider and
// returns where the provider sends it back (the Location of its redirect).
std::string authorize(const std::string& auth_url) {
    // The client hands back the redirect itself instead of following it, so the caller can alter
    // the address before delivering it. Any failure becomes a text in parentheses, which then
    // shows up in the failing assertion.
    http::ClientOptions options;
    options.total_limit = 20s;
    auto client = http::Client::build(options);
    if (!client.ok()) return "(no client: " + client.error().full() + ")";
    http::Request request;
    request.url = auth_url;
    auto response = client->perform(request);
    if (!response.ok()) return "(request failed: " + response.error().full() + ")";
    return response->header("Location").value_or("(no redirect: " + response->status_text() + ")");
}

// The path and query of an http://host:port/... address.
std::string target_of(const std::string& url) {
    const size_t slash = url.find('/', url.find("//") + 2);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

class OAuth2SignIn : public ::testing::Test {
protected:
    void SetUp() override {
        // Called for its effect: the shared keyring has to be up before a test stores a secret.
        test::KeyringPeer::shared();
        storage::config::AccountConfig account;
        account.id = account_id;
        account.name = "Sign-in test";
        account.email = "tokenuser@example.com";
        account.incoming = {"localhost", dovecot.imaps_port(), "tls", "oauth2", test::DovecotPeer::token_user()};
        auto& storage = twin.state->storage;
        // The account is saved without an OAuth2 provider, so a provider found later can only have
        // been recorded by a sign-in.
        auto saved = storage.config.lock().value()->save_account(storage.account_dir(account_id), account);
        ASSERT_TRUE(saved.ok()) << saved.error().full();
    }
    // Results are ignored because a test may have stored neither secret. The cleanup keeps one
    // test's tokens from being found by the next.
    void TearDown() override {
        (void)remove_secret(account_id);
        (void)remove_secret(account_id + "_oauth2_refresh");
    }

    // A manager whose "google" is the peer, with the redirect to `port`.
    std::shared_ptr<OAuth2Manager> manager_for(const ProviderPeer& provider) const {
        // The URL and port are captured by value because the manager keeps this function and may
        // call it after manager_for has returned. The built-in definition is the starting point,
        // the settings path does not exist so no file on the machine can change it, and an unknown
        // name passes through empty.
        return std::make_shared<OAuth2Manager>([provider_url = provider.url(""), port = port](std::string_view name) {
            auto p = OAuth2Provider::from_name(name, "/nonexistent/oauth.toml");
            if (!p) return p;
            p->client_id = "larkwhistle-test";
            p->authorization_url = provider_url + "/authorize";
            p->token_url = provider_url + "/token";
            p->redirect_url = "http://localhost:" + std::to_string(port) + "/oauth/callback";
            return p;
        });
    }

    // Runs on its own thread because complete_sign_in waits for the browser, which the test plays
    // itself. The manager is captured by reference and must outlive the future. In the tests the
    // future is declared later, so it is destroyed, and waited for, first.
    std::future<Result<SignInOutcome>> complete(OAuth2Manager& manager, const std::string& state,
                                                std::chrono::steady_clock::duration limit = 30s) {
        return std::async(std::launch::async, [this, &manager, state, limit] {
            return runtime::block_on(
                complete_sign_in(manager, twin.state->storage, "google", account_id, state, {port, limit}));
        });
    }

    // Loads the account from its directory again, so it shows what was saved and not what an
    // object in memory holds.
    std::optional<std::string> recorded_provider() const {
        return storage::config::ConfigManager::load_account(twin.state->storage.account_dir(account_id))
            .value()
            .oauth2_provider;
    }

    // The process id keeps the keyring entries of test runs going on at the same time apart.
    const std::string account_id = "oauth-sign-in-" + std::to_string(::getpid());
    test::TempDir home;
    test::AppTwin twin{home};
    test::DovecotPeer dovecot;
    test::UseTestCa ca;
    // Chosen once per test because two places must agree on it: the redirect address registered in
    // manager_for and the listener opened by complete.
    const uint16_t port = free_port();
};

TEST_F(OAuth2SignIn, TokensAreStoredWorkForImapAndAreRefreshedOnce) {
    // Recorded at trace level so that the search for secrets at the end covers the most detailed
    // lines too.
    test::LogRecorder log("trace");
    ProviderPeer provider;
    auto manager = manager_for(provider);
    auto begun = initiate_sign_in(*manager, "google", {account_id, ""});
    ASSERT_TRUE(begun.ok()) << begun.error().full();
    // The listener is set going before the browser visits the provider; roundtrip waits for the
    // port, so the exact moment does not matter.
    auto outcome = complete(*manager, begun->state);

    const std::string back = authorize(begun->auth_url);
    ASSERT_TRUE(back.starts_with("http://localhost:" + std::to_string(port) + "/oauth/callback?code=")) << back;
    EXPECT_EQ(roundtrip(port, get(target_of(back))), callback_response(true));
    auto done = outcome.get();
    // Two layers are checked: the Result says whether the sign-in could be attempted, and success
    // inside it says how it ended.
    ASSERT_TRUE(done.ok()) << done.error().full();
    ASSERT_TRUE(done->success) << done->error.value_or("");
    // A completed sign-in uses up its state, so the same callback cannot finish it twice.
    EXPECT_FALSE(manager->has_flow(begun->state));

    // One authorization-code grant with this sign-in's verifier and redirect.
    auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["form"]["grant_type"], "authorization_code");
    EXPECT_EQ(requests[0]["form"]["redirect_uri"], "http://localhost:" + std::to_string(port) + "/oauth/callback");
    EXPECT_EQ(requests[0]["form"]["client_id"], "larkwhistle-test");
    // 43 characters is the shortest verifier PKCE allows, and the length of 32 bytes in base64url
    // without padding.
    EXPECT_EQ(requests[0]["form"]["code_verifier"].get<std::string>().size(), 43u);
    EXPECT_EQ(requests[0]["status"], 200);
    EXPECT_EQ(in_keyring(account_id), test::DovecotPeer::token());
    const std::string refresh = in_keyring(account_id + "_oauth2_refresh");
    EXPECT_NE(refresh, "(nothing)");
    EXPECT_EQ(recorded_provider(), "google");

    // The stored token signs in to Dovecot's token user.
    auto account = storage::config::ConfigManager::load_account(twin.state->storage.account_dir(account_id)).value();
    // The login goes through the manager, which could refresh the token. The request count after
    // it stays at one, so a token that works is used as it is.
    auto session = runtime::block_on(email::session::connect_imap(account, manager));
    ASSERT_TRUE(session.ok()) << session.error().full();
    EXPECT_EQ(provider.requests().size(), 1u);

    // Once the token has expired, the stored refresh token renews it, once.
    ASSERT_TRUE(write_secret(account_id, "expired-token").ok());
    // The keyring now holds a text Dovecot does not accept, so the login can succeed only if the
    // manager fetches a new token on the way.
    auto renewed = runtime::block_on(email::session::connect_imap(account, manager));
    ASSERT_TRUE(renewed.ok()) << renewed.error().full();
    // Read again, since the earlier list was a snapshot. Entry 0 is still the code exchange, and
    // entry 1 is the refresh.
    requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["form"]["grant_type"], "refresh_token");
    EXPECT_EQ(requests[1]["form"]["refresh_token"], refresh);
    EXPECT_EQ(in_keyring(account_id), test::DovecotPeer::token());

    // The sign-in is logged; its code, verifier and tokens never are.
    EXPECT_EQ(log.starting_with("Completed OAuth2 flow for account ").size(), 1u);
    // Code and verifier are taken from what the provider received, so the search uses the values
    // that were really sent.
    const std::string code = requests[0]["form"]["code"], verifier = requests[0]["form"]["code_verifier"];
    for (const std::string& line : log.messages())
        for (const std::string& secret : {code, verifier, refresh, test::DovecotPeer::token()})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(OAuth2SignIn, FailedSignInsStoreNothing) {
    struct Case {
        const char* name;
        bool deny;                                           // the user refuses consent
        std::function<std::string(std::string)> browser;     // the address the browser returns to, or ""
        std::chrono::milliseconds limit;
        std::string error;                                   // the outcome's, or its start
        std::string page;                                    // what the browser was shown
    };
    // Cuts everything from "&state=" on and puts a foreign state in its place.
    auto with_state = [](std::string back) {
        return back.substr(0, back.find("&state=")) + "&state=someone-elses";
    };
    // Replaces what stands between "code=" and the next "&": "?code=abc&state=S" becomes
    // "?code=forged&state=S". It relies on another parameter following the code.
    auto with_code = [](std::string back) {
        const size_t code = back.find("code=") + 5;
        return back.substr(0, code) + "forged" + back.substr(back.find('&', code));
    };
    // A wrong state is refused and waited past, so that case lasts its whole limit and gets a
    // short one. Denial and the forged code end the wait themselves and can have 30 seconds. The
    // forged code still shows the success page, because the browser is answered before the
    // exchange is tried.
    const Case cases[] = {
        {"wrong state", false, with_state, 2000ms, "OAuth2 state mismatch \u2014 possible CSRF; aborting",
         unknown_request_response()},
        {"denied consent", true, [](std::string back) { return back; }, 30000ms,
         "OAuth2 provider returned an error: access_denied", callback_response(false)},
        {"time limit", false, [](std::string) { return std::string(); }, 1500ms,
         "Timed out waiting for OAuth2 authorization", ""},
        {"refused exchange", false, with_code, 30000ms, "Token exchange failed: ", callback_response(true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so the comparison at the end shows that this very failure
        // left the earlier tokens alone.
        ASSERT_TRUE(write_secret(account_id, "old-access").ok());
        ASSERT_TRUE(store_refresh_token(account_id, "old-refresh").ok());
        ProviderPeer provider({.deny = c.deny});
        auto manager = manager_for(provider);
        auto begun = initiate_sign_in(*manager, "google", {account_id, ""});
        ASSERT_TRUE(begun.ok()) << begun.error().full();
        auto outcome = complete(*manager, begun->state, c.limit);

        const std::string back = c.browser(authorize(begun->auth_url));
        // An empty address stands for a browser that never comes back. The provider was still
        // asked, but the listener hears nothing.
        if (!back.empty()) {
            EXPECT_EQ(roundtrip(port, get(target_of(back))), c.page) << back;
        }
        auto done = outcome.get();
        ASSERT_TRUE(done.ok()) << done.error().full();
        EXPECT_FALSE(done->success);
        // Only the beginning is compared, because the exchange error goes on with details of its
        // own.
        EXPECT_TRUE(done->error.value_or("").starts_with(c.error)) << done->error.value_or("");
        EXPECT_EQ(in_keyring(account_id), "old-access");
        EXPECT_EQ(in_keyring(account_id + "_oauth2_refresh"), "old-refresh");
        EXPECT_EQ(recorded_provider(), std::nullopt);
    }
}

TEST_F(OAuth2SignIn, EitherOfTwoSignInsCompletesAndAnOlderRefreshTokenStaysWhenNoneCame) {
    ASSERT_TRUE(write_secret(account_id, "old-access").ok());
    ASSERT_TRUE(store_refresh_token(account_id, "old-refresh").ok());
    ProviderPeer provider({.no_refresh_token = true});
    auto manager = manager_for(provider);
    // Both are begun for the same account, so only their states tell them apart.
    auto first = initiate_sign_in(*manager, "google", {account_id, ""});
    auto second = initiate_sign_in(*manager, "google", {account_id, ""});
    ASSERT_TRUE(first.ok() && second.ok());
    auto outcome = complete(*manager, second->state);
    const std::string back = authorize(second->auth_url);
    EXPECT_EQ(roundtrip(port, get(target_of(back))), callback_response(true)) << back;
    auto done = outcome.get();
    ASSERT_TRUE(done.ok()) << done.error().full();
    EXPECT_TRUE(done->success) << done->error.value_or("");
    EXPECT_EQ(in_keyring(account_id), test::DovecotPeer::token());
    // The access token was replaced, but an answer without a refresh token must not erase the
    // stored one, or the account could not be renewed later.
    EXPECT_EQ(in_keyring(account_id + "_oauth2_refresh"), "old-refresh");
    EXPECT_EQ(recorded_provider(), "google");
    // The other sign-in is still pending.
    EXPECT_TRUE(manager->has_flow(first->state));
    // Completing one sign-in removes its own state and no other.
    EXPECT_FALSE(manager->has_flow(second->state));
}

TEST_F(OAuth2SignIn, TokensGoOnlyToTheConfiguredAccountTheSignInWasBegunFor) {
    ASSERT_TRUE(write_secret(account_id, "old-access").ok());
    ASSERT_TRUE(store_refresh_token(account_id, "old-refresh").ok());
    ProviderPeer provider;
    auto manager = manager_for(provider);
    // owner is whom the sign-in was begun for, and completed_for is the account that asks for its
    // tokens. rejected tells whether the refusal arrives as a failed Result or as an unsuccessful
    // outcome.
    struct Case {
        const char* name;
        SignInFor owner;
        std::string completed_for;
        std::string error;  // the rejection's, else the outcome's
        bool rejected;
    };
    // The first two rows name a configured account but a different owner, by id and by address. In
    // the third both agree, but no such account exists, which fails the call itself.
    const Case cases[] = {
        {"begun for another account", {"someone-else", ""}, account_id, "This sign-in was begun for another account", false},
        {"begun for another address", {std::nullopt, "other@example.com"}, account_id,
         "This sign-in was begun for another account", false},
        {"no account of that id", {"not-configured", ""}, "not-configured", "Unknown account: not-configured", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto begun = initiate_sign_in(*manager, "google", c.owner);
        ASSERT_TRUE(begun.ok()) << begun.error().full();
        // Called directly, without a second thread or a browser: the refusal must come before any
        // waiting. A check made only after listening would run into the 30 seconds and report the
        // timeout text.
        auto done = runtime::block_on(
            complete_sign_in(*manager, twin.state->storage, "google", c.completed_for, begun->state, {port, 30s}));
        if (c.rejected) {
            ASSERT_FALSE(done.ok());
            EXPECT_EQ(done.error().full(), c.error);
        } else {
            ASSERT_TRUE(done.ok()) << done.error().full();
            EXPECT_FALSE(done->success);
            EXPECT_EQ(done->error.value_or(""), c.error);
        }
        EXPECT_TRUE(manager->has_flow(begun->state)) << "refused before anything was exchanged";
    }
    // The provider saw no token request at all, so the refusals did not depend on its answer.
    EXPECT_TRUE(provider.requests().empty());
    EXPECT_EQ(in_keyring(account_id), "old-access");
    EXPECT_EQ(in_keyring(account_id + "_oauth2_refresh"), "old-refresh");
    EXPECT_EQ(in_keyring("not-configured"), "(nothing)");

    // Begun with the account's address alone, the sign-in completes for it.
    auto begun = initiate_sign_in(*manager, "google", {std::nullopt, " TokenUser@example.com"});
    ASSERT_TRUE(begun.ok());
    // Uses the same port as the refused attempts above, so none of them may have left a listener
    // behind.
    auto outcome = complete(*manager, begun->state);
    EXPECT_EQ(roundtrip(port, get(target_of(authorize(begun->auth_url)))), callback_response(true));
    auto done = outcome.get();
    ASSERT_TRUE(done.ok()) << done.error().full();
    EXPECT_TRUE(done->success) << done->error.value_or("");
    EXPECT_EQ(in_keyring(account_id), test::DovecotPeer::token());
}

}  // namespace
}  // namespace lw::auth::oauth2
