// Incoming filters in a sync, and manual runs on stored fields and on bodies.
//
// BM_FilterSyncNewMail: a sync that brings 20,000 new messages into a known
// INBOX (the first sync of a mailbox runs no filters, so the mailbox is
// synced once with one message first), with the twenty rules of the manual
// run below (one of them holds for every message), beside the same sync
// without rules, each on a new Dovecot of its own in the same iteration,
// the two in turn first. Each pair's ratio is printed, and how many pairs
// are within 1.2.
//
// BM_FilterManualBodyRule: a manual run over 500 stored messages with one
// rule on the body (so 50 bodies are fetched, the run's limit), beside a
// plain loop that fetches the same 50 bodies one UID FETCH at a time over a
// blocking socket. The fetches the run sent are counted in the server's
// record of the commands it received.
//
// BM_FilterManualHeaderRules: a manual run of twenty rules on stored fields
// (from, to, cc, subject and the header values the store keeps), each
// setting a priority, over 10,000 stored messages of the real-shaped
// corpus, timed whole, beside a plain loop that does the same work on the
// same messages.db: reads the same rows with one statement per id in one
// read transaction, lower-cases each field a condition names once per row,
// tests the same conditions and writes the priority of every rule that
// holds, in order, in one transaction. The two must choose the same rules
// for every message, and the run must have stored the priorities the plain
// loop computes. The run's matching part (its rules over the candidates it
// makes of the rows) is timed beside the plain loop's matching too.
#include "app_twin.hpp"
#include "dovecot_rawlog.hpp"
#include "auth/mod.hpp"
#include "filled_dovecot.hpp"
#include "perf_phase.hpp"
#include "rounds.hpp"
#include "filters/manual.hpp"
#include "app_state.hpp"
#include "peers.hpp"
#include "sync/driver.hpp"
#include "mail_corpus.hpp"
#include "storage/database/database.hpp"
#include "utf8.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using lw::bench::Rounds;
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

// One manual run over the ids, which must all be examined; seconds.
lw::Result<double> manual_run(Program& program, const lw::Json& ids) {
    auto started = Clock::now();
    auto report = program.twin.invoke("filter_messages", {{"messageIds", ids}});
    const double took = since(started);
    if (!report.ok()) return report.error();
    if ((*report)["examined"] != ids.size()) return lw::Error(report->dump());
    return took;
}

lw::Json rule(int n, std::string field, std::string op, std::string value, lw::Json actions) {
    return lw::Json{{"id", fmt::format("r{}", n)},
                    {"name", fmt::format("Rule {}", n)},
                    {"conditions", lw::Json::array({{{"field", field}, {"op", op}, {"value", value}}})},
                    {"actions", std::move(actions)}};
}

std::string message(int n) {
    return fmt::format("From: Sender {0} <s{0}@example.com>\r\nTo: alice@example.test\r\nSubject: note {0}\r\n"
                       "Message-ID: <note-{0}@example.com>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n"
                       "Body of message {0}, a line or two of text.\r\n",
                       n);
}

lw::Json twenty_header_rules();

// One sync of `count` new messages on a Dovecot of its own; seconds.
lw::Result<double> new_mail_sync(int count, bool with_rules) {
    lw::test::DovecotPeer peer;
    peer.deliver(lw::test::DovecotPeer::user(), message(0));
    Program program(peer.imap_port());
    LW_TRY_VOID(program.sync());
    if (with_rules) program.rules(twenty_header_rules());
    for (int n = 1; n <= count; ++n) peer.deliver(lw::test::DovecotPeer::user(), message(n));
    // The index catch-up of the first sync would share the pinned core with what is timed.
    program.twin.state->catch_up->wait_idle();
    // And what the server's new files and the syncs before left on its way
    // to the disk would be written out during the timed sync.
    ::sync();
    const char* phase = with_rules ? "sync_with" : "sync_without";
    lw::bench::perf_ctl(phase, true);
    auto took = program.sync();
    lw::bench::perf_ctl(phase, false);
    return took;
}

