// Mailbox import: reading and splitting an mbox file beside a plain read
// loop over the same file in the same run (and Python's mailbox module
// reading it, for comparison); importing an mbox file into a local Dovecot
// beside a plain APPEND loop uploading the same messages one at a time and
// one that uses the extensions the server offers (MULTIAPPEND, LITERAL+) as
// the import does, with the import's peak resident memory, which must not
// grow with the number of messages. The loops are timed as the import is,
// from connecting to the answer to their LOGOUT.
//
// LW_MBOX_BENCH_MB sets the size of the read file (256 MB by default).
#include "app_twin.hpp"
#include "auth/mod.hpp"
#include "filled_dovecot.hpp"
#include "import/mailbox_import.hpp"
#include "mail_corpus.hpp"
#include "mbox_reader.hpp"
#include "peers.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace lw;

// Message `i`: headers, a body of 1 to 8 KB with a line that an mbox file
// stores quoted, every seventh one a base64 attachment.
std::string varied_message(int i) {
    std::string m = fmt::format(
        "From: \"Sender {0}\" <s{0}@example.com>\nTo: team@example.com\nSubject: Report number {0}\n"
        "Date: Mon, 14 Dec 2026 10:00:00 +0000\nMessage-ID: <bench-{0}@example.com>\nMIME-Version: 1.0\n",
        i);
    const size_t body = 1024 + size_t(i * 7919) % (7 * 1024);
    if (i % 7 == 0) {
        m += "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nSee attached.\n"
             "--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n";
        while (m.size() < body) m += "QmFzZTY0IGVuY29kZWQgYmluYXJ5IGRhdGEgb2YgYW4gYXR0YWNobWVudCBnb2VzIGhlcmUu\n";
        m += "--b--\n";
    } else {
        m += "Content-Type: text/plain; charset=utf-8\n\n";
        m += "From the desk of the sender: a line the mbox file quotes.\n";
        while (m.size() < body) m += "A line of prose in the body of a message, long enough to be typical.\n";
    }
    return m;
}

// An mbox file of varied messages, written once per run.
struct MboxFile {
    std::filesystem::path dir;
    std::filesystem::path path;
    size_t bytes = 0;
    size_t messages = 0;

