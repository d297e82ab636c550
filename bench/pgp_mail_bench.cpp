// Sealing and opening OpenPGP mail beside gpg in the same run: signing and
// encrypting a 20 MB message (time and peak memory) beside
// `gpg --sign --encrypt` of the same bytes, and opening an encrypted 1 MB
// message beside `gpg --decrypt` of the same data. The keys are gpg's
// Ed25519 and Curve25519 keys, the signer's protected by a passphrase that
// the keyring holds.
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "base64.hpp"
#include "crypto/open.hpp"
#include "crypto/seal.hpp"
#include "filled_dovecot.hpp"
#include "gpg_peer.hpp"
#include "keyring_peer.hpp"
#include "pgp_mime.hpp"
#include "temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>

namespace {

using lw::test::shell_quote;

constexpr size_t kSealSize = 20u * 1024 * 1024;
constexpr size_t kOpenSize = 1u * 1024 * 1024;

// A MIME entity of about `size` bytes: a text part and a base64 attachment
// of random bytes, as a message with a large file looks.
std::string entity_of(size_t size) {
    std::mt19937_64 random(42);
    std::string bytes(size * 3 / 4, '\0');
    for (char& c : bytes) c = char(random());
    std::string out = "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                      "The file.\r\n--b\r\nContent-Type: application/octet-stream; name=\"f.bin\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\n";
    lw::base64::append_lines(out, bytes);
    out += "\r\n--b--\r\n";
    return out;
}

struct Keys {
    lw::test::TempDir home;
    std::unique_ptr<lw::test::AppTwin> twin;
    lw::test::GpgPeer gpg;
    std::string me, bob;
    std::string seal_entity = entity_of(kSealSize);
    std::string open_payload;  // gpg's armoured message of a 1 MB entity, signed and encrypted to me
    std::string open_mail;

