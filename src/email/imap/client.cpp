/*
 * Runs an IMAP session over one connection. A command method typically builds a Command and a
 * handler; run() sends it through send_command() and loops on read_response(), which feeds socket
 * bytes to the parser and lets note() update the session state. The handler takes the untagged
 * responses that answer the command, and others are queued for take_unsolicited(). Transport
 * failures go through fail(), which closes the stream and sets broken_, after which new commands
 * are refused. in_command_ marks a command not yet read to its end, and sent_ahead_ holds the tags
 * of pipelined ones, finished in the order sent.
 */
#include "email/imap/client.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "email/redact.hpp"
#include "email/line_stream.hpp"
#include "email/sasl.hpp"
#include "logging.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

namespace lw::email::imap {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::email::imap";
// The room asked for in one read, and also the size above which send_command() writes a literal by
// itself instead of copying it into the outgoing text.
constexpr size_t kReadSize = 256 * 1024;

using namespace asio::experimental::awaitable_operators;

// A flag or keyword: an atom, optionally after one backslash.
bool is_flag(std::string_view flag) {
    // Flags go into the command line raw, so characters with a meaning of their own there must not
    // pass. "\Seen" and "Work" are accepted; a lone backslash, "a b" and an empty flag are not.
    if (!flag.empty() && flag.front() == '\\') flag.remove_prefix(1);
    if (flag.empty()) return false;
    return std::none_of(flag.begin(), flag.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7f || c == '(' || c == ')' || c == '{' || c == '%' || c == '*' || c == '"' ||
               c == '\\' || c == ']';
    });
}

// The result points into the response and is good only until that is moved or destroyed. Null
// stands both for a kind without codes and for a response that brought none.
const ResponseCode* code_of(const Response& r) {
    if (auto* c = std::get_if<Condition>(&r)) return c->code ? &*c->code : nullptr;
    if (auto* t = std::get_if<Tagged>(&r)) return t->code ? &*t->code : nullptr;
    return nullptr;
}

using Clock = std::chrono::steady_clock;

// A saturating addition: a limit too large for the clock becomes time_point::max(), in effect no
// limit. The test subtracts because from + by could itself overflow.
Clock::time_point later_by(Clock::time_point from, Clock::duration by) {
    return by >= Clock::time_point::max() - from ? Clock::time_point::max() : from + by;
}