    MboxFile(size_t target_bytes, size_t max_messages,
             const std::function<std::string(int)>& message_of = varied_message) {
        std::string pattern = (std::filesystem::temp_directory_path() / "larkwhistle-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        path = dir / "bench.mbox";
        std::ofstream out(path, std::ios::binary);
        for (int i = 1; bytes < target_bytes && messages < max_messages; ++i) {
            std::string stored = "From s" + std::to_string(i) + "@example.com Mon Dec 14 10:00:00 2026\n";
            std::string m = message_of(i);
            size_t at = 0;
            while ((at = m.find("\nFrom ", at)) != std::string::npos) m.insert(++at, ">");
            stored += m + "\n";
            out << stored;
            bytes += stored.size();
            ++messages;
        }
    }
    ~MboxFile() { std::filesystem::remove_all(dir); }
};

const MboxFile& big_file() {
    static MboxFile file = [] {
        const char* env = std::getenv("LW_MBOX_BENCH_MB");
        size_t mb = env != nullptr && std::atoi(env) > 0 ? size_t(std::atoi(env)) : 256;
        return MboxFile(mb << 20, SIZE_MAX);
    }();
    return file;
}

void BM_MboxReadAndSplit(benchmark::State& state) {
    const MboxFile& file = big_file();
    for (auto _ : state) {
        auto reader = mbox::MboxReader::open(file.path);
        if (!reader.ok()) {
            state.SkipWithError(reader.error().full().c_str());
            return;
        }
        size_t n = 0;
        for (;;) {
            auto item = reader->next();
            if (!item.ok()) {
                state.SkipWithError(item.error().full().c_str());
                return;
            }
            if (!*item) break;
            benchmark::DoNotOptimize((*item)->bytes.data());
            ++n;
        }
        if (n != file.messages) state.SkipWithError("wrong message count");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.bytes));
    state.counters["messages"] = double(file.messages);
}
BENCHMARK(BM_MboxReadAndSplit)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The floor: read(2) of the same file through a buffer of the reader's size.
void BM_PlainReadLoop(benchmark::State& state) {
    const MboxFile& file = big_file();
    std::vector<char> buffer(mbox::kReadBuffer);
    for (auto _ : state) {
        int fd = ::open(file.path.c_str(), O_RDONLY);
        size_t total = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += size_t(n);
        ::close(fd);
        benchmark::DoNotOptimize(total);
        if (total != file.bytes) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.bytes));
}
BENCHMARK(BM_PlainReadLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Python's own mbox reader over the same file, once: its time is measured
// by Python around the reading alone.
void BM_PythonMailboxModule(benchmark::State& state) {
    const MboxFile& file = big_file();
    const std::string command = fmt::format(
        "python3 -c 'import mailbox,sys,time\nt=time.perf_counter()\nn=sum(1 for _ in mailbox.mbox(sys.argv[1]))\n"
        "print(n, time.perf_counter()-t)' {}",
        file.path.string());
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        size_t n = 0;
        double seconds = 0;
        if (pipe == nullptr || std::fscanf(pipe, "%zu %lf", &n, &seconds) != 2) {
            if (pipe != nullptr) ::pclose(pipe);
            state.SkipWithError("python3 gave no answer");
            return;
        }
        ::pclose(pipe);
        if (n != file.messages) state.SkipWithError("Python counted another number of messages");
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.bytes));
}
BENCHMARK(BM_PythonMailboxModule)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The import of N messages into a local Dovecot over plain TCP, then the
// plain APPEND loop with the same messages into another mailbox of the same
// server. msgs/s of both, their ratio, and the import's peak resident
// memory above where it started.
void BM_ImportIntoDovecot(benchmark::State& state) {
    const size_t count = size_t(state.range(0));
    // 0: the real-shaped corpus, 1: the uniform one (mail_corpus.hpp), 2:
    // the varied prose and attachments above.
    const int shape = int(state.range(1));
    auto message_of = [shape](int i) {
        if (shape == 2) return varied_message(i);
        return bench::corpus_message(shape == 0 ? bench::Corpus::RealShaped : bench::Corpus::Uniform, i);
    };
    state.SetLabel(shape == 2 ? "varied" : bench::corpus_name(shape == 0 ? bench::Corpus::RealShaped
                                                                       : bench::Corpus::Uniform));
    MboxFile file(SIZE_MAX, count, message_of);
    std::vector<std::string> messages;
    messages.reserve(count);
    // What the import uploads: each message as the mbox file gives it back.
    for (size_t i = 1; i <= count; ++i) messages.push_back(message_of(int(i)) + "\n");

    test::DovecotPeer peer;
    test::TempDir home;
    test::AppTwin twin(home);
    storage::config::AccountConfig account;
    account.id = "bench";
    account.name = "bench";
    account.email = "alice@example.test";
    account.protocol = "imap";
    account.incoming = {test::peer_host, peer.imap_port(), "none", "password", test::DovecotPeer::user()};
    account.outgoing = account.incoming;
    {
        auto locked = twin.state->storage.config.lock();
        if (!locked.ok() || !locked->get().save_account(twin.state->storage.account_dir("bench"), account).ok()) {
            state.SkipWithError("could not save the account");
            return;
        }
    }
    auth::remember("bench", test::DovecotPeer::password());

    int round = 0;
    double import_seconds = 0, plain_seconds = 0, extended_seconds = 0;
    size_t peak = 0;
    for (auto _ : state) {
        ++round;
        const size_t before = bench::resident_bytes();
        bench::reset_peak_resident();
        const auto started = std::chrono::steady_clock::now();
        auto result = runtime::block_on(mailbox_import::import_mailbox_from_path(
            twin.state->storage, twin.state->oauth2, "bench", fmt::format("Import {}", round), file.path.string()));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        peak = std::max(peak, bench::peak_resident_bytes() - std::min(before, bench::peak_resident_bytes()));
        if (!result.ok() || result->imported != count) {
            state.SkipWithError(result.ok() ? "not every message was imported" : result.error().full().c_str());
            return;
        }
        import_seconds += seconds;
        state.SetIterationTime(seconds);
        plain_seconds += bench::plain_append(peer.imap_port(), fmt::format("Plain {}", round), messages);
        extended_seconds += bench::plain_multiappend(peer.imap_port(), fmt::format("Extended {}", round), messages,
                                                     mailbox_import::kUploadBatchMessages,
                                                     mailbox_import::kUploadBatchBytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.bytes));
    state.counters["import_msgs/s"] = double(count) * double(round) / import_seconds;
    state.counters["plain_msgs/s"] = double(count) * double(round) / plain_seconds;
    state.counters["import/plain"] = plain_seconds / import_seconds;
    // The loop with the extensions the import uses on this server: several
    // messages in one APPEND, literals sent without waiting.
    state.counters["plain_extended_msgs/s"] = double(count) * double(round) / extended_seconds;
    state.counters["import/plain_extended"] = extended_seconds / import_seconds;
    state.counters["peak_MB_above_start"] = double(peak) / double(1 << 20);
    state.counters["file_MB"] = double(file.bytes) / double(1 << 20);
}
BENCHMARK(BM_ImportIntoDovecot)
    ->ArgsProduct({{5000, 20000}, {0, 1, 2}})
    ->ArgNames({"messages", "shape"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

}  // namespace
