// The IMAP client session: one connection, one awaitable per command, typed
// results. It owns the I/O, the tags, the time limits and what happens when
// a command is interrupted; the parser owns the bytes.
//
// A session serves one task at a time. Untagged responses a command does
// not use (EXISTS during a FETCH, say) are queued for `take_unsolicited`.
// After an I/O failure, a time-out, an unreadable stream or an interrupted
// command the session is broken: every later command fails at once.
#pragma once

#include "base/error.hpp"
#include "email/imap/command.hpp"
#include "email/imap/objects.hpp"
#include "email/imap/parser.hpp"
#include "email/security.hpp"
#include "email/stream.hpp"
#include "runtime.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::email::imap {

struct Options {
    std::string host;
    uint16_t port = 993;
    SecurityMode security = SecurityMode::Tls;
    // TCP connect, TLS handshake and the greeting, each.
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
    // How long any one read may wait for the server once a command is sent.
    std::chrono::steady_clock::duration response_timeout = std::chrono::seconds(120);
    // The slowest pace an answer (the greeting too) may keep: it may fall
    // behind `answer_floor` bytes a minute by `answer_slack` at most. What
    // comes faster earns the slack back, so a server that works, however
    // slow its line, keeps going: a 30 MB message over 1 Mbit/s comes at
    // about 7 MB a minute. A byte every few seconds ends the answer after
    // about `answer_slack`, whatever it builds (lines, a line, a literal).
    // A long command whose progress the server reports as it goes (a
    // count or a percentage that rises) gets the slack afresh each time.
    std::chrono::steady_clock::duration answer_slack = std::chrono::seconds(120);
    size_t answer_floor = 1u << 20;  // bytes a minute; 0: no floor
    // How long the whole answer to one command may take, however steadily
    // it comes: a server may fill the wait with lines that answer nothing.
    std::chrono::steady_clock::duration command_deadline = std::chrono::minutes(60);
    // Untagged responses one command may bring that it does not use
    // ("* OK still thinking"); one more breaks the connection.
    size_t max_unused_per_command = 100'000;
    // FETCH responses a FETCH or STORE may bring beyond two for each message
    // it names: a server tells of flags changed elsewhere meanwhile, or
    // answers one message in two responses. One more breaks the connection.
    size_t max_extra_fetches = 1000;
    Limits limits;
    // Unused untagged responses kept for take_unsolicited; the oldest go first.
    size_t max_unsolicited = 10'000;
};

// What SELECT and EXAMINE report. A server may leave out UIDNEXT and the rest.
struct SelectResult {
    uint32_t exists = 0;
    uint32_t recent = 0;
    std::optional<uint32_t> uid_validity;
    std::optional<uint32_t> uid_next;
    std::optional<uint32_t> unseen;
    std::optional<uint64_t> highest_modseq;
    bool no_modseq = false;  // CONDSTORE asked for, but the mailbox keeps no mod-sequences
    bool read_only = false;
    std::vector<std::string> flags;
    std::vector<std::string> permanent_flags;
};

enum class IdleOutcome {
    News,     // the server reported a change
    Quiet,    // the time limit passed (or the server ended IDLE) with nothing new
    Stopped,  // the stop signal came first
};

struct IdleResult {
    IdleOutcome outcome = IdleOutcome::Quiet;
    // The untagged responses that counted as news, also those that came
    // after DONE (servers that never push send them only then).
    std::vector<Response> news;
    // Keep-alives ("* OK Still here") seen while waiting.
    size_t keepalives = 0;
    // Nothing counted as news until DONE was sent: the server reported the
    // change only then (some servers never push while idling).
    bool news_after_done = false;
};

// Where an IDLE failed: sending it and waiting for the continuation,
// waiting for news, or ending it with DONE.
enum class IdleStep { Start, Wait, Done };

// The answer to a raw command: its untagged responses and its completion.
struct CommandResult {
    std::vector<Response> untagged;
    Tagged completion;
};