// "1 MB", "512 KB", "100 bytes".
std::string describe_size(size_t bytes) {
    // A unit is used when it divides the size exactly: 1048576 gives "1 MB" and 524288 "512 KB",
    // but 1536 stays "1536 bytes". Zero would pass both divisions, hence the extra tests.
    if (bytes != 0 && bytes % (1u << 20) == 0) return fmt::format("{} MB", bytes >> 20);
    if (bytes != 0 && bytes % (1u << 10) == 0) return fmt::format("{} KB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
}

// How far the server says it has come with a long command: the count of an
// INPROGRESS code ("* OK [INPROGRESS ("A7" 500 1000)] Working"), else the
// percentage of a progress line ("* OK Searched 76% of the mailbox, ETA
// 0:50").
std::optional<uint64_t> progress_of(const Response& r) {
    // read_response() compares the result with the highest one seen for the same command, so it
    // matters that the number grows, not whether it is a count or a percentage.
    auto* c = std::get_if<Condition>(&r);
    if (c == nullptr || c->status != Status::Ok) return std::nullopt;
    auto number_at = [](std::string_view text, size_t at) -> std::optional<uint64_t> {
        uint64_t n = 0;
        size_t digits = 0;
        // Stopping after 12 digits keeps n far below the uint64_t limit. A start past the end,
        // npos included, finds no digit and gives nothing.
        for (; at < text.size() && digits < 12 && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
            n = n * 10 + uint64_t(text[at] - '0');
        if (digits == 0) return std::nullopt;
        return n;
    };
    if (c->code && ascii::iequals(c->code->name, "INPROGRESS")) {
        // ("tag" count total): the count is the first number after the tag.
        const std::string_view raw = c->code->raw;
        // The inner find gives the opening quote and the outer one the closing quote; in ("A7" 500
        // 1000) the number after it is 500. Without quotes npos + 1 wraps to 0, the outer find
        // fails too, and no progress is reported.
        const size_t quote = raw.find('"', raw.find('"') + 1);
        if (quote == std::string_view::npos) return std::nullopt;
        return number_at(raw, raw.find_first_not_of(' ', quote + 1));
    }
    const std::string_view text = c->text;
    const size_t percent = text.find('%');
    if (percent == std::string_view::npos || percent == 0) return std::nullopt;
    // Walks back from the percent sign over the digits before it: in "Searched 76% of the mailbox"
    // start ends on the 7. A sign with no digit before it gives nothing.
    size_t start = percent;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    if (start == percent) return std::nullopt;
    return number_at(text, start);
}

// One APPEND carrying every message, each with the same flags.
Result<Command> multiappend_command(std::string_view mailbox, const std::vector<std::string_view>& messages,
                                    const std::vector<std::string>& flags) {
    // The flags are checked before the command is built, so a bad one costs no traffic. The error
    // quotes at most 40 characters of it.
    for (const std::string& flag : flags)
        if (!is_flag(flag)) return Error::format("Not an IMAP flag: \"{}\"", flag.substr(0, 40));
    const std::string listed = flags.empty() ? std::string() : fmt::format("({})", fmt::join(flags, " "));
    Command command("APPEND");
    command.string(mailbox);
    // The flag list is repeated before each literal because MULTIAPPEND reads it per message.
    // Large literals are written from where they lie, so the bytes behind these views have to stay
    // alive until the command is sent.
    for (std::string_view message : messages) {
        if (!listed.empty()) command.raw(listed);
        command.literal(message);
    }
    return command;
}

}  // namespace

// Keeps the server's own code and text as the cause and puts the verb before it. BAD is told apart
// from the other statuses because it means the command itself was not accepted.
Error completion_error(std::string_view verb, const Tagged& completion) {
    Error server(describe(completion.code, completion.text));
    if (completion.status == Status::Bad) return std::move(server).context(fmt::format("IMAP {} rejected as bad", verb));
    return std::move(server).context(fmt::format("IMAP {} refused", verb));
}

// While this object lives, hide() masks these secrets in texts and errors from the server. The
// destructor empties the list instead of restoring an earlier one, so two of them must not overlap
// on one client.
Client::Hiding::Hiding(Client& client, std::vector<std::string> secrets) : client_(client) {
    client_.secrets_ = std::move(secrets);
}

Client::Hiding::~Hiding() { client_.secrets_.clear(); }

std::string Client::hide(std::string_view text) const {
    if (secrets_.empty()) return std::string(text);
    return redact(text, std::vector<std::string_view>(secrets_.begin(), secrets_.end()));
}

Error Client::hide(const Error& error) const {
    if (secrets_.empty()) return error;
    return redact(error, std::vector<std::string_view>(secrets_.begin(), secrets_.end()));
}

// Masking changes the text when a secret occurs in it. login() and authenticate_xoauth2() use this
// as their handler, so such a status line is dropped instead of being queued for the caller.
bool Client::swallows_echo(const Response& r) const {
    auto* c = std::get_if<Condition>(&r);
    return c != nullptr && c->status != Status::Bye && hide(c->text) != c->text;
}

Client::Client(Options options, Stream stream)
    : options_(std::move(options)), stream_(std::move(stream)), parser_(options_.limits) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// The order is fixed: the greeting has to be read before a command can be sent, and STARTTLS has
// to come before the caller can sign in. With SecurityMode::Tls the stream is encrypted from the
// start and no STARTTLS follows.
runtime::Task<Result<Client>> Client::connect(Options options) {
    LW_CO_TRY(auto stream, co_await Stream::connect(options.host, options.port, options.security == SecurityMode::Tls,
                                                    options.connect_timeout));
    Client client(std::move(options), std::move(stream));
    LW_CO_TRY_VOID(co_await client.read_greeting());
    if (client.options_.security == SecurityMode::StartTls) LW_CO_TRY_VOID(co_await client.starttls());
    co_return std::move(client);
}

runtime::Task<Result<void>> Client::read_greeting() {
    Watch answer = greeting_watch();
    LW_CO_TRY(auto greeting, co_await read_response(answer));
    auto* c = std::get_if<Condition>(&greeting);
    // Only a status line of OK, PREAUTH or BYE counts as a greeting. Data, NO or BAD at this point
    // means that something else is answering on the port.
    if (c == nullptr || c->status == Status::No || c->status == Status::Bad)
        co_return fail(Error("The server did not greet as an IMAP server"));
    if (c->status == Status::Bye)
        co_return fail(Error(describe(c->code, c->text)).context("The IMAP server refused the connection"));
    // PREAUTH means the session is signed in already. starttls() refuses such a session, because
    // STARTTLS is a command for the time before signing in.
    if (c->status == Status::PreAuth) authenticated_ = true;
    co_return Result<void>();
}

runtime::Task<Result<void>> Client::starttls() {
    if (authenticated_) co_return fail(Error("The server signed in before STARTTLS, so TLS cannot be started"));
    auto done = co_await run_ok(Command("STARTTLS"));
    if (!done.ok()) co_return fail(std::move(done).error().context("The server would not start TLS"));
    // Anything sent after the OK came in the clear and could have been injected.
    parser_.reset();
    // The list learnt before TLS came in the clear as well. It is dropped here and asked for again
    // once the handshake is done.
    capabilities_.clear();
    auto handshake = co_await stream_.start_tls(options_.host, options_.connect_timeout);
    if (!handshake.ok())
        co_return fail(Error::format("TLS handshake after STARTTLS failed: {}", handshake.error().full()));
    LW_CO_TRY_VOID(co_await capability());
    co_return Result<void>();
}

// Answers from what the server has said so far. After a connect without STARTTLS the list is
// filled only if the greeting carried it, so until capability() has run, false may just mean "not
// yet known".
bool Client::has_capability(std::string_view name) const {
    return std::any_of(capabilities_.begin(), capabilities_.end(), [&](const std::string& c) { return ascii::iequals(c, name); });
}

std::vector<Response> Client::take_unsolicited() {
    // Moves the elements, not the container, so the emptied shells are still in the queue and have
    // to be cleared.
    std::vector<Response> out(std::make_move_iterator(unsolicited_.begin()), std::make_move_iterator(unsolicited_.end()));
    unsolicited_.clear();
    return out;
}

void Client::queue_unsolicited(Response response) {
    if (options_.max_unsolicited == 0) return;
    // When the queue is full the oldest response gives way to the new one. The test for a limit of
    // 0 above keeps pop_front() from running on an empty queue.
    if (unsolicited_.size() >= options_.max_unsolicited) unsolicited_.pop_front();
    unsolicited_.push_back(std::move(response));
}

// Four digits are a minimum width: A0001, A0002, and after A9999 comes A10000. Tags differ within
// a connection, which is how answers are matched to commands.
std::string Client::next_tag() { return fmt::format("A{:04}", ++tag_counter_); }

Error Client::fail(Error error) {
    // Masking comes first because broken_ outlives the Hiding object and is quoted by later
    // commands. broken_ keeps the first cause; a later failure returns its own error but does not
    // replace it.
    error = hide(error);
    if (!broken_) {
        broken_ = error;
        LW_DEBUG("IMAP connection to {} given up: {}", options_.host, logging::redact_protocol_error(error));
    }
    stream_.close();
    return error;
}

// Sees a response before the handlers do, so the session state is kept up even when a handler
// consumes it. read_response() and idle_wait() both call it.
void Client::note(const Response& response) {
    if (auto* e = std::get_if<Exists>(&response)) exists_ = e->count;
    // An EXPUNGE takes one message out of the mailbox, so the count follows without a new EXISTS.
    // The test for zero keeps a surplus EXPUNGE from wrapping the unsigned count.
    if (std::holds_alternative<Expunge>(response) && exists_ && *exists_ > 0) --*exists_;
    if (auto* caps = std::get_if<Capabilities>(&response)) capabilities_ = caps->names;
    // Capabilities also come as a response code, for example in the greeting or in the answer to
    // LOGIN. An empty list is not taken over, so it cannot wipe what is known.
    if (const ResponseCode* code = code_of(response); code != nullptr && code->name == "CAPABILITY" && !code->list.empty())
        capabilities_ = code->list;
    // Kept because the connection usually closes next. read_response() then reports the server's
    // reason rather than a bare stream error.
    if (auto* c = std::get_if<Condition>(&response); c != nullptr && c->status == Status::Bye) bye_ = hide(c->text);
}

void Client::close() {
    stream_.close();
    // An earlier failure stays on record, as it says more than the fact that the connection was
    // closed.
    if (!broken_) broken_ = Error("The IMAP connection was closed");
}

// What counts as a change worth ending IDLE for: data such as EXISTS, EXPUNGE or FETCH. Status
// lines, continuations, capability lists, completions and unreadable lines do not.
bool is_news(const Response& r) {
    return !std::holds_alternative<Condition>(r) && !std::holds_alternative<Continuation>(r) &&
           !std::holds_alternative<Capabilities>(r) && !std::holds_alternative<Malformed>(r) &&
           !std::holds_alternative<Tagged>(r);
}

// Starts the limits of one answer: wait bounds a single silence, deadline the whole answer, and
// due is the moment by which more bytes must have come. With an answer_floor of 0 the pace is not
// checked, so due lies at the end of time.
Client::Watch Client::watch(std::string_view verb) const {
    const auto now = Clock::now();
    Watch w;
    w.verb = std::string(verb);
    w.what = fmt::format("its answer to {}", verb);
    w.wait = options_.response_timeout;
    w.deadline = later_by(now, options_.command_deadline);
    w.due = options_.answer_floor == 0 ? Clock::time_point::max() : later_by(now, options_.answer_slack);
    w.last_byte = now;
    return w;
}

// The greeting belongs to connecting, so a silence is limited by the connect timeout and not by
// the one for responses.
Client::Watch Client::greeting_watch() const {
    Watch w = watch("the greeting");
    w.what = "its greeting";
    w.wait = options_.connect_timeout;
    return w;
}

// Turns received bytes into time. With a floor of 1 MB a minute, a read of 512 KB moves due 30
// seconds further. The cap of 1e6 minutes is about 6e16 nanoseconds, which still fits a 64-bit
// duration.
void Client::keep_pace(Watch& w, size_t bytes) const {
    const auto now = Clock::now();
    w.last_byte = now;
    if (options_.answer_floor == 0) return;
    // A minute for every `answer_floor` bytes. More than the slack is never
    // kept, so a read of a whole literal at once cannot overflow it.
    const double minutes = std::min(double(bytes) / double(options_.answer_floor), 1e6);
    const auto earned = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::ratio<60>>(minutes));
    // The credit is capped at the slack counted from now, so a fast start cannot pay for a long
    // crawl afterwards.
    w.due = std::min(later_by(w.due, earned), later_by(now, options_.answer_slack));
}

// Grants the full slack again where the delay was not the server's or where it reported progress.
// The deadline is left alone, so this cannot stretch an answer without end.
void Client::restart_pace(Watch& w) const {
    const auto now = Clock::now();
    w.last_byte = now;
    if (options_.answer_floor != 0) w.due = later_by(now, options_.answer_slack);
}

