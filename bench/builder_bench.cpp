// Building a message with a 25 MB attachment: time, and peak memory, which
// must stay under three times the attachment's size.
#include "email/smtp/builder.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// 25 MiB, or 26,214,400 bytes. The limit of three times this is 78,643,200 bytes, which is 76,800
// kB in the unit of /proc/self/status.
constexpr size_t kAttachmentSize = 25u * 1024 * 1024;

// Kilobytes of the named line ("VmHWM:", "VmRSS:") of /proc/self/status.
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    // Reached when no line begins with the field, or when the file can't be opened, since getline
    // then fails at once.
    return -1;
}

// Starts the peak-RSS count again from the current resident size.
bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // The stream buffers the "5", so without the flush a refused write would not yet show in the
    // returned state.
    clear.flush();
    return bool(clear);
}

// The process id in the name keeps runs side by side from sharing a file. The content goes out in
// 25 blocks of 1 MiB, so no full copy of the attachment sits in memory before the measurement.
std::filesystem::path make_attachment_file() {
    auto p = std::filesystem::temp_directory_path() / ("larkwhistle-bench-" + std::to_string(::getpid()) + ".bin");
    std::ofstream out(p, std::ios::binary);
    std::string block(1024 * 1024, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 % 251);
    for (size_t written = 0; written < kAttachmentSize; written += block.size()) out << block;
    return p;
}

void BM_BuildWith25MbAttachment(benchmark::State& state) {
    lw::email::smtp::MessageDraft draft;
    draft.to = {{std::nullopt, "someone@example.com"}};
    draft.subject = "Large file";
    draft.body = "Here it is.";
    const auto file = make_attachment_file();
    draft.attachments = {{"large.bin", file.string(), std::nullopt}};
    long worst_kb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The reset comes before the baseline is read, so the later difference covers only what
        // the build adds.
        bool measured = reset_peak();
        long before = status_kb("VmRSS:");
        state.ResumeTiming();
        {
            auto built = lw::email::smtp::build_message_with_pgp(draft, "me@example.com", std::nullopt, std::nullopt,
                                                                std::nullopt);
            if (!built.ok()) {
                state.SkipWithError(built.error().full().c_str());
                break;
            }
            benchmark::DoNotOptimize(built->data());
        }
        state.PauseTiming();
        // The message is already freed here, but VmHWM is a high-water mark and still shows the
        // build's peak. Without a reset the mark could stem from earlier work, so that round is
        // left out.
        if (measured) worst_kb = std::max(worst_kb, status_kb("VmHWM:") - before);
        state.ResumeTiming();
    }
    state.counters["peak_MB"] = double(worst_kb) / 1024.0;
    state.counters["peak_per_attachment"] = double(worst_kb) * 1024.0 / double(kAttachmentSize);
    if (double(worst_kb) * 1024.0 >= 3.0 * double(kAttachmentSize))
        state.SkipWithError("peak memory reached three times the attachment's size");
    std::filesystem::remove(file);
}
BENCHMARK(BM_BuildWith25MbAttachment)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
