// Incoming filters in a sync, and a manual run that loads message bodies.
//
// BM_FilterSyncNewMail: a sync that brings 20,000 new messages into a known
// INBOX (the first sync of a mailbox runs no filters, so the mailbox is
// synced once with one message first), with ten rules on envelope fields
// and stored headers, beside the same sync without rules, each on a new
// Dovecot of its own in the same iteration.
//
// BM_FilterManualBodyRule: a manual run over 500 stored messages with one
// rule on the body (so 50 bodies are fetched, the run's limit), beside a
// plain loop that fetches the same 50 bodies one UID FETCH at a time over a
// blocking socket. The fetches the run sent are counted in the server's
// record of the commands it received.
#include "app_twin.hpp"
#include "dovecot_rawlog.hpp"
#include "auth/mod.hpp"
#include "filled_dovecot.hpp"
#include "filters/manual.hpp"
#include "app_state.hpp"
#include "peers.hpp"
#include "sync/driver.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const std::string kAccount = "bench-filters";

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Fastest {
    double value = 0;
    void add(double v) { value = value == 0 ? v : std::min(value, v); }
};

struct Program {
    lw::test::TempDir home;
    lw::test::AppTwin twin{home};

    explicit Program(uint16_t port) {
        lw::storage::config::AccountConfig account;
        account.id = kAccount;
        account.name = "Bench";
        account.email = "alice@example.test";
        account.protocol = "imap";
        account.incoming = {lw::test::peer_host, port, "none", "password", lw::test::DovecotPeer::user()};
        account.outgoing = account.incoming;
        auto locked = twin.state->storage.config.lock();
        (void)locked->get().save_account(twin.state->storage.account_dir(kAccount), account);
        twin.state->storage.insert_folder(kAccount, lw::storage::folder_name_for(kAccount));
        lw::auth::remember(kAccount, lw::test::DovecotPeer::password());
    }
    lw::Result<double> sync() {
        auto started = Clock::now();
        auto result = lw::runtime::block_on(
            lw::sync::sync_account_scoped(twin.app, twin.state, kAccount, lw::sync::SyncScope::InboxOnly));
        double took = since(started);
        if (!result.ok()) return result.error();
        if (!result->has_value() || !(*result)->incomplete_mailboxes.empty())
            return lw::Error("the sync was skipped or left INBOX incomplete");
        return took;
    }
    void rules(lw::Json list) { (void)twin.invoke("save_filters", {{"filters", std::move(list)}}); }
};

lw::Json rule(int n, std::string field, std::string op, std::string value, lw::Json actions) {
    return lw::Json{{"id", fmt::format("r{}", n)},
                    {"name", fmt::format("Rule {}", n)},
                    {"conditions", lw::Json::array({{{"field", field}, {"op", op}, {"value", value}}})},
                    {"actions", std::move(actions)}};
}

// Ten rules a user might have, none of which needs the body or raw headers;
// one of them matches every hundredth message.
lw::Json ten_header_rules() {
    lw::Json out = lw::Json::array();
    const lw::Json flag = lw::Json::array({{{"action", "flag"}}});
    out.push_back(rule(1, "from", "contains", "boss@example.org", flag));
    out.push_back(rule(2, "subject", "startsWith", "[ticket", flag));
    out.push_back(rule(3, "list-id", "contains", "announce.example.org", flag));
    out.push_back(rule(4, "to", "contains", "team@example.org", flag));
    out.push_back(rule(5, "cc", "endsWith", "@partner.example", flag));
    out.push_back(rule(6, "subject", "contains", "invoice", flag));
    out.push_back(rule(7, "from", "equals", "noreply@shop.example", flag));
    out.push_back(rule(8, "return-path", "contains", "bounces", flag));
    out.push_back(rule(9, "subject", "notContains", "report", flag));
    out.push_back(rule(10, "subject", "endsWith", "00", lw::Json::array({{{"action", "setPriority"}, {"value", "2"}}})));
    out[8]["enabled"] = false;
    return out;
}

std::string message(int n) {
    return fmt::format("From: Sender {0} <s{0}@example.com>\r\nTo: alice@example.test\r\nSubject: note {0}\r\n"
                       "Message-ID: <note-{0}@example.com>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n"
                       "Body of message {0}, a line or two of text.\r\n",
                       n);
}

// One sync of `count` new messages on a Dovecot of its own; seconds.
lw::Result<double> new_mail_sync(int count, bool with_rules) {
    lw::test::DovecotPeer peer;
    peer.deliver(lw::test::DovecotPeer::user(), message(0));
    Program program(peer.imap_port());
    LW_TRY_VOID(program.sync());
    if (with_rules) program.rules(ten_header_rules());
    for (int n = 1; n <= count; ++n) peer.deliver(lw::test::DovecotPeer::user(), message(n));
    return program.sync();
}