    Keys() {
        // Kept for every round and never destroyed.
        lw::test::remove_at_exit(home.path());
        lw::test::KeyringPeer::shared();
        twin = std::make_unique<lw::test::AppTwin>(home);
        me = gpg.generate("Me <me@example.org>", "ed25519", "cert,sign", "never");
        gpg.add_subkey(me, "cv25519", "encr", "never");
        bob = gpg.generate("Bob <bob@example.org>", "ed25519", "cert,sign", "never");
        gpg.add_subkey(bob, "cv25519", "encr", "never");
        if (!twin->invoke("import_pgp_key", {{"keyData", gpg.secret_key(me)}, {"passphrase", gpg.passphrase()}}).ok())
            std::abort();
        if (!twin->invoke("import_pgp_key", {{"keyData", gpg.public_key(bob)}, {"passphrase", nullptr}}).ok())
            std::abort();
        lw::test::write_file(gpg.file("seal.in"), seal_entity);
        lw::test::write_file(gpg.file("open.in"), entity_of(kOpenSize));
        gpg.must(fmt::format("--trust-model always --armor -u {} -r {} --sign --encrypt -o {} {}", bob, me,
                             shell_quote(gpg.file("open.asc").string()), shell_quote(gpg.file("open.in").string())));
        open_payload = lw::test::read_file(gpg.file("open.asc"));
        open_mail = "From: Bob <bob@example.org>\r\nTo: me@example.org\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"e\"\r\n\r\n"
                    "--e\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n--e\r\n"
                    "Content-Type: application/octet-stream\r\n\r\n" +
                    open_payload + "\r\n--e--\r\n";
        // Each gpg run below starts warm: the agent has unlocked the key once.
        gpg.must(fmt::format("--decrypt -o /dev/null {}", shell_quote(gpg.file("open.asc").string())));
    }
};

Keys& keys() {
    static Keys* k = new Keys();
    return *k;
}

// gpg with the peer's home under /usr/bin/time: wall seconds (the process
// start included, as someone running it sees) and peak resident KiB.
std::pair<double, long> timed_gpg(const Keys& k, const std::string& arguments) {
    std::string report = k.gpg.file("time.out").string();
    std::string command = fmt::format(
        "/usr/bin/time -f '%M' -o {} gpg --homedir {} --batch --yes --pinentry-mode loopback --passphrase {} "
        "--trust-model always {} 2>/dev/null",
        shell_quote(report), shell_quote(k.gpg.home().string()), shell_quote(k.gpg.passphrase()), arguments);
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return {-1, -1};
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long kb = 0;
    std::ifstream in(report);
    in >> kb;
    return {seconds, kb};
}

// What the message builder asks of the sealer for a signed and encrypted
// message: the detached signature, the multipart/signed frame, then the
// encryption of the whole frame.
void BM_SignAndEncrypt20MB(benchmark::State& state) {
    Keys& k = keys();
    auto sealer = lw::crypto::pgp::prepare(k.twin->state->gpg, "me@example.org", {"bob@example.org"}, true, true);
    if (!sealer.ok()) {
        state.SkipWithError(sealer.error().full().c_str());
        return;
    }
    long worst_kb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        lw::bench::reset_peak_resident();
        const long before = long(lw::bench::resident_bytes() / 1024);
        state.ResumeTiming();
        {
            auto signature = sealer->sign(k.seal_entity);
            if (!signature.ok()) {
                state.SkipWithError(signature.error().full().c_str());
                break;
            }
            std::string framed = lw::pgp_mime::signed_message(k.seal_entity, *signature, sealer->micalg(),
                                                              lw::pgp_mime::boundary("s-bench"));
            auto sealed = sealer->encrypt(framed);
            if (!sealed.ok()) {
                state.SkipWithError(sealed.error().full().c_str());
                break;
            }
            benchmark::DoNotOptimize(sealed->data());
        }
        state.PauseTiming();
        if (const size_t peak = lw::bench::peak_resident_bytes(); peak > 0)
            worst_kb = std::max(worst_kb, long(peak / 1024) - before);
        state.ResumeTiming();
    }
    state.counters["peak_MB"] = double(worst_kb) / 1024.0;
    state.counters["input_MB"] = double(k.seal_entity.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SignAndEncrypt20MB)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reference: gpg signing and encrypting the same bytes, as gpg does by
// default (compression on), and without compression, as the program writes.
void GpgSignEncrypt(benchmark::State& state, const char* options) {
    Keys& k = keys();
    double worst_kb = 0;
    for (auto _ : state) {
        auto [seconds, kb] = timed_gpg(k, fmt::format("{} -u {} -r {} -r {} --armor --sign --encrypt -o {} {}", options,
                                                      k.me, k.bob, k.me, shell_quote(k.gpg.file("seal.out").string()),
                                                      shell_quote(k.gpg.file("seal.in").string())));
        if (seconds < 0) {
            state.SkipWithError("gpg failed");
            break;
        }
        state.SetIterationTime(seconds);
        worst_kb = std::max(worst_kb, double(kb));
    }
    state.counters["peak_MB"] = worst_kb / 1024.0;
}
void BM_GpgSignEncrypt20MB(benchmark::State& state) { GpgSignEncrypt(state, ""); }
void BM_GpgSignEncrypt20MBUncompressed(benchmark::State& state) { GpgSignEncrypt(state, "-z 0"); }
BENCHMARK(BM_GpgSignEncrypt20MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_GpgSignEncrypt20MBUncompressed)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Opening the encrypted 1 MB message as get_message does: the key list, the
// stored passphrases, the unlock, decryption, the signature check inside
// and the rebuilt clear message.
void BM_Open1MBEncrypted(benchmark::State& state) {
    Keys& k = keys();
    for (auto _ : state) {
        auto opened = lw::crypto::pgp::open(k.twin->state->gpg, k.open_mail);
        if (!opened.encryption || !opened.encryption->decrypted || !opened.signature) {
            state.SkipWithError("the message did not open");
            break;
        }
        benchmark::DoNotOptimize(opened.bytes.data());
    }
}
BENCHMARK(BM_Open1MBEncrypted)->Unit(benchmark::kMillisecond);

// Reference: gpg decrypting and verifying the same OpenPGP data.
void BM_GpgDecrypt1MB(benchmark::State& state) {
    Keys& k = keys();
    for (auto _ : state) {
        auto [seconds, kb] =
            timed_gpg(k, fmt::format("--decrypt -o /dev/null {}", shell_quote(k.gpg.file("open.asc").string())));
        if (seconds < 0) {
            state.SkipWithError("gpg failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_GpgDecrypt1MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
