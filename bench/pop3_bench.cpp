// Retrieving a whole mailbox over plain POP3 from the local Dovecot:
// 20,000 messages of about 40 KB (about 800 MB), the load of a first sync.
// And the program's whole first check of a POP3 account in its own
// process, downloaded, stored and indexed, beside a plain RETR loop over
// the same mailbox on a blocking socket and beside the disk's append of
// the same bytes: 5,000 messages with attachments (about 2 GB), and
// 100,000 small real-shaped ones (about 425 MB). And what storing one small
// message costs in CPU, step by step, beside GMime's parse of it, and what
// the index writer costs per document against how often it writes out.
#include "base/time.hpp"
#include "email/pop3/session.hpp"
#include "filled_dovecot.hpp"
#include "invoke_run.hpp"
#include "keyring_peer.hpp"
#include "peers.hpp"
#include "perf_phase.hpp"
#include "mail.hpp"
#include "messages/raw_message.hpp"
#include "rounds.hpp"
#include "search/engine.hpp"
#include "search/layout.hpp"
#include "storage/config/manager.hpp"
#include "storage/database/database.hpp"

#include <benchmark/benchmark.h>

#include <asio/write.hpp>
#include <xapian.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace lw;
using runtime::Task;
using test::DovecotPeer;

constexpr int kMessages = 20'000;
constexpr size_t kMessageSize = 40'000;

// Text lines of varying length, some starting with a dot so that
// unstuffing is part of the work.
std::string message(int n) {
    std::string raw = fmt::format("From: sender{}@example.test\r\nTo: alice@example.test\r\nSubject: Message {}\r\n"
                                  "Message-ID: <{}@bench.example.test>\r\n\r\n", n % 97, n, n);
    int line = 0;
    while (raw.size() < kMessageSize) {
        if (line % 50 == 7) raw += ".";
        raw.append(20 + (line * 37 + n) % 56, static_cast<char>('a' + line % 26));
        raw += "\r\n";
        ++line;
    }
    return raw;
}

// One Dovecot with the mailbox filled, shared by every run of the benchmark.
struct Server {
    Server() {
        for (int n = 0; n < kMessages; ++n) peer.deliver(DovecotPeer::user(), message(n));
        // Let the server index the mailbox before anything is measured.
        auto listed = runtime::block_on(list(client()));
        if (!listed.ok()) throw Failure(listed.error());
        if (listed.value() != kMessages) throw Failure(Error::format("Dovecot lists {} messages", listed.value()));
    }

    email::pop3::Pop3Client client() const {
        return {test::peer_host, peer.pop3_port(), email::SecurityMode::None, {}};
    }

    static Task<Result<size_t>> list(email::pop3::Pop3Client client) {
        LW_CO_TRY(auto session, co_await client.connect_password(DovecotPeer::user(), DovecotPeer::password()));
        LW_CO_TRY(auto uidl, co_await session.list("UIDL"));
        LW_CO_TRY_VOID(co_await session.quit());
        co_return uidl.size();
    }

    DovecotPeer peer;
};

// UIDL and LIST, then RETR of every message with its buffer sized from
// LIST, as a sync does; the bytes retrieved.
Task<Result<size_t>> retrieve_all(email::pop3::Pop3Client client) {
    LW_CO_TRY(auto session, co_await client.connect_password(DovecotPeer::user(), DovecotPeer::password()));
    LW_CO_TRY(auto uidl, co_await session.list("UIDL"));
    LW_CO_TRY(auto sizes, co_await session.list("LIST"));
    std::unordered_map<uint32_t, size_t> size_of;
    for (const auto& [number, size] : sizes) size_of[number] = std::strtoull(size.c_str(), nullptr, 10);
    size_t bytes = 0;
    for (const auto& [number, uid] : uidl) {
        LW_CO_TRY(auto raw, co_await session.retr(number, size_of[number]));
        bytes += raw.size();
    }
    LW_CO_TRY_VOID(co_await session.quit());
    co_return bytes;
}

// CPU time of this process (every thread), so that the client's own cost
// can be told apart from the server's: bytes per CPU second is the rate the
// client would reach with a server that never made it wait.
double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void count_cpu(benchmark::State& state, size_t bytes, double cpu_seconds) {
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    if (cpu_seconds > 0) state.counters["client_MiB_per_cpu_s"] = double(bytes) / (1024.0 * 1024.0) / cpu_seconds;
}