// Names the limit that ran out. ended is the computed end of the wait, not a new clock reading, so
// comparing it with last_byte does not depend on how late the timer fired. Silence is tested
// first, then the deadline; what is left is the pace.
Error Client::gave_up(const Watch& w, Clock::time_point ended, bool at_deadline) {
    stopped_answering_ = true;
    // Nothing came for as long as a read may wait: the server fell silent.
    if (ended - w.last_byte >= w.wait)
        return fail(Error::format("No answer from the server within {}s",
                                  std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(w.wait).count())));
    if (at_deadline)
        return fail(Error::format("The server did not finish {} within {}", w.what,
                                  describe_duration(options_.command_deadline)));
    return fail(Error::format("The server sent {} too slowly (less than {} a minute for over {})", w.what,
                              describe_size(options_.answer_floor), describe_duration(options_.answer_slack)));
}

runtime::Task<Result<Response>> Client::read_response(Watch& w) {
    while (true) {
        // The parser is asked before the clock and the socket. Responses already buffered are
        // therefore handed out even when a limit has passed, and one read may serve several calls.
        auto next = parser_.next();
        if (!next.ok()) co_return fail(std::move(next).error());
        if (*next) {
            note(**next);
            // A server that says it has got further is at work, however
            // few bytes its long command brings.
            if (auto progress = progress_of(**next); progress && (!w.progress || *progress > *w.progress)) {
                // Only a number above the last one counts. A server that repeats "76%" does not
                // win more time.
                w.progress = progress;
                restart_pace(w);
            }
            co_return std::move(**next);
        }
        // The wait ends at the first of the answer's limits: the longest
        // silence, its pace and its deadline.
        const auto now = Clock::now();
        const auto to_deadline = w.deadline - now;
        // Taking the smallest of the three means one timer covers them. Comparing to_deadline with
        // limit afterwards tells gave_up() whether the deadline was the one that ended the wait.
        const auto limit = std::min({w.wait, w.due - now, to_deadline});
        if (limit <= Duration::zero()) co_return gave_up(w, now + limit, to_deadline == limit);
        auto room = parser_.prepare(kReadSize);
        // Inside a literal nothing can be parsed before its end: the read
        // may wait for that much rather than wake for every piece.
        auto n = co_await stream_.read_some(asio::buffer(room.data(), room.size()), limit, parser_.literal_left());
        if (!n.ok()) {
            // After a BYE a closed connection is expected, so the server's own words are reported
            // in place of the stream error, and also in place of a timeout.
            if (bye_) co_return fail(Error(*bye_).context("The IMAP server ended the session"));
            if (stream_.timed_out()) co_return gave_up(w, now + limit, to_deadline == limit);
            co_return fail(std::move(n).error());
        }
        parser_.commit(*n);
        keep_pace(w, *n);
    }
}

Result<void> Client::note_unused(Watch& w) {
    // Counts lines that do not answer the command. A steady stream of them resets the silence
    // limit and can keep the pace, so without the count it would run on until the deadline.
    if (++w.unused <= options_.max_unused_per_command) return {};
    stopped_answering_ = true;
    return fail(Error::format("The server sent more than {} lines that do not answer {}, and no end to it",
                              options_.max_unused_per_command, w.verb));
}

// Limits FETCH responses by the number of messages the command names. Commands that passed no set
// leave named empty and are not counted here.
Result<void> Client::note_fetch(Watch& w) {
    if (!w.named) return {};
    // A set with '*' (or naming UIDs) names no more messages than the
    // mailbox holds; new messages it is told of meanwhile count too.
    w.most_exists = std::max(w.most_exists, exists_.value_or(0));
    // For "1:*" in a mailbox of 300 messages asked is 300, and 600 plus max_extra_fetches
    // responses are allowed. most_exists holds the largest size seen, so expunges during the
    // answer do not lower the allowance. The sum below saturates at UINT64_MAX instead of
    // wrapping.
    const uint64_t asked = exists_ ? std::min<uint64_t>(*w.named, w.most_exists) : *w.named;
    const uint64_t allowed =
        asked > (UINT64_MAX - options_.max_extra_fetches) / 2 ? UINT64_MAX : 2 * asked + options_.max_extra_fetches;
    if (++w.fetches <= allowed) return {};
    stopped_answering_ = true;
    return fail(Error::format("The server sent more than {} FETCH responses to {} asking for {} message{}, and no "
                              "end to it",
                              allowed, w.verb, asked, asked == 1 ? "" : "s"));
}

// A failed write may have sent part of the bytes, so it ends the session through fail() and is not
// retried.
runtime::Task<Result<void>> Client::write(std::string_view bytes) {
    auto written = co_await stream_.write_all(asio::buffer(bytes.data(), bytes.size()), options_.response_timeout);
    if (!written.ok()) co_return fail(std::move(written).error());
    co_return Result<void>();
}

// Sends the command and returns nothing once it is out in full. If the server ends it while a
// literal waits for its go-ahead, the response that did so is returned, and the rest of the
// command is not sent.
runtime::Task<Result<std::optional<Response>>> Client::send_command(const std::string& tag, const Command& command,
                                                                    bool sync_literals,
                                                                    const std::function<void(Response&)>& dispatch,
                                                                    Watch& answer) {
    // Literals go in pieces of the command itself: a large one is written
    // from where it lies, never copied.
    std::string out = tag + " ";
    for (const Command::Piece& piece : command.pieces()) {
        out += piece.text;
        // A piece is text with an optional literal after it. One without a literal ends the
        // command, so only the last piece may lack one.
        if (!piece.literal) break;
        const size_t size = piece.literal->size();
        // A synchronising literal waits for the server's go-ahead. With LITERAL+ none need wait,
        // with LITERAL- those up to 4096 bytes: a size of 310 is announced as {310+} and sent at
        // once, while 5000 is announced as {5000} and waits. sync_literals forces the wait in
        // either case.
        const bool sync = sync_literals || !(has_capability("LITERAL+") || (has_capability("LITERAL-") && size <= 4096));
        out += fmt::format("{{{}{}}}\r\n", size, sync ? "" : "+");
        if (sync) {
            // What has been gathered must go out before the wait, since the server answers only
            // after it has read the literal's size.
            LW_CO_TRY_VOID(co_await write(out));
            out.clear();
            restart_pace(answer);
            while (true) {
                LW_CO_TRY(Response r, co_await read_response(answer));
                if (std::holds_alternative<Continuation>(r)) break;
                // A completion in place of the go-ahead means that the literal was refused. The
                // server then expects a new command line, so sending the literal's bytes would
                // have them read as commands.
                if (auto* t = std::get_if<Tagged>(&r); t != nullptr && t->tag == tag) co_return std::move(r);
                if (auto* m = std::get_if<Malformed>(&r); m != nullptr && m->tag == tag) co_return std::move(r);
                dispatch(r);
                // dispatch() cannot return an error. If it hit a limit on responses, it has marked
                // the connection broken, and that is seen here.
                if (broken_) co_return *broken_;
            }
        }
        // A small literal is joined with the text around it and goes out in one write.
        if (size <= kReadSize) {
            out += *piece.literal;
        } else {
            LW_CO_TRY_VOID(co_await write(out));
            out.clear();
            LW_CO_TRY_VOID(co_await write(*piece.literal));
        }
    }
    out += "\r\n";
    // A write cut short leaves the stream at an unknown point: write()
    // marks the session broken then.
    LW_CO_TRY_VOID(co_await write(out));
    // A large upload took its time on our side, not the server's.
    restart_pace(answer);
    co_return std::optional<Response>();
}

