// The SMTP client every sent message leaves through: connects in one of
// three security modes, introduces itself with EHLO (HELO when EHLO is
// refused), upgrades with STARTTLS when asked, authenticates with AUTH PLAIN
// or XOAUTH2, hands over messages and ends with QUIT.
#pragma once

#include "base/error.hpp"
#include "email/line_stream.hpp"
#include "email/security.hpp"
#include "email/tls.hpp"
#include "runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::email::smtp {

// A server reply: its code and every line exactly as received, line ends included.
struct Reply {
    uint16_t code = 0;
    std::string text;
};

// Gathers the lines of one reply. Feed each line (up to and including its
// LF, or empty when the server closed the connection) until `add` says the
// reply is complete, then `finish` gives it.
class ReplyAssembler {
public:
    // true when the line was the reply's last. Errors: "stream did not
    // contain valid UTF-8", "Invalid SMTP response" (a line shorter than
    // four bytes, so also the end of the stream).
    Result<bool> add(std::string_view line);
    // Error: "invalid digit found in string" when the code is not three digits.
    Result<Reply> finish() &&;
    size_t size() const { return text_.size(); }

private:
    std::string text_;
};

// The bytes written after DATA, before the final ".\r\n": every line ends
// in CR LF (a bare LF or a bare CR ends a line too), lines that begin with
// "." get another in front, and a final line end is not doubled.
std::string wire_body(std::string_view message);

// The message as the server receives it once the dots are taken off again:
// every line ending in CR LF, the last one too. Sending these bytes sends
// them unchanged, so a copy filed elsewhere is the very message sent.
std::string as_received(std::string_view message);

// Refuses a sender or recipient that could break the command line:
// "Sender address contains a control character" and
// "Recipient address contains a control character: {}" with the quoted,
// escaped recipient; "... contains a space, a comma or an angle bracket"
// likewise for the characters that would end the address early.
Result<void> check_addresses(std::string_view sender, const std::vector<std::string>& recipients);

// `text` in double quotes with control characters, quotes and backslashes escaped.
std::string quote_escaped(std::string_view text);

// One SMTP conversation over a plain or TLS connection. Used by one task at
// a time; dropping it closes the connection without QUIT. A caller drops a
// session whose `send` failed.
class SmtpSession {
public:
    SmtpSession(LineStream stream, Limits limits) : stream_(std::move(stream)), limits_(limits) {}

    bool is_tls() const { return stream_.is_tls(); }

    // One mail transaction: MAIL FROM, RCPT TO for each recipient in order,
    // DATA, the message. `message` is a complete RFC 5322 message and must
    // stay alive until the call ends.
    runtime::Task<Result<void>> send(std::string sender, std::vector<std::string> recipients, const std::string& message);
    // QUIT, whatever the reply's code, then closes the connection.
    runtime::Task<Result<void>> quit();

    // The steps the connect operations are built from.
    runtime::Task<Result<std::string>> read_greeting();
    // Reads the greeting, then `ehlo(name)`.
    runtime::Task<Result<void>> greet(std::string name);
    runtime::Task<Result<void>> ehlo(std::string name);
    // STARTTLS and the TLS handshake for `host`, on a plain session.
    runtime::Task<Result<void>> upgrade(std::string host);
    runtime::Task<Result<void>> auth_plain(std::string login, std::string password);
    runtime::Task<Result<void>> auth_xoauth2(std::string login, std::string token);
    // Writes `command` and CR LF, then reads the reply.
    runtime::Task<Result<Reply>> send_command(std::string_view command);
    runtime::Task<Result<Reply>> read_response() { return read_response_within(limits_.reply); }

private:
    runtime::Task<Result<Reply>> read_response_within(Clock::duration limit);

    LineStream stream_;
    Limits limits_;
};

// Where to connect, built for each connection from the account's outgoing
// server. `host` is connected to, checked by TLS and named in EHLO and HELO.
struct SmtpClient {
    std::string host;
    uint16_t port = 465;
    SecurityMode security = SecurityMode::Tls;
    Limits limits;

    // An authenticated session (AUTH PLAIN). The client is copied into the call.
    runtime::Task<Result<SmtpSession>> connect_password(std::string login, std::string password) const;
    // As connect_password with AUTH XOAUTH2; on a plain connection fails with
    // "OAuth2 needs an encrypted connection; set this account to SSL/TLS or STARTTLS".
    runtime::Task<Result<SmtpSession>> connect_oauth2(std::string login, std::string token) const;
    // The server was reached and, where asked, TLS set up; no sign-in.
    runtime::Task<Result<void>> test_connection() const;
};

}  // namespace lw::email::smtp
