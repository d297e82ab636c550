// The benchmarks' filled Dovecot (filled_dovecot.hpp) for a benchmark that
// is not written in C++: fills it, prints "imap <port>" on a line of its
// own once it answers, and keeps it running until its standard input ends
// or it is asked to stop by SIGTERM, SIGINT or SIGHUP. Either way it ends
// by returning from main, so the server is stopped and its folder (in
// /dev/shm when it fits, some hundreds of megabytes of memory) removed.
// The mailbox size is LW_IMAP_BENCH_MESSAGES, 100,000 by default.
//   larkwhistle_filled_dovecot < /dev/tty
#include "filled_dovecot.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>

namespace {

int stop_pipe[2] = {-1, -1};

extern "C" void ask_to_stop(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &byte, 1);
    errno = saved;
}

void stop_on_signals() {
    if (::pipe(stop_pipe) != 0) return;
    struct sigaction action {};
    action.sa_handler = ask_to_stop;
    ::sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

// Until standard input ends (or fails) or a stop signal came.
void wait_for_the_end() {
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        const int ready = ::poll(fds, stop_pipe[0] < 0 ? 1 : 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[1].revents != 0) return;
        if (fds[0].revents != 0 && ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return;
    }
}

}  // namespace

int main() {
    stop_on_signals();
    try {
        const auto started = std::chrono::steady_clock::now();
        auto& peer = lw::bench::filled_dovecot();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "filled and warmed %d messages in %.1f s\n", lw::bench::filled_mailbox_size(), seconds);
        std::printf("imap %u\n", unsigned(peer.imap_port()));
        std::fflush(stdout);
        wait_for_the_end();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "could not fill Dovecot: %s\n", e.what());
        return 1;
    }
    return 0;
}