// Whether an untagged response tells an idling or polling client that
// something changed (EXISTS, EXPUNGE, FETCH...), not a status line.
bool is_news(const Response& r);

class Client {
public:
    using Duration = std::chrono::steady_clock::duration;
    using FetchSink = std::function<void(Fetch&&)>;
    // Takes the untagged responses of a FETCH that could not be read.
    using MalformedSink = std::function<void(Malformed&&)>;

    // Connects, reads the greeting and, for STARTTLS, upgrades the connection
    // (the capabilities from before TLS are thrown away and asked again).
    static runtime::Task<Result<Client>> connect(Options options);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // --- State
    bool broken() const { return broken_.has_value(); }
    // The session broke because the server stopped answering within the
    // response time limit, did not finish an answer by its deadline or
    // flooded it (not because it refused or hung up).
    bool stopped_answering() const { return stopped_answering_; }
    // Why the session broke, once it has.
    const std::optional<Error>& failure() const { return broken_; }
    bool authenticated() const { return authenticated_; }
    bool is_tls() const { return stream_.is_tls(); }
    // The capabilities last announced; empty when the server has not said.
    const std::vector<std::string>& capabilities() const { return capabilities_; }
    bool has_capability(std::string_view name) const;  // among those, ASCII case ignored
    // Untagged responses no command used, oldest first; the queue is emptied.
    std::vector<Response> take_unsolicited();
    // The completion of the last command that got one.
    const std::optional<Tagged>& last_completion() const { return last_completion_; }

    // --- Commands. Failures: the server's NO or BAD ("IMAP SELECT refused"
    // around "[code] text"), or the connection's fault.
    runtime::Task<Result<std::vector<std::string>>> capability();
    runtime::Task<Result<void>> noop();
    runtime::Task<Result<void>> login(std::string user, std::string password);
    // SASL XOAUTH2. A refusal the server explains in a second continuation is
    // answered with an empty line, as the mechanism wants.
    runtime::Task<Result<void>> authenticate_xoauth2(std::string user, std::string token);

    runtime::Task<Result<SelectResult>> select(std::string mailbox, bool condstore = false);
    runtime::Task<Result<SelectResult>> examine(std::string mailbox);
    // `items` as in "(MESSAGES UIDNEXT UNSEEN)".
    runtime::Task<Result<MailboxStatusData>> status(std::string mailbox, std::string items);
    runtime::Task<Result<std::vector<ListEntry>>> list(std::string reference, std::string pattern);
    // The same, keeping at most `keep` entries (and any named INBOX beyond
    // them); `listed` gets how many the server named.
    runtime::Task<Result<std::vector<ListEntry>>> list(std::string reference, std::string pattern, size_t keep,
                                                       size_t& listed);
    runtime::Task<Result<void>> create(std::string mailbox);
    // NAMESPACE: the prefix of the personal namespace; empty when the
    // server names none.
    runtime::Task<Result<std::string>> personal_namespace();
    // CREATE with a special-use attribute ("\\Trash"): "CREATE x (USE (\\Trash))".
    runtime::Task<Result<void>> create_special(std::string mailbox, std::string attribute);
    runtime::Task<Result<void>> delete_mailbox(std::string mailbox);
    runtime::Task<Result<void>> rename(std::string from, std::string to);

