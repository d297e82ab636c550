// The background body download and the new-mail watcher against a local
// Dovecot, each beside a raw reference measured in the same run:
//
// - A full download of a large mailbox (LW_BODY_BENCH_MESSAGES messages of
//   about 40 KB, 20,000 by default: about 800 MB) over plain TCP and over
//   TLS, against a blocking read loop that sends one UID FETCH 1:*
//   BODY.PEEK[] and discards the answer (over TLS through OpenSSL on a
//   blocking socket), and against writing as many bytes to a file beside
//   the store with one sync at the end (what the disk allows). The read
//   loop is timed as the download is, from connecting to the answer to
//   its LOGOUT; its FETCH alone is given as raw_fetch_MB_per_s. The peak
//   resident size of the download is reported, and so are the bytes it
//   made the disk write (written_MB) and the same bytes appended to a file
//   in the download's pieces with one sync, waited for, per batch the store
//   syncs (disk_append_MB_per_s), the lower floor of a durable download.
// - The large mailbox and the real-shaped one over plain TCP from a server
//   whose files are on a disk beside the store's (BM_BodyDownloadOnDisk),
//   held against the slower of the raw loop and the disk append.
// - A full download of the filled 100,000-message mailbox of each corpus
//   (filled_dovecot.hpp, mail_corpus.hpp), over plain TCP and TLS, against
//   the same loops.
// - The download of the filled real-shaped mailbox with the index taking
//   the words of its bodies, against the same download without it, from a
//   server apart and from one on disk.
// - From an APPEND on another connection to `new-mail-arrived`, against the
//   moment a plain IDLE client on the same inbox hears of it.
//
// The servers of the downloads keep their files apart from the store
// (server_apart in filled_dovecot.hpp), but for those said to be on disk
// (server_on_disk). Each download starts from a store
// that holds every header and no body (the header sync before it, and its
// index catch-up, are not timed), and each benchmark times its rounds
// after one untimed round of the same. Each round runs the raw loop just
// before the download and again just after it; the middle of the rounds'
// ratios to the mean of their two raw loops (pair_median_x_raw) is given
// beside the ratio of the fastest download to the fastest raw loop. The
// share of the CPUs' time that the host of a virtual machine took during
// each side (host_steal_pct, raw_host_steal_pct) is given beside them.
// What earlier work left waiting for the disk is written out before each
// timed side.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "email/session.hpp"
#include "filled_dovecot.hpp"
#include "app_state.hpp"
#include "mail.hpp"
#include "mail_corpus.hpp"
#include "mbox.hpp"
#include "storage/database/database.hpp"
#include "sync/backfill.hpp"
#include "sync/driver.hpp"
#include "sync/idle.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gmime/gmime.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const std::string kAccount = "bench-bodies";

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int large_mailbox_size() {
    const char* env = std::getenv("LW_BODY_BENCH_MESSAGES");
    return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 20'000;
}

