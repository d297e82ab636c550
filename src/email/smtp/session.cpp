/*
 * Speaks the client side of SMTP over a LineStream, one command and one reply at a time.
 * open_session connects, secures, greets and logs in, and hands back a session ready for send and
 * quit; probe stops before the login. Replies run through read_response_within, which feeds lines
 * to a ReplyAssembler until one is marked as the last. Each step checks the reply code it needs
 * and turns another into an error quoting the server. Outgoing text is guarded at two points:
 * addresses are checked before they enter a command, and the body is rewritten line by line before
 * it follows DATA.
 */
#include "email/smtp/session.hpp"

#include "email/redact.hpp"
#include "email/sasl.hpp"
#include "email/smtp/headers.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

namespace lw::email::smtp {
namespace {

using runtime::Task;

enum class Auth { Plain, XOAuth2 };

// Takes an unsigned char so that UTF-8 bytes from 0x80 up count as ordinary characters, not as
// negative values below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A reply as an error quotes it: without the line end of its last line,
// which would end up in the outbox's stored error and on the screen.
std::string_view said(std::string_view reply) {
    while (reply.ends_with('\n') || reply.ends_with('\r')) reply.remove_suffix(1);
    return reply;
}

// Every line break (CR LF, a bare LF or a bare CR) becomes CR LF, so no
// body can end the DATA early with "<CR>.<CR><LF>" or the like; `stuff`
// doubles a leading dot, as DATA needs.
void append_wire_body(std::string& out, std::string_view message, bool stuff = true) {
    // Takes off one final line end, because the loop ends its last line with CR LF too. Without
    // this "a\r\n" would gain an empty line.
    if (message.ends_with("\r\n")) message.remove_suffix(2);
    else if (message.ends_with('\n') || message.ends_with('\r')) message.remove_suffix(1);
    // With stuffing, "a\r\r\n.b" becomes "a", an empty line and "..b", each ended by CR LF: the
    // lone "\r" counts as a break of its own. An empty message gives a single empty line.
    for (;;) {
        size_t end = message.find_first_of("\r\n");
        std::string_view line = message.substr(0, end);
        if (stuff && line.starts_with('.')) out += '.';
        out.append(line);
        out.append("\r\n");
        if (end == std::string_view::npos) break;
        bool crlf = message[end] == '\r' && end + 1 < message.size() && message[end + 1] == '\n';
        message.remove_prefix(end + (crlf ? 2 : 1));
    }
}

// `client` is taken by value so that the coroutine's frame owns it across the suspensions. An
// error at any step ends the attempt, and the session is dropped with its connection.
Task<Result<SmtpSession>> open_session(SmtpClient client, Auth auth, std::string login, std::string secret) {
    LW_CO_TRY(auto socket, co_await connect_tcp(client.host, client.port, client.limits.connect));
    // Stands before anything is sent, so the token does not cross an unencrypted connection.
    if (auth == Auth::XOAuth2 && client.security == SecurityMode::None)
        co_return Error("OAuth2 needs an encrypted connection; set this account to SSL/TLS or STARTTLS");
    LineStream stream("SMTP", std::move(socket));
    // With SSL/TLS the handshake comes first and the greeting already arrives encrypted. With
    // STARTTLS the greeting and the first EHLO are in clear text.
    if (client.security == SecurityMode::Tls) {
        LW_CO_TRY_VOID(co_await stream.start_tls(client.host, client.limits.handshake));
    }
    SmtpSession session(std::move(stream), client.limits);
    LW_CO_TRY_VOID(co_await session.greet(client.host));
    if (client.security == SecurityMode::StartTls) {
        LW_CO_TRY_VOID(co_await session.upgrade(client.host));
        // The server forgets what was said before the handshake, so the client introduces itself
        // again.
        LW_CO_TRY_VOID(co_await session.ehlo(client.host));
    }
    if (auth == Auth::Plain) {
        LW_CO_TRY_VOID(co_await session.auth_plain(std::move(login), std::move(secret)));
    } else {
        LW_CO_TRY_VOID(co_await session.auth_xoauth2(std::move(login), std::move(secret)));
    }
    co_return std::move(session);
}

// Checks that the server can be reached and that the chosen encryption works, without logging in.
// For STARTTLS it must go as far as the upgrade; otherwise the greeting is enough, since TLS was
// set up before it.
Task<Result<void>> probe(SmtpClient client) {
    LW_CO_TRY(auto socket, co_await connect_tcp(client.host, client.port, client.limits.connect));
    LineStream stream("SMTP", std::move(socket));
    if (client.security == SecurityMode::Tls) {
        LW_CO_TRY_VOID(co_await stream.start_tls(client.host, client.limits.handshake));
    }
    SmtpSession session(std::move(stream), client.limits);
    if (client.security == SecurityMode::StartTls) {
        LW_CO_TRY_VOID(co_await session.greet(client.host));
        LW_CO_TRY_VOID(co_await session.upgrade(client.host));
    } else {
        LW_CO_TRY(auto greeting, co_await session.read_greeting());
        (void)greeting;
    }
    co_return ok();
}

}  // namespace

// Returns true for the last line of a reply. The character after the code decides: "250-"
// announces more lines, while "250 " or a bare "250" with its line end closes the reply. Lines
// under four bytes are refused, which covers the empty one read at the end of the stream.
Result<bool> ReplyAssembler::add(std::string_view line) {
    if (utf8::lossy(line) != line) return Error("stream did not contain valid UTF-8");
    text_.append(line);
    if (line.size() < 4) return Error("Invalid SMTP response");
    char fourth = line[3];
    return fourth == ' ' || fourth == '\r' || fourth == '\n';
}

// Reads the code from the first line only; the text keeps all lines. It moves the text out, hence
// the && qualifier: the assembler is spent afterwards. Three digits give at most 999, which fits
// the type.
Result<Reply> ReplyAssembler::finish() && {
    uint16_t code = 0;
    for (size_t i = 0; i < 3; ++i) {
        char c = i < text_.size() ? text_[i] : '\0';
        if (c < '0' || c > '9') return Error("invalid digit found in string");
        code = static_cast<uint16_t>(code * 10 + (c - '0'));
    }
    return Reply{code, std::move(text_)};
}

std::string wire_body(std::string_view message) {
    std::string out;
    // One byte of reserve per 32 leaves room for added carriage returns and doubled dots. More
    // than that only makes the string grow.
    out.reserve(message.size() + message.size() / 32 + 2);
    append_wire_body(out, message);
    return out;
}

std::string as_received(std::string_view message) {
    std::string out;
    out.reserve(message.size() + message.size() / 32 + 2);
    // Without dot stuffing: the receiving server removes the doubled dots, so this is the text as
    // it reads at the other end.
    append_wire_body(out, message, false);
    return out;
}

// Stops at the first fault, the sender's before any recipient's. Recipients are quoted with
// escapes, so a control character in one shows up in the error as text.
Result<void> check_addresses(std::string_view sender, const std::vector<std::string>& recipients) {
    switch (mailbox_fault(sender)) {
        case MailboxFault::None: break;
        case MailboxFault::Control: return Error("Sender address contains a control character");
        case MailboxFault::Special: return Error("Sender address contains a space, a comma or an angle bracket");
    }
    for (const auto& recipient : recipients) {
        switch (mailbox_fault(recipient)) {
            case MailboxFault::None: break;
            case MailboxFault::Control:
                return Error::format("Recipient address contains a control character: {}", quote_escaped(recipient));
            case MailboxFault::Special:
                return Error::format("Recipient address contains a space, a comma or an angle bracket: {}",
                                     quote_escaped(recipient));
        }
    }
    return ok();
}

std::string quote_escaped(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (is_control(c)) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

Task<Result<Reply>> SmtpSession::read_response_within(Clock::duration limit) {
    ReplyAssembler reply;
    // One deadline covers the whole reply. A server that sends its lines slowly cannot extend it
    // with each line.
    auto deadline = Deadline::within(limit);
    for (;;) {
        std::string line;
        LW_CO_TRY(size_t n, co_await stream_.read_line(line, limits_.max_line, deadline));
        (void)n;  // an empty line (the end of the stream) is refused by the assembler
        LW_CO_TRY(bool last, reply.add(line));
        if (last) co_return std::move(reply).finish();
        // Bounds a reply that never reaches its last line, which would otherwise fill the memory.
        if (reply.size() > limits_.max_reply)
            co_return Error::format("The SMTP server sent a reply longer than {} bytes", limits_.max_reply);
    }
}

// `command` must not contain a line break, since the server would take the rest as a second
// command and the replies would no longer match.
Task<Result<Reply>> SmtpSession::send_command(std::string_view command) {
    std::string line;
    line.reserve(command.size() + 2);
    line.append(command).append("\r\n");
    LW_CO_TRY_VOID(co_await stream_.write(line, limits_.reply));
    co_return co_await read_response();
}

// Has to be the first read on a connection, because the server speaks first.
Task<Result<std::string>> SmtpSession::read_greeting() {
    LW_CO_TRY(auto reply, co_await read_response());
    if (reply.code != 220) co_return Error::format("Unexpected greeting: {}", said(reply.text));
    co_return std::move(reply.text);
}

Task<Result<void>> SmtpSession::greet(std::string name) {
    LW_CO_TRY(auto greeting, co_await read_greeting());
    (void)greeting;
    co_return co_await ehlo(std::move(name));
}

Task<Result<void>> SmtpSession::ehlo(std::string name) {
    // The extensions are not read: STARTTLS and AUTH are sent because the
    // settings ask for them.
    LW_CO_TRY(auto reply, co_await send_command("EHLO " + name));
    if (reply.code == 250) co_return ok();
    // HELO is tried after any EHLO reply other than 250. A failed write or read returns above
    // without this second attempt.
    LW_CO_TRY(auto helo, co_await send_command("HELO " + name));
    if (helo.code != 250) co_return Error::format("HELO failed: {}", said(helo.text));
    co_return ok();
}

// The handshake starts only after a 220, when the server expects it. The caller has to send EHLO
// again afterwards.
Task<Result<void>> SmtpSession::upgrade(std::string host) {
    LW_CO_TRY(auto reply, co_await send_command("STARTTLS"));
    if (reply.code != 220) co_return Error::format("The server would not start TLS: {}", said(reply.text));
    auto handshake = co_await stream_.start_tls(std::move(host), limits_.handshake);
    if (!handshake) co_return Error::format("TLS handshake after STARTTLS failed: {}", handshake.error().message());
    co_return ok();
}

// The server may echo the command in its reply, so both the encoded payload and the password are
// blanked in errors. A 535 gets its own wording, as the remedy is other credentials.
Task<Result<void>> SmtpSession::auth_plain(std::string login, std::string password) {
    std::string encoded = sasl::plain_payload(login, password);
    LW_CO_TRY(auto reply, co_await send_command("AUTH PLAIN " + encoded));
    if (reply.code == 535)  // RFC 4954: authentication credentials invalid
        co_return Error::format("{} (the server said: AUTH PLAIN failed: {})", sasl::kRefusedCredentials,
                                said(redact(reply.text, {encoded, password})));
    if (reply.code != 235) co_return Error::format("AUTH PLAIN failed: {}", said(redact(reply.text, {encoded, password})));
    co_return ok();
}

Task<Result<void>> SmtpSession::auth_xoauth2(std::string login, std::string token) {
    // A 334 carrying the server's error details is a refusal like any other;
    // the session is dropped, so it is not answered.
    std::string payload = sasl::xoauth2_payload(login, token);
    LW_CO_TRY(auto reply, co_await send_command("AUTH XOAUTH2 " + payload));
    if (reply.code != 235) co_return Error::format("AUTH XOAUTH2 failed: {}", said(redact(reply.text, {payload, token})));
    co_return ok();
}

// Needs a session that has logged in. The addresses are checked before the first command, because
// they are pasted between angle brackets below.
Task<Result<void>> SmtpSession::send(std::string sender, std::vector<std::string> recipients, const std::string& message) {
    LW_CO_TRY_VOID(check_addresses(sender, recipients));
    LW_CO_TRY(auto mail, co_await send_command(fmt::format("MAIL FROM:<{}>", sender)));
    if (mail.code != 250) co_return Error::format("MAIL FROM failed: {}", said(mail.text));
    for (const auto& recipient : recipients) {
        LW_CO_TRY(auto rcpt, co_await send_command(fmt::format("RCPT TO:<{}>", recipient)));
        // 251 also means accepted: the server will forward the mail. One refused recipient ends
        // the send before DATA, so none of the recipients gets the message.
        if (rcpt.code != 250 && rcpt.code != 251)
            co_return Error::format("RCPT TO failed for {}: {}", recipient, said(rcpt.text));
    }
    LW_CO_TRY(auto data, co_await send_command("DATA"));
    if (data.code != 354) co_return Error::format("DATA failed: {}", said(data.text));

    std::string wire;
    // The 5 extra bytes are the last line's CR LF and the closing ".\r\n".
    wire.reserve(message.size() + message.size() / 32 + 5);
    append_wire_body(wire, message);
    // append_wire_body ends with CR LF, so this dot stands alone on its line, which is what ends
    // DATA.
    wire.append(".\r\n");
    LW_CO_TRY_VOID(co_await stream_.write(wire, limits_.transfer));
    // The message counts as sent only after this reply, which has a time limit of its own.
    LW_CO_TRY(auto accepted, co_await read_response_within(limits_.final_reply));
    if (accepted.code != 250) co_return Error::format("Message rejected: {}", said(accepted.text));
    co_return ok();
}

Task<Result<void>> SmtpSession::quit() {
    auto reply = co_await send_command("QUIT");
    // Closes the connection whether or not the server answered; a failed exchange is still
    // reported. The reply's code is not looked at.
    stream_.close();
    if (!reply) co_return std::move(reply).error();
    co_return ok();
}

Task<Result<SmtpSession>> SmtpClient::connect_password(std::string login, std::string password) const {
    // Passes a copy of the client, so the task does not depend on this object staying alive.
    return open_session(*this, Auth::Plain, std::move(login), std::move(password));
}

Task<Result<SmtpSession>> SmtpClient::connect_oauth2(std::string login, std::string token) const {
    return open_session(*this, Auth::XOAuth2, std::move(login), std::move(token));
}

Task<Result<void>> SmtpClient::test_connection() const { return probe(*this); }

}  // namespace lw::email::smtp
