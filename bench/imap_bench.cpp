// The IMAP layer's speed: the response reader on FETCH answers, fed the way
// the session feeds it (64 KiB reads straight into its buffer), and the whole
// session fetching the headers of a large mailbox from a local Dovecot
// against the fastest plain loop that reads and discards the same answer.
//
// LW_IMAP_BENCH_MESSAGES sets the mailbox size (100,000 by default); filling
// it and letting Dovecot index it takes some seconds once per run.
#include "email/imap/client.hpp"
#include "email/imap/parser.hpp"
#include "filled_dovecot.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using lw::email::imap::Parser;

// A header-sync answer for `count` messages: UID, FLAGS, INTERNALDATE,
// RFC822.SIZE, ENVELOPE, BODYSTRUCTURE and a HEADER.FIELDS literal.
std::string header_fetch_answer(int count) {
    std::string out;
    const std::string fields =
        "References: <a@example.com> <b@example.com>\r\nList-Id: Example list <list.example.com>\r\n"
        "Delivered-To: user@example.com\r\nReturn-Path: <sender@example.com>\r\n\r\n";
    for (int i = 1; i <= count; ++i) {
        out += fmt::format(
            "* {0} FETCH (UID {0} FLAGS (\\Seen $Forwarded) INTERNALDATE \"17-Jul-2024 02:44:25 -0700\" "
            "RFC822.SIZE {1} ENVELOPE (\"Wed, 17 Jul 2024 02:23:25 -0700\" \"Re: the quarterly numbers, part {0}\" "
            "((\"Terry Gray\" NIL \"gray\" \"example.com\")) ((\"Terry Gray\" NIL \"gray\" \"example.com\")) "
            "((\"Terry Gray\" NIL \"gray\" \"example.com\")) ((NIL NIL \"team\" \"example.com\")) "
            "((\"John Klensin\" NIL \"klensin\" \"example.org\")) NIL \"<prev{0}@example.com>\" \"<msg{0}@example.com>\") "
            "BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 1152 23 NIL NIL NIL NIL)"
            "(\"application\" \"pdf\" (\"name\" \"a.pdf\") NIL NIL \"base64\" 4554 NIL (\"attachment\" (\"filename\" \"a.pdf\")) NIL NIL) "
            "\"mixed\" (\"boundary\" \"xyz\") NIL NIL NIL) "
            "BODY[HEADER.FIELDS (REFERENCES LIST-ID DELIVERED-TO RETURN-PATH)] {{{2}}}\r\n{3})\r\n",
            i, 4000 + i, fields.size(), fields);
    }
    return out;
}

// Whole messages: mostly literal bytes, which framing skips by length.
std::string body_fetch_answer(int count, size_t size) {
    std::string body;
    while (body.size() < size) body += "A line of a message body, long enough to look like prose in a mail.\r\n";
    body.resize(size);
    std::string out;
    for (int i = 1; i <= count; ++i) out += fmt::format("* {0} FETCH (UID {0} BODY[] {{{1}}}\r\n{2})\r\n", i, size, body);
    return out;
}