Server* shared_server(benchmark::State& state) {
    static std::unique_ptr<Server> server;
    try {
        if (!server) server = std::make_unique<Server>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    return server.get();
}

// The ceiling: the same commands with a bare read loop, reading as much as
// the client's own buffer holds, that only looks for the end of each answer.
Task<Result<size_t>> raw_retrieve_all(uint16_t port, int messages = kMessages) {
    LW_CO_TRY(auto socket, co_await email::connect_tcp(test::peer_host, port, std::chrono::seconds(30)));
    std::vector<char> buffer(64 * 1024);
    std::string tail;
    auto command = [&](std::string line, bool multiline) -> Task<Result<size_t>> {
        co_await asio::async_write(socket, asio::buffer(line), runtime::use_tuple);
        size_t bytes = 0;
        tail.clear();
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), runtime::use_tuple);
            if (ec) co_return Error(ec.message());
            bytes += n;
            tail.append(buffer.data() + (n > 5 ? n - 5 : 0), std::min<size_t>(n, 5));
            if (tail.size() > 5) tail.erase(0, tail.size() - 5);
            if (multiline ? tail.ends_with("\r\n.\r\n") : tail.ends_with("\r\n")) co_return bytes;
        }
    };
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), runtime::use_tuple);  // greeting
    if (ec) co_return Error(ec.message());
    LW_CO_TRY_VOID(co_await command("USER " + DovecotPeer::user() + "\r\n", false));
    LW_CO_TRY_VOID(co_await command("PASS " + DovecotPeer::password() + "\r\n", false));
    size_t bytes = 0;
    for (int number = 1; number <= messages; ++number) {
        LW_CO_TRY(size_t got, co_await command(fmt::format("RETR {}\r\n", number), true));
        bytes += got;
    }
    LW_CO_TRY_VOID(co_await command("QUIT\r\n", false));
    co_return bytes;
}

// The same bare loop sending each RETR before the answer ahead of it is
// read, as a first check does, so that the server never waits for the
// next command: it counts the ends of answers in everything it reads
// instead of looking only at the last bytes of each read.
Task<Result<size_t>> raw_retrieve_pipelined(uint16_t port, int messages) {
    LW_CO_TRY(auto socket, co_await email::connect_tcp(test::peer_host, port, std::chrono::seconds(30)));
    // The last bytes of the previous read come first, so that an end split
    // between two reads is found.
    constexpr size_t kCarry = 4;
    std::vector<char> buffer(kCarry + 64 * 1024);
    auto send = [&](std::string line) -> Task<Result<void>> {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line), runtime::use_tuple);
        if (ec) co_return Error(ec.message());
        co_return ok();
    };
    // Reads until `answers` more ends of lines ("\r\n") or multi-line
    // answers ("\r\n.\r\n") have arrived, sending the next RETR after each.
    int next = 1;
    auto read_ends = [&](int answers, bool multiline) -> Task<Result<size_t>> {
        size_t bytes = 0;
        size_t held = 0;  // bytes of buffer[0, kCarry) that are real
        while (answers > 0) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data() + kCarry, buffer.size() - kCarry),
                                                           runtime::use_tuple);
            if (ec) co_return Error(ec.message());
            bytes += n;
            const char* data = buffer.data() + kCarry - held;
            const size_t size = held + n;
            // Ends whose last byte is in this read: the dots too near the
            // end of the last read to tell are looked at again.
            size_t at = multiline ? held - std::min<size_t>(held, 2) : held;
            while (at < size && answers > 0) {
                const char wanted = multiline ? '.' : '\n';
                const void* hit = std::memchr(data + at, wanted, size - at);
                if (hit == nullptr) break;
                const size_t p = size_t(static_cast<const char*>(hit) - data);
                at = p + 1;
                bool end = false;
                if (multiline)
                    end = p >= 2 && p + 2 < size && data[p - 2] == '\r' && data[p - 1] == '\n' && data[p + 1] == '\r' &&
                          data[p + 2] == '\n';
                else
                    end = p >= 1 && data[p - 1] == '\r';
                if (!end) continue;
                --answers;
                if (multiline && next <= messages) LW_CO_TRY_VOID(co_await send(fmt::format("RETR {}\r\n", next++)));
            }
            held = std::min(size, kCarry);
            std::memmove(buffer.data() + kCarry - held, data + size - held, held);
        }
        co_return bytes;
    };
    LW_CO_TRY_VOID(co_await read_ends(1, false));  // greeting
    LW_CO_TRY_VOID(co_await send("USER " + DovecotPeer::user() + "\r\n"));
    LW_CO_TRY_VOID(co_await read_ends(1, false));
    LW_CO_TRY_VOID(co_await send("PASS " + DovecotPeer::password() + "\r\n"));
    LW_CO_TRY_VOID(co_await read_ends(1, false));
    // One answer ahead.
    for (; next <= std::min(2, messages); ++next) LW_CO_TRY_VOID(co_await send(fmt::format("RETR {}\r\n", next)));
    LW_CO_TRY(size_t bytes, co_await read_ends(messages, true));
    LW_CO_TRY_VOID(co_await send("QUIT\r\n"));
    co_return bytes;
}