// Runs one command to its end. An answer of NO or BAD is returned as a completion like OK; an
// error means that there is no usable completion. in_command_ is cleared on the paths where the
// tagged line was read, so a cancelled or failed command leaves it set.
runtime::Task<Result<Tagged>> Client::run(const Command& command, const Handler& handler,
                                          const ContinuationHandler& on_continuation, bool sync_literals,
                                          std::optional<std::string_view> fetched_set) {
    if (broken_) co_return broken_->context("The IMAP connection is no longer usable");
    // A command refused while it was being built is reported before the session is touched, so the
    // connection stays usable.
    if (command.refused()) co_return *command.refused();
    // A command abandoned half-way (its task cancelled) leaves the stream at
    // an unknown point; nothing can follow it on this connection.
    if (in_command_) co_return fail(Error("An earlier IMAP command was interrupted"));
    // With a pipelined command outstanding, its answers would mix with those of this one. Nothing
    // has been sent yet, so the connection is not given up.
    if (!sent_ahead_.empty()) co_return Error("A command sent ahead has not been finished");
    in_command_ = true;

    const std::string tag = next_tag();
    Watch answer = watch(command.name());
    if (fetched_set) answer.named = messages_named(*fetched_set);
    std::optional<Error> malformed;
    bool flooded = false;
    auto dispatch = [&](Response& r) {
        // The limit on FETCH responses is applied before the handler runs, so a handler that takes
        // them does not get around it. What the handler declines is counted as unused and queued,
        // unless it could not be read.
        if (!flooded && std::holds_alternative<Fetch>(r) && !note_fetch(answer).ok()) flooded = true;
        if (flooded) return;
        if (handler && handler(r)) return;
        if (!flooded && !note_unused(answer).ok()) flooded = true;
        if (auto* m = std::get_if<Malformed>(&r)) {
            // The first unreadable response is remembered and reading goes on, so the stream stays
            // in step up to the tagged completion.
            if (!malformed) malformed = m->error;
            return;
        }
        queue_unsolicited(std::move(r));
    };
    // The text is masked before it is stored in last_completion_. An unreadable response turns an
    // OK into an error, as data is missing; with NO or BAD the server's refusal is reported
    // instead.
    auto finish = [&](Tagged t) -> Result<Tagged> {
        in_command_ = false;
        if (!secrets_.empty()) t.text = hide(t.text);
        last_completion_ = t;
        if (malformed && t.status == Status::Ok) return *malformed;
        return t;
    };

    // The copy still refers to this call's flooded and malformed, so what happens while a literal
    // waits is seen below.
    const std::function<void(Response&)> untagged = dispatch;
    LW_CO_TRY(std::optional<Response> ended, co_await send_command(tag, command, sync_literals, untagged, answer));
    if (flooded) co_return *broken_;
    if (ended) {
        if (auto* t = std::get_if<Tagged>(&*ended)) co_return finish(std::move(*t));
        // The unreadable line carried this command's tag, so the command is over and the
        // connection can take the next one.
        in_command_ = false;
        co_return std::get<Malformed>(*ended).error;
    }

    while (true) {
        LW_CO_TRY(Response r, co_await read_response(answer));
        if (auto* t = std::get_if<Tagged>(&r)) {
            // A completion with another tag does not end this command. It counts as unused and is
            // queued.
            if (t->tag == tag) co_return finish(std::move(*t));
            LW_CO_TRY_VOID(note_unused(answer));
            queue_unsolicited(std::move(r));
            continue;
        }
        // The tag could be read though the rest could not. That is enough to know that the command
        // has ended, so in_command_ is released before the error is returned.
        if (auto* m = std::get_if<Malformed>(&r); m != nullptr && m->tag == tag) {
            in_command_ = false;
            co_return m->error.context(fmt::format("IMAP {} got an unreadable answer", command.name()));
        }
        if (auto* c = std::get_if<Continuation>(&r)) {
            // Only a command that expects one answers it; a stray one is ignored.
            if (on_continuation) {
                // The callback may return nothing, in which case no line is sent. An empty string
                // is different: it sends a bare line end, which authenticate_xoauth2() relies on.
                if (auto reply = on_continuation(*c)) {
                    LW_CO_TRY_VOID(co_await write(*reply + "\r\n"));
                    restart_pace(answer);
                }
            } else {
                LW_CO_TRY_VOID(note_unused(answer));
            }
            continue;
        }
        dispatch(r);
        if (flooded) co_return *broken_;
    }
}

// run() for callers that have no use for a refusal: NO and BAD become errors that name the
// command.
runtime::Task<Result<Tagged>> Client::run_ok(const Command& command, const Handler& handler,
                                             const ContinuationHandler& on_continuation, bool sync_literals,
                                             std::optional<std::string_view> fetched_set) {
    LW_CO_TRY(Tagged t, co_await run(command, handler, on_continuation, sync_literals, fetched_set));
    if (t.status != Status::Ok) co_return completion_error(command.name(), t);
    co_return t;
}

// note() updates the stored list by itself; the handler collects a copy to return and keeps the
// response out of the unsolicited queue. A list in the completion's code serves when no untagged
// one came.
runtime::Task<Result<std::vector<std::string>>> Client::capability() {
    std::optional<std::vector<std::string>> names;
    auto handler = [&](Response& r) {
        if (auto* caps = std::get_if<Capabilities>(&r)) {
            names = caps->names;
            return true;
        }
        return false;
    };
    LW_CO_TRY(Tagged t, co_await run_ok(Command("CAPABILITY"), handler));
    if (!names && t.code && t.code->name == "CAPABILITY") names = t.code->list;
    if (!names) co_return Error("The server answered CAPABILITY without a capability list");
    co_return *names;
}

// Gives the server an occasion to report changes. They end up in the queue that take_unsolicited()
// empties.
runtime::Task<Result<void>> Client::noop() {
    LW_CO_TRY_VOID(co_await run_ok(Command("NOOP")));
    co_return Result<void>();
}

// If the completion carried a capability list, note() has stored it and no question is needed.
// Otherwise the old list is dropped and asked for anew.
runtime::Task<Result<void>> Client::after_authentication(const Tagged& completion) {
    authenticated_ = true;
    // Servers announce more (or other) capabilities once signed in.
    if (completion.code && completion.code->name == "CAPABILITY" && !completion.code->list.empty())
        co_return Result<void>();
    capabilities_.clear();
    auto asked = co_await capability();
    // Signing in has succeeded by now, so a server that merely refuses CAPABILITY does not undo
    // it. Only a broken connection is passed on.
    if (!asked.ok() && broken_) co_return std::move(asked).error();
    co_return Result<void>();
}

// LOGINDISABLED is checked before the command is built, so the password does not go out to a
// server that would refuse it.
runtime::Task<Result<void>> Client::login(std::string user, std::string password) {
    if (has_capability("LOGINDISABLED"))
        co_return Error("The server does not allow LOGIN on this connection (LOGINDISABLED)");
    Command command("LOGIN");
    command.string(user).string(password);
    // Servers that quote the refused command line quote the password too.
    Hiding hiding(*this, {quote(password).value_or(password), password});
    // Both forms are hidden because quoting can change the password: p"w travels as "p\"w", which
    // a search for the plain form would miss.
    auto done = co_await run_ok(command, [&](Response& r) { return swallows_echo(r); });
    if (!done.ok()) co_return hide(done.error());
    co_return co_await after_authentication(*done);
}

runtime::Task<Result<void>> Client::authenticate_xoauth2(std::string user, std::string token) {
    auto has_control = [](std::string_view s) {
        return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    };
    // The XOAUTH2 payload separates its fields with the control character 0x01, so one inside the
    // user name or token would change where a field ends.
    if (has_control(user) || has_control(token))
        co_return Error("An XOAUTH2 user name or token cannot contain control characters");
    const std::string answer = sasl::xoauth2_payload(user, token);
    int continuations = 0;
    std::string detail;
    auto on_continuation = [&](const Continuation& c) -> std::optional<std::string> {
        // The first go-ahead is answered with the payload. The second comes only on failure and
        // wants an empty line, after which the server sends its completion.
        if (++continuations == 1) return answer;
        // The second one is the server's error report; an empty line ends the exchange.
        detail = hide(sasl::challenge_text(c.text));
        return std::string();
    };
    Command command("AUTHENTICATE");
    command.raw("XOAUTH2");
    Hiding hiding(*this, {answer, token});
    // run() and not run_ok(), so that a refusal can be joined with the error report from the
    // second continuation, which run_ok() does not know of.
    auto done = co_await run(command, [&](Response& r) { return swallows_echo(r); }, on_continuation);
    if (!done.ok()) co_return hide(done.error());
    Tagged t = std::move(*done);
    if (t.status != Status::Ok) {
        std::string text = hide(describe(t.code, t.text));
        if (!detail.empty()) text += " (" + detail + ")";
        co_return Error(std::move(text)).context(t.status == Status::Bad ? "IMAP AUTHENTICATE rejected as bad"
                                                                         : "IMAP AUTHENTICATE refused");
    }
    co_return co_await after_authentication(t);
}

