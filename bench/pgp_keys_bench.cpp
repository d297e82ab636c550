// The key list and the composer's availability question at 200 stored keys
// and 20 recipients, beside `gpg --list-keys` over the same keys in the
// same run.
#include "app_twin.hpp"
#include "gpg_peer.hpp"
#include "keyring_peer.hpp"
#include "temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kKeys = 200;
constexpr int kRecipients = 20;

// 200 certificates made once by the library (Ed25519 and Curve25519, as the
// program makes them), half with their secret parts, imported into both the
// program's store and a gpg home.
struct Stored {
    lw::test::TempDir home;
    std::unique_ptr<lw::test::AppTwin> twin;
    lw::test::GpgPeer gpg;

    Stored() {
        // Kept for every round and never destroyed.
        lw::test::remove_at_exit(home.path());
        // The key list asks the keyring about every own key, as it does on a desktop.
        lw::test::KeyringPeer::shared();
        twin = std::make_unique<lw::test::AppTwin>(home);
        std::string ring;
        for (int i = 0; i < kKeys; ++i) {
            auto fpr = twin->invoke("generate_pgp_key", {{"name", "Person " + std::to_string(i)},
                                                         {"email", "person" + std::to_string(i) + "@example.org"},
                                                         {"passphrase", nullptr}});
            if (!fpr.ok()) std::abort();
            if (i % 2 == 1) {
                // Correspondents: public keys only.
                auto cert = twin->state->gpg.load_cert(fpr->get<std::string>());
                auto text = cert->serialize(false, false);
                std::filesystem::remove(twin->state->gpg.key_path(fpr->get<std::string>()));
                std::filesystem::remove(twin->state->gpg.revocation_path(fpr->get<std::string>()));
                auto again = twin->invoke("import_pgp_key", {{"keyData", *text}});
                if (!again.ok()) std::abort();
            }
            ring += lw::test::read_file(twin->state->gpg.key_path(fpr->get<std::string>()));
        }
        lw::test::write_file(home / "ring.pgp", ring);
        gpg.must("--import " + lw::test::shell_quote((home / "ring.pgp").string()));
    }
};

Stored& stored() {
    static Stored* s = new Stored();
    return *s;
}

void BM_ListPgpKeys(benchmark::State& state) {
    Stored& s = stored();
    for (auto _ : state) {
        auto listed = s.twin->invoke("list_pgp_keys");
        if (!listed.ok() || listed->size() != kKeys) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ListPgpKeys)->Unit(benchmark::kMillisecond);

void BM_PgpAvailability(benchmark::State& state) {
    Stored& s = stored();
    std::vector<std::string> recipients;
    for (int i = 0; i < kRecipients; ++i) recipients.push_back("person" + std::to_string(i * 7 % kKeys) + "@example.org");
    recipients.back() = "nobody@example.org";
    for (auto _ : state) {
        auto answer = s.twin->invoke("pgp_availability", {{"sender", "person0@example.org"}, {"recipients", recipients}});
        if (!answer.ok() || (*answer)["canSign"] != true) state.SkipWithError("availability failed");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_PgpAvailability)->Unit(benchmark::kMillisecond);

// Reference: gpg listing the same 200 keys (a process start included, as a
// user running it would see).
void BM_GpgListKeys(benchmark::State& state) {
    Stored& s = stored();
    for (auto _ : state) {
        auto run = s.gpg.gpg("--list-keys");
        if (run.status != 0) state.SkipWithError("gpg failed");
        benchmark::DoNotOptimize(run);
    }
}
BENCHMARK(BM_GpgListKeys)->Unit(benchmark::kMillisecond);

}  // namespace