void BM_FilterSyncNewMail(benchmark::State& state) {
    const int count = 20000;
    Fastest with_s, without_s;
    for (auto _ : state) {
        auto without = new_mail_sync(count, false);
        auto with = new_mail_sync(count, true);
        if (!without.ok() || !with.ok()) {
            state.SkipWithError((without.ok() ? with.error() : without.error()).full().c_str());
            return;
        }
        state.SetIterationTime(*with);
        with_s.add(*with);
        without_s.add(*without);
    }
    state.counters["with_rules_ms"] = with_s.value * 1000;
    state.counters["without_rules_ms"] = without_s.value * 1000;
    state.counters["x_without_rules"] = with_s.value / without_s.value;
    state.counters["messages"] = count;
}
BENCHMARK(BM_FilterSyncNewMail)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// The plain loop: signs in, selects INBOX and fetches each UID's body with
// its own UID FETCH, reading each answer to its tagged end. Seconds of the fetches.
double plain_body_fetches(uint16_t port, int count) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, lw::test::peer_host, &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    std::string buffer;
    char chunk[65536];
    // Reads until `end` (a tagged answer: "\r\n<tag> OK") has arrived, also
    // when the answer is the first line read.
    auto until = [&](const std::string& end) {
        auto arrived = [&] {
            return buffer.find(end) != std::string::npos ||
                   (end.starts_with("\r\n") && buffer.starts_with(std::string_view(end).substr(2)));
        };
        while (!arrived()) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("the server stopped answering");
            buffer.append(chunk, size_t(n));
        }
        buffer.clear();
    };
    auto send = [&](const std::string& line) {
        if (write(fd, line.data(), line.size()) != ssize_t(line.size())) throw std::runtime_error("write");
    };
    until("\r\n");
    send(fmt::format("a LOGIN {} {}\r\n", lw::test::DovecotPeer::user(), lw::test::DovecotPeer::password()));
    until("\r\na OK");
    send("b SELECT INBOX\r\n");
    until("\r\nb OK");
    auto started = Clock::now();
    for (int uid = 1; uid <= count; ++uid) {
        send(fmt::format("f{} UID FETCH {} BODY.PEEK[]\r\n", uid, uid));
        until(fmt::format("\r\nf{} OK", uid));
    }
    double took = since(started);
    close(fd);
    return took;
}

void BM_FilterManualBodyRule(benchmark::State& state) {
    const int count = 500;
    std::optional<lw::test::DovecotPeer> started;
    {
        lw::test::RecordImapSessions recorded;
        started.emplace();
    }
    lw::test::DovecotPeer& peer = *started;
    for (int n = 1; n <= count; ++n) peer.deliver(lw::test::DovecotPeer::user(), message(n));
    Program program(peer.imap_port());
    if (auto first = program.sync(); !first.ok()) {
        state.SkipWithError(first.error().full().c_str());
        return;
    }
    program.rules(lw::Json::array(
        {rule(1, "body", "contains", "message 7", lw::Json::array({{{"action", "setPriority"}, {"value", "1"}}}))}));
    lw::Json ids = lw::Json::array();
    for (int uid = 1; uid <= count; ++uid) ids.push_back(fmt::format("{}:INBOX:{}", kAccount, uid));
    const std::regex body_fetch(R"(UID FETCH \d+ \(?BODY\.PEEK\[\]\)?$)");
    auto fetches = [&] {
        size_t n = 0;
        for (const auto& line : lw::test::imap_commands(peer)) n += std::regex_search(line, body_fetch) ? 1 : 0;
        return n;
    };
    Fastest run_s, plain_s;
    size_t fetched = 0;
    for (auto _ : state) {
        const size_t before = fetches();
        auto started = Clock::now();
        auto report = program.twin.invoke("filter_messages", {{"messageIds", ids}});
        const double took = since(started);
        if (!report.ok() || (*report)["examined"] != count) {
            state.SkipWithError(report.ok() ? report->dump().c_str() : report.error().full().c_str());
            return;
        }
        fetched = fetches() - before;
        state.SetIterationTime(took);
        run_s.add(took);
        plain_s.add(plain_body_fetches(peer.imap_port(), int(lw::filters::kExtraDataLimit)));
    }
    state.counters["run_ms"] = run_s.value * 1000;
    state.counters["plain_50_fetches_ms"] = plain_s.value * 1000;
    state.counters["x_plain"] = run_s.value / plain_s.value;
    state.counters["body_fetches"] = double(fetched);
    state.counters["messages"] = count;
}
BENCHMARK(BM_FilterManualBodyRule)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
