// The IMAP response reader's speed on FETCH answers, fed the way the session
// feeds it (64 KiB reads straight into its buffer).
#include "email/imap/parser.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>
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

}  // namespace
