#include "filled_dovecot.hpp"

#include "email/imap/client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>

namespace lw::bench {

int filled_mailbox_size() {
    const char* env = std::getenv("LW_IMAP_BENCH_MESSAGES");
    return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 100'000;
}

std::string filled_message(int i) {
    return fmt::format("From: \"Sender {0}\" <sender{0}@example.com>\r\nTo: team@example.com, "
                       "\"Bob\" <bob@example.org>\r\nCc: list@example.net\r\n"
                       "Subject: Re: the quarterly numbers, part {0}\r\n"
                       "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <m{0}@example.com>\r\n"
                       "In-Reply-To: <m{1}@example.com>\r\n\r\nBody of message {0}.\r\n",
                       i, i - 1);
}

namespace {

// Reads the whole header answer once, so the timed fetches meet an indexed
// folder and a filled cache, as a client syncing an account it knows does.
Result<void> warm(uint16_t port, size_t expected) {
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
        if (records != expected)
            co_return Error(fmt::format("The filled INBOX answered {} of {} messages", records, expected));
        co_return co_await client.logout();
    }(port, expected));
}

}  // namespace

test::DovecotPeer& filled_dovecot() {
    static std::unique_ptr<test::DovecotPeer> peer = [] {
        auto p = std::make_unique<test::DovecotPeer>();
        const int count = filled_mailbox_size();
        for (int i = 1; i <= count; ++i) {
            test::Delivery delivery;
            delivery.seen = i % 3 == 0;
            p->deliver(test::DovecotPeer::user(), filled_message(i), delivery);
        }
        if (auto warmed = warm(p->imap_port(), size_t(count)); !warmed.ok()) throw Failure(warmed.error());
        return p;
    }();
    return *peer;
}

}  // namespace lw::bench