void BM_FilterSyncNewMail(benchmark::State& state) {
    const int count = 20000;
    Rounds with_s, without_s, pairs;
    int round = 0;
    for (auto _ : state) {
        std::optional<lw::Result<double>> with, without;
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == (round % 2 == 0)) without.emplace(new_mail_sync(count, false));
            else with.emplace(new_mail_sync(count, true));
        }
        ++round;
        if (!without->ok() || !with->ok()) {
            state.SkipWithError((without->ok() ? with->error() : without->error()).full().c_str());
            return;
        }
        state.SetIterationTime(**with);
        with_s.add(**with);
        without_s.add(**without);
        pairs.add(**with / **without);
        fmt::print(stderr, "pair {}: with the rules {:.3f} s, without {:.3f} s: {:.3f}\n", round, **with, **without,
                   pairs.values.back());
    }
    size_t within = 0;
    for (double x : pairs.values) within += x <= 1.2 ? 1 : 0;
    state.counters["with_rules_ms"] = with_s.fastest() * 1000;
    state.counters["with_rules_median_ms"] = with_s.median() * 1000;
    state.counters["without_rules_ms"] = without_s.fastest() * 1000;
    state.counters["without_rules_median_ms"] = without_s.median() * 1000;
    state.counters["x_without_rules"] = with_s.fastest() / without_s.fastest();
    state.counters["pair_median_x_without"] = pairs.median();
    state.counters["pair_worst_x_without"] = *std::max_element(pairs.values.begin(), pairs.values.end());
    state.counters["pairs_within_1_2"] = double(within);
    state.counters["pairs"] = double(pairs.values.size());
    state.counters["messages"] = count;
}
BENCHMARK(BM_FilterSyncNewMail)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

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
        auto took = manual_run(program, ids);
        if (!took.ok()) {
            state.SkipWithError(took.error().full().c_str());
            return;
        }
        fetched = fetches() - before;
        state.SetIterationTime(*took);
        run_s.add(*took);
        plain_s.add(plain_body_fetches(peer.imap_port(), int(lw::filters::kExtraDataLimit)));
    }
    state.counters["run_ms"] = run_s.value * 1000;
    state.counters["plain_50_fetches_ms"] = plain_s.value * 1000;
    state.counters["x_plain"] = run_s.value / plain_s.value;
    state.counters["body_fetches"] = double(fetched);
    state.counters["messages"] = count;
}
BENCHMARK(BM_FilterManualBodyRule)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- a manual run of header rules beside a plain loop ----

// The texts of one row a plain loop reads, by the condition field names.
constexpr std::array<const char*, 12> kPlainFields = {
    "from",       "to",          "cc",          "subject",    "list-id",    "list-unsubscribe",
    "delivered-to", "authentication-results", "return-path", "message-id", "in-reply-to", "references"};

struct PlainCondition {
    size_t field;
    std::string op;
    std::string value;  // lower-cased once
};
struct PlainRule {
    bool any = false;
    std::vector<PlainCondition> conditions;
    int64_t priority = 0;
};

// The priority rule n of the twenty sets.
int64_t twenty_priority(int n) { return 1 + n % 5; }

// Twenty rules a user might keep on the fields the store has, in the
// shapes of the real-shaped corpus (names and subjects in many scripts):
// a few match one message in forty to a hundred, one every message
// ("notContains"), most none. Each sets a priority.
lw::Json twenty_header_rules() {
    const std::tuple<const char*, const char*, const char*> one[] = {
        {"from", "contains", "Boss@Example.org"},
        {"from", "equals", "noreply@shop.example"},
        {"from", "contains", "Jürgen"},
        {"subject", "startsWith", "[ticket"},
        {"subject", "contains", "INVOICE"},
        {"subject", "endsWith", "part 9999"},
        {"subject", "notContains", "numbers"},
        {"to", "contains", "user42@example.org"},
        {"to", "contains", "ΝΙΚΟΛΆΟΥ"},
        {"cc", "equals", "list@example.net"},
        {"cc", "endsWith", "@partner.example"},
        {"list-id", "contains", "announce.example.org"},
        {"list-unsubscribe", "startsWith", "<mailto:"},
        {"return-path", "contains", "bounces"},
        {"delivered-to", "equals", "alice@example.test"},
        {"message-id", "endsWith", "00@example.com>"},
        {"in-reply-to", "contains", "<m5000@"},
        {"references", "contains", "<m77@example.com>"},
        {"authentication-results", "contains", "dkim=fail"},
    };
    auto priority = [](int n) {
        return lw::Json::array({{{"action", "setPriority"}, {"value", std::to_string(twenty_priority(n))}}});
    };
    lw::Json out = lw::Json::array();
    int n = 0;
    for (const auto& [field, op, value] : one) {
        ++n;
        out.push_back(rule(n, field, op, value, priority(n)));
    }
    ++n;
    lw::Json both = rule(n, "from", "contains", "example.com", priority(n));
    both["conditions"].push_back({{"field", "Subject"}, {"op", "contains"}, {"value", "ОТЧЁТ"}});
    out.push_back(std::move(both));
    return out;
}

std::vector<PlainRule> plain_rules(const lw::Json& rules) {
    std::vector<PlainRule> out;
    for (const auto& r : rules) {
        PlainRule plain;
        plain.any = r.value("matchType", "all") == "any";
        plain.priority = std::stoll(r["actions"][0]["value"].get<std::string>());
        for (const auto& c : r["conditions"]) {
            const std::string field = lw::utf8::to_lower_full(c["field"].get<std::string>());
            size_t at = 0;
            while (at < kPlainFields.size() && field != kPlainFields[at]) ++at;
            if (at == kPlainFields.size()) throw std::runtime_error("a rule on a field the plain loop does not read");
            plain.conditions.push_back({at, c["op"], lw::utf8::to_lower_full(c["value"].get<std::string>())});
        }
        out.push_back(std::move(plain));
    }
    return out;
}

// An address list as the store keeps it, as words: "name email ...".
std::string plain_addresses(const unsigned char* stored) {
    std::string out;
    if (!stored) return out;
    auto list = nlohmann::json::parse(reinterpret_cast<const char*>(stored), nullptr, false);
    if (!list.is_array()) return out;
    for (const auto& a : list) {
        if (!out.empty()) out += ' ';
        if (a.contains("name") && a["name"].is_string()) out += a["name"].get<std::string>() + ' ';
        out += a.value("email", "");
    }
    return out;
}

using PlainRow = std::array<std::string, kPlainFields.size()>;

// Reads the rows of the ids with one statement per id, in one read
// transaction, as a plain program would.
std::vector<PlainRow> plain_read(const std::filesystem::path& database, const lw::Json& ids) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open messages.db");
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT from_name, from_email, to_addresses, cc_addresses, subject, list_id, list_unsubscribe, "
                       "delivered_to, auth_results, return_path, message_id, in_reply_to, references_header "
                       "FROM messages WHERE id = ?1",
                       -1, &s, nullptr);
    auto text = [&](int column) {
        const auto* t = sqlite3_column_text(s, column);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    std::vector<PlainRow> rows;
    rows.reserve(ids.size());
    for (const auto& id : ids) {
        const std::string& key = id.get_ref<const std::string&>();
        sqlite3_bind_text(s, 1, key.data(), int(key.size()), SQLITE_STATIC);
        if (sqlite3_step(s) == SQLITE_ROW) {
            PlainRow row;
            if (sqlite3_column_type(s, 1) != SQLITE_NULL)
                row[0] = sqlite3_column_type(s, 0) != SQLITE_NULL ? text(0) + " " + text(1) : text(1);
            row[1] = plain_addresses(sqlite3_column_text(s, 2));
            row[2] = plain_addresses(sqlite3_column_text(s, 3));
            row[3] = text(4);
            for (int column = 5; column <= 12; ++column) {
                row[size_t(column - 1)] = text(column);
                // A blank stored value is no header at all.
                if (lw::utf8::trim(row[size_t(column - 1)]).empty()) row[size_t(column - 1)].clear();
            }
            rows.push_back(std::move(row));
        }
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rows;
}

// The plain matching: each field a condition names lower-cased once per
// row, then every rule tested. The rules that hold, per row, in order.
std::vector<std::vector<uint16_t>> plain_match(const std::vector<PlainRow>& rows, const std::vector<PlainRule>& rules) {
    std::array<bool, kPlainFields.size()> used{};
    for (const auto& r : rules)
        for (const auto& c : r.conditions) used[c.field] = true;
    std::vector<std::vector<uint16_t>> out;
    out.reserve(rows.size());
    PlainRow lower;
    for (const PlainRow& row : rows) {
        for (size_t f = 0; f < row.size(); ++f)
            if (used[f]) lower[f] = lw::utf8::to_lower_full(row[f]);
        std::vector<uint16_t> matched;
        for (size_t at = 0; at < rules.size(); ++at) {
            const PlainRule& r = rules[at];
            bool decided = !r.any;
            for (const PlainCondition& c : r.conditions) {
                const std::string& text = lower[c.field];
                bool holds = false;
                if (c.op == "equals") holds = text == c.value;
                else if (c.op == "contains") holds = text.find(c.value) != std::string::npos;
                else if (c.op == "startsWith") holds = text.starts_with(c.value);
                else if (c.op == "endsWith") holds = text.ends_with(c.value);
                else if (c.op == "notContains") holds = text.find(c.value) == std::string::npos;
                if (r.any && holds) { decided = true; break; }
                if (!r.any && !holds) { decided = false; break; }
            }
            if (decided) matched.push_back(uint16_t(at));
        }
        out.push_back(std::move(matched));
    }
    return out;
}

// The plain writes: the priority of every rule that holds, in order, one
// statement each, in one transaction, as the store keeps its changes
// (synchronous NORMAL).
void plain_write(const std::filesystem::path& database, const lw::Json& ids,
                 const std::vector<std::vector<uint16_t>>& matched, const std::vector<PlainRule>& rules) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open messages.db");
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "UPDATE messages SET priority = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2", -1, &s,
                       nullptr);
    for (size_t i = 0; i < matched.size(); ++i) {
        const std::string& key = ids[i].get_ref<const std::string&>();
        for (uint16_t at : matched[i]) {
            sqlite3_bind_int64(s, 1, rules[at].priority);
            sqlite3_bind_text(s, 2, key.data(), int(key.size()), SQLITE_STATIC);
            if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
            sqlite3_reset(s);
        }
    }
    sqlite3_finalize(s);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_close(db);
}

// The priority of each id as stored.
std::vector<std::optional<int64_t>> stored_priorities(const std::filesystem::path& database, const lw::Json& ids) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT priority FROM messages WHERE id = ?1", -1, &s, nullptr);
    std::vector<std::optional<int64_t>> out;
    for (const auto& id : ids) {
        const std::string& key = id.get_ref<const std::string&>();
        sqlite3_bind_text(s, 1, key.data(), int(key.size()), SQLITE_STATIC);
        std::optional<int64_t> priority;
        if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL) priority = sqlite3_column_int64(s, 0);
        out.push_back(priority);
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

void BM_FilterManualHeaderRules(benchmark::State& state) {
    const int count = 10000;
    lw::test::DovecotPeer peer;
    for (int n = 1; n <= count; ++n)
        peer.deliver(lw::test::DovecotPeer::user(), lw::bench::corpus_message(lw::bench::Corpus::RealShaped, n));
    Program program(peer.imap_port());
    if (auto first = program.sync(); !first.ok()) {
        state.SkipWithError(first.error().full().c_str());
        return;
    }
    // The index catch-up after the sync would share the pinned core with what is timed.
    program.twin.state->catch_up->wait_idle();
    const lw::Json rules = twenty_header_rules();
    program.rules(rules);
    std::vector<lw::filters::Filter> filters;
    {
        auto config = program.twin.state->storage.config.lock();
        filters = config->get().config.filters;
    }
    const std::vector<PlainRule> plain = plain_rules(rules);
    lw::Json ids = lw::Json::array();
    for (int uid = 1; uid <= count; ++uid) ids.push_back(fmt::format("{}:INBOX:{}", kAccount, uid));
    const auto database_file = program.twin.state->storage.database_path(kAccount);

    // Each side starts from the same store: no priority set.
    auto clear_priorities = [&] {
        sqlite3* db = nullptr;
        sqlite3_open_v2(database_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "UPDATE messages SET priority = NULL", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    };
    Rounds run_s, match_s, plain_match_s, read_s, plain_read_s, plain_write_s, plain_s, ratios;
    size_t matched = 0, written = 0;
    int round = 0;
    for (auto _ : state) {
        double took = 0, plain_took = 0;
        std::vector<std::optional<int64_t>> after_run;
        std::vector<std::vector<uint16_t>> expected;
        for (int side = 0; side < 2; ++side) {
            clear_priorities();
            program.twin.state->catch_up->wait_idle();
            if ((side == 0) == (round % 2 == 0)) {
                lw::bench::perf_ctl("run", true);
                auto run = manual_run(program, ids);
                lw::bench::perf_ctl("run", false);
                if (!run.ok()) {
                    state.SkipWithError(run.error().full().c_str());
                    return;
                }
                took = *run;
                after_run = stored_priorities(database_file, ids);
            } else {
                auto started = Clock::now();
                const std::vector<PlainRow> rows = plain_read(database_file, ids);
                const double read = since(started);
                started = Clock::now();
                lw::bench::perf_ctl("plain_match", true);
                expected = plain_match(rows, plain);
                lw::bench::perf_ctl("plain_match", false);
                const double match = since(started);
                started = Clock::now();
                plain_write(database_file, ids, expected, plain);
                const double write = since(started);
                plain_read_s.add(read);
                plain_match_s.add(match);
                plain_write_s.add(write);
                plain_took = read + match + write;
            }
        }
        ++round;
        state.SetIterationTime(took);
        run_s.add(took);
        plain_s.add(plain_took);
        ratios.add(took / plain_took);
        fmt::print(stderr, "round {}: the run {:.1f} ms, the plain loop {:.1f} ms: {:.3f}\n", round, took * 1000,
                   plain_took * 1000, ratios.values.back());

        // The run stored what the plain loop computed: the priority of the
        // last rule that holds.
        written = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            const std::optional<int64_t> wanted =
                expected[i].empty() ? std::nullopt : std::optional<int64_t>(plain[expected[i].back()].priority);
            written += expected[i].size();
            if (after_run[i] != wanted) {
                state.SkipWithError(fmt::format("the run stored priority {} for message {}, the plain loop {}",
                                                after_run[i].value_or(0), i + 1, wanted.value_or(0))
                                        .c_str());
                return;
            }
        }

        // The run's matching part: the candidates it makes of the rows, then its rules over them.
        auto started = Clock::now();
        std::vector<lw::filters::FilterCandidate> candidates;
        {
            auto db = program.twin.state->storage.open_database(kAccount);
            for (const auto& id : ids)
                if (auto row = db->get_filter_fields(id.get<std::string>()); row.ok() && *row)
                    candidates.push_back(lw::filters::candidate_from_record(**row));
        }
        read_s.add(since(started));
        started = Clock::now();
        std::vector<uint32_t> chosen;
        chosen.reserve(candidates.size());
        lw::bench::perf_ctl("match", true);
        {
            lw::filters::RunRules run_rules(filters, lw::filters::FilterTarget::Manual);
            for (const auto& candidate : candidates)
                chosen.push_back(uint32_t(run_rules.actions(candidate, {}).size()));
        }
        lw::bench::perf_ctl("match", false);
        match_s.add(since(started));

        std::vector<uint32_t> counts;
        for (const auto& m : expected) counts.push_back(uint32_t(m.size()));
        if (chosen != counts) {
            size_t at = 0;
            while (at < std::min(chosen.size(), counts.size()) && chosen[at] == counts[at]) ++at;
            state.SkipWithError(fmt::format("the run and the plain loop differ at message {} of {}/{}", at + 1,
                                            chosen.size(), counts.size())
                                    .c_str());
            return;
        }
        matched = 0;
        for (uint32_t n : chosen) matched += n;
    }
    state.counters["run_ms"] = run_s.fastest() * 1000;
    state.counters["run_median_ms"] = run_s.median() * 1000;
    state.counters["run_us_per_msg"] = run_s.fastest() * 1e6 / count;
    state.counters["plain_ms"] = plain_s.fastest() * 1000;
    state.counters["plain_median_ms"] = plain_s.median() * 1000;
    state.counters["plain_read_ms"] = plain_read_s.fastest() * 1000;
    state.counters["plain_match_ms"] = plain_match_s.fastest() * 1000;
    state.counters["plain_write_ms"] = plain_write_s.fastest() * 1000;
    state.counters["match_ms"] = match_s.fastest() * 1000;
    state.counters["match_median_ms"] = match_s.median() * 1000;
    state.counters["plain_match_median_ms"] = plain_match_s.median() * 1000;
    state.counters["x_plain_match"] = match_s.fastest() / plain_match_s.fastest();
    state.counters["read_ms"] = read_s.fastest() * 1000;
    state.counters["x_plain_whole"] = run_s.fastest() / plain_s.fastest();
    state.counters["pair_median_x_plain_whole"] = ratios.median();
    state.counters["rules_matched"] = double(matched);
    state.counters["priorities_written"] = double(written);
    state.counters["messages"] = count;
}
BENCHMARK(BM_FilterManualHeaderRules)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
