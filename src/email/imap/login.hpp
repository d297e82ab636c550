// Opening a signed-in IMAP connection: the transport (implicit TLS,
// STARTTLS or plain TCP), then LOGIN with a password or AUTHENTICATE
// XOAUTH2 with an access token. A refused LOGIN comes back as advice the
// user can act on.
#pragma once

#include "base/error.hpp"
#include "email/imap/session.hpp"
#include "email/line_stream.hpp"
#include "email/security.hpp"
#include "runtime.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace lw::email::imap {

// The connect step of one connection, built fresh each time.
struct ImapClient {
    std::string host;
    uint16_t port = 993;
    SecurityMode security = SecurityMode::Tls;
    // Connecting (and the TLS handshake) and each reply.
    email::Limits timeouts{};

    runtime::Task<Result<ImapSession>> connect_password(std::string user, std::string password) const;
    // Refuses a plain connection ("OAuth2 needs an encrypted connection; ...")
    // after opening it; a refusal is "IMAP OAuth2 auth failed: {}".
    runtime::Task<Result<ImapSession>> connect_oauth2(std::string user, std::string token) const;
    // Reaches the server without signing in: the TCP connection, and the TLS
    // handshake (from the first byte, or after the greeting and STARTTLS);
    // on a plain connection nothing is read or sent. Then closes it.
    runtime::Task<Result<void>> test_connection() const;

    Options options() const;
};

// The error for a refused sign-in: advice for the refusals people can act
// on, "{advice} (the server said: {text})"; otherwise "IMAP login failed: {text}".
// `refused_credentials` says the server answered LOGIN with NO, which is
// taken as a wrong user name or password when no phrase says otherwise.
Error explain_login_failure(std::string_view text, bool refused_credentials = false);

}  // namespace lw::email::imap