// SELECT and EXAMINE describe the mailbox in separate untagged lines, which the handler gathers
// into one result. A response code it does not know is declined and so reaches the unsolicited
// queue.
runtime::Task<Result<SelectResult>> Client::select_like(std::string_view verb, std::string mailbox, bool condstore) {
    SelectResult result;
    auto handler = [&](Response& r) {
        if (auto* e = std::get_if<Exists>(&r)) result.exists = e->count;
        else if (auto* n = std::get_if<Recent>(&r)) result.recent = n->count;
        else if (auto* f = std::get_if<FlagsList>(&r)) result.flags = f->flags;
        else if (auto* c = std::get_if<Condition>(&r); c != nullptr && c->code && c->status == Status::Ok) {
            const ResponseCode& code = *c->code;
            auto u32 = [&]() -> std::optional<uint32_t> {
                // These values are 32 bits wide in IMAP. A larger number such as 4294967296 leaves
                // the field unset instead of being cut down to 0.
                if (code.number && *code.number <= UINT32_MAX) return uint32_t(*code.number);
                return std::nullopt;
            };
            if (code.name == "UIDVALIDITY") result.uid_validity = u32();
            else if (code.name == "UIDNEXT") result.uid_next = u32();
            else if (code.name == "UNSEEN") result.unseen = u32();
            else if (code.name == "HIGHESTMODSEQ") result.highest_modseq = code.number;
            else if (code.name == "NOMODSEQ") result.no_modseq = true;
            else if (code.name == "PERMANENTFLAGS") result.permanent_flags = code.list;
            else return false;
        } else {
            return false;
        }
        return true;
    };
    // What was queued belongs to the mailbox selected before.
    unsolicited_.clear();
    // The count was that of the mailbox left behind. note() sets it again at the new EXISTS; until
    // then note_fetch() goes by the set alone.
    exists_.reset();
    Command command(verb);
    command.string(mailbox);
    if (condstore) command.raw("(CONDSTORE)");
    LW_CO_TRY(Tagged t, co_await run_ok(command, handler));
    result.read_only = t.code && t.code->name == "READ-ONLY";
    co_return result;
}

runtime::Task<Result<SelectResult>> Client::select(std::string mailbox, bool condstore) {
    co_return co_await select_like("SELECT", std::move(mailbox), condstore);
}

runtime::Task<Result<SelectResult>> Client::examine(std::string mailbox) {
    co_return co_await select_like("EXAMINE", std::move(mailbox), false);
}

// The items are sent raw, so they must come in their wire form, as in "(MESSAGES UIDNEXT)". The
// first status is the answer; a further one is left for the unsolicited queue.
runtime::Task<Result<MailboxStatusData>> Client::status(std::string mailbox, std::string items) {
    std::optional<MailboxStatusData> found;
    auto handler = [&](Response& r) {
        if (auto* s = std::get_if<MailboxStatusData>(&r); s != nullptr && !found) {
            found = std::move(*s);
            return true;
        }
        return false;
    };
    Command command("STATUS");
    command.string(mailbox).raw(items);
    LW_CO_TRY_VOID(co_await run_ok(command, handler));
    if (!found) co_return Error("The server answered STATUS without the mailbox's status");
    co_return std::move(*found);
}

// The form without a limit. The count that the other form needs a place for lives in this
// coroutine's frame until the inner task is done.
runtime::Task<Result<std::vector<ListEntry>>> Client::list(std::string reference, std::string pattern) {
    size_t listed = 0;
    co_return co_await list(std::move(reference), std::move(pattern), std::numeric_limits<size_t>::max(), listed);
}

runtime::Task<Result<std::vector<ListEntry>>> Client::list(std::string reference, std::string pattern, size_t keep,
                                                           size_t& listed) {
    std::vector<ListEntry> entries;
    listed = 0;
    auto handler = [&](Response& r) {
        if (auto* e = std::get_if<ListEntry>(&r); e != nullptr && !e->lsub) {
            ++listed;
            // Beyond keep entries only INBOX is still stored, so a cut list does not lose it. With
            // keep at 2, the names A, B, C and INBOX give A, B and INBOX, while listed is 4.
            // listed is a reference and must outlive the task.
            if (entries.size() < keep || ascii::iequals(e->name, "INBOX")) entries.push_back(std::move(*e));
            return true;
        }
        return false;
    };
    Command command("LIST");
    command.string(reference).string(pattern);
    LW_CO_TRY_VOID(co_await run_ok(command, handler));
    co_return entries;
}

runtime::Task<Result<void>> Client::create(std::string mailbox) {
    Command command("CREATE");
    command.string(mailbox);
    LW_CO_TRY_VOID(co_await run_ok(command));
    co_return Result<void>();
}

runtime::Task<Result<std::string>> Client::personal_namespace() {
    std::optional<std::string> prefix;
    auto handler = [&](Response& r) {
        if (auto* other = std::get_if<Other>(&r); other != nullptr && other->name == "NAMESPACE") {
            // If the prefix could not be read, a later NAMESPACE line gets another try; once
            // found, it is kept.
            if (!prefix) prefix = personal_namespace_prefix(other->raw);
            return true;
        }
        return false;
    };
    LW_CO_TRY_VOID(co_await run_ok(Command("NAMESPACE"), handler));
    if (!prefix) co_return Error("The server answered NAMESPACE without a namespace it could be read from");
    co_return *prefix;
}

// The attribute goes out raw inside the parentheses: "\Sent" becomes (USE (\Sent)).
runtime::Task<Result<void>> Client::create_special(std::string mailbox, std::string attribute) {
    Command command("CREATE");
    command.string(mailbox);
    command.raw(fmt::format("(USE ({}))", attribute));
    LW_CO_TRY_VOID(co_await run_ok(command));
    co_return Result<void>();
}

runtime::Task<Result<void>> Client::delete_mailbox(std::string mailbox) {
    Command command("DELETE");
    command.string(mailbox);
    LW_CO_TRY_VOID(co_await run_ok(command));
    co_return Result<void>();
}

runtime::Task<Result<void>> Client::rename(std::string from, std::string to) {
    Command command("RENAME");
    command.string(from).string(to);
    LW_CO_TRY_VOID(co_await run_ok(command));
    co_return Result<void>();
}

namespace {

// Body sections stay in the buffers they arrived in while it lives.
struct HoldingSections {
    Parser& parser;
    // The constructor and destructor form a pair, so holding also ends when the command fails or
    // its coroutine is destroyed half-way. Left on, it would affect later commands on the same
    // parser.
    explicit HoldingSections(Parser& p) : parser(p) { parser.hold_sections(true); }
    ~HoldingSections() { parser.hold_sections(false); }
};

}  // namespace

// Passes FETCH responses to the sink as they are parsed, without gathering them. An error can
// therefore follow after the sink has been given some messages, and the caller has to allow for
// that.
runtime::Task<Result<void>> Client::fetch_like(std::string_view verb, std::string set, std::string items, FetchSink sink,
                                               MalformedSink unreadable) {
    auto handler = [&](Response& r) {
        if (auto* f = std::get_if<Fetch>(&r)) {
            sink(std::move(*f));
            return true;
        }
        // With an unreadable sink, a bad untagged line is handed over and the command can still
        // succeed. Without one the handler declines it, and run() reports the first such line once
        // the server has said OK.
        if (auto* m = std::get_if<Malformed>(&r); m != nullptr && unreadable && m->tag == "*") {
            unreadable(std::move(*m));
            return true;
        }
        return false;
    };
    Command command(verb);
    command.sequence_set(set).raw(items);
    // The set is passed on as well, so that run() can limit the number of FETCH responses by it.
    LW_CO_TRY_VOID(co_await run_ok(command, handler, {}, false, set));
    co_return Result<void>();
}

