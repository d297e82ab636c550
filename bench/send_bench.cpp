// Sending a 25 MB message to aiosmtpd on loopback through our SMTP client
// (sign-in, the mail transaction, QUIT), beside a plain blocking socket that
// speaks the same commands and writes the same bytes: time, and the peak
// memory the send adds on top of the message already in memory (target:
// within 1.5 times the plain write, and under three times the message).
#include "email/smtp/session.hpp"
#include "peers.hpp"
#include "runtime.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

constexpr size_t kMessageSize = 25u * 1024 * 1024;

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}

// A 25 MB message of 76-character lines, as a large base64 attachment is.
const std::string& message() {
    static const std::string built = [] {
        std::string out = "From: alice@example.test\r\nTo: bob@example.test\r\nSubject: Large\r\n"
                          "Message-ID: <large@example.test>\r\nMIME-Version: 1.0\r\n\r\n";
        out.reserve(kMessageSize + 128);
        const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        size_t n = 0;
        while (out.size() + 78 <= kMessageSize) {
            for (int i = 0; i < 76; ++i) out += alphabet[(n++ * 7) % alphabet.size()];
            out += "\r\n";
        }
        return out;
    }();
    return built;
}

lw::test::SmtpPeer& peer() {
    static auto* server = new lw::test::SmtpPeer();
    return *server;
}

// One SMTP reply read off a blocking socket: its code, 0 when the link failed.
int read_reply(int fd, std::string& buffer) {
    while (true) {
        size_t line_end;
        while ((line_end = buffer.find("\r\n")) != std::string::npos) {
            std::string line = buffer.substr(0, line_end);
            buffer.erase(0, line_end + 2);
            if (line.size() >= 4 && line[3] == ' ') return std::stoi(line.substr(0, 3));
        }
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return 0;
        buffer.append(chunk, size_t(n));
    }
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

// The same conversation over a plain socket, the message already on the
// wire form (its lines end in CR LF and none begins with a dot).
bool plain_send(uint16_t port, std::string_view wire) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    std::string buffer;
    auto step = [&](std::string_view command, int expected) {
        if (!ok) return;
        if (!command.empty()) ok = write_all(fd, command);
        ok = ok && read_reply(fd, buffer) == expected;
    };
    step("", 220);
    step("EHLO bench\r\n", 250);
    step("MAIL FROM:<alice@example.test>\r\n", 250);
    step("RCPT TO:<bob@example.test>\r\n", 250);
    step("DATA\r\n", 354);
    if (ok) ok = write_all(fd, wire);
    step(".\r\n", 250);
    step("QUIT\r\n", 221);
    ::close(fd);
    return ok;
}

lw::runtime::Task<lw::Result<void>> client_send(uint16_t port, const std::string& bytes) {
    lw::email::smtp::SmtpClient client{"127.0.0.1", port, lw::email::SecurityMode::None, {}};
    std::string user = lw::test::SmtpPeer::user(), password = lw::test::SmtpPeer::password();
    LW_CO_TRY(auto session, co_await client.connect_password(std::move(user), std::move(password)));
    std::vector<std::string> recipients{"bob@example.test"};
    std::string sender = "alice@example.test";
    LW_CO_TRY_VOID(co_await session.send(std::move(sender), std::move(recipients), bytes));
    (void)co_await session.quit();
    co_return lw::ok();
}

void report_peak(benchmark::State& state, long worst_kb) {
    state.counters["peak_MB"] = double(worst_kb) / 1024.0;
    state.counters["peak_per_message"] = double(worst_kb) * 1024.0 / double(message().size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message().size()));
}

void BM_Send25MbMessageThroughTheClient(benchmark::State& state) {
    const std::string& bytes = message();
    const uint16_t port = peer().smtp_port();
    long worst_kb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bool measured = reset_peak();
        long before = status_kb("VmRSS:");
        state.ResumeTiming();
        auto sent = lw::runtime::block_on(client_send(port, bytes));
        if (!sent.ok()) {
            state.SkipWithError(sent.error().full().c_str());
            break;
        }
        state.PauseTiming();
        if (measured) worst_kb = std::max(worst_kb, status_kb("VmHWM:") - before);
        state.ResumeTiming();
    }
    report_peak(state, worst_kb);
    if (double(worst_kb) * 1024.0 >= 3.0 * double(bytes.size()))
        state.SkipWithError("peak memory reached three times the message's size");
}
BENCHMARK(BM_Send25MbMessageThroughTheClient)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The reference: a plain socket writing the same bytes.
void BM_Send25MbMessagePlainSocket(benchmark::State& state) {
    const std::string wire = lw::email::smtp::wire_body(message());
    const uint16_t port = peer().smtp_port();
    long worst_kb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bool measured = reset_peak();
        long before = status_kb("VmRSS:");
        state.ResumeTiming();
        if (!plain_send(port, wire)) {
            state.SkipWithError("the plain socket's conversation failed");
            break;
        }
        state.PauseTiming();
        if (measured) worst_kb = std::max(worst_kb, status_kb("VmHWM:") - before);
        state.ResumeTiming();
    }
    report_peak(state, worst_kb);
}
BENCHMARK(BM_Send25MbMessagePlainSocket)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
