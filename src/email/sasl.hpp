// The SASL payloads the IMAP, SMTP and POP3 clients sign in with, as the
// Base64 text each protocol sends on one line.
#pragma once

#include <string>
#include <string_view>

namespace lw::email::sasl {

// What a person reads when a server refuses the user name and password,
// whichever protocol it speaks; the server's own words follow it.
inline constexpr std::string_view kRefusedCredentials =
    "The server did not accept this username and password. Where an account has two-factor authentication, the "
    "ordinary password is usually refused and an app password is what it wants.";

// PLAIN without an authorization identity: "\0{login}\0{password}".
std::string plain_payload(std::string_view login, std::string_view password);

// The initial response of XOAUTH2: "user={user}\x01auth=Bearer {token}\x01\x01".
std::string xoauth2_payload(std::string_view user, std::string_view token);

// The printable text of a Base64 server challenge (the error report an
// XOAUTH2 server sends before refusing), for an error message: control and
// non-ASCII bytes become "?", at most 200 characters; empty when the
// challenge is not Base64.
std::string challenge_text(std::string_view challenge);

}  // namespace lw::email::sasl
