#include "email/pop3/session.hpp"

#include "email/redact.hpp"
#include "email/sasl.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace lw::email::pop3 {
namespace {

using runtime::Task;

constexpr std::string_view kClosed = "The server closed the connection";

// The room reserved ahead for a multi-line answer: a server's claimed size is
// believed only this far, the rest is taken as it arrives.
constexpr size_t kReserveAhead = 1024 * 1024;
// The least room offered to each read of a multi-line answer.
constexpr size_t kMinRead = 64 * 1024;
// The most a read takes past the promised end of an answer that has the
// next one behind it.
constexpr size_t kNearTheEnd = 16 * 1024;
// How long a read inside an answer of known size waits for the bytes the
// size says are still coming before it takes what did come. A local
// server sends a read's worth in about a millisecond.
constexpr Clock::duration kLowWaterPatience = std::chrono::milliseconds(100);
// How far an answer may pass the size LIST gave for it: servers count a
// message as they store it, so its lines may each gain a CR on the way
// (and a stuffed dot), at most doubling it; past that and this much more,
// the answer is not that message.
constexpr size_t kPastTheListedSize = 1024 * 1024;

// Commands are sent as written: a line break in a name or secret would end
// the command early and let the rest be read as another one.
bool breaks_the_line(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

Task<Result<Pop3Session>> open_session(Pop3Client client) {
    LW_CO_TRY(auto socket, co_await connect_tcp(client.host, client.port, client.limits.connect));
    LineStream stream("POP3", std::move(socket));
    if (client.security == SecurityMode::Tls) {
        LW_CO_TRY_VOID(co_await stream.start_tls(client.host, client.limits.handshake));
    }
    Pop3Session session(std::move(stream), client.limits);
    LW_CO_TRY(auto greeting, co_await session.read_greeting());
    (void)greeting;  // no APOP: the timestamp is not used
    if (client.security == SecurityMode::StartTls) LW_CO_TRY_VOID(co_await session.upgrade(client.host));
    co_return std::move(session);
}

Task<Result<Pop3Session>> open_with_password(Pop3Client client, std::string user, std::string password) {
    LW_CO_TRY(auto session, co_await open_session(std::move(client)));
    LW_CO_TRY_VOID(co_await session.login(std::move(user), std::move(password)));
    co_return std::move(session);
}

Task<Result<Pop3Session>> open_with_oauth2(Pop3Client client, std::string user, std::string token) {
    if (client.security == SecurityMode::None)
        co_return Error("OAuth2 needs an encrypted connection; set this account to SSL/TLS or STLS");
    LW_CO_TRY(auto session, co_await open_session(std::move(client)));
    LW_CO_TRY_VOID(co_await session.auth_xoauth2(std::move(user), std::move(token)));
    co_return std::move(session);
}

}  // namespace

Error Pop3Session::lose(Error error) {
    if (!lost_) lost_ = error.message();
    stream_.close();
    return error;
}

Task<Result<void>> Pop3Session::write_line(std::string_view text) {
    if (lost_) co_return Error::format("The connection to the POP3 server was lost: {}", *lost_);
    std::string line;
    line.reserve(text.size() + 2);
    line.append(text).append("\r\n");
    auto written = co_await stream_.write(line, limits_.reply);
    if (!written) co_return lose(std::move(written).error());
    co_return ok();
}

Task<Result<std::string>> Pop3Session::read_raw_line() {
    if (lost_) co_return Error::format("The connection to the POP3 server was lost: {}", *lost_);
    std::string line;
    auto n = co_await stream_.read_line(line, limits_.max_line, Deadline::within(limits_.reply));
    if (!n) co_return lose(std::move(n).error());
    if (*n == 0) co_return lose(Error(std::string(kClosed)));
    co_return line;
}

Task<Result<std::string>> Pop3Session::read_status() {
    LW_CO_TRY(auto raw, co_await read_raw_line());
    std::string line = utf8::lossy(raw);
    if (line.starts_with("+OK")) co_return line;
    co_return Error(std::string(utf8::trim(line)));
}

Task<Result<std::string>> Pop3Session::send_command(std::string command) {
    LW_CO_TRY_VOID(co_await write_line(command));
    co_return co_await read_status();
}

Task<Result<std::string>> Pop3Session::send_command_multiline(std::string command, size_t expected_size,
                                                              std::string room) {
    LW_CO_TRY(auto status, co_await send_command(std::move(command)));
    (void)status;
    co_return co_await read_multiline(expected_size, std::move(room));
}

Task<Result<std::string>> Pop3Session::read_multiline(size_t expected_size, std::string room) {
    if (lost_) co_return Error::format("The connection to the POP3 server was lost: {}", *lost_);
    auto answer = co_await read_answer(expected_size, std::move(room));
    if (!answer) co_return lose(std::move(answer).error());
    co_return answer;
}

Task<Result<std::string>> Pop3Session::read_answer(size_t expected_size, std::string answer, bool next_follows) {
    // The answer is read straight into its own string and unstuffed in
    // place: bytes move only after a stuffed dot, so a message costs one
    // copy out of the kernel and a scan for line starts.
    // With a size from LIST, the room is that size, the closing line and
    // the last read's margin, so that an answer as large as promised never
    // makes its string grow (which would double it).
    const size_t promised_total = expected_size == 0 ? 0 : expected_size + 3;
    const size_t reserve = room_for(expected_size);
    const size_t most = expected_size == 0 || expected_size > limits_.max_answer / 2
                            ? limits_.max_answer
                            : std::min(limits_.max_answer, 2 * expected_size + kPastTheListedSize);
    auto too_long = [&] {
        if (most < limits_.max_answer)
            return Error::format("The POP3 server sent more than {} bytes for a message it listed as {} bytes", most,
                                 expected_size);
        return Error::format("The POP3 server sent an answer longer than {} bytes", limits_.max_answer);
    };
    // A spent string too small for it would double as well: a fresh one is
    // made to measure instead.
    if (answer.capacity() < reserve) answer = std::string();
    answer.resize(std::max(answer.capacity(), reserve));
    size_t done = 0;          // answer[0, done) is the unstuffed answer so far
    size_t at = 0;            // the next byte to look at
    size_t filled = 0;        // answer[at, filled) has arrived, not yet looked at
    bool line_start = true;   // the byte at `at` begins a line
    size_t line_length = 0;   // bytes of the current line so far
    size_t received = 0;      // bytes of the answer read so far, as sent
    const auto started = Clock::now();
    auto deadline = Deadline::pauses_of(limits_.transfer);
    // Keeps answer[from, to) after the bytes already kept.
    auto keep = [&](size_t from, size_t to) {
        if (from != done) std::memmove(answer.data() + done, answer.data() + from, to - from);
        done += to - from;
    };
    for (;;) {
        while (at < filled) {
            if (line_start) {
                if (answer[at] == '.') {
                    // The end (".\r\n" or ".\n"), a stuffed dot, or a line that merely starts with one.
                    const size_t left = filled - at;
                    if (left < 2 || (answer[at + 1] == '\r' && left < 3)) break;  // wait for more
                    if (answer[at + 1] == '\n' || (answer[at + 1] == '\r' && answer[at + 2] == '\n')) {
                        const size_t end = at + (answer[at + 1] == '\n' ? 2 : 3);
                        // What was read past the end is the next answer's.
                        stream_.unread(std::string_view(answer).substr(end, filled - end));
                        answer.resize(done);
                        co_return std::move(answer);
                    }
                    if (answer[at + 1] == '.') ++at;  // the stuffed dot is not kept
                }
                line_start = false;
            }
            // Up to the next line that starts with a dot, or all that has
            // arrived. Dots are rare in mail (and absent from base64), so
            // looking for them is cheaper than looking at every line end.
            const char* data = answer.data();
            const size_t from = at;
            size_t stop = filled;
            bool dot_line = false;
            for (size_t look = from; look < filled;) {
                const void* dot = std::memchr(data + look, '.', filled - look);
                if (dot == nullptr) break;
                const size_t d = size_t(static_cast<const char*>(dot) - data);
                if (d > from && data[d - 1] == '\n') {
                    stop = d;
                    dot_line = true;
                    break;
                }
                look = d + 1;
            }
            // A run longer than the longest line allowed may hold one: each
            // of its lines is measured.
            if (stop - from > limits_.max_data_line) {
                size_t length = line_length;
                for (size_t p = from; p < stop; ++p) {
                    length = data[p] == '\n' ? 0 : length + 1;
                    if (length > limits_.max_data_line) co_return stream_.too_long(limits_.max_data_line);
                }
            }
            const void* last_lf = memrchr(data + from, '\n', stop - from);
            line_length = last_lf == nullptr ? line_length + (stop - from)
                                             : stop - size_t(static_cast<const char*>(last_lf) - data) - 1;
            if (line_length > limits_.max_data_line) co_return stream_.too_long(limits_.max_data_line);
            line_start = dot_line || (stop > from && data[stop - 1] == '\n');
            keep(from, stop);
            at = stop;
            if (done > most) co_return too_long();
        }
        if (Clock::now() - started > limits_.whole_answer)
            co_return Error::format("The POP3 server took longer than {} over one answer",
                                    describe_duration(limits_.whole_answer));
        // What was kept moves up to the bytes not yet looked at, so that
        // the new bytes land right after them.
        if (done != at) {
            std::memmove(answer.data() + done, answer.data() + at, filled - at);
            filled -= at - done;
            at = done;
        }
        // Doubling, but never far past the longest answer allowed (by the
        // listed size, when there is one): the read that goes over it ends
        // the answer above.
        // Near the promised end a read needs less room than elsewhere.
        const size_t promised = promised_total - std::min(promised_total, received);
        const size_t wanted = expected_size == 0 ? kMinRead : std::clamp(promised, kNearTheEnd, kMinRead);
        if (answer.size() - filled < wanted)
            answer.resize(std::max(filled + kMinRead, std::min(answer.size() * 2, most + kMinRead)));
        size_t room = answer.size() - filled;
        // With the next answer behind this one, a read goes little past the
        // end the size promises (the answer is the message, its stuffed
        // dots and the closing line).
        if (next_follows && expected_size != 0) room = std::min(room, std::max(promised, kNearTheEnd));
        // The size says how much is still on its way: a read waits for that
        // much (as much as fits) rather than wake for every piece, until a
        // size once turns out to promise more than comes.
        const size_t at_least = sizes_believed_ && expected_size != 0 ? std::min(promised, room) : 0;
        LW_CO_TRY(size_t got, co_await stream_.read_into(asio::buffer(answer.data() + filled, room), deadline, at_least,
                                                         kLowWaterPatience));
        if (stream_.low_water_ran_out()) sizes_believed_ = false;
        if (got == 0) co_return Error(std::string(kClosed));
        filled += got;
        received += got;
    }
}

Task<Result<void>> Pop3Session::upgrade(std::string host) {
    LW_CO_TRY(auto status, co_await send_command("STLS"));
    (void)status;
    co_return co_await stream_.start_tls(std::move(host), limits_.handshake);
}

Task<Result<std::string>> Pop3Session::read_greeting() {
    auto greeting = co_await read_status();
    if (!greeting) co_return Error::format("Unexpected POP3 greeting: {}", greeting.error().message());
    co_return std::move(greeting).value();
}

Task<Result<void>> Pop3Session::login(std::string user, std::string password) {
    if (breaks_the_line(user)) co_return Error("The user name contains a line break or NUL byte");
    if (breaks_the_line(password)) co_return Error("The password contains a line break or NUL byte");
    auto user_reply = co_await send_command("USER " + user);
    if (!user_reply) co_return Error::format("POP3 rejected the username: {}", user_reply.error().message());
    auto pass_reply = co_await send_command("PASS " + password);
    if (!pass_reply)
        co_return Error::format("POP3 rejected the password: {}", redact(pass_reply.error().message(), {password}));
    co_return ok();
}

Task<Result<void>> Pop3Session::auth_xoauth2(std::string user, std::string token) {
    std::string payload = sasl::xoauth2_payload(user, token);
    LW_CO_TRY_VOID(co_await write_line("AUTH XOAUTH2 " + payload));
    LW_CO_TRY(auto raw, co_await read_raw_line());
    std::string line = utf8::lossy(raw);
    if (line.starts_with("+OK")) co_return ok();
    if (line.starts_with("+")) {
        // A continuation carries the server's error details; the empty answer
        // lets it finish with its final refusal.
        LW_CO_TRY_VOID(co_await write_line(""));
        LW_CO_TRY(auto second, co_await read_raw_line());
        line = utf8::lossy(second);
    }
    co_return Error::format("POP3 rejected the OAuth2 token: {}", redact(utf8::trim(line), {payload, token}));
}

Task<Result<Listing>> Pop3Session::list(std::string command) {
    LW_CO_TRY(auto answer, co_await send_command_multiline(std::move(command)));
    co_return parse_numbered_lines(answer);
}

Task<Result<Listing>> Pop3Session::list_one(uint32_t number) {
    LW_CO_TRY(auto status, co_await send_command(fmt::format("LIST {}", number)));
    co_return parse_numbered_lines(std::string_view(status).substr(3));
}

Task<Result<std::string>> Pop3Session::top(uint32_t number, uint32_t lines) {
    co_return co_await send_command_multiline(fmt::format("TOP {} {}", number, lines));
}

Task<Result<std::string>> Pop3Session::retr(uint32_t number, size_t expected_size, std::string room) {
    co_return co_await send_command_multiline(fmt::format("RETR {}", number), expected_size, std::move(room));
}

size_t Pop3Session::room_for(size_t expected_size) const {
    if (expected_size == 0) return kMinRead;
    return std::min({expected_size, limits_.max_answer, kReserveAhead}) + 3 + kNearTheEnd;
}

Task<Result<void>> Pop3Session::send_retr(uint32_t number) { co_return co_await write_line(fmt::format("RETR {}", number)); }

Task<Result<std::string>> Pop3Session::read_retrieved(size_t expected_size, std::string room, bool next_follows) {
    LW_CO_TRY(auto status, co_await read_status());
    (void)status;
    if (lost_) co_return Error::format("The connection to the POP3 server was lost: {}", *lost_);
    auto answer = co_await read_answer(expected_size, std::move(room), next_follows);
    if (!answer) co_return lose(std::move(answer).error());
    co_return answer;
}

Task<Result<void>> Pop3Session::dele(uint32_t number) {
    LW_CO_TRY(auto status, co_await send_command(fmt::format("DELE {}", number)));
    (void)status;
    co_return ok();
}

Task<Result<void>> Pop3Session::quit() {
    auto reply = co_await send_command("QUIT");
    stream_.close();
    if (!reply) co_return std::move(reply).error();
    co_return ok();
}

Task<Result<Pop3Session>> Pop3Client::connect() const { return open_session(*this); }

Task<Result<Pop3Session>> Pop3Client::connect_password(std::string user, std::string password) const {
    return open_with_password(*this, std::move(user), std::move(password));
}

Task<Result<Pop3Session>> Pop3Client::connect_oauth2(std::string user, std::string token) const {
    return open_with_oauth2(*this, std::move(user), std::move(token));
}

}  // namespace lw::email::pop3