void run(benchmark::State& state, const std::string& answer) {
    size_t responses = 0;
    for (auto _ : state) {
        Parser parser;
        for (size_t at = 0; at < answer.size(); at += 64 * 1024) {
            size_t n = std::min<size_t>(64 * 1024, answer.size() - at);
            auto room = parser.prepare(n);
            std::memcpy(room.data(), answer.data() + at, n);
            parser.commit(n);
            while (auto next = parser.next()) {
                if (!*next) break;
                benchmark::DoNotOptimize(**next);
                ++responses;
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(answer.size()));
    state.counters["responses/s"] = benchmark::Counter(double(responses), benchmark::Counter::kIsRate);
}

void BM_ImapParseHeaderFetch(benchmark::State& state) {
    static const std::string answer = header_fetch_answer(10'000);
    run(state, answer);
}
BENCHMARK(BM_ImapParseHeaderFetch)->Unit(benchmark::kMillisecond);

void BM_ImapParseBodyFetch(benchmark::State& state) {
    static const std::string answer = body_fetch_answer(200, 100 * 1024);
    run(state, answer);
}
BENCHMARK(BM_ImapParseBodyFetch)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ against Dovecot
//
// Both loops run against the same filled and warmed Dovecot (see
// filled_dovecot.hpp); each timed fetch is the whole answer to
// UID FETCH 1:* of a header sync's items. The plain loop runs first and the
// session reports its time as a multiple of the plain loop's ("x_plain").

using lw::bench::filled_dovecot;
using lw::bench::filled_mailbox_size;
using lw::bench::kHeaderFetchItems;

// The plain loop's fastest fetch in this run, in seconds (0 before it ran).
double plain_fetch_seconds = 0;

// The floor: blocking reads into one buffer, looking only for the tagged end.
class PlainConnection {
public:
    explicit PlainConnection(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~PlainConnection() { ::close(fd_); }
    void send(const std::string& line) {
        if (::write(fd_, line.data(), line.size()) != ssize_t(line.size())) throw std::runtime_error("write");
    }
    // Reads and discards until a line starting with `end` (e.g. "\r\nb OK"); returns the bytes read.
    size_t discard_until(const std::string& end) {
        size_t total = 0;
        std::string tail;
        while (true) {
            ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
            if (n <= 0) throw std::runtime_error("read");
            total += size_t(n);
            // Only the end of each read is looked at, with the end of the one before.
            // A completion line is short; 512 bytes always hold its start.
            size_t keep = std::min<size_t>(size_t(n), 512);
            tail.append(buffer_ + n - keep, keep);
            if (tail.find(end) != std::string::npos) return total;
            if (tail.size() > 512) tail.erase(0, tail.size() - 512);
        }
    }

private:
    int fd_;
    char buffer_[256 * 1024];
};

void BM_ImapPlainReadLoop(benchmark::State& state) {
    auto& peer = filled_dovecot();
    size_t bytes = 0;
    double fastest = 0;
    for (auto _ : state) {
        PlainConnection c(peer.imap_port());
        c.discard_until("\r\n");
        c.send("a LOGIN alice alice-secret\r\n");
        c.discard_until("a OK");
        c.send("s SELECT INBOX\r\n");
        c.discard_until("s OK");
        auto started = std::chrono::steady_clock::now();
        c.send(std::string("f UID FETCH 1:* ") + kHeaderFetchItems + "\r\n");
        bytes = c.discard_until("\r\nf OK");
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        c.send("l LOGOUT\r\n");
        state.SetIterationTime(took.count());
        fastest = fastest == 0 ? took.count() : std::min(fastest, took.count());
    }
    plain_fetch_seconds = fastest;
    state.counters["fastest_ms"] = fastest * 1000;
    state.counters["answer_bytes"] = double(bytes);
    state.counters["messages"] = double(filled_mailbox_size());
}
BENCHMARK(BM_ImapPlainReadLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The session: every response parsed into its record and handed over.
void BM_ImapSessionHeaderFetch(benchmark::State& state) {
    auto& peer = filled_dovecot();
    double fastest = 0;
    for (auto _ : state) {
        auto result = lw::runtime::block_on([](uint16_t port) -> lw::runtime::Task<lw::Result<std::pair<double, size_t>>> {
            lw::email::imap::Options options;
            options.host = "127.0.0.1";
            options.port = port;
            options.security = lw::email::SecurityMode::None;
            LW_CO_TRY(auto client, co_await lw::email::imap::Client::connect(options));
            LW_CO_TRY_VOID(co_await client.login(lw::test::DovecotPeer::user(), lw::test::DovecotPeer::password()));
            LW_CO_TRY_VOID(co_await client.select("INBOX"));
            size_t records = 0;
            auto started = std::chrono::steady_clock::now();
            LW_CO_TRY_VOID(co_await client.uid_fetch("1:*", kHeaderFetchItems, [&](lw::email::imap::Fetch&& f) {
                benchmark::DoNotOptimize(f);
                ++records;
            }));
            std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            LW_CO_TRY_VOID(co_await client.logout());
            co_return std::make_pair(took.count(), records);
        }(peer.imap_port()));
        if (!result.ok()) {
            state.SkipWithError(result.error().full().c_str());
            return;
        }
        if (result->second != size_t(filled_mailbox_size())) state.SkipWithError("not every message came back");
        state.SetIterationTime(result->first);
        fastest = fastest == 0 ? result->first : std::min(fastest, result->first);
    }
    state.counters["fastest_ms"] = fastest * 1000;
    // Fastest against fastest: both see the same warm server.
    if (plain_fetch_seconds > 0) state.counters["x_plain"] = fastest / plain_fetch_seconds;
}
BENCHMARK(BM_ImapSessionHeaderFetch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