    // FETCH responses are handed to `sink` one by one as they arrive; one
    // that cannot be read fails the command (after its completion is read,
    // so the session stays usable). `items` as in "(UID FLAGS ENVELOPE)".
    runtime::Task<Result<void>> uid_fetch(std::string set, std::string items, FetchSink sink);
    runtime::Task<Result<std::vector<Fetch>>> uid_fetch(std::string set, std::string items);
    // The same, but an unreadable FETCH response goes to `unreadable` and
    // costs only that message: the command still succeeds.
    runtime::Task<Result<void>> uid_fetch(std::string set, std::string items, FetchSink sink, MalformedSink unreadable);
    // The same, but the data of BODY[...] sections comes in each section's
    // `held`: the bytes stay in the buffer they were read into, no copy.
    runtime::Task<Result<void>> uid_fetch_held(std::string set, std::string items, FetchSink sink);
    // FETCH by message sequence numbers.
    runtime::Task<Result<void>> fetch(std::string set, std::string items, FetchSink sink);
    runtime::Task<Result<void>> fetch(std::string set, std::string items, FetchSink sink, MalformedSink unreadable);
    // `criteria` is search-key text from the program ("ALL", "DELETED",
    // "UID 5:*"); strings inside it must already be quoted.
    runtime::Task<Result<SearchResult>> uid_search(std::string criteria);
    // `item` as in "+FLAGS (\\Seen)". The FETCH responses it brings are dropped.
    runtime::Task<Result<void>> uid_store(std::string set, std::string item);
    runtime::Task<Result<std::optional<CopyUid>>> uid_copy(std::string set, std::string mailbox);
    runtime::Task<Result<std::optional<CopyUid>>> uid_move(std::string set, std::string mailbox);
    // Both return the sequence numbers the server reported as expunged.
    runtime::Task<Result<std::vector<uint32_t>>> expunge();
    runtime::Task<Result<std::vector<uint32_t>>> uid_expunge(std::string set);
    // Uploads `message` with a synchronising literal: the server may refuse it
    // before any of it is sent. `flags` may be empty. No internal date is sent.
    runtime::Task<Result<std::optional<AppendUid>>> append(std::string mailbox, std::string message,
                                                           std::vector<std::string> flags);
    // Uploads the messages with one APPEND of several (MULTIAPPEND, which the
    // server must offer), each with `flags`: the server stores all or none.
    // The literals go without waiting where the server allows it (LITERAL+,
    // or LITERAL- for the small ones). The messages are not copied: they
    // must stay alive until the call ends.
    runtime::Task<Result<std::optional<AppendUid>>> append_many(std::string mailbox,
                                                                std::vector<std::string_view> messages,
                                                                std::vector<std::string> flags);
    // The same APPEND of several, sent without waiting for its completion,
    // so that the next one can be on its way while the server stores this
    // one. The server must offer MULTIAPPEND and LITERAL+. Returns the
    // command's tag once it is written; finish_append then reads its
    // completion. Sent APPENDs are finished in the order they were sent,
    // and no other command may be run while one is unfinished.
    runtime::Task<Result<std::string>> send_append_many(std::string mailbox, std::vector<std::string_view> messages,
                                                        std::vector<std::string> flags);
    runtime::Task<Result<std::optional<AppendUid>>> finish_append(std::string tag);
    // A FETCH by sequence numbers sent without waiting for its answer, so
    // that the server can work on it while the caller is busy with the one
    // before; finish_fetch then reads its responses into the sinks as
    // fetch() does. Like APPENDs sent ahead, it must be finished before any
    // other command runs.
    runtime::Task<Result<std::string>> send_fetch_ahead(std::string set, std::string items);
    runtime::Task<Result<void>> finish_fetch(std::string tag, FetchSink sink, MalformedSink unreadable);
    // The same by UID, with the body sections held as uid_fetch_held()
    // holds them. The responses read while one is finished go to its sink
    // whichever command they answer: the caller tells them apart by UID.
    runtime::Task<Result<std::string>> send_uid_fetch_ahead(std::string set, std::string items);
    runtime::Task<Result<void>> finish_fetch_held(std::string tag, FetchSink sink);
    // How many FETCHes may be sent ahead and unfinished at once; one unless
    // the caller asks for more.
    void allow_fetches_ahead(size_t count) { fetches_ahead_allowed_ = count == 0 ? 1 : count; }
    // Commands sent ahead and not finished yet.
    size_t commands_ahead() const { return sent_ahead_.size(); }
    // Whether APPENDs can be sent ahead of their completions.
    bool can_send_appends_ahead() const { return has_capability("MULTIAPPEND") && has_capability("LITERAL+"); }

