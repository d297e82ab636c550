// The IMAP layer's speed: the response reader on FETCH answers, fed the way
// the session feeds it (64 KiB reads straight into its buffer), and the whole
// session fetching the headers of a large mailbox from a local Dovecot
// against the fastest plain loop that reads and discards the same answer.
//
// LW_IMAP_BENCH_MESSAGES sets the mailbox size (100,000 by default); filling
// it and letting Dovecot index it takes a minute the first time.
#include "email/imap/client.hpp"
#include "email/imap/login.hpp"
#include "email/imap/session.hpp"
#include "email/imap/parser.hpp"
#include "peers.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

constexpr const char* kHeaderItems = "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)";

int mailbox_size() {
    const char* env = std::getenv("LW_IMAP_BENCH_MESSAGES");
    return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 100'000;
}

// One Dovecot for the whole run, its INBOX filled and indexed once.
lw::test::DovecotPeer& filled_dovecot() {
    static std::unique_ptr<lw::test::DovecotPeer> peer = [] {
        auto p = std::make_unique<lw::test::DovecotPeer>();
        const int count = mailbox_size();
        for (int i = 1; i <= count; ++i) {
            lw::test::Delivery delivery;
            delivery.seen = i % 3 == 0;
            p->deliver(lw::test::DovecotPeer::user(),
                       fmt::format("From: \"Sender {0}\" <sender{0}@example.com>\r\nTo: team@example.com, "
                                   "\"Bob\" <bob@example.org>\r\nCc: list@example.net\r\n"
                                   "Subject: Re: the quarterly numbers, part {0}\r\n"
                                   "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <m{0}@example.com>\r\n"
                                   "In-Reply-To: <m{1}@example.com>\r\n\r\nBody of message {0}.\r\n",
                                   i, i - 1),
                       delivery);
        }
        // Let Dovecot index the mailbox and cache the envelopes before anything is timed.
        auto warm = lw::runtime::block_on([](uint16_t port) -> lw::runtime::Task<lw::Result<void>> {
            lw::email::imap::Options options;
            options.host = "127.0.0.1";
            options.port = port;
            options.security = lw::email::SecurityMode::None;
            options.response_timeout = std::chrono::minutes(10);
            LW_CO_TRY(auto client, co_await lw::email::imap::Client::connect(options));
            LW_CO_TRY_VOID(co_await client.login(lw::test::DovecotPeer::user(), lw::test::DovecotPeer::password()));
            LW_CO_TRY_VOID(co_await client.select("INBOX"));
            LW_CO_TRY_VOID(co_await client.uid_fetch("1:*", kHeaderItems, [](lw::email::imap::Fetch&&) {}));
            co_return co_await client.logout();
        }(p->imap_port()));
        if (!warm.ok()) throw lw::Failure(warm.error());
        return p;
    }();
    return *peer;
}

// The session: every response parsed into its record and handed over.
void BM_ImapSessionHeaderFetch(benchmark::State& state) {
    auto& peer = filled_dovecot();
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
            LW_CO_TRY_VOID(co_await client.uid_fetch("1:*", kHeaderItems, [&](lw::email::imap::Fetch&& f) {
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
        if (result->second != size_t(mailbox_size())) state.SkipWithError("not every message came back");
        state.SetIterationTime(result->first);
    }
}
BENCHMARK(BM_ImapSessionHeaderFetch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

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

// Signs in, selects INBOX and times one UID FETCH 1:* of `items` read and
// discarded; `bytes` gets the answer's size.
double plain_fetch(uint16_t port, const std::string& items, size_t& bytes) {
    PlainConnection c(port);
    c.discard_until("\r\n");
    c.send("a LOGIN alice alice-secret\r\n");
    c.discard_until("a OK");
    c.send("s SELECT INBOX\r\n");
    c.discard_until("s OK");
    auto started = std::chrono::steady_clock::now();
    c.send("f UID FETCH 1:* " + items + "\r\n");
    bytes = c.discard_until("\r\nf OK");
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    c.send("l LOGOUT\r\n");
    return took.count();
}

void BM_ImapPlainReadLoop(benchmark::State& state) {
    auto& peer = filled_dovecot();
    size_t bytes = 0;
    for (auto _ : state) state.SetIterationTime(plain_fetch(peer.imap_port(), kHeaderItems, bytes));
    state.counters["answer_bytes"] = double(bytes);
}
BENCHMARK(BM_ImapPlainReadLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ------------------------------------------------- header records from Dovecot

namespace header_records {

// The header pass's FETCH of the whole mailbox, with the body structure.
constexpr const char* kItems = "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)";

// Resident memory of the process in bytes.
size_t resident_bytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

// Dovecot answers the same FETCH twice before anything is timed, so its
// caches hold what the timed runs ask for.
lw::test::DovecotPeer& warmed_dovecot() {
    static lw::test::DovecotPeer& peer = [] () -> lw::test::DovecotPeer& {
        auto& p = filled_dovecot();
        size_t bytes = 0;
        for (int round = 0; round < 2; ++round) plain_fetch(p.imap_port(), kItems, bytes);
        return p;
    }();
    return peer;
}

// The session turning every FETCH response into a MessageHeader as it
// arrives (nothing of the answer is held), against the plain loop below.
void BM_ImapHeaderRecords(benchmark::State& state) {
    auto& peer = warmed_dovecot();
    size_t growth = 0;
    for (auto _ : state) {
        auto result = lw::runtime::block_on([](uint16_t port, size_t& growth) -> lw::runtime::Task<lw::Result<std::pair<double, size_t>>> {
            lw::email::imap::ImapClient connect{"127.0.0.1", port, lw::email::SecurityMode::None};
            LW_CO_TRY(auto session, co_await connect.connect_password(lw::test::DovecotPeer::user(), lw::test::DovecotPeer::password()));
            LW_CO_TRY_VOID(co_await session.select_mailbox("INBOX"));
            size_t records = 0;
            const size_t before = resident_bytes();
            auto started = std::chrono::steady_clock::now();
            LW_CO_TRY(auto unreadable, co_await session.each_header(true, "1:*", kItems, "bench", "bench:INBOX",
                                                                    [&](lw::email::types::MessageHeader&& h) {
                                                                        benchmark::DoNotOptimize(h);
                                                                        ++records;
                                                                    }));
            std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            growth = std::max(growth, resident_bytes() > before ? resident_bytes() - before : 0);
            if (!unreadable.empty()) co_return lw::Error("some responses could not be read");
            LW_CO_TRY_VOID(co_await lw::email::imap::ImapSession::logout(std::move(session)));
            co_return std::make_pair(took.count(), records);
        }(peer.imap_port(), growth));
        if (!result.ok()) {
            state.SkipWithError(result.error().full().c_str());
            return;
        }
        if (result->second != size_t(mailbox_size())) state.SkipWithError("not every message came back");
        state.SetIterationTime(result->first);
    }
    state.counters["rss_growth_MiB"] = double(growth) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ImapHeaderRecords)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor for the same answer: blocking reads, looking only for the tagged end.
void BM_ImapHeaderRecordsPlainLoop(benchmark::State& state) {
    auto& peer = warmed_dovecot();
    size_t bytes = 0;
    for (auto _ : state) state.SetIterationTime(plain_fetch(peer.imap_port(), kItems, bytes));
    state.counters["answer_bytes"] = double(bytes);
}
BENCHMARK(BM_ImapHeaderRecordsPlainLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace header_records

}  // namespace