// The plain RETR loop a first check is held against: one connection on a
// blocking socket (no event loop between the loop and its reads, whose
// wake-ups made the loop's time wander from one run to the next), each
// RETR sent once the answer before it has been read whole, no pipelining,
// reads of the size the program's client reads at least (64 KiB), looking
// only for the end of each answer. The bytes read; the loop's CPU time
// (its thread's: the loop is all it runs) goes to `cpu`.
size_t plain_retrieve_all(uint16_t port, int messages, double& cpu) {
    timespec cpu_start{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
    const int fd = lw::bench::plain_loopback_socket(port);
    std::vector<char> buffer(64 * 1024);
    std::string tail;
    auto answer = [&](bool multiline) {
        size_t bytes = 0;
        tail.clear();
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) throw std::runtime_error("the server stopped answering");
            bytes += size_t(n);
            tail.append(buffer.data() + (n > 5 ? n - 5 : 0), std::min<size_t>(size_t(n), 5));
            if (tail.size() > 5) tail.erase(0, tail.size() - 5);
            if (multiline ? tail.ends_with("\r\n.\r\n") : tail.ends_with("\r\n")) return bytes;
        }
    };
    auto command = [&](const std::string& line, bool multiline) {
        if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) throw std::runtime_error("write");
        return answer(multiline);
    };
    answer(false);  // greeting
    command("USER " + DovecotPeer::user() + "\r\n", false);
    command("PASS " + DovecotPeer::password() + "\r\n", false);
    size_t bytes = 0;
    for (int number = 1; number <= messages; ++number) bytes += command(fmt::format("RETR {}\r\n", number), true);
    command("QUIT\r\n", false);
    ::close(fd);
    timespec cpu_end{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
    cpu = double(cpu_end.tv_sec - cpu_start.tv_sec) + double(cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e9;
    return bytes;
}

void BM_Pop3RawReadLoop(benchmark::State& state) {
    Server* server = shared_server(state);
    if (!server) return;
    size_t bytes = 0;
    double cpu_start = process_cpu_seconds();
    for (auto _ : state) {
        auto got = runtime::block_on(raw_retrieve_all(server->peer.pop3_port()));
        if (!got.ok()) {
            state.SkipWithError(got.error().full().c_str());
            return;
        }
        bytes += *got;
    }
    count_cpu(state, bytes, process_cpu_seconds() - cpu_start);
}
BENCHMARK(BM_Pop3RawReadLoop)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

void BM_Pop3RetrieveMailbox(benchmark::State& state) {
    Server* server = shared_server(state);
    if (!server) return;
    size_t bytes = 0;
    double cpu_start = process_cpu_seconds();
    for (auto _ : state) {
        auto got = runtime::block_on(retrieve_all(server->client()));
        if (!got.ok()) {
            state.SkipWithError(got.error().full().c_str());
            return;
        }
        bytes += *got;
    }
    count_cpu(state, bytes, process_cpu_seconds() - cpu_start);
    state.counters["messages"] = kMessages;
}
BENCHMARK(BM_Pop3RetrieveMailbox)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// ---------------------------------------------------------------- the first check

// LW_POP_CHECK_BENCH_MESSAGES, 5,000 by default.
int check_messages() {
    const char* text = std::getenv("LW_POP_CHECK_BENCH_MESSAGES");
    return text && std::atoi(text) > 0 ? std::atoi(text) : 5'000;
}

// About 400 KB: a short text and a base64 attachment, as mail that large is.
std::string large_message(int n) {
    std::string raw = fmt::format("From: Sender {0} <sender{0}@example.test>\r\nTo: alice@example.test\r\n"
                                  "Subject: Report {0}\r\nMessage-ID: <report-{0}@bench.example.test>\r\n"
                                  "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                                  "Content-Type: multipart/mixed; boundary=\"b{0}\"\r\n\r\n"
                                  "--b{0}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                                  "Here is report {0}, as promised.\r\n\r\n--b{0}\r\n"
                                  "Content-Type: application/pdf; name=\"report-{0}.pdf\"\r\n"
                                  "Content-Disposition: attachment; filename=\"report-{0}.pdf\"\r\n"
                                  "Content-Transfer-Encoding: base64\r\n\r\n",
                                  n);
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint32_t seed = uint32_t(n) * 2654435761u + 1;
    while (raw.size() < 400'000) {
        for (int i = 0; i < 76; ++i) {
            seed = seed * 1664525u + 1013904223u;
            raw += kAlphabet[(seed >> 26) & 63];
        }
        raw += "\r\n";
    }
    raw += fmt::format("--b{}--\r\n", n);
    return raw;
}

// The mailbox of a first-check benchmark: `count` messages made by `make`
// (from 1), kept apart from the store's file system (filled_dovecot.hpp's
// server_apart, so that our syncs do not slow the server's own writes).
struct CheckServer {
    CheckServer(int count, std::string (*make)(int), uint64_t expected_bytes)
        : peer(bench::server_apart(expected_bytes)) {
        for (int n = 1; n <= count; ++n) {
            const std::string raw = make(n);
            bytes += raw.size();
            sizes.push_back(raw.size());
            peer.deliver(DovecotPeer::user(), raw);
        }
    }
    DovecotPeer peer;
    uint64_t bytes = 0;
    std::vector<size_t> sizes;
};

// The floor of putting a check's messages on disk: the same bytes appended
// to a new file in `folder` (where the store keeps its files), with one
// sync of the file, waited for, after each batch of the size the check
// stores its downloads in (kStoreBatchMessages messages or kStoreBatchBytes
// bytes), and one at the end. Seconds.
constexpr size_t kStoreBatchMessages = 50;
constexpr uint64_t kStoreBatchBytes = uint64_t(64) << 20;
double disk_append(const std::filesystem::path& folder, const std::vector<size_t>& sizes) {
    const auto file = folder / "disk-append-reference";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (fd < 0) throw std::runtime_error("open");
    std::string piece(256 * 1024, 'x');
    const auto started = std::chrono::steady_clock::now();
    size_t messages = 0;
    uint64_t bytes = 0;
    for (size_t size : sizes) {
        for (size_t left = size; left > 0;) {
            const size_t n = std::min(left, piece.size());
            if (::write(fd, piece.data(), n) != ssize_t(n)) throw std::runtime_error("write");
            left -= n;
        }
        bytes += size;
        if (++messages >= kStoreBatchMessages || bytes >= kStoreBatchBytes) {
            ::fdatasync(fd);
            messages = 0;
            bytes = 0;
        }
    }
    ::fdatasync(fd);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::close(fd);
    std::filesystem::remove(file);
    return took;
}

// The documents of the index in `folder`; 0 when it cannot be read.
uint64_t indexed_messages(const std::filesystem::path& folder) {
    try {
        return Xapian::Database(folder.string()).get_doccount();
    } catch (const Xapian::Error&) {
        return 0;
    }
}

double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

using bench::Rounds;

// When the check itself ended, from the program's log under `home`: the
// time of its "POP sync for" line. Indexing may go on after it; the tool
// waits for that before it exits.
std::optional<time::Instant> check_ended(const test::TempDir& home) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(home / "data" / "larkwhistle" / "logs", ec)) {
        std::ifstream log(entry.path());
        for (std::string line; std::getline(log, line);)
            if (line.find("POP sync for ") != std::string::npos)
                if (auto at = time::parse_rfc3339(line.substr(0, line.find(' '))); at.ok()) return *at;
    }
    return std::nullopt;
}

