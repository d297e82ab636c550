/*
 * Opens IMAP connections from an account's settings and signs in by password or OAuth2, or only
 * tests that the server can be reached. The limits come from options(), and a successful sign-in
 * hands the connection over in an ImapSession. The password path asks for capabilities before
 * LOGIN if none are known and words a failed LOGIN through explain_login_failure; the OAuth2 path
 * refuses to run unencrypted and adds context to the client's own error.
 */
#include "email/imap/login.hpp"

#include "email/sasl.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <array>

namespace lw::email::imap {
namespace {

// `phrases` must be lower case, as they are sought in lower-cased text; an empty one marks an
// unused slot.
struct Advice {
    std::array<std::string_view, 2> phrases;
    std::string_view text;
};

constexpr std::string_view kCredentials = sasl::kRefusedCredentials;

// Order matters: the first entry with a phrase in the text wins, so a reply with both "invalid
// credentials" and "too many" gets the credentials advice.
constexpr std::array<Advice, 5> kAdvice{{
    {{"application-specific password", ""},
     "This account is set to sign in with a password, and Google no longer accepts one. Either create an app "
     "password for it in your Google account and use that, or set the account to OAuth2 — which needs Larkwhistle "
     "to be registered with Google first; see docs/OAUTH_SETUP.md."},
    {{"invalid credentials", "authenticationfailed"}, kCredentials},
    {{"account is disabled", "account disabled"}, "The provider has disabled this account."},
    {{"too many", "rate"}, "The server is refusing new connections from here for the moment. It usually clears on its own."},
    {{"imap access is disabled", "imap is disabled"}, "IMAP is switched off for this account in the provider's own settings."},
}};

// A greeting may name no capabilities; LOGINDISABLED must be seen before LOGIN.
runtime::Task<Result<void>> know_capabilities(Client& client) {
    if (!client.capabilities().empty()) co_return Result<void>();
    auto asked = co_await client.capability();
    // A failed CAPABILITY is let through while the connection holds, and the login goes ahead;
    // only a broken connection ends the attempt.
    if (!asked.ok() && client.broken()) co_return std::move(asked).error();
    co_return Result<void>();
}

}  // namespace

Error explain_login_failure(std::string_view text, bool refused_credentials) {
    const std::string lower = utf8::to_lower(text);
    for (const Advice& advice : kAdvice) {
        for (std::string_view phrase : advice.phrases) {
            // Any string contains the empty one, so without the first test an unused slot would
            // match every text.
            if (!phrase.empty() && lower.find(phrase) != std::string::npos)
                return Error::format("{} (the server said: {})", advice.text, text);
        }
    }
    // Reached only when no phrase matched: the server's own words come before the bare fact of a
    // refusal.
    if (refused_credentials) return Error::format("{} (the server said: {})", kCredentials, text);
    return Error::format("IMAP login failed: {}", text);
}

Options ImapClient::options() const {
    Options options;
    options.host = host;
    options.port = port;
    options.security = security;
    // One limit covers both phases here, so the longer is taken: connect 10 and handshake 20 give
    // 20.
    options.connect_timeout = std::max(timeouts.connect, timeouts.handshake);
    options.response_timeout = timeouts.reply;
    options.command_deadline = timeouts.whole_answer;
    options.answer_slack = timeouts.answer_slack;
    options.answer_floor = timeouts.answer_floor;
    return options;
}

runtime::Task<Result<ImapSession>> ImapClient::connect_password(std::string user, std::string password) const {
    LW_CO_TRY(Client client, co_await Client::connect(options()));
    // A server may greet a connection as already signed in (PREAUTH); LOGIN is then skipped.
    if (!client.authenticated()) {
        LW_CO_TRY_VOID(co_await know_capabilities(client));
        auto login = co_await client.login(std::move(user), std::move(password));
        if (!login.ok()) {
            // Any NO to LOGIN is refused credentials; most servers give no code.
            const auto& done = client.last_completion();
            // The message is compared word for word, so it must stay equal to the client's, or a
            // NO would no longer count as refused credentials.
            const bool refused = !client.broken() && done && done->status == Status::No &&
                                 login.error().message() == "IMAP LOGIN refused";
            std::string text = refused ? describe(done->code, done->text) : login.error().full();
            co_return explain_login_failure(text, refused);
        }
    }
    co_return ImapSession(std::move(client));
}

runtime::Task<Result<ImapSession>> ImapClient::connect_oauth2(std::string user, std::string token) const {
    if (security == SecurityMode::None) {
        // The connection is opened first, as for every other attempt.
        auto socket = co_await connect_tcp(host, port, options().connect_timeout);
        // The same error follows whether or not the socket opened, and the token is not sent.
        if (socket.ok()) socket->close();
        co_return Error("OAuth2 needs an encrypted connection; set this account to SSL/TLS or STARTTLS");
    }
    auto client = co_await Client::connect(options());
    if (!client.ok()) co_return std::move(client).error().context("IMAP OAuth2 auth failed");
    if (!client->authenticated()) {
        auto signed_in = co_await client->authenticate_xoauth2(std::move(user), std::move(token));
        if (!signed_in.ok()) co_return std::move(signed_in).error().context("IMAP OAuth2 auth failed");
    }
    co_return ImapSession(std::move(*client));
}

runtime::Task<Result<void>> ImapClient::test_connection() const {
    switch (security) {
    case SecurityMode::None: {
        LW_CO_TRY(auto socket, co_await connect_tcp(host, port, options().connect_timeout));
        socket.close();
        break;
    }
    case SecurityMode::Tls: {
        LW_CO_TRY(auto stream, co_await Stream::connect(host, port, true, options().connect_timeout));
        stream.close();
        break;
    }
    // STARTTLS is negotiated inside the IMAP dialogue, so this mode needs a whole Client where the
    // others need just a socket or a stream. None of the three signs in.
    case SecurityMode::StartTls: {
        LW_CO_TRY(auto client, co_await Client::connect(options()));
        client.close();
        break;
    }
    }
    co_return Result<void>();
}

}  // namespace lw::email::imap