runtime::Task<Result<void>> Client::uid_fetch(std::string set, std::string items, FetchSink sink) {
    co_return co_await fetch_like("UID FETCH", std::move(set), std::move(items), std::move(sink));
}

runtime::Task<Result<void>> Client::uid_fetch_held(std::string set, std::string items, FetchSink sink) {
    // Lives in this coroutine's frame, so sections stay held until the whole fetch is over and not
    // just until the call returns a task.
    HoldingSections holding(parser_);
    co_return co_await fetch_like("UID FETCH", std::move(set), std::move(items), std::move(sink));
}

runtime::Task<Result<std::vector<Fetch>>> Client::uid_fetch(std::string set, std::string items) {
    std::vector<Fetch> out;
    LW_CO_TRY_VOID(co_await fetch_like("UID FETCH", std::move(set), std::move(items),
                                       [&](Fetch&& f) { out.push_back(std::move(f)); }));
    co_return out;
}

runtime::Task<Result<void>> Client::uid_fetch(std::string set, std::string items, FetchSink sink,
                                              MalformedSink unreadable) {
    co_return co_await fetch_like("UID FETCH", std::move(set), std::move(items), std::move(sink), std::move(unreadable));
}

runtime::Task<Result<void>> Client::fetch(std::string set, std::string items, FetchSink sink) {
    co_return co_await fetch_like("FETCH", std::move(set), std::move(items), std::move(sink));
}

runtime::Task<Result<void>> Client::fetch(std::string set, std::string items, FetchSink sink, MalformedSink unreadable) {
    co_return co_await fetch_like("FETCH", std::move(set), std::move(items), std::move(sink), std::move(unreadable));
}

// A server may spread the result over several lines, so the numbers are appended in the order
// received; they are neither sorted nor checked for duplicates. Of several modseq values the last
// one stays.
runtime::Task<Result<SearchResult>> Client::uid_search(std::string criteria) {
    SearchResult result;
    auto handler = [&](Response& r) {
        if (auto* s = std::get_if<SearchResult>(&r)) {
            result.numbers.insert(result.numbers.end(), s->numbers.begin(), s->numbers.end());
            if (s->modseq) result.modseq = s->modseq;
            return true;
        }
        return false;
    };
    Command command("UID SEARCH");
    command.raw(criteria);
    LW_CO_TRY_VOID(co_await run_ok(command, handler));
    co_return result;
}

// The FETCH responses with the new flags are taken and dropped, so they do not show up as
// unsolicited news. The set is passed so that their number is limited.
runtime::Task<Result<void>> Client::uid_store(std::string set, std::string item) {
    auto handler = [](Response& r) { return std::holds_alternative<Fetch>(r); };
    Command command("UID STORE");
    command.sequence_set(set).raw(item);
    LW_CO_TRY_VOID(co_await run_ok(command, handler, {}, false, set));
    co_return Result<void>();
}

// The copied UIDs may come in an untagged line, as with MOVE, or in the completion, which wins if
// both are there. Without either the copy still succeeded and the result is empty. A MOVE's
// expunges do not reach the queue, but note() has already lowered the count for them.
runtime::Task<Result<std::optional<CopyUid>>> Client::copy_like(std::string_view verb, std::string set,
                                                                std::string mailbox) {
    std::optional<CopyUid> copied;
    auto handler = [&](Response& r) {
        if (const ResponseCode* code = code_of(r); code != nullptr && code->copy_uid) {
            copied = code->copy_uid;
            return true;
        }
        return std::holds_alternative<Expunge>(r);  // a MOVE's own expunges
    };
    Command command(verb);
    command.sequence_set(set).string(mailbox);
    LW_CO_TRY(Tagged t, co_await run_ok(command, handler));
    if (t.code && t.code->copy_uid) copied = t.code->copy_uid;
    co_return copied;
}

runtime::Task<Result<std::optional<CopyUid>>> Client::uid_copy(std::string set, std::string mailbox) {
    co_return co_await copy_like("UID COPY", std::move(set), std::move(mailbox));
}

runtime::Task<Result<std::optional<CopyUid>>> Client::uid_move(std::string set, std::string mailbox) {
    co_return co_await copy_like("UID MOVE", std::move(set), std::move(mailbox));
}

// The numbers are in the order received, and each applies to the mailbox as it stood after the
// ones before. Removing messages 3 and 4 may arrive as 3, 3, so the list must not be sorted or
// stripped of duplicates.
runtime::Task<Result<std::vector<uint32_t>>> Client::expunge_like(Command command) {
    std::vector<uint32_t> gone;
    auto handler = [&](Response& r) {
        if (auto* e = std::get_if<Expunge>(&r)) {
            gone.push_back(e->sequence);
            return true;
        }
        return false;
    };
    LW_CO_TRY_VOID(co_await run_ok(command, handler));
    co_return gone;
}

runtime::Task<Result<std::vector<uint32_t>>> Client::expunge() { co_return co_await expunge_like(Command("EXPUNGE")); }

runtime::Task<Result<std::vector<uint32_t>>> Client::uid_expunge(std::string set) {
    Command command("UID EXPUNGE");
    command.sequence_set(set);
    co_return co_await expunge_like(std::move(command));
}

runtime::Task<Result<std::optional<AppendUid>>> Client::append(std::string mailbox, std::string message,
                                                               std::vector<std::string> flags) {
    Command command("APPEND");
    command.string(mailbox);
    if (!flags.empty()) {
        for (const std::string& flag : flags)
            if (!is_flag(flag)) co_return Error::format("Not an IMAP flag: \"{}\"", flag.substr(0, 40));
        command.raw(fmt::format("({})", fmt::join(flags, " ")));
    }
    command.literal(message);
    // Waits for the go-ahead even where the server would take the literal at once. A missing
    // mailbox or a full quota can then be refused before the message is uploaded.
    LW_CO_TRY(Tagged t, co_await run_ok(command, {}, {}, /*sync_literals=*/true));
    if (t.code && t.code->append_uid) co_return t.code->append_uid;
    co_return std::optional<AppendUid>();
}

// One command for several messages. No messages means success without traffic. The go-ahead is
// skipped where the server allows it, and the views have to stay valid until the task ends.
runtime::Task<Result<std::optional<AppendUid>>> Client::append_many(std::string mailbox,
                                                                    std::vector<std::string_view> messages,
                                                                    std::vector<std::string> flags) {
    if (!has_capability("MULTIAPPEND")) co_return Error("The server cannot take several messages in one APPEND");
    if (messages.empty()) co_return std::optional<AppendUid>();
    LW_CO_TRY(Command command, multiappend_command(mailbox, messages, flags));
    LW_CO_TRY(Tagged t, co_await run_ok(command, {}, {}, /*sync_literals=*/false));
    if (t.code && t.code->append_uid) co_return t.code->append_uid;
    co_return std::optional<AppendUid>();
}

// Writes an APPEND without waiting for its answer; finish_append() reads that later. in_command_
// stays unset, as sent_ahead_ records what is outstanding and makes run() refuse until it is
// finished.
runtime::Task<Result<std::string>> Client::send_append_many(std::string mailbox,
                                                            std::vector<std::string_view> messages,
                                                            std::vector<std::string> flags) {
    if (broken_) co_return broken_->context("The IMAP connection is no longer usable");
    if (in_command_) co_return fail(Error("An earlier IMAP command was interrupted"));
    if (!can_send_appends_ahead())
        co_return Error("The server cannot take several messages in one APPEND without waiting");
    if (messages.empty()) co_return Error("An APPEND needs at least one message");
    LW_CO_TRY(Command command, multiappend_command(mailbox, messages, flags));
    if (command.refused()) co_return *command.refused();

    const std::string tag = next_tag();
    // The server offers LITERAL+: no literal waits, nothing can end the command early.
    const std::function<void(Response&)> untagged = [this](Response& r) { queue_unsolicited(std::move(r)); };
    Watch sending = watch("APPEND");
    LW_CO_TRY_VOID(co_await send_command(tag, command, /*sync_literals=*/false, untagged, sending));
    // Recorded only after the write succeeded, so a tag in the queue stands for a command that
    // went out in full.
    sent_ahead_.push_back(tag);
    co_return tag;
}

// Tags must be finished in the order they were sent. Responses met on the way that do not belong
// to this APPEND go to the unsolicited queue.
runtime::Task<Result<std::optional<AppendUid>>> Client::finish_append(std::string tag) {
    if (sent_ahead_.empty() || sent_ahead_.front() != tag)
        co_return Error("APPENDs sent ahead are finished in the order they were sent");
    Watch answer = watch("APPEND");
    while (true) {
        // A connection that broke after the server's completion arrived
        // still gives it: the server stored those messages.
        Response r;
        if (broken_) {
            auto buffered = parser_.next();
            if (!buffered.ok() || !*buffered) co_return broken_->context("The IMAP connection is no longer usable");
            r = std::move(**buffered);
        } else {
            LW_CO_TRY(r, co_await read_response(answer));
        }
        if (auto* t = std::get_if<Tagged>(&r)) {
            if (t->tag != tag) {
                LW_CO_TRY_VOID(note_unused(answer));
                queue_unsolicited(std::move(r));
                continue;
            }
            // Removed before the status is looked at: a refused APPEND is finished too, and the
            // next tag has to come to the front.
            sent_ahead_.pop_front();
            last_completion_ = *t;
            if (t->status != Status::Ok) co_return completion_error("APPEND", *t);
            if (t->code && t->code->append_uid) co_return t->code->append_uid;
            co_return std::optional<AppendUid>();
        }
        if (auto* m = std::get_if<Malformed>(&r); m != nullptr && m->tag == tag) {
            sent_ahead_.pop_front();
            co_return m->error.context("IMAP APPEND got an unreadable answer");
        }
        // On a broken connection only buffered responses are left, so their number is bounded
        // already.
        if (!broken_) LW_CO_TRY_VOID(note_unused(answer));
        if (std::holds_alternative<Continuation>(r)) continue;  // none is asked for; a stray one is ignored
        if (std::holds_alternative<Malformed>(r)) continue;
        queue_unsolicited(std::move(r));
    }
}

runtime::Task<Result<std::string>> Client::send_fetch_ahead(std::string set, std::string items) {
    co_return co_await send_ahead("FETCH", std::move(set), std::move(items));
}

runtime::Task<Result<std::string>> Client::send_uid_fetch_ahead(std::string set, std::string items) {
    co_return co_await send_ahead("UID FETCH", std::move(set), std::move(items));
}

// Shared by the two public forms. Unlike send_append_many() it keeps the number of outstanding
// commands below fetches_ahead_allowed_, and it refuses without harm to the connection when that
// is reached.
runtime::Task<Result<std::string>> Client::send_ahead(std::string_view verb, std::string set, std::string items) {
    if (broken_) co_return broken_->context("The IMAP connection is no longer usable");
    if (in_command_) co_return fail(Error("An earlier IMAP command was interrupted"));
    if (sent_ahead_.size() >= fetches_ahead_allowed_)
        co_return Error("As many commands as allowed are already waiting for their answers");
    Command command(verb);
    command.sequence_set(set).raw(items);
    if (command.refused()) co_return *command.refused();
    const std::string tag = next_tag();
    const std::function<void(Response&)> untagged = [this](Response& r) { queue_unsolicited(std::move(r)); };
    Watch sending = watch(verb);
    LW_CO_TRY(std::optional<Response> ended,
              co_await send_command(tag, command, /*sync_literals=*/false, untagged, sending));
    // A FETCH has no literal the server could refuse before its end.
    if (ended) co_return fail(Error("The IMAP server ended a FETCH before it was sent"));
    sent_ahead_.push_back(tag);
    // finish_fetch() needs these counts to work out how many FETCH responses may come.
    named_ahead_.emplace_back(tag, messages_named(set));
    co_return tag;
}

runtime::Task<Result<void>> Client::finish_fetch_held(std::string tag, FetchSink sink) {
    HoldingSections holding(parser_);
    co_return co_await finish_fetch(std::move(tag), std::move(sink), MalformedSink());
}

// Reads until the completion of the oldest command sent ahead. The server may complete a later one
// first, so such completions are put aside in ended_early_ and picked up when that tag's turn
// comes.
runtime::Task<Result<void>> Client::finish_fetch(std::string tag, FetchSink sink, MalformedSink unreadable) {
    if (sent_ahead_.empty() || sent_ahead_.front() != tag)
        co_return Error("Commands sent ahead are finished in the order they were sent");
    std::optional<Error> malformed;
    // Closes the books for this tag, whichever way its completion came: it leaves both queues and
    // in_command_ is released. A refusal by the server outranks an unreadable response.
    auto ended = [&](Response& r) -> Result<void> {
        sent_ahead_.pop_front();
        std::erase_if(named_ahead_, [&](const auto& n) { return n.first == tag; });
        in_command_ = false;
        if (auto* m = std::get_if<Malformed>(&r)) return m->error.context("IMAP FETCH got an unreadable answer");
        const Tagged& t = std::get<Tagged>(r);
        last_completion_ = t;
        if (t.status != Status::Ok) return completion_error("FETCH", t);
        if (malformed) return *malformed;
        return Result<void>();
    };
    // Its completion may have come while an earlier one was being finished.
    for (auto it = ended_early_.begin(); it != ended_early_.end(); ++it)
        if (it->first == tag) {
            Response r = std::move(it->second);
            ended_early_.erase(it);
            co_return ended(r);
        }
    // Tested only now, because a completion already put aside stays valid after the connection has
    // broken.
    if (broken_) co_return broken_->context("The IMAP connection is no longer usable");
    // The search starts at the second entry, as the first is the tag being finished. The check at
    // the top makes sure that there is a first one.
    auto sent_later = [&](const std::string& other) {
        return std::find(sent_ahead_.begin() + 1, sent_ahead_.end(), other) != sent_ahead_.end();
    };
    // Abandoned half-way, the answer's rest would meet the next command.
    in_command_ = true;
    Watch answer = watch("FETCH");
    // Responses read now may answer any FETCH still waiting for its answer.
    answer.named = 0;
    // Adds up what the outstanding commands name, this one included, and stops at UINT64_MAX
    // instead of wrapping.
    for (const auto& [sent, named] : named_ahead_)
        answer.named = *answer.named > UINT64_MAX - named ? UINT64_MAX : *answer.named + named;
    while (true) {
        LW_CO_TRY(Response r, co_await read_response(answer));
        if (auto* t = std::get_if<Tagged>(&r)) {
            if (t->tag == tag) co_return ended(r);
            // The completion of a waiting command must not be lost, since the server sends it
            // once. Tags that belong to no waiting command are merely queued.
            if (sent_later(t->tag)) ended_early_.emplace_back(t->tag, std::move(r));
            else queue_unsolicited(std::move(r));
            continue;
        }
        if (auto* m = std::get_if<Malformed>(&r)) {
            if (m->tag == tag) co_return ended(r);
            if (sent_later(m->tag)) ended_early_.emplace_back(m->tag, std::move(r));
            else if (m->tag == "*" && unreadable) unreadable(std::move(*m));
            else if (!malformed) malformed = m->error;
            continue;
        }
        // Untagged responses do not say which command they answer. The sink may be given messages
        // of a later command here, so the caller has to match them by number or UID.
        if (auto* f = std::get_if<Fetch>(&r)) {
            LW_CO_TRY_VOID(note_fetch(answer));
            sink(std::move(*f));
            continue;
        }
        LW_CO_TRY_VOID(note_unused(answer));
        if (std::holds_alternative<Continuation>(r)) continue;  // none is asked for; a stray one is ignored
        queue_unsolicited(std::move(r));
    }
}

// Returns when there is news, when the server ends IDLE, at the deadline, on a stop or on an
// error. Findings are kept in members because idle() can cancel this wait, and the return value is
// then lost while idle_news_ and idle_done_ remain.
runtime::Task<Result<void>> Client::idle_wait(std::string tag, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        auto next = parser_.next();
        if (!next.ok()) co_return fail(std::move(next).error());
        if (*next) {
            Response& r = **next;
            note(r);
            if (auto* t = std::get_if<Tagged>(&r); t != nullptr && t->tag == tag) {
                // The server ended IDLE on its own; no DONE is due.
                idle_done_ = true;
                last_completion_ = *t;
                if (t->status != Status::Ok) co_return completion_error("IDLE", *t);
                co_return Result<void>();
            }
            // The connection is not given up for this. idle() still sends DONE and reads to the
            // completion, and then reports this error.
            if (auto* m = std::get_if<Malformed>(&r)) co_return m->error;
            if (is_news(r)) {
                idle_news_.push_back(std::move(r));
                co_return Result<void>();
            }
            // Servers send lines such as "* OK Still here" to keep the connection open. They are
            // counted for the result but do not end the wait.
            if (std::holds_alternative<Condition>(r)) ++idle_keepalives_;
            continue;  // a keep-alive or a stray continuation
        }
        // Checked after the parser has run dry, so news already buffered wins over a deadline that
        // has passed.
        if (std::chrono::steady_clock::now() >= deadline) co_return Result<void>();
        auto room = parser_.prepare(kReadSize);
        auto [ec, n] = co_await stream_.read_some_until(asio::buffer(room.data(), room.size()), deadline);
        // The deadline, or the stop signal came first.
        if (ec == asio::error::timed_out || ec == asio::error::operation_aborted) co_return Result<void>();
        if (ec) {
            if (bye_) co_return fail(Error(*bye_).context("The IMAP server ended the session"));
            co_return fail(stream_error(ec));
        }
        if (n == 0) {
            idle_step_ = IdleStep::Done;
            co_return fail(Error("Connection closed by the server"));
        }
        parser_.commit(n);
    }
}

// Waits for changes in three steps: IDLE and its go-ahead, the wait itself, then DONE and the
// completion. After the last step the connection is ready for ordinary commands again.
runtime::Task<Result<IdleResult>> Client::idle(Duration limit, std::optional<runtime::Task<void>> stop) {
    if (broken_) co_return broken_->context("The IMAP connection is no longer usable");
    if (in_command_) co_return fail(Error("An earlier IMAP command was interrupted"));
    if (!sent_ahead_.empty()) co_return Error("A command sent ahead has not been finished");
    in_command_ = true;
    // These members carry the findings from idle_wait() back to here, so traces of an earlier IDLE
    // have to go first.
    idle_news_.clear();
    idle_keepalives_ = 0;
    idle_done_ = false;
    idle_step_ = IdleStep::Start;
    const std::string tag = next_tag();
    Watch starting = watch("IDLE");
    LW_CO_TRY_VOID(co_await write(tag + " IDLE\r\n"));
    while (true) {
        LW_CO_TRY(Response r, co_await read_response(starting));
        if (std::holds_alternative<Continuation>(r)) break;
        if (auto* t = std::get_if<Tagged>(&r); t != nullptr && t->tag == tag) {
            in_command_ = false;
            last_completion_ = *t;
            if (t->status != Status::Ok) co_return completion_error("IDLE", *t);
            co_return IdleResult{};  // an OK without waiting: nothing to report
        }
        // A change may be reported before the go-ahead. It is kept as news, so it is not missed.
        if (is_news(r)) idle_news_.push_back(std::move(r));
        else if (!std::holds_alternative<Condition>(r)) queue_unsolicited(std::move(r));
    }

    idle_step_ = IdleStep::Wait;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool stopped = false;
    Result<void> waited;
    // With news in hand already there is nothing to wait for, and DONE follows at once.
    if (idle_news_.empty()) {
        if (stop) {
            // Both sides run on this task's strand, so the stop signal's
            // completion cannot cancel the wait from another thread mid-way.
            auto outcome = co_await (idle_wait(tag, deadline) || std::move(*stop));
            // Index 1 means the stop signal finished first. waited then keeps its initial success,
            // so a stop is not an error.
            if (outcome.index() == 1) stopped = true;
            else waited = std::move(std::get<0>(outcome));
        } else {
            waited = co_await idle_wait(tag, deadline);
        }
    }
    if (broken_) co_return broken_->context("The IMAP connection is no longer usable");

    // Taken before DONE is sent, as more news may arrive while its answer is read. news_after_done
    // below depends on this order.
    const bool news_before_done = !idle_news_.empty();
    if (!idle_done_) {
        idle_step_ = IdleStep::Done;
        // A fresh watch, because the limits of the first one may have run out during a long wait.
        Watch ending = watch("IDLE");
        LW_CO_TRY_VOID(co_await write("DONE\r\n"));
        while (true) {
            LW_CO_TRY(Response r, co_await read_response(ending));
            if (auto* t = std::get_if<Tagged>(&r); t != nullptr && t->tag == tag) {
                last_completion_ = *t;
                // An error from the wait came first and is the cause, so it is not overwritten by
                // what follows.
                if (t->status != Status::Ok && waited.ok()) waited = completion_error("IDLE", *t);
                break;
            }
            if (auto* m = std::get_if<Malformed>(&r)) {
                if (m->tag == tag) {
                    if (waited.ok()) waited = m->error;
                    break;
                }
                if (waited.ok()) waited = m->error;
                continue;
            }
            if (is_news(r)) idle_news_.push_back(std::move(r));
        }
    }
    // Reached only when the completion has been read, so the next command starts on a clean line.
    // The early returns above leave in_command_ set or the connection broken, except where it was
    // cleared by hand.
    in_command_ = false;
    if (!waited.ok()) co_return std::move(waited).error();
    IdleResult result;
    result.news = std::move(idle_news_);
    idle_news_.clear();
    result.keepalives = idle_keepalives_;
    // True when the wait itself was quiet and the news came between DONE and the completion. A
    // stop outranks news in the outcome, but the news is still returned with it.
    result.news_after_done = !news_before_done && !result.news.empty();
    result.outcome = stopped ? IdleOutcome::Stopped : result.news.empty() ? IdleOutcome::Quiet : IdleOutcome::News;
    co_return result;
}

// On a broken connection there is no one to say goodbye to, and that counts as success.
runtime::Task<Result<void>> Client::logout() {
    if (broken_) {
        stream_.close();
        co_return Result<void>();
    }
    auto done = co_await run_ok(Command("LOGOUT"));
    // Closes whatever the server answered. This also sets broken_, so later commands are refused
    // with a clear reason.
    close();
    // Some servers hang up right after their BYE, before the completion.
    if (!done.ok() && !bye_) co_return std::move(done).error();
    co_return Result<void>();
}

// Runs an arbitrary command and returns its answer as it came. The handler takes every untagged
// response, so unreadable ones do not fail the command and nothing is queued, and NO or BAD is
// found in completion, not reported as an error.
runtime::Task<Result<CommandResult>> Client::execute(Command command) {
    CommandResult result;
    auto handler = [&](Response& r) {
        result.untagged.push_back(std::move(r));
        return true;
    };
    LW_CO_TRY(Tagged t, co_await run(command, handler));
    result.completion = std::move(t);
    co_return result;
}

}  // namespace lw::email::imap