// The whole first check of the account in tools/invoke (start-up, sign-in,
// downloads, storing, indexing, exit), against the plain RETR loop over the
// same mailbox (plain_retrieve_all), run before each check and once after
// the last, beside that loop with its RETRs sent ahead as the check sends
// them, and beside the disk: the same bytes appended to a file where the
// store keeps its files with one sync per batch the check stores
// (disk_append), the lower floor being the slower of the plain loop and
// the disk. What earlier work left waiting for the disk is written out
// before each timed side, so that a check's writes do not land on the loop
// after it. Each round is printed with the loop's and the check's CPU time;
// each figure's fastest and middle round are given. LW_PERF_PHASE "check"
// profiles the checks, "loop" the plain loops.
void first_check(benchmark::State& state, int count, std::string (*make)(int), uint64_t expected_bytes) {
    std::unique_ptr<CheckServer> server;
    try {
        server = std::make_unique<CheckServer>(count, make, expected_bytes);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const std::string account_id = "bench-pop";
    test::KeyringPeer keyring(test::KeyringPeer::Kind::Keyring);
    auto stored = keyring.run(fmt::format("printf %s '{}' | secret-tool store --label=bench service larkwhistle username {}",
                                          DovecotPeer::password(), account_id));
    if (stored.status != 0) {
        state.SkipWithError(("could not store the password: " + stored.out).c_str());
        return;
    }
    Rounds loop, loop_cpu, pipelined_loop, check, check_cpu, stored_rounds, disk, lower_x_check, loop_x_check;
    size_t loop_bytes = 0;
    // The loops' last round, for the round's line.
    double last_loop = 0, last_loop_cpu = 0, last_pipelined = 0;
    auto plain_loop = [&]() -> bool {
        for (const bool pipelined : {false, true}) {
            ::sync();
            const auto started = std::chrono::steady_clock::now();
            bench::perf_ctl("loop", true);
            double cpu = 0;
            Result<size_t> got = Error("not run");
            try {
                got = pipelined ? runtime::block_on(raw_retrieve_pipelined(server->peer.pop3_port(), count))
                                : Result<size_t>(plain_retrieve_all(server->peer.pop3_port(), count, cpu));
            } catch (const std::exception& e) {
                got = Error(e.what());
            }
            bench::perf_ctl("loop", false);
            if (!got.ok()) {
                state.SkipWithError(got.error().full().c_str());
                return false;
            }
            const double seconds = since(started);
            // Both read every answer whole, and nothing else.
            if (loop_bytes == 0) loop_bytes = *got;
            if (*got != loop_bytes) {
                state.SkipWithError(fmt::format("the loops read {} and {} bytes", loop_bytes, *got).c_str());
                return false;
            }
            if (pipelined) {
                pipelined_loop.add(seconds);
                last_pipelined = seconds;
            } else {
                loop.add(seconds);
                loop_cpu.add(cpu);
                last_loop = seconds;
                last_loop_cpu = cpu;
            }
        }
        return true;
    };
    // Also lets the server read its mailbox once before anything counts.
    if (!plain_loop()) return;
    loop = {};
    loop_cpu = {};
    pipelined_loop = {};
    double peak = 0, reference_peak = 0;
    int round = 0;
    for (auto _ : state) {
        if (!plain_loop()) return;
        test::TempDir home;
        {
            auto manager = storage::config::ConfigManager::open(home / "config" / "larkwhistle");
            if (!manager.ok()) {
                state.SkipWithError(manager.error().full().c_str());
                return;
            }
            storage::config::AccountConfig account;
            account.id = account_id;
            account.name = "Bench";
            account.email = "alice@example.test";
            account.protocol = "pop3";
            account.pop.leave_on_server = true;
            account.incoming = {test::peer_host, server->peer.pop3_port(), "none", "password", DovecotPeer::user()};
            account.outgoing = account.incoming;
            (void)manager->save_account(home / "data" / "larkwhistle" / "accounts" / account_id, account);
        }
        ::sync();
        const double appended = disk_append(home.path(), server->sizes);
        disk.add(appended);
        const bench::Invoked reference = bench::run_invoke(home, keyring, "get_accounts", "{}");
        ::sync();
        bench::perf_ctl("check", true);
        const time::Instant launched = time::now();
        const bench::Invoked checked =
            bench::run_invoke(home, keyring, "sync_account", fmt::format(R"({{"accountId": "{}"}})", account_id));
        bench::perf_ctl("check", false);
        const std::optional<time::Instant> ended = check_ended(home);
        if (!ended) {
            state.SkipWithError("the check's end is not in its log");
            return;
        }
        stored_rounds.add(std::chrono::duration<double>(*ended - launched).count());
        if (!reference.ok || !checked.ok) {
            state.SkipWithError("tools/invoke failed (see invoke.err in its folder)");
            return;
        }
        auto db = storage::Database::open(home / "data" / "larkwhistle" / "accounts" / account_id / "messages.db");
        if (!db.ok() || db->pop_downloads(account_id).value().size() != size_t(count)) {
            state.SkipWithError("not every message was stored");
            return;
        }
        // The check is timed to the end of its indexing: every message is searchable.
        if (indexed_messages(home / "data" / "larkwhistle" / "search" / "index") != uint64_t(count)) {
            state.SkipWithError("not every message was indexed");
            return;
        }
        state.SetIterationTime(checked.seconds);
        check.add(checked.seconds);
        check_cpu.add(checked.cpu_seconds);
        lower_x_check.add(std::max(last_loop, appended) / checked.seconds);
        loop_x_check.add(last_loop / checked.seconds);
        peak = std::max(peak, checked.peak_mib);
        reference_peak = std::max(reference_peak, reference.peak_mib);
        fmt::print(stderr,
                   "round {}: plain loop {:.3f} s (its CPU {:.3f} s), pipelined loop {:.3f} s, disk append {:.3f} s, "
                   "check {:.3f} s (its CPU {:.3f} s), stored after {:.3f} s: the check at {:.3f} of the plain loop's "
                   "speed\n",
                   ++round, last_loop, last_loop_cpu, last_pipelined, appended, checked.seconds, checked.cpu_seconds,
                   stored_rounds.values.back(), loop_x_check.values.back());
    }
    if (!plain_loop()) return;
    const double mb = double(server->bytes) / 1e6;
    state.counters["messages"] = count;
    state.counters["mailbox_MB"] = mb;
    state.counters["check_best_s"] = check.fastest();
    state.counters["check_median_s"] = check.median();
    state.counters["check_cpu_median_s"] = check_cpu.median();
    state.counters["plain_loop_best_s"] = loop.fastest();
    state.counters["plain_loop_median_s"] = loop.median();
    state.counters["plain_loop_cpu_median_s"] = loop_cpu.median();
    state.counters["check_MB_per_s"] = mb / check.fastest();
    state.counters["plain_loop_MB_per_s"] = mb / loop.fastest();
    // Times the loop's, best against best and middle against middle.
    state.counters["check_x_loop_best"] = check.fastest() / loop.fastest();
    state.counters["check_x_loop_median"] = check.median() / loop.median();
    // The check's speed as a share of the plain loop's before it, the
    // middle of the rounds.
    state.counters["check_speed_x_loop_median"] = loop_x_check.median();
    // The check sends each RETR ahead; so does this loop.
    state.counters["pipelined_loop_MB_per_s"] = mb / pipelined_loop.fastest();
    state.counters["check_x_pipelined_loop_best"] = check.fastest() / pipelined_loop.fastest();
    // The disk, and the check's speed as a share of the slower of the loop
    // and the disk.
    state.counters["disk_append_MB_per_s"] = mb / disk.fastest();
    state.counters["disk_append_median_MB_per_s"] = mb / disk.median();
    state.counters["check_speed_x_lower_median"] = lower_x_check.median();
    state.counters["peak_rss_MiB"] = peak;
    state.counters["reference_peak_rss_MiB"] = reference_peak;
    // The check alone, from the tool's start to the check's end (every
    // message stored, synced and recorded), without the indexing after it.
    state.counters["stored_best_s"] = stored_rounds.fastest();
    state.counters["stored_median_s"] = stored_rounds.median();
    state.counters["stored_x_loop_best"] = stored_rounds.fastest() / loop.fastest();
    state.counters["stored_x_loop_median"] = stored_rounds.median() / loop.median();
}

// LW_POP_CHECK_ROUNDS checks of each mailbox, 2 by default.
int check_rounds() {
    const char* text = std::getenv("LW_POP_CHECK_ROUNDS");
    return text && std::atoi(text) > 0 ? std::atoi(text) : 2;
}

// 5,000 messages with attachments, about 2 GB: the store's writes bound it.
void BM_Pop3FirstCheckInItsOwnProcess(benchmark::State& state) {
    first_check(state, check_messages(), large_message, uint64_t(check_messages()) * 400'000);
}
BENCHMARK(BM_Pop3FirstCheckInItsOwnProcess)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(check_rounds());

// LW_POP_SMALL_CHECK_BENCH_MESSAGES, 100,000 by default.
int small_check_messages() {
    const char* text = std::getenv("LW_POP_SMALL_CHECK_BENCH_MESSAGES");
    return text && std::atoi(text) > 0 ? std::atoi(text) : 100'000;
}

std::string small_message(int n) { return bench::filled_message(n); }

// The real-shaped corpus (mail_corpus.hpp), about 4 KB a message: what
// each message costs to store, not its bytes, bounds it.
void BM_Pop3FirstCheckSmallMessages(benchmark::State& state) {
    first_check(state, small_check_messages(), small_message, uint64_t(small_check_messages()) * 9'000);
}
BENCHMARK(BM_Pop3FirstCheckSmallMessages)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(check_rounds());

// ---------------------------------------------------------------- one message's steps

// CPU time of the calling thread.
double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// What storing one small message costs in CPU, step by step on this thread
// over 2,000 messages of the real-shaped corpus, beside GMime's own parse
// of the same bytes: the reading of the message (row and index text), its
// row and index document, the Xapian document, and the writer's adding of
// it (to an index of its own, committed at the end of each round). In
// microseconds per message; each step's fastest and middle round.
void BM_Pop3StoreStepsPerMessage(benchmark::State& state) {
    constexpr int kCount = 2'000;
    std::vector<std::string> raws;
    for (int n = 1; n <= kCount; ++n) raws.push_back(small_message(n));
    Rounds parse, read, row_doc, document, add;
    for (auto _ : state) {
        double t = thread_cpu_seconds();
        for (const std::string& raw : raws) benchmark::DoNotOptimize(mail::parse_message(raw));
        parse.add(thread_cpu_seconds() - t);

        std::vector<messages::ReadMessage> reads;
        reads.reserve(raws.size());
        t = thread_cpu_seconds();
        for (const std::string& raw : raws) reads.push_back(messages::read_message(raw).value());
        read.add(thread_cpu_seconds() - t);

        std::vector<search::IndexDoc> docs;
        docs.reserve(reads.size());
        t = thread_cpu_seconds();
        for (size_t i = 0; i < reads.size(); ++i) {
            const storage::MessageRecord row = messages::downloaded_record(
                reads[i], "bench-pop", int64_t(i + 1), raws[i].size(), mbox::Location{i * 5000, raws[i].size()});
            docs.push_back(messages::downloaded_index_doc(reads[i], row));
        }
        row_doc.add(thread_cpu_seconds() - t);

        std::vector<Xapian::Document> made;
        made.reserve(docs.size());
        t = thread_cpu_seconds();
        for (const search::IndexDoc& doc : docs) made.push_back(search::layout::make_document(doc));
        document.add(thread_cpu_seconds() - t);

        test::TempDir folder;
        Xapian::WritableDatabase db((folder / "index").string(),
                                    Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS | Xapian::DB_NO_SYNC);
        t = thread_cpu_seconds();
        for (const Xapian::Document& doc : made) db.add_document(doc);
        db.commit();
        add.add(thread_cpu_seconds() - t);
    }
    auto us = [&](const Rounds& r, const char* name) {
        state.counters[std::string(name) + "_best_us"] = r.fastest() / kCount * 1e6;
        state.counters[std::string(name) + "_median_us"] = r.median() / kCount * 1e6;
    };
    us(parse, "gmime_parse");
    us(read, "read_message");
    us(row_doc, "row_and_doc");
    us(document, "make_document");
    us(add, "xapian_add");
    state.counters["read_x_parse_median"] = read.median() / parse.median();
}
BENCHMARK(BM_Pop3StoreStepsPerMessage)->Unit(benchmark::kSecond)->Iterations(5);

// ---------------------------------------------------------------- the index writer's flushes

// The numbers in an environment variable, "500,1000,2000"; `fallback`
// when it is not set.
std::vector<size_t> counts_from(const char* name, std::vector<size_t> fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    std::vector<size_t> out;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(p, &end, 10);
        if (end == p) break;
        if (n > 0) out.push_back(n);
        p = *end == ',' ? end + 1 : end;
    }
    return out.empty() ? fallback : out;
}

// The index documents of `count` corpus messages as the POP3 check makes
// them (whole text), or as the catch-up of a header sync makes them (no
// text). Beyond the corpus's first 10,000 the same ones come again under
// ids of their own, so that a large count costs no more to set up.
struct WriterCorpus {
    explicit WriterCorpus(bool bodies) {
        for (int n = 1; n <= 10'000; ++n) {
            const std::string raw = small_message(n);
            const messages::ReadMessage read = messages::read_message(raw).value();
            const storage::MessageRecord row = messages::downloaded_record(
                read, "bench-pop", n, raw.size(), mbox::Location{uint64_t(n) * 5000, raw.size()});
            search::IndexDoc doc = messages::downloaded_index_doc(read, row);
            if (!bodies) doc.body.clear();
            docs.push_back(std::move(doc));
        }
    }
    search::IndexDoc doc(size_t i) const {
        search::IndexDoc out = docs[i % docs.size()];
        out.message_id = fmt::format("bench-pop:INBOX:{}", i + 1);
        return out;
    }
    std::vector<search::IndexDoc> docs;
};

// Keeps the flush threshold the program set (or none) around a run that
// sets its own.
struct ThresholdKept {
    ThresholdKept() {
        if (const char* text = std::getenv("XAPIAN_FLUSH_THRESHOLD")) before = text;
    }
    ~ThresholdKept() {
        if (before)
            ::setenv("XAPIAN_FLUSH_THRESHOLD", before->c_str(), 1);
        else
            ::unsetenv("XAPIAN_FLUSH_THRESHOLD");
    }
    std::optional<std::string> before;
};

// The writer's CPU per document for `count` documents added to a new
// index that flushes every `threshold` documents, committed at the end; the
// documents are made between the timed parts, a few hundred at a time.
double writer_seconds(const WriterCorpus& corpus, size_t count, size_t threshold, double& terms) {
    ::setenv("XAPIAN_FLUSH_THRESHOLD", std::to_string(threshold).c_str(), 1);
    test::TempDir folder;
    Xapian::WritableDatabase db((folder / "index").string(),
                                Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS | Xapian::DB_NO_SYNC);
    double spent = 0;
    size_t all_terms = 0;
    std::vector<Xapian::Document> made;
    for (size_t start = 0; start < count; start += 250) {
        made.clear();
        for (size_t i = start; i < std::min(count, start + 250); ++i) {
            made.push_back(search::layout::make_document(corpus.doc(i)));
            all_terms += made.back().termlist_count();
        }
        const double t = thread_cpu_seconds();
        for (const Xapian::Document& doc : made) db.add_document(doc);
        spent += thread_cpu_seconds() - t;
    }
    const double t = thread_cpu_seconds();
    db.commit();
    spent += thread_cpu_seconds() - t;
    terms = double(all_terms) / double(count);
    return spent;
}

// The process's CPU for the program's own writer (SearchEngine) over the
// same documents: made, handed over 50 at a time, one commit.
std::optional<double> engine_seconds(const WriterCorpus& corpus, size_t count, benchmark::State& state) {
    test::TempDir home;
    auto engine = search::SearchEngine::open(home.path());
    if (!engine.ok()) {
        state.SkipWithError(engine.error().full().c_str());
        return std::nullopt;
    }
    timespec t0{}, t1{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
    std::vector<search::IndexDoc> batch;
    for (size_t i = 0; i < count; ++i) {
        batch.push_back(corpus.doc(i));
        if (batch.size() < 50 && i + 1 < count) continue;
        if (auto added = (*engine)->add_documents(batch); !added.ok()) {
            state.SkipWithError(added.error().full().c_str());
            return std::nullopt;
        }
        batch.clear();
    }
    if (auto committed = (*engine)->commit(); !committed.ok()) {
        state.SkipWithError(committed.error().full().c_str());
        return std::nullopt;
    }
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
    if ((*engine)->live_document_count() != count) {
        state.SkipWithError("the program's index lacks documents");
        return std::nullopt;
    }
    return double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
}

// The index writer's CPU per document against how many documents it holds
// before it writes them out, for each kind of writing: documents with their
// whole text (a POP3 check, the IMAP body download, a rebuild) and
// documents of headers only (the catch-up of a header sync). The
// thresholds take turns within each round, so that the load of a shared
// machine falls on all of them alike; each one's fastest and middle round
// in microseconds per document. Beside them, the program's own writer
// (SearchEngine: documents made, handed over 50 at a time, one commit) over
// the same documents, in CPU of the whole process per document, the making
// included; and the same writer told to keep to Xapian's count of documents
// alone (a threshold in the environment one above the program's, which it
// takes for the user's), in turn with it. LW_INDEX_FLUSH_DOCS documents (10,000), LW_INDEX_FLUSH_AT the
// thresholds (500,1000,2000,4000), LW_INDEX_FLUSH_ROUNDS rounds (5).
void index_writer_flushes(benchmark::State& state, bool bodies) {
    const size_t count = counts_from("LW_INDEX_FLUSH_DOCS", {10'000}).front();
    const std::vector<size_t> thresholds = counts_from("LW_INDEX_FLUSH_AT", {500, 1000, 2000, 4000});
    const size_t rounds = counts_from("LW_INDEX_FLUSH_ROUNDS", {5}).front();
    const WriterCorpus corpus(bodies);
    std::vector<Rounds> at(thresholds.size());
    Rounds program, count_only;
    double terms = 0;
    // The threshold the program sets in the environment as its first index opens.
    {
        test::TempDir first;
        (void)search::SearchEngine::open(first.path());
    }
    const char* set = std::getenv("XAPIAN_FLUSH_THRESHOLD");
    const int program_threshold = set ? std::atoi(set) : 0;
    if (program_threshold <= 0) {
        state.SkipWithError("the program set no flush threshold");
        return;
    }
    for (auto _ : state) {
        for (size_t round = 0; round < rounds; ++round) {
            for (size_t i = 0; i < thresholds.size(); ++i) {
                ThresholdKept kept;
                at[i].add(writer_seconds(corpus, count, thresholds[i], terms));
            }
            for (const bool own : {true, false}) {
                ThresholdKept kept;
                if (!own) ::setenv("XAPIAN_FLUSH_THRESHOLD", std::to_string(program_threshold + 1).c_str(), 1);
                const std::optional<double> took = engine_seconds(corpus, count, state);
                if (!took) return;
                (own ? program : count_only).add(*took);
            }
        }
    }
    const double per = 1e6 / double(count);
    state.counters["documents"] = double(count);
    state.counters["terms_per_document"] = terms;
    for (size_t i = 0; i < thresholds.size(); ++i) {
        state.counters[fmt::format("at_{}_best_us", thresholds[i])] = at[i].fastest() * per;
        state.counters[fmt::format("at_{}_median_us", thresholds[i])] = at[i].median() * per;
    }
    state.counters["program_best_us"] = program.fastest() * per;
    state.counters["program_median_us"] = program.median() * per;
    state.counters["count_only_best_us"] = count_only.fastest() * per;
    state.counters["count_only_median_us"] = count_only.median() * per;
    state.counters["program_x_count_only_median"] = program.median() / count_only.median();
}

void BM_IndexWriterFlushesWithBodies(benchmark::State& state) { index_writer_flushes(state, true); }
BENCHMARK(BM_IndexWriterFlushesWithBodies)->Unit(benchmark::kSecond)->Iterations(1);

void BM_IndexWriterFlushesHeadersOnly(benchmark::State& state) { index_writer_flushes(state, false); }
BENCHMARK(BM_IndexWriterFlushesHeadersOnly)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