    // Waits in IDLE until the server reports news, `limit` passes, or `stop`
    // completes, then sends DONE and reads the completion. Keep-alives
    // ("* OK Still here") are not news.
    runtime::Task<Result<IdleResult>> idle(Duration limit, std::optional<runtime::Task<void>> stop = std::nullopt);
    // The step the last idle() was in when it failed. The server closing
    // the connection while it waits counts as a failure to end it.
    IdleStep idle_step() const { return idle_step_; }

    // LOGOUT; the connection is closed whether or not the server answered.
    runtime::Task<Result<void>> logout();

    // Any command; every untagged response comes back in the result. A NO or
    // BAD completion is returned as such, not as an error.
    runtime::Task<Result<CommandResult>> execute(Command command);

    // Drops the connection without LOGOUT.
    void close();

private:
    struct Exchange;
    using Handler = std::function<bool(Response&)>;  // true: the response was used
    using ContinuationHandler = std::function<std::optional<std::string>(const Continuation&)>;

    explicit Client(Options options, Stream stream);

    runtime::Task<Result<void>> read_greeting();
    runtime::Task<Result<void>> starttls();
    // Sends `command` and reads up to its completion. Untagged responses go to
    // `handler`, then to the unsolicited queue. Errors only for the connection
    // and for a refused argument; the completion may be NO or BAD. With
    // `fetched_set`, the FETCH responses of the answer are held to what that
    // set names (a FETCH's or STORE's).
    runtime::Task<Result<Tagged>> run(const Command& command, const Handler& handler,
                                      const ContinuationHandler& on_continuation = {}, bool sync_literals = false,
                                      std::optional<std::string_view> fetched_set = std::nullopt);
    // run(), then NO/BAD and unreadable responses as errors.
    runtime::Task<Result<Tagged>> run_ok(const Command& command, const Handler& handler = {},
                                         const ContinuationHandler& on_continuation = {}, bool sync_literals = false,
                                         std::optional<std::string_view> fetched_set = std::nullopt);
    // The answer to one command (or the greeting) as it is read: the limits
    // it is read within, the lines it brought that it did not use and the
    // FETCH responses it brought.
    struct Watch {
        std::string verb;  // "SELECT"; "the greeting"
        std::string what;  // "its answer to SELECT"; "its greeting"
        Duration wait;     // the longest silence
        std::chrono::steady_clock::time_point deadline;
        // When the answer has fallen `answer_slack` behind the floor: each
        // byte received moves it on, never more than the slack past now.
        std::chrono::steady_clock::time_point due;
        std::chrono::steady_clock::time_point last_byte;
        size_t unused = 0;
        // Messages the FETCH or STORE names (none: no FETCH is held to a
        // set), the most the mailbox was said to hold meanwhile, and the
        // FETCH responses so far.
        std::optional<uint64_t> named;
        uint32_t most_exists = 0;
        size_t fetches = 0;
        // The furthest the server said it has come with the command.
        std::optional<uint64_t> progress;
    };
    Watch watch(std::string_view verb) const;
    Watch greeting_watch() const;
    // Writes `command` after `tag`, its literals announced as the server
    // allows: a synchronising one (`sync_literals`, or a server without
    // LITERAL+/LITERAL-) waits for the continuation, and untagged responses
    // that come meanwhile go to `dispatch`. Nothing when all of it was
    // written; the command's own completion (or unreadable answer) when the
    // server ended it before that. Waits for the continuation within
    // `answer`'s limits.
    runtime::Task<Result<std::optional<Response>>> send_command(const std::string& tag, const Command& command,
                                                                bool sync_literals,
                                                                const std::function<void(Response&)>& dispatch,
                                                                Watch& answer);
    // The next response, read within the answer's limits.
    runtime::Task<Result<Response>> read_response(Watch& watch);
    // Bytes received for the answer move its pace on.
    void keep_pace(Watch& watch, size_t bytes) const;
    // After a write of ours the server's pace counts afresh.
    void restart_pace(Watch& watch) const;
    // Why reading the answer stopped at one of its limits, the one that
    // ended the wait at `ended`; breaks the session.
    Error gave_up(const Watch& watch, std::chrono::steady_clock::time_point ended, bool at_deadline);
    // Counts one line the command did not use; past the cap, the session breaks.
    Result<void> note_unused(Watch& watch);
    // Counts one FETCH response; past what the command named, and the
    // margin, the session breaks.
    Result<void> note_fetch(Watch& watch);
    runtime::Task<Result<void>> write(std::string_view bytes);
    runtime::Task<Result<SelectResult>> select_like(std::string_view verb, std::string mailbox, bool condstore);
    runtime::Task<Result<void>> fetch_like(std::string_view verb, std::string set, std::string items, FetchSink sink,
                                           MalformedSink unreadable = {});
    runtime::Task<Result<std::optional<CopyUid>>> copy_like(std::string_view verb, std::string set, std::string mailbox);
    runtime::Task<Result<std::vector<uint32_t>>> expunge_like(Command command);
    runtime::Task<Result<void>> after_authentication(const Tagged& completion);
    runtime::Task<Result<void>> idle_wait(std::string tag, std::chrono::steady_clock::time_point deadline);

