// Saving config.toml: every label change rewrites the whole file, so a large
// one (500 link visits, 10,000 message labels, 50,000 spam tokens) must still
// be written in a few milliseconds.
#include "storage/config/manager.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using lw::storage::config::AppConfig;
using lw::storage::config::ConfigManager;

AppConfig large_config() {
    AppConfig config;
    for (int i = 0; i < 500; ++i)
        config.link_history.push_back({"https://example.org/article/" + std::to_string(i), "acc-1:INBOX:" + std::to_string(i),
                                       "Subject of message " + std::to_string(i), "2026-01-01T00:00:00+00:00"});
    for (int i = 0; i < 10000; ++i)
        config.message_labels["3f2c7a8e-1b2d-4c5e-9f00-acc1:INBOX:" + std::to_string(i)] = {"label-" + std::to_string(i % 15 + 1)};
    for (int i = 0; i < 50000; ++i) {
        std::string token = "token" + std::to_string(i * 7919);
        config.spam_model.spam_counts[token] = uint32_t(i % 97 + 1);
        if (i % 2 == 0) config.spam_model.ham_counts[token] = uint32_t(i % 13 + 1);
    }
    return config;
}

struct Folder {
    std::filesystem::path path;
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "larkwhistle-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~Folder() { std::filesystem::remove_all(path); }
};

// Turning the record into TOML text.
void BM_ConfigToToml(benchmark::State& state) {
    AppConfig config = large_config();
    for (auto _ : state) {
        auto text = lw::storage::config::config_toml(config);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ConfigToToml)->Unit(benchmark::kMillisecond);

// The whole save: text, temporary file, sync, rename.
void BM_SaveLargeConfig(benchmark::State& state) {
    Folder folder;
    auto manager = ConfigManager::open(folder.path);
    if (!manager.ok()) std::abort();
    manager->config = large_config();
    for (auto _ : state) {
        if (!manager->save().ok()) state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_SaveLargeConfig)->Unit(benchmark::kMillisecond);

// Reading it back happens once, at start-up.
void BM_LoadLargeConfig(benchmark::State& state) {
    Folder folder;
    auto manager = ConfigManager::open(folder.path);
    if (!manager.ok()) std::abort();
    manager->config = large_config();
    if (!manager->save().ok()) std::abort();
    for (auto _ : state) {
        auto loaded = ConfigManager::open(folder.path);
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_LoadLargeConfig)->Unit(benchmark::kMillisecond);

}  // namespace
