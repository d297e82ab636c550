// The IMAP layer's speed: the response reader on FETCH answers, fed the way
// the session feeds it (64 KiB reads straight into its buffer), and the whole
// session fetching the headers of a large mailbox from a local Dovecot
// against the fastest plain loop that reads and discards the same answer.
//
// LW_IMAP_BENCH_MESSAGES sets the mailbox size (100,000 by default); filling
// it and letting Dovecot index it takes some seconds once per run.
#include "email/imap/client.hpp"
#include "email/imap/login.hpp"
#include "email/imap/session.hpp"
#include "email/imap/parser.hpp"
#include "filled_dovecot.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>


#include <algorithm>
#include <chrono>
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
// Every loop runs against the same filled and warmed Dovecot (see
// filled_dovecot.hpp); each timed fetch is the whole answer to
// UID FETCH 1:* of a header sync's items. Each iteration fetches with the
// plain loop and then with the session, so both meet the server in the
// same state, and the session's time is reported as a multiple of the plain
// loop's ("x_plain", fastest against fastest).

using lw::bench::filled_dovecot;
using lw::bench::filled_mailbox_size;
using lw::bench::kHeaderFetchItems;
using lw::bench::plain_fetch;

void BM_ImapPlainReadLoop(benchmark::State& state) {
    auto& peer = filled_dovecot();
    size_t bytes = 0;
    double fastest = 0;
    for (auto _ : state) {
        auto fetched = plain_fetch(peer.imap_port());
        state.SetIterationTime(fetched.seconds);
        bytes = fetched.bytes;
        fastest = fastest == 0 ? fetched.seconds : std::min(fastest, fetched.seconds);
    }
    state.counters["fastest_ms"] = fastest * 1000;
    state.counters["answer_bytes"] = double(bytes);
    state.counters["messages"] = double(filled_mailbox_size());
}
BENCHMARK(BM_ImapPlainReadLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The fastest of this benchmark's own fetches and of the plain loop's
// beside them, as counters.
struct Beside {
    double fastest = 0;
    double plain_fastest = 0;
    void add(double seconds, double plain_seconds) {
        fastest = fastest == 0 ? seconds : std::min(fastest, seconds);
        plain_fastest = plain_fastest == 0 ? plain_seconds : std::min(plain_fastest, plain_seconds);
    }
    void report(benchmark::State& state) const {
        state.counters["fastest_ms"] = fastest * 1000;
        state.counters["plain_fastest_ms"] = plain_fastest * 1000;
        if (plain_fastest > 0) state.counters["x_plain"] = fastest / plain_fastest;
    }
};

lw::email::imap::ImapClient plain_tcp(uint16_t port) {
    return lw::email::imap::ImapClient{lw::test::peer_host, port, lw::email::SecurityMode::None};
}

// The client: every response parsed into its FETCH record and handed over.
void BM_ImapSessionHeaderFetch(benchmark::State& state) {
    auto& peer = filled_dovecot();
    Beside beside;
    for (auto _ : state) {
        const double plain = plain_fetch(peer.imap_port()).seconds;
        auto result = lw::runtime::block_on([](uint16_t port) -> lw::runtime::Task<lw::Result<std::pair<double, size_t>>> {
            LW_CO_TRY(auto session, co_await plain_tcp(port).connect_password(lw::test::DovecotPeer::user(),
                                                                               lw::test::DovecotPeer::password()));
            LW_CO_TRY_VOID(co_await session.select_mailbox("INBOX"));
            size_t records = 0;
            auto started = std::chrono::steady_clock::now();
            LW_CO_TRY_VOID(co_await session.client().uid_fetch("1:*", kHeaderFetchItems, [&](lw::email::imap::Fetch&& f) {
                benchmark::DoNotOptimize(f);
                ++records;
            }));
            std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            LW_CO_TRY_VOID(co_await lw::email::imap::ImapSession::logout(std::move(session)));
            co_return std::make_pair(took.count(), records);
        }(peer.imap_port()));
        if (!result.ok()) {
            state.SkipWithError(result.error().full().c_str());
            return;
        }
        if (result->second != size_t(filled_mailbox_size())) state.SkipWithError("not every message came back");
        state.SetIterationTime(result->first);
        beside.add(result->first, plain);
    }
    beside.report(state);
}
BENCHMARK(BM_ImapSessionHeaderFetch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A header sync's conversion: every FETCH response becomes a MessageHeader
// as it arrives and nothing of the answer is held, so the process's peak
// resident size during the fetch stays where it started.
void BM_ImapHeaderRecords(benchmark::State& state) {
    auto& peer = filled_dovecot();
    Beside beside;
    size_t peak_growth = 0;
    size_t peak = 0;
    for (auto _ : state) {
        const double plain = plain_fetch(peer.imap_port()).seconds;
        struct Outcome {
            double seconds = 0;
            size_t records = 0;
            size_t seen = 0;
            size_t start_resident = 0;
        };
        auto result = lw::runtime::block_on([](uint16_t port) -> lw::runtime::Task<lw::Result<Outcome>> {
            LW_CO_TRY(auto session, co_await plain_tcp(port).connect_password(lw::test::DovecotPeer::user(),
                                                                               lw::test::DovecotPeer::password()));
            LW_CO_TRY_VOID(co_await session.select_mailbox("INBOX"));
            Outcome out;
            lw::bench::reset_peak_resident();
            out.start_resident = lw::bench::resident_bytes();
            auto started = std::chrono::steady_clock::now();
            LW_CO_TRY(auto unreadable, co_await session.each_header(true, "1:*", kHeaderFetchItems, "bench", "bench:INBOX",
                                                                    [&](lw::email::types::MessageHeader&& h) {
                                                                        benchmark::DoNotOptimize(h);
                                                                        ++out.records;
                                                                        if (h.seen) ++out.seen;
                                                                    }));
            out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (!unreadable.empty()) co_return lw::Error(fmt::format("{} responses could not be read", unreadable.size()));
            LW_CO_TRY_VOID(co_await lw::email::imap::ImapSession::logout(std::move(session)));
            co_return out;
        }(peer.imap_port()));
        if (!result.ok()) {
            state.SkipWithError(result.error().full().c_str());
            return;
        }
        const size_t count = size_t(filled_mailbox_size());
        if (result->records != count || result->seen != count / 3) {
            state.SkipWithError("the records do not match the mailbox");
            return;
        }
        const size_t high = lw::bench::peak_resident_bytes();
        peak = std::max(peak, high);
        peak_growth = std::max(peak_growth, high > result->start_resident ? high - result->start_resident : 0);
        state.SetIterationTime(result->seconds);
        beside.add(result->seconds, plain);
    }
    beside.report(state);
    state.counters["peak_rss_MiB"] = double(peak) / (1024.0 * 1024.0);
    state.counters["peak_rss_growth_MiB"] = double(peak_growth) / (1024.0 * 1024.0);
    state.counters["messages"] = double(filled_mailbox_size());
}
BENCHMARK(BM_ImapHeaderRecords)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
