// Emptying a Trash of 50,000 messages against the local Dovecot: the server
// expunge, the message rows and the index documents, as `empty_trash` does
// it, beside a floor measured in the same run: the same STORE and EXPUNGE
// over a bare blocking socket, one DELETE statement, and the index
// documents removed with one commit.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "filled_dovecot.hpp"
#include "mailboxes/changes.hpp"
#include "mailboxes/list.hpp"
#include "peers.hpp"
#include "stored_mail.hpp"
#include "stored_messages.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

using namespace lw;
using test::DovecotPeer;

constexpr int kTrash = 50'000;

struct TrashFixture {
    TrashFixture() {
        storage::config::AccountConfig account;
        account.id = "acc";
        account.name = "Bench";
        account.email = "alice@example.test";
        account.protocol = "imap";
        account.incoming = {test::peer_host, peer.imap_port(), "none", "password", DovecotPeer::user()};
        // Saved and entered in the account map, as adding an account does:
        // the mailbox commands refuse ids the map does not hold.
        test::add_account(twin.state->storage, account);
        auth::remember("acc", DovecotPeer::password());
        mailboxes::Mailbox trash;
        trash.id = "acc:Trash";
        trash.account_id = "acc";
        trash.name = trash.path = "Trash";
        trash.type = "trash";
        trash.special_use = "\\Trash";
        if (auto saved = mailboxes::save_mailboxes(twin.state->storage, "acc", {trash}); !saved.ok())
            throw Failure(saved.error());
    }

    // A full Trash on the server and in the store (rows, mbox file, index).
    void fill() {
        std::vector<test::StoredMessage> stored;
        stored.reserve(kTrash);
        for (int i = 1; i <= kTrash; ++i) {
            std::string raw = test::small_message(i);
            peer.deliver(DovecotPeer::user(), raw, {.mailbox = "Trash"});
            stored.push_back({i, std::move(raw)});
        }
        test::store_messages(twin.state->storage, twin.state->search.get(), "acc:Trash", stored);
    }

    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (int i = 1; i <= kTrash; ++i) out.push_back(storage::message_id_for("acc:Trash", i));
        return out;
    }

    DovecotPeer peer;
    test::TempDir home;
    test::AppTwin twin{home};
};

TrashFixture* shared_fixture(benchmark::State& state) {
    static std::unique_ptr<TrashFixture> fixture;
    try {
        if (!fixture) fixture = std::make_unique<TrashFixture>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    return fixture.get();
}

void BM_EmptyTrash50kFloor(benchmark::State& state) {
    TrashFixture* f = shared_fixture(state);
    if (!f) return;
    double server_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        f->fill();
        const auto ids = f->ids();
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        try {
            (void)bench::plain_purge(f->peer.imap_port(), "Trash");
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        server_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        auto db = f->twin.state->storage.open_database("acc");
        if (!db.ok() || !db->delete_messages_for_mailbox("acc:Trash").ok() ||
            !f->twin.state->search->remove_messages(ids).ok()) {
            state.SkipWithError("local removal failed");
            return;
        }
    }
    state.counters["server_s"] = benchmark::Counter(server_seconds, benchmark::Counter::kAvgIterations);
    state.counters["messages"] = kTrash;
}
BENCHMARK(BM_EmptyTrash50kFloor)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

void BM_EmptyTrash50k(benchmark::State& state) {
    TrashFixture* f = shared_fixture(state);
    if (!f) return;
    for (auto _ : state) {
        state.PauseTiming();
        f->fill();
        state.ResumeTiming();
        auto removed = runtime::block_on(mailboxes::empty_trash(*f->twin.state, "acc"));
        if (!removed.ok() || *removed != std::uint64_t(kTrash)) {
            state.SkipWithError(removed.ok() ? "not every message was removed" : removed.error().full().c_str());
            return;
        }
    }
    state.counters["messages"] = kTrash;
}
BENCHMARK(BM_EmptyTrash50k)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
