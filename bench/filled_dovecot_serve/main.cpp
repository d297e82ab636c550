// The benchmarks' filled Dovecot (filled_dovecot.hpp) for a benchmark that
// is not written in C++: fills it, prints "imap <port>" on a line of its
// own once it answers, and keeps it running until its standard input ends.
// The mailbox size is LW_IMAP_BENCH_MESSAGES, 100,000 by default.
//   larkwhistle_filled_dovecot < /dev/tty
#include "filled_dovecot.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

int main() {
    try {
        const auto started = std::chrono::steady_clock::now();
        auto& peer = lw::bench::filled_dovecot();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "filled and warmed %d messages in %.1f s\n", lw::bench::filled_mailbox_size(), seconds);
        std::printf("imap %u\n", unsigned(peer.imap_port()));
        std::fflush(stdout);
        for (std::string line; std::getline(std::cin, line);) {
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "could not fill Dovecot: %s\n", e.what());
        return 1;
    }
    return 0;
}
