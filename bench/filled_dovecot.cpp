/*
 * Provides Dovecot servers with a filled INBOX, plain socket clients that time raw IMAP exchanges
 * with them, and readings of the process's own memory. A server is filled and warmed on first
 * request and then shared by later callers for the life of the process. The plain clients send one
 * command at a time and discard the answer up to its tagged completion, without parsing it, so
 * their times serve as a floor to compare a real client against. Unexpected answers and socket
 * errors end in exceptions rather than return values.
 */
#include "filled_dovecot.hpp"

#include "email/imap/client.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>

namespace lw::bench {

// A value that is unset, not a number, zero or negative falls back to 100,000, so callers can
// count on at least one message.
int filled_mailbox_size() {
    const char* env = std::getenv("LW_IMAP_BENCH_MESSAGES");
    return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 100'000;
}

std::string filled_message(int i, Corpus corpus) { return corpus_message(corpus, i); }

// Chooses where a server that should not compete with the store for a disk keeps its files.
// /dev/shm is taken only if it is a tmpfs with free room for twice the message bytes: 300 MB of
// mail needs 600 MB free. Otherwise the default folder stays in the options.
test::DovecotOptions server_apart(uint64_t bytes) {
    test::DovecotOptions options;
    const char* shared_memory = "/dev/shm";
    struct statfs kind {};
    struct statvfs room {};
    const bool in_memory = ::statfs(shared_memory, &kind) == 0 && kind.f_type == TMPFS_MAGIC;
    const bool fits = ::statvfs(shared_memory, &room) == 0 &&
                      uint64_t(room.f_bavail) * uint64_t(room.f_frsize) >= 2 * bytes;
    if (in_memory && fits) {
        options.folder_under = shared_memory;
    } else {
        static bool told = false;
        // The exchange sets the flag as it reads it, so the notice appears once per process
        // however many servers are started.
        if (!std::exchange(told, true))
            fmt::print(stderr,
                       "{} is {}: the benchmarks' servers keep their files on the file system of the store, and "
                       "the program's syncs will slow them\n",
                       shared_memory, in_memory ? "too small" : "not a tmpfs");
    }
    return options;
}

test::DovecotOptions server_on_disk() {
    test::DovecotOptions options;
    const char* chosen = std::getenv("LW_BENCH_DISK_DIR");
    // An empty variable counts as unset, and the system's temporary folder is used.
    options.folder_under = chosen != nullptr && *chosen != '\0' ? std::filesystem::path(chosen)
                                                                 : std::filesystem::temp_directory_path();
    struct statfs kind {};
    static bool told = false;
    // The flag is tested last, so it is spent only when the folder really is a tmpfs.
    if (::statfs(options.folder_under.c_str(), &kind) == 0 && kind.f_type == TMPFS_MAGIC &&
        !std::exchange(told, true))
        fmt::print(stderr, "{} is a tmpfs: the benchmarks' servers meant to be on a disk keep their files in memory; "
                           "set LW_BENCH_DISK_DIR to a folder on a disk\n",
                   options.folder_under.string());
    return options;
}

// The caller owns the returned descriptor and must close it. On failure nothing is left open.
int plain_loopback_socket(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    // Nagle's algorithm could hold back a small command until earlier data is acknowledged, which
    // would add waiting time to the measurements.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

namespace {

// A blocking loopback connection that reads into one buffer.
class PlainConnection {
public:
    explicit PlainConnection(uint16_t port) : fd_(plain_loopback_socket(port)) {}
    // The destructor closes the descriptor, so a copy would close it a second time.
    PlainConnection(const PlainConnection&) = delete;
    PlainConnection& operator=(const PlainConnection&) = delete;
    ~PlainConnection() { ::close(fd_); }

    void send(std::string_view line) {
        // A partial write is treated as a failure too, since the rest of the command would be
        // missing.
        if (::write(fd_, line.data(), line.size()) != ssize_t(line.size())) throw std::runtime_error("write");
    }
    // Reads and discards until `end` (e.g. "\r\nf OK") has been read;
    // returns the bytes read.
    size_t discard_until(std::string_view end) {
        size_t total = 0;
        std::string tail;
        while (true) {
            ssize_t n = ::read(fd_, buffer_.get(), kBuffer);
            // Zero means the server closed the connection, so the awaited text can no longer
            // arrive.
            if (n <= 0) throw std::runtime_error("read");
            total += size_t(n);
            // Only the end of each read is looked at, joined to the end of
            // the read before; 512 bytes always hold a completion's start.
            size_t keep = std::min<size_t>(size_t(n), 512);
            tail.append(buffer_.get() + n - keep, keep);
            if (tail.find(end) != std::string::npos) return total;
            // Keeps enough for a completion split between two reads: if one ends in "\r\nf" and
            // the next starts with " OK", the joined tail still matches.
            if (tail.size() > 512) tail.erase(0, tail.size() - 512);
        }
    }

private:
    static constexpr size_t kBuffer = 256 * 1024;
    int fd_;
    std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kBuffer);
};

// Reads the whole header answer once, so the timed fetches meet an indexed
// folder and a filled cache, as a client syncing an account it knows does.
Result<void> warm(uint16_t port, size_t expected) {
    // The lambda captures nothing and takes its values as parameters, so the coroutine's frame
    // holds copies of its own.
    return runtime::block_on([](uint16_t port, size_t expected) -> runtime::Task<Result<void>> {
        email::imap::Options options;
        options.host = test::peer_host;
        options.port = port;
        options.security = email::SecurityMode::None;
        options.response_timeout = std::chrono::minutes(10);
        LW_CO_TRY(auto client, co_await email::imap::Client::connect(options));
        LW_CO_TRY_VOID(co_await client.login(test::DovecotPeer::user(), test::DovecotPeer::password()));
        LW_CO_TRY_VOID(co_await client.select("INBOX"));
        size_t records = 0;
        LW_CO_TRY_VOID(co_await client.uid_fetch("1:*", kHeaderFetchItems, [&](email::imap::Fetch&&) { ++records; }));
        // A wrong count means the deliveries are not all visible, and later timings would describe
        // a different mailbox.
        if (records != expected)
            co_return Error(fmt::format("The filled INBOX answered {} of {} messages", records, expected));
        co_return co_await client.logout();
    }(port, expected));
}

}  // namespace

// Each pair of corpus and file place has a static server of its own, filled when that pair is
// first asked for. If filling throws, the static stays uninitialised and the next call tries
// again.
test::DovecotPeer& filled_dovecot(Corpus corpus, ServerFiles files) {
    auto fill = [](Corpus corpus, ServerFiles files) {
        const int count = filled_mailbox_size();
        uint64_t bytes = 0;
        // A first pass adds up the sizes because the server's folder is chosen before anything is
        // delivered. Messages are generated again for delivery instead of being kept.
        for (int i = 1; i <= count; ++i) bytes += filled_message(i, corpus).size();
        auto p = std::make_unique<test::DovecotPeer>(files == ServerFiles::OnDisk ? server_on_disk()
                                                                                  : server_apart(bytes));
        for (int i = 1; i <= count; ++i) {
            test::Delivery delivery;
            // Numbering starts at 1, so messages 3, 6, 9 and so on are delivered as read.
            delivery.seen = i % 3 == 0;
            p->deliver(test::DovecotPeer::user(), filled_message(i, corpus), delivery);
        }
        if (auto warmed = warm(p->imap_port(), size_t(count)); !warmed.ok()) throw Failure(warmed.error());
        plain_fetch(p->imap_port());
        return p;
    };
    if (files == ServerFiles::OnDisk) {
        if (corpus == Corpus::Uniform) {
            static std::unique_ptr<test::DovecotPeer> uniform = fill(Corpus::Uniform, files);
            return *uniform;
        }
        static std::unique_ptr<test::DovecotPeer> real = fill(Corpus::RealShaped, files);
        return *real;
    }
    if (corpus == Corpus::Uniform) {
        static std::unique_ptr<test::DovecotPeer> uniform = fill(Corpus::Uniform, files);
        return *uniform;
    }
    static std::unique_ptr<test::DovecotPeer> real = fill(Corpus::RealShaped, files);
    return *real;
}

// Empties the whole mailbox, so it needs one that no later measurement relies on. The time runs
// from the STORE to the completion of the EXPUNGE; login, SELECT and logout stay outside.
double plain_purge(uint16_t port, std::string_view mailbox) {
    PlainConnection c(port);
    c.discard_until("\r\n");
    c.send(fmt::format("a LOGIN {} {}\r\n", test::DovecotPeer::user(), test::DovecotPeer::password()));
    c.discard_until("a OK");
    c.send(fmt::format("s SELECT \"{}\"\r\n", mailbox));
    c.discard_until("s OK");
    auto start = std::chrono::steady_clock::now();
    // SILENT asks the server not to report the new flags of each message.
    c.send("d UID STORE 1:* +FLAGS.SILENT (\\Deleted)\r\n");
    c.discard_until("d OK");
    c.send("e EXPUNGE\r\n");
    c.discard_until("e OK");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    c.send("l LOGOUT\r\n");
    c.discard_until("l OK");
    return seconds;
}

// Takes overlapping times from two starting points: select_seconds and seconds cover one command
// each, while session_seconds and logged_out_seconds both count from before the connect, the
// latter including the logout.
PlainFetch plain_fetch(uint16_t port, std::string_view items, std::string_view select_arguments, bool list_first) {
    using Clock = std::chrono::steady_clock;
    auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    const auto connecting = Clock::now();
    PlainConnection c(port);
    c.discard_until("\r\n");
    c.send(fmt::format("a LOGIN {} {}\r\n", test::DovecotPeer::user(), test::DovecotPeer::password()));
    c.discard_until("a OK");
    if (list_first) {
        c.send("b LIST \"\" \"*\"\r\n");
        c.discard_until("b OK");
    }
    PlainFetch out;
    const auto selecting = Clock::now();
    c.send(select_arguments.empty() ? std::string("s SELECT INBOX\r\n")
                                    : fmt::format("s SELECT INBOX {}\r\n", select_arguments));
    c.discard_until("s OK");
    out.select_seconds = since(selecting);
    const auto started = Clock::now();
    c.send(fmt::format("f UID FETCH 1:* {}\r\n", items));
    // The leading line break ties the match to the start of a line. At least one response line
    // must therefore come before the completion, so the INBOX must not be empty. The byte count
    // includes the completion.
    out.bytes = c.discard_until("\r\nf OK");
    out.seconds = since(started);
    out.session_seconds = since(connecting);
    c.send("l LOGOUT\r\n");
    c.discard_until("l OK");
    out.logged_out_seconds = since(connecting);
    return out;
}

// Fetches by sequence number from the newest window down to message 1, waiting for each answer
// before the next command. The INBOX must hold filled_mailbox_size() messages.
double plain_fetch_windows(uint16_t port, std::string_view items, uint32_t window) {
    PlainConnection c(port);
    c.discard_until("\r\n");
    c.send(fmt::format("a LOGIN {} {}\r\n", test::DovecotPeer::user(), test::DovecotPeer::password()));
    c.discard_until("a OK");
    c.send("s SELECT INBOX\r\n");
    c.discard_until("s OK");
    const uint32_t count = uint32_t(filled_mailbox_size());
    const auto started = std::chrono::steady_clock::now();
    for (uint32_t end = count; end >= 1;) {
        // The comparison keeps the unsigned subtraction from wrapping. With 1,200 messages and a
        // window of 500 the ranges are 701:1200, 201:700 and 1:200.
        const uint32_t lo = end > window - 1 ? end - (window - 1) : 1;
        c.send(fmt::format("f FETCH {}:{} {}\r\n", lo, end, items));
        c.discard_until("\r\nf OK");
        if (lo == 1) break;
        end = lo - 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    c.send("l LOGOUT\r\n");
    return seconds;
}

namespace {

// Logs in, makes `mailbox` and selects it: as the import does, the target
// stays selected during the uploads.
void open_append_target(PlainConnection& c, std::string_view mailbox) {
    // The mailbox must not exist yet, because only a successful CREATE gives the "c OK" waited for
    // below.
    c.discard_until("\r\n");
    c.send(fmt::format("a LOGIN {} {}\r\n", test::DovecotPeer::user(), test::DovecotPeer::password()));
    c.discard_until("a OK");
    c.send(fmt::format("c CREATE \"{}\"\r\n", mailbox));
    c.discard_until("c OK");
    c.send(fmt::format("s SELECT \"{}\"\r\n", mailbox));
    c.discard_until("s OK");
}

}  // namespace

// The time covers the whole session, from connecting through CREATE and SELECT to the logout.
double plain_append(uint16_t port, std::string_view mailbox, const std::vector<std::string>& messages) {
    const auto started = std::chrono::steady_clock::now();
    PlainConnection c(port);
    open_append_target(c, mailbox);
    for (const std::string& message : messages) {
        // The triple braces print the size inside literal braces, as {120}. Such a literal obliges
        // the client to wait for the server's "+ " before sending the message.
        c.send(fmt::format("p APPEND \"{}\" (\\Seen) {{{}}}\r\n", mailbox, message.size()));
        c.discard_until("+ ");
        // The added line break ends the command and is not part of the announced size.
        c.send(message + "\r\n");
        c.discard_until("p OK");
    }
    c.send("l LOGOUT\r\n");
    c.discard_until("l OK");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Packs several messages into one APPEND and waits once per batch. Both limits must be at least 1,
// or the inner loop takes no message and the outer one can't advance.
double plain_multiappend(uint16_t port, std::string_view mailbox, const std::vector<std::string>& messages,
                         size_t batch_messages, size_t batch_bytes) {
    const auto started = std::chrono::steady_clock::now();
    PlainConnection c(port);
    open_append_target(c, mailbox);
    std::string command;
    for (size_t at = 0; at < messages.size();) {
        command = fmt::format("p APPEND \"{}\"", mailbox);
        size_t count = 0, bytes = 0;
        // The limits are checked before a message is added, so the last one may exceed the byte
        // limit: with a limit of 1,000 and messages of 600 bytes, a batch holds two, or 1,200
        // bytes.
        for (; at < messages.size() && count < batch_messages && bytes < batch_bytes; ++at, ++count) {
            // The plus sign marks a literal that is sent without waiting for the server's
            // go-ahead, which lets the batch leave as a single write.
            command += fmt::format(" (\\Seen) {{{}+}}\r\n", messages[at].size());
            command += messages[at];
            bytes += messages[at].size();
        }
        command += "\r\n";
        c.send(command);
        c.discard_until("p OK");
    }
    c.send("l LOGOUT\r\n");
    c.discard_until("l OK");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

namespace {

// A "Vm...:" line of /proc/self/status, in bytes.
size_t status_bytes(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        // strtoull skips the padding and stops before the unit, so a line with 2048 kB gives
        // 2,097,152. A key that is not found gives 0.
        return size_t(std::strtoull(line.c_str() + key.size(), nullptr, 10)) * 1024;
    }
    return 0;
}

}  // namespace

size_t resident_bytes() { return status_bytes("VmRSS:"); }
size_t peak_resident_bytes() { return status_bytes("VmHWM:"); }

// Call it right before the work to be measured, as peak_resident_bytes() otherwise still covers
// what ran earlier. If the file can't be opened, the old peak stays.
void reset_peak_resident() {
    // "5" resets the peak resident size to the current one.
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

}  // namespace lw::bench