    // While a sign-in runs, whatever the server says is redacted with its
    // secrets (servers that quote a refused command quote them too).
    class Hiding {
    public:
        Hiding(Client& client, std::vector<std::string> secrets);
        ~Hiding();
        Hiding(const Hiding&) = delete;
        Hiding& operator=(const Hiding&) = delete;

    private:
        Client& client_;
    };
    std::string hide(std::string_view text) const;
    Error hide(const Error& error) const;
    // True for an untagged status line that quotes a secret: it is dropped,
    // neither queued nor reported.
    bool swallows_echo(const Response& r) const;

    Error fail(Error error);  // marks the session broken
    void note(const Response& response);  // capabilities, BYE
    void queue_unsolicited(Response response);
    std::string next_tag();

    Options options_;
    Stream stream_;
    Parser parser_;
    uint64_t tag_counter_ = 0;
    std::vector<std::string> capabilities_;
    bool authenticated_ = false;
    std::deque<Response> unsolicited_;
    std::optional<Tagged> last_completion_;
    std::optional<std::string> bye_;  // the text of a BYE the server sent
    std::optional<Error> broken_;
    bool stopped_answering_ = false;
    bool in_command_ = false;
    std::deque<std::string> sent_ahead_;  // tags of APPENDs sent and not finished, oldest first
    // The messages each FETCH sent ahead names, by tag.
    std::vector<std::pair<std::string, uint64_t>> named_ahead_;
    // The selected mailbox's message count as the server last told it.
    std::optional<uint32_t> exists_;
    size_t fetches_ahead_allowed_ = 1;
    // Completions of commands sent ahead that came while an earlier one was
    // being finished, by tag.
    std::vector<std::pair<std::string, Response>> ended_early_;
    runtime::Task<Result<std::string>> send_ahead(std::string_view verb, std::string set, std::string items);
    std::vector<std::string> secrets_;  // of the sign-in in progress
    // While idling: what counted as news, and whether the IDLE already ended.
    std::vector<Response> idle_news_;
    size_t idle_keepalives_ = 0;
    bool idle_done_ = false;
    IdleStep idle_step_ = IdleStep::Start;
};

// The error for a NO or BAD completion: "IMAP {verb} refused" (NO) or
// "IMAP {verb} rejected as bad" (BAD) around "[code] text" as sent.
Error completion_error(std::string_view verb, const Tagged& completion);

}  // namespace lw::email::imap
