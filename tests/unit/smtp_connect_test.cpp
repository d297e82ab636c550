// connect_smtp's choices before and around the SMTP client: the security
// text, the stored secret, and the single OAuth2 refresh.
#include "email/session.hpp"
#include "scripted_server.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace lw::email::session {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using Strings = std::vector<std::string>;

struct Store {
    std::optional<std::string> secret;
    std::optional<std::string> refreshed;  // none: the refresh fails
    // Shared, because sign_in copies the Store into its callback: the copy and the test's own
    // Store then count in the same place.
    std::shared_ptr<std::atomic<int>> refreshes = std::make_shared<std::atomic<int>>(0);
};

OutgoingSignIn sign_in(uint16_t port, std::string security, std::string auth, const Store& store) {
    OutgoingSignIn account;
    account.host = "127.0.0.1";
    account.port = port;
    account.security = std::move(security);
    account.auth = std::move(auth);
    account.login = "me";
    // The callbacks hold copies, since store is a reference and may be bound to a temporary, as in
    // the first test.
    account.read_secret = [secret = store.secret]() -> Task<Result<std::optional<std::string>>> { co_return secret; };
    account.refresh_access_token = [store]() -> Task<Result<std::string>> {
        // Counted before the outcome is decided, so a refresh that fails is counted as well.
        ++*store.refreshes;
        if (!store.refreshed) co_return Error("No OAuth2 refresh token stored; re-authorization required");
        co_return *store.refreshed;
    };
    account.limits.reply = 2s;
    return account;
}

TEST(SmtpConnect, PasswordOverPlainConnection) {
    // The server greets, reads the client's hello and answers it, then reads the sign-in and
    // accepts it with 235. The order matters, as each send answers the read before it.
    test::ScriptedServer server({test::send("220 hi\r\n"), test::read(), test::send("250 hi\r\n"), test::read(),
                                 test::send("235 ok\r\n")});
    auto got = runtime::block_on(connect_smtp(sign_in(server.port(), "none", "password", {.secret = "secret", .refreshed = {}})));
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_FALSE(got->is_tls());
}

TEST(SmtpConnect, RefusedBeforeSigningIn) {
    // Port 1: nothing listens, so an attempt to connect would fail differently.
    struct Case {
        const char* security;
        const char* auth;
        std::optional<std::string> secret;
        std::optional<std::string> refreshed;
        std::string error;
        // Zero shows that the refusal came before any attempt to connect, since with oauth2 even a
        // failed connection leads to a refresh.
        int refreshes;
    };
    const Case cases[] = {
        {"SSL", "password", "secret", {}, "Unknown security mode: SSL", 0},
        {"TLS", "password", "secret", {}, "Unknown security mode: TLS", 0},
        {"", "password", "secret", {}, "Unknown security mode: ", 0},
        {"tls", "password", {}, {}, "No password stored for account", 0},
        {"tls", "oauth2", {}, {}, "No OAuth2 access token stored for account", 0},
        // A failed attempt refreshes once; a failed refresh gives its own error.
        {"tls", "oauth2", "old", {}, "No OAuth2 refresh token stored; re-authorization required", 1},
        {"tls", "oauth2", "old", "new",
         "127.0.0.1 refused the connection on port 1: the server is not running, or the port is not its mail port; "
         "check the server name and port (Connection refused)",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.security) + " " + c.auth);
        // The counter is left to its default, so each case starts from zero.
        Store store{c.secret, c.refreshed};
        // In the last case the first attempt with "old" fails, the refresh yields "new", and the
        // second attempt is refused too. Its error is returned and the count stays at 1, so there
        // is no second refresh.
        auto got = runtime::block_on(connect_smtp(sign_in(1, c.security, c.auth, store)));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().full(), c.error);
        EXPECT_EQ(store.refreshes->load(), c.refreshes);
    }
}

}  // namespace
}  // namespace lw::email::session
