// mbox appends (synced, single and batched) and reads by location, whose
// cost must not grow with the size of the file.
#include "mbox.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace {

using namespace lw;

// A new temporary folder for each benchmark run, removed with its contents when the run ends, also
// after an early return.
struct Folder {
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "larkwhistle-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable string, and the final
        // name is in pattern only after the call.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// The size is a minimum: whole lines are added until it is reached. Each starts with "From ", so
// storing them includes the quoting work.
std::string message(size_t size) {
    std::string raw = "Subject: bench\r\nFrom: a@example.com\r\n\r\n";
    while (raw.size() < size) raw += "From the start of a line, quoted when stored, and some more text.\r\n";
    return raw;
}

// Appends go to one file that keeps growing through the run.
void BM_AppendSynced(benchmark::State& state) {
    Folder folder;
    std::string raw = message(size_t(state.range(0)));
    for (auto _ : state) {
        auto at = mbox::append_message_at(folder.path / "INBOX.mbox", "a@example.com", time::now(), raw);
        if (!at.ok()) state.SkipWithError(at.error().full().c_str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw.size()));
}
BENCHMARK(BM_AppendSynced)->Arg(4 << 10)->Arg(1 << 20);

void BM_AppendBatchOf500(benchmark::State& state) {
    Folder folder;
    std::string raw = message(size_t(state.range(0)));
    std::vector<mbox::NewMessage> batch(500, mbox::NewMessage{"a@example.com", time::now(), raw});
    for (auto _ : state) {
        auto at = mbox::append_messages_at(folder.path / "INBOX.mbox", batch);
        if (!at.ok()) state.SkipWithError(at.error().full().c_str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 500 * int64_t(raw.size()));
    // Counted per message, so the rate can be set against the single appends.
    state.SetItemsProcessed(int64_t(state.iterations()) * 500);
}
BENCHMARK(BM_AppendBatchOf500)->Arg(4 << 10)->Arg(64 << 10);

// The file is first grown (sparsely) to the given size; the message read
// lies at its end.
void BM_ReadAtEndOfFile(benchmark::State& state) {
    Folder folder;
    auto file = folder.path / "INBOX.mbox";
    std::filesystem::create_directories(folder.path);
    { std::FILE* f = std::fopen(file.c_str(), "wb"); std::fclose(f); }
    // Growing the file leaves a hole, which on most Linux file systems takes no disk space, so 1
    // GiB costs little time to make.
    std::filesystem::resize_file(file, uint64_t(state.range(0)));
    std::string raw = message(32 << 10);
    auto at = mbox::append_message_at(file, "a@example.com", time::now(), raw);
    if (!at.ok()) {
        state.SkipWithError(at.error().full().c_str());
        return;
    }
    for (auto _ : state) {
        // The location from the one append serves all reads, so no iteration searches the file.
        auto bytes = mbox::read_message_at(file, *at);
        if (!bytes.ok()) state.SkipWithError(bytes.error().full().c_str());
        benchmark::DoNotOptimize(bytes);
    }
}
// 1 MiB against 1 GiB: similar times show that the file's size does not matter.
BENCHMARK(BM_ReadAtEndOfFile)->Arg(1 << 20)->Arg(1 << 30);

}  // namespace