// About 40 KB of text, a little different in length each time.
std::string large_message(int i) {
    std::string body;
    body.reserve(42'000);
    for (int line = 0; body.size() < size_t(38'000 + (i % 17) * 100); ++line)
        body += fmt::format("Message {} line {}: The quarterly figures are attached below as plain text.\r\n", i,
                            line);
    return fmt::format("From: \"Sender {0}\" <sender{0}@example.com>\r\nTo: team@example.com\r\n"
                       "Subject: Report {0}\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
                       "Message-ID: <large{0}@example.com>\r\n\r\n{1}",
                       i, body);
}

struct LargePeer {
    explicit LargePeer(const lw::test::DovecotOptions& options) : peer(options) {}
    lw::test::UseTestCa ca;
    lw::test::DovecotPeer peer;
    uint64_t bytes = 0;
    std::vector<size_t> sizes;
};

LargePeer& large_dovecot(lw::bench::ServerFiles files = lw::bench::ServerFiles::Apart) {
    auto fill = [](lw::bench::ServerFiles files) {
        const int count = large_mailbox_size();
        uint64_t expected = 0;
        for (int i = 1; i <= count; ++i) expected += large_message(i).size();
        auto p = std::make_unique<LargePeer>(files == lw::bench::ServerFiles::OnDisk
                                                 ? lw::bench::server_on_disk()
                                                 : lw::bench::server_apart(expected));
        for (int i = 1; i <= count; ++i) {
            std::string m = large_message(i);
            p->bytes += m.size();
            p->sizes.push_back(m.size());
            p->peer.deliver(lw::test::DovecotPeer::user(), m, {.seen = true});
        }
        // Warm the server: it reads every message once before anything is timed.
        lw::bench::plain_fetch(p->peer.imap_port(), "BODY.PEEK[]");
        return p;
    };
    // Kept to the end of the run and removed then, with its folder.
    if (files == lw::bench::ServerFiles::OnDisk) {
        static std::unique_ptr<LargePeer> on_disk = fill(files);
        return *on_disk;
    }
    static std::unique_ptr<LargePeer> apart = fill(files);
    return *apart;
}

// The raw reference over TLS: OpenSSL on a blocking socket, reading one
// UID FETCH 1:* into one buffer and discarding it.
lw::bench::PlainFetch tls_fetch(uint16_t port, std::string_view items) {
    const auto connecting = Clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_load_verify_locations(ctx.get(), lw::test::test_ca().ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    SSL_set1_host(ssl.get(), "127.0.0.1");
    if (SSL_connect(ssl.get()) != 1) {
        ::close(fd);
        throw std::runtime_error("TLS handshake");
    }
    // What was negotiated, once, to compare with the download's own
    // connection (its debug log line, LARKWHISTLE_LOG=larkwhistle_lib::email::tls=debug).
    static bool told = false;
    if (!std::exchange(told, true))
        fmt::print(stderr, "raw TLS loop: {} using {}\n", SSL_get_version(ssl.get()), SSL_get_cipher_name(ssl.get()));
    std::vector<char> buffer(1 << 20);
    auto send = [&](const std::string& line) { SSL_write(ssl.get(), line.data(), int(line.size())); };
    auto discard_until = [&](std::string_view end) {
        size_t total = 0;
        std::string tail;
        for (;;) {
            int n = SSL_read(ssl.get(), buffer.data(), int(buffer.size()));
            if (n <= 0) throw std::runtime_error("TLS read");
            total += size_t(n);
            size_t keep = std::min<size_t>(size_t(n), 512);
            tail.append(buffer.data() + n - keep, keep);
            if (tail.find(end) != std::string::npos) return total;
            if (tail.size() > 512) tail.erase(0, tail.size() - 512);
        }
    };
    discard_until("\r\n");
    send(fmt::format("a LOGIN {} {}\r\n", lw::test::DovecotPeer::user(), lw::test::DovecotPeer::password()));
    discard_until("a OK");
    send("s SELECT INBOX\r\n");
    discard_until("s OK");
    lw::bench::PlainFetch out;
    auto started = Clock::now();
    send(fmt::format("f UID FETCH 1:* {}\r\n", items));
    out.bytes = discard_until("\r\nf OK");
    out.seconds = since(started);
    out.session_seconds = since(connecting);
    send("l LOGOUT\r\n");
    discard_until("l OK");
    out.logged_out_seconds = since(connecting);
    ::close(fd);
    return out;
}

// With LW_BENCH_PERF_CONTROL naming the control FIFO of a
// `perf record --control fifo:... --delay=-1` (or `perf stat`), only the
// downloads are recorded, or only the raw loops with LW_BENCH_PERF_PHASE=raw.
void profiler_control(const char* command, std::string_view phase) {
    const char* fifo = std::getenv("LW_BENCH_PERF_CONTROL");
    if (fifo == nullptr) return;
    const char* chosen = std::getenv("LW_BENCH_PERF_PHASE");
    if (phase != (chosen != nullptr ? std::string_view(chosen) : std::string_view("ours"))) return;
    int fd = ::open(fifo, O_WRONLY);
    if (fd < 0) return;
    (void)::write(fd, command, std::strlen(command));
    ::close(fd);
}

// The share of some CPUs' time that the host of this virtual machine took
// for itself (the steal column of /proc/stat) over a stretch of the run:
// the CPUs this process may run on and the server's (LW_PEER_CPUS, or every
// CPU when unset). Where the host is busy, both sides slow, and not alike,
// so each round says how much was taken from it.
class HostSteal {
public:
    HostSteal() {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        if (::sched_getaffinity(0, sizeof mine, &mine) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &mine)) cpus_.push_back(c);
        const char* server = std::getenv("LW_PEER_CPUS");
        const int all = int(::sysconf(_SC_NPROCESSORS_ONLN));
        if (server == nullptr || *server == '\0') {
            for (int c = 0; c < all; ++c) cpus_.push_back(c);
        } else {
            // A CPU list as taskset reads it: "9,10", "9-10".
            std::string list(server);
            for (size_t at = 0; at < list.size();) {
                const size_t end = std::min(list.find(',', at), list.size());
                const std::string item = list.substr(at, end - at);
                const size_t dash = item.find('-');
                const int first = std::atoi(item.c_str());
                const int last = dash == std::string::npos ? first : std::atoi(item.c_str() + dash + 1);
                for (int c = first; c <= last; ++c) cpus_.push_back(c);
                at = end + 1;
            }
        }
        std::sort(cpus_.begin(), cpus_.end());
        cpus_.erase(std::unique(cpus_.begin(), cpus_.end()), cpus_.end());
    }

    struct Mark {
        Clock::time_point at;
        uint64_t stolen = 0;
    };

    Mark now() const {
        Mark mark{Clock::now(), 0};
        std::ifstream stat("/proc/stat");
        std::string line;
        while (std::getline(stat, line)) {
            if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
            std::istringstream fields(line.substr(3));
            int cpu = -1;
            uint64_t value = 0, steal = 0;
            fields >> cpu;
            // user nice system idle iowait irq softirq steal
            for (int i = 0; i < 8 && (fields >> value); ++i) steal = value;
            if (std::binary_search(cpus_.begin(), cpus_.end(), cpu)) mark.stolen += steal;
        }
        return mark;
    }

    // Percent of the CPUs' time taken by the host since `from`.
    double percent_since(const Mark& from) const {
        const Mark to = now();
        const double ticks = std::chrono::duration<double>(to.at - from.at).count() *
                             double(::sysconf(_SC_CLK_TCK)) * double(cpus_.size());
        return ticks > 0 ? 100.0 * double(to.stolen - from.stolen) / ticks : 0;
    }

private:
    std::vector<int> cpus_;
};

// A new program state with one account on the server and every header of
// its INBOX stored; no body yet.
struct Program {
    lw::test::TempDir home;
    lw::test::AppTwin twin{home};

    Program(uint16_t port, bool tls) {
        save(port, tls, false);
        auto synced = lw::runtime::block_on(
            lw::sync::sync_account_scoped(twin.app, twin.state, kAccount, lw::sync::SyncScope::InboxOnly));
        if (!synced.ok()) throw std::runtime_error(synced.error().full());
        // The header sync's index catch-up ends before the download is
        // timed: it belongs to the sync, and on two cores it would take its
        // time from whatever runs beside it.
        if (twin.state->catch_up) twin.state->catch_up->wait_idle();
        save(port, tls, true);
    }

    void save(uint16_t port, bool tls, bool download) {
        lw::storage::config::AccountConfig account;
        account.id = kAccount;
        account.name = "Bench";
        account.email = "alice@example.test";
        account.protocol = "imap";
        account.download_full_messages = download;
        account.incoming = {lw::test::peer_host, port, tls ? "tls" : "none", "password",
                            lw::test::DovecotPeer::user()};
        account.outgoing = account.incoming;
        auto locked = twin.state->storage.config.lock();
        (void)locked->get().save_account(twin.state->storage.account_dir(kAccount), account);
        lw::auth::remember(kAccount, lw::test::DovecotPeer::password());
    }

    // Seconds the download took.
    double download() {
        profiler_control("enable", "ours");
        auto started = Clock::now();
        lw::runtime::block_on(lw::sync::backfill::download_account_bodies(twin.app, twin.state, kAccount));
        const double took = since(started);
        profiler_control("disable", "ours");
        return took;
    }

    uint32_t missing() {
        auto db = twin.state->storage.open_database(kAccount);
        return db.ok() ? db->count_messages_without_bodies(kAccount + ":INBOX").value_or(0) : 0;
    }
};

// The floor of putting the bytes on disk: writes `bytes` to a new file in
// `folder` in 1 MiB pieces and syncs it once at the end. No durable
// download of that many bytes can be faster on this disk.
double raw_disk_write(const std::filesystem::path& folder, uint64_t bytes) {
    auto file = folder / "disk-reference";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw std::runtime_error("open");
    std::string piece(1 << 20, 'x');
    auto started = Clock::now();
    for (uint64_t left = bytes; left > 0;) {
        size_t n = size_t(std::min<uint64_t>(left, piece.size()));
        if (::write(fd, piece.data(), n) != ssize_t(n)) throw std::runtime_error("write");
        left -= n;
    }
    ::fdatasync(fd);
    double took = since(started);
    ::close(fd);
    std::filesystem::remove(file);
    return took;
}

// The floor of putting the bytes on disk as the download must: the
// messages of `sizes` appended to a new file in `folder` in pieces of the
// size the mailbox file is written in, and one sync of the file, waited
// for, each time kSyncBytes of messages or kSyncMessages messages were
// written since the last (the batch the store syncs its appends in, with
// the call it syncs them with), and one at the end. Nothing runs beside
// the writes: a plain append that waits for the disk at each batch.
double raw_disk_append(const std::filesystem::path& folder, const std::vector<size_t>& sizes) {
    using lw::sync::backfill::kSyncBytes;
    using lw::sync::backfill::kSyncMessages;
    auto file = folder / "disk-append-reference";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (fd < 0) throw std::runtime_error("open");
    std::string piece(lw::mbox::kWriteAfterBytes, 'x');
    auto started = Clock::now();
    auto write_out = [&](uint64_t n) {
        while (n > 0) {
            const size_t chunk = size_t(std::min<uint64_t>(n, piece.size()));
            if (::write(fd, piece.data(), chunk) != ssize_t(chunk)) throw std::runtime_error("write");
            n -= chunk;
        }
    };
    auto sync = [&] {
        if (::fdatasync(fd) != 0) throw std::runtime_error("fdatasync");
    };
    uint64_t waiting = 0, since_sync = 0;
    size_t messages_since_sync = 0;
    for (size_t size : sizes) {
        waiting += size;
        since_sync += size;
        ++messages_since_sync;
        if (waiting >= lw::mbox::kWriteAfterBytes) write_out(std::exchange(waiting, 0));
        if (since_sync >= kSyncBytes || messages_since_sync >= kSyncMessages) {
            write_out(std::exchange(waiting, 0));
            sync();
            since_sync = 0;
            messages_since_sync = 0;
        }
    }
    write_out(waiting);
    sync();
    double took = since(started);
    ::close(fd);
    std::filesystem::remove(file);
    return took;
}

// Bytes this process made the storage write (/proc/self/io's write_bytes,
// every thread of it), 0 where the kernel does not say.
uint64_t written_bytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "write_bytes:") return value;
    return 0;
}

// CPU seconds and context switches of this process (every thread of it,
// none of the server's) over a stretch of the run.
struct Usage {
    double cpu = 0;
    long switches = 0;

    static Usage now() {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        return Usage{seconds(u.ru_utime) + seconds(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
    }
    Usage since_then() const {
        Usage later = now();
        return Usage{later.cpu - cpu, later.switches - switches};
    }
};

// Puts what the machine has waiting for the disk there before a timed
// side starts. Filling the server and the header sync before each download
// leave hundreds of megabytes waiting (a kernel may hold them for minutes,
// until a few gigabytes wait), and their flush, whenever it comes, meets
// the download's syncs and not the raw loop, which writes nothing.
void settle_disk() { ::sync(); }

struct Fastest {
    double value = 0;
    void add(double v) { value = value == 0 ? v : std::min(value, v); }
};

void download_against_raw(benchmark::State& state, uint16_t port, bool tls, const std::vector<size_t>& sizes) {
    uint64_t bytes = 0;
    for (size_t size : sizes) bytes += size;
    const size_t count = sizes.size();
    // The raw loop is timed as the download is, from connecting to the
    // answer to LOGOUT; its FETCH alone is reported beside it.
    Fastest ours, raw, raw_fetch, disk, disk_append;
    // Each round's download against the slower of its raw loops' mean and
    // its disk append: the lower of the two floors.
    std::vector<double> lower_ratios;
    uint64_t written = 0;
    // The process's CPU and context switches, per MB, in the fastest run of each.
    Usage ours_usage, raw_usage;
    size_t raw_bytes = 0, peak = 0;
    // One round untimed first. In its first round a filled Dovecot adds
    // about a sixth to its cache file and then rewrites the file, once;
    // timed, that made the first download slower than the second in eight
    // runs of nine, by up to a third.
    {
        auto plain = tls ? tls_fetch(port, "BODY.PEEK[]") : lw::bench::plain_fetch(port, "BODY.PEEK[]");
        Program program(port, tls);
        const double took = program.download();
        fmt::print(stderr, "untimed round: raw {:.3f} s, ours {:.3f} s\n", plain.logged_out_seconds, took);
    }
    // Each round times the raw loop, the download and the raw loop again,
    // back to back once the round's store is ready, and compares the
    // download with the mean of the two raw loops around it. The server's
    // speed wanders within seconds; a reference taken on both sides of the
    // download follows it closer than one taken on one side.
    std::vector<double> pair_ratios;
    const HostSteal host;
    double raw_steal = 0, ours_steal = 0;
    for (auto _ : state) {
        struct Raw {
            lw::bench::PlainFetch plain;
            double steal = 0;
        };
        auto time_raw = [&]() -> Raw {
            settle_disk();
            const Usage before_raw = Usage::now();
            profiler_control("enable", "raw");
            const auto stolen_from = host.now();
            auto plain = tls ? tls_fetch(port, "BODY.PEEK[]") : lw::bench::plain_fetch(port, "BODY.PEEK[]");
            const double steal = host.percent_since(stolen_from);
            profiler_control("disable", "raw");
            raw_steal += steal / 2;
            const Usage raw_used = before_raw.since_then();
            if (raw.value == 0 || plain.logged_out_seconds < raw.value) raw_usage = raw_used;
            raw.add(plain.logged_out_seconds);
            raw_fetch.add(plain.seconds);
            raw_bytes = plain.bytes;
            return Raw{plain, steal};
        };
        Program program(port, tls);
        settle_disk();
        disk.add(raw_disk_write(program.home.path(), bytes));
        settle_disk();
        const double appended = raw_disk_append(program.home.path(), sizes);
        disk_append.add(appended);
        const auto before = time_raw();
        settle_disk();
        lw::bench::reset_peak_resident();
        const Usage usage_before = Usage::now();
        const auto stolen_from = host.now();
        const uint64_t written_before = written_bytes();
        const double took = program.download();
        const double steal = host.percent_since(stolen_from);
        const uint64_t round_written = written_bytes() - written_before;
        ours_steal += steal;
        const Usage used = usage_before.since_then();
        peak = std::max(peak, lw::bench::peak_resident_bytes());
        if (auto left = program.missing(); left != 0) {
            state.SkipWithError(fmt::format("{} messages were left without a body", left).c_str());
            return;
        }
        if (ours.value == 0 || took < ours.value) {
            ours_usage = used;
            written = round_written;
        }
        ours.add(took);
        const auto after = time_raw();
        state.SetIterationTime(took);
        const double reference = (before.plain.logged_out_seconds + after.plain.logged_out_seconds) / 2;
        pair_ratios.push_back(reference / took);
        lower_ratios.push_back(std::max(reference, appended) / took);
        // Each round, the raw loops and the download between them, with
        // what the host took from the CPUs during each: on a busy machine
        // all three move together, and the rounds show how much.
        fmt::print(stderr,
                   "round: raw {:.3f} s (its FETCH {:.3f} s, host took {:.1f}%), ours {:.3f} s (host took {:.1f}%), "
                   "raw {:.3f} s (its FETCH {:.3f} s, host took {:.1f}%), disk append {:.3f} s; ours at {:.3f} of "
                   "the raw loops' mean speed, {:.3f} of the lower floor; {:.0f} MB written\n",
                   before.plain.logged_out_seconds, before.plain.seconds, before.steal, took, steal,
                   after.plain.logged_out_seconds, after.plain.seconds, after.steal, appended, reference / took,
                   lower_ratios.back(), double(round_written) / 1e6);
    }
    // The middle of the rounds' ratios, beside the ratio of the fastest of
    // each: the server's own speed wanders by up to a third from one
    // round to the next, and a round sees much the same server throughout.
    std::sort(pair_ratios.begin(), pair_ratios.end());
    const size_t n = pair_ratios.size();
    if (n > 0)
        state.counters["pair_median_x_raw"] =
            n % 2 == 1 ? pair_ratios[n / 2] : (pair_ratios[n / 2 - 1] + pair_ratios[n / 2]) / 2;
    std::sort(lower_ratios.begin(), lower_ratios.end());
    if (n > 0)
        state.counters["pair_median_x_lower"] =
            n % 2 == 1 ? lower_ratios[n / 2] : (lower_ratios[n / 2 - 1] + lower_ratios[n / 2]) / 2;
    const double mb = double(bytes) / 1e6;
    // The mean share of the CPUs' time the host took, over the downloads
    // and over the raw loops.
    if (n > 0) {
        state.counters["host_steal_pct"] = ours_steal / double(n);
        state.counters["raw_host_steal_pct"] = raw_steal / double(n);
    }
    state.counters["cpu_ms_per_MB"] = ours_usage.cpu * 1000 / mb;
    state.counters["raw_cpu_ms_per_MB"] = raw_usage.cpu * 1000 / (double(raw_bytes) / 1e6);
    state.counters["switches_per_MB"] = double(ours_usage.switches) / mb;
    state.counters["raw_switches_per_MB"] = double(raw_usage.switches) / (double(raw_bytes) / 1e6);
    state.counters["MB_per_s"] = mb / ours.value;
    state.counters["raw_MB_per_s"] = double(raw_bytes) / 1e6 / raw.value;
    state.counters["raw_disk_MB_per_s"] = mb / disk.value;
    state.counters["disk_append_MB_per_s"] = mb / disk_append.value;
    // The fastest download against the slower of the fastest raw loop and
    // the fastest disk append.
    state.counters["x_lower"] = std::max(raw.value, disk_append.value) / ours.value;
    state.counters["written_MB"] = double(written) / 1e6;
    state.counters["messages_per_s"] = double(count) / ours.value;
    state.counters["raw_messages_per_s"] = double(count) / raw.value;
    state.counters["fastest_ms"] = ours.value * 1000;
    state.counters["raw_fastest_ms"] = raw.value * 1000;
    state.counters["raw_fetch_MB_per_s"] = double(raw_bytes) / 1e6 / raw_fetch.value;
    state.counters["peak_rss_MiB"] = double(peak) / (1024.0 * 1024.0);
    state.counters["messages"] = double(count);
    state.counters["MB"] = mb;
}

void BM_BodyDownloadLargePlain(benchmark::State& state) {
    auto& large = large_dovecot();
    download_against_raw(state, large.peer.imap_port(), false, large.sizes);
}
BENCHMARK(BM_BodyDownloadLargePlain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_BodyDownloadLargeTls(benchmark::State& state) {
    auto& large = large_dovecot();
    download_against_raw(state, large.peer.imaps_port(), true, large.sizes);
}
BENCHMARK(BM_BodyDownloadLargeTls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

std::vector<size_t> corpus_sizes(lw::bench::Corpus corpus) {
    std::vector<size_t> sizes;
    const int count = lw::bench::filled_mailbox_size();
    sizes.reserve(size_t(count));
    for (int i = 1; i <= count; ++i) sizes.push_back(lw::bench::filled_message(i, corpus).size());
    return sizes;
}

// The plain download with the server's files on a disk (server_on_disk),
// as a real server keeps them, beside the store's: the large mailbox
// (large:1) and the filled real-shaped one (large:0). Each is held against
// the raw read loop and against appending the same bytes with the
// download's sync policy (x_lower, pair_median_x_lower: against the slower
// of the two).
void BM_BodyDownloadOnDisk(benchmark::State& state) {
    if (state.range(0) != 0) {
        auto& large = large_dovecot(lw::bench::ServerFiles::OnDisk);
        state.SetLabel("large plain");
        download_against_raw(state, large.peer.imap_port(), false, large.sizes);
        return;
    }
    lw::test::UseTestCa ca;
    auto& peer = lw::bench::filled_dovecot(lw::bench::Corpus::RealShaped, lw::bench::ServerFiles::OnDisk);
    state.SetLabel("real plain");
    download_against_raw(state, peer.imap_port(), false, corpus_sizes(lw::bench::Corpus::RealShaped));
}
BENCHMARK(BM_BodyDownloadOnDisk)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("large")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The filled 100,000-message mailbox of each corpus (filled_dovecot.hpp),
// over plain TCP and over TLS: the real-shaped one is the target, the
// uniform one is measured beside it.
void BM_BodyDownloadCorpus(benchmark::State& state) {
    const auto corpus = state.range(0) == 0 ? lw::bench::Corpus::RealShaped : lw::bench::Corpus::Uniform;
    const bool tls = state.range(1) != 0;
    lw::test::UseTestCa ca;
    auto& peer = lw::bench::filled_dovecot(corpus);
    state.SetLabel(fmt::format("{} {}", lw::bench::corpus_name(corpus), tls ? "tls" : "plain"));
    download_against_raw(state, tls ? peer.imaps_port() : peer.imap_port(), tls, corpus_sizes(corpus));
}
BENCHMARK(BM_BodyDownloadCorpus)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"uniform", "tls"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(11);

// The download of the filled real-shaped mailbox over plain TCP with the
// index taking the words of each stored body, against the same download
// with nothing indexed: the program state's index catch-up is taken out of
// it for that side (the download then hands the index nothing), and put
// back after. Each round downloads once each way, in turn first, into new
// stores of every header, with the raw read loop beside them; a round's
// ratio is the download's time without the index over its time with it
// (its throughput with the index as a share of its throughput without).
// The download is timed to its end, as the user waits for it; the index's
// own work still waiting then is waited for after it and reported apart
// (index_lag_ms), and the ratio of the download and that wait together is
// given beside (median_with_lag_x_without).
void BM_BodyDownloadIndexing(benchmark::State& state) {
    lw::test::UseTestCa ca;
    const auto files = state.range(0) != 0 ? lw::bench::ServerFiles::OnDisk : lw::bench::ServerFiles::Apart;
    state.SetLabel(files == lw::bench::ServerFiles::OnDisk ? "server on disk" : "server apart");
    auto& peer = lw::bench::filled_dovecot(lw::bench::Corpus::RealShaped, files);
    const uint16_t port = peer.imap_port();
    const int count = lw::bench::filled_mailbox_size();
    uint64_t bytes = 0;
    for (int i = 1; i <= count; ++i) bytes += lw::bench::filled_message(i).size();
    struct Side {
        double took = 0;
        double lag = 0;
    };
    auto download = [&](bool indexed) -> std::optional<Side> {
        Program program(port, false);
        settle_disk();
        auto catch_up = indexed ? nullptr : std::move(program.twin.state->catch_up);
        Side side;
        side.took = program.download();
        if (indexed) {
            const auto started = Clock::now();
            program.twin.state->catch_up->wait_idle();
            side.lag = since(started);
        } else {
            program.twin.state->catch_up = std::move(catch_up);
        }
        if (program.missing() != 0) return std::nullopt;
        return side;
    };
    // Untimed first, as in the other downloads: the server's first round
    // rewrites its cache file.
    if (!download(false)) {
        state.SkipWithError("messages were left without a body");
        return;
    }
    std::vector<double> with, without, lags, ratios, with_lag_ratios, raw;
    int round = 0;
    for (auto _ : state) {
        std::optional<Side> indexed, plain;
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == (round % 2 == 0))
                indexed = download(true);
            else
                plain = download(false);
        }
        ++round;
        settle_disk();
        raw.push_back(lw::bench::plain_fetch(port, "BODY.PEEK[]").logged_out_seconds);
        if (!indexed || !plain) {
            state.SkipWithError("messages were left without a body");
            return;
        }
        state.SetIterationTime(indexed->took);
        with.push_back(indexed->took);
        without.push_back(plain->took);
        lags.push_back(indexed->lag);
        ratios.push_back(plain->took / indexed->took);
        with_lag_ratios.push_back(plain->took / (indexed->took + indexed->lag));
        fmt::print(stderr,
                   "round: with the index {:.3f} s (then its lag {:.3f} s), without {:.3f} s, raw {:.3f} s; "
                   "with at {:.3f} of without\n",
                   indexed->took, indexed->lag, plain->took, raw.back(), ratios.back());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    const double mb = double(bytes) / 1e6;
    state.counters["median_x_without"] = median(ratios);
    state.counters["median_with_lag_x_without"] = median(with_lag_ratios);
    state.counters["fastest_x_fastest_without"] =
        *std::min_element(without.begin(), without.end()) / *std::min_element(with.begin(), with.end());
    state.counters["median_MB_per_s"] = mb / median(with);
    state.counters["without_median_MB_per_s"] = mb / median(without);
    state.counters["raw_median_MB_per_s"] = mb / median(raw);
    state.counters["index_lag_median_ms"] = median(lags) * 1000;
    state.counters["messages"] = double(count);
    state.counters["MB"] = mb;
}
BENCHMARK(BM_BodyDownloadIndexing)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("disk")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The attachment flag the download sets for each message, over the
// real-shaped corpus (mail_corpus.hpp), against the full parse it replaced:
// GMime building every part and the same walk over them. Both must give the
// same answer for every message; messages per second of each.
void BM_BodyDownloadAttachmentFlag(benchmark::State& state) {
    const int count = 20'000;
    std::vector<std::string> messages;
    messages.reserve(count);
    for (int i = 1; i <= count; ++i) messages.push_back(lw::bench::corpus_message(lw::bench::Corpus::RealShaped, i));
    auto parsed_whole = [](const std::string& raw) {
        auto message = lw::mail::parse_message(raw);
        GMimeObject* root = message ? g_mime_message_get_mime_part(message.get()) : nullptr;
        return root != nullptr &&
               lw::mail::part_or_subpart_is_attachment(root, 0, lw::mail::displayed_content_ids(root, 0));
    };
    Fastest ours, reference;
    size_t with = 0;
    for (auto _ : state) {
        std::vector<bool> flags(messages.size());
        auto started = Clock::now();
        for (size_t i = 0; i < messages.size(); ++i) flags[i] = lw::mail::has_attachment(messages[i]);
        const double took = since(started);
        started = Clock::now();
        size_t differ = 0;
        with = 0;
        for (size_t i = 0; i < messages.size(); ++i) {
            const bool full = parsed_whole(messages[i]);
            differ += full != flags[i];
            with += full;
        }
        reference.add(since(started));
        if (differ != 0) {
            state.SkipWithError(fmt::format("{} messages got another flag than the full parse gives", differ).c_str());
            return;
        }
        state.SetIterationTime(took);
        ours.add(took);
    }
    state.counters["messages_per_s"] = double(count) / ours.value;
    state.counters["full_parse_messages_per_s"] = double(count) / reference.value;
    state.counters["x_full_parse"] = reference.value / ours.value;
    state.counters["with_attachment"] = double(with);
    state.counters["messages"] = double(count);
}
BENCHMARK(BM_BodyDownloadAttachmentFlag)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// APPEND on a third connection; the watcher's announcement against the
// moment a plain IDLE client hears of the message.
void BM_NewMailAnnouncedAfterServerNotice(benchmark::State& state) {
    lw::test::UseTestCa ca;
    lw::test::DovecotPeer peer;
    lw::test::TempDir home;
    lw::test::AppTwin twin{home};
    {
        lw::storage::config::AccountConfig account;
        account.id = kAccount;
        account.name = "Bench";
        account.email = "alice@example.test";
        account.protocol = "imap";
        account.incoming = {lw::test::peer_host, peer.imap_port(), "none", "password", lw::test::DovecotPeer::user()};
        account.outgoing = account.incoming;
        auto locked = twin.state->storage.config.lock();
        (void)locked->get().save_account(twin.state->storage.account_dir(kAccount), account);
        lw::auth::remember(kAccount, lw::test::DovecotPeer::password());
    }
    auto sign_in = [&] {
        lw::email::session::ServerSignIn s;
        s.host = lw::test::peer_host;
        s.port = peer.imap_port();
        s.security = "none";
        s.auth = "password";
        s.login = lw::test::DovecotPeer::user();
        s.read_secret = []() -> lw::runtime::Task<lw::Result<std::optional<std::string>>> {
            co_return std::optional<std::string>(lw::test::DovecotPeer::password());
        };
        return s;
    };
    auto open = [&]() -> lw::email::imap::ImapSession {
        auto s = lw::runtime::block_on([](lw::email::session::ServerSignIn in)
                                           -> lw::runtime::Task<lw::Result<lw::email::imap::ImapSession>> {
            LW_CO_TRY(auto session, co_await lw::email::session::connect_imap(std::move(in)));
            LW_CO_TRY_VOID(co_await session.select_mailbox("INBOX"));
            co_return session;
        }(sign_in()));
        if (!s.ok()) throw std::runtime_error(s.error().full());
        return std::move(*s);
    };
    (void)lw::runtime::block_on(
        lw::sync::sync_account_scoped(twin.app, twin.state, kAccount, lw::sync::SyncScope::Everything));
    lw::sync::idle::watch(twin.app, twin.state, kAccount);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto raw = open();
    auto appender = open();

    std::vector<double> over, notice;
    int n = 0;
    for (auto _ : state) {
        ++n;
        size_t seen = 0;
        for (auto& e : twin.app.events())
            if (e.name == lw::sync::idle::kNewMailEvent) ++seen;
        auto heard = std::async(std::launch::async, [&] {
            auto idled = lw::runtime::block_on(raw.client().idle(std::chrono::seconds(20)));
            (void)raw.take_unsolicited();
            return idled.ok() && idled->outcome == lw::email::imap::IdleOutcome::News ? Clock::now()
                                                                                       : Clock::time_point::max();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto appended = Clock::now();
        auto message = fmt::format("From: a@example.com\r\nSubject: news {}\r\nMessage-ID: <news{}@example.com>\r\n\r\nhi\r\n", n, n);
        (void)lw::runtime::block_on(appender.append("INBOX", message, {}));
        Clock::time_point announced = Clock::time_point::max();
        auto until = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < until) {
            size_t now_seen = 0;
            for (auto& e : twin.app.events())
                if (e.name == lw::sync::idle::kNewMailEvent) ++now_seen;
            if (now_seen > seen) {
                announced = Clock::now();
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        auto server = heard.get();
        if (announced == Clock::time_point::max() || server == Clock::time_point::max()) {
            state.SkipWithError("no announcement");
            return;
        }
        double after_notice = std::chrono::duration<double>(announced - server).count();
        state.SetIterationTime(std::max(after_notice, 1e-6));
        over.push_back(after_notice * 1000);
        notice.push_back(std::chrono::duration<double>(server - appended).count() * 1000);
    }
    std::sort(over.begin(), over.end());
    std::sort(notice.begin(), notice.end());
    state.counters["median_after_server_notice_ms"] = over[over.size() / 2];
    state.counters["worst_after_server_notice_ms"] = over.back();
    state.counters["median_server_notice_after_append_ms"] = notice[notice.size() / 2];
}
BENCHMARK(BM_NewMailAnnouncedAfterServerNotice)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace
