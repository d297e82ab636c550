// The POP3 client: connects in one of three security modes, logs in with
// USER/PASS or AUTH XOAUTH2, lists, reads, fetches and deletes messages.
// Errors carry one finished text, the server's own words where it gave any.
#pragma once

#include "base/error.hpp"
#include "email/line_stream.hpp"
#include "email/pop3/protocol.hpp"
#include "email/security.hpp"
#include "email/tls.hpp"
#include "runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lw::email::pop3 {

// One POP3 conversation. Used by one task at a time; dropping it closes the
// connection without QUIT. Message numbers mean something only within the
// session whose listing gave them.
class Pop3Session {
public:
    Pop3Session(LineStream stream, Limits limits) : stream_(std::move(stream)), limits_(limits) {}

    bool is_tls() const { return stream_.is_tls(); }
    // False once the conversation broke off: the server closed the
    // connection, fell silent, or sent an answer past a limit. The
    // connection is closed then, and every later command fails at once
    // with "The connection to the POP3 server was lost: {the first failure}".
    bool usable() const { return !lost_; }

    // The greeting line; failures read "Unexpected POP3 greeting: {}".
    runtime::Task<Result<std::string>> read_greeting();
    // USER and PASS; failures read "POP3 rejected the username: {}" and
    // "POP3 rejected the password: {}".
    runtime::Task<Result<void>> login(std::string user, std::string password);
    // AUTH XOAUTH2 with the initial response; a refusal reads
    // "POP3 rejected the OAuth2 token: {}".
    runtime::Task<Result<void>> auth_xoauth2(std::string user, std::string token);
    // "UIDL" or "LIST" and its numbered answer.
    runtime::Task<Result<Listing>> list(std::string command);
    // "LIST n": the pair its status line gives ("+OK 2 1200"), or none when
    // the line holds no number and second word.
    runtime::Task<Result<Listing>> list_one(uint32_t number);
    // The header, a blank line and `lines` body lines of a message.
    runtime::Task<Result<std::string>> top(uint32_t number, uint32_t lines);
    // The whole message, dot-unstuffed, with its line ends as received.
    // `expected_size` (the size LIST gave) is a hint: at most 1 MiB of it is
    // reserved, and the buffer grows as the bytes arrive. `room` is a spent
    // string whose memory the message may take over (its contents go).
    runtime::Task<Result<std::string>> retr(uint32_t number, size_t expected_size = 0, std::string room = {});
    // RETR in two halves, so that the next command can go out before an
    // answer has been read and the server need not wait for it: the answers
    // come back in the order the commands went out, one read_retrieved for
    // each send_retr. `expected_size` is the size LIST gave: when another
    // answer follows, reads stop near the end it promises, so that little of
    // the next answer passes through this one's memory (a wrong size costs
    // only copies, never bytes), and reads wait for about as much as it
    // says is still to come, a short while at most: a size that promises
    // more than the server sends costs that while once in the session.
    runtime::Task<Result<void>> send_retr(uint32_t number);
    // The room an answer of `expected_size` (0: not known) is read into: a
    // spent string smaller than this is not taken over.
    size_t room_for(size_t expected_size) const;
    runtime::Task<Result<std::string>> read_retrieved(size_t expected_size, std::string room = {},
                                                      bool next_follows = false);
    runtime::Task<Result<void>> dele(uint32_t number);
    // Sends QUIT (deletions take effect only when it succeeds) and closes the
    // connection whatever the outcome.
    runtime::Task<Result<void>> quit();

    // The steps the operations above are built from.
    runtime::Task<Result<void>> write_line(std::string_view text);
    // One line, line end included; "The server closed the connection" when
    // the stream has ended.
    runtime::Task<Result<std::string>> read_raw_line();
    // A line starting "+OK", whole; any other line fails with its trimmed text.
    runtime::Task<Result<std::string>> read_status();
    runtime::Task<Result<std::string>> send_command(std::string command);
    // The lines after a positive status line up to the terminating ".",
    // dot-unstuffed; `expected_size` is room reserved for them.
    runtime::Task<Result<std::string>> send_command_multiline(std::string command, size_t expected_size = 0,
                                                              std::string room = {});
    // The lines of a multi-line answer whose status line was read.
    runtime::Task<Result<std::string>> read_multiline(size_t expected_size = 0, std::string room = {});
    // STLS and the TLS handshake for `host` on a plain session.
    runtime::Task<Result<void>> upgrade(std::string host);

private:
    runtime::Task<Result<std::string>> read_answer(size_t expected_size, std::string answer, bool next_follows = false);
    // Marks the conversation broken after a failure of the connection itself.
    Error lose(Error error);

    LineStream stream_;
    Limits limits_;
    std::optional<std::string> lost_;  // the failure that broke the conversation
    // Reads wait for the rest of an answer of known size until a size once
    // promised more than came in time.
    bool sizes_believed_ = true;
};

// Where to connect, built for each connection from the account's incoming server.
struct Pop3Client {
    std::string host;
    uint16_t port = 995;
    SecurityMode security = SecurityMode::Tls;
    Limits limits;

    // A greeted session, not logged in. The client is copied into the call.
    runtime::Task<Result<Pop3Session>> connect() const;
    runtime::Task<Result<Pop3Session>> connect_password(std::string user, std::string password) const;
    // Refused before connecting on a plain connection: "OAuth2 needs an
    // encrypted connection; set this account to SSL/TLS or STLS".
    runtime::Task<Result<Pop3Session>> connect_oauth2(std::string user, std::string token) const;
};

}  // namespace lw::email::pop3
